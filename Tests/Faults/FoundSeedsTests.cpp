#include "Faults/Campaign.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Scenarios of the fault campaign that once broke an invariant, with what
// they found; each runs whole again here.
struct FoundSeed {
    std::uint64_t seed;
    bool bigFiles; // drawn as the campaign did when it found the seed
    const char* found;
};

const std::vector<FoundSeed> foundSeeds{
    {1, false, "an upload the phone broke off with a stall left an empty object under the final name"},
    {149, false, "an upload that timed out left an empty object on a phone that drops cut objects"},
    {173, false, "uploads the phone refused as busy left empty objects while the phone stayed"},
    {13, false, "a drag-out cancelled after its item had finished removed the copy the item said was there"},
    {2944, false, "a replace whose rename failed on a late answer sent the new version again, but the temporary object "
           "stayed: its removal met the late answer and was not tried again while the phone was there"},
    {454, true, "a replace whose phone refused to list the folder sent the new version under its own name, but the "
          "temporary object stayed: it was looked for only in a listing"},
    {4253, true, "an upload cut by a timeout and then a quit left its part on a phone that keeps cut objects: the removal "
           "before the session closed met a short answer and was not tried again"},
};

} // namespace

TEST(FaultCampaignFoundSeeds, EveryInvariantHolds)
{
    for (const FoundSeed& found : foundSeeds) {
        SCOPED_TRACE(testing::Message() << "seed " << found.seed << ": " << found.found);
        const Faults::Scenario scenario = Faults::draw(found.seed, found.bigFiles);
        const Faults::Outcome outcome = Faults::run(scenario);
        EXPECT_TRUE(outcome.broken.isEmpty()) << (scenario.describe() + outcome.entries + outcome.broken)
                                                     .join(QStringLiteral("\n"))
                                                     .toStdString();
    }
}
