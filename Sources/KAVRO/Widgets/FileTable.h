#pragma once

#include "KAVRO/Device/Location.h"

#include "Ferrolan/MTPObject.h"

#include <QList>
#include <QPersistentModelIndex>
#include <QTableView>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

class QMenu;
class QMimeData;

namespace KAVRO {

class DeviceModel;
class FileTableModel;

// The table of the shown device folder. It decides nothing about the device:
// opening, renaming, deleting and dropped files go to the window through the
// callbacks; dragging a row out hands the desktop the promise of a file.
class FileTable : public QTableView {
    Q_OBJECT

public:
    explicit FileTable(DeviceModel& model, QWidget* parent = nullptr);

    // Open this object (the window enters folders and ignores files).
    std::function<void(const Ferrolan::MTPObject&)> onOpen;
    // Start renaming this object.
    std::function<void(const Ferrolan::MTPObject&)> onRename;
    // Ask to delete these objects.
    std::function<void(const std::set<std::uint32_t>&)> onDelete;
    // Files were dropped on the folder row given, or on the rows in general for none.
    std::function<void(const QList<QUrl>&, std::optional<Ferrolan::MTPObject>)> onDrop;
    // A row dragged out could not be handed to the drop target: its name and why.
    std::function<void(const QString&, const QString&)> onDragFailed;
    // A row dragged out that only a file manager saving it into a folder
    // takes began (true) or ended (false) its drag.
    std::function<void(bool)> onDirectSaveDrag;

    FileTableModel& rows() const { return *m_rows; }
    // The context menu for a click at `position` in the viewport; no actions
    // when the click hits no row.
    std::unique_ptr<QMenu> contextMenu(const QPoint& position);
    // The row a context menu is open for, drawn highlighted meanwhile.
    QModelIndex menuRow() const { return m_menuRow; }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    void mousePressEvent(QMouseEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<std::uint32_t> handleAt(const QPoint& position) const;
    std::unique_ptr<QMenu> menuFor(const std::set<std::uint32_t>& handles);
    void openOneOf(const std::set<std::uint32_t>& handles);
    bool takesDrop(const QMimeData* data) const;
    void showDropTarget(const QModelIndex& index);
    void followSortOrder();
    void followLocation();
    std::set<std::uint32_t> actedOn() const;

    DeviceModel& m_model;
    FileTableModel* m_rows;
    QPersistentModelIndex m_pressed;
    QPersistentModelIndex m_dropTarget; // the folder row under a drag of files
    QPersistentModelIndex m_menuRow;
    std::optional<Location> m_shownLocation;
    bool m_wantsFirstRow = false; // a folder was entered; its first row becomes current once listed
    bool m_rowsReplaced = true;   // the rows changed since the folder was entered
};

} // namespace KAVRO
