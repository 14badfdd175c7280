#pragma once

// Pure interface: names no Qt, Ferrolan or Linux type and has no out-of-line code.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace Platform {

// Monotonic time and the timers that fire against it: the device poll, the
// retries while the camera daemon holds a device, and the grace period that
// decides when to give up waiting for it. Tests install one whose time moves
// only when they move it.
//
// now() may be read from any thread. Timers are made, fired and stopped on
// the main thread.
class Clock {
public:
    using Duration = std::chrono::nanoseconds;

    // Stops its timer when destroyed; a timer that has fired once and was
    // not repeating does nothing more.
    class Timer {
    public:
        virtual ~Timer() = default;
    };

    virtual ~Clock() = default;

    // Time since some fixed start; never goes back.
    virtual Duration now() const = 0;

    // Calls `action` every `interval`, the first time one interval from now.
    virtual std::unique_ptr<Timer> repeating(Duration interval, std::function<void()> action) = 0;
    // Calls `action` once, `delay` from now.
    virtual std::unique_ptr<Timer> once(Duration delay, std::function<void()> action) = 0;

    // The clock the process uses, installed by the app or a test; until then
    // one whose time stands still and whose timers never fire. Returns the one
    // it replaces; null restores that one. The caller keeps ownership and
    // must outlive its use.
    static Clock& current();
    static Clock* setCurrent(Clock* clock);

private:
    class Stopped;
    static Stopped& stopped();
    static inline std::atomic<Clock*> s_current{nullptr};
};

class Clock::Stopped final : public Clock {
public:
    Duration now() const override { return Duration::zero(); }
    std::unique_ptr<Timer> repeating(Duration, std::function<void()>) override { return std::make_unique<Timer>(); }
    std::unique_ptr<Timer> once(Duration, std::function<void()>) override { return std::make_unique<Timer>(); }
};

inline Clock::Stopped& Clock::stopped()
{
    static Stopped clock;
    return clock;
}

inline Clock& Clock::current()
{
    Clock* clock = s_current.load(std::memory_order_acquire);
    return clock ? *clock : stopped();
}

inline Clock* Clock::setCurrent(Clock* clock)
{
    return s_current.exchange(clock, std::memory_order_acq_rel);
}

} // namespace Platform
