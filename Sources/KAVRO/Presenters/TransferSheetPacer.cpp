/*
 * Paces the transfer sheet's redraws with a token bucket. earn() adds one allowance for each
 * interval of clock time since the last look, capped at burst. changed() spends one allowance on
 * each same-face redraw, or arms a single-shot timer for the time the missing fraction takes to
 * earn. A change of face (running flag or pending conflict) draws at once without spending. draw()
 * records the face it drew and stops any pending timer, so a queued redraw never repeats one just
 * made.
 */
#include "KAVRO/Presenters/TransferSheetPacer.h"

#include "KAVRO/Transfers/TransferManager.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace KAVRO {

TransferSheetPacer::TransferSheetPacer(const TransferManager& transfers, std::function<void()> redraw,
                                       QObject* parent)
    : QObject(parent)
    , m_transfers(transfers)
    , m_redraw(std::move(redraw))
    , m_drawnRunning(transfers.isRunning())
    , m_drawnConflict(transfers.pendingConflict())
{
    m_later.setSingleShot(true);
    connect(&m_later, &QTimer::timeout, this, [this] {
        earn();
        // The timer is set to fire once a whole allowance has been earned, so spending it here
        // keeps the count in step; the floor at zero stops it going negative.
        m_allowance = std::max(m_allowance - 1, 0.0);
        draw();
    });
    connect(&transfers, &TransferManager::changed, this, &TransferSheetPacer::changed);
    // Nothing is drawn of a manager that has gone.
    connect(&transfers, &QObject::destroyed, &m_later, &QTimer::stop);
    m_clock.start();
}

void TransferSheetPacer::changed()
{
    earn();
    const bool newFace =
        m_transfers.isRunning() != m_drawnRunning || m_transfers.pendingConflict() != m_drawnConflict;
    if (newFace || m_allowance >= 1) {
        if (!newFace)
            m_allowance -= 1;
        draw();
        return;
    }
    if (m_later.isActive())
        return;
    // Drawn once the next allowance is earned.
    const double wait = (1 - m_allowance) * static_cast<double>(interval.count());
    // For example, an allowance of 0.3 with the 100 ms interval waits ceil(0.7 × 100) = 70 ms. The
    // wait is never below 1 ms. A timer already running is left alone above, so a burst of changes
    // yields one late draw.
    m_later.start(std::max(1, static_cast<int>(std::ceil(wait))));
}

void TransferSheetPacer::draw()
{
    m_later.stop();
    m_drawnRunning = m_transfers.isRunning();
    m_drawnConflict = m_transfers.pendingConflict();
    m_redraw();
}

void TransferSheetPacer::earn()
{
    const qint64 now = m_clock.elapsed();
    m_allowance = std::min<double>(burst, m_allowance + static_cast<double>(now - m_earnedAt) / interval.count());
    m_earnedAt = now;
}

} // namespace KAVRO
