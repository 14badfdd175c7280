/*
 * Checks FileTable, the file list widget, against a DeviceModel over a fake back end whose root
 * holds a DCIM folder with one photo, a Music folder and a 2048-byte notes.txt. The fixture
 * connects, hooks the table's open, rename, delete and drop callbacks into lists that record what
 * the table hands to its window, and shows the table so geometry and events are real. Tests drive
 * clicks, keys, header clicks, context menus and drag events, then compare the table's rows and
 * selection with the model's state. A fatal QAbstractItemModelTester watches the table's model for
 * inconsistent signals throughout.
 */
#include "Support/QtPrinters.h"
#include "Support/SortPrinter.h"

#include "KAVRO/Device/DeviceModel.h"
#include "KAVRO/Transfers/DragOut.h"
#include "KAVRO/Transfers/DragOutMimeData.h"
#include "KAVRO/Widgets/FileTable.h"
#include "KAVRO/Widgets/FileTableModel.h"

#include "Support/FakeBackend.h"
#include "Support/ModelFacilities.h"
#include "Support/SpinUntil.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <QApplication>
#include <QContextMenuEvent>
#include <QTimer>

using namespace KAVRO;
using Ferrolan::MTPObject;
using Key = SortComparator::Key;

namespace {

class Table : public ::testing::Test {
protected:
    Table()
    {
        dcim = fake->addFolder(Support::FakeBackend::root, QStringLiteral("DCIM"));
        // 2048 bytes is what the size column later shows as "2 KB".
        notes = fake->addFile(Support::FakeBackend::root, QStringLiteral("notes.txt"), QByteArray(2048, 'n'));
        music = fake->addFolder(Support::FakeBackend::root, QStringLiteral("Music"));
        fake->addFile(QStringLiteral("DCIM/photo.jpg"), QByteArray(10, 'p'));
        // Draining after the connect lets the table pick up the first listing before any test
        // reads rows.
        runUntilDone(model.connect(false));
        Support::drainEvents();

        table.onOpen = [this](const MTPObject& object) { opened.push_back(object.name); };
        table.onRename = [this](const MTPObject& object) { renamed.push_back(object.name); };
        table.onDelete = [this](const std::set<std::uint32_t>& handles) { deleted.push_back(handles); };
        // A drop without a folder, meaning into the folder being shown, is recorded as "(shown
        // folder)" so tests can compare it as text.
        table.onDrop = [this](const QList<QUrl>& urls, std::optional<MTPObject> folder) {
            drops.push_back({urls, folder ? folder->name : QStringLiteral("(shown folder)")});
        };
        table.resize(640, 400);
        table.show();
        // Waiting for exposure makes visualRect and mouse positions match the laid-out rows.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&table));
    }

    ~Table() override { Support::drainEvents(); }

    // Reads display strings through the table's model, so sort order and search filtering show in
    // the result.
    QStringList column(int at) const
    {
        QStringList texts;
        for (int row = 0; row < table.model()->rowCount(); ++row)
            texts.append(table.model()->index(row, at).data().toString());
        return texts;
    }

    // Maps a handle to its current row; a handle not listed records a failure and gives -1.
    int rowOf(std::uint32_t handle) const
    {
        const std::optional<int> row = table.rows().row(handle);
        EXPECT_TRUE(row) << handle;
        return row.value_or(-1);
    }

    // Centre of the name cell in viewport coordinates, the target for clicks, menus and drops.
    QPoint centreOf(std::uint32_t handle) const
    {
        return table.visualRect(table.model()->index(rowOf(handle), 0)).center();
    }

    // Near the bottom of the viewport, which with the fixture's few rows in a 400-pixel table lies
    // in empty space below them.
    QPoint belowTheRows() const { return QPoint(20, table.viewport()->height() - 5); }

    void clickHeader(int section)
    {
        QHeaderView* header = table.horizontalHeader();
        // sectionViewportPosition gives the section's start in the header viewport's coordinates,
        // so adding half its size hits its middle.
        const QPoint at(header->sectionViewportPosition(section) + header->sectionSize(section) / 2,
                        header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }

    QStringList menuTexts(const QPoint& at)
    {
        QStringList texts;
        // Builds the menu without running it, so no modal loop starts and the unique_ptr deletes
        // it afterwards.
        const std::unique_ptr<QMenu> menu = table.contextMenu(at);
        for (QAction* action : menu->actions())
            texts.append(action->text());
        return texts;
    }

    void trigger(const QPoint& at, const QString& text)
    {
        // Triggers the first action whose text matches; none matching records a failure naming the
        // text.
        const std::unique_ptr<QMenu> menu = table.contextMenu(at);
        for (QAction* action : menu->actions()) {
            if (action->text() == text) {
                action->trigger();
                return;
            }
        }
        ADD_FAILURE() << "no " << text.toStdString();
    }

    // A double click as the window system delivers it: a click, then the second press.
    void doubleClick(const QPoint& at)
    {
        QTest::mouseClick(table.viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseDClick(table.viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }

    void drop(const QPoint& at, QMimeData* data)
    {
        // Enter, move and drop are sent in the order a real drag delivers them, since a view may
        // refuse the drop unless the earlier events were accepted.
        QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(table.viewport(), &enter);
        QDragMoveEvent move(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(table.viewport(), &move);
        QDropEvent dropped(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(table.viewport(), &dropped);
    }

    Support::ModelFacilities facilities;
    std::shared_ptr<Support::FakeBackend> fake = std::make_shared<Support::FakeBackend>();
    DeviceModel model{fake, [] { return std::vector<Ferrolan::USBDeviceInfo>(); }};
    FileTable table{model};
    // Fatal mode aborts at the first inconsistent model signal, so every row change in any test is
    // checked.
    QAbstractItemModelTester tester{table.model(), QAbstractItemModelTester::FailureReportingMode::Fatal};

    std::uint32_t dcim = 0;
    std::uint32_t notes = 0;
    std::uint32_t music = 0;
    QStringList opened;
    QStringList renamed;
    std::vector<std::set<std::uint32_t>> deleted;
    // Each drop pairs the dropped URLs with the target folder's name or "(shown folder)".
    std::vector<std::pair<QList<QUrl>, QString>> drops;
};

} // namespace

TEST_F(Table, ListsTheVisibleItemsWithoutASizeForFolders)
{
    EXPECT_EQ(table.model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Name"));
    EXPECT_EQ(table.model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Size"));
    EXPECT_EQ(table.model()->headerData(2, Qt::Horizontal).toString(), QStringLiteral("Last Modified"));
    EXPECT_EQ(column(0), (QStringList{QStringLiteral("DCIM"), QStringLiteral("Music"), QStringLiteral("notes.txt")}));
    // Folders show "--" for size; notes.txt's 2048 bytes show as "2 KB".
    EXPECT_EQ(column(1), (QStringList{QStringLiteral("--"), QStringLiteral("--"), QStringLiteral("2 KB")}));
    EXPECT_EQ(column(2), (QStringList{QStringLiteral("--"), QStringLiteral("--"), QStringLiteral("--")}));
    EXPECT_FALSE(table.wordWrap());

    // "no" matches only notes.txt, since neither DCIM nor Music contains it.
    model.setSearchText(QStringLiteral("no"));
    EXPECT_EQ(column(0), QStringList{QStringLiteral("notes.txt")});
    model.setSearchText(QString());
    EXPECT_EQ(table.model()->rowCount(), 3);
}

TEST_F(Table, RowsFollowANewListing)
{
    fake->addFile(Support::FakeBackend::root, QStringLiteral("a <b>plain</b> name"), "x");
    runUntilDone(model.reload());
    // The new name is listed literally and sorts before DCIM, so names are not compared by raw
    // code point, where 'a' would follow 'D' and 'M'.
    EXPECT_EQ(column(0), (QStringList{QStringLiteral("a <b>plain</b> name"), QStringLiteral("DCIM"),
                                      QStringLiteral("Music"), QStringLiteral("notes.txt")}));
}

TEST_F(Table, AHeaderClickWritesTheSortOrder)
{
    // One click sorts by size ascending; folders, without a size, come before notes.txt.
    clickHeader(1);
    ASSERT_FALSE(model.sortOrder().empty());
    EXPECT_EQ(model.sortOrder().front(), (SortComparator{Key::size, true}));
    EXPECT_EQ(column(0).last(), QStringLiteral("notes.txt"));

    // A second click reverses the key and keeps name ascending as the tie-breaker behind it.
    clickHeader(1);
    EXPECT_EQ(model.sortOrder(), (std::vector<SortComparator>{{Key::size, false}, {Key::name, true}}));
    EXPECT_EQ(column(0).first(), QStringLiteral("notes.txt"));

    // An order set elsewhere shows in the header.
    model.setSortOrder({{Key::modified, false}});
    EXPECT_EQ(table.horizontalHeader()->sortIndicatorSection(), 2);
    EXPECT_EQ(table.horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
    EXPECT_EQ(model.sortOrder(), (std::vector<SortComparator>{{Key::modified, false}}));
}

TEST_F(Table, TheInitialOrderStaysUntilAHeaderIsClicked)
{
    // The default comparator shows as the name column, ascending.
    EXPECT_EQ(model.sortOrder(), std::vector<SortComparator>{SortComparator{}});
    EXPECT_EQ(table.horizontalHeader()->sortIndicatorSection(), 0);
    EXPECT_EQ(table.horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);
}

TEST_F(Table, SelectionIsWrittenBothWays)
{
    model.setSelection({dcim, notes});
    EXPECT_TRUE(table.selectionModel()->isRowSelected(rowOf(dcim), {}));
    EXPECT_TRUE(table.selectionModel()->isRowSelected(rowOf(notes), {}));
    EXPECT_FALSE(table.selectionModel()->isRowSelected(rowOf(music), {}));

    // A plain click replaces the model's selection, and a Ctrl click adds to it.
    QTest::mouseClick(table.viewport(), Qt::LeftButton, Qt::NoModifier, centreOf(music));
    EXPECT_EQ(model.selection(), std::set<std::uint32_t>{music});
    QTest::mouseClick(table.viewport(), Qt::LeftButton, Qt::ControlModifier, centreOf(notes));
    EXPECT_EQ(model.selection(), (std::set<std::uint32_t>{music, notes}));

    // Rows sorted anew keep their selection, in both places.
    clickHeader(1);
    EXPECT_EQ(model.selection(), (std::set<std::uint32_t>{music, notes}));
    EXPECT_TRUE(table.selectionModel()->isRowSelected(rowOf(notes), {}));
    EXPECT_TRUE(table.selectionModel()->isRowSelected(rowOf(music), {}));

    model.setSelection({});
    EXPECT_FALSE(table.selectionModel()->hasSelection());
}

TEST_F(Table, RowsHiddenByASearchStaySelected)
{
    model.setSelection({dcim, notes});
    // Hidden rows leave the table but stay in the model's selection, and come back selected when
    // the search clears.
    model.setSearchText(QStringLiteral("no"));
    ASSERT_EQ(column(0), QStringList{QStringLiteral("notes.txt")});
    EXPECT_TRUE(table.selectionModel()->isRowSelected(0, {}));
    EXPECT_EQ(model.selection(), (std::set<std::uint32_t>{dcim, notes}));

    model.setSearchText(QString());
    EXPECT_TRUE(table.selectionModel()->isRowSelected(rowOf(dcim), {}));
    EXPECT_TRUE(table.selectionModel()->isRowSelected(rowOf(notes), {}));
}

TEST_F(Table, ARightClickLeavesTheSelectionAlone)
{
    model.setSelection({notes});
    QTest::mouseClick(table.viewport(), Qt::RightButton, Qt::NoModifier, centreOf(dcim));
    EXPECT_EQ(model.selection(), std::set<std::uint32_t>{notes});
}

TEST_F(Table, TheContextMenuFitsTheRowsItActsOn)
{
    const QString rename = QString::fromUtf8("Rename\u2026");
    // A file offers Rename and Delete; a folder adds Open; empty space gives no menu at all.
    EXPECT_EQ(menuTexts(centreOf(notes)), (QStringList{rename, QStringLiteral("Delete")}));
    EXPECT_EQ(menuTexts(centreOf(dcim)), (QStringList{QStringLiteral("Open"), rename, QStringLiteral("Delete")}));
    EXPECT_EQ(menuTexts(belowTheRows()), QStringList());

    model.setSelection({dcim, notes});
    // With two items selected only Delete remains, as Open and Rename act on one item.
    EXPECT_EQ(menuTexts(centreOf(notes)), QStringList{QStringLiteral("Delete")});
    // A row outside the selection is acted on by itself.
    EXPECT_EQ(menuTexts(centreOf(music)), (QStringList{QStringLiteral("Open"), rename, QStringLiteral("Delete")}));
}

TEST_F(Table, TheContextMenuHandsItsRowsToTheWindow)
{
    model.setSelection({dcim, notes});
    // Delete from a selected row hands over the whole selection, from an unselected row just that
    // row.
    trigger(centreOf(notes), QStringLiteral("Delete"));
    trigger(centreOf(music), QStringLiteral("Delete"));
    EXPECT_EQ(deleted, (std::vector<std::set<std::uint32_t>>{{dcim, notes}, {music}}));

    // Clearing the selection makes Open and Rename act on the row clicked.
    model.setSelection({});

    trigger(centreOf(music), QStringLiteral("Open"));
    trigger(centreOf(notes), QString::fromUtf8("Rename\u2026"));
    EXPECT_EQ(opened, QStringList{QStringLiteral("Music")});
    EXPECT_EQ(renamed, QStringList{QStringLiteral("notes.txt")});
}

// Whether a row can be entered is the window's business: it enters folders
// and ignores files.
TEST_F(Table, DoubleClickOpensTheRowItHits)
{
    doubleClick(centreOf(dcim));
    EXPECT_EQ(opened, QStringList{QStringLiteral("DCIM")});
    doubleClick(centreOf(notes));
    EXPECT_EQ(opened, (QStringList{QStringLiteral("DCIM"), QStringLiteral("notes.txt")}));
    // Empty space opens nothing, so the count stays at two.
    doubleClick(belowTheRows());
    EXPECT_EQ(opened.size(), 2);
}

// Return, and Enter on the keypad, which X11 sends with the keypad modifier.
TEST_F(Table, ReturnOpensTheSelectionOrElseTheCurrentRow)
{
    const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
        {Qt::Key_Return, Qt::NoModifier},
        {Qt::Key_Enter, Qt::KeypadModifier},
    };
    table.setFocus();
    for (const auto& [key, modifiers] : keys) {
        SCOPED_TRACE(QKeySequence(key | modifiers).toString().toStdString());
        opened.clear();
        model.setSelection({});
        // Row 0 becomes current without being selected, the state in which Return must fall back
        // to the current row.
        table.selectionModel()->setCurrentIndex(table.model()->index(0, 0), QItemSelectionModel::NoUpdate);
        // Nothing selected yet: the first row is current, as in any file manager.
        QTest::keyClick(&table, key, modifiers);
        EXPECT_EQ(opened, QStringList{QStringLiteral("DCIM")});
        // Once something is selected Return opens it, here Music, rather than the current DCIM
        // row.
        model.setSelection({music});
        QTest::keyClick(&table, key, modifiers);
        EXPECT_EQ(opened, (QStringList{QStringLiteral("DCIM"), QStringLiteral("Music")}));
    }
}

TEST_F(Table, TheFirstRowIsCurrentAfterEnteringAFolder)
{
    EXPECT_EQ(table.currentIndex().row(), 0);
    // Entering DCIM must make its first row current while leaving the selection empty.
    model.go(model.location().child(fake->object(dcim)), true);
    ASSERT_TRUE(Support::spinUntil([&] { return column(0) == QStringList{QStringLiteral("photo.jpg")}; }));
    Support::drainEvents();
    ASSERT_TRUE(table.currentIndex().isValid()) << "no row is current in the entered folder";
    EXPECT_EQ(table.currentIndex().row(), 0);
    EXPECT_TRUE(model.selection().empty()) << "nothing is selected by it";
    table.setFocus();
    // Return with nothing selected opens that current row, the photo.
    QTest::keyClick(&table, Qt::Key_Return);
    EXPECT_EQ(opened, QStringList{QStringLiteral("photo.jpg")});
}

TEST_F(Table, KeysOfLinuxFileManagers)
{
    table.setFocus();
    model.setSelection({notes});
    QTest::keyClick(&table, Qt::Key_F2);
    EXPECT_EQ(renamed, QStringList{QStringLiteral("notes.txt")});
    QTest::keyClick(&table, Qt::Key_Delete);
    // Delete only hands the selection over; nothing is removed from the listing here.
    EXPECT_EQ(deleted, (std::vector<std::set<std::uint32_t>>{{notes}})) << "the window asks before deleting";

    model.setSelection({dcim, notes});
    QTest::keyClick(&table, Qt::Key_F2);
    // With two items selected F2 does nothing, leaving one recorded rename.
    EXPECT_EQ(renamed.size(), 1) << "F2 renames one item only";
    QTest::keyClick(&table, Qt::Key_Delete);
    EXPECT_EQ(deleted.back(), (std::set<std::uint32_t>{dcim, notes}));

    model.go(model.location().child(fake->object(dcim)), true);
    ASSERT_TRUE(Support::spinUntil([&] { return column(0) == QStringList{QStringLiteral("photo.jpg")}; }));
    // Backspace goes up a level, back to the root's three rows.
    QTest::keyClick(&table, Qt::Key_Backspace);
    ASSERT_TRUE(Support::spinUntil([&] { return model.location().trail.empty() && column(0).size() == 3; }));
}

// Home and End go to the first and last item, as in Linux file managers;
// a table's own keys would only move along the current row.
TEST_F(Table, HomeAndEndGoToTheFirstAndLastRow)
{
    table.setFocus();
    const int last = table.model()->rowCount() - 1;
    // Maps a row to the handle of the object shown there.
    const auto handleAt = [&](int row) { return table.rows().object(table.model()->index(row, 0))->handle; };
    QTest::keyClick(&table, Qt::Key_End);
    EXPECT_EQ(table.currentIndex().row(), last);
    // Moving the current row with End or Home also replaces the model's selection with that row.
    EXPECT_EQ(model.selection(), std::set<std::uint32_t>{handleAt(last)});
    QTest::keyClick(&table, Qt::Key_Home);
    EXPECT_EQ(table.currentIndex().row(), 0);
    EXPECT_EQ(model.selection(), std::set<std::uint32_t>{handleAt(0)});
    // Shift+End extends from row 0 to the last row, selecting all three items.
    QTest::keyClick(&table, Qt::Key_End, Qt::ShiftModifier);
    EXPECT_EQ(model.selection(), (std::set<std::uint32_t>{dcim, notes, music})) << "Shift+End selects up to the last";
}

TEST_F(Table, TheRightClickedRowIsHighlightedWhileItsMenuIsOpen)
{
    model.setSelection({notes});
    QModelIndex highlighted;
    bool menuSeen = false;
    QTimer poll;
    // The menu runs its own event loop inside sendEvent, so this timer, firing within that loop,
    // reads the highlight while the menu is open and closes it so sendEvent returns.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            menuSeen = true;
            highlighted = table.menuRow();
            popup->close();
        }
    });
    poll.start(10);
    QContextMenuEvent event(QContextMenuEvent::Mouse, centreOf(music), table.viewport()->mapToGlobal(centreOf(music)));
    QCoreApplication::sendEvent(table.viewport(), &event);
    poll.stop();
    ASSERT_TRUE(menuSeen);
    EXPECT_EQ(highlighted.row(), rowOf(music));
    // Once the menu closes the highlight is gone, and the right click changed no selection.
    EXPECT_FALSE(table.menuRow().isValid()) << "the highlight goes with the menu";
    EXPECT_EQ(model.selection(), std::set<std::uint32_t>{notes});
}

// Shift+F10 opens the menu from the keyboard, as in Linux file managers:
// the menu of the selection, with no row singled out.
TEST_F(Table, ShiftF10OpensTheMenuOfTheSelection)
{
    model.setSelection({notes});
    table.setFocus();
    QStringList texts;
    // Starts true so that a menu never seen also fails the check below.
    bool rowSingledOut = true;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* action : popup->actions())
                texts.append(action->text());
            rowSingledOut = table.menuRow().isValid();
            popup->close();
        }
    });
    poll.start(10);
    QTest::keyClick(&table, Qt::Key_F10, Qt::ShiftModifier);
    // Tied to the poll, so a menu found early leaves no timer behind for a later test.
    QTimer::singleShot(500, &poll, [&] { poll.stop(); });
    // Ends when a menu was read or the single-shot stopped the poll after 500 ms, whichever comes
    // first.
    ASSERT_TRUE(Support::spinUntil([&] { return !texts.isEmpty() || !poll.isActive(); }));
    poll.stop();
    // Must match the menu of notes.txt, the selection, with no row marked as the menu's row.
    EXPECT_EQ(texts, menuTexts(centreOf(notes))) << "no menu, or not the selection's";
    EXPECT_FALSE(rowSingledOut);
}

TEST_F(Table, TheOpenActionIgnoresARowThatLeftTheListing)
{
    model.go(model.location().child(fake->object(dcim)), true);
    ASSERT_TRUE(Support::spinUntil([&] { return column(0) == QStringList{QStringLiteral("photo.jpg")}; }));
    // A handle of the folder shown before.
    model.setSelection({music});
    table.setFocus();
    // Return finds no listed item to open and hands nothing to the window.
    QTest::keyClick(&table, Qt::Key_Return);
    EXPECT_EQ(opened, QStringList());
    // The photo, outside the stale selection, is acted on by itself.
    EXPECT_EQ(menuTexts(QPoint(5, 5)), (QStringList{QString::fromUtf8("Rename\u2026"), QStringLiteral("Delete")}));
}

TEST_F(Table, FilesDroppedOnAFolderRowGoIntoThatFolder)
{
    // A local file and a web URL are both passed through to the window unfiltered.
    const QList<QUrl> urls{QUrl::fromLocalFile(QStringLiteral("/tmp/a.txt")), QUrl(QStringLiteral("https://x.org"))};
    QMimeData data;
    data.setUrls(urls);
    // Only a folder row names a target; a file row or empty space means the shown folder.
    drop(centreOf(dcim), &data);
    drop(centreOf(notes), &data);
    drop(belowTheRows(), &data);
    ASSERT_EQ(drops.size(), 3u);
    EXPECT_EQ(drops[0], std::make_pair(urls, QStringLiteral("DCIM")));
    EXPECT_EQ(drops[1], std::make_pair(urls, QStringLiteral("(shown folder)")));
    EXPECT_EQ(drops[2], std::make_pair(urls, QStringLiteral("(shown folder)")));
}

TEST_F(Table, ARowDraggedOutOfTheTableIsNotTakenBack)
{
    const MTPObject object = fake->object(notes);
    // The table's mime data for a row is a drag-out promise for that object rather than its
    // content.
    std::unique_ptr<QMimeData> data(table.rows().mimeData({table.model()->index(rowOf(notes), 0)}));
    const auto* promise = qobject_cast<const DragOutMimeData*>(data.get());
    ASSERT_NE(promise, nullptr);
    EXPECT_EQ(promise->promise(), DragOut::promise(object));

    // Dropping it back on the table reaches no drop callback.
    drop(centreOf(dcim), data.get());
    EXPECT_TRUE(drops.empty());
    // Nothing was fetched from the device to find out what the drag holds.
    EXPECT_FALSE(fake->log().join(QLatin1Char(',')).contains(QStringLiteral("download")));
}
