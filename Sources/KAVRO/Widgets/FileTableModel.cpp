/*
 * Presents the device model's visible items as a three-column table and mirrors its selection both
 * ways. m_rows is a copy of visibleItems, taken again by refresh whenever the device model
 * changes. Refresh resets the model when the list of handles differs and otherwise only signals
 * changed data. The own QItemSelectionModel is driven by showSelection and read back by
 * takeSelection, and the m_following flag keeps the two from echoing each other. Sorting only sets
 * the device model's order, and a drag gives DragOut data for one row.
 */
#include "KAVRO/Widgets/FileTableModel.h"

#include "KAVRO/Device/DeviceModel.h"
#include "KAVRO/Presenters/FileTableRows.h"
#include "KAVRO/Transfers/DragOut.h"
#include "KAVRO/Transfers/DragOutMimeData.h"
#include "KAVRO/Transfers/TransferManager.h"
#include "KAVRO/Widgets/SecondaryText.h"

#include <QApplication>
#include <QIcon>
#include <QItemSelectionModel>
#include <QScopedValueRollback>
#include <QStyle>

#include <algorithm>

using Ferrolan::MTPObject;

namespace KAVRO {

namespace {

using Column = FileTableRows::Column;

// Compares handles in order and by count, so [1,2] against [2,1] or [1,2,3] is different and
// forces a reset; a renamed item with the same handle is not.
bool sameHandles(const std::vector<MTPObject>& a, const std::vector<MTPObject>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const MTPObject& x, const MTPObject& y) { return x.handle == y.handle; });
}

// A theme icon when the theme has one, otherwise the style's standard pixmap.
QIcon themeIcon(const char* name, QStyle::StandardPixmap fallback)
{
    const QString themeName = QLatin1String(name);
    if (QIcon::hasThemeIcon(themeName))
        return QIcon::fromTheme(themeName);
    return QApplication::style()->standardIcon(fallback);
}

// Built on first call and then kept.
const QIcon& folderIcon()
{
    static const QIcon icon = themeIcon("folder", QStyle::SP_DirIcon);
    return icon;
}

const QIcon& documentIcon()
{
    static const QIcon icon = themeIcon("text-x-generic", QStyle::SP_FileIcon);
    return icon;
}

} // namespace

FileTableModel::FileTableModel(DeviceModel& model, QObject* parent)
    : QAbstractTableModel(parent)
    , m_model(model)
    , m_rows(model.visibleItems())
    , m_selection(new QItemSelectionModel(this, this))
{
    connect(&m_model, &DeviceModel::changed, this, &FileTableModel::refresh);
    connect(m_selection, &QItemSelectionModel::selectionChanged, this, &FileTableModel::takeSelection);
    // Brings the device model's selection at construction into the view's selection.
    showSelection();
}

int FileTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int FileTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : FileTableRows::columnCount;
}

QVariant FileTableModel::data(const QModelIndex& index, int role) const
{
    // Rejects invalid indexes, indexes of another model and indexes out of range, so the row below
    // can index m_rows.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const MTPObject& item = m_rows[static_cast<std::size_t>(index.row())];
    const auto column = static_cast<Column>(index.column());
    switch (role) {
    case Qt::DisplayRole:
        switch (column) {
        case Column::name:
            return item.name;
        case Column::size:
            return FileTableRows::sizeText(item);
        case Column::modified:
            return FileTableRows::dateText(item);
        }
        return {};
    case Qt::DecorationRole:
        if (column == Column::name)
            return item.isDirectory() ? folderIcon() : documentIcon();
        return {};
    case Qt::ForegroundRole:
        if (column != Column::name)
            return secondaryTextColor(QApplication::palette());
        return {};
    case Qt::TextAlignmentRole:
        if (column == Column::size)
            return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
        return {};
    case handleRole:
        return QVariant::fromValue(item.handle);
    default:
        return {};
    }
}

QVariant FileTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0
        || section >= FileTableRows::columnCount)
        return {};
    return FileTableRows::header(static_cast<Column>(section));
}

Qt::ItemFlags FileTableModel::flags(const QModelIndex& index) const
{
    // Outside the rows, drops go into the shown folder.
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemNeverHasChildren;
    // Folder rows take drops of their own; file rows do not.
    if (m_rows[static_cast<std::size_t>(index.row())].isDirectory())
        flags |= Qt::ItemIsDropEnabled;
    return flags;
}

void FileTableModel::sort(int column, Qt::SortOrder order)
{
    if (column < 0 || column >= FileTableRows::columnCount)
        return;
    // Only the device model's order is set here; m_rows is not reordered by this call.
    const SortComparator clicked{FileTableRows::sortKey(static_cast<Column>(column)), order == Qt::AscendingOrder};
    m_model.setSortOrder(FileTableRows::sortOrderAfterClick(m_model.sortOrder(), clicked));
}

QStringList FileTableModel::mimeTypes() const
{
    return {QStringLiteral("text/uri-list")};
}

// Only the first index that names a row counts; the storage comes from the current location.
QMimeData* FileTableModel::mimeData(const QModelIndexList& indexes) const
{
    // One row is one file; a drag carries the row it started from.
    for (const QModelIndex& index : indexes) {
        if (const std::optional<MTPObject> item = object(index))
            return DragOut::mimeData(*item, m_model.location().storageID, m_model.transfers());
    }
    return nullptr;
}

Qt::DropActions FileTableModel::supportedDragActions() const
{
    return Qt::CopyAction;
}

Qt::DropActions FileTableModel::supportedDropActions() const
{
    return Qt::CopyAction;
}

std::optional<MTPObject> FileTableModel::object(const QModelIndex& index) const
{
    // Asked also for places between and below the rows, which are no index.
    if (!index.isValid() || index.model() != this || index.row() >= rowCount())
        return std::nullopt;
    return m_rows[static_cast<std::size_t>(index.row())];
}

// Linear search; gives the first row with that handle.
std::optional<int> FileTableModel::row(std::uint32_t handle) const
{
    const auto found
        = std::find_if(m_rows.begin(), m_rows.end(), [handle](const MTPObject& item) { return item.handle == handle; });
    if (found == m_rows.end())
        return std::nullopt;
    return static_cast<int>(found - m_rows.begin());
}

std::pair<int, Qt::SortOrder> FileTableModel::sortIndicator() const
{
    const std::vector<SortComparator>& order = m_model.sortOrder();
    // Column -1 leaves the header with no indicated section.
    if (order.empty())
        return {-1, Qt::AscendingOrder};
    // The first comparator is the primary key, so it decides the indicator.
    return {static_cast<int>(FileTableRows::column(order.front().key)),
            order.front().ascending ? Qt::AscendingOrder : Qt::DescendingOrder};
}

void FileTableModel::refresh()
{
    // Selection changes caused by a reset must not be written back to the device model; the
    // rollback clears the flag again on return.
    const QScopedValueRollback following(m_following, true);
    std::vector<MTPObject> rows = m_model.visibleItems();
    if (!sameHandles(rows, m_rows)) {
        // Taken before the reset, which invalidates every index.
        const std::optional<MTPObject> current = object(m_selection->currentIndex());
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
        if (current) {
            // The current row follows its handle to its new place without selecting it; a handle
            // that has gone leaves no current row.
            if (const std::optional<int> at = row(current->handle))
                m_selection->setCurrentIndex(index(*at, 0), QItemSelectionModel::NoUpdate);
        }
    } else if (rows != m_rows) {
        m_rows = std::move(rows);
        // Same handles means the same nonzero count here, so the range covers every row.
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
    }
    showSelection();
}

void FileTableModel::showSelection()
{
    const QScopedValueRollback following(m_following, true);
    const std::set<std::uint32_t>& wanted = m_model.selection();
    std::set<std::uint32_t> shown;
    QItemSelection selection;
    int runStart = -1;
    const int rows = rowCount();
    // Runs one past the last row so a run reaching the end is closed too; with handles wanted in
    // rows 1, 2 and 4 of five, the ranges are 1–2 and 4–4.
    for (int at = 0; at <= rows; ++at) {
        const bool selected = at < rows && wanted.contains(m_rows[static_cast<std::size_t>(at)].handle);
        if (selected) {
            shown.insert(m_rows[static_cast<std::size_t>(at)].handle);
            if (runStart < 0)
                runStart = at;
        } else if (runStart >= 0) {
            selection.select(index(runStart, 0), index(at - 1, columnCount() - 1));
            runStart = -1;
        }
    }
    // Compares handle sets, so an unchanged selection emits nothing; wanted handles not shown are
    // ignored.
    if (shown != selectedHandles())
        m_selection->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void FileTableModel::takeSelection()
{
    // Set while this model changes the selection itself.
    if (m_following)
        return;
    m_model.setSelection(selectedHandles());
}

std::set<std::uint32_t> FileTableModel::selectedHandles() const
{
    std::set<std::uint32_t> handles;
    for (const QItemSelectionRange& range : m_selection->selection()) {
        for (int at = range.top(); at <= range.bottom(); ++at) {
            // Ranges are checked against the rows before they are read.
            if (at >= 0 && at < rowCount())
                handles.insert(m_rows[static_cast<std::size_t>(at)].handle);
        }
    }
    return handles;
}

} // namespace KAVRO
