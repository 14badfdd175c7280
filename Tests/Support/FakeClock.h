#pragma once

#include "KAVRO/Transfers/TransferClock.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Support {

// A clock that moves only when the test moves it; readable from any thread.
class FakeClock {
public:
    KAVRO::TransferClock clock()
    {
        return [this] { return std::chrono::nanoseconds(m_now.load()); };
    }

    void set(std::chrono::nanoseconds now) { m_now = now.count(); }
    void advance(std::chrono::nanoseconds by) { m_now += by.count(); }

private:
    std::atomic<std::int64_t> m_now{0};
};

} // namespace Support
