/*
 * Keeps a batch's counters and its rate, and makes of them the fraction, the words of time
 * remaining and the whole-number rate the sheet shows. reset() builds running sums of the entry
 * sizes once, so note() and reachEndOf() each set the done count in one step from the sum of the
 * entries before or through the current one. sampleRate() then measures the rate from how far the
 * done count moved since the last sample. Every sum saturates rather than wraps.
 */
#include "KAVRO/Transfers/TransferProgress.h"

#include "KAVRO/Transfers/TransferText.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace KAVRO {

namespace {

constexpr std::uint64_t largestCount = std::numeric_limits<std::uint64_t>::max();

using TransferText::tr;

} // namespace

std::uint64_t TransferProgress::saturatingAdd(std::uint64_t a, std::uint64_t b)
{
    // Compared against the room left below the largest count, so the check itself cannot wrap:
    // with a = largest - 3 and b = 5, 5 > 3 gives the largest count.
    return b > largestCount - a ? largestCount : a + b;
}

double TransferProgress::overallFraction(std::uint64_t done, std::uint64_t total)
{
    // An empty batch, or one of zero-byte files, gives 0 instead of dividing by zero.
    if (total == 0)
        return 0;
    return std::min(static_cast<double>(done) / static_cast<double>(total), 1.0);
}

QString TransferProgress::timeRemaining(std::uint64_t done, std::uint64_t total, double bytesPerSecond)
{
    // The negated comparison also catches a NaN rate; nothing done yet, or everything done, gives
    // the estimating words too.
    if (!(bytesPerSecond > 1) || done == 0 || done >= total)
        return tr("Estimating time remaining\u2026");
    // For example, 3,000,000 bytes left at 10,000 bytes per second is 300 seconds.
    const double seconds = static_cast<double>(total - done) / bytesPerSecond;
    const auto count = [](double value) {
        // Halves away from zero; the clamp keeps the conversion defined.
        return std::llround(std::min(value, 9.0e18));
    };
    // The bands are tried from the smallest up, so the first bound above `seconds` picks the
    // words.
    if (seconds < 5)
        return tr("Less than 5 seconds remaining");
    if (seconds < 15)
        return tr("Less than 15 seconds remaining");
    if (seconds < 30)
        return tr("Less than 30 seconds remaining");
    if (seconds < 90)
        return tr("About 1 minute remaining");
    // 300 seconds gives 5 and "About 5 minutes remaining"; 150 seconds gives 2.5, rounded to 3.
    if (seconds < 3600)
        return tr("About %1 minutes remaining").arg(count(seconds / 60));
    if (seconds < 5400)
        return tr("About 1 hour remaining");
    // 7000 seconds is about 1.94 hours, rounded to 2.
    return tr("About %1 hours remaining").arg(count(seconds / 3600));
}

std::uint64_t TransferProgress::clampedRate(double bytesPerSecond)
{
    // Negated so that a NaN rate gives 0 as well.
    if (!(bytesPerSecond > 0))
        return 0;
    // 2^64: the first value that no longer converts.
    if (bytesPerSecond >= 18446744073709551616.0)
        return largestCount;
    return static_cast<std::uint64_t>(bytesPerSecond);
}

void TransferProgress::reset(const std::vector<TransferEntry>& entries, std::chrono::nanoseconds now)
{
    m_sizeSums.clear();
    m_sizeSums.reserve(entries.size());
    std::uint64_t sum = 0;
    // Sizes 10, 20 and 5 give sums 10, 30 and 35, and a total of 35.
    for (const TransferEntry& entry : entries) {
        sum = saturatingAdd(sum, entry.size);
        m_sizeSums.push_back(sum);
    }
    m_bytesTotal = sum;
    m_bytesDone = 0;
    m_bytesPerSecond = 0;
    // The first rate is measured from the batch's start with nothing done.
    m_lastSample = {now, 0};
}

void TransferProgress::reachEndOf(std::size_t index)
{
    // Set, not added: with the sums above, ending entry 1 gives 30 whether it moved all its bytes
    // or failed partway.
    m_bytesDone = sizesThrough(index);
}

void TransferProgress::note(std::size_t index, std::uint64_t bytes, std::uint64_t size)
{
    // Capping at the entry's size keeps an over-report out of the next entry's share: entry 1
    // reporting 25 of its 20 bytes gives 10 + 20 = 30.
    m_bytesDone = saturatingAdd(sizesBefore(index), std::min(bytes, size));
}

void TransferProgress::sampleRate(std::chrono::nanoseconds now)
{
    const std::chrono::nanoseconds elapsed = now - m_lastSample.time;
    // The last sample stays, so the next rate covers the whole time since it.
    if (elapsed <= rateInterval)
        return;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = (static_cast<double>(m_bytesDone) - static_cast<double>(m_lastSample.bytes)) / seconds;
    // A done count below the last sample's gives 0 instead of a negative rate.
    m_bytesPerSecond = std::max(rate, 0.0);
    m_lastSample = {now, m_bytesDone};
}

std::uint64_t TransferProgress::sizesBefore(std::size_t index) const
{
    // Both lookups need an index below the count of entries given to reset().
    return index == 0 ? 0 : m_sizeSums[index - 1];
}

std::uint64_t TransferProgress::sizesThrough(std::size_t index) const
{
    return m_sizeSums[index];
}

} // namespace KAVRO
