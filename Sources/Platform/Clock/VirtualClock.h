#pragma once

#include "Platform/Clock/Clock.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

namespace Platform {

// A clock whose time moves only when a test moves it. Moving it fires the
// timers that come due, in the order of their times, each at its own time,
// inline on the calling (main) thread. A timer made or stopped by an action
// counts from that action's time.
class VirtualClock final : public Clock {
public:
    VirtualClock();
    ~VirtualClock() override;

    Duration now() const override { return Duration(m_now.load()); }
    std::unique_ptr<Timer> repeating(Duration interval, std::function<void()> action) override;
    std::unique_ptr<Timer> once(Duration delay, std::function<void()> action) override;

    void advance(Duration by);
    void advance(double seconds);
    // Timers that have not been stopped and can still fire.
    std::size_t pendingTimers() const;

private:
    class Handle;
    struct Entry {
        Duration due;
        Duration interval; // zero: fires once
        std::function<void()> action;
    };

    std::unique_ptr<Timer> add(Duration delay, Duration interval, std::function<void()> action);
    void stop(std::uint64_t id);

    std::atomic<std::int64_t> m_now{0};
    std::map<std::uint64_t, Entry> m_timers;
    std::uint64_t m_nextID = 1;
    // Lets handles that outlive the clock stop nothing.
    std::shared_ptr<VirtualClock*> m_self;
};

} // namespace Platform
