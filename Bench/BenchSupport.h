#pragma once

// What every bench program shares: its clock and the one-line figure format
//   bench NAME: VALUE UNIT

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace BenchSupport {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

inline void report(const char* name, double value, const char* unit, int decimals = 1)
{
    std::printf("bench %s: %.*f %s\n", name, decimals, value, unit);
    std::fflush(stdout);
}

// A figure beside the goal it is measured against; the goal is printed, never enforced.
inline void report(const char* name, double value, const char* unit, const char* goal, int decimals = 1)
{
    std::printf("bench %s: %.*f %s (goal %s)\n", name, decimals, value, unit, goal);
    std::fflush(stdout);
}

inline double megabytesPerSecond(std::int64_t bytes, double elapsed)
{
    return static_cast<double>(bytes) / 1e6 / elapsed;
}

} // namespace BenchSupport
