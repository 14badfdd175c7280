#include "KAVRO/Transfers/DragOut.h"

#include "KAVRO/Transfers/DragOutMimeData.h"
#include "KAVRO/Transfers/TransferManager.h"

#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"
#include "Platform/FileTypes/LinuxFileTypes.h"
#include "Support/FakeBackend.h"
#include "Support/ScopedCurrent.h"
#include "Support/ScopedVariable.h"
#include "Support/SpinUntil.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>

using namespace KAVRO;
using Ferrolan::MTPError;
using Ferrolan::MTPObject;
using Operation = Support::FakeBackend::Operation;

namespace {

MTPObject file(const QString& name)
{
    return MTPObject(1, 1, 0x3000, 10, Ferrolan::MTPRootHandle, name, std::nullopt);
}

MTPObject folder(const QString& name)
{
    return MTPObject(2, 1, Ferrolan::MTPFormat::association, 0, Ferrolan::MTPRootHandle, name, std::nullopt);
}

class DragOutTest : public ::testing::Test {
protected:
    QStringList scratchFolders() const
    {
        return QDir(DragOut::scratchRoot()).entryList({DragOut::scratchPrefix + QLatin1Char('*')}, QDir::AllEntries);
    }

    Platform::LinuxFileTypes types;
    Support::ScopedCurrent<Platform::FileTypes> installedTypes{types};
    QTemporaryDir temporary;
    Support::ScopedVariable tmpdir{"TMPDIR", temporary.path().toUtf8()};
};

struct Promised {
    const char* name;
    const char* identifier;
    const char* suggestedName;
};

TEST_F(DragOutTest, PromisesTypeAndNameAndTheNameComesBackUnchanged)
{
    const Promised table[] = {
        {"1.xml", "public.xml", "1"},
        {"notes.txt", "public.plain-text", "notes"},
        {"photo.jpg", "public.jpeg", "photo"},
        // Not the type's preferred extension, or not in its letter case: plain data.
        {"photo.jpeg", "public.data", "photo.jpeg"},
        {"A.XML", "public.data", "A.XML"},
        {"screenshot.HEIC", "public.data", "screenshot.HEIC"},
        {"archive.tar.gz", "org.gnu.gnu-zip-archive", "archive.tar"},
        {"noextension", "public.data", "noextension"},
        {"trailingdot.", "public.data", "trailingdot."},
    };
    for (const Promised& row : table) {
        const MTPObject object = file(QString::fromUtf8(row.name));
        const DragOut::Promise promise = DragOut::promise(object);
        EXPECT_EQ(promise.type.identifier, row.identifier) << row.name;
        EXPECT_EQ(promise.suggestedName, QString::fromUtf8(row.suggestedName)) << row.name;
    }
    for (const char* name : {"1.xml", "photo.jpg", "photo.jpeg", "clip.mp4", "notes.txt", "中文文件.png",
                             "archive.tar.gz", "app.apk", "noextension", "A.XML", "file.with.dots.txt",
                             "screenshot.HEIC", "data"})
        EXPECT_EQ(DragOut::resultingFileName(file(QString::fromUtf8(name))), QString::fromUtf8(name)) << name;

    EXPECT_EQ(DragOut::promise(folder(QStringLiteral("DCIM.old"))).type.identifier, "public.folder");
    EXPECT_EQ(DragOut::resultingFileName(folder(QStringLiteral("DCIM.old"))), QStringLiteral("DCIM.old"));
}

TEST_F(DragOutTest, TheDragOffersTheSuggestedNameAndTheTypeIdentifier)
{
    TransferManager transfers(std::make_shared<Support::FakeBackend>());
    std::unique_ptr<DragOutMimeData> data(DragOut::mimeData(file(QStringLiteral("1.xml")), 1, transfers));
    EXPECT_EQ(data->suggestedName(), QStringLiteral("1"));
    EXPECT_EQ(data->registeredTypeIdentifiers(), QStringList{QStringLiteral("public.xml")});
    EXPECT_TRUE(data->hasUrls());
    EXPECT_FALSE(transfers.isPresented()) << "nothing is downloaded until a drop target asks";
}

TEST_F(DragOutTest, TheScratchRootIsTheUsersAlone)
{
    const QString root = DragOut::scratchRoot();
    struct stat attributes {};
    ASSERT_EQ(::stat(QFile::encodeName(root).constData(), &attributes), 0);
    EXPECT_EQ(attributes.st_mode & 07777, 0700u);
    ::chmod(QFile::encodeName(root).constData(), 0755);
    DragOut::scratchRoot();
    ASSERT_EQ(::stat(QFile::encodeName(root).constData(), &attributes), 0);
    EXPECT_EQ(attributes.st_mode & 07777, 0700u) << "a widened folder is narrowed again";
}

TEST_F(DragOutTest, TheSweepRemovesOnlyStaleScratchFolders)
{
    const QDir root(DragOut::scratchRoot());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto date = [&](const QString& relative, qint64 age) {
        const QByteArray path = QFile::encodeName(root.filePath(relative));
        const struct timespec times[2] = {{now.toSecsSinceEpoch() - age, 0}, {now.toSecsSinceEpoch() - age, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    const auto make = [&](const QString& name, qint64 age, qint64 insideAge) {
        ASSERT_TRUE(root.mkpath(name + QStringLiteral("/inside")));
        date(name + QStringLiteral("/inside"), insideAge);
        date(name, age);
    };
    make(DragOut::scratchPrefix + QStringLiteral("old"), 601, 601);
    make(DragOut::scratchPrefix + QStringLiteral("young"), 599, 5000);
    // A download writing into its folder leaves the folder's own date behind.
    make(DragOut::scratchPrefix + QStringLiteral("written-into"), 5000, 10);
    make(QStringLiteral("other-old"), 6000, 6000);

    DragOut::sweepStaleScratch(now);
    EXPECT_EQ(root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{DragOut::scratchPrefix + QStringLiteral("written-into"),
                           DragOut::scratchPrefix + QStringLiteral("young"), QStringLiteral("other-old")}));
}

class Materializing : public DragOutTest {
protected:
    ~Materializing() override
    {
        // A test stopped early still lets its download end here: left to a
        // later test's event loop, it would resume into a back end and a
        // manager that are gone.
        transfers.cancel();
        EXPECT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }, 60));
        Support::drainEvents();
    }

    std::shared_ptr<Support::FakeBackend> fake = std::make_shared<Support::FakeBackend>();
    TransferManager transfers{fake};
};

TEST_F(Materializing, AFileArrivesInAFreshScratchFolderEachTime)
{
    const std::uint32_t handle = fake->addFile(QStringLiteral("a.txt"), "hello");
    const QString first = runUntilDone(DragOut::materialize(fake->object(handle), Support::FakeBackend::storageID, transfers));
    const QString second = runUntilDone(DragOut::materialize(fake->object(handle), Support::FakeBackend::storageID, transfers));
    EXPECT_NE(first, second);
    for (const QString& path : {first, second}) {
        QFile copy(path);
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly)) << path.toStdString();
        EXPECT_EQ(copy.readAll(), QByteArray("hello"));
        EXPECT_TRUE(QFileInfo(path).dir().dirName().startsWith(DragOut::scratchPrefix));
    }
}

TEST_F(Materializing, AnEmptyFolderArrivesAsAnEmptyFolder)
{
    const std::uint32_t handle = fake->addFolder(Support::FakeBackend::root, QStringLiteral("Empty"));
    const QString path = runUntilDone(DragOut::materialize(fake->object(handle), Support::FakeBackend::storageID, transfers));
    EXPECT_TRUE(QFileInfo(path).isDir());
    EXPECT_EQ(QFileInfo(path).fileName(), QStringLiteral("Empty"));
}

TEST_F(Materializing, AFailedDownloadRemovesItsScratchFolder)
{
    const std::uint32_t handle = fake->addFile(QStringLiteral("a.txt"), "hello");
    fake->failOn(Operation::download, std::make_exception_ptr(MTPError::usb(QStringLiteral("broken"))));
    EXPECT_THROW(runUntilDone(DragOut::materialize(fake->object(handle), Support::FakeBackend::storageID, transfers)),
                 MTPError);
    EXPECT_TRUE(scratchFolders().isEmpty());
}

TEST_F(Materializing, ARunningBatchRefusesTheDragAndLeavesNoScratchFolder)
{
    const std::uint32_t busy = fake->addFile(QStringLiteral("busy.txt"), "x");
    const std::uint32_t handle = fake->addFile(QStringLiteral("a.txt"), "hello");
    const auto hold = fake->holdOn(Operation::deleteObject);
    transfers.enqueueDelete({fake->object(busy)}, Support::FakeBackend::storageID, QStringLiteral("here"));
    ASSERT_TRUE(Support::spinUntil([&] { return hold->isWaiting(); }));
    try {
        runUntilDone(DragOut::materialize(fake->object(handle), Support::FakeBackend::storageID, transfers));
        ADD_FAILURE() << "the drag was accepted";
    } catch (const MTPError& error) {
        EXPECT_EQ(error.kind(), MTPError::Case::usb);
        EXPECT_EQ(error.text(), QStringLiteral("A transfer is already running"));
    }
    EXPECT_TRUE(scratchFolders().isEmpty());
    hold->release();
    ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }));
}

TEST_F(Materializing, ARunningDragIsNeverSweptByAnother)
{
    const std::uint32_t handle = fake->addFile(QStringLiteral("long.bin"), QByteArray(4096, 'x'));
    const auto hold = fake->holdOn(Operation::download);
    // Shared with the download, which may outlive a test stopped early.
    const auto copy = std::make_shared<std::optional<QString>>();
    [](Task<QString> running, std::shared_ptr<std::optional<QString>> into) -> Task<void> {
        *into = co_await running;
    }(DragOut::materialize(fake->object(handle), Support::FakeBackend::storageID, transfers), copy)
        .detach();
    ASSERT_TRUE(Support::spinUntil([&] { return hold->isWaiting(); }));
    ASSERT_EQ(scratchFolders().size(), 1);

    // Long past the limit, everything in the folder untouched since it began.
    const QDir running(QDir(DragOut::scratchRoot()).filePath(scratchFolders().front()));
    const qint64 then = QDateTime::currentSecsSinceEpoch() - 3600;
    const struct timespec times[2] = {{then, 0}, {then, 0}};
    for (const QString& name : running.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        ::utimensat(AT_FDCWD, QFile::encodeName(running.filePath(name)).constData(), times, AT_SYMLINK_NOFOLLOW);
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(running.path()).constData(), times, 0), 0);
    DragOut::sweepStaleScratch();
    EXPECT_TRUE(running.exists()) << "the sweep of a second drag took the running one's folder";

    hold->release();
    ASSERT_TRUE(Support::spinUntil([&] { return copy->has_value(); }));
    QFile file(**copy);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray(4096, 'x'));
}

TEST_F(Materializing, ADropTargetAskingForTheFileGetsItsURL)
{
    const std::uint32_t handle = fake->addFile(QStringLiteral("1.xml"), "<a/>");
    std::unique_ptr<DragOutMimeData> data(DragOut::mimeData(fake->object(handle), Support::FakeBackend::storageID, transfers));
    const QList<QUrl> urls = data->urls();
    ASSERT_EQ(urls.size(), 1);
    EXPECT_EQ(QFileInfo(urls[0].toLocalFile()).fileName(), QStringLiteral("1.xml"));
    EXPECT_EQ(data->urls(), urls) << "the same drop gets the same file";
    EXPECT_EQ(scratchFolders().size(), 1);
}

// While the drop target waits for the file (inside the request's own event
// loop), `meanwhile` runs once the download is under way, and it goes on.
QList<QUrl> askWhileDownloading(DragOutMimeData& data, const std::shared_ptr<Support::FakeBackend::Hold>& hold,
                                const std::function<void()>& meanwhile)
{
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!hold->isWaiting())
            return;
        poll.stop();
        meanwhile();
        hold->release();
    });
    poll.start();
    return data.urls();
}

bool noItemCopied(const TransferManager& transfers, const QString& reason)
{
    return !transfers.entries().empty()
        && std::all_of(transfers.entries().begin(), transfers.entries().end(), [&](const TransferEntry& entry) {
               return entry.state == TransferEntry::State::failed(reason);
           });
}

TEST_F(Materializing, WhileTheDragMovesATargetIsToldWhereTheFileWillBeAndNothingIsFetched)
{
    const std::uint32_t handle = fake->addFile(QStringLiteral("1.xml"), "<a/>");
    for (const bool dropped : {true, false}) {
        SCOPED_TRACE(dropped ? "dropped" : "not dropped");
        std::unique_ptr<DragOutMimeData> data(
            DragOut::mimeData(fake->object(handle), Support::FakeBackend::storageID, transfers));
        data->dragStarted();
        const QList<QUrl> promised = data->urls();
        ASSERT_EQ(promised.size(), 1);
        EXPECT_EQ(data->urls(), promised);
        Support::drainEvents();
        EXPECT_FALSE(transfers.isRunning());
        EXPECT_FALSE(QFileInfo::exists(promised[0].toLocalFile()));
        EXPECT_EQ(QFileInfo(promised[0].toLocalFile()).fileName(), QStringLiteral("1.xml"));

        data->dragEnded(dropped ? Qt::CopyAction : Qt::IgnoreAction);
        if (dropped) {
            EXPECT_EQ(data->urls(), promised) << "the drop's file is where the drag said";
            QFile copy(promised[0].toLocalFile());
            ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
            EXPECT_EQ(copy.readAll(), QByteArray("<a/>"));
        } else {
            EXPECT_FALSE(QFileInfo::exists(QFileInfo(promised[0].toLocalFile()).path())) << "the promise's folder stayed";
            EXPECT_TRUE(data->urls().isEmpty());
        }
    }
}

struct Leaving {
    const char* what;
    // How the drop ends while the file is still being fetched for it.
    void (*end)(std::unique_ptr<DragOutMimeData>& data);
    QString reason;
};

TEST_F(Materializing, AFileThatReachesNoDropTargetIsTakenBackAndNotCountedAsCopied)
{
    const Leaving cases[] = {
        {"the drop target finished the drop without it", [](auto& data) { data->dropFinished(); },
         DragOutMimeData::stoppedWaitingText()},
        // As the platform does once the target has finished: the drag goes, and its data with it.
        {"the drag went", [](auto& data) { data.release()->deleteLater(); }, DragOutMimeData::stoppedWaitingText()},
        {"the drag ended without a drop", [](auto& data) { data->endedWithoutDrop(); },
         DragOutMimeData::noDropText()},
    };
    for (const Leaving& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t handle = fake->addFile(QStringLiteral("long.bin"), QByteArray(4096, 'x'));
        std::unique_ptr<DragOutMimeData> data(
            DragOut::mimeData(fake->object(handle), Support::FakeBackend::storageID, transfers));
        DragOutMimeData* asked = data.get();
        const auto hold = fake->holdOn(Operation::download);
        const QList<QUrl> urls = askWhileDownloading(*asked, hold, [&] { c.end(data); });
        EXPECT_TRUE(urls.isEmpty());
        ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }));
        Support::drainEvents();
        EXPECT_TRUE(noItemCopied(transfers, c.reason));
        EXPECT_TRUE(scratchFolders().isEmpty());
        if (data) {
            EXPECT_TRUE(data->urls().isEmpty()) << "a later request fetched it again";
        }
        EXPECT_FALSE(transfers.isRunning());
    }
}

TEST_F(Materializing, ADragEndedWithoutADropRemovesTheCopyAnEarlierRequestFetched)
{
    const std::uint32_t handle = fake->addFile(QStringLiteral("1.xml"), "<a/>");
    std::unique_ptr<DragOutMimeData> data(DragOut::mimeData(fake->object(handle), Support::FakeBackend::storageID, transfers));
    ASSERT_EQ(data->urls().size(), 1);
    ASSERT_EQ(scratchFolders().size(), 1);
    data->endedWithoutDrop();
    EXPECT_TRUE(scratchFolders().isEmpty());
    EXPECT_TRUE(noItemCopied(transfers, DragOutMimeData::noDropText()));
    EXPECT_TRUE(data->urls().isEmpty());
}

TEST_F(Materializing, ADropTargetLeavingAfterItGotTheFileChangesNothing)
{
    const std::uint32_t handle = fake->addFile(QStringLiteral("1.xml"), "<a/>");
    std::unique_ptr<DragOutMimeData> data(DragOut::mimeData(fake->object(handle), Support::FakeBackend::storageID, transfers));
    const QList<QUrl> urls = data->urls();
    ASSERT_EQ(urls.size(), 1);
    data->dropFinished();
    data.reset();
    EXPECT_TRUE(QFileInfo::exists(urls[0].toLocalFile()));
    ASSERT_EQ(transfers.entries().size(), 1u);
    EXPECT_EQ(transfers.entries()[0].state, TransferEntry::State::finished());
}

TEST_F(DragOutTest, DirectSaveTakesOnlyALocalFolderAndAPlainName)
{
    QDir(temporary.path()).mkpath(QStringLiteral("in"));
    const QByteArray in = QUrl::fromLocalFile(temporary.path() + QStringLiteral("/in")).toEncoded();
    const QByteArray host = QSysInfo::machineHostName().toUtf8();
    const std::pair<QByteArray, bool> cases[] = {
        {in + "/a.txt", true},
        {in + "/a%20b.txt", true},
        {"file://localhost" + QUrl::fromLocalFile(temporary.path() + QStringLiteral("/in")).path().toUtf8() + "/a", true},
        {"file://" + host + QUrl::fromLocalFile(temporary.path() + QStringLiteral("/in")).path().toUtf8() + "/a", true},
        {in + "/", false},
        {in + "/.", false},
        {in + "/..", false},
        {in + "/%2E%2E", false},
        {in + "/a%2Fb", false},
        {in + "/a%00b", false},
        {in + "/missing/a.txt", false},
        {in + "/a.txt?x=1", false},
        {"file://elsewhere.example" + QUrl::fromLocalFile(temporary.path()).path().toUtf8() + "/in/a", false},
        {"http://example.org/a.txt", false},
        {"in/a.txt", false},
        {"", false},
        {"F", false},
    };
    for (const auto& [address, usable] : cases) {
        const std::optional<QString> folder = DragOut::directSaveFolder(address);
        EXPECT_EQ(folder.has_value(), usable) << address.toStdString();
        if (folder && usable) {
            EXPECT_EQ(*folder, temporary.path() + QStringLiteral("/in")) << address.toStdString();
        }
    }
}

TEST_F(Materializing, ADirectSaveDownloadsIntoTheTargetsFolderAsABatchOfItsOwn)
{
    const std::uint32_t handle = fake->addFile(QStringLiteral("notes.txt"), "the phone's notes");
    const QString folder = temporary.path() + QStringLiteral("/saved");
    ASSERT_TRUE(QDir().mkpath(folder));
    std::unique_ptr<DragOutMimeData> data(DragOut::mimeData(fake->object(handle), Support::FakeBackend::storageID, transfers));
    EXPECT_FALSE(data->hasFormat(DragOutMimeData::directSave)) << "offered without a way to read the address";
    data->offerDirectSave([&]() -> std::optional<QByteArray> {
        return QUrl::fromLocalFile(folder + QStringLiteral("/notes.txt")).toEncoded();
    });
    EXPECT_EQ(data->formats(), (QStringList{DragOutMimeData::uriList, DragOutMimeData::directSave}));

    EXPECT_EQ(data->data(DragOutMimeData::directSave), QByteArray("S"));
    EXPECT_EQ(data->data(DragOutMimeData::directSave), QByteArray("S"));
    ASSERT_TRUE(Support::spinUntil([&] { return transfers.isPresented() && !transfers.isRunning(); }));
    QFile copy(folder + QStringLiteral("/notes.txt"));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), QByteArray("the phone's notes"));
    ASSERT_EQ(transfers.entries().size(), 1u) << "asked twice, downloaded once";
    EXPECT_EQ(transfers.entries()[0].state, TransferEntry::State::finished());
    EXPECT_EQ(transfers.destinationLabel(), QStringLiteral("saved"));
    EXPECT_TRUE(scratchFolders().isEmpty());
}

TEST_F(Materializing, ADirectSaveThatCannotBeginSaysSo)
{
    const std::uint32_t handle = fake->addFile(QStringLiteral("notes.txt"), "the phone's notes");
    const std::uint32_t busy = fake->addFile(QStringLiteral("busy.txt"), "x");
    const QByteArray here = QUrl::fromLocalFile(temporary.path() + QStringLiteral("/notes.txt")).toEncoded();
    const auto ask = [&](std::optional<QByteArray> address) {
        std::unique_ptr<DragOutMimeData> data(
            DragOut::mimeData(fake->object(handle), Support::FakeBackend::storageID, transfers));
        data->offerDirectSave([address] { return address; });
        return data->data(DragOutMimeData::directSave);
    };
    EXPECT_EQ(ask(std::nullopt), QByteArray("F")) << "no address";
    EXPECT_EQ(ask(QByteArray("http://example.org/notes.txt")), QByteArray("F"));
    const auto hold = fake->holdOn(Operation::deleteObject);
    transfers.enqueueDelete({fake->object(busy)}, Support::FakeBackend::storageID, QStringLiteral("here"));
    ASSERT_TRUE(Support::spinUntil([&] { return hold->isWaiting(); }));
    EXPECT_EQ(ask(here), QByteArray("E")) << "while another batch runs";
    hold->release();
    ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }));
    Support::drainEvents();
    EXPECT_EQ(transfers.entries().size(), 1u) << "nothing was downloaded";
    EXPECT_FALSE(QFileInfo::exists(temporary.path() + QStringLiteral("/notes.txt")));
}

} // namespace
