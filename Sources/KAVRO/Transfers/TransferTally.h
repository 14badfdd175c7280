#pragma once

#include "KAVRO/Transfers/TransferEntry.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace KAVRO {

// The items of a batch counted by state, and where its failed ones are in
// entry order, kept up to date one change at a time: a change costs the
// same whatever the size of the batch, so that nothing that shows a batch
// has to go through all of its entries again.
class TransferTally {
public:
    using Case = TransferEntry::State::Case;

    // Counts the entries of a new batch, or of one whose states changed many at once.
    void reset(const std::vector<TransferEntry>& entries);
    // The entry at `index` went from one state to another; a failure that
    // got a new message counts as a rewrite of its row.
    void change(std::size_t index, const TransferEntry::State& from, const TransferEntry::State& to);

    std::size_t count(Case state) const { return m_counts[static_cast<std::size_t>(state)]; }
    // The indices of the failed entries, in entry order.
    const std::vector<std::size_t>& failed() const { return m_failed; }
    // Rises each time the failed entries change other than by new ones after
    // the last: whoever shows them row by row shows them all again.
    std::uint64_t rewrites() const { return m_rewrites; }

    friend bool operator==(const TransferTally& a, const TransferTally& b)
    {
        return a.m_counts == b.m_counts && a.m_failed == b.m_failed;
    }

private:
    static constexpr std::size_t caseCount = 5;
    std::array<std::size_t, caseCount> m_counts{};
    std::vector<std::size_t> m_failed;
    std::uint64_t m_rewrites = 0;
};

} // namespace KAVRO
