#include "Support/QtPrinters.h"

#include "KAVRO/Transfers/Leftovers.h"
#include "KAVRO/Transfers/PartFile.h"
#include "KAVRO/Transfers/UploadRecord.h"

#include "Platform/StateFiles/VirtualStateFiles.h"
#include "Support/FakeBackend.h"
#include "Support/ScopedCurrent.h"
#include "Support/VirtualFolder.h"

#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace KAVRO;
using Support::FakeBackend;

namespace KAVRO {

void PrintTo(const CutCopy& copy, std::ostream* out)
{
    *out << copy.name.toStdString() << ' ' << copy.size << " of " << copy.declaredSize;
}

} // namespace KAVRO

namespace {

std::int64_t modifiedOf(const QString& path)
{
    struct stat status{};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

// State files whose content can be read but never changed, as in a read-only state folder.
class ReadOnlyStateFiles final : public Platform::StateFiles {
public:
    explicit ReadOnlyStateFiles(std::string content) : m_content(std::move(content)) {}
    Read read(const std::string&, std::size_t) const override { return Read{Read::Outcome::read, m_content, {}}; }
    std::optional<std::string> replace(const std::string&, const std::string&, Durability) override
    {
        ++m_refused;
        return "Read-only file system";
    }
    std::optional<std::string> remove(const std::string&, Durability) override
    {
        ++m_refused;
        return "Read-only file system";
    }
    std::optional<std::string> append(const std::string&, const std::string&) override
    {
        ++m_refused;
        return "Read-only file system";
    }
    int refused() const { return m_refused; }

private:
    std::string m_content;
    int m_refused = 0;
};

constexpr std::uint64_t declared = 1'000'000;

// A record of an earlier process that names an upload of "Music/big.bin"
// from the local file `local` (none: a record of an earlier version).
RecordedUpload recordedUpload(const std::optional<QString>& local, bool temporary = false,
                              const QString& name = QStringLiteral("big.bin"))
{
    RecordedUpload recorded;
    recorded.upload = LeftoverUpload{FakeBackend::storageID, 7, name, declared, temporary,
                                     QStringList{QStringLiteral("Music")}};
    if (local)
        recorded.local = LocalSource{*local, modifiedOf(*local)};
    return recorded;
}

// A phone object left by an earlier process, and what was found of it.
struct Evidence {
    const char* title;
    // What the phone holds as Music/<name>, from the local file's bytes.
    std::function<QByteArray(const QByteArray& local)> onPhone;
    // Changes the local file, or the record, after the record was written.
    std::function<void(Support::VirtualFolder& local, RecordedUpload& recorded)> since;
    bool readsParts;
    bool removed;
    bool told;
    bool temporary = false;
};

} // namespace

// An object of the recorded name, folder and phone goes only with evidence
// that it is that cut upload: its bytes equal the unchanged local file's. Any
// other stays, and the user is told of it once; either way the record
// forgets it.
TEST(Leftovers, AnEarlierProcessesUploadIsRemovedOnlyWithEvidence)
{
    const auto prefix = [](qsizetype size) {
        return [size](const QByteArray& local) { return local.left(size); };
    };
    const auto unchanged = [](Support::VirtualFolder&, RecordedUpload&) {};
    const std::vector<Evidence> cases{
        {"the cut copy, small enough to read back whole", prefix(5000), unchanged, true, true, false},
        {"the cut copy, read back in sampled ranges", prefix(900'000), unchanged, true, true, false},
        {"a different smaller file of the same name",
         [](const QByteArray&) { return Support::VirtualFolder::pattern(5000, 1); }, unchanged, true, false, true},
        {"a copy that differs only in its last bytes",
         [](const QByteArray& local) {
             QByteArray copy = local.left(900'000);
             copy[copy.size() - 1] = static_cast<char>(copy.back() + 1);
             return copy;
         },
         unchanged, true, false, true},
        {"a local file changed since, the same size",
         prefix(5000),
         [](Support::VirtualFolder& local, RecordedUpload&) {
             local.write(QStringLiteral("big.bin"), Support::VirtualFolder::pattern(declared).replace(100, 1, "x"));
         },
         true, false, true},
        {"a local file of another size since",
         prefix(5000),
         [](Support::VirtualFolder& local, RecordedUpload&) {
             local.write(QStringLiteral("big.bin"), Support::VirtualFolder::pattern(declared + 1));
         },
         true, false, true},
        {"a local file dated anew since",
         prefix(5000),
         [](Support::VirtualFolder&, RecordedUpload& recorded) { recorded.local->modified -= 1'000'000'000; }, true,
         false, true},
        {"a local file gone since", prefix(5000),
         [](Support::VirtualFolder& local, RecordedUpload&) { local.remove(QStringLiteral("big.bin")); }, true, false,
         true},
        {"a record that kept no local file", prefix(5000),
         [](Support::VirtualFolder&, RecordedUpload& recorded) { recorded.local.reset(); }, true, false, true},
        {"a phone without partial reads", prefix(5000), unchanged, false, false, true},
        {"an empty object, which shows nothing", prefix(0), unchanged, true, false, true},
        {"a whole file", prefix(declared), unchanged, true, false, false},
        {"a temporary object, ours by construction",
         [](const QByteArray&) { return QByteArray("anything"); }, unchanged, false, true, false, true},
    };
    for (const Evidence& c : cases) {
        SCOPED_TRACE(c.title);
        Support::VirtualFolder local;
        local.writePattern(QStringLiteral("big.bin"), declared);
        const QByteArray sent = local.read(QStringLiteral("big.bin"));
        const QString name = c.temporary ? QStringLiteral("kavro-incoming-0123ABCD") : QStringLiteral("big.bin");
        RecordedUpload recorded =
            recordedUpload(local.absolute(QStringLiteral("big.bin")), c.temporary, name);
        c.since(local, recorded);

        auto fake = std::make_shared<FakeBackend>();
        fake->addFile(QStringLiteral("Music/") + name, c.onPhone(sent));
        fake->setReadsParts(c.readsParts);
        Platform::VirtualStateFiles stateFiles;
        stateFiles.set(UploadRecord::fileName, UploadRecord::encode({recorded}).toStdString());
        const Support::ScopedCurrent<Platform::StateFiles> installed{stateFiles};

        Leftovers leftovers{fake};
        const Leftovers::Adoption adoption = runUntilDone(leftovers.adopt(fake->session()));
        EXPECT_EQ(fake->find(QStringLiteral("Music/") + name).has_value(), !c.removed);
        const std::vector<CutCopy> told{
            CutCopy{name, static_cast<std::uint64_t>(c.onPhone(sent).size()), declared}};
        EXPECT_EQ(adoption.kept, c.told ? told : std::vector<CutCopy>());
        EXPECT_TRUE(adoption.removedFor.empty()) << "an earlier process's upload belongs to no item";
        EXPECT_EQ(stateFiles.content(UploadRecord::fileName), std::nullopt) << "the record forgets it";

        // Told once: a second adoption finds nothing to act on or tell.
        fake->clearLog();
        const Leftovers::Adoption again = runUntilDone(leftovers.adopt(fake->session()));
        EXPECT_TRUE(again.kept.empty());
        EXPECT_EQ(fake->log(), QStringList());
    }
}

// The evidence is read back in a few ranges, never the whole of a large object.
TEST(Leftovers, ALargeCutCopyIsComparedInSampledRanges)
{
    Support::VirtualFolder local;
    local.writePattern(QStringLiteral("big.bin"), declared);
    auto fake = std::make_shared<FakeBackend>();
    fake->addFile(QStringLiteral("Music/big.bin"), local.read(QStringLiteral("big.bin")).left(900'000));
    Platform::VirtualStateFiles stateFiles;
    stateFiles.set(UploadRecord::fileName,
                   UploadRecord::encode({recordedUpload(local.absolute(QStringLiteral("big.bin")))}).toStdString());
    const Support::ScopedCurrent<Platform::StateFiles> installed{stateFiles};
    Leftovers leftovers{fake};
    runUntilDone(leftovers.adopt(fake->session()));
    const QStringList reads = fake->log().filter(QStringLiteral("readPart"));
    EXPECT_EQ(reads, (QStringList{"readPart /Music/big.bin 0+65536", "readPart /Music/big.bin 208616+65536",
                                  "readPart /Music/big.bin 417232+65536", "readPart /Music/big.bin 625848+65536",
                                  "readPart /Music/big.bin 834464+65536"}));
    EXPECT_FALSE(fake->find(QStringLiteral("Music/big.bin")).has_value());
}

// A record that can never be cleared (a read-only state folder) is never
// acted on: the entry leaves the record on the disk before anything goes,
// and nothing goes when that fails.
TEST(Leftovers, ARecordThatCannotBeClearedRemovesNothing)
{
    Support::VirtualFolder local;
    local.writePattern(QStringLiteral("big.bin"), declared);
    auto fake = std::make_shared<FakeBackend>();
    fake->addFile(QStringLiteral("Music/big.bin"), local.read(QStringLiteral("big.bin")).left(5000));
    fake->addFile(QStringLiteral("Music/kavro-incoming-0123ABCD"), QByteArray("cut"));
    ReadOnlyStateFiles stateFiles(
        UploadRecord::encode({recordedUpload(local.absolute(QStringLiteral("big.bin"))),
                              recordedUpload(std::nullopt, true, QStringLiteral("kavro-incoming-0123ABCD"))})
            .toStdString());
    const Support::ScopedCurrent<Platform::StateFiles> installed{stateFiles};
    for (int start = 0; start < 2; ++start) {
        Leftovers leftovers{fake};
        runUntilDone(leftovers.adopt(fake->session()));
    }
    EXPECT_TRUE(fake->find(QStringLiteral("Music/big.bin")).has_value());
    EXPECT_TRUE(fake->find(QStringLiteral("Music/kavro-incoming-0123ABCD")).has_value());
    EXPECT_GT(stateFiles.refused(), 0);
    EXPECT_EQ(fake->log().filter(QStringLiteral("delete")), QStringList());
}

namespace {

// A part file that a crash left, and what became of it before the next start.
struct CrashedPart {
    const char* title;
    std::function<void(const QString& path, RecordedPart& recorded)> since;
    bool removed;
};

} // namespace

// At start a part file that a download cut by a crash left goes, when it is
// provably that very file; anything else at its name stays.
TEST(Leftovers, APartFileACrashLeftGoesOnlyWhenItIsThatFile)
{
    const auto untouched = [](const QString&, RecordedPart&) {};
    const std::vector<CrashedPart> cases{
        {"the part file as the crash left it", untouched, true},
        {"a file put in its place",
         [](const QString& path, RecordedPart&) {
             // Made while the old one is still there, so that it cannot have the old one's inode.
             QFile file(path + QStringLiteral(".new"));
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             file.close();
             ASSERT_EQ(::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()), 0);
         },
         false},
        {"a link put in its place",
         [](const QString& path, RecordedPart&) {
             ASSERT_TRUE(QFile::rename(path, path + QStringLiteral(".moved")));
             ASSERT_EQ(::symlink(QFile::encodeName(path + QStringLiteral(".moved")).constData(),
                                 QFile::encodeName(path).constData()),
                       0);
         },
         false},
        {"grown beyond the download",
         [](const QString& path, RecordedPart&) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::Append));
             file.write(QByteArray(200, 'x'));
         },
         false},
        {"a name that is no part file's",
         [](const QString& path, RecordedPart& recorded) {
             const QString other = path.left(path.lastIndexOf(u'/') + 1) + QStringLiteral("notes.txt");
             ASSERT_TRUE(QFile::rename(path, other));
             recorded.name = QStringLiteral("notes.txt");
         },
         false},
        {"a folder of the record that is another",
         [](const QString&, RecordedPart& recorded) { recorded.folder += QStringLiteral("/.."); }, false},
    };
    std::vector<CrashedPart> all = cases;
    // Only root can give a file away.
    if (::geteuid() == 0)
        all.push_back({"another user's",
                       [](const QString& path, RecordedPart&) {
                           ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
                       },
                       false});
    for (const CrashedPart& c : all) {
        SCOPED_TRACE(c.title);
        Support::VirtualFolder downloads;
        std::optional<PartFile> part;
        part.emplace(PartFile::create(downloads.absolute(QStringLiteral("video.mp4"))));
        const QString path = part->path();
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(100, 'v'));
        }
        struct stat status{};
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0);
        RecordedPart recorded{downloads.path(), path.mid(path.lastIndexOf(u'/') + 1), 250,
                              static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
        part.reset(); // the crash: its lock goes with the process, the file stays
        ASSERT_NO_FATAL_FAILURE(c.since(path, recorded));
        const QStringList before = downloads.names();

        EXPECT_EQ(Leftovers::removeCrashedPart(recorded, ::geteuid()), c.removed);
        QStringList after = before;
        if (c.removed)
            after.removeAll(path.mid(path.lastIndexOf(u'/') + 1));
        EXPECT_EQ(downloads.names(), after);
    }
}

// A part file still locked belongs to a download that still runs.
TEST(Leftovers, APartFileInUseStays)
{
    Support::VirtualFolder downloads;
    PartFile part = PartFile::create(downloads.absolute(QStringLiteral("video.mp4")));
    struct stat status{};
    ASSERT_EQ(::lstat(QFile::encodeName(part.path()).constData(), &status), 0);
    const RecordedPart recorded{downloads.path(), part.path().mid(part.path().lastIndexOf(u'/') + 1), 250,
                                static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    EXPECT_FALSE(Leftovers::removeCrashedPart(recorded, ::geteuid()));
    EXPECT_TRUE(QFile::exists(part.path()));
    part.remove();
}

// The record names the part file while its download writes into it: a later
// start, after a crash, removes it and clears the record.
TEST(Leftovers, ThePartFileInFlightIsInTheRecord)
{
    Support::VirtualFolder downloads;
    Platform::VirtualStateFiles stateFiles;
    const Support::ScopedCurrent<Platform::StateFiles> installed{stateFiles};
    auto fake = std::make_shared<FakeBackend>();
    std::optional<PartFile> part;
    {
        Leftovers leftovers{fake};
        part.emplace(PartFile::create(downloads.absolute(QStringLiteral("video.mp4"))));
        const Leftovers::PartInFlight inFlight = leftovers.rememberPart(part->path(), 250);
        const std::optional<std::vector<RecordedPart>> during = UploadRecord::decodeParts(
            QByteArray::fromStdString(stateFiles.content(UploadRecord::partsFileName).value_or("")));
        ASSERT_TRUE(during.has_value());
        ASSERT_EQ(during->size(), 1u);
        EXPECT_EQ(during->at(0).folder + u'/' + during->at(0).name, part->path());
    }
    part.reset(); // as a crash leaves it: unlocked, and named in the record

    { Leftovers atStart{fake}; }
    EXPECT_EQ(downloads.names(), QStringList());
    EXPECT_EQ(stateFiles.content(UploadRecord::fileName), std::nullopt);
    EXPECT_EQ(stateFiles.content(UploadRecord::partsFileName), std::nullopt);
}

// However many files a batch downloads, the record of part files names the
// one in flight, stays small enough to be read back, and is gone once the
// batch has ended.
TEST(Leftovers, TheRecordOfPartFilesNamesThoseInFlightHoweverLongTheBatch)
{
    Support::VirtualFolder downloads;
    Platform::VirtualStateFiles stateFiles;
    const Support::ScopedCurrent<Platform::StateFiles> installed{stateFiles};
    Leftovers leftovers{std::make_shared<FakeBackend>()};
    // A long path makes long lines.
    const QString folder = QString(200, u'f');
    downloads.makeFolder(folder);
    PartFile part = PartFile::create(downloads.absolute(folder + QStringLiteral("/video.mp4")));
    std::size_t largest = 0;
    for (int file = 0; file < 1500; ++file) {
        const Leftovers::PartInFlight inFlight = leftovers.rememberPart(part.path(), 1000 + file);
        const std::string content = stateFiles.content(UploadRecord::partsFileName).value_or("");
        largest = std::max(largest, content.size());
        const std::optional<std::vector<RecordedPart>> recorded =
            UploadRecord::decodeParts(QByteArray::fromStdString(content));
        ASSERT_TRUE(recorded.has_value()) << "file " << file;
        ASSERT_FALSE(recorded->empty()) << "file " << file;
        EXPECT_EQ(recorded->back().folder + u'/' + recorded->back().name, part.path()) << "file " << file;
        ASSERT_EQ(recorded->back().declaredSize, static_cast<std::uint64_t>(1000 + file)) << "file " << file;
    }
    EXPECT_LE(largest, UploadRecord::largestFile);
    leftovers.catchUp();
    EXPECT_EQ(stateFiles.content(UploadRecord::partsFileName), std::nullopt);
    part.remove();
}

namespace {

// The record of part files an earlier process left, as the case makes it
// from the lines of its two part files.
struct EarlierParts {
    const char* title;
    std::function<std::string(const QByteArray& first, const QByteArray& second)> record;
    bool unreadable;
    // Which of the two go.
    bool firstGoes;
    bool secondGoes;
};

} // namespace

// At start the part files named by whole lines of an earlier process's
// record go; a last line cut short names none, and a record that is not as
// written, or cannot be read, has nothing removed on its word.
TEST(Leftovers, ARecordOfPartFilesIsBelievedOnlyAsWritten)
{
    const std::vector<EarlierParts> cases{
        {"whole lines", [](const QByteArray& a, const QByteArray& b) { return (a + b).toStdString(); }, false, true,
         true},
        {"the last line cut short",
         [](const QByteArray& a, const QByteArray& b) { return (a + b.left(b.size() - 1)).toStdString(); }, false,
         true, false},
        {"a line cut short before another",
         [](const QByteArray& a, const QByteArray& b) { return (a.left(a.size() / 2) + '\n' + b).toStdString(); },
         false, false, false},
        {"a line that is no part file",
         [](const QByteArray& a, const QByteArray& b) { return (a + "{}\n" + b).toStdString(); }, false, false,
         false},
        {"unreadable", [](const QByteArray& a, const QByteArray& b) { return (a + b).toStdString(); }, true, false,
         false},
    };
    for (const EarlierParts& c : cases) {
        SCOPED_TRACE(c.title);
        Support::VirtualFolder downloads;
        std::vector<QByteArray> lines;
        QStringList names;
        for (const char* target : {"a.mp4", "b.mp4"}) {
            PartFile part = PartFile::create(downloads.absolute(QString::fromLatin1(target)));
            struct stat status{};
            ASSERT_EQ(::lstat(QFile::encodeName(part.path()).constData(), &status), 0);
            const QString name = part.path().mid(part.path().lastIndexOf(u'/') + 1);
            names.append(name);
            lines.push_back(UploadRecord::encodePart(RecordedPart{downloads.path(), name, 250,
                                                                  static_cast<std::uint64_t>(status.st_dev),
                                                                  static_cast<std::uint64_t>(status.st_ino)}));
        } // the crash: the locks go, the files stay
        Platform::VirtualStateFiles stateFiles;
        stateFiles.set(UploadRecord::partsFileName, c.record(lines[0], lines[1]));
        if (c.unreadable)
            stateFiles.makeUnreadable(UploadRecord::partsFileName);
        const Support::ScopedCurrent<Platform::StateFiles> installed{stateFiles};

        { Leftovers atStart{std::make_shared<FakeBackend>()}; }
        QStringList left;
        if (!c.firstGoes)
            left.append(names[0]);
        if (!c.secondGoes)
            left.append(names[1]);
        left.sort();
        EXPECT_EQ(downloads.names(), left);
    }
}
