/*
 * Tests BrowserWindow end to end through a DeviceModel whose MTPBackend talks to a virtual phone
 * on a virtual USB bus. The Browser fixture builds the bus, back end, model and window. It counts
 * transfer batches as they end and gives helpers to find named child widgets, read the table's
 * rows, simulate drops, advance the poll clock and wait for the listing that follows a batch. Each
 * test first shows the window and waits for a ready device with a listing. It then acts through
 * widgets, model calls or unplugging and plugging the bus, and checks the widgets, the model and
 * the files on the phone. Teardown has a fixed order: cancel and wait for transfers, finish the
 * back end's work, then destroy the window.
 */
#include "Support/QtPrinters.h"

#include "KAVRO/App/AppLifecycle.h"
#include "KAVRO/Device/DeviceModel.h"
#include "KAVRO/Device/MTPBackend.h"
#include "KAVRO/Presenters/TransferSheetText.h"
#include "KAVRO/Transfers/DragOutMimeData.h"
#include "KAVRO/Transfers/TransferManager.h"
#include "KAVRO/Widgets/BrowserWindow.h"
#include "KAVRO/Widgets/ConflictPanel.h"
#include "KAVRO/Widgets/ConnectionPanel.h"
#include "KAVRO/Widgets/DeleteConfirmation.h"
#include "KAVRO/Widgets/FileTable.h"
#include "KAVRO/Widgets/KAVROApp.h"
#include "KAVRO/Widgets/NameEntry.h"
#include "KAVRO/Widgets/TransferSheet.h"

#include "Ferrolan/MTPCodes.h"
#include "Platform/OpenPanels/VirtualOpenPanels.h"
#include "VirtualPhone/VirtualFaults.h"
#include "VirtualPhone/VirtualMTPDevice.h"
#include "Support/ModelFacilities.h"
#include "Support/ScopedCurrent.h"
#include "Support/BackendDrain.h"
#include "Support/SpinUntil.h"
#include "Support/VirtualFolder.h"
#include "Support/VirtualUSBBus.h"

#include <QAbstractItemModel>
#include <QComboBox>
#include <QDropEvent>
#include <QFileInfo>
#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

using namespace KAVRO;
using Ferrolan::MTPObject;
using Support::VirtualUSBBus;

namespace {

// The window over a device model that talks MTP to a virtual phone on the
// virtual USB bus; time moves only when a test ticks it.
class Browser : public ::testing::Test {
protected:
    // Puts a DCIM folder and notes.txt on the phone, so the root listing shows exactly those two
    // rows in that order. It hooks the batch counter and then builds the window at 900x560. The
    // window is created last so that its own connection to TransferManager::changed is made after
    // the counter's.
    Browser()
    {
        bus.phone.folder.makeFolder(QStringLiteral("DCIM"));
        bus.phone.folder.write(QStringLiteral("notes.txt"), QByteArray("the phone's notes"));
        // Connected before the window's own watcher, so that what the window
        // does when a batch ends is all that is counted.
        QObject::connect(&model.transfers(), &TransferManager::changed, [this] {
            // Counts only a running-to-stopped edge. std::exchange stores the new state and
            // returns the old one. For changed signals seen as running true, true, false, only the
            // third finds old true and new false, so batchesEnded goes up once.
            const bool running = model.transfers().isRunning();
            if (std::exchange(m_wasRunning, running) && !running) {
                ++batchesEnded;
                // Clearing the device trace here means listingsSinceTheBatchEnded sees only
                // commands sent after this batch ended.
                bus.phone.device->clearTrace();
            }
        });
        window = std::make_unique<BrowserWindow>(model);
        window->resize(900, 560);
    }

    // Stops any batch and waits until it is idle, so no transfer is still using the device during
    // teardown. Members are destroyed in reverse declaration order, so backend goes before bus
    // even without this body. The explicit steps make the back end finish its queued work and let
    // the window go while the model is still alive.
    ~Browser() override
    {
        model.transfers().cancel();
        Support::spinUntil([&] { return !model.transfers().isRunning(); });
        // The back end's device must go before the bus does.
        Support::finishBackendWork(*backend);
        // Drops the window before the model it watches is destroyed. The drain that follows lets
        // deferred deletions and queued events run before the members are torn down.
        window.reset();
        Support::drainEvents();
    }

    // The ASSERT here only returns from this helper. A test that calls it still runs on after a
    // timeout, with the failure already recorded.
    void showAndSettle()
    {
        window->show();
        ASSERT_TRUE(Support::spinUntil([&] { return model.phase() == DevicePhase::ready() && !model.items().empty(); }));
        Support::drainEvents();
    }

    // One poll interval passes; returns once the tick has finished.
    void tick()
    {
        // Moving the fake clock is what starts a poll. Waiting for isPolling to drop, then
        // draining, means the model has taken the poll's result and the widgets have redrawn
        // before the caller checks anything.
        facilities.clock.advance(2.0);
        ASSERT_TRUE(Support::spinUntil([&] { return !model.isPolling(); }));
        Support::drainEvents();
    }

    // Looks the widget up by object name anywhere under the window. When nothing matches, it
    // records a non-fatal failure carrying the name and returns nullptr.
    template <typename Widget = QWidget>
    Widget* part(const char* name) const
    {
        auto* found = window->findChild<Widget*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // findChild returns the first TransferSheet found under the window, so these two helpers rely
    // on there being one of each.
    TransferSheet* sheet() const { return window->findChild<TransferSheet*>(); }
    FileTable* table() const { return window->findChild<FileTable*>(); }

    // The names in the table's rows, top to bottom.
    QStringList rows() const
    {
        // Reads column 0 of whatever model the table shows. The search filter is reflected here,
        // as the search tests rely on.
        const QAbstractItemModel* rowModel = table()->model();
        QStringList names;
        for (int row = 0; row < rowModel->rowCount(); ++row)
            names.append(rowModel->index(row, 0).data().toString());
        return names;
    }

    // Linear search by exact name. On a miss it records a failure and returns a default MTPObject,
    // whose handle the caller then passes on.
    MTPObject item(const QString& name) const
    {
        const auto& items = model.items();
        const auto found = std::find_if(items.begin(), items.end(), [&](const MTPObject& o) { return o.name == name; });
        EXPECT_NE(found, items.end()) << name.toStdString();
        return found == items.end() ? MTPObject() : *found;
    }

    // A drop of these URLs on the list area below the table; whether it was taken.
    bool drop(const QList<QUrl>& urls)
    {
        // The point is horizontally centred and 4 pixels above the list area's bottom edge, below
        // the two or three rows the tests list.
        QWidget* area = part("fileList");
        QMimeData data;
        data.setUrls(urls);
        const QPointF at(area->width() / 2.0, area->height() - 4.0);
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(area, &enter);
        // The enter event's answer is read before the drop, so the check below can compare the
        // two.
        const bool entered = enter.isAccepted();
        QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(area, &dropped);
        EXPECT_EQ(entered, dropped.isAccepted()) << "the drag's answer announces the drop's";
        return dropped.isAccepted();
    }

    // Writes into the fixture's local folder and returns a file URL to it, which is the only kind
    // of URL the window uploads.
    QUrl localFile(const QString& name, const QByteArray& content)
    {
        local.write(name, content);
        return QUrl::fromLocalFile(local.absolute(name));
    }

    // GetObjectHandles commands for the shown folder since the last batch ended.
    long listingsSinceTheBatchEnded() const
    {
        // Counts the bulk-out trace records of type 1 whose code is GetObjectHandles and whose
        // third parameter is the handle of the folder currently shown. A listing of another folder
        // is not counted.
        const std::uint32_t shown = model.location().parentHandle();
        long count = 0;
        for (const auto& record : bus.phone.device->trace().containers(Platform::VirtualEndpoint::bulkOut)) {
            if (record.type == 1 && record.code == static_cast<std::uint16_t>(Ferrolan::MTPOperation::getObjectHandles) && record.params.size() >= 3
                && record.params[2] == shown)
                ++count;
        }
        return count;
    }

    // Waits for the batch to end and for the listing the window asked for
    // then, and for anything else it might have asked for at the same time.
    void waitForTheBatchToEnd()
    {
        // The first wait is for the batch to stop. The second is for the window's listing request
        // to reach the phone, which can come a little after the stop.
        ASSERT_TRUE(Support::spinUntil([&] { return !model.transfers().isRunning(); }));
        ASSERT_TRUE(Support::spinUntil([&] { return listingsSinceTheBatchEnded() > 0; }));
        // The back end works in order: once a job queued now has answered,
        // every job queued before it has, and the model has taken their
        // answers. Twice, for whatever those answers made the model ask next.
        for (int round = 0; round < 2; ++round) {
            // Queues a storages job on the back end and blocks until it answers.
            runUntilDone(backend->storages());
            Support::drainEvents();
        }
    }

    // A second bus location, used to plug in the second phone beside the first.
    static constexpr std::uint32_t otherPort = 0x01300000;

    // Declaration order matters. The bus and phones exist before backend and model, and backend is
    // built before model, which takes it. Destruction runs in reverse, so the bus outlives the
    // back end.
    VirtualUSBBus bus;
    Support::VirtualPhone secondPhone;
    Support::ModelFacilities facilities;
    Platform::VirtualOpenPanels panels;
    Support::ScopedCurrent<Platform::OpenPanels> installedPanels{panels};
    // Shared between the fixture and the model, so teardown can still reach it to finish its work.
    std::shared_ptr<MTPBackend> backend = std::make_shared<MTPBackend>();
    DeviceModel model{backend};
    Support::VirtualFolder local;
    // Number of running-to-stopped edges seen by the constructor's handler.
    int batchesEnded = 0;
    std::unique_ptr<BrowserWindow> window;

private:
    // The running state the counter last saw, kept so the handler can tell when a batch ends.
    bool m_wasRunning = false;
};

TEST_F(Browser, ListsThePhonesStorageAndFollowsThePhaseInTitleSubtitleAndContent)
{
    // Before show, no device is known. The content stack shows the connection panel, the title is
    // the app's name and the subtitle is empty.
    const auto* stack = part<QStackedWidget>("content");
    EXPECT_EQ(window->objectName(), QStringLiteral("main"));
    EXPECT_EQ(window->windowTitle(), KAVROApp::displayName()) << "before any device";
    EXPECT_EQ(stack->currentWidget(), window->findChild<ConnectionPanel*>());
    EXPECT_EQ(part<QLabel>("subtitle")->text(), QString());

    showAndSettle();
    // Once ready, both the widget title and the native window's title follow the phone's display
    // name.
    EXPECT_EQ(window->windowTitle(), bus.info().displayName());
    EXPECT_EQ(window->windowHandle()->title(), bus.info().displayName());
    EXPECT_EQ(part<QLabel>("subtitle")->text(), model.breadcrumb());
    EXPECT_FALSE(model.breadcrumb().isEmpty());
    EXPECT_EQ(stack->currentWidget(), part("fileList"));
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("DCIM"), QStringLiteral("notes.txt")}));
    EXPECT_EQ(part<QLabel>("status")->text(), model.statusText());
    // With a single device and a single storage both pickers stay hidden. The second-phone and
    // memory-card tests make them show.
    EXPECT_FALSE(part<QComboBox>("devicePicker")->isVisible()) << "one phone, no picker";
    EXPECT_FALSE(part<QComboBox>("storagePicker")->isVisible()) << "one storage, no picker";
    EXPECT_GE(window->centralWidget()->minimumSize().width(), BrowserWindow::minimumContentWidth);
    EXPECT_GE(window->centralWidget()->minimumSize().height(), BrowserWindow::minimumContentHeight);

    // Unplugging alone changes nothing on screen. Only the next poll tick notices it and moves the
    // phase to searching, which takes the window back to the app title and the connection panel.
    bus.registry.unplug(VirtualUSBBus::phoneLocation);
    tick();
    ASSERT_EQ(model.phase(), DevicePhase::searching());
    EXPECT_EQ(window->windowTitle(), KAVROApp::displayName());
    EXPECT_EQ(part<QLabel>("subtitle")->text(), QString());
    EXPECT_EQ(stack->currentWidget(), window->findChild<ConnectionPanel*>());
}

TEST_F(Browser, ToolbarFollowsTheModelAndSearchIsBoundBothWays)
{
    const auto enabled = [&](const char* name) { return part<QToolButton>(name)->isEnabled(); };
    // With no device, the folder and copy actions and both navigation buttons start disabled.
    EXPECT_FALSE(enabled("newFolder") || enabled("copyToDevice") || enabled("back") || enabled("enclosingFolder"));
    showAndSettle();
    EXPECT_TRUE(enabled("newFolder") && enabled("copyToDevice"));
    EXPECT_FALSE(enabled("delete") || enabled("copyToComputer") || enabled("back") || enabled("enclosingFolder"));
    EXPECT_EQ(part<QToolButton>("enclosingFolder")->toolTip(), QStringLiteral("Enclosing Folder"));
    EXPECT_EQ(part<QToolButton>("copyToComputer")->toolTip(), QStringLiteral("Copy to Computer"));

    // Selecting a file is what enables the actions that act on a selection.
    model.setSelection({item(QStringLiteral("notes.txt")).handle});
    EXPECT_TRUE(enabled("delete") && enabled("copyToComputer"));

    // DCIM is empty, so entering it is detected by a one-step trail and an empty listing rather
    // than by rows.
    table()->onOpen(item(QStringLiteral("DCIM")));
    ASSERT_TRUE(Support::spinUntil([&] { return model.location().trail.size() == 1 && model.items().empty(); }));
    Support::drainEvents();
    EXPECT_TRUE(enabled("back") && enabled("enclosingFolder"));
    EXPECT_FALSE(enabled("forward"));
    EXPECT_TRUE(model.breadcrumb().endsWith(QStringLiteral("DCIM")));
    EXPECT_EQ(part<QLabel>("subtitle")->text(), model.breadcrumb());
    // After going back, the step just left can be taken forward again.
    part<QToolButton>("back")->click();
    ASSERT_TRUE(Support::spinUntil([&] { return model.location().trail.empty() && !model.items().empty(); }));
    Support::drainEvents();
    EXPECT_TRUE(enabled("forward"));

    // Opening a file row must not change the location.
    table()->onOpen(item(QStringLiteral("notes.txt")));
    Support::drainEvents();
    EXPECT_TRUE(model.location().trail.empty()) << "a file is not entered";

    auto* search = part<QLineEdit>("search");
    EXPECT_EQ(search->placeholderText(), QStringLiteral("Search"));
    // Typing "not" matches notes.txt but not DCIM, so one row is left.
    search->setText(QStringLiteral("not"));
    EXPECT_EQ(model.searchText(), QStringLiteral("not"));
    EXPECT_EQ(rows(), QStringList{QStringLiteral("notes.txt")});
    // The binding also runs the other way: a model change is written back into the field.
    model.setSearchText(QStringLiteral("DC"));
    EXPECT_EQ(search->text(), QStringLiteral("DC"));
}

TEST_F(Browser, AFileDroppedOnTheListIsUploadedAndTheFolderIsListedOnceWhenTheBatchEnds)
{
    showAndSettle();
    const QByteArray photo("a photo from the computer");
    // The list holds one non-file URL and one local file. The drop is still taken, and only the
    // file is sent.
    EXPECT_TRUE(drop({QUrl(QStringLiteral("https://example.org/x.jpg")), localFile(QStringLiteral("photo.jpg"), photo)}));
    ASSERT_TRUE(Support::spinUntil([&] { return sheet()->isVisible(); }));
    waitForTheBatchToEnd();

    EXPECT_EQ(bus.phone.folder.read(QStringLiteral("photo.jpg")), photo);
    EXPECT_EQ(bus.phone.folder.names(), (QStringList{"DCIM", "notes.txt", "photo.jpg"})) << "the link was left out";
    // One batch ended, and the trace since then holds exactly one listing of the shown folder. The
    // window asked once, not once per file.
    EXPECT_EQ(batchesEnded, 1);
    EXPECT_EQ(listingsSinceTheBatchEnded(), 1);
    EXPECT_TRUE(rows().contains(QStringLiteral("photo.jpg")));
    EXPECT_TRUE(sheet()->isVisible()) << "the sheet waits for Done";
}

TEST_F(Browser, DropsWithoutFilesOrWhileABatchRunsAreRefused)
{
    showAndSettle();
    // An empty URL list and a list with no file URLs are both refused, and no batch starts.
    EXPECT_FALSE(drop({}));
    EXPECT_FALSE(drop({QUrl(QStringLiteral("https://example.org/x.jpg")), QUrl(QStringLiteral("mailto:me@x.org"))}));
    Support::drainEvents();
    EXPECT_FALSE(model.transfers().isPresented());
    EXPECT_TRUE(model.transfers().entries().empty());

    // A clash keeps the batch running until it is answered.
    ASSERT_TRUE(drop({localFile(QStringLiteral("notes.txt"), "other notes")}));
    // Uploading a second notes.txt clashes with the phone's copy. The batch then waits on a
    // pending conflict, which is the running state the next drop meets.
    ASSERT_TRUE(Support::spinUntil([&] { return model.transfers().pendingConflict() != nullptr; }));
    // A drop while a batch runs is refused, and the toolbar's upload action is disabled for the
    // same reason.
    EXPECT_FALSE(drop({localFile(QStringLiteral("more.txt"), "more")}));
    EXPECT_FALSE(part<QToolButton>("copyToDevice")->isEnabled());
    // Skip keeps the phone's notes, so the batch holds a single entry when it ends.
    model.transfers().pendingConflict()->respond(ConflictDecision::skip);
    waitForTheBatchToEnd();
    EXPECT_EQ(model.transfers().entries().size(), 1u) << "the refused drop changed nothing";
    EXPECT_FALSE(bus.phone.folder.exists(QStringLiteral("more.txt")));
    EXPECT_EQ(bus.phone.folder.read(QStringLiteral("notes.txt")), QByteArray("the phone's notes"));
    EXPECT_TRUE(part<QToolButton>("copyToDevice")->isEnabled());
}

TEST_F(Browser, ARowDraggedOverItsOwnWindowIsNeverAskedForItsFile)
{
    showAndSettle();
    const std::unique_ptr<DragOutMimeData> data(
        DragOut::mimeData(item(QStringLiteral("notes.txt")), model.location().storageID, model.transfers()));
    QWidget* area = part("fileList");
    const QPoint at(area->width() / 2, area->height() - 4);
    QDragEnterEvent enter(at, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(area, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(area, &move);
    QDropEvent dropped(QPointF(at), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(area, &dropped);
    Support::drainEvents();

    // Enter, move and drop are all refused. None of them may ask the mime data for its file, since
    // that would start a download.
    EXPECT_FALSE(enter.isAccepted());
    EXPECT_FALSE(move.isAccepted());
    EXPECT_FALSE(dropped.isAccepted());
    EXPECT_FALSE(model.transfers().isPresented()) << "hovering or dropping downloaded the row";
    EXPECT_TRUE(model.transfers().entries().empty());
}

TEST_F(Browser, AClashShowsTheConflictPanelAndTheSheetClosesOnlyAfterTheBatch)
{
    showAndSettle();
    ASSERT_TRUE(drop({localFile(QStringLiteral("notes.txt"), "newer notes")}));
    ASSERT_TRUE(Support::spinUntil([&] { return model.transfers().pendingConflict() != nullptr; }));
    Support::drainEvents();
    TransferSheet* transferSheet = sheet();
    ASSERT_TRUE(transferSheet->isVisible());
    EXPECT_TRUE(transferSheet->findChild<ConflictPanel*>()->isVisible());
    // Either form of modality satisfies the test.
    EXPECT_TRUE(transferSheet->isModal() || transferSheet->windowModality() == Qt::WindowModal);

    // Both ways of dismissing the sheet are ignored while a clash holds the batch open.
    transferSheet->reject();
    transferSheet->close();
    Support::drainEvents();
    EXPECT_TRUE(transferSheet->isVisible()) << "not while the batch runs";
    EXPECT_TRUE(model.transfers().isPresented());

    auto* replace = transferSheet->findChild<QPushButton*>(QStringLiteral("replace"));
    ASSERT_NE(replace, nullptr);
    // Replace overwrites the phone's notes with the dropped file.
    replace->click();
    waitForTheBatchToEnd();
    EXPECT_EQ(bus.phone.folder.read(QStringLiteral("notes.txt")), QByteArray("newer notes"));
    EXPECT_EQ(listingsSinceTheBatchEnded(), 1);
    ASSERT_TRUE(transferSheet->isVisible()) << "the summary stays until Done";

    // Taken before Done so the check after it shows that closing the sheet leaves the batch's
    // entries as they were.
    const auto entries = model.transfers().entries();
    transferSheet->findChild<QPushButton*>(QStringLiteral("done"))->click();
    Support::drainEvents();
    EXPECT_FALSE(transferSheet->isVisible());
    EXPECT_FALSE(model.transfers().isPresented());
    EXPECT_EQ(model.transfers().entries(), entries);
}

// A failure row that changes after it was drawn is drawn again: the upload
// cut by the unplug says, once the phone is back, that what it left there is
// gone, between rows that stay as they were.
TEST_F(Browser, ASheetsFailureRowThatChangesInPlaceIsDrawnAgain)
{
    // Partial objects are kept, and bulk data moves at 1 MiB per second. The 4 MiB file then takes
    // about four seconds to send, which leaves time to unplug while it is partly written.
    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) {
        faults.keepPartialObjects = true;
        faults.bulkBytesPerSecond = 1024.0 * 1024.0;
    });
    showAndSettle();
    local.writePattern(QStringLiteral("big.bin"), 4 * 1024 * 1024);
    // Three files give three failure rows. The first has a name the phone refuses, since the name
    // rules refuse ?. The second is big.bin, cut by the unplug. The third is never sent.
    ASSERT_TRUE(drop({localFile(QStringLiteral("what?.txt"), "no phone takes this name"),
                      QUrl::fromLocalFile(local.absolute(QStringLiteral("big.bin"))),
                      localFile(QStringLiteral("last.txt"), "never sent")}));
    TransferManager& transfers = model.transfers();
    // Cut once some of big.bin is on the phone: the failed name before it
    // counts in the bytes done already.
    ASSERT_TRUE(Support::spinUntil(
        [&] { return QFileInfo(bus.phone.folder.absolute(QStringLiteral("big.bin"))).size() > 0; }));

    // Keeps the device's registry entry so it can be plugged back in later.
    const std::optional<Platform::VirtualUSBRegistry::Device> unit = bus.registry.device(bus.mtpInterface());
    ASSERT_TRUE(unit.has_value());
    // The tick after the unplug lets the poll see the device gone, which ends the running batch.
    bus.registry.unplug(VirtualUSBBus::phoneLocation);
    tick();
    ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }));
    ASSERT_TRUE(bus.phone.folder.exists(QStringLiteral("big.bin"))) << "the phone keeps the cut copy";

    // The rows on the sheet, each read whole, against what the presenter gives.
    const auto shownRows = [&] {
        // Newlines inside a row are turned into spaces, so a row that wraps compares as one string
        // with the presenter's text.
        QStringList rows;
        const QAbstractItemModel* list = sheet()->findChild<QListView*>(QStringLiteral("failures"))->model();
        for (int row = 0; row < list->rowCount(); ++row)
            rows.append(list->index(row, 0).data().toString().replace(u'\n', u' '));
        return rows;
    };
    // Waits, with a limit of 5, until the sheet's list matches TransferSheetText::failureRows.
    const auto drawn = [&] { return Support::spinUntil([&] { return shownRows() == TransferSheetText::failureRows(transfers); }, 5); };
    ASSERT_TRUE(sheet()->isVisible());
    ASSERT_TRUE(drawn()) << shownRows().join(u'|').toStdString();
    ASSERT_EQ(shownRows().size(), 3);
    const QStringList before = shownRows();

    // Plugged in again: a new device over the same storage, as a phone is after a cut.
    Platform::VirtualUSBRegistry::Device again = *unit;
    // A fresh VirtualMTPDevice over the same folder and config stands in for the phone after the
    // cut.
    again.mtpDevice = Platform::VirtualMTPDevice::withInternalStorage(bus.phone.folder.path(), bus.phone.device->config());
    bus.registry.plug(again, VirtualUSBBus::phoneLocation);
    tick();
    // Once the model meets the phone again, it removes the partial big.bin. That removal is what
    // changes the big.bin row.
    ASSERT_TRUE(Support::spinUntil([&] { return !bus.phone.folder.exists(QStringLiteral("big.bin")); }));
    const QStringList expected = TransferSheetText::failureRows(transfers);
    ASSERT_EQ(expected.size(), 3);
    // Finds the big.bin row among the rows drawn before the replug.
    const QString big = before.filter(QStringLiteral("big.bin")).value(0);
    ASSERT_FALSE(big.isEmpty()) << before.join(u'|').toStdString();
    const qsizetype changed = before.indexOf(big);
    // The changed row must not be the last, so the test shows that a row in the middle is redrawn
    // while the row after it stays.
    ASSERT_LT(changed, 2) << "a row follows the one that changes";
    // The new text is the old row with one sentence appended.
    ASSERT_EQ(expected[changed], big + QStringLiteral(". The incomplete copy was removed from the device."));
    EXPECT_TRUE(drawn()) << "shown: " << shownRows().join(u'|').toStdString();
    EXPECT_EQ(shownRows(), expected);
}

TEST_F(Browser, NewFolderAndRenameHandTheTextOnAsTyped)
{
    showAndSettle();
    auto* newFolder = window->findChild<NameEntry*>(QStringLiteral("newFolderEntry"));
    part<QToolButton>("newFolder")->click();
    ASSERT_TRUE(newFolder->isVisible());
    EXPECT_EQ(newFolder->windowModality(), Qt::WindowModal);
    // The dialog opens modal to the window with a default name.
    EXPECT_EQ(newFolder->text(), QStringLiteral("untitled folder"));
    EXPECT_EQ(newFolder->findChild<QLineEdit*>()->placeholderText(), QStringLiteral("Name"));
    // Leading and trailing spaces reach the phone as typed.
    newFolder->setText(QStringLiteral(" Trip  "));
    newFolder->findChild<QPushButton*>(QStringLiteral("commit"))->click();
    EXPECT_FALSE(newFolder->isVisible());
    ASSERT_TRUE(Support::spinUntil([&] { return rows().contains(QStringLiteral(" Trip  ")); }));
    EXPECT_TRUE(bus.phone.folder.exists(QStringLiteral(" Trip  ")));

    part<QToolButton>("newFolder")->click();
    // Reopening starts from the default again, not from the last text.
    EXPECT_EQ(newFolder->text(), QStringLiteral("untitled folder")) << "not what was typed before";
    newFolder->findChild<QPushButton*>(QStringLiteral("cancelName"))->click();
    EXPECT_FALSE(newFolder->isVisible());

    auto* rename = window->findChild<NameEntry*>(QStringLiteral("renameEntry"));
    // Rename is prefilled with the row's current name. A cancelled rename must leave no trace on
    // the phone.
    table()->onRename(item(QStringLiteral("notes.txt")));
    ASSERT_TRUE(rename->isVisible());
    EXPECT_EQ(rename->text(), QStringLiteral("notes.txt"));
    rename->setText(QStringLiteral("cancelled.txt"));
    rename->findChild<QPushButton*>(QStringLiteral("cancelName"))->click();
    Support::drainEvents();

    table()->onRename(item(QStringLiteral("notes.txt")));
    rename->setText(QStringLiteral("kept.txt"));
    rename->findChild<QPushButton*>(QStringLiteral("commit"))->click();
    ASSERT_TRUE(Support::spinUntil([&] { return rows().contains(QStringLiteral("kept.txt")); }));
    // The rename keeps the file's content, and the device stays ready.
    EXPECT_EQ(bus.phone.folder.read(QStringLiteral("kept.txt")), QByteArray("the phone's notes"));
    EXPECT_FALSE(bus.phone.folder.exists(QStringLiteral("cancelled.txt")));
    EXPECT_EQ(model.phase(), DevicePhase::ready());
}

TEST_F(Browser, NameDialogsJudgeTheNameAsItIsTyped)
{
    showAndSettle();
    struct Typed {
        QString text;
        const char* reason; // none: acceptable
    };
    // Each case pairs a typed name with the exact problem text, or nullptr when the name is
    // accepted. Single and double dots alone are refused, while three dots or a leading dot pass.
    // 300 characters is over the length limit.
    const Typed cases[] = {
        {QStringLiteral("a:b"), "A name can't contain: :"},
        {QStringLiteral("what?*"), "A name can't contain: * ?"},
        {QString(), "The name can't be empty."},
        {QStringLiteral("   "), "The name can't be empty."},
        {QString(300, QLatin1Char('x')), "The name is too long."},
        {QStringLiteral("."), "A name can't be \u201C.\u201D or \u201C..\u201D."},
        {QStringLiteral(".."), "A name can't be \u201C.\u201D or \u201C..\u201D."},
        {QStringLiteral("..."), nullptr},
        {QStringLiteral(".hidden"), nullptr},
        {QStringLiteral("Trip 2024"), nullptr},
    };
    // The same rules are checked in both dialogs. Each is opened the way a user would open it.
    for (const char* dialogName : {"newFolderEntry", "renameEntry"}) {
        auto* dialog = window->findChild<NameEntry*>(QString::fromLatin1(dialogName));
        if (QString::fromLatin1(dialogName) == QStringLiteral("newFolderEntry"))
            part<QToolButton>("newFolder")->click();
        else
            table()->onRename(item(QStringLiteral("notes.txt")));
        ASSERT_TRUE(dialog->isVisible()) << dialogName;
        auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("nameField"));
        auto* commit = dialog->findChild<QPushButton*>(QStringLiteral("commit"));
        auto* problem = dialog->findChild<QLabel*>(QStringLiteral("nameProblem"));
        ASSERT_NE(problem, nullptr);
        for (const Typed& typed : cases) {
            field->clear();
            // Typed key by key, so the check runs on each edit rather than only on setText.
            QTest::keyClicks(field, typed.text);
            // Only the first 20 characters go into failure messages, which keeps the 300-character
            // case short.
            const std::string what = std::string(dialogName) + " \"" + typed.text.left(20).toStdString() + "\"";
            // The Commit button and the problem label always move together: enabled with no
            // problem, disabled and shown with one.
            EXPECT_EQ(commit->isEnabled(), typed.reason == nullptr) << what;
            EXPECT_EQ(problem->isVisible(), typed.reason != nullptr) << what;
            if (typed.reason) {
                EXPECT_EQ(problem->text(), QString::fromUtf8(typed.reason)) << what;
                // Return does not get past a refused name either.
                QTest::keyClick(field, Qt::Key_Return);
                Support::drainEvents();
                EXPECT_TRUE(dialog->isVisible()) << what;
            }
        }
        dialog->findChild<QPushButton*>(QStringLiteral("cancelName"))->click();
        Support::drainEvents();
    }
    // No refused name reached the device, which stays ready with notes.txt untouched.
    EXPECT_EQ(model.phase(), DevicePhase::ready()) << "nothing refused reached the device";
    EXPECT_EQ(bus.phone.folder.read(QStringLiteral("notes.txt")), QByteArray("the phone's notes"));
}

TEST_F(Browser, ACommandThePhoneRefusesIsToldAndStaysOnScreenOverTheListing)
{
    struct Refused {
        const char* what;
        std::function<void()> ask;
        QString text;
        const char* reason;
    };
    // The phone keeps names unique in a folder.
    const Refused cases[] = {
        {"rename to a name in use",
         [this] {
             // DCIM is already in the folder, so the phone refuses a rename to it.
             auto* rename = window->findChild<NameEntry*>(QStringLiteral("renameEntry"));
             table()->onRename(item(QStringLiteral("notes.txt")));
             rename->setText(QStringLiteral("DCIM"));
             rename->findChild<QPushButton*>(QStringLiteral("commit"))->click();
         },
         QString::fromUtf8("\u201Cnotes.txt\u201D could not be renamed: the device refused it."),
         "MTP error: generalError (during 0x9804)"},
        {"new folder of a name in use",
         [this] {
             // Creating a second DCIM is refused in the same way.
             auto* newFolder = window->findChild<NameEntry*>(QStringLiteral("newFolderEntry"));
             part<QToolButton>("newFolder")->click();
             newFolder->setText(QStringLiteral("DCIM"));
             newFolder->findChild<QPushButton*>(QStringLiteral("commit"))->click();
         },
         QString::fromUtf8("\u201CDCIM\u201D could not be created: the device refused it."),
         "MTP error: generalError (during 0x100C)"},
    };
    showAndSettle();
    const QStringList listing = rows();
    // Searches all top-level widgets for a visible message box with this exact text. Returns
    // nullptr if there is none.
    const auto shownMessage = [&](const QString& text) -> QMessageBox* {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box && box->isVisible() && box->text() == text)
                return box;
        }
        return nullptr;
    };
    for (const Refused& refused : cases) {
        // Each case asks for a change the phone refuses, then waits for the window's message box.
        refused.ask();
        ASSERT_TRUE(Support::spinUntil([&] { return shownMessage(refused.text) != nullptr; })) << refused.what;
        // Whatever the next poll ticks do, the message waits for the user.
        tick();
        tick();
        QMessageBox* box = shownMessage(refused.text);
        ASSERT_NE(box, nullptr) << refused.what;
        EXPECT_EQ(box->informativeText(), QString::fromUtf8(refused.reason)) << refused.what;
        EXPECT_EQ(box->parentWidget(), window.get()) << refused.what;
        EXPECT_EQ(model.phase(), DevicePhase::ready()) << refused.what;
        EXPECT_EQ(part<QStackedWidget>("content")->currentWidget(), part("fileList")) << refused.what;
        EXPECT_EQ(rows(), listing) << refused.what;
        // Only the user's OK removes the message.
        box->button(QMessageBox::Ok)->click();
        Support::drainEvents();
        EXPECT_EQ(shownMessage(refused.text), nullptr) << refused.what;
    }
    EXPECT_EQ(bus.phone.folder.read(QStringLiteral("notes.txt")), QByteArray("the phone's notes"));
}

TEST_F(Browser, TheSearchIsReachedByKeysAndEscapeClearsIt)
{
    showAndSettle();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    auto* search = part<QLineEdit>("search");
    // Ctrl+F and Ctrl+L are each tested from a focused table.
    for (const QKeyCombination key : {Qt::CTRL | Qt::Key_F, Qt::CTRL | Qt::Key_L}) {
        table()->setFocus();
        ASSERT_TRUE(Support::spinUntil([&] { return table()->hasFocus(); }));
        // The key goes to whichever widget has focus, as a real keystroke would, so the window's
        // shortcut handling is what moves focus.
        QTest::keyClick(QApplication::focusWidget(), key.key(), key.keyboardModifiers());
        EXPECT_TRUE(search->hasFocus()) << QKeySequence(key).toString().toStdString();
        QTest::keyClicks(search, QStringLiteral("notes"));
        EXPECT_EQ(rows(), QStringList{QStringLiteral("notes.txt")});
        // Escape empties the field, clears the model's search so both rows return, and gives focus
        // back to the table.
        QTest::keyClick(search, Qt::Key_Escape);
        EXPECT_TRUE(search->text().isEmpty());
        EXPECT_EQ(model.searchText(), QString());
        EXPECT_EQ(rows().size(), 2);
        EXPECT_TRUE(table()->hasFocus()) << "the keys go back to the rows";
    }
}

TEST_F(Browser, CtrlShiftNAsksForANewFolderAsInLinuxFileManagers)
{
    showAndSettle();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    table()->setFocus();
    ASSERT_TRUE(Support::spinUntil([&] { return table()->hasFocus(); }));
    // Sent to the focused table, as a user would press it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
    auto* newFolder = window->findChild<NameEntry*>(QStringLiteral("newFolderEntry"));
    ASSERT_TRUE(Support::spinUntil([&] { return newFolder->isVisible(); })) << "no New Folder dialog";
    EXPECT_EQ(newFolder->text(), QStringLiteral("untitled folder"));
    newFolder->findChild<QPushButton*>(QStringLiteral("cancelName"))->click();
    Support::drainEvents();
}

TEST_F(Browser, DeleteAndF2FromTheRowsAskFirst)
{
    showAndSettle();
    table()->setFocus();
    model.setSelection({item(QStringLiteral("notes.txt")).handle});
    // Delete on the table opens the confirmation and nothing else. No transfer is presented until
    // it is confirmed.
    QTest::keyClick(table(), Qt::Key_Delete);
    auto* confirmation = window->findChild<DeleteConfirmation*>();
    EXPECT_TRUE(confirmation->isVisible()) << "Delete asks before anything is deleted";
    EXPECT_FALSE(model.transfers().isPresented());
    confirmation->findChild<QPushButton*>(QStringLiteral("cancelDelete"))->click();
    Support::drainEvents();
    EXPECT_TRUE(bus.phone.folder.exists(QStringLiteral("notes.txt")));

    table()->setFocus();
    // F2 opens rename for the selected row.
    QTest::keyClick(table(), Qt::Key_F2);
    auto* rename = window->findChild<NameEntry*>(QStringLiteral("renameEntry"));
    ASSERT_TRUE(rename->isVisible());
    EXPECT_EQ(rename->text(), QStringLiteral("notes.txt"));
    rename->findChild<QPushButton*>(QStringLiteral("cancelName"))->click();
    Support::drainEvents();
}

TEST_F(Browser, DeleteAsksAboutTheRowsActedOnAndDeletesOnlyWhenConfirmed)
{
    bus.phone.folder.write(QStringLiteral("old.txt"), "old");
    showAndSettle();
    const std::uint32_t notes = item(QStringLiteral("notes.txt")).handle;
    const std::uint32_t old = item(QStringLiteral("old.txt")).handle;
    model.setSelection({notes});
    auto* confirmation = window->findChild<DeleteConfirmation*>();

    // Deleting a row that is not selected first makes it the whole selection, so the confirmation
    // is about the rows acted on.
    table()->onDelete({old});
    EXPECT_EQ(model.selection(), std::set<std::uint32_t>{old});
    ASSERT_TRUE(confirmation->isVisible());
    EXPECT_EQ(confirmation->text(), QStringLiteral("Are you sure you want to permanently delete the selected items?"));
    EXPECT_EQ(confirmation->informativeText(), QString::fromUtf8("You can\u2019t undo this action."));
    confirmation->findChild<QPushButton*>(QStringLiteral("cancelDelete"))->click();
    Support::drainEvents();
    EXPECT_FALSE(confirmation->isVisible());
    EXPECT_EQ(model.selection(), std::set<std::uint32_t>{old}) << "Cancel leaves the rows selected";
    EXPECT_FALSE(model.transfers().isPresented());

    // The toolbar's Delete acts on that selection. Confirming starts a batch that removes only
    // old.txt and is followed by one listing.
    part<QToolButton>("delete")->click();
    ASSERT_TRUE(confirmation->isVisible());
    confirmation->findChild<QPushButton*>(QStringLiteral("confirmDelete"))->click();
    ASSERT_TRUE(Support::spinUntil([&] { return model.transfers().isPresented(); }));
    waitForTheBatchToEnd();
    EXPECT_FALSE(bus.phone.folder.exists(QStringLiteral("old.txt")));
    EXPECT_TRUE(bus.phone.folder.exists(QStringLiteral("notes.txt")));
    EXPECT_EQ(listingsSinceTheBatchEnded(), 1);
    EXPECT_FALSE(rows().contains(QStringLiteral("old.txt")));
}

TEST_F(Browser, DialogsLeaveTheScreenWithTheFileListAndComeBackWithIt)
{
    showAndSettle();
    auto* rename = window->findChild<NameEntry*>(QStringLiteral("renameEntry"));
    table()->onRename(item(QStringLiteral("notes.txt")));
    // Text typed before the unplug must survive the dialog being hidden.
    rename->setText(QStringLiteral("half typed"));
    ASSERT_TRUE(rename->isVisible());

    const std::optional<Platform::VirtualUSBRegistry::Device> phone = bus.registry.device(bus.mtpInterface());
    bus.registry.unplug(VirtualUSBBus::phoneLocation);
    // On the tick that sees the phone gone, the phase leaves ready and the open dialog leaves the
    // screen with the file list.
    tick();
    ASSERT_FALSE(model.phase().is(DevicePhase::Case::ready));
    EXPECT_FALSE(rename->isVisible());

    // The same device entry is plugged back in. Once ready with a listing, the dialog returns
    // holding the half-typed text.
    bus.registry.plug(*phone, VirtualUSBBus::phoneLocation);
    tick();
    ASSERT_TRUE(Support::spinUntil([&] { return model.phase() == DevicePhase::ready() && !model.items().empty(); }));
    Support::drainEvents();
    EXPECT_TRUE(rename->isVisible());
    EXPECT_EQ(rename->text(), QStringLiteral("half typed"));
    rename->findChild<QPushButton*>(QStringLiteral("cancelName"))->click();
    Support::drainEvents();
    EXPECT_TRUE(bus.phone.folder.exists(QStringLiteral("notes.txt")));
}

TEST_F(Browser, AStorageChosenInThePickerHandsTheKeysToItsFiles)
{
    // The same phone with a memory card beside its internal storage.
    Support::VirtualFolder card;
    // Three files on the card, so its listing is told apart from the internal one by the row
    // count.
    card.write(QStringLiteral("a.txt"), "a");
    card.write(QStringLiteral("b.txt"), "b");
    card.write(QStringLiteral("c.txt"), "c");
    // The internal storage keeps the phone's folder.
    const Platform::VirtualStorage internal{Support::VirtualPhone::storageID, QStringLiteral("Internal shared storage"),
                                            {}, bus.phone.folder.path(), std::nullopt};
    // The card is a second storage with its own id.
    const Platform::VirtualStorage sd{0x00020001, QStringLiteral("SD card"), {}, card.path(), std::nullopt};
    std::optional<Platform::VirtualUSBRegistry::Device> device = bus.registry.device(bus.mtpInterface());
    // The phone is replaced before the window is shown, so the model's first connection already
    // sees two storages.
    device->mtpDevice = std::make_shared<Platform::VirtualMTPDevice>(std::vector<Platform::VirtualStorage>{internal, sd});
    bus.registry.unplug(VirtualUSBBus::phoneLocation);
    bus.registry.plug(*device, VirtualUSBBus::phoneLocation);
    showAndSettle();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));

    auto* picker = part<QComboBox>("storagePicker");
    ASSERT_TRUE(picker->isVisible());
    picker->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(Support::spinUntil([&] { return picker->hasFocus(); }));
    // The picker's items carry storage ids as data. Picking by data selects the card.
    const int chosen = picker->findData(QVariant::fromValue(sd.id));
    picker->setCurrentIndex(chosen);
    // activated is what the window reacts to, and setCurrentIndex does not emit it. After it
    // fires, focus must move from the picker to the card's rows.
    emit picker->activated(chosen);
    ASSERT_TRUE(Support::spinUntil([&] { return rows().size() == 3; }));
    Support::drainEvents();
    EXPECT_TRUE(table()->hasFocus()) << "the keys went to the files";

    // End on the table selects the last row of the card, c.txt, without leaving the card.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
    Support::drainEvents();
    EXPECT_EQ(model.location().storageID, sd.id) << "End stays in the storage";
    EXPECT_EQ(model.selection(), std::set<std::uint32_t>{item(QStringLiteral("c.txt")).handle});
}

TEST_F(Browser, ASecondPhoneBringsTheDevicePickerWhichSwitchesToIt)
{
    showAndSettle();
    auto* picker = part<QComboBox>("devicePicker");
    EXPECT_FALSE(picker->isVisible());

    secondPhone.folder.makeFolder(QStringLiteral("Music"));
    std::optional<Platform::VirtualUSBRegistry::Device> device = bus.registry.device(bus.mtpInterface());
    // In Qt window titles, [*] marks where a modified flag goes and %1 is an argument marker. The
    // checks below expect both to show verbatim.
    device->productName = "Second [*] %1 Phone";
    device->serialNumber = "SECOND";
    device->mtpDevice = secondPhone.device;
    // The second phone goes in at another bus location. The next tick makes the model see two
    // devices and the picker appear.
    bus.registry.plug(*device, otherPort);
    tick();
    ASSERT_EQ(model.devices().size(), 2u);
    ASSERT_TRUE(picker->isVisible());
    ASSERT_EQ(picker->count(), 2);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(picker->itemText(i), model.devices()[static_cast<std::size_t>(i)].displayName());
    // The picker still names the first phone as current, at its own location.
    EXPECT_EQ(picker->currentData().toUInt(), VirtualUSBBus::phoneLocation);
    EXPECT_EQ(picker->toolTip(), QStringLiteral("Device"));

    // Choosing the second phone switches the model to it. Its Music folder becomes the only row,
    // and the title and picker follow.
    emit picker->activated(picker->findData(QVariant::fromValue(otherPort)));
    ASSERT_TRUE(Support::spinUntil([&] { return rows() == QStringList{QStringLiteral("Music")}; }));
    Support::drainEvents();
    EXPECT_EQ(model.deviceLocation(), otherPort);
    EXPECT_EQ(window->windowHandle()->title(), QStringLiteral("Second [*] %1 Phone")) << "shown as it is";
    EXPECT_EQ(picker->currentData().toUInt(), otherPort);
}

} // namespace
