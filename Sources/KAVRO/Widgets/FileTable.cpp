#include "KAVRO/Widgets/FileTable.h"

#include "KAVRO/Device/DeviceModel.h"
#include "KAVRO/Presenters/FileTableRows.h"
#include "KAVRO/Transfers/DragOutMimeData.h"
#include "KAVRO/Widgets/DragOutX11.h"
#include "KAVRO/Widgets/FileTableModel.h"

#include <QContextMenuEvent>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QPointer>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>

using Ferrolan::MTPObject;

namespace KAVRO {

namespace {

using Column = FileTableRows::Column;

constexpr int sizeWidth = 110;
constexpr int dateWidth = 190;
constexpr int narrowestColumn = 80;
constexpr int narrowestDate = 140;

} // namespace

FileTable::FileTable(DeviceModel& model, QWidget* parent)
    : QTableView(parent), m_model(model), m_rows(new FileTableModel(model, this))
{
    setModel(m_rows);
    // The rows' own selection model follows the device model's selection.
    QItemSelectionModel* made = selectionModel();
    setSelectionModel(m_rows->selectionModel());
    delete made;

    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setShowGrid(false);
    setAlternatingRowColors(true);
    setCornerButtonEnabled(false);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);

    QHeaderView* header = horizontalHeader();
    header->setHighlightSections(false);
    header->setSectionsMovable(false);
    header->setMinimumSectionSize(narrowestColumn);
    header->setSectionResizeMode(static_cast<int>(Column::name), QHeaderView::Stretch);
    header->setSectionResizeMode(static_cast<int>(Column::size), QHeaderView::Interactive);
    header->setSectionResizeMode(static_cast<int>(Column::modified), QHeaderView::Interactive);
    header->resizeSection(static_cast<int>(Column::size), sizeWidth);
    header->resizeSection(static_cast<int>(Column::modified), dateWidth);
    connect(header, &QHeaderView::sectionResized, this, [header](int section, int, int size) {
        if (section == static_cast<int>(Column::modified) && size < narrowestDate)
            header->resizeSection(section, narrowestDate);
    });
    header->setSortIndicatorShown(true);
    // The indicator shows the model's order before sorting is switched on,
    // which sorts once by the indicator and so must not change the order.
    followSortOrder();
    setSortingEnabled(true);

    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::CopyAction);
    setDropIndicatorShown(false);

    connect(&m_model, &DeviceModel::changed, this, &FileTable::followSortOrder);
    connect(m_rows, &QAbstractItemModel::modelReset, this, [this] { m_rowsReplaced = true; });
    connect(&m_model, &DeviceModel::changed, this, &FileTable::followLocation);
    followLocation();
    connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        if (const std::optional<MTPObject> item = m_rows->object(index))
            openOneOf(FileTableRows::menuHandles(item->handle, m_model.selection()));
    });
}

std::unique_ptr<QMenu> FileTable::contextMenu(const QPoint& position)
{
    return menuFor(FileTableRows::menuHandles(handleAt(position), m_model.selection()));
}

void FileTable::contextMenuEvent(QContextMenuEvent* event)
{
    // From the keyboard the menu is about the selection, shown at the current row.
    const bool fromMouse = event->reason() == QContextMenuEvent::Mouse;
    const QPoint position = event->pos(); // the viewport's, as the scroll area hands it on
    std::unique_ptr<QMenu> menu = fromMouse ? contextMenu(position) : menuFor(m_model.selection());
    if (menu->isEmpty())
        return;
    const QPoint at = fromMouse ? event->globalPos() : viewport()->mapToGlobal(visualRect(currentIndex()).center());
    // The row the menu is about stands out while the menu is open.
    m_menuRow = fromMouse ? indexAt(position) : QModelIndex();
    viewport()->update();
    menu->exec(at);
    m_menuRow = QPersistentModelIndex();
    viewport()->update();
}

std::set<std::uint32_t> FileTable::actedOn() const
{
    // The selection, or else the current row, as the keyboard user sees it.
    if (!m_model.selection().empty())
        return m_model.selection();
    if (const std::optional<MTPObject> item = m_rows->object(currentIndex()))
        return {item->handle};
    return {};
}

void FileTable::keyPressEvent(QKeyEvent* event)
{
    if (state() == EditingState) {
        QTableView::keyPressEvent(event);
        return;
    }
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    // The menu from the keyboard, as the Menu key gives it.
    if (event->key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier) {
        const QPoint at = visualRect(currentIndex()).center();
        QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, viewport()->mapToGlobal(at));
        contextMenuEvent(&menu);
        event->accept();
        return;
    }
    if (modifiers == Qt::NoModifier) {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            openOneOf(actedOn());
            event->accept();
            return;
        case Qt::Key_Delete:
            if (const std::set<std::uint32_t> handles = actedOn(); !handles.empty() && onDelete)
                onDelete(handles);
            event->accept();
            return;
        case Qt::Key_F2:
            if (const std::set<std::uint32_t> handles = actedOn(); handles.size() == 1) {
                if (const std::optional<MTPObject> item = FileTableRows::itemFor(handles, m_model.items());
                    item && onRename)
                    onRename(*item);
            }
            event->accept();
            return;
        case Qt::Key_Backspace:
            m_model.goBack();
            event->accept();
            return;
        default:
            break;
        }
    }
    QTableView::keyPressEvent(event);
}

QModelIndex FileTable::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers)
{
    // Rows are items: Home and End go to the first and last one, not along the row.
    const int rows = model()->rowCount();
    if ((cursorAction == MoveHome || cursorAction == MoveEnd) && rows > 0) {
        const int column = currentIndex().isValid() ? currentIndex().column() : 0;
        return model()->index(cursorAction == MoveHome ? 0 : rows - 1, column);
    }
    return QTableView::moveCursor(cursorAction, modifiers);
}

void FileTable::followLocation()
{
    if (m_shownLocation != m_model.location()) {
        m_shownLocation = m_model.location();
        m_wantsFirstRow = true;
        m_rowsReplaced = false; // the rows shown still are the folder left
    }
    // Once the entered folder is listed, its first row is current, so that
    // the arrows and Return work at once; nothing gets selected.
    if (m_wantsFirstRow && m_rowsReplaced && m_rows->rowCount() > 0) {
        m_wantsFirstRow = false;
        selectionModel()->setCurrentIndex(m_rows->index(0, 0), QItemSelectionModel::NoUpdate);
    }
}

void FileTable::mousePressEvent(QMouseEvent* event)
{
    // A right click leaves the selection alone: the menu acts on the clicked
    // row by itself when it is not selected.
    if (event->button() == Qt::RightButton) {
        setFocus(Qt::MouseFocusReason);
        event->accept();
        return;
    }
    m_pressed = indexAt(event->position().toPoint());
    QTableView::mousePressEvent(event);
}

void FileTable::startDrag(Qt::DropActions)
{
    // Each row is a file of its own: the drag carries the row it started on.
    const QModelIndex pressed = m_pressed.isValid() ? QModelIndex(m_pressed) : currentIndex();
    const QModelIndex name = pressed.siblingAtColumn(static_cast<int>(Column::name));
    QMimeData* data = m_rows->object(name) ? m_rows->mimeData({name}) : nullptr;
    if (!data)
        return;
    if (auto* dragOut = qobject_cast<DragOutMimeData*>(data)) {
        // Told after the drag has ended, not from inside the drop target's request.
        connect(dragOut, &DragOutMimeData::loadFailed, this,
                [this, name = m_rows->object(name)->name](const QString& reason) {
                    if (onDragFailed)
                        onDragFailed(name, reason);
                },
                Qt::QueuedConnection);
    }
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    const QIcon icon = qvariant_cast<QIcon>(name.data(Qt::DecorationRole));
    if (!icon.isNull())
        drag->setPixmap(icon.pixmap(QSize(32, 32), devicePixelRatioF()));
    QPointer<DragOutMimeData> dragOut = qobject_cast<DragOutMimeData*>(data);
    bool directSaveOnly = false;
    if (dragOut) {
        DragOutX11::offerDirectSave(*dragOut);
        dragOut->dragStarted();
        directSaveOnly = dragOut->offersOnlyDirectSave();
    }
    // Told once, as the drag begins.
    if (directSaveOnly && onDirectSaveDrag)
        onDirectSaveDrag(true);
    const QPointer<FileTable> self(this);
    // A drop returns at once; its target asks for the file afterwards.
    const Qt::DropAction result = drag->exec(Qt::CopyAction, Qt::CopyAction);
    if (dragOut)
        dragOut->dragEnded(result);
    if (directSaveOnly && self && onDirectSaveDrag)
        onDirectSaveDrag(false);
}

void FileTable::dragEnterEvent(QDragEnterEvent* event)
{
    QTableView::dragEnterEvent(event); // the dragging state that scrolls near the edges
    if (!takesDrop(event->mimeData())) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void FileTable::dragMoveEvent(QDragMoveEvent* event)
{
    QTableView::dragMoveEvent(event); // scrolls near the edges
    if (!takesDrop(event->mimeData())) {
        showDropTarget(QModelIndex());
        event->ignore();
        return;
    }
    showDropTarget(indexAt(event->position().toPoint()));
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void FileTable::dragLeaveEvent(QDragLeaveEvent* event)
{
    QTableView::dragLeaveEvent(event);
    showDropTarget(QModelIndex());
}

void FileTable::dropEvent(QDropEvent* event)
{
    stopAutoScroll();
    setState(NoState);
    showDropTarget(QModelIndex());
    if (!takesDrop(event->mimeData())) {
        event->ignore();
        return;
    }
    const QList<QUrl> urls = event->mimeData()->urls();
    std::optional<MTPObject> folder = m_rows->object(indexAt(event->position().toPoint()));
    // Only a folder row takes files of its own; the other rows stand for the shown folder.
    if (folder && !folder->isDirectory())
        folder.reset();
    event->setDropAction(Qt::CopyAction);
    event->accept();
    if (onDrop)
        onDrop(urls, folder);
}

void FileTable::paintEvent(QPaintEvent* event)
{
    QTableView::paintEvent(event);
    if (m_menuRow.isValid()) {
        const int row = m_menuRow.row();
        const QRect rowRect
            = visualRect(m_rows->index(row, 0)).united(visualRect(m_rows->index(row, m_rows->columnCount() - 1)));
        QPainter painter(viewport());
        QColor fill = palette().color(QPalette::Highlight);
        fill.setAlpha(70);
        painter.fillRect(rowRect, fill);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1));
        painter.drawRect(QRectF(rowRect).adjusted(0.5, 0.5, -0.5, -0.5));
    }
    if (!m_dropTarget.isValid())
        return;
    const int row = m_dropTarget.row();
    const QRect rowRect
        = visualRect(m_rows->index(row, 0)).united(visualRect(m_rows->index(row, m_rows->columnCount() - 1)));
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rowRect).adjusted(1, 1, -1, -1), 4, 4);
}

void FileTable::showDropTarget(const QModelIndex& index)
{
    // Only folder rows take drops of their own, so only they light up.
    const std::optional<MTPObject> item = m_rows->object(index);
    const QPersistentModelIndex target
        = item && item->isDirectory() ? QPersistentModelIndex(index) : QPersistentModelIndex();
    if (target == m_dropTarget)
        return;
    m_dropTarget = target;
    viewport()->update();
}

std::optional<std::uint32_t> FileTable::handleAt(const QPoint& position) const
{
    if (const std::optional<MTPObject> item = m_rows->object(indexAt(position)))
        return item->handle;
    return std::nullopt;
}

std::unique_ptr<QMenu> FileTable::menuFor(const std::set<std::uint32_t>& handles)
{
    auto menu = std::make_unique<QMenu>(this);
    for (const FileTableRows::MenuEntry& entry : FileTableRows::menuEntries(handles, m_model.items())) {
        // Plain text: an ampersand in a title is no mnemonic.
        QString title = entry.title;
        title.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* action = menu->addAction(title);
        switch (entry.action) {
        case FileTableRows::MenuEntry::Action::open:
            connect(action, &QAction::triggered, this, [this, object = *entry.object] {
                if (onOpen)
                    onOpen(object);
            });
            break;
        case FileTableRows::MenuEntry::Action::rename:
            connect(action, &QAction::triggered, this, [this, object = *entry.object] {
                if (onRename)
                    onRename(object);
            });
            break;
        case FileTableRows::MenuEntry::Action::deleteItems:
            if (entry.destructive)
                action->setIcon(QIcon::fromTheme(QStringLiteral("edit-delete")));
            connect(action, &QAction::triggered, this, [this, handles] {
                if (onDelete)
                    onDelete(handles);
            });
            break;
        }
    }
    return menu;
}

void FileTable::openOneOf(const std::set<std::uint32_t>& handles)
{
    if (const std::optional<MTPObject> item = FileTableRows::itemFor(handles, m_model.items())) {
        if (onOpen)
            onOpen(*item);
    }
}

bool FileTable::takesDrop(const QMimeData* data) const
{
    // A row dragged out of this table would have to be downloaded to be read.
    return data && !qobject_cast<const DragOutMimeData*>(data) && data->hasUrls();
}

void FileTable::followSortOrder()
{
    const auto [column, order] = m_rows->sortIndicator();
    QHeaderView* header = horizontalHeader();
    if (header->sortIndicatorSection() != column || header->sortIndicatorOrder() != order)
        header->setSortIndicator(column, order);
}

} // namespace KAVRO
