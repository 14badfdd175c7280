#pragma once

#include "KAVRO/Transfers/TransferClock.h"

#include <chrono>
#include <mutex>
#include <optional>

namespace KAVRO {

// Lets at most one progress report of one item through every 50 ms, so the
// main thread is not woken for every piece of data the library moves. The
// first report always passes. Safe from any thread.
class ThrottleBox {
public:
    static constexpr std::chrono::milliseconds interval{50};

    explicit ThrottleBox(TransferClock clock);

    // True when this report should be passed on: more than the interval has
    // gone by since the last one that was.
    bool shouldEmit();

private:
    TransferClock m_clock;
    std::mutex m_lock;
    std::optional<std::chrono::nanoseconds> m_last; // none: nothing passed yet
};

} // namespace KAVRO
