/*
 * Tests the clock abstraction through its timer handles, returned by once and repeating, where
 * resetting a handle stops its timer. VirtualClock moves only when advance is called. It runs due
 * timers in time order, each seeing now() as its own due time, and it lets timers be made or
 * dropped from inside actions or after the clock is gone. LinuxClock fires only while the event
 * loop is turned. Clock::current() with nothing installed keeps time at zero and never fires.
 */
#include "Platform/Clock/LinuxClock.h"
#include "Platform/Clock/VirtualClock.h"
#include "Support/SpinUntil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using Platform::Clock;
using Platform::VirtualClock;

TEST(VirtualClock, FiresDueTimersInTimeOrderEachAtItsOwnTime)
{
    VirtualClock clock;
    std::vector<std::string> fired;
    auto poll = clock.repeating(2s, [&] { fired.push_back("poll@" + std::to_string(clock.now() / 1ms)); });
    auto retry = clock.once(500ms, [&] { fired.push_back("retry@" + std::to_string(clock.now() / 1ms)); });

    // advance takes seconds as a double: 1.9 s passes the 500 ms retry but not the 2 s poll, and
    // the retry records 500 rather than 1900.
    clock.advance(1.9);
    EXPECT_EQ(fired, (std::vector<std::string>{"retry@500"}));
    // From 1.9 s to 4.1 s the poll is due at 2 s and at 4 s, and it fires at both, in order. Its
    // next turn at 6 s is the one pending timer, since the spent once-timer no longer counts.
    clock.advance(2.2); // to 4.1 s
    EXPECT_EQ(fired, (std::vector<std::string>{"retry@500", "poll@2000", "poll@4000"}));
    EXPECT_EQ(clock.now(), 4100ms);
    EXPECT_EQ(clock.pendingTimers(), 1u);
}

TEST(VirtualClock, ADestroyedTimerNeverFires)
{
    VirtualClock clock;
    int fired = 0;
    auto timer = clock.repeating(1s, [&] { ++fired; });
    clock.advance(1.0);
    // Dropping the handle after the first firing at 1 s cancels the repeating timer, so the next 5
    // s add nothing and no timer stays pending.
    timer.reset();
    clock.advance(5.0);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(VirtualClock, ATimerMadeByAnActionCountsFromThatActionsTime)
{
    VirtualClock clock;
    std::vector<long> fired;
    std::unique_ptr<Clock::Timer> second;
    auto first = clock.once(1s, [&] {
        fired.push_back(clock.now() / 1ms);
        // Made at 1000 ms inside the first action, this timer is due at 1500 ms. Advancing to 1.2
        // s leaves it waiting, and 0.3 s more reaches it.
        second = clock.once(500ms, [&] { fired.push_back(clock.now() / 1ms); });
    });
    clock.advance(1.2);
    EXPECT_EQ(fired, (std::vector<long>{1000}));
    clock.advance(0.3);
    EXPECT_EQ(fired, (std::vector<long>{1000, 1500}));
}

TEST(VirtualClock, AnActionMayStopItsOwnRepeatingTimer)
{
    VirtualClock clock;
    int fired = 0;
    std::unique_ptr<Clock::Timer> timer;
    timer = clock.repeating(1s, [&] {
        // Without the reset, 10 s would give ten firings. The count of 2 shows that a reset made
        // from within the callback stops later turns.
        if (++fired == 2)
            timer.reset();
    });
    clock.advance(10.0);
    EXPECT_EQ(fired, 2);
}

TEST(VirtualClock, HandlesMayOutliveTheClock)
{
    std::unique_ptr<Clock::Timer> timer;
    {
        VirtualClock clock;
        timer = clock.repeating(1s, [] {});
    }
    timer.reset(); // stops nothing, and does not crash
}

TEST(LinuxClock, TimersFireThroughTheEventLoopAndStopWhenDestroyed)
{
    Platform::LinuxClock clock;
    const Clock::Duration start = clock.now();
    int once = 0;
    int repeated = 0;
    auto single = clock.once(1ms, [&] { ++once; });
    auto repeating = clock.repeating(1ms, [&] { ++repeated; });
    // Even 1 ms timers never fire during once or repeating themselves.
    EXPECT_EQ(once + repeated, 0) << "timers fire only through the event loop";
    // The repeating timer must fire at least twice, showing that it rearms.
    ASSERT_TRUE(Support::spinUntil([&] { return once == 1 && repeated >= 2; }));
    repeating.reset();
    const int stoppedAt = repeated;
    // After the handle is dropped, pending events are drained; an unchanged count shows that
    // nothing queued for the destroyed timer still runs.
    Support::drainEvents();
    EXPECT_EQ(repeated, stoppedAt);
    EXPECT_EQ(once, 1);
    EXPECT_GE(clock.now(), start);
}

TEST(Clock, WithoutAnInstalledClockTimeStandsStillAndTimersNeverFire)
{
    // Even a zero-delay timer stays silent after draining the event loop.
    Clock& clock = Clock::current();
    bool fired = false;
    auto timer = clock.once(0s, [&] { fired = true; });
    Support::drainEvents();
    EXPECT_FALSE(fired);
    EXPECT_EQ(clock.now(), 0s);
}
