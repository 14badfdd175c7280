/*
 * Tests the helpers that turn listing objects into file-table rows: size and date text, column
 * headers and their sort keys, how a header click reorders the sort list, which context-menu
 * entries fit the chosen rows, which handles a right-click acts on, and looking up one object by
 * handle. A fixed listing of two folders and one text file, built through the object helper, is
 * shared by the menu and lookup tests. Menu results are compared through summary, which reduces
 * each entry to its action and the handle it targets.
 */
#include "Support/QtPrinters.h"
#include "Support/ScopedLocale.h"
#include "Support/SortPrinter.h"

#include "KAVRO/Presenters/FileTableRows.h"

#include "Ferrolan/MTPObject.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <ostream>

using namespace KAVRO;
using namespace KAVRO::FileTableRows;
using Ferrolan::MTPObject;
using Action = MenuEntry::Action;

using Support::ScopedLocale;

namespace {

// These format codes are used only through their names: folderFormat marks a folder, textFormat a
// plain file, and undefinedFormat a non-folder that the size test names "Folder" to show that a
// name alone does not make a folder.
constexpr std::uint16_t folderFormat = 0x3001;
constexpr std::uint16_t textFormat = 0x3004;
constexpr std::uint16_t undefinedFormat = 0x3000;

// Every test object lives in one fixed storage and has no modification date, so tests vary only
// the handle, format, name and size; size defaults to 0.
MTPObject object(std::uint32_t handle, std::uint16_t format, QString name, std::uint64_t size = 0)
{
    return MTPObject(handle, 0x00010001, format, size, 0, std::move(name), std::nullopt);
}

// dcim is a folder whose size field is non-zero, so the size test can show that folders hide a
// size even when the device reports one.
const MTPObject dcim = object(1, folderFormat, QStringLiteral("DCIM"), 4096);
const MTPObject notes = object(2, textFormat, QStringLiteral("notes.txt"), 1024);
const MTPObject music = object(3, folderFormat, QStringLiteral("Music"));
// The listing order is DCIM, notes.txt, Music; the menu and lookup tests find objects in it by
// handle.
const std::vector<MTPObject> listing{dcim, notes, music};

// The actions in order, with the object each one acts on (0 for none).
std::vector<std::pair<Action, std::uint32_t>> summary(const std::vector<MenuEntry>& entries)
{
    std::vector<std::pair<Action, std::uint32_t>> result;
    // Entries that carry no object map to 0, which is how the delete entry appears in the expected
    // tables.
    for (const MenuEntry& entry : entries)
        result.emplace_back(entry.action, entry.object ? entry.object->handle : 0);
    return result;
}

} // namespace

TEST(FileTableRows, AFolderShowsNoSizeWhateverItsSizeField)
{
    const ScopedLocale english(QLocale(QLocale::English, QLocale::UnitedStates));
    // Both folders show dashes, including dcim with its 4096-byte size field, while the 1024-byte
    // file shows whole kilobytes.
    EXPECT_EQ(sizeText(dcim), QStringLiteral("--"));
    EXPECT_EQ(sizeText(music), QStringLiteral("--"));
    EXPECT_EQ(sizeText(notes), QStringLiteral("1 KB"));
    // Only the association format makes a folder.
    EXPECT_EQ(sizeText(object(9, undefinedFormat, QStringLiteral("Folder"), 0)), QStringLiteral("0 bytes"));
}

TEST(FileTableRows, AnObjectWithoutADateShowsTwoDashes)
{
    // notes was built without a date, so it falls back to dashes; giving a copy a date must change
    // the text, whatever the date format is.
    EXPECT_EQ(dateText(notes), QStringLiteral("--"));
    MTPObject dated = notes;
    dated.modified = QDateTime(QDate(2024, 3, 5), QTime(12, 7), Qt::UTC);
    EXPECT_NE(dateText(dated), QStringLiteral("--"));
}

TEST(FileTableRows, ColumnsAndTheirSortKeys)
{
    EXPECT_EQ(header(Column::name), QStringLiteral("Name"));
    EXPECT_EQ(header(Column::size), QStringLiteral("Size"));
    EXPECT_EQ(header(Column::modified), QStringLiteral("Last Modified"));
    // This round trip requires column(sortKey(c)) to return c for every column, so the two
    // mappings stay inverse.
    for (const Column each : {Column::name, Column::size, Column::modified})
        EXPECT_EQ(column(sortKey(each)), each);
    EXPECT_EQ(sortKey(Column::modified), SortComparator::Key::modified);
}

// One header click: the sort list before it, the comparator the click produces, and the list
// expected after it.
struct ClickCase {
    const char* name;
    std::vector<SortComparator> before;
    SortComparator clicked;
    std::vector<SortComparator> after;
};

class SortOrderAfterClick : public ::testing::TestWithParam<ClickCase> {};

TEST_P(SortOrderAfterClick, PutsTheClickedColumnFirst)
{
    EXPECT_EQ(sortOrderAfterClick(GetParam().before, GetParam().clicked), GetParam().after);
}

using Key = SortComparator::Key;

// The clicked comparator, with its new direction flag, goes to the front and replaces any earlier
// entry for the same key, while the other keys keep their order; with an empty list the result is
// only the clicked key.
INSTANTIATE_TEST_SUITE_P(
    FileTableRows, SortOrderAfterClick,
    ::testing::Values(
        ClickCase{"anotherColumn", {{Key::name, true}}, {Key::size, false}, {{Key::size, false}, {Key::name, true}}},
        ClickCase{"sameColumnTurned", {{Key::size, false}, {Key::name, true}}, {Key::size, true},
                  {{Key::size, true}, {Key::name, true}}},
        ClickCase{"earlierKeyMovesToTheFront",
                  {{Key::size, false}, {Key::modified, true}, {Key::name, true}},
                  {Key::name, false},
                  {{Key::name, false}, {Key::size, false}, {Key::modified, true}}},
        ClickCase{"fromNoOrder", {}, {Key::modified, true}, {{Key::modified, true}}}),
    [](const ::testing::TestParamInfo<ClickCase>& info) { return std::string(info.param.name); });

// The handles the menu was opened for, and the expected action and handle pairs in menu order.
struct MenuCase {
    const char* name;
    std::set<std::uint32_t> handles;
    std::vector<std::pair<Action, std::uint32_t>> entries;
};

class ContextMenu : public ::testing::TestWithParam<MenuCase> {};

TEST_P(ContextMenu, OffersWhatFitsTheRows)
{
    EXPECT_EQ(summary(menuEntries(GetParam().handles, listing)), GetParam().entries);
}

// One file gets rename and delete, and one folder also gets open first. Several handles, or a
// handle missing from the listing, leave only delete, and no handle gives an empty menu.
INSTANTIATE_TEST_SUITE_P(
    FileTableRows, ContextMenu,
    ::testing::Values(MenuCase{"oneFile", {2}, {{Action::rename, 2}, {Action::deleteItems, 0}}},
                      MenuCase{"oneFolder", {1}, {{Action::open, 1}, {Action::rename, 1}, {Action::deleteItems, 0}}},
                      MenuCase{"severalRows", {1, 2}, {{Action::deleteItems, 0}}},
                      MenuCase{"noRow", {}, {}},
                      MenuCase{"aRowThatLeftTheListing", {42}, {{Action::deleteItems, 0}}},
                      MenuCase{"severalWithOneGone", {1, 42}, {{Action::deleteItems, 0}}}),
    [](const ::testing::TestParamInfo<MenuCase>& info) { return std::string(info.param.name); });

TEST(FileTableRows, MenuTextsAndTheDestructiveEntry)
{
    // Handle 1 is DCIM, a folder, so this menu has all three entries.
    const std::vector<MenuEntry> entries = menuEntries({1}, listing);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].title, QStringLiteral("Open"));
    // The rename title ends in a single ellipsis character, not three dots.
    EXPECT_EQ(entries[1].title, QString::fromUtf8("Rename\u2026"));
    EXPECT_EQ(entries[2].title, QStringLiteral("Delete"));
    EXPECT_FALSE(entries[0].destructive);
    EXPECT_FALSE(entries[1].destructive);
    EXPECT_TRUE(entries[2].destructive);
    // The open entry carries the whole folder object, which compares equal to dcim.
    EXPECT_EQ(entries[0].object, dcim);
}

// clicked is the row under the pointer, if any; selection is the current selection; handles is
// what the menu should act on.
struct HandlesCase {
    const char* name;
    std::optional<std::uint32_t> clicked;
    std::set<std::uint32_t> selection;
    std::set<std::uint32_t> handles;
};

class MenuHandles : public ::testing::TestWithParam<HandlesCase> {};

TEST_P(MenuHandles, TheClickedRowOrTheSelectionItBelongsTo)
{
    EXPECT_EQ(menuHandles(GetParam().clicked, GetParam().selection), GetParam().handles);
}

// A click inside the selection acts on the whole selection, and a click outside it acts only on
// the clicked row. When no row is hit there are no handles, even if rows are selected.
INSTANTIATE_TEST_SUITE_P(FileTableRows, MenuHandles,
                         ::testing::Values(HandlesCase{"insideTheSelection", 2, {1, 2, 3}, {1, 2, 3}},
                                           HandlesCase{"outsideTheSelection", 2, {1, 3}, {2}},
                                           HandlesCase{"noSelection", 3, {}, {3}},
                                           HandlesCase{"noRowHit", std::nullopt, {1, 2}, {}}),
                         [](const ::testing::TestParamInfo<HandlesCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(FileTableRows, ItemForLooksInTheWholeListing)
{
    // itemFor finds nothing for an empty handle set, an unknown handle or an empty listing.
    EXPECT_EQ(itemFor({}, listing), std::nullopt);
    EXPECT_EQ(itemFor({3}, listing), music);
    EXPECT_EQ(itemFor({42}, listing), std::nullopt);
    EXPECT_EQ(itemFor({2}, {}), std::nullopt);
    // With two handles the test accepts either object, so callers cannot rely on which of several
    // is returned.
    const std::optional<MTPObject> oneOfTwo = itemFor({1, 2}, listing);
    ASSERT_TRUE(oneOfTwo);
    EXPECT_TRUE(*oneOfTwo == dcim || *oneOfTwo == notes);
}
