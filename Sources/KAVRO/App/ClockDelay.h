#pragma once

#include "KAVRO/App/MainThread.h"

#include "Platform/Clock/Clock.h"

#include <chrono>
#include <coroutine>
#include <memory>

namespace KAVRO {

// Suspends the awaiting coroutine for a while of the current platform clock,
// so that tests decide when it resumes. It resumes through the event loop.
class ClockDelay {
public:
    explicit ClockDelay(Platform::Clock::Duration delay) : m_delay(delay) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> continuation)
    {
        m_timer = Platform::Clock::current().once(m_delay, [continuation] {
            postToMain([continuation] { continuation.resume(); });
        });
    }
    void await_resume() const noexcept {}

private:
    Platform::Clock::Duration m_delay;
    std::unique_ptr<Platform::Clock::Timer> m_timer;
};

} // namespace KAVRO
