#include "Support/QtPrinters.h"

#include "KAVRO/App/AppLifecycle.h"
#include "KAVRO/Device/DeviceModel.h"
#include "KAVRO/Device/MTPBackend.h"
#include "KAVRO/Presenters/TransferSheetText.h"
#include "KAVRO/Transfers/PartFile.h"
#include "KAVRO/Transfers/TransferManager.h"

#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"
#include "Platform/Clock/VirtualClock.h"
#include "Support/BackendDrain.h"
#include "Support/ModelFacilities.h"
#include "Support/ScopedCurrent.h"
#include "Support/SpinUntil.h"
#include "Support/VirtualFolder.h"
#include "Support/VirtualUSBBus.h"
#include "VirtualPhone/USB/VirtualUSBRegistry.h"
#include "VirtualPhone/VirtualFaults.h"
#include "VirtualPhone/VirtualMTPDevice.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

using namespace KAVRO;
using Ferrolan::MTPObject;
using Phase = DeviceModel::Phase;
using Support::VirtualUSBBus;

namespace {

constexpr std::uint32_t storage = Support::VirtualPhone::storageID;

// The transfer engine over the real back end, talking MTP to a virtual phone
// whose storage is a folder on disk. Progress and cancellation cross from the
// worker thread, so these run under ThreadSanitizer too.
class TransferRoundTripConcurrency : public ::testing::Test {
protected:
    TransferRoundTripConcurrency() { runUntilDone(backend->connect(std::nullopt)); }

    ~TransferRoundTripConcurrency() override
    {
        manager.cancel();
        Support::spinUntil([&] { return !manager.isRunning(); }, 30);
        // The batch's last turn (its caller resumed) is still posted when it
        // stops running; left undelivered, its frame would never be freed.
        Support::finishBackendWork(*backend);
    }

    Support::VirtualFolder& phoneFolder() { return bus.phone.folder; }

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
            ASSERT_TRUE(Support::spinUntil([&] { return manager.pendingConflict() != prompt; }, 60));
        }
        EXPECT_EQ(next, answers.size());
    }

    QStringList states() const
    {
        QStringList result;
        for (const TransferEntry& entry : manager.entries())
            result.append(entry.state.kind() == TransferEntry::State::Case::finished ? QStringLiteral("finished")
                                                                                     : entry.state.message());
        return result;
    }

    std::vector<MTPObject> listed(std::uint32_t parent = Ferrolan::MTPRootHandle)
    {
        return runUntilDone(backend->list(storage, parent));
    }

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
        QDirIterator walk(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (walk.hasNext())
            files.append(QDir(root).relativeFilePath(walk.next()));
        files.sort();
        return files;
    }

    Support::VirtualUSBBus bus;
    std::shared_ptr<MTPBackend> backend = std::make_shared<MTPBackend>();
    TransferManager manager{backend};
    Support::VirtualFolder local;
};

} // namespace

TEST_F(TransferRoundTripConcurrency, AFolderGoesUpComesBackAndIsDeleted)
{
    local.writePattern(QStringLiteral("A/big.bin"), 700 * 1024 + 3);
    local.write(QStringLiteral("A/b/c.txt"), QByteArray("c"));
    local.write(QStringLiteral("A/.DS_Store"), QByteArray("ignored"));
    manager.enqueueUpload(QStringList{local.absolute(QStringLiteral("A"))}, Location{storage, {}},
                          QStringLiteral("Internal"));
    runToEnd();
    EXPECT_EQ(states(), (QStringList{"finished", "finished"}));
    EXPECT_EQ(manager.bytesDone(), manager.bytesTotal());
    EXPECT_EQ(phoneFolder().read(QStringLiteral("A/big.bin")), local.read(QStringLiteral("A/big.bin")));
    EXPECT_EQ(phoneFolder().read(QStringLiteral("A/b/c.txt")), QByteArray("c"));
    EXPECT_FALSE(phoneFolder().exists(QStringLiteral("A/.DS_Store")));

    const MTPObject folder = listedNamed(QStringLiteral("A"));
    Task<void> planning = manager.enqueueDownload({folder}, storage, local.absolute(QStringLiteral("back")));
    runUntilDone(planning);
    runToEnd();
    EXPECT_EQ(states(), (QStringList{"finished", "finished"}));
    EXPECT_EQ(filesBelow(local.absolute(QStringLiteral("back"))), (QStringList{"A/b/c.txt", "A/big.bin"}));
    EXPECT_EQ(local.read(QStringLiteral("back/A/big.bin")), local.read(QStringLiteral("A/big.bin")));

    manager.enqueueDelete({folder}, storage, QStringLiteral("Internal"));
    runToEnd();
    EXPECT_EQ(states(), QStringList{"finished"});
    EXPECT_FALSE(phoneFolder().exists(QStringLiteral("A")));
}

namespace {

void setModified(const QString& path, const QDateTime& date)
{
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(date.toSecsSinceEpoch()), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0)
        << path.toStdString();
}

QDateTime modified(const QString& path)
{
    return QFileInfo(path).lastModified().toUTC();
}

QDateTime utc(int year, int month, int day)
{
    return QDateTime(QDate(year, month, day), QTime(10, 30, 15), Qt::UTC);
}

} // namespace

// A copy on the computer keeps the date the phone gives its object: a file,
// and a folder the download makes (one below it too), dated once its content
// is written. A
// folder that was there already is the user's: it never takes the phone's date.
TEST_F(TransferRoundTripConcurrency, DownloadsKeepThePhonesModificationDates)
{
    phoneFolder().write(QStringLiteral("photo.jpg"), QByteArray("2020"));
    phoneFolder().write(QStringLiteral("Trip/a.jpg"), QByteArray("2019"));
    phoneFolder().write(QStringLiteral("Trip/Day 1/b.jpg"), QByteArray("2018"));
    phoneFolder().write(QStringLiteral("Music/song.mp3"), QByteArray("2015"));
    setModified(phoneFolder().absolute(QStringLiteral("photo.jpg")), utc(2020, 5, 1));
    setModified(phoneFolder().absolute(QStringLiteral("Trip/a.jpg")), utc(2019, 7, 2));
    setModified(phoneFolder().absolute(QStringLiteral("Trip/Day 1/b.jpg")), utc(2018, 8, 3));
    setModified(phoneFolder().absolute(QStringLiteral("Trip/Day 1")), utc(2016, 10, 5));
    setModified(phoneFolder().absolute(QStringLiteral("Trip")), utc(2017, 9, 4));
    setModified(phoneFolder().absolute(QStringLiteral("Music/song.mp3")), utc(2015, 1, 5));
    setModified(phoneFolder().absolute(QStringLiteral("Music")), utc(2014, 2, 6));
    local.makeFolder(QStringLiteral("back/Music"));

    const std::vector<MTPObject> objects{listedNamed(QStringLiteral("photo.jpg")), listedNamed(QStringLiteral("Trip")),
                                         listedNamed(QStringLiteral("Music"))};
    runUntilDone(manager.enqueueDownload(objects, storage, local.absolute(QStringLiteral("back"))));
    runToEnd();
    ASSERT_EQ(states(), (QStringList{"finished", "finished", "finished", "finished"}));

    const std::vector<std::pair<QString, QDateTime>> expected{
        {QStringLiteral("back/photo.jpg"), utc(2020, 5, 1)},
        {QStringLiteral("back/Trip/a.jpg"), utc(2019, 7, 2)},
        {QStringLiteral("back/Trip/Day 1/b.jpg"), utc(2018, 8, 3)},
        {QStringLiteral("back/Trip/Day 1"), utc(2016, 10, 5)},
        {QStringLiteral("back/Trip"), utc(2017, 9, 4)},
        {QStringLiteral("back/Music/song.mp3"), utc(2015, 1, 5)},
    };
    for (const auto& [path, date] : expected)
        EXPECT_EQ(modified(local.absolute(path)), date) << path.toStdString();
    EXPECT_GT(modified(local.absolute(QStringLiteral("back/Music"))), utc(2014, 2, 6));
}

TEST_F(TransferRoundTripConcurrency, ALinkToAFileSendsItsTargetsBytes)
{
    local.writePattern(QStringLiteral("target.bin"), 5000);
    local.makeFolder(QStringLiteral("F"));
    ASSERT_TRUE(
        QFile::link(local.absolute(QStringLiteral("target.bin")), local.absolute(QStringLiteral("F/link.bin"))));
    manager.enqueueUpload(QStringList{local.absolute(QStringLiteral("F"))}, Location{storage, {}},
                          QStringLiteral("Internal"));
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
    EXPECT_EQ(manager.destinationLabel(), QStringLiteral("Music"));
    runToEnd({ConflictDecision::replace});
    EXPECT_EQ(states(), QStringList{"finished"});
    EXPECT_EQ(phoneFolder().names(QStringLiteral("Music")), QStringList{"song.mp3"});
    EXPECT_EQ(phoneFolder().read(QStringLiteral("Music/song.mp3")), QByteArray("new song, longer"));
}

// Two local folders whose names differ only in Unicode normalization go into
// one folder on the phone: the second file of a name the batch has just sent
// there clashes with it, and is asked about, not sent over it.
TEST_F(TransferRoundTripConcurrency, AFileTheBatchHasJustSentClashesWithTheNextOfItsName)
{
    const QString composedName = QStringLiteral("Caf\u00E9");
    const QString decomposedName = QStringLiteral("Cafe\u0301");
    local.write(composedName + QStringLiteral("/notes.txt"), QByteArray("short"));
    local.write(decomposedName + QStringLiteral("/notes.txt"), QByteArray("somewhat longer notes"));
    for (const ConflictDecision answer : {ConflictDecision::skip, ConflictDecision::replace}) {
        const QString into = answer == ConflictDecision::skip ? QStringLiteral("skip") : QStringLiteral("replace");
        SCOPED_TRACE(into.toStdString());
        phoneFolder().makeFolder(into);
        manager.enqueueUpload(QStringList{local.absolute(composedName), local.absolute(decomposedName)},
                              Location{storage, {listedNamed(into)}}, QStringLiteral("Internal"));
        runToEnd({answer});
        EXPECT_EQ(phoneFolder().names(into), QStringList{composedName});
        EXPECT_EQ(phoneFolder().names(into + u'/' + composedName), QStringList{"notes.txt"});
        EXPECT_EQ(phoneFolder().read(into + u'/' + composedName + QStringLiteral("/notes.txt")),
                  answer == ConflictDecision::skip ? QByteArray("short") : QByteArray("somewhat longer notes"));
    }
}

TEST_F(TransferRoundTripConcurrency, FoldersMadeWithoutAReportedHandleStillReceiveTheirFiles)
{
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

TEST_F(TransferRoundTripConcurrency, FoldersThePhoneTakesInLateStillReceiveTheirFiles)
{
    // The waits between listings run on this clock; it moves whenever one is due.
    Platform::VirtualClock clock;
    const Support::ScopedCurrent<Platform::Clock> current(clock);
    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) { faults.newFolderRefusedListings = 3; });
    local.write(QStringLiteral("A/one"), QByteArray("1"));
    local.write(QStringLiteral("A/B/two"), QByteArray("2"));
    manager.enqueueUpload(QStringList{local.absolute(QStringLiteral("A"))}, Location{storage, {}},
                          QStringLiteral("Internal"));
    while (Support::spinUntil([&] { return !manager.isRunning() || clock.pendingTimers() > 0; }, 60)
           && manager.isRunning())
        clock.advance(0.1);
    ASSERT_FALSE(manager.isRunning());
    EXPECT_EQ(states(), (QStringList{"finished", "finished"}));
    EXPECT_EQ(phoneFolder().read(QStringLiteral("A/one")), QByteArray("1"));
    EXPECT_EQ(phoneFolder().read(QStringLiteral("A/B/two")), QByteArray("2"));
}

TEST_F(TransferRoundTripConcurrency, HostileNamesFromThePhoneStayInsideTheDestination)
{
    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) {
        faults.hostileObjects = Platform::VirtualFaults::hostileRootObjects(storage);
    });
    phoneFolder().write(QStringLiteral("fine.txt"), QByteArray("fine"));
    const std::vector<MTPObject> everything = listed();
    ASSERT_GT(everything.size(), 1u);
    Task<void> planning = manager.enqueueDownload(everything, storage, local.absolute(QStringLiteral("in")));
    runUntilDone(planning);
    runToEnd();
    EXPECT_TRUE(local.outside().isEmpty()) << local.outside().join(u',').toStdString();
    EXPECT_EQ(local.names(), QStringList{"in"});
    EXPECT_TRUE(local.names(QStringLiteral("in")).contains(QStringLiteral("fine.txt")));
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
    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) { faults.unplugged = true; });
    Task<void> planning = manager.enqueueDownload(objects, storage, local.absolute(QStringLiteral("in")));
    runUntilDone(planning);
    runToEnd();
    ASSERT_EQ(manager.entries().size(), 3u);
    for (const TransferEntry& entry : manager.entries())
        EXPECT_EQ(entry.state.kind(), TransferEntry::State::Case::failed) << entry.name.toStdString();
    EXPECT_FALSE(manager.isRunning());
    EXPECT_TRUE(local.names(QStringLiteral("in")).isEmpty());
}

namespace {

// An object whose data phase announces no length, as one of 4 GiB and more
// does, and what that phase brings: the object changed on the phone since it
// was listed.
struct UnknownLengthCase {
    const char* title;
    std::int64_t listed;
    std::int64_t sent;
};

} // namespace

// Such a data phase ends at a short packet, which tells nothing of whether all
// was sent: the download takes exactly the size the listing gave, or fails and
// leaves nothing behind.
TEST_F(TransferRoundTripConcurrency, ADownloadWithoutALengthBringsTheListedSizeOrNothing)
{
    constexpr std::int64_t containerHeader = 12;
    const std::int64_t packet = bus.phone.device->config().maxPacketSize;
    const std::vector<UnknownLengthCase> cases{
        {"as listed", 300'000, 300'000},
        {"ends early, inside a packet", 300'000, 200'000},
        {"ends early, at a packet's end", 400'000, 600 * packet - containerHeader},
        {"ends before its first byte", 1'000, 0},
        {"brings more than listed", 200'000, 300'000},
    };
    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) { faults.unknownDataLength = true; });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const UnknownLengthCase& c = cases[i];
        SCOPED_TRACE(c.title);
        const QString name = QStringLiteral("case%1.bin").arg(i);
        const QString into = local.absolute(QStringLiteral("back%1").arg(i));
        phoneFolder().writePattern(name, c.listed);
        const MTPObject object = listedNamed(name);
        ASSERT_EQ(object.size, static_cast<std::uint64_t>(c.listed));
        phoneFolder().writePattern(name, c.sent);

        runUntilDone(manager.enqueueDownload({object}, storage, into));
        runToEnd();
        if (c.sent == c.listed) {
            EXPECT_EQ(states(), QStringList{"finished"});
            EXPECT_EQ(filesBelow(into), QStringList{name});
            EXPECT_EQ(local.read(QStringLiteral("back%1/").arg(i) + name), phoneFolder().read(name));
        } else {
            EXPECT_EQ(states(), QStringList{Ferrolan::MTPError::wrongDataLength(c.listed, c.sent).errorDescription()});
            EXPECT_EQ(filesBelow(into), QStringList()) << "neither the file nor its part file";
        }
    }
}

namespace {

const QString cafeComposed = QStringLiteral("caf\u00E9.txt");
const QString cafeDecomposed = QStringLiteral("cafe\u0301.txt");

// One name clash answered Replace: what the phone's folder holds before, the
// local file sent, and how the entry and the folder end.
struct ReplaceCase {
    const char* title;
    std::vector<std::pair<QString, QByteArray>> before;
    QString localName;
    QString outcome; // "finished" or the failure text
    std::vector<std::pair<QString, QByteArray>> after;
};

} // namespace

TEST_F(TransferRoundTripConcurrency, ReplaceChecksTheNameAndReplacesTheObjectItAskedAbout)
{
    const std::vector<ReplaceCase> cases{
        {"a name the phone's rules refuse leaves the old object alone",
         {{QStringLiteral("a:b.txt"), "old"}},
         QStringLiteral("a:b.txt"),
         QStringLiteral("A name can't contain: :"),
         {{QStringLiteral("a:b.txt"), "old"}}},
        {"the composed twin is replaced, the decomposed one kept",
         {{cafeDecomposed, "decomposed"}, {cafeComposed, "composed"}},
         cafeComposed,
         QStringLiteral("finished"),
         {{cafeDecomposed, "decomposed"}, {cafeComposed, "new"}}},
        {"the decomposed twin is replaced, the composed one kept",
         {{cafeComposed, "composed"}, {cafeDecomposed, "decomposed"}},
         cafeDecomposed,
         QStringLiteral("finished"),
         {{cafeComposed, "composed"}, {cafeDecomposed, "new"}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ReplaceCase& c = cases[i];
        SCOPED_TRACE(c.title);
        const QString folderName = QStringLiteral("case%1").arg(i);
        phoneFolder().makeFolder(folderName);
        for (const auto& [name, content] : c.before)
            phoneFolder().write(folderName + u'/' + name, content);
        local.write(folderName + u'/' + c.localName, QByteArray("new"));
        const MTPObject folder = listedNamed(folderName);

        manager.enqueueUpload(QStringList{local.absolute(folderName + u'/' + c.localName)},
                              Location{storage, {folder}}, QStringLiteral("Internal"));
        runToEnd({ConflictDecision::replace});
        EXPECT_EQ(states(), QStringList{c.outcome});

        std::vector<std::pair<QString, QByteArray>> after;
        for (const QString& name : phoneFolder().names(folderName))
            after.emplace_back(name, phoneFolder().read(folderName + u'/' + name));
        std::vector<std::pair<QString, QByteArray>> expected = c.after;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(after, expected);
    }
}

// A file that meets a folder of its name, on the computer or on the phone, is
// asked about as meeting a folder, which a Replace would take with all it
// holds; one that meets a file, or a link to a folder (a Replace removes the
// link alone), as meeting an item. Skipped, each stays as it was.
TEST_F(TransferRoundTripConcurrency, AFileThatMeetsAFolderOfItsNameIsAskedAboutAsAFolder)
{
    const QString folder = QString::fromUtf8("A folder named “notes.bin” already exists in this folder. Would you "
                                             "like to replace the folder with the file being copied? Replacing it "
                                             "removes everything the folder holds.");
    const auto item = [](const char* name) {
        return QString::fromUtf8("An item named “%1” already exists in this folder. Would you like to replace the "
                                 "existing item with the one being copied?")
            .arg(QString::fromUtf8(name));
    };
    // The questions of the batch, in the order asked, each answered Skip.
    const auto askedAndSkipped = [&] {
        QStringList asked;
        while (Support::spinUntil([&] { return !manager.isRunning() || manager.pendingConflict(); }, 60)
               && manager.isRunning()) {
            const std::shared_ptr<ConflictPrompt> prompt = manager.pendingConflict();
            asked.append(TransferSheetText::conflictHeadline(prompt->name(), prompt->existing()) + u' '
                         + TransferSheetText::conflictQuestion(prompt->existing()));
            prompt->respond(ConflictDecision::skip);
            EXPECT_TRUE(Support::spinUntil([&] { return manager.pendingConflict() != prompt; }, 60));
        }
        EXPECT_FALSE(manager.isRunning());
        return asked;
    };

    // Down: the phone's files into a folder on the computer.
    for (const char* name : {"link.bin", "notes.bin", "plain.txt"})
        phoneFolder().write(QStringLiteral("Phone/") + QString::fromUtf8(name), QByteArray("the phone's"));
    local.write(QStringLiteral("down/notes.bin/inside.txt"), QByteArray("kept"));
    local.write(QStringLiteral("down/plain.txt"), QByteArray("kept"));
    ASSERT_TRUE(QFile::link(local.absolute(QStringLiteral("down/notes.bin")), local.absolute(QStringLiteral("down/link.bin"))));
    runUntilDone(manager.enqueueDownload(listed(listedNamed(QStringLiteral("Phone")).handle), storage,
                                         local.absolute(QStringLiteral("down"))));
    QStringList asked = askedAndSkipped();
    asked.sort();
    EXPECT_EQ(asked, (QStringList{folder, item("link.bin"), item("plain.txt")}));
    EXPECT_EQ(local.read(QStringLiteral("down/notes.bin/inside.txt")), QByteArray("kept"));
    EXPECT_EQ(local.read(QStringLiteral("down/plain.txt")), QByteArray("kept"));
    EXPECT_TRUE(QFileInfo(local.absolute(QStringLiteral("down/link.bin"))).isSymLink());

    // Up: the computer's files into a folder on the phone.
    local.write(QStringLiteral("up/notes.bin"), QByteArray("new"));
    local.write(QStringLiteral("up/plain.txt"), QByteArray("new"));
    phoneFolder().write(QStringLiteral("Up/notes.bin/inside.txt"), QByteArray("kept"));
    phoneFolder().write(QStringLiteral("Up/plain.txt"), QByteArray("kept"));
    manager.enqueueUpload(QStringList{local.absolute(QStringLiteral("up/notes.bin")),
                                      local.absolute(QStringLiteral("up/plain.txt"))},
                          Location{storage, {listedNamed(QStringLiteral("Up"))}}, QStringLiteral("Up"));
    asked = askedAndSkipped();
    asked.sort();
    EXPECT_EQ(asked, (QStringList{folder, item("plain.txt")}));
    EXPECT_EQ(phoneFolder().read(QStringLiteral("Up/notes.bin/inside.txt")), QByteArray("kept"));
    EXPECT_EQ(phoneFolder().read(QStringLiteral("Up/plain.txt")), QByteArray("kept"));
}

namespace {

Platform::VirtualDeviceConfig phoneRenaming(bool renames)
{
    Platform::VirtualDeviceConfig config;
    if (!renames)
        std::erase(config.operationsSupported, Ferrolan::rawValue(Ferrolan::MTPOperation::setObjectPropValue));
    return config;
}

} // namespace

// Replace takes the route the phone can go: through a temporary name where it
// can rename, else by deleting first and sending under the final name. The
// new content never ends only under a temporary name; when it cannot be sent
// after the old object went, the item says where it still is.
TEST(TransferReplaceRoutes, TheNewContentEndsUnderItsOwnNameOrTheItemSaysWhereItIs)
{
    struct Route {
        const char* title;
        bool renames;
        bool unplugAfterDelete;
        bool finished;
        QStringList after;
    };
    const std::vector<Route> routes{
        {"with SetObjectPropValue", true, false, true, {"song.mp3"}},
        {"without SetObjectPropValue", false, false, true, {"song.mp3"}},
        {"without SetObjectPropValue, unplugged between delete and upload", false, true, false, {}},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.title);
        Support::VirtualUSBBus bus(phoneRenaming(route.renames));
        auto backend = std::make_shared<MTPBackend>();
        runUntilDone(backend->connect(std::nullopt));
        TransferManager manager{backend};
        Support::VirtualFolder local;
        bus.phone.folder.write(QStringLiteral("song.mp3"), QByteArray("old song"));
        local.write(QStringLiteral("song.mp3"), QByteArray("new song, longer"));

        manager.enqueueUpload(QStringList{local.absolute(QStringLiteral("song.mp3"))}, Location{storage, {}},
                              QStringLiteral("Internal"));
        ASSERT_TRUE(Support::spinUntil([&] { return manager.pendingConflict() != nullptr; }, 30));
        if (route.unplugAfterDelete) {
            bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) {
                faults.unplugAfter = Ferrolan::rawValue(Ferrolan::MTPOperation::deleteObject);
            });
        }
        manager.pendingConflict()->respond(ConflictDecision::replace);
        ASSERT_TRUE(Support::spinUntil([&] { return !manager.isRunning(); }, 30));

        ASSERT_EQ(manager.entries().size(), 1u);
        const TransferEntry::State& state = manager.entries()[0].state;
        if (route.finished) {
            EXPECT_EQ(state, TransferEntry::State::finished());
            EXPECT_EQ(bus.phone.folder.read(QStringLiteral("song.mp3")), QByteArray("new song, longer"));
        } else {
            EXPECT_EQ(state.kind(), TransferEntry::State::Case::failed);
            EXPECT_TRUE(state.message().contains(QStringLiteral("still on this computer"))) << state.message().toStdString();
        }
        EXPECT_EQ(bus.phone.folder.names(), route.after);
        runUntilDone(backend->forget());
    }
}

namespace {

constexpr std::uint32_t otherPort = 0x01300000;

// The app's engine as the window drives it: a device model over the real back
// end on a virtual bus, its transfer manager, and a poll that moves only when
// the test ticks. The phone's folder holds a.txt, about which an upload asks.
class TransferSession : public ::testing::Test {
protected:
    TransferSession()
    {
        bus.phone.folder.write(QStringLiteral("a.txt"), QByteArray("old"));
        local.write(QStringLiteral("a.txt"), QByteArray("new"));
    }

    ~TransferSession() override
    {
        model.transfers().cancel();
        Support::spinUntil([&] { return !model.transfers().isRunning(); }, 30);
        Support::finishBackendWork(*backend);
    }

    void tick()
    {
        facilities.clock.advance(2.0);
        ASSERT_TRUE(Support::spinUntil([&] { return !model.isPolling(); }));
        Support::drainEvents();
    }

    void startAndSettle()
    {
        model.start();
        ASSERT_TRUE(Support::spinUntil([&] {
            return !model.phase().is(Phase::Case::loading) && (model.phase() != Phase::ready() || !model.items().empty());
        }));
        Support::drainEvents();
        ASSERT_EQ(model.phase(), Phase::ready());
    }

    void uploadAskingAboutA()
    {
        model.transfers().enqueueUpload(QStringList{local.absolute(QStringLiteral("a.txt"))}, Location{storage, {}},
                                        QStringLiteral("Internal"));
        ASSERT_TRUE(Support::spinUntil([&] { return model.transfers().pendingConflict() != nullptr; }));
    }

    // Answers Replace if the question still waits, and lets the batch end.
    void answerReplaceAndFinish()
    {
        if (const std::shared_ptr<ConflictPrompt> prompt = model.transfers().pendingConflict())
            prompt->respond(ConflictDecision::replace);
        ASSERT_TRUE(Support::spinUntil([&] { return !model.transfers().isRunning(); }, 30));
        Support::drainEvents();
    }

    // Unplugs the phone and lets the poll see it; `unit` plugs it in again.
    void unplug(std::optional<Platform::VirtualUSBRegistry::Device>& unit)
    {
        unit = bus.registry.device(bus.mtpInterface());
        ASSERT_TRUE(unit.has_value());
        bus.registry.unplug(VirtualUSBBus::phoneLocation);
        tick();
    }

    // Plugs the phone in again, starting afresh over the same storage unless
    // `device` is given, as a phone plugged in again does: no transaction of
    // the cut session still waits for its data. The poll adopts it.
    void plugBack(Platform::VirtualUSBRegistry::Device unit,
                  std::shared_ptr<Platform::VirtualMTPDevice> device = nullptr)
    {
        unit.mtpDevice = device ? std::move(device)
                                : Platform::VirtualMTPDevice::withInternalStorage(bus.phone.folder.path(),
                                                                                  bus.phone.device->config());
        bus.registry.plug(unit, VirtualUSBBus::phoneLocation);
        tick();
        ASSERT_EQ(model.phase(), Phase::ready()) << model.phase().message().toStdString();
    }

    QStringList names() const
    {
        QStringList result;
        for (const MTPObject& item : model.visibleItems())
            result.append(item.name);
        return result;
    }

    VirtualUSBBus bus;
    Support::ModelFacilities facilities;
    std::shared_ptr<MTPBackend> backend = std::make_shared<MTPBackend>();
    DeviceModel model{backend};
    Support::VirtualFolder local;
};

// What takes the first phone's place while the question waits.
struct SessionChange {
    const char* title;
    bool samePhone; // the same phone enumerated again, its objects numbered anew; else another phone
};

class TransferSessionChanges : public TransferSession, public ::testing::WithParamInterface<SessionChange> {};

} // namespace

// A handle belongs to the session that listed it: when the phone goes while
// the question waits and a device with other objects under the same handles
// comes, answering Replace must touch nothing there.
TEST_P(TransferSessionChanges, ABatchStopsWhenItsDeviceSessionEnds)
{
    const SessionChange& change = GetParam();
    startAndSettle();
    uploadAskingAboutA();
    const std::optional<std::uint32_t> asked = bus.phone.device->handleOf(storage, QStringLiteral("a.txt"));
    ASSERT_TRUE(asked.has_value());

    std::optional<Platform::VirtualUSBRegistry::Device> unit = bus.registry.device(bus.mtpInterface());
    ASSERT_TRUE(unit.has_value());
    Support::VirtualPhone other;
    std::shared_ptr<Platform::VirtualMTPDevice> after;
    QString precious;
    Support::VirtualFolder* afterFolder = nullptr;
    if (change.samePhone) {
        // The same storage behind a device that numbers its objects afresh,
        // b.txt first: the handle asked about is now b.txt's.
        bus.phone.folder.write(QStringLiteral("b.txt"), QByteArray("b"));
        after = Platform::VirtualMTPDevice::withInternalStorage(bus.phone.folder.path(), bus.phone.device->config());
        precious = QStringLiteral("b.txt");
        afterFolder = &bus.phone.folder;
        unit->mtpDevice = after;
        bus.registry.plug(*unit, VirtualUSBBus::phoneLocation);
    } else {
        other.folder.write(QStringLiteral("DCIM/photo.jpg"), QByteArray("photo"));
        after = other.device;
        precious = QStringLiteral("DCIM");
        afterFolder = &other.folder;
        bus.registry.unplug(VirtualUSBBus::phoneLocation);
        unit->serialNumber = "SECOND";
        unit->mtpDevice = after;
        bus.registry.plug(*unit, otherPort);
    }
    ASSERT_EQ(after->handleOf(storage, precious), asked) << "the same handle names another object now";

    tick();
    ASSERT_EQ(model.phase(), Phase::searching());
    tick();
    ASSERT_EQ(model.phase(), Phase::ready());
    answerReplaceAndFinish();

    ASSERT_EQ(model.transfers().entries().size(), 1u);
    EXPECT_EQ(model.transfers().entries()[0].state,
              TransferEntry::State::failed(Ferrolan::MTPError::noDevice().errorDescription()));
    if (change.samePhone) {
        EXPECT_EQ(afterFolder->names(), (QStringList{"a.txt", "b.txt"}));
        EXPECT_EQ(afterFolder->read(QStringLiteral("a.txt")), QByteArray("old"));
        EXPECT_EQ(afterFolder->read(QStringLiteral("b.txt")), QByteArray("b"));
    } else {
        EXPECT_EQ(afterFolder->names(), QStringList{"DCIM"});
        EXPECT_EQ(afterFolder->read(QStringLiteral("DCIM/photo.jpg")), QByteArray("photo"));
    }
}

INSTANTIATE_TEST_SUITE_P(AtAPendingQuestion, TransferSessionChanges,
                         ::testing::Values(SessionChange{"unplugged, then another phone", false},
                                           SessionChange{"enumerated again with new handles", true}),
                         [](const ::testing::TestParamInfo<SessionChange>& info) {
                             return info.param.samePhone ? std::string("ReenumeratedWithNewHandles")
                                                         : std::string("UnpluggedThenAnotherPhone");
                         });

// The transfer in flight may meet the unplug before the poll does: the batch
// ends there just as when the poll saw it first, the item cut and those after
// it failing with the no-device text.
TEST_F(TransferSession, ATransferThatMeetsTheUnplugEndsTheBatchAsThePollWould)
{
    local.write(QStringLiteral("b.txt"), QByteArray("b"));
    local.write(QStringLiteral("c.txt"), QByteArray("c"));
    startAndSettle();
    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) {
        faults.unplugAfter = Ferrolan::rawValue(Ferrolan::MTPOperation::sendObjectInfo);
    });
    TransferManager& transfers = model.transfers();
    transfers.enqueueUpload(QStringList{local.absolute(QStringLiteral("b.txt")), local.absolute(QStringLiteral("c.txt"))},
                            Location{storage, {}}, QStringLiteral("Internal"));
    ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }, 30));

    QStringList states;
    for (const TransferEntry& entry : transfers.entries())
        states.append(entry.state.message());
    const QString gone = Ferrolan::MTPError::noDevice().errorDescription();
    EXPECT_EQ(states, (QStringList{gone, gone}));
    EXPECT_FALSE(bus.phone.folder.exists(QStringLiteral("c.txt")));
}

namespace {

// How an upload in flight is cut.
enum class Cut { cancel, quit, unplugAndReplug };

class TransferCuts : public TransferSession, public ::testing::WithParamInterface<Cut> {};

} // namespace

// On a responder that keeps what arrived of a cut object, nothing of ours
// stays: cancel and quit remove it at once, and an unplug leaves it only
// until the same phone is adopted again.
TEST_P(TransferCuts, NothingOfOursStaysOnThePhone)
{
    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) {
        faults.keepPartialObjects = true;
        faults.bulkBytesPerSecond = 1024.0 * 1024.0;
    });
    local.writePattern(QStringLiteral("big.bin"), 4 * 1024 * 1024);
    startAndSettle();
    TransferManager& transfers = model.transfers();
    transfers.enqueueUpload(QStringList{local.absolute(QStringLiteral("big.bin"))}, Location{storage, {}},
                            QStringLiteral("Internal"));
    ASSERT_TRUE(Support::spinUntil([&] { return transfers.bytesDone() > 0; }, 30));

    switch (GetParam()) {
    case Cut::cancel:
        transfers.cancel();
        ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }, 30));
        break;
    case Cut::quit: {
        const AppLifecycle::Hook hook = AppLifecycle::teardown();
        ASSERT_TRUE(hook);
        hook();
        break;
    }
    case Cut::unplugAndReplug: {
        std::optional<Platform::VirtualUSBRegistry::Device> unit;
        ASSERT_NO_FATAL_FAILURE(unplug(unit));
        ASSERT_EQ(model.phase(), Phase::searching());
        ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }, 30));
        EXPECT_TRUE(bus.phone.folder.exists(QStringLiteral("big.bin"))) << "the responder keeps the cut object";
        ASSERT_NO_FATAL_FAILURE(plugBack(*unit));
        ASSERT_EQ(transfers.entries().size(), 1u);
        EXPECT_EQ(transfers.entries()[0].state,
                  TransferEntry::State::failed(Ferrolan::MTPError::noDevice().errorDescription()
                                               + QStringLiteral(". The incomplete copy was removed from the device.")))
            << transfers.entries()[0].state.message().toStdString();
        EXPECT_EQ(names(), QStringList{"a.txt"}) << "the listing shown comes after the repair";
        break;
    }
    }
    EXPECT_EQ(bus.phone.folder.names(), QStringList{"a.txt"});
}

INSTANTIATE_TEST_SUITE_P(MidUpload, TransferCuts,
                         ::testing::Values(Cut::cancel, Cut::quit, Cut::unplugAndReplug),
                         [](const ::testing::TestParamInfo<Cut>& info) {
                             switch (info.param) {
                             case Cut::cancel:
                                 return std::string("Cancel");
                             case Cut::quit:
                                 return std::string("Quit");
                             case Cut::unplugAndReplug:
                                 return std::string("UnplugThenReplug");
                             }
                             return std::string();
                         });

namespace {

// An upload under its own name cut on a phone that keeps cut objects, and
// then refuses what the removal would ask of it.
struct RefusedRemoval {
    const char* title;
    Cut cut; // cancel or quit
    std::vector<Ferrolan::MTPOperation> refused;
    // The removal can only be done once the phone stops refusing: the item
    // says what stays, and the next batch on the phone removes it first.
    bool waitsForTheNextBatch;
};

void PrintTo(const RefusedRemoval& removal, std::ostream* out)
{
    *out << removal.title;
}

class TransferCutsOnARefusingPhone : public TransferSession, public ::testing::WithParamInterface<RefusedRemoval> {};

} // namespace

// The object the phone announced for the upload is ours in this session: it
// goes by its handle though the phone will not list its folder. When even that
// is refused, the item says so and the object goes before the next batch on
// the same phone, not only when the phone comes back.
TEST_P(TransferCutsOnARefusingPhone, TheCutCopyGoesWhileThePhoneStays)
{
    const RefusedRemoval& c = GetParam();
    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) {
        faults.keepPartialObjects = true;
        faults.bulkBytesPerSecond = 1024.0 * 1024.0;
    });
    local.writePattern(QStringLiteral("big.bin"), 4 * 1024 * 1024);
    local.write(QStringLiteral("c.txt"), QByteArray("c"));
    startAndSettle();
    TransferManager& transfers = model.transfers();
    transfers.enqueueUpload(QStringList{local.absolute(QStringLiteral("big.bin"))}, Location{storage, {}},
                            QStringLiteral("Internal"));
    ASSERT_TRUE(Support::spinUntil([&] { return transfers.bytesDone() > 0; }, 30));
    bus.phone.device->updateFaults([&](Platform::VirtualFaults& faults) {
        for (const Ferrolan::MTPOperation operation : c.refused)
            faults.responseFor[Ferrolan::rawValue(operation)] = Ferrolan::rawValue(Ferrolan::MTPResponse::accessDenied);
    });

    if (c.cut == Cut::quit) {
        const AppLifecycle::Hook hook = AppLifecycle::teardown();
        ASSERT_TRUE(hook);
        hook();
        EXPECT_EQ(bus.phone.folder.names(), QStringList{"a.txt"});
        return;
    }
    transfers.cancel();
    ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }, 30));
    ASSERT_EQ(transfers.entries().size(), 1u);
    if (!c.waitsForTheNextBatch) {
        EXPECT_EQ(bus.phone.folder.names(), QStringList{"a.txt"});
        EXPECT_EQ(transfers.entries()[0].state, TransferEntry::State::active()) << "cancelled, nothing left to say";
        return;
    }
    ASSERT_EQ(bus.phone.folder.names(), (QStringList{"a.txt", "big.bin"})) << "the phone refused every removal";
    EXPECT_EQ(transfers.entries()[0].state,
              TransferEntry::State::failed(
                  QStringLiteral("An incomplete copy, \u201Cbig.bin\u201D, could not be removed from the device.")))
        << transfers.entries()[0].state.message().toStdString();

    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) { faults.responseFor.clear(); });
    transfers.enqueueUpload(QStringList{local.absolute(QStringLiteral("c.txt"))}, Location{storage, {}},
                            QStringLiteral("Internal"));
    ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }, 30));
    ASSERT_EQ(transfers.entries().size(), 1u);
    EXPECT_EQ(transfers.entries()[0].state, TransferEntry::State::finished());
    EXPECT_EQ(bus.phone.folder.names(), (QStringList{"a.txt", "c.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    MidUpload, TransferCutsOnARefusingPhone,
    ::testing::Values(
        RefusedRemoval{"QuitWhileTheFolderCannotBeListed", Cut::quit, {Ferrolan::MTPOperation::getObjectHandles}, false},
        RefusedRemoval{"CancelWhileTheFolderCannotBeListed", Cut::cancel, {Ferrolan::MTPOperation::getObjectHandles},
                       false},
        RefusedRemoval{"CancelWhileNeitherTheFolderNorTheObjectCanBeRead",
                       Cut::cancel,
                       {Ferrolan::MTPOperation::getObjectHandles, Ferrolan::MTPOperation::getObjectInfo},
                       true}),
    [](const ::testing::TestParamInfo<RefusedRemoval>& info) { return std::string(info.param.title); });

// Quitting (Ctrl+Q or SIGTERM, through the termination hook) while a file comes
// down: once the hook has returned, which is all a quitting app waits for,
// nothing of the download is left in the user's folder.
TEST_F(TransferSession, AQuitDuringADownloadLeavesNoPartFile)
{
    bus.phone.device->updateFaults(
        [](Platform::VirtualFaults& faults) { faults.bulkBytesPerSecond = 1024.0 * 1024.0; });
    bus.phone.folder.writePattern(QStringLiteral("video.mp4"), 4 * 1024 * 1024);
    local.makeFolder(QStringLiteral("Downloads"));
    startAndSettle();
    const auto video = std::find_if(model.items().begin(), model.items().end(),
                                    [](const MTPObject& item) { return item.name == u"video.mp4"; });
    ASSERT_NE(video, model.items().end());
    TransferManager& transfers = model.transfers();
    runUntilDone(transfers.enqueueDownload({*video}, storage, local.absolute(QStringLiteral("Downloads"))));
    ASSERT_TRUE(Support::spinUntil([&] { return transfers.bytesDone() > 0; }, 30));
    ASSERT_EQ(local.names(QStringLiteral("Downloads")).size(), 1) << "the part file is there";

    const AppLifecycle::Hook hook = AppLifecycle::teardown();
    ASSERT_TRUE(hook);
    hook();
    // The event loop of a quitting app never runs again: nothing is spun here.
    EXPECT_EQ(local.names(QStringLiteral("Downloads")), QStringList());
}

// On a phone that renames, the new version is sent under a temporary name
// before the old object goes. Unplugged between the delete and the rename, the
// item says where the new version is, and the temporary object goes as soon
// as the phone is back: the new version is never left only under it.
TEST_F(TransferSession, AReplaceCutBetweenDeleteAndRenameLeavesNoTemporaryObjectOnceThePhoneIsBack)
{
    startAndSettle();
    uploadAskingAboutA();
    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) {
        faults.unplugAfter = Ferrolan::rawValue(Ferrolan::MTPOperation::deleteObject);
    });
    answerReplaceAndFinish();
    TransferManager& transfers = model.transfers();
    ASSERT_EQ(transfers.entries().size(), 1u);
    const QString said = transfers.entries()[0].state.message();
    EXPECT_EQ(transfers.entries()[0].state.kind(), TransferEntry::State::Case::failed);
    EXPECT_TRUE(said.contains(QStringLiteral("The new version is still on this computer."))) << said.toStdString();
    const QStringList cut = bus.phone.folder.names();
    ASSERT_EQ(cut.size(), 1) << cut.join(u' ').toStdString();
    EXPECT_TRUE(cut[0].startsWith(QStringLiteral("kavro-incoming-"))) << "the unplug came before the rename";
    EXPECT_EQ(model.phase(), Phase::searching()) << "told by the transfer, before any poll";

    std::optional<Platform::VirtualUSBRegistry::Device> unit;
    ASSERT_NO_FATAL_FAILURE(unplug(unit));
    ASSERT_NO_FATAL_FAILURE(plugBack(*unit));
    EXPECT_EQ(bus.phone.folder.names(), QStringList());
    EXPECT_EQ(transfers.entries()[0].state.message(),
              said + u' ' + QStringLiteral("The incomplete copy was removed from the device."));
}

// The phone, back after an unplug, may number its folders anew: the cut copy is
// looked for in the folder of that name, never in whatever folder now has the
// old handle, where a shorter file of the same name is the user's.
TEST_F(TransferSession, ACutCopyIsLookedForByItsFolderNamesWhenThePhoneIsBack)
{
    bus.phone.folder.makeFolder(QStringLiteral("Music"));
    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) {
        faults.keepPartialObjects = true;
        faults.bulkBytesPerSecond = 1024.0 * 1024.0;
    });
    local.writePattern(QStringLiteral("big.bin"), 4 * 1024 * 1024);
    startAndSettle();
    const auto music = std::find_if(model.items().begin(), model.items().end(),
                                    [](const MTPObject& item) { return item.name == u"Music"; });
    ASSERT_NE(music, model.items().end());
    const MTPObject musicFolder = *music;
    TransferManager& transfers = model.transfers();
    transfers.enqueueUpload(QStringList{local.absolute(QStringLiteral("big.bin"))}, Location{storage, {musicFolder}},
                            QStringLiteral("Music"));
    ASSERT_TRUE(Support::spinUntil([&] { return transfers.bytesDone() > 0; }, 30));

    std::optional<Platform::VirtualUSBRegistry::Device> unit;
    ASSERT_NO_FATAL_FAILURE(unplug(unit));
    ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }, 30));
    ASSERT_TRUE(bus.phone.folder.exists(QStringLiteral("Music/big.bin")));
    // Meanwhile a folder that sorts first is made, holding a file of the same
    // name, shorter than the cut copy.
    bus.phone.folder.write(QStringLiteral("Audio/big.bin"), QByteArray("the user's"));
    const std::shared_ptr<Platform::VirtualMTPDevice> back =
        Platform::VirtualMTPDevice::withInternalStorage(bus.phone.folder.path(), bus.phone.device->config());
    // As a real phone, it knows its handles before anyone lists a folder.
    ASSERT_EQ(back->handleOf(storage, QStringLiteral("Audio")), musicFolder.handle)
        << "the old handle names another folder now";
    ASSERT_NO_FATAL_FAILURE(plugBack(*unit, back));

    EXPECT_EQ(bus.phone.folder.read(QStringLiteral("Audio/big.bin")), QByteArray("the user's"));
    EXPECT_FALSE(bus.phone.folder.exists(QStringLiteral("Music/big.bin")));
    ASSERT_EQ(transfers.entries().size(), 1u);
    EXPECT_TRUE(transfers.entries()[0].state.message().endsWith(
        QStringLiteral(" The incomplete copy was removed from the device.")))
        << transfers.entries()[0].state.message().toStdString();
}

// The local folder's name differs from the phone's only in Unicode
// normalization: the copy went into the phone's folder, and is looked for
// there when the phone is back.
TEST_F(TransferSession, ACutCopyIsFoundInAFolderNamedInTheOtherNormalization)
{
    bus.phone.folder.makeFolder(QStringLiteral("Caf\u00E9"));
    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) {
        faults.keepPartialObjects = true;
        faults.bulkBytesPerSecond = 1024.0 * 1024.0;
    });
    local.writePattern(QStringLiteral("Cafe\u0301/big.bin"), 4 * 1024 * 1024);
    startAndSettle();
    TransferManager& transfers = model.transfers();
    transfers.enqueueUpload(QStringList{local.absolute(QStringLiteral("Cafe\u0301"))}, Location{storage, {}},
                            QStringLiteral("Internal"));
    ASSERT_TRUE(Support::spinUntil([&] { return transfers.bytesDone() > 0; }, 30));

    std::optional<Platform::VirtualUSBRegistry::Device> unit;
    ASSERT_NO_FATAL_FAILURE(unplug(unit));
    ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }, 30));
    ASSERT_TRUE(bus.phone.folder.exists(QStringLiteral("Caf\u00E9/big.bin")));
    ASSERT_NO_FATAL_FAILURE(plugBack(*unit));

    EXPECT_EQ(bus.phone.folder.names(QStringLiteral("Caf\u00E9")), QStringList());
    ASSERT_EQ(transfers.entries().size(), 1u);
    EXPECT_TRUE(transfers.entries()[0].state.message().endsWith(
        QStringLiteral(" The incomplete copy was removed from the device.")))
        << transfers.entries()[0].state.message().toStdString();
}

namespace {

// The phone adopted after an upload to the first one was cut by its unplug.
struct Adoption {
    const char* title;
    std::optional<std::string> serialNumber; // the first phone's; none: it has none
    bool samePhone; // the first phone back; else another of the kind, whose folder holds a short big.bin of its own
    std::optional<std::string> nextSerialNumber;
    std::uint32_t nextPort;
    bool removed;
};

} // namespace

// What a cut upload left goes once the same phone is adopted again, told by
// its serial number, or by its port when it has none. On any other phone a
// short file of that name is the user's and stays.
TEST(TransferLeftoversOnAdoption, TheCutCopyGoesOnlyWhenTheSamePhoneIsAdopted)
{
    const std::string serial = "VIRTUAL0001";
    const std::uint32_t samePort = VirtualUSBBus::phoneLocation;
    const std::vector<Adoption> adoptions{
        {"the same phone on its port", serial, true, serial, samePort, true},
        {"the same phone on another port", serial, true, serial, otherPort, true},
        {"another phone on the same port", serial, false, "SECOND", samePort, false},
        {"another phone on another port", serial, false, "SECOND", otherPort, false},
        {"no serial number: the same phone on its port", std::nullopt, true, std::nullopt, samePort, true},
        {"no serial number: another phone on another port", std::nullopt, false, std::nullopt, otherPort, false},
        {"no serial number, then a phone with one on the same port", std::nullopt, false, "SECOND", samePort, false},
    };
    const QByteArray theirs("the other phone's own");
    for (const Adoption& adoption : adoptions) {
        SCOPED_TRACE(adoption.title);
        VirtualUSBBus bus;
        bus.registry.update(samePort, [&](Platform::VirtualUSBRegistry::Device& device) {
            device.serialNumber = adoption.serialNumber;
        });
        Support::VirtualPhone other;
        other.folder.write(QStringLiteral("big.bin"), theirs);
        auto backend = std::make_shared<MTPBackend>();
        runUntilDone(backend->connect(std::nullopt));
        ASSERT_EQ(backend->session().device.serialNumber.toStdString(), adoption.serialNumber.value_or(""));
        TransferManager manager{backend};
        Support::VirtualFolder local;

        bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) {
            faults.keepPartialObjects = true;
            faults.bulkBytesPerSecond = 1024.0 * 1024.0;
        });
        local.writePattern(QStringLiteral("big.bin"), 4 * 1024 * 1024);
        manager.enqueueUpload(QStringList{local.absolute(QStringLiteral("big.bin"))}, Location{storage, {}},
                              QStringLiteral("Internal"));
        ASSERT_TRUE(Support::spinUntil([&] { return manager.bytesDone() > 0; }, 30));
        std::optional<Platform::VirtualUSBRegistry::Device> unit = bus.registry.device(bus.mtpInterface());
        ASSERT_TRUE(unit.has_value());
        bus.registry.unplug(samePort);
        ASSERT_TRUE(Support::spinUntil([&] { return !manager.isRunning(); }, 30));
        ASSERT_EQ(bus.phone.folder.names(), QStringList{"big.bin"}) << "the responder keeps the cut object";
        const std::uint64_t cutSession = backend->session().number;

        unit->serialNumber = adoption.nextSerialNumber;
        unit->mtpDevice = adoption.samePhone ? Platform::VirtualMTPDevice::withInternalStorage(
                                                   bus.phone.folder.path(), bus.phone.device->config())
                                             : other.device;
        bus.registry.plug(*unit, adoption.nextPort);
        runUntilDone(backend->connect(adoption.nextPort));
        ASSERT_NE(backend->session().number, cutSession);
        ASSERT_EQ(backend->session().device.locationID, adoption.nextPort);
        ASSERT_EQ(backend->session().device.serialNumber.toStdString(), adoption.nextSerialNumber.value_or(""));
        runUntilDone(manager.deviceAdopted());

        ASSERT_EQ(manager.entries().size(), 1u);
        const QString said = manager.entries()[0].state.message();
        const QString removedText = QStringLiteral("The incomplete copy was removed from the device.");
        if (adoption.removed) {
            EXPECT_EQ(bus.phone.folder.names(), QStringList());
            EXPECT_TRUE(said.endsWith(u' ' + removedText)) << said.toStdString();
        } else {
            EXPECT_EQ(other.folder.names(), QStringList{"big.bin"});
            EXPECT_EQ(QString::fromUtf8(other.folder.read(QStringLiteral("big.bin"))), QString::fromUtf8(theirs));
            EXPECT_FALSE(said.contains(removedText)) << said.toStdString();
        }
        Support::finishBackendWork(*backend);
    }
}

namespace {

// One bulk transfer of an upload stalls (1-based, counted from the batch's
// start), on a phone that keeps what a cut upload left or drops it. The
// batch first reads the storage's free space (3 transfers); the upload of
// 3000 bytes then takes 12 transfers: the 16th is past its end.
constexpr std::uint64_t roomCheckTransfers = 3;
constexpr std::uint64_t uploadTransfers = 12;

struct UploadStall {
    std::uint64_t atTransfer;
    bool keepsCutObjects;
};

void PrintTo(const UploadStall& stall, std::ostream* out)
{
    *out << "transfer " << stall.atTransfer << (stall.keepsCutObjects ? ", keeps" : ", drops") << " cut objects";
}

std::vector<UploadStall> uploadStalls()
{
    std::vector<UploadStall> stalls;
    for (const bool keeps : {false, true}) {
        for (std::uint64_t at = 1; at <= roomCheckTransfers + uploadTransfers + 1; ++at)
            stalls.push_back(UploadStall{at, keeps});
    }
    return stalls;
}

std::string uploadStallName(const ::testing::TestParamInfo<UploadStall>& info)
{
    return "Transfer" + std::to_string(info.param.atTransfer)
        + (info.param.keepsCutObjects ? "KeepsCutObjects" : "DropsCutObjects");
}

class TransferStalls : public TransferSession, public ::testing::WithParamInterface<UploadStall> {};

// The upload's own file on the phone: whole, or not there. A failed item may
// still have sent it whole (the stall took only the answer): it is then the
// user's file, whatever the item says.
void expectWholeOrGone(const Support::VirtualFolder& phone, const Support::VirtualFolder& local, const QString& name,
                       bool finished)
{
    if (finished || phone.exists(name)) {
        EXPECT_EQ(phone.names(), (QStringList{"a.txt", name}));
        EXPECT_EQ(phone.read(name), local.read(name)) << "finished: " << finished;
    } else {
        EXPECT_EQ(phone.names(), QStringList{"a.txt"});
    }
}

} // namespace

// A stalled transfer leaves the phone's pipe halted until the host clears it;
// whatever the stall cut, the removal of what the upload left must not meet
// that halt. The item finishes whole or fails, and once the batch has ended
// nothing of ours stays on the phone, which stays open; nor after a quit.
TEST_P(TransferStalls, NothingOfOursStaysOnThePhone)
{
    const UploadStall& c = GetParam();
    local.writePattern(QStringLiteral("b.bin"), 3000);
    startAndSettle();
    bus.phone.device->updateFaults([&](Platform::VirtualFaults& faults) {
        faults.keepPartialObjects = c.keepsCutObjects;
        faults.endpointFault =
            Platform::VirtualFaults::EndpointFault{c.atTransfer, Platform::VirtualUSBError::Kind::stall};
    });
    TransferManager& transfers = model.transfers();
    transfers.enqueueUpload(QStringList{local.absolute(QStringLiteral("b.bin"))}, Location{storage, {}},
                            QStringLiteral("Internal"));
    ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }, 30));
    Support::drainEvents();
    ASSERT_EQ(transfers.entries().size(), 1u);
    const TransferEntry::State& state = transfers.entries()[0].state;
    const bool finished = state == TransferEntry::State::finished();
    // A stall of the room check leaves the batch to go ahead or fail as the
    // phone then answers; one of the upload fails it.
    if (c.atTransfer > roomCheckTransfers + uploadTransfers)
        EXPECT_TRUE(finished) << "the stall must fall past the upload: " << state.message().toStdString();
    else if (c.atTransfer > roomCheckTransfers)
        EXPECT_EQ(state.kind(), TransferEntry::State::Case::failed) << state.message().toStdString();
    else
        EXPECT_TRUE(finished || state.kind() == TransferEntry::State::Case::failed) << state.message().toStdString();
    expectWholeOrGone(bus.phone.folder, local, QStringLiteral("b.bin"), finished);

    const AppLifecycle::Hook hook = AppLifecycle::teardown();
    ASSERT_TRUE(hook);
    hook();
    expectWholeOrGone(bus.phone.folder, local, QStringLiteral("b.bin"), finished);
}

INSTANTIATE_TEST_SUITE_P(InAnUpload, TransferStalls, ::testing::ValuesIn(uploadStalls()), uploadStallName);

// Quitting right after a stall broke an upload off: the back end removes what
// the upload left before the session closes, though the stall halted the
// phone's pipe.
TEST(TransferStallThenQuit, TheBackEndRemovesWhatTheUploadLeftBeforeClosing)
{
    for (const UploadStall& c : uploadStalls()) {
        SCOPED_TRACE(testing::PrintToString(c));
        VirtualUSBBus bus;
        bus.phone.folder.write(QStringLiteral("a.txt"), QByteArray("old"));
        Support::VirtualFolder local;
        local.writePattern(QStringLiteral("b.bin"), 3000);
        auto backend = std::make_shared<MTPBackend>();
        runUntilDone(backend->connect(std::nullopt));
        bus.phone.device->updateFaults([&](Platform::VirtualFaults& faults) {
            faults.keepPartialObjects = c.keepsCutObjects;
            faults.endpointFault =
                Platform::VirtualFaults::EndpointFault{c.atTransfer, Platform::VirtualUSBError::Kind::stall};
        });
        const SessionBinding session = backend->session().number;
        bool finished = true;
        try {
            runUntilDone(backend->upload(local.absolute(QStringLiteral("b.bin")), storage, Ferrolan::MTPRootHandle,
                                         std::nullopt, {}, session));
        } catch (const Ferrolan::MTPError&) {
            finished = false;
        }
        const LeftoverUpload leftover{storage, Ferrolan::MTPRootHandle, QStringLiteral("b.bin"), 3000, false,
                                      std::nullopt};
        EXPECT_TRUE(backend->closeForTermination(MTPBackend::terminationWait, finished ? std::vector<LeftoverUpload>{}
                                                                                       : std::vector{leftover},
                                                 session));
        expectWholeOrGone(bus.phone.folder, local, QStringLiteral("b.bin"), finished);
        Support::finishBackendWork(*backend);
    }
}
