#pragma once

#include "KAVRO/Transfers/TransferEntry.h"

#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace KAVRO {

// The counters of a batch (bytes, or items of a delete batch) and the rate
// they move at, with the words and figures the sheet makes of them. The
// counters never wrap and never pass the total.
class TransferProgress {
public:
    // The rate is sampled at most this often.
    static constexpr std::chrono::milliseconds rateInterval{500};

    static double overallFraction(std::uint64_t done, std::uint64_t total);
    static QString timeRemaining(std::uint64_t done, std::uint64_t total, double bytesPerSecond);
    // 0 for a negative or undefined rate, the largest count for one beyond the range.
    static std::uint64_t clampedRate(double bytesPerSecond);
    // The sum, or the largest count where it would wrap: counters never pass their total.
    static std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b);

    std::uint64_t bytesDone() const { return m_bytesDone; }
    std::uint64_t bytesTotal() const { return m_bytesTotal; }
    double bytesPerSecond() const { return m_bytesPerSecond; }

    // A batch of these entries, nothing of it done, its rate measured from `now`.
    void reset(const std::vector<TransferEntry>& entries, std::chrono::nanoseconds now);
    // The entry at `index` has ended, however: it and all before it count as done.
    void reachEndOf(std::size_t index);
    // The entry at `index`, of `size` bytes, has moved `bytes` of them.
    void note(std::size_t index, std::uint64_t bytes, std::uint64_t size);
    // The rate anew, when a sample interval has passed since the last one.
    void sampleRate(std::chrono::nanoseconds now);

private:
    struct Sample {
        std::chrono::nanoseconds time{0};
        std::uint64_t bytes = 0;
    };

    std::uint64_t sizesBefore(std::size_t index) const;
    std::uint64_t sizesThrough(std::size_t index) const;

    std::uint64_t m_bytesDone = 0;
    std::uint64_t m_bytesTotal = 0;
    double m_bytesPerSecond = 0;
    Sample m_lastSample;
    // Running sums of the entries' sizes, saturated.
    std::vector<std::uint64_t> m_sizeSums;
};

} // namespace KAVRO
