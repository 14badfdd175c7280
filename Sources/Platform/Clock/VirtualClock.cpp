/*
 * Keeps timers in a map keyed by an id that only grows, each with its due time and interval, and
 * fires them only inside advance(), which steps time to each due timer in turn. Handles hold a
 * weak pointer to the clock's shared self-pointer, so a handle destroyed after the clock finds it
 * gone and stops nothing.
 */
#include "Platform/Clock/VirtualClock.h"

#include <algorithm>

namespace Platform {

class VirtualClock::Handle final : public Clock::Timer {
public:
    Handle(std::weak_ptr<VirtualClock*> clock, std::uint64_t id) : m_clock(std::move(clock)), m_id(id) {}
    ~Handle() override
    {
        // The lock fails once the clock, and with it m_self, has been destroyed.
        if (const std::shared_ptr<VirtualClock*> clock = m_clock.lock())
            (*clock)->stop(m_id);
    }

private:
    std::weak_ptr<VirtualClock*> m_clock;
    std::uint64_t m_id;
};

VirtualClock::VirtualClock() : m_self(std::make_shared<VirtualClock*>(this)) {}

VirtualClock::~VirtualClock() = default;

std::unique_ptr<Clock::Timer> VirtualClock::repeating(Duration interval, std::function<void()> action)
{
    // A repeating timer of no interval would fire for ever within one advance.
    return add(interval, std::max(interval, Duration(1)), std::move(action));
}

std::unique_ptr<Clock::Timer> VirtualClock::once(Duration delay, std::function<void()> action)
{
    return add(delay, Duration::zero(), std::move(action));
}

std::unique_ptr<Clock::Timer> VirtualClock::add(Duration delay, Duration interval, std::function<void()> action)
{
    const std::uint64_t id = m_nextID++;
    // A negative delay counts as zero: the timer is due at once and fires in the next advance,
    // even advance(0).
    m_timers.emplace(id, Entry{now() + std::max(delay, Duration::zero()), interval, std::move(action)});
    return std::make_unique<Handle>(m_self, id);
}

void VirtualClock::stop(std::uint64_t id)
{
    m_timers.erase(id);
}

void VirtualClock::advance(Duration by)
{
    const Duration target = now() + std::max(by, Duration::zero());
    for (;;) {
        // The earliest timer due by the target; among equal times the older one.
        auto next = m_timers.end();
        // A full scan each round. The strict < keeps the first of equal due times, and the map
        // iterates by ascending id, so that is the timer made first.
        for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
            if (it->second.due <= target && (next == m_timers.end() || it->second.due < next->second.due))
                next = it;
        }
        if (next == m_timers.end())
            break;
        // Time moves to the due time before the action runs, so the action reads that time and any
        // timer it makes counts from it.
        m_now = std::max(now(), next->second.due).count();
        // Copied because the entry may be erased just below or by the action itself.
        std::function<void()> action = next->second.action;
        // Rescheduled before the action runs: with interval 10 and due 10, advance(25) fires at 10
        // and 20 and leaves it due at 30.
        if (next->second.interval > Duration::zero())
            next->second.due += next->second.interval;
        else
            m_timers.erase(next);
        // The action may make and stop timers, this one included.
        action();
    }
    // Time ends at the target even when the last timer fired earlier or none fired.
    m_now = target.count();
}

void VirtualClock::advance(double seconds)
{
    // The conversion truncates to whole nanoseconds; 0.5 becomes 500000000 ns.
    advance(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
}

std::size_t VirtualClock::pendingTimers() const
{
    // Fired one-shot timers are already erased; repeating ones count until their handle is
    // destroyed.
    return m_timers.size();
}

} // namespace Platform
