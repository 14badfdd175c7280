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

inline void report(const char* name, double value, const char* unit)
{
    std::printf("bench %s: %.1f %s\n", name, value, unit);
    std::fflush(stdout);
}

inline double megabytesPerSecond(std::int64_t bytes, double elapsed)
{
    return static_cast<double>(bytes) / 1e6 / elapsed;
}

} // namespace BenchSupport
