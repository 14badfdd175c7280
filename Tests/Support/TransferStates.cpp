/*
 * Turns transfer entry states into short texts, one per entry in the manager's order, so a whole
 * batch can be compared with one list.
 */
#include "Support/TransferStates.h"

namespace Support {

QString describe(const KAVRO::TransferEntry::State& state)
{
    using Case = KAVRO::TransferEntry::State::Case;
    switch (state.kind()) {
    case Case::pending:
        return QStringLiteral("pending");
    case Case::active:
        return QStringLiteral("active");
    case Case::finished:
        return QStringLiteral("finished");
    case Case::skipped:
        return QStringLiteral("skipped");
    case Case::failed:
        return QStringLiteral("failed: ") + state.message();
    }
    // Reached only for a kind outside the listed cases, which gives an empty text.
    return QString();
}

QStringList statesOf(const KAVRO::TransferManager& manager)
{
    QStringList result;
    for (const KAVRO::TransferEntry& entry : manager.entries())
        result.append(describe(entry.state));
    return result;
}

} // namespace Support
