#pragma once

#include <QDialog>
#include <QString>
#include <QTimer>

#include <cstddef>
#include <cstdint>

class QLabel;
class QFrame;
class QListView;
class QProgressBar;
class QPushButton;

namespace KAVRO {

class ConflictPanel;
class FailureRows;
class TransferManager;

// The sheet over the window that shows the current or last batch: title,
// progress, counts with the time remaining or the speed, the item in work,
// the failures, and Cancel or Done. While the batch waits on a name clash it
// shows the ConflictPanel instead.
//
// It shows and hides itself as TransferManager::isPresented says. A change
// of its face (a batch started or ended, a name clash asked or answered) is
// drawn at once; progress at a pace a person can read (TransferSheetPacer),
// and the failure rows grow by the rows added, a group at a time, in a list
// that draws only those in view, so that thousands of them cost the window
// no more than a few. While a batch runs nothing
// closes it: Escape
// presses Cancel, which stops the batch, and closing the window's way is
// ignored. Afterwards Done, Return, Escape or closing dismiss it; the batch's
// entries stay in the manager.
class TransferSheet : public QDialog {
    Q_OBJECT

public:
    static constexpr int contentWidth = 440;
    static constexpr int margin = 20;
    static constexpr int failureAreaHeight = 90;
    // Failure rows made in one go; more wait for the next turn of the event loop.
    static constexpr std::size_t rowsAtOnce = 200;

    TransferSheet(TransferManager& transfers, QWidget* window);

    // Dismissal: does nothing while a batch runs.
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void refresh();
    void present();
    void showFailures();
    void dismiss();

    TransferManager& m_transfers;

    QWidget* m_progressPanel;
    ConflictPanel* m_conflictPanel;
    QLabel* m_title;
    QProgressBar* m_progress;
    QLabel* m_byteLine;
    QLabel* m_remaining;
    QLabel* m_activeItem;
    QFrame* m_divider;
    QListView* m_failureList;
    FailureRows* m_failureRows;
    QLabel* m_notCopied;
    QPushButton* m_cancel;
    QPushButton* m_done;
    // The title last drawn, before it was broken into lines.
    QString m_drawnTitle;
    // The failure rows shown: how many, of which rewrite of the tally, and
    // how tall they stand together, counted up to the area's height.
    std::size_t m_shownFailures = 0;
    // Brings in the failure rows that one go left for later.
    QTimer m_moreFailures;
    std::uint64_t m_shownRewrites = 0;
    int m_failureRowsHeight = 0;
};

} // namespace KAVRO
