#include "Support/QtPrinters.h"

#include "KAVRO/Device/MTPBackend.h"
#include "KAVRO/Presenters/TransferSheetText.h"
#include "KAVRO/Transfers/TransferManager.h"

#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/MTPStorage.h"

#include "Support/BackendDrain.h"
#include "Support/FakeBackend.h"
#include "Support/FakeClock.h"
#include "Support/FilesBelow.h"
#include "Support/SpinUntil.h"
#include "Support/TransferStates.h"
#include "Support/VirtualFolder.h"
#include "Support/VirtualUSBBus.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include <sys/mount.h>
#include <unistd.h>

// Room on the destination: a batch that would not fit starts nothing, one
// whose destination fills under it stops at the first item refused for
// room, and a run of items that end at once still lets the window answer.

using namespace KAVRO;
using namespace std::chrono_literals;
using Ferrolan::MTPError;
using Ferrolan::MTPObject;
using Operation = Support::FakeBackend::Operation;
using Support::statesOf;

namespace {

// What the back end throws when the disk refuses a download's bytes: the
// system's error on the part file.
std::exception_ptr refusedWrite(int error)
{
    return std::make_exception_ptr(
        std::system_error(error, std::generic_category(), "/home/me/Downloads/.kavro-part-6684fba7c7794761"));
}

class TransferSpace : public ::testing::Test {
protected:
    TransferSpace()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        clock.set(1000s);
        manager = std::make_unique<TransferManager>(fake, clock.clock());
        for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) {
            // Away from the storage's root, where the uploads go.
            fake->addFile(QStringLiteral("DCIM/") + QString::fromUtf8(name), QByteArray(fileSize, 'x'));
            folder.write(QStringLiteral("up/") + QString::fromUtf8(name), QByteArray(fileSize, 'y'));
        }
    }

    ~TransferSpace() override
    {
        manager->cancel();
        EXPECT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }, 60));
        Support::drainEvents();
        QLocale::setDefault(m_previousLocale);
    }

    static constexpr int fileSize = 700'000;

    void download(const QStringList& names)
    {
        std::vector<MTPObject> objects;
        for (const QString& name : names)
            objects.push_back(fake->object(*fake->find(QStringLiteral("DCIM/") + name)));
        runUntilDone(manager->enqueueDownload(objects, Support::FakeBackend::storageID,
                                              folder.absolute(QStringLiteral("Downloads"))));
        ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    }

    void upload(const QStringList& names)
    {
        QStringList paths;
        for (const QString& name : names)
            paths.append(folder.absolute(QStringLiteral("up/") + name));
        manager->enqueueUpload(paths, Location{Support::FakeBackend::storageID, {}}, QStringLiteral("Internal storage"));
        ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); })) << fake->log().join(u',').toStdString();
    }

    // Downloads the files into Downloads, or uploads them to the storage's root.
    void copy(bool down, const QStringList& names)
    {
        if (down)
            download(names);
        else
            upload(names);
    }

    void setDeviceFree(std::uint64_t bytes)
    {
        fake->setStorages({Ferrolan::MTPStorage(Support::FakeBackend::storageID, 1ull << 30, bytes,
                                                QStringLiteral("Internal storage"), QString())});
    }

    QStringList deviceTransfers() const
    {
        QStringList transfers;
        for (const QString& line : fake->log()) {
            if (line.startsWith(QStringLiteral("download ")) || line.startsWith(QStringLiteral("upload ")))
                transfers.append(line);
        }
        return transfers;
    }

    std::shared_ptr<Support::FakeBackend> fake = std::make_shared<Support::FakeBackend>();
    Support::FakeClock clock;
    std::unique_ptr<TransferManager> manager;
    Support::VirtualFolder folder;

private:
    QLocale m_previousLocale;
};

struct RoomCase {
    const char* name;
    bool down;
    // The room the destination reports; none: it cannot tell.
    std::optional<std::uint64_t> room;
    bool refused;
};

class RoomBeforeABatch : public TransferSpace, public ::testing::WithParamInterface<RoomCase> {};

// Three files of 700,000 bytes need 2,100,000 bytes wherever they go.
TEST_P(RoomBeforeABatch, ABatchThatWouldNotFitStartsNothingAndSaysWhatItNeeds)
{
    const RoomCase& c = GetParam();
    std::vector<QString> asked;
    manager->setLocalSpace([&](const QString& where) {
        asked.push_back(where);
        return c.room;
    });
    if (!c.down)
        setDeviceFree(c.room.value_or(std::numeric_limits<std::uint64_t>::max()));
    copy(c.down, {"a.jpg", "b.jpg", "c.jpg"});

    const QString destination = c.down ? QStringLiteral("Downloads") : QStringLiteral("Internal storage");
    if (!c.refused) {
        EXPECT_FALSE(manager->shortage());
        EXPECT_EQ(statesOf(*manager), (QStringList{"finished", "finished", "finished"}));
        return;
    }
    ASSERT_TRUE(manager->shortage());
    EXPECT_EQ(*manager->shortage(), (SpaceShortage{destination, 3 * fileSize, *c.room}));
    EXPECT_EQ(manager->shortage()->text(),
              QStringLiteral("There isn't enough space in “%1”: 2.0 MB are needed and 1.4 MB are available.").arg(destination));
    EXPECT_EQ(statesOf(*manager), (QStringList{"pending", "pending", "pending"}));
    EXPECT_EQ(deviceTransfers(), QStringList()) << "nothing was written";
    EXPECT_FALSE(folder.exists(QStringLiteral("Downloads")) && !folder.names(QStringLiteral("Downloads")).isEmpty());
    EXPECT_TRUE(manager->isPresented());
    EXPECT_EQ(asked, c.down ? std::vector<QString>{folder.absolute(QStringLiteral("Downloads"))}
                            : std::vector<QString>{}) << "the local room is asked of downloads only";

    // The sheet says why, in place of a summary; fewer items still go.
    const TransferSheetState shown = TransferSheetState::of(*manager);
    EXPECT_EQ(TransferSheetText::title(shown), manager->shortage()->text());
    EXPECT_EQ(TransferSheetText::notCopiedLine(shown), QString());
    copy(c.down, {QStringLiteral("a.jpg")});
    EXPECT_FALSE(manager->shortage());
    EXPECT_EQ(statesOf(*manager), QStringList{"finished"});
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, RoomBeforeABatch,
    ::testing::Values(RoomCase{"DownloadTooBig", true, 1'500'000, true},
                      RoomCase{"DownloadJustFits", true, 2'100'000, false},
                      RoomCase{"DownloadRoomUnknown", true, std::nullopt, false},
                      RoomCase{"UploadTooBig", false, 1'500'000, true},
                      RoomCase{"UploadJustFits", false, 2'100'000, false},
                      // Some devices fill the field with ones rather than count.
                      RoomCase{"UploadRoomNotCounted", false, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct FillCase {
    const char* name;
    bool down;
    std::exception_ptr failure;
    const char* text;
};

class DestinationFills : public TransferSpace, public ::testing::WithParamInterface<FillCase> {};

// Another program filled the destination while the batch ran: the item the
// destination refused fails naming the user's file and folder, the items
// after it are never tried and counted on one line, and what was copied stays.
TEST_P(DestinationFills, TheBatchStopsAtTheFirstItemRefusedForRoom)
{
    const FillCase& c = GetParam();
    fake->failOn(c.down ? Operation::download : Operation::upload, c.failure, QStringLiteral("b.jpg"));
    copy(c.down, {"a.jpg", "b.jpg", "c.jpg", "d.jpg"});

    EXPECT_EQ(statesOf(*manager), (QStringList{"finished", QStringLiteral("failed: ") + QString::fromUtf8(c.text),
                                               "pending", "pending"}));
    EXPECT_TRUE(manager->stoppedForSpace());
    EXPECT_FALSE(manager->shortage());
    EXPECT_EQ(deviceTransfers().size(), 2) << deviceTransfers().join(u',').toStdString();
    const TransferSheetState shown = TransferSheetState::of(*manager);
    EXPECT_EQ(TransferSheetText::title(shown), QStringLiteral("1 copied · 1 failed"));
    EXPECT_EQ(TransferSheetText::notCopiedLine(shown), QStringLiteral("The other 2 items were not copied."));
    if (c.down) {
        EXPECT_EQ(folder.names(QStringLiteral("Downloads")), QStringList{"a.jpg"});
        EXPECT_EQ(folder.read(QStringLiteral("Downloads/a.jpg")), QByteArray(fileSize, 'x'));
    } else {
        EXPECT_TRUE(fake->find(QStringLiteral("a.jpg")));
        EXPECT_FALSE(fake->find(QStringLiteral("b.jpg")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, DestinationFills,
    ::testing::Values(
        FillCase{"DiskFull", true, refusedWrite(ENOSPC), "Can't write “b.jpg” to “Downloads”: No space left on device"},
        FillCase{"QuotaReached", true, refusedWrite(EDQUOT), "Can't write “b.jpg” to “Downloads”: Disk quota exceeded"},
        FillCase{"PhoneRefusesTheDescription", false,
                 std::make_exception_ptr(MTPError::device(Ferrolan::MTPResponse::storeFull,
                                                          Ferrolan::MTPOperation::sendObjectInfo)),
                 "Can't write “b.jpg” to “Internal storage”: No space left on the device"},
        FillCase{"PhoneRefusesTheData", false,
                 std::make_exception_ptr(
                     MTPError::device(Ferrolan::MTPResponse::storeFull, Ferrolan::MTPOperation::sendObject)),
                 "Can't write “b.jpg” to “Internal storage”: No space left on the device"}),
    [](const auto& info) { return std::string(info.param.name); });

// Any other refusal of the disk still names the user's file, never the part
// file, and the batch goes on.
TEST_F(TransferSpace, AWriteErrorNamesTheUsersFileAndTheBatchGoesOn)
{
    fake->failOn(Operation::download, refusedWrite(EIO), QStringLiteral("b.jpg"));
    download({QStringLiteral("a.jpg"), QStringLiteral("b.jpg"), QStringLiteral("c.jpg")});
    EXPECT_EQ(statesOf(*manager), (QStringList{"finished", "failed: Can't write “b.jpg” to “Downloads”: "
                                                           "Input/output error",
                                               "finished"}));
    EXPECT_FALSE(manager->stoppedForSpace());
}

// Items that fail without waiting for anything (names no computer takes)
// come one after another; the run still gives the event loop its turn once
// it has held the main thread for its longest hold.
TEST_F(TransferSpace, ARunOfItemsThatEndAtOnceLetsTheEventLoopTurn)
{
    std::vector<MTPObject> objects;
    for (int i = 0; i < 40; ++i)
        objects.push_back(fake->object(fake->addFile(Support::FakeBackend::root, QStringLiteral("x/%1").arg(i), "x")));
    // Each failure takes a tenth of the longest hold; a turn of the event
    // loop asked for at each failure must come within the next eleven.
    int failures = 0;
    int turns = 0;
    int longestRun = 0;
    int runSinceTurn = 0;
    QObject::connect(manager.get(), &TransferManager::changed, manager.get(), [&] {
        if (manager->tally().count(TransferEntry::State::Case::failed) == static_cast<std::size_t>(failures))
            return;
        ++failures;
        clock.advance(TransferManager::longestHold / 10);
        longestRun = std::max(longestRun, ++runSinceTurn);
        QTimer::singleShot(0, manager.get(), [&] {
            ++turns;
            runSinceTurn = 0;
        });
    });
    runUntilDone(manager->enqueueDownload(objects, Support::FakeBackend::storageID,
                                          folder.absolute(QStringLiteral("Downloads"))));
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    EXPECT_EQ(failures, 40);
    EXPECT_LE(longestRun, 11) << turns << " turns";
}

// The real back end and a virtual phone.
class TransferSpaceOnPhone : public ::testing::Test {
protected:
    TransferSpaceOnPhone() { runUntilDone(backend->connect(std::nullopt)); }

    ~TransferSpaceOnPhone() override
    {
        manager.cancel();
        Support::spinUntil([&] { return !manager.isRunning(); }, 30);
        Support::finishBackendWork(*backend);
    }

    // Another program takes room on the destination once, as soon as the
    // batch's first item is in.
    void onceTheFirstItemIsIn(std::function<void()> fill)
    {
        QObject::connect(&manager, &TransferManager::changed, &manager, [this, fill = std::move(fill)] {
            if (filled || manager.entries().empty()
                || manager.entries().front().state.kind() != TransferEntry::State::Case::finished)
                return;
            filled = true;
            fill();
        });
    }

    // Uploads the local folder "up" to the storage's root, to its end.
    void uploadUp()
    {
        manager.enqueueUpload(QStringList{local.absolute(QStringLiteral("up"))},
                              Location{Support::VirtualPhone::storageID, {}}, QStringLiteral("Internal"));
        ASSERT_TRUE(Support::spinUntil([&] { return !manager.isRunning(); }, 60));
    }

    Support::VirtualUSBBus bus;
    std::shared_ptr<MTPBackend> backend = std::make_shared<MTPBackend>();
    // Whether the room was taken; the manager's handler reads it until the manager goes.
    bool filled = false;
    TransferManager manager{backend};
    Support::VirtualFolder local;
};

// A small file system of its own (tmpfs, which only root may mount) for the
// batch to fill.
class TransferSpaceOnDisk : public TransferSpaceOnPhone {
protected:
    void SetUp() override
    {
        mountPoint = local.absolute(QStringLiteral("Small"));
        local.makeFolder(QStringLiteral("Small"));
        if (::geteuid() != 0
            || ::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "a small file system takes root (tmpfs)";
        mounted = true;
    }

    void TearDown() override
    {
        manager.cancel();
        Support::spinUntil([&] { return !manager.isRunning(); }, 30);
        if (mounted)
            ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH);
    }

    QString mountPoint;
    bool mounted = false;
};

TEST_F(TransferSpaceOnDisk, ADiskThatFillsUnderTheBatchStopsItAndLeavesNoPartFile)
{
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"})
        bus.phone.folder.writePattern(QString::fromUtf8(name), 200 * 1024);
    std::vector<MTPObject> objects = runUntilDone(backend->list(Support::VirtualPhone::storageID, Ferrolan::MTPRootHandle));
    std::sort(objects.begin(), objects.end(), [](const MTPObject& a, const MTPObject& b) { return a.name < b.name; });
    // Another program takes what is left but 100 KB.
    onceTheFirstItemIsIn([&] {
        const std::uint64_t room = SpaceShortage::availableLocally(mountPoint).value_or(0);
        local.write(QStringLiteral("Small/other.dat"), QByteArray(static_cast<qsizetype>(room - 100 * 1024), 'o'));
    });
    runUntilDone(manager.enqueueDownload(objects, Support::VirtualPhone::storageID, mountPoint));
    ASSERT_TRUE(Support::spinUntil([&] { return !manager.isRunning(); }, 60));

    ASSERT_TRUE(filled);
    EXPECT_EQ(statesOf(manager), (QStringList{"finished", "failed: Can't write “b.bin” to “Small”: No space left on device",
                                              "pending", "pending"}));
    EXPECT_TRUE(manager.stoppedForSpace());
    EXPECT_EQ(Support::filesBelow(mountPoint), (QStringList{"a.bin", "other.dat"})) << "no part file stays";
    EXPECT_EQ(local.read(QStringLiteral("Small/a.bin")), Support::VirtualFolder::pattern(200 * 1024));
}

// The phone's storage fills while the batch runs (its owner took a video):
// it answers StoreFull, and the batch stops there leaving no half object.
TEST_F(TransferSpaceOnPhone, APhoneThatFillsUnderTheBatchStopsItAndKeepsNoHalfObject)
{
    ASSERT_TRUE(bus.phone.device->setCapacity(Support::VirtualPhone::storageID, 1'000'000));
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"})
        local.writePattern(QStringLiteral("up/") + QString::fromUtf8(name), 200'000);
    onceTheFirstItemIsIn([&] { bus.phone.folder.writePattern(QStringLiteral("video.mp4"), 700'000); });
    ASSERT_NO_FATAL_FAILURE(uploadUp());

    ASSERT_TRUE(filled);
    EXPECT_EQ(statesOf(manager), (QStringList{"finished", "failed: Can't write “b.bin” to “up”: No space left on the device",
                                              "pending", "pending"}));
    EXPECT_TRUE(manager.stoppedForSpace());
    EXPECT_EQ(bus.phone.folder.names(), (QStringList{"up", "video.mp4"}));
    EXPECT_EQ(bus.phone.folder.names(QStringLiteral("up")), QStringList{"a.bin"});
}

// Refused before anything is written: the storage reports too little room.
TEST_F(TransferSpaceOnPhone, AnUploadToAPhoneWithTooLittleRoomStartsNothing)
{
    ASSERT_TRUE(bus.phone.device->setCapacity(Support::VirtualPhone::storageID, 500'000));
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
        local.writePattern(QStringLiteral("up/") + QString::fromUtf8(name), 200'000);
    ASSERT_NO_FATAL_FAILURE(uploadUp());

    ASSERT_TRUE(manager.shortage());
    EXPECT_EQ(*manager.shortage(), (SpaceShortage{QStringLiteral("Internal"), 600'000, 500'000}));
    EXPECT_EQ(statesOf(manager), (QStringList{"pending", "pending", "pending"}));
    EXPECT_TRUE(bus.phone.folder.names().isEmpty());
}

} // namespace
