#pragma once

#include "Platform/Clock/Clock.h"

namespace Platform {

// The steady clock, and timers of the main thread's event loop.
class LinuxClock final : public Clock {
public:
    Duration now() const override;
    std::unique_ptr<Timer> repeating(Duration interval, std::function<void()> action) override;
    std::unique_ptr<Timer> once(Duration delay, std::function<void()> action) override;
};

} // namespace Platform
