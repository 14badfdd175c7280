/*
 * Keeps the last download rate measured on a phone. The one instance, a child of the transfer
 * engine, rechecks the engine on each change and records the rate and phone only while a download
 * runs with a positive rate. Queries give that rate only while the open session's device counts as
 * the same phone.
 */
#include "KAVRO/Transfers/DownloadRate.h"

#include "KAVRO/Transfers/TransferManager.h"

#include <variant>

namespace KAVRO {

DownloadRate& DownloadRate::of(TransferManager& transfers)
{
    // Only direct children are searched, so each engine gets exactly one, owned by it as QObject
    // parent.
    if (auto* watching = transfers.findChild<DownloadRate*>(QString(), Qt::FindDirectChildrenOnly))
        return *watching;
    return *new DownloadRate(transfers);
}

DownloadRate::DownloadRate(TransferManager& transfers) : QObject(&transfers), m_transfers(transfers)
{
    connect(&transfers, &TransferManager::changed, this, &DownloadRate::note);
    // Picks up a batch already running when first asked for.
    note();
}

void DownloadRate::note()
{
    // A batch measures its rate while it runs; a file too small to be
    // measured leaves it at zero.
    const std::optional<TransferEntry> active = m_transfers.activeEntry();
    // Any failed check keeps the earlier rate and phone unchanged.
    if (!m_transfers.isRunning() || !active || !std::holds_alternative<TransferEntry::Download>(active->direction)
        || !(m_transfers.bytesPerSecond() > 0))
        return;
    const DeviceSession session = m_transfers.backend().session();
    if (session.number == 0)
        return;
    m_phone = session.device;
    m_rate = m_transfers.bytesPerSecond();
}

std::optional<double> DownloadRate::bytesPerSecond() const
{
    const DeviceSession session = m_transfers.backend().session();
    if (!m_phone || session.number == 0 || !DeviceSession::samePhone(*m_phone, session.device))
        return std::nullopt;
    return m_rate;
}

} // namespace KAVRO
