/*
 * Maps the file table's columns to headers and sort keys and back, and builds the multi-key sort
 * order after a header click. It also decides which rows a context menu acts on and which entries
 * it offers. menuHandles picks the rows from the click and the selection, menuEntries turns them
 * into entries, and itemFor finds the listed object behind a handle.
 */
#include "KAVRO/Presenters/FileTableRows.h"

#include "KAVRO/Presenters/Formatting.h"

#include <QCoreApplication>

#include <algorithm>

using Ferrolan::MTPObject;

namespace KAVRO::FileTableRows {

namespace {

QString tr(const char* english)
{
    return QCoreApplication::translate("FileTable", english);
}

} // namespace

QString header(Column column)
{
    switch (column) {
    case Column::name:
        return tr("Name");
    case Column::size:
        return tr("Size");
    case Column::modified:
        return tr("Last Modified");
    }
    // Reached only for a value outside the enum; the mapping functions below fall back to the name
    // column in the same way.
    return {};
}

SortComparator::Key sortKey(Column column)
{
    switch (column) {
    case Column::name:
        return SortComparator::Key::name;
    case Column::size:
        return SortComparator::Key::size;
    case Column::modified:
        return SortComparator::Key::modified;
    }
    return SortComparator::Key::name;
}

Column column(SortComparator::Key key)
{
    switch (key) {
    case SortComparator::Key::name:
        return Column::name;
    case SortComparator::Key::size:
        return Column::size;
    case SortComparator::Key::modified:
        return Column::modified;
    }
    return Column::name;
}

std::vector<SortComparator> sortOrderAfterClick(const std::vector<SortComparator>& order, SortComparator clicked)
{
    // For the order [size ascending, name ascending] and a click on name descending, the result is
    // [name descending, size ascending]. The old name key is dropped, so no key appears twice.
    std::vector<SortComparator> result{clicked};
    std::copy_if(order.begin(), order.end(), std::back_inserter(result),
                 [&clicked](const SortComparator& earlier) { return earlier.key != clicked.key; });
    return result;
}

QString sizeText(const MTPObject& object)
{
    if (object.isDirectory())
        return QStringLiteral("--");
    return Format::size(object.size);
}

QString dateText(const MTPObject& object)
{
    return Format::date(object.modified);
}

std::set<std::uint32_t> menuHandles(std::optional<std::uint32_t> clicked, const std::set<std::uint32_t>& selection)
{
    if (!clicked)
        return {};
    if (selection.contains(*clicked))
        return selection;
    return {*clicked};
}

std::vector<MenuEntry> menuEntries(const std::set<std::uint32_t>& handles, const std::vector<MTPObject>& items)
{
    std::vector<MenuEntry> entries;
    // If the single handle has left the listing, only Delete is offered.
    if (handles.size() == 1) {
        if (const std::optional<MTPObject> object = itemFor(handles, items)) {
            if (object->isDirectory())
                entries.push_back({MenuEntry::Action::open, tr("Open"), false, object});
            entries.push_back({MenuEntry::Action::rename, tr("Rename\u2026"), false, object});
        }
    }
    if (!handles.empty())
        entries.push_back({MenuEntry::Action::deleteItems, tr("Delete"), true, std::nullopt});
    return entries;
}

std::optional<MTPObject> itemFor(const std::set<std::uint32_t>& handles, const std::vector<MTPObject>& items)
{
    if (handles.empty())
        return std::nullopt;
    // A std::set keeps its handles in ascending order, so with several handles this is the
    // smallest one, not necessarily the clicked row.
    const std::uint32_t wanted = *handles.begin();
    const auto found
        = std::find_if(items.begin(), items.end(), [wanted](const MTPObject& item) { return item.handle == wanted; });
    if (found == items.end())
        return std::nullopt;
    return *found;
}

} // namespace KAVRO::FileTableRows
