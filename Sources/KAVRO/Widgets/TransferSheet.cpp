#include "KAVRO/Widgets/TransferSheet.h"

#include "KAVRO/Presenters/TransferSheetPacer.h"
#include "KAVRO/Presenters/TransferSheetText.h"
#include "KAVRO/Transfers/TransferManager.h"
#include "KAVRO/Widgets/ConflictPanel.h"
#include "KAVRO/Widgets/DialogPlacement.h"
#include "KAVRO/Widgets/ScaledFont.h"

#include <QAbstractListModel>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace KAVRO {

namespace {

constexpr int progressSteps = 10000;

// The text broken into the lines it takes at `width`, at most `lines` of
// them, the last one shortened with an ellipsis when more would follow.
QString wrappedWithin(const QString& text, const QFont& font, int width, int lines)
{
    QTextLayout layout(text, font);
    QTextOption option;
    // A name without spaces still breaks, rather than running past the edge.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList kept;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (static_cast<int>(kept.size()) == lines - 1) {
            const QString rest = text.mid(line.textStart());
            const bool more = line.textStart() + line.textLength() < text.size();
            kept.append(more ? QFontMetrics(font).elidedText(rest, Qt::ElideRight, width) : rest.trimmed());
            break;
        }
        kept.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return kept.join(QLatin1Char('\n'));
}

QLabel* plainLabel(const char* name, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    // Names come from the device or the disk: never markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Qt reads a tooltip as markup when it looks like markup; a name must show as it is.
QString plainToolTip(const QString& text)
{
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text) : text;
}

// The lines of a row as drawn, for its height without laying its text out again.
constexpr int linesRole = Qt::UserRole;
// Between two rows.
constexpr int rowSpacing = 3;

// As tall as its lines, which were broken to fit when the row was made.
class FailureRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const int lines = std::max(1, index.data(linesRole).toInt());
        return QSize(option.rect.width(), lines * option.fontMetrics.lineSpacing() + rowSpacing);
    }
};

} // namespace

// The failure rows, in red, each broken into at most two lines with its
// whole text as its tooltip. Rows come in groups, each announced once.
class FailureRows final : public QAbstractListModel {
public:
    struct Row {
        QString shown;
        QString whole;
        int lines = 1;
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
    }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= rowCount())
            return QVariant();
        const Row& row = m_rows[static_cast<std::size_t>(index.row())];
        switch (role) {
        case Qt::DisplayRole:
            return row.shown;
        case Qt::ToolTipRole:
            return plainToolTip(row.whole);
        case Qt::AccessibleTextRole:
            return row.whole;
        case Qt::ForegroundRole:
            return QColor(Qt::red);
        case linesRole:
            return row.lines;
        default:
            return QVariant();
        }
    }

    void append(std::vector<Row> rows)
    {
        if (rows.empty())
            return;
        const int first = rowCount();
        beginInsertRows(QModelIndex(), first, first + static_cast<int>(rows.size()) - 1);
        m_rows.insert(m_rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
        endInsertRows();
    }

    void clear()
    {
        beginResetModel();
        m_rows.clear();
        endResetModel();
    }

private:
    std::vector<Row> m_rows;
};

TransferSheet::TransferSheet(TransferManager& transfers, QWidget* window)
    : QDialog(window), m_transfers(transfers)
{
    setWindowModality(Qt::WindowModal);
    // Over the window, also when failures or a question make it grow.
    DialogPlacement::keepCentred(this);

    m_progressPanel = new QWidget(this);
    m_progressPanel->setObjectName(QStringLiteral("progressPanel"));

    // Broken into lines here, so that it can stop after the second.
    m_title = plainLabel("sheetTitle", m_progressPanel);
    QFont headline = m_title->font();
    headline.setBold(true);
    m_title->setFont(headline);

    m_progress = new QProgressBar(m_progressPanel);
    m_progress->setObjectName(QStringLiteral("progress"));
    m_progress->setRange(0, progressSteps);
    m_progress->setTextVisible(false);

    m_byteLine = plainLabel("byteLine", m_progressPanel);
    m_byteLine->setForegroundRole(QPalette::PlaceholderText);
    m_remaining = plainLabel("remaining", m_progressPanel);
    m_remaining->setForegroundRole(QPalette::PlaceholderText);
    m_remaining->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* counts = new QHBoxLayout;
    counts->addWidget(m_byteLine, 0, Qt::AlignVCenter);
    counts->addStretch(1);
    counts->addWidget(m_remaining, 0, Qt::AlignVCenter);

    m_activeItem = plainLabel("activeItem", m_progressPanel);
    scaleFont(m_activeItem, 0.85);
    m_activeItem->setForegroundRole(QPalette::PlaceholderText);

    m_divider = new QFrame(m_progressPanel);
    m_divider->setFrameShape(QFrame::HLine);
    m_divider->setFrameShadow(QFrame::Sunken);
    m_failureRows = new FailureRows(this);
    m_failureList = new QListView(m_progressPanel);
    m_failureList->setObjectName(QStringLiteral("failures"));
    m_failureList->setModel(m_failureRows);
    m_failureList->setItemDelegate(new FailureRowDelegate(m_failureList));
    scaleFont(m_failureList, 0.85);
    m_failureList->setFrameShape(QFrame::NoFrame);
    m_failureList->viewport()->setAutoFillBackground(false);
    m_failureList->setSelectionMode(QAbstractItemView::NoSelection);
    m_failureList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_failureList->setFocusPolicy(Qt::NoFocus);
    m_failureList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_failureList->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_failureList->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Laid out a batch of rows at a time between turns of the event loop.
    m_failureList->setLayoutMode(QListView::Batched);
    m_failureList->setBatchSize(500);

    // One line for the items a full destination left untried, not a row each.
    m_notCopied = plainLabel("notCopied", m_progressPanel);
    scaleFont(m_notCopied, 0.85);

    m_cancel = new QPushButton(tr("Cancel"), m_progressPanel);
    m_cancel->setObjectName(QStringLiteral("cancel"));
    m_cancel->setAutoDefault(false);
    m_done = new QPushButton(tr("Done"), m_progressPanel);
    m_done->setObjectName(QStringLiteral("done"));
    m_done->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_transfers.cancel(); });
    connect(m_done, &QPushButton::clicked, this, [this] { dismiss(); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_done);

    auto* panel = new QVBoxLayout(m_progressPanel);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->setSpacing(12);
    panel->addWidget(m_title);
    panel->addWidget(m_progress);
    panel->addLayout(counts);
    panel->addWidget(m_activeItem);
    panel->addWidget(m_divider);
    panel->addWidget(m_failureList);
    panel->addWidget(m_notCopied);
    panel->addLayout(buttons);

    m_conflictPanel = new ConflictPanel(this);
    m_conflictPanel->setObjectName(QStringLiteral("conflictPanel"));

    m_progressPanel->setFixedWidth(contentWidth);
    m_conflictPanel->setFixedWidth(contentWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(m_progressPanel);
    layout->addWidget(m_conflictPanel);

    m_moreFailures.setSingleShot(true);
    connect(&m_moreFailures, &QTimer::timeout, this, &TransferSheet::showFailures);

    // Redraws before the sheet is shown or hidden for the same change.
    new TransferSheetPacer(m_transfers, [this] { refresh(); }, this);
    connect(&m_transfers, &TransferManager::changed, this, &TransferSheet::present);
    refresh();
    present();
}

void TransferSheet::reject()
{
    if (m_transfers.isRunning())
        return;
    dismiss();
}

void TransferSheet::keyPressEvent(QKeyEvent* event)
{
    // Handled here rather than by default buttons and shortcuts: the face
    // shown decides, wherever the focus is.
    const bool conflict = m_conflictPanel->isVisible();
    if (event->matches(QKeySequence::Cancel)) {
        if (conflict)
            m_conflictPanel->skip();
        else if (m_transfers.isRunning())
            m_cancel->click();
        else
            reject();
        return;
    }
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            if (conflict)
                m_conflictPanel->replace();
            else if (!m_transfers.isRunning())
                m_done->click();
            return;
        }
    }
    QDialog::keyPressEvent(event);
}

void TransferSheet::dismiss()
{
    // dismiss() refuses while a batch runs; its change hides the sheet.
    m_transfers.dismiss();
}

void TransferSheet::present()
{
    if (m_transfers.isPresented() && !isVisible())
        open();
    else if (!m_transfers.isPresented() && isVisible())
        QDialog::done(QDialog::Accepted);
}

void TransferSheet::refresh()
{
    const TransferSheetState state = TransferSheetState::of(m_transfers);

    const std::shared_ptr<ConflictPrompt> conflict = m_transfers.pendingConflict();
    if (m_conflictPanel->prompt() != conflict)
        m_conflictPanel->setPrompt(conflict);
    m_conflictPanel->setVisible(conflict != nullptr);
    m_progressPanel->setVisible(conflict == nullptr);

    // Broken into lines only when it reads otherwise. Why a batch started
    // nothing is said whole, with its sizes; nothing moved to show progress of.
    const bool refused = !state.isRunning && state.shortage;
    if (QString title = TransferSheetText::title(state); title != m_drawnTitle) {
        m_title->setText(wrappedWithin(title, m_title->font(), contentWidth, refused ? 4 : 2));
        m_drawnTitle = std::move(title);
    }
    m_progress->setVisible(!refused);
    m_byteLine->setVisible(!refused);
    m_remaining->setVisible(!refused);
    m_progress->setValue(static_cast<int>(std::lround(m_transfers.overallFraction() * progressSteps)));
    m_byteLine->setText(TransferSheetText::byteLine(state));
    m_remaining->setText(state.isRunning ? m_transfers.timeRemaining() : TransferSheetText::summary(state));

    const std::optional<std::size_t> active = m_transfers.activeIndex();
    const bool hasActive = active && *active < m_transfers.entries().size();
    m_activeItem->setVisible(hasActive);
    const QString activeName = hasActive ? m_transfers.entries()[*active].name : QString();
    m_activeItem->setText(m_activeItem->fontMetrics().elidedText(activeName, Qt::ElideMiddle, contentWidth));
    m_activeItem->setToolTip(plainToolTip(activeName));

    showFailures();
    const QString notCopied = TransferSheetText::notCopiedLine(state);
    m_notCopied->setText(notCopied);
    m_notCopied->setVisible(!notCopied.isEmpty());

    m_cancel->setVisible(state.isRunning);
    m_done->setVisible(!state.isRunning);
    // A dialog has one default button; it marks the one that Return presses.
    if (conflict)
        m_conflictPanel->findChild<QPushButton*>(QStringLiteral("replace"))->setDefault(true);
    else
        m_done->setDefault(!state.isRunning);
}

void TransferSheet::showFailures()
{
    const TransferTally& tally = m_transfers.tally();
    const std::size_t failed = tally.failed().size();
    m_divider->setVisible(failed > 0);
    m_failureList->setVisible(failed > 0);
    // Rows before the last changed: all of them are shown again.
    if (tally.rewrites() != m_shownRewrites || failed < m_shownFailures) {
        m_failureRows->clear();
        m_shownFailures = 0;
        m_shownRewrites = tally.rewrites();
        m_failureRowsHeight = 0;
    }
    if (failed == m_shownFailures)
        return;
    const QFontMetrics metrics = m_failureList->fontMetrics();
    // Within the text margins an item view leaves on each side of a row.
    const int rowWidth = contentWidth - m_failureList->verticalScrollBar()->sizeHint().width() - 8;
    // Thousands of rows at once (a refused folder) come in a group at a
    // time, the window answering between them.
    if (failed - m_shownFailures > rowsAtOnce)
        m_moreFailures.start(0);
    const QStringList texts = TransferSheetText::failureRows(m_transfers, m_shownFailures, rowsAtOnce);
    std::vector<FailureRows::Row> rows;
    for (const QString& row : texts) {
        FailureRows::Row shown{wrappedWithin(row, m_failureList->font(), rowWidth, 2), row, 1};
        shown.lines = static_cast<int>(shown.shown.count(QLatin1Char('\n'))) + 1;
        // As tall as the rows, up to the limit; beyond it the rows scroll.
        if (m_failureRowsHeight <= failureAreaHeight)
            m_failureRowsHeight += shown.lines * metrics.lineSpacing() + rowSpacing;
        rows.push_back(std::move(shown));
    }
    m_shownFailures += rows.size();
    m_failureRows->append(std::move(rows));
    m_failureList->setFixedHeight(std::min(m_failureRowsHeight, failureAreaHeight));
}

} // namespace KAVRO
