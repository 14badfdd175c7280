#pragma once

#include "Ferrolan/MTPObject.h"

#include <QAbstractTableModel>

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class QItemSelectionModel;

namespace KAVRO {

class DeviceModel;

// The rows of the file table: the device model's visible items, with the
// selection and the sort order kept in the device model. The selection model
// it offers is the one the table view must use; it follows the device
// model's selection and writes the user's changes back to it.
class FileTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    // The row's object handle (unsigned 32-bit).
    static constexpr int handleRole = Qt::UserRole + 1;

    explicit FileTableModel(DeviceModel& model, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // Writes the column's key into the device model's sort order.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    // Dragging a row out hands over the promise of its object as a file.
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override;
    Qt::DropActions supportedDropActions() const override;

    QItemSelectionModel* selectionModel() const { return m_selection; }
    // The object of the row; none outside the rows.
    std::optional<Ferrolan::MTPObject> object(const QModelIndex& index) const;
    std::optional<int> row(std::uint32_t handle) const;
    // The column and direction of the sort order's first key; column -1 without one.
    std::pair<int, Qt::SortOrder> sortIndicator() const;

private:
    void refresh();
    void showSelection();
    void takeSelection();
    std::set<std::uint32_t> selectedHandles() const;

    DeviceModel& m_model;
    std::vector<Ferrolan::MTPObject> m_rows;
    QItemSelectionModel* m_selection;
    // Set while the rows or the selection follow the device model, whose
    // selection must not be written back then.
    bool m_following = false;
};

} // namespace KAVRO
