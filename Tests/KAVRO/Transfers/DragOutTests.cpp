/*
 * Tests dragging phone objects out to the desktop: the type and name promised for each object, the
 * private scratch folders that copies are fetched into, and how DragOutMimeData answers a drop
 * target by path, by promised path while the drag moves, or by direct save. Which formats are
 * offered depends on the object's size and on the download rate last measured for that phone, and
 * copies left after a drop stay for a time set by a virtual clock, by reads and by a shared size
 * limit. DragOutTest points TMPDIR and XDG_CACHE_HOME into a temporary folder and installs the
 * Linux file types, so the scratch root is <temporary>/cache/kavro/drag-out. Materializing adds a
 * fake back end and a transfer manager and lets any download end before they go.
 */
#include "KAVRO/Transfers/DragOut.h"

#include "KAVRO/Transfers/DownloadRate.h"
#include "KAVRO/Transfers/DragOutMimeData.h"
#include "KAVRO/Transfers/ScratchFiles.h"
#include "KAVRO/Transfers/TransferManager.h"

#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"
#include "Platform/Clock/VirtualClock.h"
#include "Platform/FileTypes/LinuxFileTypes.h"
#include "Support/FakeBackend.h"
#include "Support/FakeClock.h"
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
#include <chrono>
#include <cmath>
#include <functional>

#include <sys/stat.h>

using namespace KAVRO;
using Ferrolan::MTPError;
using Ferrolan::MTPObject;
using Operation = Support::FakeBackend::Operation;
using namespace std::chrono_literals;

namespace {

// A ten-byte file in the root whose name alone varies between rows.
MTPObject file(const QString& name)
{
    return MTPObject(1, 1, 0x3000, 10, Ferrolan::MTPRootHandle, name, std::nullopt);
}

// The association format marks the object as a folder; its size is 0.
MTPObject folder(const QString& name)
{
    return MTPObject(2, 1, Ferrolan::MTPFormat::association, 0, Ferrolan::MTPRootHandle, name, std::nullopt);
}

class DragOutTest : public ::testing::Test {
protected:
    QStringList scratchFolders() const
    {
        // Lists the scratch root's entries whose names begin with the scratch prefix; calling
        // scratchRoot also makes the root if it is missing.
        return QDir(DragOut::scratchRoot()).entryList({DragOut::scratchPrefix + QLatin1Char('*')}, QDir::AllEntries);
    }

    // The file types in use, made current for the test by installedTypes.
    Platform::LinuxFileTypes types;
    Support::ScopedCurrent<Platform::FileTypes> installedTypes{types};
    QTemporaryDir temporary;
    // Declared after temporary, whose path they read, so the folder exists when they are
    // initialized.
    Support::ScopedVariable tmpdir{"TMPDIR", temporary.path().toUtf8()};
    Support::ScopedVariable cacheHome{"XDG_CACHE_HOME", (temporary.path() + QStringLiteral("/cache")).toUtf8()};
};

// One row: a file name, the type identifier it must be promised as, and the suggested name without
// extension.
struct Promised {
    const char* name;
    const char* identifier;
    const char* suggestedName;
};

TEST_F(DragOutTest, PromisesTypeAndNameAndTheNameComesBackUnchanged)
{
    // An extension is dropped from the suggested name only when it is the type's preferred one in
    // the same letter case; otherwise the type is public.data and the name stays whole. Only the
    // last extension counts: archive.tar.gz is promised as a gzip archive named archive.tar.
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
    // Whatever the suggested name dropped, the name the file finally gets is the phone's own,
    // unchanged.
    for (const char* name : {"1.xml", "photo.jpg", "photo.jpeg", "clip.mp4", "notes.txt", "中文文件.png",
                             "archive.tar.gz", "app.apk", "noextension", "A.XML", "file.with.dots.txt",
                             "screenshot.HEIC", "data"})
        EXPECT_EQ(DragOut::resultingFileName(file(QString::fromUtf8(name))), QString::fromUtf8(name)) << name;

    // A dot in a folder's name never makes it a typed file.
    EXPECT_EQ(DragOut::promise(folder(QStringLiteral("DCIM.old"))).type.identifier, "public.folder");
    EXPECT_EQ(DragOut::resultingFileName(folder(QStringLiteral("DCIM.old"))), QStringLiteral("DCIM.old"));
}

TEST_F(DragOutTest, TheDragOffersTheSuggestedNameAndTheTypeIdentifier)
{
    TransferManager transfers(std::make_shared<Support::FakeBackend>());
    // Building the drag's data with a fake back end that has no objects; hasUrls must not start a
    // download.
    std::unique_ptr<DragOutMimeData> data(DragOut::mimeData(file(QStringLiteral("1.xml")), 1, transfers));
    EXPECT_EQ(data->suggestedName(), QStringLiteral("1"));
    EXPECT_EQ(data->registeredTypeIdentifiers(), QStringList{QStringLiteral("public.xml")});
    EXPECT_TRUE(data->hasUrls());
    EXPECT_FALSE(transfers.isPresented()) << "nothing is downloaded until a drop target asks";
}

TEST_F(DragOutTest, TheScratchRootIsTheUsersAlone)
{
    const QString root = DragOut::scratchRoot();
    // The root follows XDG_CACHE_HOME, with kavro and drag-out below it.
    EXPECT_EQ(root, temporary.path() + QStringLiteral("/cache/kavro/drag-out"));
    // Both the root and its parent kavro folder must be owner-only; the 07777 mask keeps the
    // setuid, setgid and sticky bits as well as the permission bits.
    for (const QString& folder : {root, QFileInfo(root).path()}) {
        struct stat attributes {};
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &attributes), 0);
        EXPECT_EQ(attributes.st_mode & 07777, 0700u) << folder.toStdString();
    }
    ::chmod(QFile::encodeName(root).constData(), 0755);
    DragOut::scratchRoot();
    struct stat attributes {};
    ASSERT_EQ(::stat(QFile::encodeName(root).constData(), &attributes), 0);
    EXPECT_EQ(attributes.st_mode & 07777, 0700u) << "a widened folder is narrowed again";
}

// Another user's: owned by nobody when the test may give it away (as root),
// else only open to everyone.
void giveAway(const QString& path)
{
    ::chmod(QFile::encodeName(path).constData(), 0777);
    // Changing the owner needs root; lchown changes a link itself rather than what it points to.
    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    }
}

struct TakenCase {
    const char* what;
    // Lays what another user made before the program ran: under `shared`,
    // the shared temporary folder, with `elsewhere` a folder of theirs.
    void (*lay)(const QString& shared, const QString& elsewhere);
};

// Runs the test once per TakenCase in the instantiation below.
class TakenName : public DragOutTest, public ::testing::WithParamInterface<TakenCase> {};

TEST_P(TakenName, AScratchNameAnotherUserTookInTheSharedTemporaryFolderStopsNoDrag)
{
    // shared stands in for the system temporary folder: sticky and open to all, and named by
    // TMPDIR for this test.
    const QString shared = temporary.path() + QStringLiteral("/shared");
    const QString elsewhere = temporary.path() + QStringLiteral("/theirs");
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ::chmod(QFile::encodeName(shared).constData(), 01777);
    const Support::ScopedVariable sharedTmp("TMPDIR", QFile::encodeName(shared));
    GetParam().lay(shared, elsewhere);
    // The name a copy would get if it were placed in the shared folder by user ID.
    const QString predictable = shared + QStringLiteral("/kavro-drag-out-%1").arg(::getuid());
    // Mode, owner and listing of a path, read with lstat so a link is described as itself and not
    // followed.
    const auto lookOf = [](const QString& path) {
        struct stat attributes {};
        ::lstat(QFile::encodeName(path).constData(), &attributes);
        return std::tuple(attributes.st_mode, attributes.st_uid, QDir(path).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot));
    };
    // Snapshot of the other user's things, compared after the drag to prove they were left alone.
    const auto before = std::pair(lookOf(predictable), lookOf(elsewhere));

    // A quick row dragged onto a target that takes its path, then the quit.
    const auto fake = std::make_shared<Support::FakeBackend>();
    TransferManager transfers(fake);
    const std::uint32_t handle = fake->addFile(QStringLiteral("notes.bin"), "the phone's notes");
    std::unique_ptr<DragOutMimeData> data(DragOut::mimeData(fake->object(handle), Support::FakeBackend::storageID, transfers));
    const QList<QUrl> urls = data->urls();
    ASSERT_EQ(urls.size(), 1) << "the drag by path failed";
    QFile copy(urls[0].toLocalFile());
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), QByteArray("the phone's notes"));
    // The copy must live in the user's own cache, not in the shared folder.
    EXPECT_FALSE(urls[0].toLocalFile().startsWith(shared)) << "the copy lies where anyone may take its folder's name";
    data.reset();
    // Removing every scratch folder at quit must remove the copy and must not reach into the other
    // user's folder or link.
    DragOut::removeAllScratch();
    EXPECT_FALSE(QFileInfo::exists(urls[0].toLocalFile()));
    EXPECT_EQ(std::pair(lookOf(predictable), lookOf(elsewhere)), before) << "what the other user made was touched";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakenName,
    ::testing::Values(
        TakenCase{"their folder open to all",
                  [](const QString& shared, const QString&) {
                      // A folder open to all at the predictable name, with a subfolder, both given
                      // away.
                      const QString taken = shared + QStringLiteral("/kavro-drag-out-%1").arg(::getuid());
                      ASSERT_TRUE(QDir().mkpath(taken + QStringLiteral("/KAVRO-drag-theirs")));
                      giveAway(taken + QStringLiteral("/KAVRO-drag-theirs"));
                      giveAway(taken);
                  }},
        TakenCase{"their link to a folder of theirs", [](const QString& shared, const QString& elsewhere) {
                      // A link at the predictable name pointing into the other user's folder.
                      ASSERT_TRUE(QDir().mkpath(elsewhere + QStringLiteral("/KAVRO-drag-theirs")));
                      ASSERT_TRUE(QFile::link(elsewhere,
                                              shared + QStringLiteral("/kavro-drag-out-%1").arg(::getuid())));
                      giveAway(elsewhere);
                  }}),
    [](const auto& info) { return info.index == 0 ? std::string("Folder") : std::string("Link"); });

TEST_F(DragOutTest, ACacheFolderOthersCanWriteInOrALinkInOurPathIsRefused)
{
    const QString cache = temporary.path() + QStringLiteral("/cache");
    const QString elsewhere = temporary.path() + QStringLiteral("/theirs");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    // Each case lays one thing in the cache path that must make the scratch root unusable.
    struct Refused {
        const char* what;
        std::function<void()> lay;
    };
    const Refused cases[] = {
        {"a cache folder anyone can write in", [&] {
             ASSERT_TRUE(QDir().mkpath(cache));
             ::chmod(QFile::encodeName(cache).constData(), 0777);
         }},
        {"a link in place of the app's folder", [&] {
             ASSERT_TRUE(QDir().mkpath(cache));
             ASSERT_TRUE(QFile::link(elsewhere, cache + QStringLiteral("/kavro")));
         }},
        {"a link in place of the scratch root", [&] {
             ASSERT_TRUE(QDir().mkpath(cache + QStringLiteral("/kavro")));
             ASSERT_TRUE(QFile::link(elsewhere, cache + QStringLiteral("/kavro/drag-out")));
         }},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from an empty slate, accepting either a removal that worked or a cache
        // that was not there.
        ASSERT_TRUE(QDir(cache).removeRecursively() || !QFileInfo::exists(cache));
        c.lay();
        // Both entry points refuse with system_error rather than make anything through the laid
        // path.
        EXPECT_THROW(DragOut::scratchRoot(), std::system_error);
        EXPECT_THROW(DragOut::newScratchFolder(), std::system_error);
        EXPECT_TRUE(QDir(elsewhere).isEmpty()) << "something was made through the link";
    }
    // Only root can give the app folder to another owner; then it must be refused as well.
    if (::geteuid() == 0) {
        ASSERT_TRUE(QDir(cache).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(cache + QStringLiteral("/kavro")));
        ASSERT_EQ(::chown(QFile::encodeName(cache + QStringLiteral("/kavro")).constData(), 65534, 65534), 0);
        EXPECT_THROW(DragOut::scratchRoot(), std::system_error) << "another user's app folder";
    }
}

TEST_F(DragOutTest, ScratchFoldersGoUnlessARunningProgramHoldsThem)
{
    const QDir root(DragOut::scratchRoot());
    // Left by runs that ended: a copy, an empty folder, a link to elsewhere.
    ASSERT_TRUE(root.mkpath(DragOut::scratchPrefix + QStringLiteral("left/inside")));
    ASSERT_TRUE(ScratchFiles::write(root.filePath(DragOut::scratchPrefix + QStringLiteral("left/inside/copy.bin")), "x"));
    ASSERT_TRUE(root.mkpath(DragOut::scratchPrefix + QStringLiteral("empty")));
    ASSERT_TRUE(QFile::link(temporary.path(), root.filePath(DragOut::scratchPrefix + QStringLiteral("link"))));
    // Another program's, held while it runs, and what is not a scratch folder.
    ASSERT_TRUE(root.mkpath(DragOut::scratchPrefix + QStringLiteral("running")));
    // Kept in an optional so the hold can be released halfway through with reset.
    std::optional<ScratchFiles::FolderHold> running(std::in_place,
                                                    root.filePath(DragOut::scratchPrefix + QStringLiteral("running")));
    ASSERT_TRUE(root.mkpath(QStringLiteral("other")));
    const auto entries = [&] { return root.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name); };

    // As the program starts, and again with each drag's new folder.
    DragOut::removeLeftScratch();
    const QString own = DragOut::newScratchFolder();
    DragOut::removeLeftScratch();
    EXPECT_EQ(entries(), (QStringList{QFileInfo(own).fileName(), DragOut::scratchPrefix + QStringLiteral("running"),
                                      QStringLiteral("other")}));
    // The link is removed as a link; the folder it points to survives.
    EXPECT_TRUE(QFileInfo(temporary.path()).isDir()) << "the link was followed";

    // As the program quits: its own go too, held or waiting for their drop's end.
    DragOut::removeAfterDrop(own);
    DragOut::removeAllScratch();
    EXPECT_EQ(entries(), (QStringList{DragOut::scratchPrefix + QStringLiteral("running"), QStringLiteral("other")}));
    // With the hold released and the only foreign entry gone, the last sweep empties the root and
    // removes it too.
    running.reset();
    ASSERT_TRUE(root.rmdir(QStringLiteral("other")));
    DragOut::removeAllScratch();
    EXPECT_FALSE(QFileInfo::exists(root.path())) << "the empty folder of the scratch folders stayed";
}

class Materializing : public DragOutTest {
protected:
    ~Materializing() override
    {
        // A test stopped early still lets its download end here: left to a
        // later test's event loop, it would resume into a back end and a
        // manager that are gone.
        transfers.cancel();
        // Waits for the cancelled download to stop, then drains the event loop so nothing resumes
        // after fake and transfers are destroyed.
        EXPECT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }, 60));
        Support::drainEvents();
    }

    // Declared before transfers, which is built from it.
    std::shared_ptr<Support::FakeBackend> fake = std::make_shared<Support::FakeBackend>();
    TransferManager transfers{fake};
};

TEST_F(Materializing, AFileArrivesInAFreshScratchFolderEachTime)
{
    const std::uint32_t handle = fake->addFile(QStringLiteral("a.txt"), "hello");
    // Two materializations of one object go to two distinct scratch folders, each holding a full
    // copy.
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
    // A folder with no children still arrives as a directory named after the object.
    const std::uint32_t handle = fake->addFolder(Support::FakeBackend::root, QStringLiteral("Empty"));
    const QString path = runUntilDone(DragOut::materialize(fake->object(handle), Support::FakeBackend::storageID, transfers));
    EXPECT_TRUE(QFileInfo(path).isDir());
    EXPECT_EQ(QFileInfo(path).fileName(), QStringLiteral("Empty"));
}

TEST_F(Materializing, AFailedDownloadRemovesItsScratchFolder)
{
    const std::uint32_t handle = fake->addFile(QStringLiteral("a.txt"), "hello");
    // Every download on the fake fails with a USB error; materialize rethrows it and the scratch
    // folder it made is removed.
    fake->failOn(Operation::download, std::make_exception_ptr(MTPError::usb(QStringLiteral("broken"))));
    EXPECT_THROW(runUntilDone(DragOut::materialize(fake->object(handle), Support::FakeBackend::storageID, transfers)),
                 MTPError);
    EXPECT_TRUE(scratchFolders().isEmpty());
}

TEST_F(Materializing, ARunningBatchRefusesTheDragAndLeavesNoScratchFolder)
{
    const std::uint32_t busy = fake->addFile(QStringLiteral("busy.txt"), "x");
    const std::uint32_t handle = fake->addFile(QStringLiteral("a.txt"), "hello");
    // Parks the delete so the batch stays running while the drag asks for its file.
    const auto hold = fake->holdOn(Operation::deleteObject);
    transfers.enqueueDelete({fake->object(busy)}, Support::FakeBackend::storageID, QStringLiteral("here"));
    ASSERT_TRUE(Support::spinUntil([&] { return hold->isWaiting(); }));
    try {
        runUntilDone(DragOut::materialize(fake->object(handle), Support::FakeBackend::storageID, transfers));
        ADD_FAILURE() << "the drag was accepted";
    } catch (const MTPError& error) {
        // The drag is refused with a USB error carrying the busy text.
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
    // A detached coroutine stores the materialized path into the shared optional once the held
    // download ends.
    [](Task<QString> running, std::shared_ptr<std::optional<QString>> into) -> Task<void> {
        *into = co_await running;
    }(DragOut::materialize(fake->object(handle), Support::FakeBackend::storageID, transfers), copy)
        .detach();
    ASSERT_TRUE(Support::spinUntil([&] { return hold->isWaiting(); }));
    // The running drag's scratch folder is the only one at this point.
    ASSERT_EQ(scratchFolders().size(), 1);

    const QDir running(QDir(DragOut::scratchRoot()).filePath(scratchFolders().front()));
    // Making a second drag's folder sweeps leftovers, and it must not take the folder of a
    // download still in progress.
    const QString second = DragOut::newScratchFolder();
    EXPECT_TRUE(running.exists()) << "the sweep of a second drag took the running one's folder";
    // Removed at once so later counts see only the running drag's folder.
    DragOut::removeScratch(second);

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
    // Asking for urls fetches the file into a scratch folder under the phone's name.
    const QList<QUrl> urls = data->urls();
    ASSERT_EQ(urls.size(), 1);
    EXPECT_EQ(QFileInfo(urls[0].toLocalFile()).fileName(), QStringLiteral("1.xml"));
    // A second request reuses the fetched copy: still one scratch folder.
    EXPECT_EQ(data->urls(), urls) << "the same drop gets the same file";
    EXPECT_EQ(scratchFolders().size(), 1);
}

// While the drop target waits for the file (inside the request's own event
// loop), `meanwhile` runs once the download is under way, and it goes on.
QList<QUrl> askWhileDownloading(DragOutMimeData& data, const std::shared_ptr<Support::FakeBackend::Hold>& hold,
                                const std::function<void()>& meanwhile)
{
    // Polls every 5 ms on the event loop that urls() runs while it waits; the timer lives on this
    // frame, which outlasts that wait.
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!hold->isWaiting())
            return;
        // Stopped before calling meanwhile, so meanwhile runs once; releasing the hold afterwards
        // lets the download go on.
        poll.stop();
        meanwhile();
        hold->release();
    });
    poll.start();
    return data.urls();
}

bool noItemCopied(const TransferManager& transfers, const QString& reason)
{
    // True only for a non-empty list where every entry failed with this reason; with no entries at
    // all it is false.
    return !transfers.entries().empty()
        && std::all_of(transfers.entries().begin(), transfers.entries().end(), [&](const TransferEntry& entry) {
               return entry.state == TransferEntry::State::failed(reason);
           });
}

TEST_F(Materializing, WhileTheDragMovesATargetIsToldWhereTheFileWillBeAndNothingIsFetched)
{
    const std::uint32_t handle = fake->addFile(QStringLiteral("1.xml"), "<a/>");
    // Runs once with a drop and once without, on the same back-end file.
    for (const bool dropped : {true, false}) {
        SCOPED_TRACE(dropped ? "dropped" : "not dropped");
        std::unique_ptr<DragOutMimeData> data(
            DragOut::mimeData(fake->object(handle), Support::FakeBackend::storageID, transfers));
        // While the drag moves, urls give a promised path; nothing is downloaded and the file does
        // not exist yet, though it already has the phone's name.
        data->dragStarted();
        const QList<QUrl> promised = data->urls();
        ASSERT_EQ(promised.size(), 1);
        EXPECT_EQ(data->urls(), promised);
        Support::drainEvents();
        EXPECT_FALSE(transfers.isRunning());
        EXPECT_FALSE(QFileInfo::exists(promised[0].toLocalFile()));
        EXPECT_EQ(QFileInfo(promised[0].toLocalFile()).fileName(), QStringLiteral("1.xml"));

        // CopyAction counts as a drop and fetches into the promised path; IgnoreAction removes the
        // promise's folder and leaves urls empty.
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
    // The failure text every entry of the batch must carry afterwards.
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
        // Raw pointer to the data, since data itself may be released during the request.
        DragOutMimeData* asked = data.get();
        const auto hold = fake->holdOn(Operation::download);
        // The drop ends while the download is held; the request then returns no url.
        const QList<QUrl> urls = askWhileDownloading(*asked, hold, [&] { c.end(data); });
        EXPECT_TRUE(urls.isEmpty());
        ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }));
        Support::drainEvents();
        // Each entry is marked failed with the case's reason rather than counted as copied, and
        // the scratch folder is gone.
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
    // Ending without a drop after the copy was fetched removes the copy, marks the entry failed
    // and empties later requests.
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
    // Finishing the drop and then destroying the drag's data both leave the copy in place and the
    // entry finished.
    data->dropFinished();
    data.reset();
    EXPECT_TRUE(QFileInfo::exists(urls[0].toLocalFile()));
    ASSERT_EQ(transfers.entries().size(), 1u);
    EXPECT_EQ(transfers.entries()[0].state, TransferEntry::State::finished());
}

TEST_F(DragOutTest, DirectSaveTakesOnlyALocalFolderAndAPlainName)
{
    // in/deep exists so a link can point into it and the missing-folder case has a real parent.
    QDir(temporary.path()).mkpath(QStringLiteral("in/deep"));
    const QString inPath = temporary.path() + QStringLiteral("/in");
    // A link whose ".." is another folder than its text's: <temporary>/link/.. is <temporary>/in.
    ASSERT_TRUE(QFile::link(inPath + QStringLiteral("/deep"), temporary.path() + QStringLiteral("/link")));
    // File URLs of in and of the temporary folder, percent-encoded as a target would send them.
    const QByteArray in = QUrl::fromLocalFile(inPath).toEncoded();
    const QByteArray top = QUrl::fromLocalFile(temporary.path()).toEncoded();
    // The machine's own host name and localhost both name this machine.
    const QByteArray host = QSysInfo::machineHostName().toUtf8();
    const QByteArray inAsPath = QUrl::fromLocalFile(inPath).path().toUtf8();
    struct Address {
        QByteArray address;
        // The name written in the folder "in"; none: refused.
        std::optional<QString> name;
    };
    // Accepted: a plain name, percent-decoded, in an existing local folder. Refused: empty or dot
    // names, an encoded slash or NUL, a missing folder, a query, any "." or ".." segment even
    // encoded, an encoded slash joining segments, another host, another scheme, a relative path,
    // an empty address and "F".
    const Address cases[] = {
        {in + "/a.txt", QStringLiteral("a.txt")},
        {in + "/a%20b.txt", QStringLiteral("a b.txt")},
        {in + "/%E4%B8%AD%E6%96%87.png", QStringLiteral("中文.png")},
        {"file://localhost" + inAsPath + "/a", QStringLiteral("a")},
        {"file://" + host + inAsPath + "/a", QStringLiteral("a")},
        {in + "/", std::nullopt},
        {in + "/.", std::nullopt},
        {in + "/..", std::nullopt},
        {in + "/%2E%2E", std::nullopt},
        {in + "/a%2Fb", std::nullopt},
        {in + "/a%00b", std::nullopt},
        {in + "/missing/a.txt", std::nullopt},
        {in + "/a.txt?x=1", std::nullopt},
        // Folders named "." or "..", which text and the kernel resolve apart.
        {in + "/deep/../a.txt", std::nullopt},
        {in + "/./a.txt", std::nullopt},
        {in + "/deep/%2E%2E/a.txt", std::nullopt},
        {top + "/link/../a.txt", std::nullopt},
        {in + "%2Fdeep/a.txt", std::nullopt},
        {"file://elsewhere.example" + QUrl::fromLocalFile(temporary.path()).path().toUtf8() + "/in/a", std::nullopt},
        {"http://example.org/a.txt", std::nullopt},
        {"in/a.txt", std::nullopt},
        {"", std::nullopt},
        {"F", std::nullopt},
    };
    for (const Address& c : cases) {
        const std::optional<DragOut::DirectSaveTarget> target = DragOut::directSaveTarget(c.address);
        EXPECT_EQ(target.has_value(), c.name.has_value()) << c.address.toStdString();
        if (target && c.name) {
            // Compared as canonical paths, so another spelling of the same folder still passes.
            EXPECT_EQ(QFileInfo(target->folder).canonicalFilePath(), QFileInfo(inPath).canonicalFilePath())
                << c.address.toStdString();
            EXPECT_EQ(target->name, *c.name) << c.address.toStdString();
        }
    }
}

TEST_F(Materializing, ADirectSaveDownloadsIntoTheTargetsFolderAsABatchOfItsOwn)
{
    const std::uint32_t handle = fake->addFile(QStringLiteral("notes.txt"), "the phone's notes");
    const QString folder = temporary.path() + QStringLiteral("/saved");
    ASSERT_TRUE(QDir().mkpath(folder));
    std::unique_ptr<DragOutMimeData> data(DragOut::mimeData(fake->object(handle), Support::FakeBackend::storageID, transfers));
    // direct save is not offered until offerDirectSave supplies a way to read the target's
    // address.
    EXPECT_FALSE(data->hasFormat(DragOutMimeData::directSave)) << "offered without a way to read the address";
    // The target names the file as its user wants it.
    data->offerDirectSave([&]() -> std::optional<QByteArray> {
        return QUrl::fromLocalFile(folder + QStringLiteral("/notes from the phone.txt")).toEncoded();
    });
    EXPECT_EQ(data->formats(), (QStringList{DragOutMimeData::uriList, DragOutMimeData::directSave}));

    // The answer "S" means the save began; asked again it answers "S" without a second download,
    // as the entry count shows.
    EXPECT_EQ(data->data(DragOutMimeData::directSave), QByteArray("S"));
    EXPECT_EQ(data->data(DragOutMimeData::directSave), QByteArray("S"));
    ASSERT_TRUE(Support::spinUntil([&] { return transfers.isPresented() && !transfers.isRunning(); }));
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/notes.txt"))) << "written under the phone's name";
    QFile copy(folder + QStringLiteral("/notes from the phone.txt"));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), QByteArray("the phone's notes"));
    ASSERT_EQ(transfers.entries().size(), 1u) << "asked twice, downloaded once";
    EXPECT_EQ(transfers.entries()[0].state, TransferEntry::State::finished());
    // The batch is labelled with the target folder's name; no scratch folder is used.
    EXPECT_EQ(transfers.destinationLabel(), QStringLiteral("saved"));
    EXPECT_TRUE(scratchFolders().isEmpty());
}

TEST_F(Materializing, ADirectSaveThatCannotBeginSaysSo)
{
    const std::uint32_t handle = fake->addFile(QStringLiteral("notes.txt"), "the phone's notes");
    const std::uint32_t busy = fake->addFile(QStringLiteral("busy.txt"), "x");
    const QByteArray here = QUrl::fromLocalFile(temporary.path() + QStringLiteral("/notes.txt")).toEncoded();
    // Each ask builds new drag data, offers the given address and reads the direct save answer.
    const auto ask = [&](std::optional<QByteArray> address) {
        std::unique_ptr<DragOutMimeData> data(
            DragOut::mimeData(fake->object(handle), Support::FakeBackend::storageID, transfers));
        data->offerDirectSave([address] { return address; });
        return data->data(DragOutMimeData::directSave);
    };
    // "F" for no address, a non-file address or a path with a ".." segment.
    EXPECT_EQ(ask(std::nullopt), QByteArray("F")) << "no address";
    EXPECT_EQ(ask(QByteArray("http://example.org/notes.txt")), QByteArray("F"));
    EXPECT_EQ(ask(QUrl::fromLocalFile(temporary.path()).toEncoded() + "/../notes.txt"), QByteArray("F"));
    const auto hold = fake->holdOn(Operation::deleteObject);
    transfers.enqueueDelete({fake->object(busy)}, Support::FakeBackend::storageID, QStringLiteral("here"));
    ASSERT_TRUE(Support::spinUntil([&] { return hold->isWaiting(); }));
    // "E" while another batch is running, so the save cannot begin.
    EXPECT_EQ(ask(here), QByteArray("E")) << "while another batch runs";
    hold->release();
    ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }));
    Support::drainEvents();
    // The only entry is the delete batch's; nothing was downloaded.
    EXPECT_EQ(transfers.entries().size(), 1u) << "nothing was downloaded";
    EXPECT_FALSE(QFileInfo::exists(temporary.path() + QStringLiteral("/notes.txt")));
}

TEST_F(Materializing, ARefusedDirectSaveAddressIsToldUnlessTheTargetTookThePathInstead)
{
    // An address that directSaveTarget refuses, for its ".." segment.
    const QByteArray dotted = QUrl::fromLocalFile(temporary.path()).toEncoded() + "/../notes.txt";
    // 500 MB, too long to be offered by path, so direct save is all the target has.
    const MTPObject movie(7, Support::FakeBackend::storageID, 0x300B, 500'000'000, Ferrolan::MTPRootHandle,
                          QStringLiteral("movie.mp4"), std::nullopt);
    const MTPObject notes = fake->object(fake->addFile(QStringLiteral("notes.txt"), "the phone's notes"));
    struct Refusal {
        const char* what;
        MTPObject object;
        bool fallsBackToThePath;
        QStringList told;
    };
    const Refusal cases[] = {
        {"a long file, offered by direct save alone", movie, false, {DragOutMimeData::unusableAddressText()}},
        {"a quick file whose target then asks for its path", notes, true, {}},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<DragOutMimeData> data(DragOut::mimeData(c.object, Support::FakeBackend::storageID, transfers));
        QStringList told;
        // Records every reason the drag reports through loadFailed.
        QObject::connect(data.get(), &DragOutMimeData::loadFailed, [&](const QString& reason) { told.append(reason); });
        data->offerDirectSave([&] { return std::optional<QByteArray>(dotted); });
        data->dragEnded(Qt::CopyAction);
        // The refusal answers "F" at once, but is reported only once the drop has finished.
        EXPECT_EQ(data->data(DragOutMimeData::directSave), QByteArray("F"));
        if (c.fallsBackToThePath) {
            EXPECT_EQ(data->urls().size(), 1);
        }
        EXPECT_TRUE(told.isEmpty()) << "told before the drop ended";
        data->dropFinished();
        // Reported only when the target did not take the path instead.
        EXPECT_EQ(told, c.told);
        // Nothing appeared where the ".." address would resolve, in the temporary folder's parent.
        EXPECT_FALSE(QFileInfo::exists(QFileInfo(temporary.path()).path() + QStringLiteral("/notes.txt")));
        ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }));
    }
}

TEST(DragOutOffer, ThePathIsOfferedOnlyForAFileThatComesOffQuickly)
{
    constexpr std::uint64_t megabyte = 1000 * 1000;
    constexpr double mebibytePerSecond = 1024 * 1024;
    struct Offer {
        const char* what;
        std::optional<std::uint64_t> size;
        std::optional<double> bytesPerSecond;
        bool path;
    };
    // Without a measured rate, 2 MB is offered by path and 4 MB is not. At 1 MiB/s, 1 MB takes
    // about 0.95 s and is offered; 3 MB takes about 2.9 s and is not. At 30e6 B/s, 40 MB takes
    // about 1.3 s and is offered; 120 MB takes 4 s and is not. A zero rate counts as not measured,
    // an empty file is always offered, and a folder of unknown size never is.
    const Offer table[] = {
        {"a photo before anything was downloaded", 2 * megabyte, std::nullopt, true},
        {"a short clip before anything was downloaded", 4 * megabyte, std::nullopt, false},
        {"1 MB from a slow phone", megabyte, mebibytePerSecond, true},
        {"3 MB from a slow phone", 3 * megabyte, mebibytePerSecond, false},
        {"60 MB from a slow phone", 60 * megabyte, mebibytePerSecond, false},
        {"40 MB over USB 2", 40 * megabyte, 30e6, true},
        {"120 MB over USB 2", 120 * megabyte, 30e6, false},
        {"4 GB over USB 3", 4000 * megabyte, 300e6, false},
        {"an empty file from a phone barely moving", 0, 1.0, true},
        {"a rate of nothing, as not measured", 2 * megabyte, 0.0, true},
        {"a folder, whose size is not known", std::nullopt, 300e6, false},
    };
    for (const Offer& row : table) {
        const QStringList offered = row.path ? QStringList{DragOutMimeData::uriList, DragOutMimeData::directSave}
                                             : QStringList{DragOutMimeData::directSave};
        EXPECT_EQ(DragOutMimeData::offeredFormats(row.size, row.bytesPerSecond), offered) << row.what;
    }
}

TEST_F(Materializing, ALongFilesDragOffersOnlyDirectSaveAndNeverFetchesByPath)
{
    const MTPObject movie(7, Support::FakeBackend::storageID, 0x300B, 500'000'000, Ferrolan::MTPRootHandle,
                          QStringLiteral("movie.mp4"), std::nullopt);
    std::unique_ptr<DragOutMimeData> data(DragOut::mimeData(movie, Support::FakeBackend::storageID, transfers));
    // Without a direct save offer the path is the only format, even for 500 MB.
    EXPECT_EQ(data->formats(), QStringList{DragOutMimeData::uriList}) << "without direct save the path is all there is";
    data->offerDirectSave([] { return std::optional<QByteArray>(); });
    // Once direct save is offered, the long file drops the path, and no request fetches it at any
    // point: the back end's log stays empty.
    EXPECT_EQ(data->formats(), QStringList{DragOutMimeData::directSave});
    EXPECT_TRUE(data->offersOnlyDirectSave());
    EXPECT_FALSE(data->hasUrls());
    data->dragStarted();
    EXPECT_TRUE(data->urls().isEmpty()) << "while the drag moves";
    data->dragEnded(Qt::CopyAction);
    EXPECT_TRUE(data->urls().isEmpty()) << "after the drop";
    Support::drainEvents();
    EXPECT_FALSE(transfers.isPresented());
    EXPECT_TRUE(fake->log().isEmpty());
    EXPECT_TRUE(scratchFolders().isEmpty());
}

TEST_F(DragOutTest, TheRateTheLastDownloadFromThePhoneReachedDecides)
{
    const auto fake = std::make_shared<Support::FakeBackend>();
    Support::FakeClock clock;
    TransferManager transfers(fake, clock.clock());
    // of returns the same watcher for the same manager each time.
    const DownloadRate& rate = DownloadRate::of(transfers);
    EXPECT_EQ(&DownloadRate::of(transfers), &rate) << "one watches each engine";
    EXPECT_EQ(rate.bytesPerSecond(), std::nullopt);

    const std::uint32_t clip = fake->addFile(QStringLiteral("clip.mp4"), QByteArray(4'000'000, 'c'));
    const auto hold = fake->holdOn(Operation::download);
    transfers.enqueueDownload({fake->object(clip)}, Support::FakeBackend::storageID, temporary.path()).detach();
    ASSERT_TRUE(Support::spinUntil([&] { return hold->isWaiting(); }));
    // 2,000,000 bytes reported after two seconds on the fake clock gives 1e6 bytes per second.
    clock.advance(2s);
    EXPECT_TRUE(hold->report(2'000'000));
    Support::drainEvents();
    hold->release();
    ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }));
    EXPECT_EQ(rate.bytesPerSecond(), 1e6) << "kept after the batch";

    // Two megabytes, quick at the rate assumed before, are not at this one.
    const MTPObject photo(8, Support::FakeBackend::storageID, 0x3801, 2'000'000, Ferrolan::MTPRootHandle,
                          QStringLiteral("photo.jpg"), std::nullopt);
    // With no rate measured, 2 MB is offered by path; at the measured 1e6 B/s it takes two seconds
    // and is not.
    ASSERT_EQ(DragOutMimeData::offeredFormats(photo.size, std::nullopt).size(), 2);
    std::unique_ptr<DragOutMimeData> data(DragOut::mimeData(photo, Support::FakeBackend::storageID, transfers));
    data->offerDirectSave([] { return std::optional<QByteArray>(); });
    EXPECT_EQ(data->formats(), QStringList{DragOutMimeData::directSave});
}

TEST_F(DragOutTest, TheRateBelongsToThePhoneItWasMeasuredOn)
{
    const auto fake = std::make_shared<Support::FakeBackend>();
    Support::FakeClock clock;
    TransferManager transfers(fake, clock.clock());
    const DownloadRate& rate = DownloadRate::of(transfers);
    // Two phones of one kind, told apart by their serial numbers.
    Ferrolan::USBDeviceInfo fast;
    fast.locationID = 0x01100000;
    fast.vendorID = 0x18d1;
    fast.productID = 0x4ee1;
    fast.productName = QStringLiteral("Pixel");
    fast.serialNumber = QStringLiteral("FAST0001");
    // Same device but for the serial number, so only the serial can tell the rates apart.
    Ferrolan::USBDeviceInfo slow = fast;
    slow.serialNumber = QStringLiteral("SLOW0002");
    fake->newSession(fast);

    // 40 MB in two seconds on the fast phone.
    const std::uint32_t clip = fake->addFile(QStringLiteral("clip.mp4"), QByteArray(40'000'000, 'c'));
    const auto hold = fake->holdOn(Operation::download);
    transfers.enqueueDownload({fake->object(clip)}, Support::FakeBackend::storageID, temporary.path()).detach();
    ASSERT_TRUE(Support::spinUntil([&] { return hold->isWaiting(); }));
    clock.advance(2s);
    // 40,000,000 bytes in two clock seconds gives 20e6 bytes per second.
    EXPECT_TRUE(hold->report(40'000'000));
    Support::drainEvents();
    hold->release();
    ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }));
    ASSERT_EQ(rate.bytesPerSecond(), 20e6);

    // 20 MB: a second at the fast phone's rate, ten at the rate assumed for one not measured.
    const MTPObject movie(9, Support::FakeBackend::storageID, 0x300B, 20'000'000, Ferrolan::MTPRootHandle,
                          QStringLiteral("movie.mp4"), std::nullopt);
    // Builds drag data for the 20 MB file with a direct save offer and returns the formats it
    // offers.
    const auto offered = [&] {
        std::unique_ptr<DragOutMimeData> data(DragOut::mimeData(movie, Support::FakeBackend::storageID, transfers));
        data->offerDirectSave([] { return std::optional<QByteArray>(); });
        return data->formats();
    };
    EXPECT_EQ(offered(), (QStringList{DragOutMimeData::uriList, DragOutMimeData::directSave}));

    // A session with another serial has no rate, so the 20 MB file falls back to the assumed rate,
    // ten seconds, and only direct save is offered.
    fake->newSession(slow);
    EXPECT_EQ(rate.bytesPerSecond(), std::nullopt) << "the slow phone took the fast one's rate";
    EXPECT_EQ(offered(), QStringList{DragOutMimeData::directSave}) << "the slow phone's long file is offered by path";

    // The fast one plugged in again, on another port.
    fast.locationID = 0x01200000;
    fake->newSession(fast);
    EXPECT_EQ(rate.bytesPerSecond(), 20e6);
    EXPECT_EQ(offered(), (QStringList{DragOutMimeData::uriList, DragOutMimeData::directSave}));
}

// A drop target's reading of the file: opened, read whole and closed, as a
// program copies it, each step on the kernel's side at once; the program's
// event loop then learns of it.
class Reader {
public:
    explicit Reader(const QString& path) : m_file(path) {}
    bool open() { return m_file.open(QIODevice::ReadOnly); }
    QByteArray readAndClose()
    {
        const QByteArray bytes = m_file.readAll();
        m_file.close();
        // Lets the program's event loop see the open and close before the test moves on.
        Support::drainEvents();
        return bytes;
    }

private:
    QFile m_file;
};

struct LateRead {
    const char* what;
    // Another program opens and closes the file as it is dropped, as a
    // thumbnailer does.
    bool lookedAt;
    // When the target opens the file, after the drop; none: never.
    std::optional<std::chrono::seconds> opens;
    // How long it keeps the file open.
    std::chrono::seconds reading;
    // When the copy goes, after the drop.
    std::chrono::seconds goes;
    // How the drop ends after its target got the path.
    void (*end)(std::unique_ptr<DragOutMimeData>& data);
};

TEST_F(Materializing, ACopyStaysWhileItsTargetMayStillReadItAndGoesAGraceAfterTheRead)
{
    // Pins the times the table's rows are built on.
    static_assert(DragOut::shortestStay == 120s && DragOut::readGrace == 30s && DragOut::unreadLimit == 600s,
                  "the table's times");
    Platform::VirtualClock clock;
    const Support::ScopedCurrent<Platform::Clock> installed(clock);
    const auto finished = [](std::unique_ptr<DragOutMimeData>& data) { data->dropFinished(); };
    // A read that ends at t seconds keeps the copy to t+30 but never less than 120: read at 90 s
    // goes at 120, read at 100 s goes at 130, read from 60 s for 120 s closes at 180 and goes at
    // 210, read at 540 s goes at 570. Unread, it goes at 600; a look as dropped counts for
    // nothing, so a copy only looked at goes at 120.
    const LateRead cases[] = {
        {"read at once", false, 0s, 0s, 120s, finished},
        // As after a question of the target's own that its user answers late.
        {"read a minute after the drop", false, 60s, 0s, 120s, finished},
        {"looked at as dropped, read a minute and a half later", true, 90s, 0s, 120s, finished},
        {"looked at as dropped, read after a hundred seconds", true, 100s, 0s, 130s, finished},
        {"read nine minutes after the drag went", false, 9min, 0s, 570s,
         [](std::unique_ptr<DragOutMimeData>& data) { data.reset(); }},
        {"read slowly for two minutes", false, 60s, 120s, 210s, finished},
        {"read slowly past the limit", false, 5min, 6min, 600s, finished},
        {"never read", false, std::nullopt, 0s, 600s, finished},
        {"only looked at", true, std::nullopt, 0s, 120s, finished},
    };
    for (const LateRead& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray content(300'000, 'x');
        const std::uint32_t handle = fake->addFile(QString::fromUtf8(c.what) + QStringLiteral(".bin"), content);
        std::unique_ptr<DragOutMimeData> data(
            DragOut::mimeData(fake->object(handle), Support::FakeBackend::storageID, transfers));
        const QList<QUrl> urls = data->urls();
        ASSERT_EQ(urls.size(), 1);
        const QString path = urls[0].toLocalFile();
        // The drop ends now; times below run from this moment.
        c.end(data);
        Support::drainEvents();
        if (c.lookedAt) {
            Reader look(path);
            ASSERT_TRUE(look.open());
            Support::drainEvents();
            look.readAndClose();
        }
        std::chrono::seconds now = 0s;
        std::optional<QByteArray> got;
        if (c.opens) {
            clock.advance(*c.opens);
            ASSERT_TRUE(QFileInfo::exists(path)) << "gone before its target read it";
            Reader reader(path);
            ASSERT_TRUE(reader.open());
            Support::drainEvents();
            clock.advance(c.reading);
            got = reader.readAndClose();
            // Time since the drop when the read closed the file.
            now = *c.opens + c.reading;
        }
        if (got) {
            EXPECT_EQ(*got, content) << "the target did not get the whole file";
        }
        // If the copy should still be there, it is checked a second before its time and then found
        // gone at its time; otherwise it must already be gone. In the past-the-limit row, opened
        // at 300 s and read for 360 s, the read still gets the whole file and the copy is gone
        // once it closes at 660 s.
        if (now < c.goes) {
            clock.advance(c.goes - now - 1s);
            EXPECT_TRUE(QFileInfo::exists(path)) << "gone a second early";
            clock.advance(1s);
        }
        EXPECT_FALSE(QFileInfo::exists(path)) << "kept beyond its time";
        EXPECT_TRUE(scratchFolders().isEmpty());
        ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }));
    }
}

TEST_F(Materializing, ACopyThatIsBeingReadStaysUntilTheReaderClosesIt)
{
    Platform::VirtualClock clock;
    const Support::ScopedCurrent<Platform::Clock> installed(clock);
    const QByteArray content(3000, 'a');
    const std::uint32_t handle = fake->addFile(QStringLiteral("a3.bin"), content);
    std::unique_ptr<DragOutMimeData> data(DragOut::mimeData(fake->object(handle), Support::FakeBackend::storageID, transfers));
    const QString path = data->urls().value(0).toLocalFile();
    ASSERT_FALSE(path.isEmpty());
    data->dropFinished();
    // A look at the file as it is dropped; the copy begins in the third
    // minute and takes three more.
    Reader look(path);
    ASSERT_TRUE(look.open());
    Support::drainEvents();
    look.readAndClose();
    // A look at drop time, then the real read opens at 119 s.
    clock.advance(DragOut::shortestStay - 1s);
    Reader copy(path);
    ASSERT_TRUE(copy.open());
    Support::drainEvents();
    // At 299 s, well past the shortest stay, the copy survives because it is still open.
    clock.advance(3min);
    EXPECT_TRUE(QFileInfo::exists(path)) << "gone while its copy was under way";
    EXPECT_EQ(copy.readAndClose(), content);
    // After the close, the copy stays for the read grace, 30 s, to the second.
    clock.advance(DragOut::readGrace - 1s);
    EXPECT_TRUE(QFileInfo::exists(path));
    clock.advance(1s);
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(DragOutTest, TheCopiesKeptAfterTheirDropsStayWithinALimitTheOldestUnreadGoingFirst)
{
    Platform::VirtualClock clock;
    const Support::ScopedCurrent<Platform::Clock> installed(clock);
    // Copies of 45% of the limit each; sparse, so they cost no disk.
    const auto copyOf = [&](const char* name) {
        const QString folder = DragOut::newScratchFolder();
        QFile file(folder + QLatin1Char('/') + QString::fromUtf8(name));
        // Each copy is sized at 45% of the kept-bytes limit by resize, without writing its bytes.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(DragOut::keptBytesLimit / 100 * 45));
        file.close();
        DragOut::watchReaders(folder);
        return file.fileName();
    };
    // Hands the copy's folder over for removal after its drop and moves the clock a second, so
    // each drop is later than the one before.
    const auto drop = [&](const QString& path) {
        DragOut::removeAfterDrop(QFileInfo(path).path());
        clock.advance(1s);
    };
    // Trace: read and older fill 90%; newer brings it to 135%, so older, the oldest unread, goes;
    // latest does it again, taking newer; read stays throughout because it was read.
    const QString read = copyOf("read.bin");
    const QString older = copyOf("older.bin");
    const QString newer = copyOf("newer.bin");
    const QString latest = copyOf("latest.bin");
    drop(read);
    QFile looked(read);
    ASSERT_TRUE(looked.open(QIODevice::ReadOnly));
    looked.close();
    Support::drainEvents();
    drop(older);
    EXPECT_TRUE(QFileInfo::exists(read) && QFileInfo::exists(older)) << "90% of the limit";
    drop(newer);
    EXPECT_FALSE(QFileInfo::exists(older)) << "the oldest unread copy stayed beyond the limit";
    EXPECT_TRUE(QFileInfo::exists(read)) << "a read copy went before an unread one";
    EXPECT_TRUE(QFileInfo::exists(newer));
    drop(latest);
    EXPECT_FALSE(QFileInfo::exists(newer));
    EXPECT_TRUE(QFileInfo::exists(read) && QFileInfo::exists(latest));
    DragOut::removeAllScratch();
    EXPECT_FALSE(QFileInfo::exists(read) || QFileInfo::exists(latest)) << "kept beyond the quit";
}

TEST_F(Materializing, AFolderPromisedWhileTheDragMovedGoesWhenTheDropWentAnotherWay)
{
    const std::uint32_t handle = fake->addFile(QStringLiteral("notes.txt"), "the phone's notes");
    const QString folder = temporary.path() + QStringLiteral("/saved");
    ASSERT_TRUE(QDir().mkpath(folder));
    std::unique_ptr<DragOutMimeData> data(DragOut::mimeData(fake->object(handle), Support::FakeBackend::storageID, transfers));
    data->offerDirectSave([&]() -> std::optional<QByteArray> {
        return QUrl::fromLocalFile(folder + QStringLiteral("/notes.txt")).toEncoded();
    });
    // A promise while the drag moves makes a scratch folder before the drop goes by direct save.
    data->dragStarted();
    ASSERT_EQ(data->urls().size(), 1);
    ASSERT_EQ(scratchFolders().size(), 1);
    data->dragEnded(Qt::CopyAction);
    EXPECT_EQ(data->data(DragOutMimeData::directSave), QByteArray("S"));
    // Finishing the drop removes the promised scratch folder; the direct save still writes into
    // the target's folder.
    data->dropFinished();
    EXPECT_TRUE(scratchFolders().isEmpty());
    ASSERT_TRUE(Support::spinUntil([&] { return transfers.isPresented() && !transfers.isRunning(); }));
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/notes.txt")));
    // Once the drop has ended, a later request fetches nothing into the old promise.
    EXPECT_TRUE(data->urls().isEmpty()) << "fetched after the drop had ended";
    EXPECT_TRUE(scratchFolders().isEmpty());
}

} // namespace
