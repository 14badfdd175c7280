/*
 * Reruns, as a single GoogleTest case, each fault-campaign seed listed in a table. Each seed's
 * scenario is drawn with the generator version recorded beside it and run through Faults::run. A
 * seed passes only when the outcome's broken list is empty. When it fails, the message carries the
 * scenario's description, each entry's end state and the broken invariants, and a scoped trace
 * names the seed and what it once found. The header says each generator version draws as it did
 * when its seeds were found, so every entry reproduces the scenario the campaign saw. Faults::run
 * needs a QCoreApplication on the calling thread, so this test must run where one exists.
 */
#include "Faults/Campaign.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Scenarios of the fault campaign that once broke an invariant, with what
// they found; each runs whole again here.
struct FoundSeed {
    // The seed handed to Faults::draw. Listed values go far past 32 bits (for example
    // 17975081460030), because the campaign's `--seed now` multiplies epoch seconds by ten
    // thousand; a 64-bit field holds them without loss.
    std::uint64_t seed;
    // Must be the version the campaign ran with, shown as GENERATOR=V in its rerun line and absent
    // when it was the latest. The same seed drawn by another version may give a different
    // scenario, and then the entry would no longer check what it found.
    Faults::Generator generator; // drawn as the campaign did when it found the seed
    // Used only in the trace message. It points at a string literal, so it stays valid for the
    // whole program.
    const char* found;
};

using enum Faults::Generator;

// Listed in the order the seeds were found, not by seed value. Several seeds with the same finding
// (617, 20196, 20349, 20819) are kept as separate entries, and each one runs in full. A new entry
// needs the exact seed and generator from the campaign's FAILED line.
const std::vector<FoundSeed> foundSeeds{
    {1, first, "an upload the phone broke off with a stall left an empty object under the final name"},
    {149, first, "an upload that timed out left an empty object on a phone that drops cut objects"},
    {173, first, "uploads the phone refused as busy left empty objects while the phone stayed"},
    {13, first, "a drag-out cancelled after its item had finished removed the copy the item said was there"},
    {2944, first, "a replace whose rename failed on a late answer sent the new version again, but the temporary object "
           "stayed: its removal met the late answer and was not tried again while the phone was there"},
    {454, bigFiles, "a replace whose phone refused to list the folder sent the new version under its own name, but the "
          "temporary object stayed: it was looked for only in a listing"},
    {4253, bigFiles, "an upload cut by a timeout and then a quit left its part on a phone that keeps cut objects: the removal "
           "before the session closed met a short answer and was not tried again"},
    {305, bigFiles, "a leftover of an upload cut by an unplug was looked for and removed on another phone adopted "
                    "next: that phone's file of the same name was gone"},
    {617, bigFiles, "an upload that had finished was taken for a leftover at a quit, its size not being below the declared "
                    "one, and removed"},
    {20196, bigFiles, "an upload that had finished was taken for a leftover at a quit, its size not being below the "
                      "declared one, and removed"},
    {20349, bigFiles, "an upload that had finished was taken for a leftover at a quit, its size not being below the "
                      "declared one, and removed"},
    {20819, bigFiles, "an upload that had finished was taken for a leftover at a quit, its size not being below the "
                      "declared one, and removed"},
    {966, bigFiles, "with any container taken as the answer whatever its transaction, an upload finished with 388,426 of "
                    "its 1,081,279 bytes on the phone"},
    {500014, cutUploads, "an upload cut by an unplug, then another phone and then the same again: the leftover was "
                         "looked for on the other phone and forgotten, and stayed on its own"},
    {500027, cutUploads, "a replace cancelled inside its data left the temporary object on a phone that keeps cut "
                         "objects: nothing removed it after the cancel"},
    {500031, cutUploads, "an upload cancelled inside its data left its cut object on a phone that keeps cut objects: "
                         "nothing removed it after the cancel"},
    {702160, cutUploads, "two local folders whose names differ only in Unicode normalization went into one folder on "
                         "the phone: the second notes.txt was sent without a question over the first, which the batch "
                         "had just sent; the phone refused its description, and the removal after the failure took "
                         "the first, finished, notes.txt for its leftover"},
    {500316, bigFiles, "the check took a folder the batch made inside the phone's folder of the other Unicode "
                       "normalization for one that appeared from nowhere"},
    {33000097, cutUploads, "the check took the file that a later item of the same name replaced, as the user "
                           "answered, for a wrong copy of the earlier item"},
    {44000076, cutUploads, "the check took the earlier item's file, kept when the later item's replace of it was "
                           "cancelled, for a copy left behind"},
    {88001334, cutUploads, "an upload into the phone's folder whose name differs from the local one only in Unicode "
                           "normalization was cut by an unplug; when the phone was back, the cut copy was looked for "
                           "in a folder of exactly the local name, not found, and stayed"},
    {17975081460030, cutUploads, "the check, finding two files on the phone that differ from the target only in Unicode "
                                 "normalization, took neither for the one a Replace was let change"},
    {17975071850535, cutUploads, "the check took the chosen folder for its canonically equivalent twin, which it "
                                 "found by name"},
    {17975073260114, cutUploads, "the check counted a cut copy below two canonically equivalent folders as left "
                                 "behind, though which of them it is in is not known once the phone is back"},
    {17975081460052, cutUploads, "an upload whose SendObject command the phone stalled, then a quit: the stalled "
                                 "command left the phone's pipe halted, so the removals after the failure and at the "
                                 "quit met the same stall, and the empty object the description had made stayed"},
    {17975072850298, bigFiles, "a command of a replace's upload under a temporary name stalled, then a quit: the "
                               "removal at the quit met the pipe the stall had left halted, and the temporary object "
                               "stayed"},
    {92400075, cutUploads, "the check counted a cut copy as left behind by a quit, though the phone refused every "
                           "DeleteObject until the app had quit"},
    {17975158940172, cutUploads, "the check, finding neither Unicode form of a file on the phone, did not see that "
                                 "the later item of the other form had removed it with the user's Replace on a phone "
                                 "that cannot rename, and could not send its own version"},
    {17975167000236, cutUploads, "the check took an upload's folder for the one of the exact local name, where the "
                                 "engine goes into the first of two canonically equivalent folders in listing order"},
    {1797523043215, cutUploads, "a replace whose fresh listing met a short answer sent the new version again under "
                                "its own name, but the phone refused to delete the temporary object, and the item "
                                "said it had finished without naming what stayed"},
    {17975227490482, cutUploads, "a Replace All whose fresh listing met a late answer sent the new version again "
                                 "under its own name while the phone refused every DeleteObject, and the item said it "
                                 "had finished with its temporary object left on the phone"},
};

} // namespace

TEST(FaultCampaignFoundSeeds, EveryInvariantHolds)
{
    // EXPECT_TRUE rather than ASSERT_TRUE is used below, so one broken seed does not stop the
    // loop. Every seed in the table runs, and all failures are reported in one test run.
    for (const FoundSeed& found : foundSeeds) {
        // Attaches the seed and its finding to any failure raised in this iteration. The trace is
        // dropped at the end of each loop body, so it never labels the next seed's failures.
        SCOPED_TRACE(testing::Message() << "seed " << found.seed << ": " << found.found);
        // Drawn afresh from the seed and generator alone; nothing carries over from the previous
        // entry's scenario.
        const Faults::Scenario scenario = Faults::draw(found.seed, found.generator);
        const Faults::Outcome outcome = Faults::run(scenario);
        // The QStringList additions join the description lines, then each entry's "name: state"
        // line, then the "invariant N: ..." lines into one newline-separated text. That text is
        // shown only when the check fails.
        EXPECT_TRUE(outcome.broken.isEmpty()) << (scenario.describe() + outcome.entries + outcome.broken)
                                                     .join(QStringLiteral("\n"))
                                                     .toStdString();
    }
}
