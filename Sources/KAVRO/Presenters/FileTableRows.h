#pragma once

#include "KAVRO/Presenters/SortComparator.h"

#include "Ferrolan/MTPObject.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace KAVRO {

// What the file table shows in its cells and offers in its context menu,
// as functions of the listing; the table itself only draws them.
namespace FileTableRows {

enum class Column { name, size, modified };
inline constexpr int columnCount = 3;

QString header(Column column);
SortComparator::Key sortKey(Column column);
Column column(SortComparator::Key key);

// The sort order after a click on a column header: the clicked key first,
// the earlier keys of other columns after it, so that rows equal in the
// clicked column keep their previous order.
std::vector<SortComparator> sortOrderAfterClick(const std::vector<SortComparator>& order, SortComparator clicked);

// "--" for a folder, whatever its size field says.
QString sizeText(const Ferrolan::MTPObject& object);
// "--" without a modification date.
QString dateText(const Ferrolan::MTPObject& object);

struct MenuEntry {
    enum class Action { open, rename, deleteItems };

    Action action = Action::open;
    QString title;
    bool destructive = false;
    std::optional<Ferrolan::MTPObject> object; // open and rename act on one object

    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// The rows a context menu acts on: the clicked row, or the whole selection
// when the clicked row is part of it; none when the click hit no row.
std::set<std::uint32_t> menuHandles(std::optional<std::uint32_t> clicked, const std::set<std::uint32_t>& selection);
// Open (folders only) and Rename… for one listed object, then Delete for any
// rows at all; nothing for no rows.
std::vector<MenuEntry> menuEntries(const std::set<std::uint32_t>& handles,
                                   const std::vector<Ferrolan::MTPObject>& items);
// The listed object of one of the handles (for a single row, that row's);
// none when the set is empty or the object has left the listing.
std::optional<Ferrolan::MTPObject> itemFor(const std::set<std::uint32_t>& handles,
                                           const std::vector<Ferrolan::MTPObject>& items);

} // namespace FileTableRows

} // namespace KAVRO
