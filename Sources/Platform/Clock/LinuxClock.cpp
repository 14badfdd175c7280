/*
 * Reads time from std::chrono::steady_clock and backs each Clock::Timer with its own QTimer, which
 * starts when the handle is made and stops when the handle, its owner, is destroyed.
 */
#include "Platform/Clock/LinuxClock.h"

#include <QTimer>

#include <algorithm>
#include <limits>

namespace Platform {

namespace {

class QtTimer final : public Clock::Timer {
public:
    QtTimer(Clock::Duration interval, bool repeating, std::function<void()> action)
    {
        // Rounds up so a timer never fires early: 1.2 ms becomes 2 ms. The clamp turns a negative
        // delay into 0 and caps a long one at INT_MAX milliseconds, about 24.8 days.
        const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(interval).count();
        m_timer.setInterval(static_cast<int>(std::clamp<long long>(milliseconds, 0, std::numeric_limits<int>::max())));
        m_timer.setSingleShot(!repeating);
        // Keeps millisecond accuracy instead of the looser timing of Qt's default coarse timers.
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, std::move(action));
        m_timer.start();
    }

private:
    QTimer m_timer;
};

} // namespace

Clock::Duration LinuxClock::now() const
{
    // The steady clock never goes back, as Clock::now() requires.
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

std::unique_ptr<Clock::Timer> LinuxClock::repeating(Duration interval, std::function<void()> action)
{
    return std::make_unique<QtTimer>(interval, true, std::move(action));
}

std::unique_ptr<Clock::Timer> LinuxClock::once(Duration delay, std::function<void()> action)
{
    return std::make_unique<QtTimer>(delay, false, std::move(action));
}

} // namespace Platform
