#pragma once

// What every bench program shares: its clock and the one-line figure format
//   bench NAME: VALUE UNIT

#include <QDir>
#include <QStorageInfo>
#include <QString>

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

// Where a bench keeps its files: in memory when it has room for `bytes`, so
// that the figures compare the work of each way and not the disk's writing
// back of what an earlier run wrote; otherwise the temporary folder.
struct ScratchPlace {
    QString folder;
    bool inMemory = false;
};

inline ScratchPlace scratchPlace(std::int64_t bytes)
{
    const QString memory = QStringLiteral("/dev/shm");
    const QStorageInfo memoryInfo(memory);
    if (memoryInfo.isValid() && memoryInfo.bytesAvailable() > bytes)
        return {memory, true};
    return {QDir::tempPath(), false};
}

inline void reportScratchPlace(const ScratchPlace& place)
{
    std::printf("bench files in %s\n", place.inMemory ? "memory (/dev/shm)" : "the temporary folder");
}

} // namespace BenchSupport
