#pragma once

#include <chrono>
#include <functional>

namespace KAVRO {

// The monotonic time the transfer engine measures its throttle and rate
// against, as a duration since some fixed start. Called from any thread;
// tests hand in one that they move by hand.
using TransferClock = std::function<std::chrono::nanoseconds()>;

inline TransferClock steadyTransferClock()
{
    return [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch()); };
}

} // namespace KAVRO
