/*
 * Unit tests for the transfer records and the transfer manager's pure helpers, each building its
 * object directly with no shared state. They check that a conflict prompt reaches its callback at
 * most once, that entry states compare by kind and failure message, and that a deletion entry
 * counts as one item. A fake clock drives the progress throttle through a table of report times. A
 * fresh manager is checked for its idle state, and its static helpers are checked at their edges:
 * overall fraction, shown rate and time-remaining text.
 */
#include "Support/QtPrinters.h"

#include "KAVRO/Transfers/ConflictPrompt.h"
#include "KAVRO/Transfers/ThrottleBox.h"
#include "KAVRO/Transfers/TransferEntry.h"
#include "KAVRO/Transfers/TransferManager.h"

#include "Ferrolan/MTPCodes.h"

#include "Support/FakeBackend.h"
#include "Support/FakeClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

using namespace KAVRO;
using namespace std::chrono_literals;

TEST(ConflictPrompt, AnswersOnceThoughAskedTwice)
{
    std::vector<ConflictDecision> answers;
    // The callback only records answers, so the vector shows exactly which responses got through.
    ConflictPrompt prompt(QStringLiteral("a.txt"), [&](ConflictDecision decision) { answers.push_back(decision); });
    prompt.respond(ConflictDecision::replace);
    prompt.respond(ConflictDecision::skip);
    EXPECT_EQ(answers, std::vector<ConflictDecision>{ConflictDecision::replace});
    EXPECT_EQ(prompt.name(), QStringLiteral("a.txt"));
}

TEST(ConflictPrompt, AnAnswerFromInsideTheCallbackFindsNothingToCall)
{
    int calls = 0;
    std::unique_ptr<ConflictPrompt> prompt;
    // The callback answers the same prompt again from inside itself; the count staying at 1 shows
    // the re-entrant call reaches no callback.
    prompt = std::make_unique<ConflictPrompt>(QStringLiteral("a"), [&](ConflictDecision) {
        ++calls;
        prompt->respond(ConflictDecision::skip);
    });
    prompt->respond(ConflictDecision::replaceAll);
    EXPECT_EQ(calls, 1);
}

TEST(TransferEntryState, FailedStatesAreEqualOnlyWithTheSameMessage)
{
    using State = TransferEntry::State;
    EXPECT_EQ(State::failed(QStringLiteral("x")), State::failed(QStringLiteral("x")));
    EXPECT_NE(State::failed(QStringLiteral("x")), State::failed(QStringLiteral("y")));
    EXPECT_NE(State::skipped(), State::finished());
    // A default-constructed state compares equal to pending.
    EXPECT_EQ(State(), State::pending());
}

TEST(TransferEntry, ADeletionCountsAsOneItem)
{
    // A 5000-byte object with handle 7: as a deletion its entry counts 1, not its byte count.
    Ferrolan::MTPObject object(7, 1, Ferrolan::MTPFormat::undefined, 5000, 0xFFFFFFFF, QStringLiteral("a"), {});
    const TransferEntry entry = TransferEntry::deletion(object);
    EXPECT_EQ(entry.size, 1u);
    EXPECT_EQ(entry.name, QStringLiteral("a"));
    ASSERT_NE(entry.deletionObject(), nullptr);
    EXPECT_EQ(entry.deletionObject()->handle, 7u);
    // Two deletion entries made from the same object still get distinct ids.
    EXPECT_NE(TransferEntry::deletion(object).id, entry.id);
}

// Times in milliseconds at which reports come, and whether each passes.
struct ThrottleCase {
    const char* name;
    std::vector<std::pair<int, bool>> reports;
};

class ThrottleTable : public ::testing::TestWithParam<ThrottleCase> {};

TEST_P(ThrottleTable, LetsOneReportThroughPerInterval)
{
    Support::FakeClock clock;
    // The clock starts at 1000 s, so each case's times are offsets from that mark.
    clock.set(1000s);
    ThrottleBox throttle(clock.clock());
    for (const auto& [at, passes] : GetParam().reports) {
        clock.set(1000s + std::chrono::milliseconds(at));
        // The streamed offset names the failing report in the test output.
        EXPECT_EQ(throttle.shouldEmit(), passes) << "report at " << at << " ms";
    }
}

// The table implies a gap that must exceed 50 ms after the last report that passed: 50 ms is held
// back and 51 passes. Held-back reports at 30 and 49 do not reset that mark, and repeats at an
// unchanged time never pass.
INSTANTIATE_TEST_SUITE_P(
    Reports, ThrottleTable,
    ::testing::Values(ThrottleCase{"FirstAlwaysPasses", {{0, true}}},
                      ThrottleCase{"FortyMillisecondsLaterDoesNot", {{0, true}, {40, false}}},
                      ThrottleCase{"SixtyAfterTheLastPassedDoes", {{0, true}, {40, false}, {60, true}}},
                      ThrottleCase{"ExactlyFiftyDoesNot", {{0, true}, {50, false}, {51, true}}},
                      ThrottleCase{"HeldBackReportsDoNotMoveTheMark",
                                   {{0, true}, {30, false}, {49, false}, {51, true}}},
                      ThrottleCase{"AClockThatStandsStill", {{0, true}, {0, false}, {0, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransferControl, OnceCancelledStaysCancelled)
{
    TransferControl control;
    EXPECT_FALSE(control.isCancelled());
    control.cancel();
    // A second cancel leaves the flag set and raises nothing.
    control.cancel();
    EXPECT_TRUE(control.isCancelled());
}

TEST(TransferManagerState, ANewManagerIsIdleAndEmpty)
{
    // A fake back end is enough here, since a new manager runs nothing.
    TransferManager manager(std::make_shared<Support::FakeBackend>());
    EXPECT_EQ(manager.kind(), BatchKind::copy);
    EXPECT_TRUE(manager.entries().empty());
    EXPECT_FALSE(manager.isPresented());
    EXPECT_FALSE(manager.isRunning());
    EXPECT_FALSE(manager.activeIndex().has_value());
    EXPECT_FALSE(manager.activeEntry().has_value());
    EXPECT_EQ(manager.bytesDone(), 0u);
    EXPECT_EQ(manager.bytesTotal(), 0u);
    EXPECT_EQ(manager.bytesPerSecond(), 0.0);
    EXPECT_EQ(manager.destinationLabel(), QString());
    EXPECT_EQ(manager.pendingConflict(), nullptr);
    EXPECT_EQ(manager.overallFraction(), 0.0);
}

TEST(TransferManagerState, OverallFractionIsCappedAndZeroWithoutATotal)
{
    // A zero total yields 0 rather than dividing. 11 of 10 is capped at 1.0, and max of max must
    // not exceed 1.0 through rounding.
    EXPECT_EQ(TransferManager::overallFraction(5, 0), 0.0);
    EXPECT_EQ(TransferManager::overallFraction(0, 10), 0.0);
    EXPECT_EQ(TransferManager::overallFraction(5, 10), 0.5);
    EXPECT_EQ(TransferManager::overallFraction(11, 10), 1.0);
    EXPECT_EQ(TransferManager::overallFraction(std::numeric_limits<std::uint64_t>::max(),
                                               std::numeric_limits<std::uint64_t>::max()),
              1.0);
}

struct RateCase {
    double rate;
    std::uint64_t shown;
};

TEST(TransferManagerState, TheShownRateStaysInsideTheCounterRange)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    const std::vector<RateCase> cases{
        {0, 0},           {-5, 0},       {nan, 0}, {1.9, 1}, {1e6, 1000000}, {1.8446744073709552e19, largest},
        {1e300, largest}, {infinity, largest}, {-infinity, 0},
    };
    for (const RateCase& c : cases)
        EXPECT_EQ(TransferManager::clampedRate(c.rate), c.shown) << "rate " << c.rate;
}

struct TimeRemainingCase {
    std::uint64_t done;
    std::uint64_t total;
    double rate;
    const char* text;
};

TEST(TransferManagerState, TimeRemainingTable)
{
    // With 1000 bytes done at 1000 bytes per second, total - 1000 is the
    // number of milliseconds left.
    const auto left = [](double seconds) { return static_cast<std::uint64_t>(1000 + seconds * 1000); };
    // Trace of left(4.9): the total is 5900, leaving 4900 bytes at 1000 B/s, which is 4.9 s and so
    // "Less than 5 seconds". Rows with nothing done, nothing left, more done than total, a NaN
    // rate or a rate of 1.0 all fall back to estimating. Minutes appear to round to nearest (89 s
    // gives 1, 90 s gives 2) until 3600 s switches to hours. The last row checks that a huge
    // remaining time still prints as a whole number of hours.
    const std::vector<TimeRemainingCase> cases{
        {1000, 5000, 1.0, "Estimating time remaining\u2026"},
        {0, 5000, 1000, "Estimating time remaining\u2026"},
        {5000, 5000, 1000, "Estimating time remaining\u2026"},
        {6000, 5000, 1000, "Estimating time remaining\u2026"},
        {1000, 5000, std::numeric_limits<double>::quiet_NaN(), "Estimating time remaining\u2026"},
        {1000, left(4.9), 1000, "Less than 5 seconds remaining"},
        {1000, left(5), 1000, "Less than 15 seconds remaining"},
        {1000, left(14.999), 1000, "Less than 15 seconds remaining"},
        {1000, left(15), 1000, "Less than 30 seconds remaining"},
        {1000, left(30), 1000, "About 1 minute remaining"},
        {1000, left(89), 1000, "About 1 minute remaining"},
        {1000, left(90), 1000, "About 2 minutes remaining"},
        {1000, left(149), 1000, "About 2 minutes remaining"},
        {1000, left(150), 1000, "About 3 minutes remaining"},
        {1000, left(3569), 1000, "About 59 minutes remaining"},
        {1000, left(3580), 1000, "About 60 minutes remaining"},
        {1000, left(3600), 1000, "About 1 hour remaining"},
        {1000, left(5399), 1000, "About 1 hour remaining"},
        {1000, left(5400), 1000, "About 2 hours remaining"},
        {1000, left(9000), 1000, "About 3 hours remaining"},
        {1, std::numeric_limits<std::uint64_t>::max(), 1.5, "About 3416063717353621 hours remaining"},
    };
    for (const TimeRemainingCase& c : cases) {
        // The expected texts are decoded as UTF-8 because they hold a non-ASCII ellipsis.
        EXPECT_EQ(TransferManager::timeRemaining(c.done, c.total, c.rate), QString::fromUtf8(c.text))
            << c.done << " of " << c.total << " at " << c.rate;
    }
}
