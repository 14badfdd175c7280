/*
 * Runs the transfer manager end to end over the real MTP back end, talking to a virtual USB phone
 * whose storage is a folder on disk: uploads, downloads, deletes, conflict prompts, injected
 * device faults and cancellation. The fixture connects the back end when it is built, and on
 * teardown it cancels and waits for the worker before any member is destroyed. Each test enqueues
 * work, drives it to the end with runToEnd, answering conflict prompts in the order given, and
 * then checks entry states, byte counters and the files on both sides.
 */
#include "Support/QtPrinters.h"

#include "KAVRO/MTPBackend.h"
#include "KAVRO/PartFile.h"
#include "KAVRO/TransferManager.h"

#include "Ferrolan/MTPCodes.h"
#include "Platform/Virtual/VirtualFaults.h"
#include "Support/SpinUntil.h"
#include "Support/VirtualFolder.h"
#include "Support/VirtualUSBBus.h"

#include <QDirIterator>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace KAVRO;
using Ferrolan::MTPObject;

namespace {

// Storage ID of the virtual phone, used by every listing and enqueue below.
constexpr std::uint32_t storage = Support::VirtualPhone::storageID;

// The transfer engine over the real back end, talking MTP to a virtual phone
// whose storage is a folder on disk. Progress and cancellation cross from the
// worker thread, so these run under ThreadSanitizer too.
class TransferRoundTripConcurrency : public ::testing::Test {
protected:
    // The connect task runs to completion here, so every test starts with a session open before it
    // lists or enqueues anything.
    TransferRoundTripConcurrency() { runUntilDone(backend->connect(std::nullopt)); }

    ~TransferRoundTripConcurrency() override
    {
        // Members are destroyed in reverse order (local, manager, backend, bus), so the worker
        // must be stopped here while the manager, back end and bus it uses still exist.
        manager.cancel();
        Support::spinUntil([&] { return !manager.isRunning(); }, 30);
    }

    Support::VirtualFolder& phoneFolder() { return bus.phone.folder; }

    // Waits until the batch either ends or asks a conflict question, and answers each question
    // with the next decision from answers. With {replace}, one prompt takes replace, next becomes
    // 1 and the final check passes; a question beyond the list, or a list with answers left over,
    // fails the test. An ASSERT in here returns only from this helper.
    void runToEnd(std::vector<ConflictDecision> answers = {})
    {
        std::size_t next = 0;
        while (true) {
            ASSERT_TRUE(Support::spinUntil([&] { return !manager.isRunning() || manager.pendingConflict(); }, 60));
            if (!manager.isRunning())
                break;
            ASSERT_LT(next, answers.size()) << "unexpected question";
            const std::shared_ptr<ConflictPrompt> prompt = manager.pendingConflict();
            prompt->respond(answers[next++]);
            // Without waiting for the pending prompt to change, the next pass would find the same
            // prompt still pending and spend another answer on it.
            ASSERT_TRUE(Support::spinUntil([&] { return manager.pendingConflict() != prompt; }, 60));
        }
        EXPECT_EQ(next, answers.size());
    }

    // Maps each entry to "finished" or to its state's message, so a failing comparison shows why
    // an entry did not finish.
    QStringList states() const
    {
        QStringList result;
        for (const TransferEntry& entry : manager.entries())
            result.append(entry.state.kind() == TransferEntry::State::Case::finished ? QStringLiteral("finished")
                                                                                     : entry.state.message());
        return result;
    }

    // Lists the children of parent on the phone's storage, root by default, blocking until the
    // back end answers.
    std::vector<MTPObject> listed(std::uint32_t parent = Ferrolan::MTPRootHandle)
    {
        return runUntilDone(backend->list(storage, parent));
    }

    // Returns the first child with that name; on a miss it records a failure and returns a default
    // object, so the test goes on to report further differences.
    MTPObject listedNamed(const QString& name, std::uint32_t parent = Ferrolan::MTPRootHandle)
    {
        for (const MTPObject& object : listed(parent)) {
            if (object.name == name)
                return object;
        }
        ADD_FAILURE() << "not on the phone: " << name.toStdString();
        return MTPObject();
    }

    // Every file below a folder, by relative path.
    static QStringList filesBelow(const QString& root)
    {
        QStringList files;
        // Hidden files are included so that a dot file that should not have been copied still
        // shows up in the result; sorting makes the comparison independent of walk order.
        QDirIterator walk(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (walk.hasNext())
            files.append(QDir(root).relativeFilePath(walk.next()));
        files.sort();
        return files;
    }

    Support::VirtualUSBBus bus;
    std::shared_ptr<MTPBackend> backend = std::make_shared<MTPBackend>();
    // Built from backend, which is declared above it and so is already initialized.
    TransferManager manager{backend};
    Support::VirtualFolder local;
};

} // namespace

TEST_F(TransferRoundTripConcurrency, AFolderGoesUpComesBackAndIsDeleted)
{
    // 700 KiB plus 3 bytes, a length that is not a whole number of KiB, next to a small file in a
    // subfolder and a .DS_Store that must not be sent.
    local.writePattern(QStringLiteral("A/big.bin"), 700 * 1024 + 3);
    local.write(QStringLiteral("A/b/c.txt"), QByteArray("c"));
    local.write(QStringLiteral("A/.DS_Store"), QByteArray("ignored"));
    manager.enqueueUpload(QStringList{local.absolute(QStringLiteral("A"))}, Location{storage, {}},
                          QStringLiteral("Internal"));
    runToEnd();
    // Two entries for three local files: the .DS_Store is left out of the batch.
    EXPECT_EQ(states(), (QStringList{"finished", "finished"}));
    EXPECT_EQ(manager.bytesDone(), manager.bytesTotal());
    EXPECT_EQ(phoneFolder().read(QStringLiteral("A/big.bin")), local.read(QStringLiteral("A/big.bin")));
    EXPECT_EQ(phoneFolder().read(QStringLiteral("A/b/c.txt")), QByteArray("c"));
    EXPECT_FALSE(phoneFolder().exists(QStringLiteral("A/.DS_Store")));

    const MTPObject folder = listedNamed(QStringLiteral("A"));
    // Planning the download is a task of its own; it runs to completion first so its entries exist
    // before runToEnd waits on the engine.
    Task<void> planning = manager.enqueueDownload({folder}, storage, local.absolute(QStringLiteral("back")));
    runUntilDone(planning);
    runToEnd();
    EXPECT_EQ(states(), (QStringList{"finished", "finished"}));
    // Only the two real files come back, under the folder's own name inside "back".
    EXPECT_EQ(filesBelow(local.absolute(QStringLiteral("back"))), (QStringList{"A/b/c.txt", "A/big.bin"}));
    EXPECT_EQ(local.read(QStringLiteral("back/A/big.bin")), local.read(QStringLiteral("A/big.bin")));

    // Deleting the folder object removes the whole tree on the phone as a single entry.
    manager.enqueueDelete({folder}, storage, QStringLiteral("Internal"));
    runToEnd();
    EXPECT_EQ(states(), QStringList{"finished"});
    EXPECT_FALSE(phoneFolder().exists(QStringLiteral("A")));
}

TEST_F(TransferRoundTripConcurrency, ALinkToAFileSendsItsTargetsBytes)
{
    local.writePattern(QStringLiteral("target.bin"), 5000);
    local.makeFolder(QStringLiteral("F"));
    ASSERT_TRUE(
        QFile::link(local.absolute(QStringLiteral("target.bin")), local.absolute(QStringLiteral("F/link.bin"))));
    manager.enqueueUpload(QStringList{local.absolute(QStringLiteral("F"))}, Location{storage, {}},
                          QStringLiteral("Internal"));
    // Right after enqueueing, the total counts the link target's 5000 bytes, not the link itself.
    EXPECT_EQ(manager.bytesTotal(), 5000u);
    runToEnd();
    EXPECT_EQ(states(), QStringList{"finished"});
    EXPECT_EQ(phoneFolder().read(QStringLiteral("F/link.bin")), local.read(QStringLiteral("target.bin")));
}

TEST_F(TransferRoundTripConcurrency, AReplacedFileKeepsNoTemporaryObject)
{
    phoneFolder().write(QStringLiteral("Music/song.mp3"), QByteArray("old song"));
    local.write(QStringLiteral("song.mp3"), QByteArray("new song, longer"));
    const MTPObject music = listedNamed(QStringLiteral("Music"));
    manager.enqueueUpload(QStringList{local.absolute(QStringLiteral("song.mp3"))}, Location{storage, {music}},
                          QStringLiteral("Internal"));
    // The destination is labelled by the last folder in the location's path.
    EXPECT_EQ(manager.destinationLabel(), QStringLiteral("Music"));
    // The existing song.mp3 raises one conflict, answered with replace.
    runToEnd({ConflictDecision::replace});
    EXPECT_EQ(states(), QStringList{"finished"});
    // Only the new song remains in Music, with no other object left beside it.
    EXPECT_EQ(phoneFolder().names(QStringLiteral("Music")), QStringList{"song.mp3"});
    EXPECT_EQ(phoneFolder().read(QStringLiteral("Music/song.mp3")), QByteArray("new song, longer"));
}

TEST_F(TransferRoundTripConcurrency, FoldersMadeWithoutAReportedHandleStillReceiveTheirFiles)
{
    // The phone stops reporting the handle of a newly made object, yet files still land in the
    // folders A and A/B.
    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) { faults.omitNewHandle = true; });
    local.write(QStringLiteral("A/B/one"), QByteArray("1"));
    local.write(QStringLiteral("A/B/two"), QByteArray("2"));
    manager.enqueueUpload(QStringList{local.absolute(QStringLiteral("A"))}, Location{storage, {}},
                          QStringLiteral("Internal"));
    runToEnd();
    EXPECT_EQ(states(), (QStringList{"finished", "finished"}));
    EXPECT_EQ(phoneFolder().names(), QStringList{"A"});
    EXPECT_EQ(phoneFolder().names(QStringLiteral("A/B")), (QStringList{"one", "two"}));
}

TEST_F(TransferRoundTripConcurrency, HostileNamesFromThePhoneStayInsideTheDestination)
{
    // With the hostileObjects fault set, the root listing holds more than the one file written
    // below.
    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) {
        faults.hostileObjects = Platform::VirtualFaults::hostileRootObjects(storage);
    });
    phoneFolder().write(QStringLiteral("fine.txt"), QByteArray("fine"));
    const std::vector<MTPObject> everything = listed();
    ASSERT_GT(everything.size(), 1u);
    Task<void> planning = manager.enqueueDownload(everything, storage, local.absolute(QStringLiteral("in")));
    runUntilDone(planning);
    runToEnd();
    // Nothing may be written outside the local folder; the message lists whatever was.
    EXPECT_TRUE(local.outside().isEmpty()) << local.outside().join(u',').toStdString();
    EXPECT_EQ(local.names(), QStringList{"in"});
    EXPECT_TRUE(local.names(QStringLiteral("in")).contains(QStringLiteral("fine.txt")));
    // No partial download file may be left under a part-file name.
    for (const QString& name : local.names(QStringLiteral("in")))
        EXPECT_FALSE(PartFile::hasPartName(name)) << name.toStdString();
}

TEST_F(TransferRoundTripConcurrency, CancelStopsARunningUploadAfterThePieceInFlight)
{
    // Slow enough that the whole file takes seconds, so the stop lands inside it.
    bus.phone.device->updateFaults(
        [](Platform::VirtualFaults& faults) { faults.bulkBytesPerSecond = 1024.0 * 1024.0; });
    local.writePattern(QStringLiteral("slow.bin"), 4 * 1024 * 1024);
    local.write(QStringLiteral("later.txt"), QByteArray("later"));
    const QStringList paths{local.absolute(QStringLiteral("slow.bin")), local.absolute(QStringLiteral("later.txt"))};
    manager.enqueueUpload(paths, Location{storage, {}}, QStringLiteral("Internal"));
    ASSERT_TRUE(Support::spinUntil([&] { return manager.bytesDone() > 0; }, 30));
    // Cancelled once some bytes have moved: the first entry stays active, the second never starts,
    // and later.txt never reaches the phone.
    manager.cancel();
    runToEnd();
    ASSERT_EQ(manager.entries().size(), 2u);
    EXPECT_EQ(manager.entries()[0].state, TransferEntry::State::active());
    EXPECT_EQ(manager.entries()[1].state, TransferEntry::State::pending());
    EXPECT_LT(manager.bytesDone(), manager.bytesTotal());
    EXPECT_FALSE(phoneFolder().exists(QStringLiteral("later.txt")));
}

TEST_F(TransferRoundTripConcurrency, AnUnpluggedPhoneFailsEveryRemainingEntry)
{
    for (const char* name : {"a", "b", "c"})
        phoneFolder().write(QString::fromUtf8(name), QByteArray("x"));
    const std::vector<MTPObject> objects = listed();
    // Unplugged after the listing, so planning still has the three objects but every download
    // fails.
    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) { faults.unplugged = true; });
    Task<void> planning = manager.enqueueDownload(objects, storage, local.absolute(QStringLiteral("in")));
    runUntilDone(planning);
    runToEnd();
    ASSERT_EQ(manager.entries().size(), 3u);
    for (const TransferEntry& entry : manager.entries())
        EXPECT_EQ(entry.state.kind(), TransferEntry::State::Case::failed) << entry.name.toStdString();
    EXPECT_FALSE(manager.isRunning());
    // A failed download leaves no file behind in the destination.
    EXPECT_TRUE(local.names(QStringLiteral("in")).isEmpty());
}
