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
#include <QTemporaryDir>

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
    std::optional<QString> copy;
    [](Task<QString> running, std::optional<QString>& into) -> Task<void> {
        into = co_await running;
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
    ASSERT_TRUE(Support::spinUntil([&] { return copy.has_value(); }));
    QFile file(*copy);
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

} // namespace
