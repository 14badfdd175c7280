/*
 * Tests TransferActions, which turns the upload panel, drops onto the window and the download
 * panel into transfer batches on a DeviceModel. Each test uses a fake backend, virtual open panels
 * installed as current, and a virtual local folder. It connects, navigates and selects through the
 * model, queues answers for the panel, calls an action, and then checks the panel requests, the
 * transfer entries and the fake's operation log. The fixture's destructor cancels any running
 * batch and waits for it before the members are destroyed.
 */
#include "Support/QtPrinters.h"

#include "KAVRO/Device/DeviceModel.h"
#include "KAVRO/Presenters/TransferActions.h"
#include "KAVRO/Transfers/TransferManager.h"

#include "Platform/OpenPanels/VirtualOpenPanels.h"

#include "Support/FakeBackend.h"
#include "Support/ModelFacilities.h"
#include "Support/ScopedCurrent.h"
#include "Support/SpinUntil.h"
#include "Support/VirtualFolder.h"

#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace KAVRO;
using Ferrolan::MTPObject;
using Platform::OpenPanelRequest;
using Operation = Support::FakeBackend::Operation;

namespace {

// A device with a product name, whose folders list their items last first,
// so that listing order is neither the order of handles nor of names.
class PhoneBackend : public Support::FakeBackend {
public:
    // Tests may put %1 and %2 in this name to check that messages show it literally.
    QString productName = QStringLiteral("Pixel 7");

    // Reports one connected device with a fixed location ID, the product name above and the fake's
    // storages.
    Task<DeviceConnection> connect(std::optional<std::uint32_t>) override
    {
        // Built in steps: GCC 12 frees the temporaries of a braced initializer that holds a co_await too early.
        std::vector<Ferrolan::MTPStorage> storages = co_await this->storages();
        DeviceConnection connection;
        connection.info.locationID = 1;
        connection.info.productName = productName;
        connection.storages = std::move(storages);
        co_return connection;
    }

    // Reversing the fake's listing makes listing order differ from handle and name order, which
    // the download-order test relies on.
    Task<std::vector<MTPObject>> list(std::uint32_t storage, std::uint32_t parent, SessionBinding session) override
    {
        std::vector<MTPObject> listing = co_await FakeBackend::list(storage, parent, session);
        std::reverse(listing.begin(), listing.end());
        co_return listing;
    }
};

// Converts a path to the file system's encoding, the form used in panel requests and answers.
std::string encoded(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

class TransferActionsTest : public ::testing::Test {
protected:
    // The local tree has a.txt, folder F holding b.txt, and an empty Downloads folder to save
    // into.
    TransferActionsTest()
    {
        local.write(QStringLiteral("a.txt"), QByteArray("alpha"));
        local.write(QStringLiteral("F/b.txt"), QByteArray("beta"));
        local.makeFolder(QStringLiteral("Downloads"));
    }

    // Cancels any batch, then waits a bounded time for it to stop and flushes events, so no
    // transfer is still running when the model and backend are destroyed.
    ~TransferActionsTest() override
    {
        model.transfers().cancel();
        Support::spinUntil([&] { return !model.transfers().isRunning(); }, 5);
        Support::drainEvents();
    }

    // Runs the connect task to completion and flushes queued events, so the root listing is in the
    // model before tests look items up.
    void connectDevice()
    {
        runUntilDone(model.connect(false));
        Support::drainEvents();
    }

    // Finds an item of the current listing by name. A missing name fails the test and returns a
    // default object, so the test can go on.
    MTPObject listed(const QString& name) const
    {
        for (const MTPObject& item : model.items()) {
            if (item.name == name)
                return item;
        }
        ADD_FAILURE() << "no " << name.toStdString() << " in the listing";
        return MTPObject();
    }

    // Navigates into the named child of the shown location and drains events so its listing is
    // loaded.
    void open(const QString& name)
    {
        model.go(model.location().child(listed(name)), true);
        Support::drainEvents();
    }

    // Replaces the selection with the handles of the named items in the current listing.
    void select(const QStringList& names)
    {
        std::set<std::uint32_t> handles;
        for (const QString& name : names)
            handles.insert(listed(name).handle);
        model.setSelection(handles);
    }

    std::string localPath(const QString& relative) const { return encoded(local.absolute(relative)); }

    // True once the transfer batch stops within spinUntil's default limit.
    bool runBatch() { return Support::spinUntil([&] { return !model.transfers().isRunning(); }); }

    QStringList entryNames() const
    {
        QStringList names;
        for (const TransferEntry& entry : model.transfers().entries())
            names.append(entry.name);
        return names;
    }

    // The pattern needs a space after the name, so only log lines for exactly that operation
    // match.
    QStringList deviceOperations(const char* operation) const
    {
        return fake->log().filter(QRegularExpression(QStringLiteral("^") + QString::fromLatin1(operation) + u' '));
    }

    Support::ModelFacilities facilities;
    Platform::VirtualOpenPanels panels;
    // Declared before the model, so the virtual panels are current before the model exists and
    // stay current until after it is destroyed.
    Support::ScopedCurrent<Platform::OpenPanels> installedPanels{panels};
    std::shared_ptr<PhoneBackend> fake = std::make_shared<PhoneBackend>();
    // The model gets the fake backend and a device-list function that always returns no USB
    // devices.
    DeviceModel model{fake, [] { return std::vector<Ferrolan::USBDeviceInfo>(); }};
    Support::VirtualFolder local;
};

TEST_F(TransferActionsTest, TheUploadPanelAsksForFilesAndFoldersOnTheDevice)
{
    // A name holding %2 and %1 shows that the panel message inserts it literally, with no further
    // substitution.
    fake->productName = QStringLiteral("Phone %2 %1");
    connectDevice();
    // The panel is cancelled, so only the request itself is checked.
    panels.cancelNext();
    TransferActions::chooseFilesToUpload(model);

    ASSERT_EQ(panels.requests().size(), 1u);
    const OpenPanelRequest request = panels.requests().front();
    EXPECT_TRUE(request.canChooseFiles);
    EXPECT_TRUE(request.canChooseFolders);
    EXPECT_TRUE(request.allowsMultipleSelection);
    EXPECT_FALSE(request.canCreateFolders);
    EXPECT_EQ(request.startFolder, std::nullopt);
    EXPECT_EQ(request.prompt, "Copy to Device");
    EXPECT_EQ(request.message, "Choose files or folders to copy to Phone %2 %1.");
}

TEST_F(TransferActionsTest, CancellingOrChoosingNothingCopiesNothing)
{
    connectDevice();
    // The first panel is cancelled and the second returns no paths; neither may show the transfer
    // window, add entries or upload anything.
    panels.cancelNext();
    panels.chooseNext({});
    TransferActions::chooseFilesToUpload(model);
    TransferActions::chooseFilesToUpload(model);
    Support::drainEvents();

    EXPECT_EQ(panels.requests().size(), 2u);
    EXPECT_FALSE(model.transfers().isPresented());
    EXPECT_TRUE(model.transfers().entries().empty());
    EXPECT_EQ(deviceOperations("upload"), QStringList());
}

TEST_F(TransferActionsTest, ChosenFilesAndFoldersAreCopiedIntoTheShownFolder)
{
    fake->addFolder(Support::FakeBackend::root, QStringLiteral("A"));
    connectDevice();
    open(QStringLiteral("A"));
    // A file and a folder are chosen. The folder is copied with its contents, so the entries are
    // the files a.txt and b.txt, and the device also gets /A/F/.
    panels.chooseNext({localPath(QStringLiteral("a.txt")), localPath(QStringLiteral("F"))});
    TransferActions::chooseFilesToUpload(model);

    EXPECT_TRUE(model.transfers().isPresented());
    // The destination label is the name of the shown folder, A.
    EXPECT_EQ(model.transfers().destinationLabel(), QStringLiteral("A"));
    EXPECT_EQ(entryNames(), (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
    ASSERT_TRUE(runBatch());
    EXPECT_EQ(fake->paths(), (QStringList{QStringLiteral("/A/"), QStringLiteral("/A/a.txt"), QStringLiteral("/A/F/"),
                                          QStringLiteral("/A/F/b.txt")}));
}

TEST_F(TransferActionsTest, WithoutADeviceTheNameIsEmptyAndEveryItemFails)
{
    // With the device unplugged, the panel still opens with an empty device name and the batch is
    // still presented; then every entry fails.
    fake->unplug();
    panels.chooseNext({localPath(QStringLiteral("a.txt")), localPath(QStringLiteral("F"))});
    TransferActions::chooseFilesToUpload(model);

    ASSERT_EQ(panels.requests().size(), 1u);
    EXPECT_EQ(panels.requests().front().message, "Choose files or folders to copy to .");
    EXPECT_TRUE(model.transfers().isPresented());
    EXPECT_EQ(model.transfers().destinationLabel(), QString());
    ASSERT_TRUE(runBatch());
    ASSERT_EQ(model.transfers().entries().size(), 2u);
    for (const TransferEntry& entry : model.transfers().entries())
        EXPECT_EQ(entry.state, TransferEntry::State::failed(QStringLiteral("No Android device found"))) << entry.name.toStdString();
}

// A drop case: the folder shown before the drop, the row dropped on, the expected destination
// label and the device path the file should reach.
struct DropCase {
    const char* name;
    const char* shownFolder; // "" for the storage root
    const char* droppedOn;   // "" for the window's empty area
    const char* label;
    const char* uploaded;
};

class Drops : public TransferActionsTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(Drops, GoIntoTheFolderDroppedOnOrTheShownOne)
{
    const std::uint32_t a = fake->addFolder(Support::FakeBackend::root, QStringLiteral("A"));
    fake->addFolder(a, QStringLiteral("B"));
    connectDevice();
    const QString shown = QString::fromUtf8(GetParam().shownFolder);
    if (!shown.isEmpty())
        open(shown);
    // The drop must not navigate, so the location is compared after the upload call.
    const Location before = model.location();
    const QString droppedOn = QString::fromUtf8(GetParam().droppedOn);
    std::optional<MTPObject> into;
    if (!droppedOn.isEmpty())
        into = listed(droppedOn);

    // into is empty for a drop on the window's empty area, so the shown folder is the destination.
    TransferActions::upload({QUrl::fromLocalFile(local.absolute(QStringLiteral("a.txt")))}, into, model);

    EXPECT_EQ(model.transfers().destinationLabel(), QString::fromUtf8(GetParam().label));
    EXPECT_EQ(model.location(), before);
    ASSERT_TRUE(runBatch());
    const std::optional<std::uint32_t> uploaded = fake->find(QString::fromUtf8(GetParam().uploaded));
    ASSERT_TRUE(uploaded.has_value()) << fake->paths().join(u' ').toStdString();
    EXPECT_EQ(fake->content(*uploaded), QByteArray("alpha"));
}

// With nothing shown or dropped on, the label is the storage name and the file lands in the root.
// A drop on B while A is shown lands in A/B.
INSTANTIATE_TEST_SUITE_P(TransferActions, Drops,
                         ::testing::Values(DropCase{"OnTheRootShown", "", "", "Internal storage", "a.txt"},
                                           DropCase{"OnAFolderInTheRoot", "", "A", "A", "A/a.txt"},
                                           DropCase{"OnAFolderShown", "A", "", "A", "A/a.txt"},
                                           DropCase{"OnAFolderInAFolderShown", "A", "B", "B", "A/B/a.txt"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferActionsTest, NothingSelectedShowsNoDownloadPanel)
{
    // A file exists, but nothing is selected, so no panel may open.
    fake->addFile(Support::FakeBackend::root, QStringLiteral("a.jpg"), "a");
    connectDevice();
    TransferActions::chooseDestinationForDownload(model);
    EXPECT_TRUE(panels.requests().empty());
}

TEST_F(TransferActionsTest, TheDownloadPanelAsksForOneFolderAndNamesWhatIsSaved)
{
    // The %1 in a file name checks that the name is shown literally in the message.
    for (const char* name : {"a%1.jpg", "b.jpg", "c.jpg"})
        fake->addFile(Support::FakeBackend::root, QString::fromUtf8(name), "x");
    connectDevice();

    select({QStringLiteral("a%1.jpg")});
    TransferActions::chooseDestinationForDownload(model);
    select({QStringLiteral("a%1.jpg"), QStringLiteral("b.jpg"), QStringLiteral("c.jpg")});
    TransferActions::chooseDestinationForDownload(model);

    const std::vector<OpenPanelRequest> requests = panels.requests();
    ASSERT_EQ(requests.size(), 2u);
    // One item is named in curly quotes, while several items are counted instead.
    EXPECT_EQ(requests[0].message, "Choose where to save “a%1.jpg”.");
    EXPECT_EQ(requests[1].message, "Choose where to save 3 items.");
    const OpenPanelRequest& request = requests[0];
    EXPECT_FALSE(request.canChooseFiles);
    EXPECT_TRUE(request.canChooseFolders);
    EXPECT_TRUE(request.canCreateFolders);
    EXPECT_FALSE(request.allowsMultipleSelection);
    EXPECT_EQ(request.prompt, "Save");
    // The panel starts in the platform's first standard download location.
    const QStringList downloads = QStandardPaths::standardLocations(QStandardPaths::DownloadLocation);
    ASSERT_FALSE(downloads.isEmpty());
    EXPECT_EQ(request.startFolder, encoded(downloads.front()));
    // Both panels were cancelled.
    Support::drainEvents();
    EXPECT_FALSE(model.transfers().isPresented());
    EXPECT_EQ(deviceOperations("download"), QStringList());
}

TEST_F(TransferActionsTest, TheSelectionIsDownloadedInListingOrderAfterTheActionReturns)
{
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
        fake->addFile(Support::FakeBackend::root, QString::fromUtf8(name), QByteArray(name));
    connectDevice();
    // Selected though the search hides them.
    select({QStringLiteral("a.jpg"), QStringLiteral("c.jpg")});
    // The search hides a.jpg and c.jpg, yet the download still takes the whole selection.
    model.setSearchText(QStringLiteral("b"));
    panels.chooseNext({localPath(QStringLiteral("Downloads"))});

    TransferActions::chooseDestinationForDownload(model);
    EXPECT_EQ(panels.requests().back().message, "Choose where to save 2 items.");
    EXPECT_FALSE(model.transfers().isPresented()) << "the action waited for the download to be planned";

    // Planning finishes only after the action returns, so the test spins until the batch is
    // presented.
    ASSERT_TRUE(Support::spinUntil([&] { return model.transfers().isPresented(); }));
    EXPECT_EQ(model.transfers().destinationLabel(), QStringLiteral("Downloads"));
    // Entries follow the reversed device listing, c before a, not the name order.
    EXPECT_EQ(entryNames(), (QStringList{QStringLiteral("c.jpg"), QStringLiteral("a.jpg")}));
    ASSERT_TRUE(runBatch());
    EXPECT_EQ(local.names(QStringLiteral("Downloads")), (QStringList{QStringLiteral("a.jpg"), QStringLiteral("c.jpg")}));
    EXPECT_EQ(local.read(QStringLiteral("Downloads/c.jpg")), QByteArray("c.jpg"));
}

TEST_F(TransferActionsTest, ADownloadConfirmedWhileABatchRunsChangesNothing)
{
    fake->addFile(Support::FakeBackend::root, QStringLiteral("b.jpg"), "b");
    connectDevice();
    select({QStringLiteral("b.jpg")});
    // holdOn pauses uploads until release, which keeps the upload batch running while the download
    // is confirmed.
    const auto slow = fake->holdOn(Operation::upload);
    TransferActions::upload({QUrl::fromLocalFile(local.absolute(QStringLiteral("a.txt")))}, std::nullopt, model);
    ASSERT_TRUE(Support::spinUntil([&] { return slow->isWaiting(); }));

    panels.chooseNext({localPath(QStringLiteral("Downloads"))});
    TransferActions::chooseDestinationForDownload(model);
    Support::drainEvents();
    // The confirmed download is dropped: the running copy batch keeps its single entry and its
    // kind.
    EXPECT_EQ(entryNames(), QStringList{QStringLiteral("a.txt")});
    EXPECT_EQ(model.transfers().kind(), BatchKind::copy);

    slow->release();
    ASSERT_TRUE(runBatch());
    // After the upload finishes, nothing was saved to Downloads and the device log shows no
    // download.
    EXPECT_EQ(local.names(QStringLiteral("Downloads")), QStringList());
    EXPECT_EQ(deviceOperations("download"), QStringList());
}

} // namespace
