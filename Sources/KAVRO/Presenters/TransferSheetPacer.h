#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

namespace KAVRO {

class ConflictPrompt;
class TransferManager;

// When the transfer sheet redraws as its manager changes. A new face of the
// sheet (a batch started or ended, a name clash asked or answered) is drawn
// at once. Other changes are drawn at once while they come seldom, and
// otherwise at most about ten times a second, the last of them always
// drawn: a batch of small files changes its counters hundreds of times a
// second, more than anyone can read.
class TransferSheetPacer : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds interval{100};
    // Redraws that may follow one another at once before the pace holds.
    static constexpr int burst = 6;

    // Takes the manager's state as already drawn.
    TransferSheetPacer(const TransferManager& transfers, std::function<void()> redraw, QObject* parent = nullptr);

private:
    void changed();
    void draw();
    // Allowances earned since the last look, up to the burst.
    void earn();

    const TransferManager& m_transfers;
    std::function<void()> m_redraw;
    QTimer m_later;
    QElapsedTimer m_clock;
    double m_allowance = burst;
    qint64 m_earnedAt = 0;
    // The face last drawn.
    bool m_drawnRunning = false;
    std::shared_ptr<ConflictPrompt> m_drawnConflict;
};

} // namespace KAVRO
