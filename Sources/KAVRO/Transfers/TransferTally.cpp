/*
 * Counts a batch's entries by state and keeps the indices of its failed ones sorted: reset()
 * counts them all, change() adjusts for one entry. The rewrite counter rises whenever that list
 * changes other than by an index added at its end, or a failure's message changes.
 */
#include "KAVRO/Transfers/TransferTally.h"

#include <algorithm>

namespace KAVRO {

void TransferTally::reset(const std::vector<TransferEntry>& entries)
{
    m_counts.fill(0);
    m_failed.clear();
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const Case state = entries[index].state.kind();
        // The case's value indexes the counts directly, so it must stay below caseCount.
        ++m_counts[static_cast<std::size_t>(state)];
        if (state == Case::failed)
            m_failed.push_back(index);
    }
    // A full recount may change any row, so it counts as a rewrite.
    ++m_rewrites;
}

void TransferTally::change(std::size_t index, const TransferEntry::State& from, const TransferEntry::State& to)
{
    --m_counts[static_cast<std::size_t>(from.kind())];
    ++m_counts[static_cast<std::size_t>(to.kind())];
    const bool wasFailed = from.kind() == Case::failed;
    const bool isFailed = to.kind() == Case::failed;
    // A failure staying a failure keeps its place; only a different message rewrites its row.
    if (wasFailed && isFailed) {
        if (from != to)
            ++m_rewrites;
        return;
    }
    if (isFailed) {
        // The run ends its items in order: a new failure is almost always the last.
        if (m_failed.empty() || m_failed.back() < index) {
            m_failed.push_back(index);
            return;
        }
        // Inserting in place keeps entry order: failing 3 after [5] gives [3, 5], and the rows
        // from 3 on shift.
        m_failed.insert(std::lower_bound(m_failed.begin(), m_failed.end(), index), index);
        ++m_rewrites;
        return;
    }
    if (wasFailed) {
        const auto found = std::lower_bound(m_failed.begin(), m_failed.end(), index);
        // Erased only when the index is really there.
        if (found != m_failed.end() && *found == index)
            m_failed.erase(found);
        ++m_rewrites;
    }
}

} // namespace KAVRO
