/*
 * Tests the Linux state-file store against real files in temporary folders, and the virtual store
 * used in its place. Each Linux case builds a folder through StateFolder and spoils it in one way,
 * such as open modes, another owner, links or leftovers of cut writes. It then calls read,
 * replace, append or remove and checks both the outcome or problem text and what is left on disk.
 * Handing a file to another user needs root, so those cases are skipped otherwise. A folder of
 * someone else is instead imitated by building the store with a different trusted uid.
 */
#include "Support/QtPrinters.h"

#include "Platform/StateFiles/LinuxStateFiles.h"
#include "Platform/StateFiles/VirtualStateFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdlib>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using Platform::LinuxStateFiles;
using Platform::StateFiles;
using Outcome = StateFiles::Read::Outcome;

namespace Platform {

// Declared in Platform so gtest finds it by argument-dependent lookup and prints outcome names in
// failure messages instead of numbers.
void PrintTo(StateFiles::Read::Outcome outcome, std::ostream* out)
{
    // Indexed by the enumerator's value, so this order must follow the declaration order of
    // Outcome.
    static const char* const names[] = {"absent", "read", "unreadable", "tooLarge", "untrusted"};
    *out << names[static_cast<int>(outcome)];
}

} // namespace Platform

// Written whole or not at all, however durable: the new content replaces the
// old one under the file's name, and nothing else stays in the folder,
// whatever a write cut before left there.
class LinuxStateFilesDurability : public testing::TestWithParam<StateFiles::Durability> {};

TEST_P(LinuxStateFilesDurability, ReplacesAFileWholeAndRemovesIt)
{
    const StateFiles::Durability durability = GetParam();
    QTemporaryDir home;
    const QString folder = QDir(home.path()).filePath(QStringLiteral("state/kavro"));
    LinuxStateFiles files(folder);
    // Before the first write the folder itself does not exist, and read still reports absent
    // rather than unreadable.
    EXPECT_EQ(files.read("record", 100).outcome, Outcome::absent);
    EXPECT_EQ(files.remove("record", durability), std::nullopt) << "nothing to remove is no failure";

    // The first replace also creates the folder, and the next check expects it to carry no read
    // bits for group or others.
    ASSERT_EQ(files.replace("record", "first", durability), std::nullopt);
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
              QFileDevice::Permissions());
    // What a write of a process cut before its rename leaves where the file
    // system offers no unnamed files.
    QFile cut(QDir(folder).filePath(QStringLiteral(".record.0123456789abcdef")));
    // The leftover is longer than "second", so if a later write reused it in place without
    // truncating, trailing bytes would show in the content.
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    cut.write("a write cut short, longer than the next");
    cut.close();
    // A leftover beside the file does not change what a read returns.
    EXPECT_EQ(files.read("record", 100).content, "first");

    // A second store on the same folder acts as a later process; its replace must clear the
    // leftover, since only "record" may remain, hidden files included.
    LinuxStateFiles next(folder);
    ASSERT_EQ(next.replace("record", "second", durability), std::nullopt);
    const StateFiles::Read read = next.read("record", 100);
    EXPECT_EQ(read.outcome, Outcome::read);
    EXPECT_EQ(read.content, "second");
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"record"});

    // The first store removes a file that the second one wrote, so no state is held between calls
    // beyond the folder.
    ASSERT_EQ(files.remove("record", durability), std::nullopt);
    EXPECT_EQ(files.read("record", 100).outcome, Outcome::absent);
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// The suite runs once per durability, and the lambda names the two runs OnDisk and Whole.
INSTANTIATE_TEST_SUITE_P(Both, LinuxStateFilesDurability,
                         testing::Values(StateFiles::Durability::onDisk, StateFiles::Durability::whole),
                         [](const testing::TestParamInfo<StateFiles::Durability>& info) {
                             return info.param == StateFiles::Durability::onDisk ? "OnDisk" : "Whole";
                         });

TEST(LinuxStateFiles, AFileBeyondTheLimitOrNoFileIsNotRead)
{
    QTemporaryDir folder;
    LinuxStateFiles files(folder.path());
    ASSERT_EQ(files.replace("record", std::string(10, 'x'), StateFiles::Durability::whole), std::nullopt);
    // The limit is inclusive: 10 bytes pass a limit of 10, while a limit of 9 gives tooLarge with
    // empty content, not a truncated one.
    EXPECT_EQ(files.read("record", 10).outcome, Outcome::read);
    const StateFiles::Read large = files.read("record", 9);
    EXPECT_EQ(large.outcome, Outcome::tooLarge);
    EXPECT_TRUE(large.content.empty());

    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("folder")));
    // A folder at the name is unreadable, which is distinct from absent.
    EXPECT_EQ(files.read("folder", 100).outcome, Outcome::unreadable);
    ASSERT_TRUE(QFile::link(folder.filePath(QStringLiteral("record")), folder.filePath(QStringLiteral("link"))));
    // Even a link to the user's own file in the same folder is refused as untrusted.
    EXPECT_EQ(files.read("link", 100).outcome, Outcome::untrusted) << "a link is not followed";
}

namespace {

// Another user, to whom a test running as root gives files.
constexpr uid_t otherUser = 65534;

// A user's state folder, "kavro" in a folder of theirs, as another user may
// have left it, with what lies beside it.
struct StateFolder {
    // Removed with everything in it when the StateFolder is destroyed.
    QTemporaryDir home;

    // The folder path exists only after makeSound or after a store creates it.
    QString folder() const { return home.filePath(QStringLiteral("state/kavro")); }
    QString inFolder(const char* name) const { return QDir(folder()).filePath(QString::fromLatin1(name)); }
    // Names beside "state" in the temporary home, outside the folder the store manages.
    QString outside(const char* name) const { return home.filePath(QString::fromLatin1(name)); }

    // The folder as the app leaves it, with a record in it.
    void makeSound() const
    {
        ASSERT_TRUE(QDir().mkpath(folder()));
        // Set explicitly because the mode mkpath gives depends on the process's umask.
        ASSERT_EQ(::chmod(QFile::encodeName(folder()).constData(), 0700), 0);
        write(inFolder("record"), "recorded", 0600);
    }
    // ASSERT in a void helper returns only from the helper, so callers wrap calls in
    // ASSERT_NO_FATAL_FAILURE to stop the case.
    static void write(const QString& path, const QByteArray& content, mode_t mode)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        ASSERT_EQ(file.write(content), content.size());
        file.close();
        // The mode is set after writing so it does not depend on the umask QFile creates with.
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    }
    static void changeMode(const QString& path, mode_t mode)
    {
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
    }
    static void giveAway(const QString& path)
    {
        // lchown changes the link itself rather than its target, and only root may give a file
        // away.
        ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), otherUser, otherUser), 0) << path.toStdString();
    }
    // Moves what is at `path` to `to` and leaves a link to it in its place.
    static void replaceWithLink(const QString& path, const QString& to)
    {
        // QFile::rename handles files and QDir::rename handles folders, so one helper moves
        // either.
        ASSERT_TRUE(QFile::rename(path, to) || QDir().rename(path, to)) << path.toStdString();
        ASSERT_TRUE(QFile::link(to, path));
    }
    static QByteArray content(const QString& path)
    {
        QFile file(path);
        // Gives an empty array when nothing can be opened, so a missing file never equals real
        // content.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static std::optional<struct stat> status(const QString& path)
    {
        // lstat describes a link itself, not its target, and nullopt means nothing is at the path,
        // including a dangling link's target.
        struct stat status {};
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
            return std::nullopt;
        return status;
    }
};

bool runsAsRoot() { return ::geteuid() == 0; }

// Whether a case that gives a file away to another user is left out, as only
// root can give one away; says so when it is.
bool leftOutWithoutRoot(bool givesAway, const char* title)
{
    // A case runs when it gives nothing away or when the process is root; otherwise the caller
    // moves to the next case.
    if (!givesAway || runsAsRoot())
        return false;
    std::fprintf(stderr, "Not run without root, as it gives a file away: %s\n", title);
    return true;
}

// Who the case trusts: the process's user, or another one, for a folder that
// then belongs to someone else without a change of owner.
enum class Trusting { processUser, anotherUser };

uid_t trusted(Trusting trusting)
{
    // The other uid must differ from the process's own: with euid 1000 this gives 65534, and with
    // euid 65534 it gives 65533.
    return trusting == Trusting::processUser ? ::geteuid() : (::geteuid() == otherUser ? otherUser - 1 : otherUser);
}

// One way of spoiling a sound folder for a read, with the text the problem must contain.
struct UntrustedRead {
    const char* title;
    // Turns the sound folder into the case's.
    std::function<void(const StateFolder&)> spoil;
    Trusting trusting;
    // Says why the record is not read, after the path it names.
    const char* why;
    // Set only for the case that needs lchown, so only that case needs root.
    bool givesAway = false;
};

} // namespace

// A state file is read only while it and its folder are the user's alone and
// neither is a link; otherwise nothing of it is read, and the problem says why.
TEST(LinuxStateFiles, ReadsOnlyWhatTheUserAloneOwns)
{
    {
        // The unspoilt folder must read under the default trust, which shows that each spoil below
        // is what makes the read fail.
        SCOPED_TRACE("the sound folder");
        StateFolder state;
        ASSERT_NO_FATAL_FAILURE(state.makeSound());
        const StateFiles::Read read = LinuxStateFiles(state.folder()).read("record", 100);
        EXPECT_EQ(read.outcome, Outcome::read) << read.problem;
        EXPECT_EQ(read.content, "recorded");
    }
    // The modes isolate one write bit each: 0777 and 0770 open the folder to others and to the
    // group, and 0660 and 0602 open the file to the group and to others.
    const std::vector<UntrustedRead> cases{
        {"a folder writable by others",
         [](const StateFolder& state) { StateFolder::changeMode(state.folder(), 0777); }, Trusting::processUser,
         "its folder {folder} is writable by others"},
        {"a folder writable by its group",
         [](const StateFolder& state) { StateFolder::changeMode(state.folder(), 0770); }, Trusting::processUser,
         "its folder {folder} is writable by its group"},
        {"a file writable by its group",
         [](const StateFolder& state) { StateFolder::changeMode(state.inFolder("record"), 0660); },
         Trusting::processUser, "{file} is writable by its group"},
        {"a file writable by others",
         [](const StateFolder& state) { StateFolder::changeMode(state.inFolder("record"), 0602); },
         Trusting::processUser, "{file} is writable by others"},
        {"a folder of another user", [](const StateFolder&) {}, Trusting::anotherUser,
         "its folder {folder} belongs to another user"},
        {"a file of another user", [](const StateFolder& state) { StateFolder::giveAway(state.inFolder("record")); },
         Trusting::processUser, "{file} belongs to another user", true},
        {"a folder that is a link",
         [](const StateFolder& state) { StateFolder::replaceWithLink(state.folder(), state.outside("elsewhere")); },
         Trusting::processUser, "its folder {folder} is a symbolic link"},
        {"a file that is a link",
         [](const StateFolder& state) {
             StateFolder::replaceWithLink(state.inFolder("record"), state.outside("elsewhere.json"));
         },
         Trusting::processUser, "{file} is a symbolic link"},
    };
    for (const UntrustedRead& spoilt : cases) {
        SCOPED_TRACE(spoilt.title);
        if (leftOutWithoutRoot(spoilt.givesAway, spoilt.title))
            continue;
        StateFolder state;
        ASSERT_NO_FATAL_FAILURE(state.makeSound());
        ASSERT_NO_FATAL_FAILURE(spoilt.spoil(state));
        // The uid the store trusts is its second constructor argument.
        const StateFiles::Read read = LinuxStateFiles(state.folder(), trusted(spoilt.trusting)).read("record", 100);
        EXPECT_EQ(read.outcome, Outcome::untrusted) << read.problem;
        EXPECT_EQ(read.content, "");
        // Placeholders are replaced with the actual paths, and the problem only has to contain
        // this text, not equal it.
        const std::string why = QString::fromLatin1(spoilt.why)
                                    .replace(QStringLiteral("{folder}"), state.folder())
                                    .replace(QStringLiteral("{file}"), state.inFolder("record"))
                                    .toStdString();
        EXPECT_NE(read.problem.find(why), std::string::npos) << read.problem;
    }
}

namespace {

// One hazard a write has to get past, with a check that the write left something outside the store
// alone.
struct StateWrite {
    const char* title;
    // Leaves the folder as the case finds it.
    std::function<void(const StateFolder&)> prepare;
    // What the write must have left as it was.
    std::function<void(const StateFolder&)> untouched;
    bool givesAway = false;
};

// Where a link points: a file that is not the app's, which a write must not reach.
const QByteArray theirs("another user's own");

} // namespace

// Write tests run once per way of making the new file, named or unnamed.
class LinuxStateFilesWrite : public testing::TestWithParam<LinuxStateFiles::NewFile> {};

// Whatever is at the file's name or at the name of a write cut before, a
// write leaves a file the user alone owns, under a folder for the user alone,
// and writes into nothing that was there before.
TEST_P(LinuxStateFilesWrite, LeavesAFileTheUserAloneOwns)
{
    const auto theirsStays = [](const StateFolder& state) {
        EXPECT_EQ(StateFolder::content(state.outside("theirs")), theirs);
    };
    // Each prepare leaves the folder as a case finds it; after the write, every case expects the
    // same end state, and then its own untouched check.
    const std::vector<StateWrite> cases{
        {"no folder yet", [](const StateFolder&) {}, [](const StateFolder&) {}},
        {"a folder of the user's open to others",
         [](const StateFolder& state) {
             state.makeSound();
             // A folder open to all must come out tightened to 0700, as the mode check after the
             // write expects.
             StateFolder::changeMode(state.folder(), 0777);
         },
         [](const StateFolder&) {}},
        {"a file of another user",
         [](const StateFolder& state) {
             state.makeSound();
             StateFolder::giveAway(state.inFolder("record"));
         },
         [](const StateFolder&) {}, true},
        {"a file that is a link",
         [](const StateFolder& state) {
             state.makeSound();
             StateFolder::write(state.outside("theirs"), theirs, 0644);
             ASSERT_TRUE(QFile::remove(state.inFolder("record")));
             // A link now stands at the file's name; the write must replace the link rather than
             // write through it into "theirs".
             ASSERT_TRUE(QFile::link(state.outside("theirs"), state.inFolder("record")));
         },
         theirsStays},
        {"a new file another user made under the old fixed name",
         [](const StateFolder& state) {
             state.makeSound();
             // Another user's file at the fixed temporary name must survive with its content and
             // owner, so the write may neither write into it nor take its name.
             StateFolder::write(state.inFolder(".record.new"), theirs, 0666);
             StateFolder::giveAway(state.inFolder(".record.new"));
         },
         [](const StateFolder& state) {
             EXPECT_EQ(StateFolder::content(state.inFolder(".record.new")), theirs);
             const std::optional<struct stat> status = StateFolder::status(state.inFolder(".record.new"));
             ASSERT_TRUE(status.has_value());
             EXPECT_EQ(status->st_uid, otherUser);
         },
         true},
        {"a link under the old fixed name",
         [](const StateFolder& state) {
             state.makeSound();
             StateFolder::write(state.outside("theirs"), theirs, 0666);
             // A link at that name must still be a link afterwards, and its target must be
             // unchanged.
             ASSERT_TRUE(QFile::link(state.outside("theirs"), state.inFolder(".record.new")));
         },
         [theirsStays](const StateFolder& state) {
             theirsStays(state);
             EXPECT_TRUE(QFileInfo(state.inFolder(".record.new")).isSymLink());
         }},
        {"a link to nowhere under the old fixed name",
         [](const StateFolder& state) {
             state.makeSound();
             // A dangling link must not lead the write to create its target.
             ASSERT_TRUE(QFile::link(state.outside("nowhere"), state.inFolder(".record.new")));
         },
         [](const StateFolder& state) { EXPECT_FALSE(StateFolder::status(state.outside("nowhere")).has_value()); }},
    };
    for (const StateWrite& write : cases) {
        SCOPED_TRACE(write.title);
        if (leftOutWithoutRoot(write.givesAway, write.title))
            continue;
        StateFolder state;
        ASSERT_NO_FATAL_FAILURE(write.prepare(state));
        // Trusts the process's own uid and makes new files in the way this run's parameter
        // selects.
        LinuxStateFiles files(state.folder(), ::geteuid(), GetParam());
        const std::optional<std::string> problem = files.replace("record", "written", StateFiles::Durability::onDisk);
        EXPECT_EQ(problem, std::nullopt);
        // The folder must be a real folder owned by the user with mode exactly 0700, and the file
        // a regular file of theirs with no group or other bits.
        const std::optional<struct stat> folder = StateFolder::status(state.folder());
        const std::optional<struct stat> file = StateFolder::status(state.inFolder("record"));
        ASSERT_TRUE(folder && file);
        EXPECT_TRUE(S_ISDIR(folder->st_mode));
        EXPECT_EQ(folder->st_uid, ::geteuid());
        EXPECT_EQ(folder->st_mode & 07777, 0700u);
        EXPECT_TRUE(S_ISREG(file->st_mode));
        EXPECT_EQ(file->st_uid, ::geteuid());
        EXPECT_EQ(file->st_mode & 077, 0u);
        EXPECT_EQ(StateFolder::content(state.inFolder("record")), "written");
        EXPECT_EQ(files.read("record", 100).content, "written");
        write.untouched(state);
    }
}

// A folder that is not the user's own is neither written into nor emptied,
// and the problem says why.
TEST_P(LinuxStateFilesWrite, WritesNothingIntoAFolderNotTheUsersOwn)
{
    struct Refusal {
        const char* title;
        std::function<void(const StateFolder&)> prepare;
        Trusting trusting;
        const char* why;
        // Where the record stays as it was.
        const char* record;
    };
    const std::vector<Refusal> cases{
        {"a folder of another user", [](const StateFolder& state) { state.makeSound(); }, Trusting::anotherUser,
         "belongs to another user", "state/kavro/record"},
        {"a folder that is a link",
         [](const StateFolder& state) {
             state.makeSound();
             StateFolder::replaceWithLink(state.folder(), state.outside("elsewhere"));
         },
         Trusting::processUser, "is a symbolic link", "elsewhere/record"},
    };
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.title);
        StateFolder state;
        ASSERT_NO_FATAL_FAILURE(refusal.prepare(state));
        LinuxStateFiles files(state.folder(), trusted(refusal.trusting), GetParam());
        // Both replace and remove must refuse, and each problem must name the folder in its
        // encoded file-system form.
        for (const std::optional<std::string>& problem :
             {files.replace("record", "written", StateFiles::Durability::whole),
              files.remove("record", StateFiles::Durability::whole)}) {
            ASSERT_TRUE(problem.has_value());
            EXPECT_NE(problem->find(refusal.why), std::string::npos) << *problem;
            EXPECT_NE(problem->find(QFile::encodeName(state.folder()).toStdString()), std::string::npos) << *problem;
        }
        // The record is unchanged, and no file, hidden or system ones included, was added beside
        // it in the real folder.
        EXPECT_EQ(StateFolder::content(state.outside(refusal.record)), "recorded");
        EXPECT_EQ(QFileInfo(state.outside(refusal.record)).dir().entryList(QDir::Files | QDir::Hidden | QDir::System),
                  QStringList{"record"});
    }
}

// The lambda names the two runs Named and Unnamed.
INSTANTIATE_TEST_SUITE_P(Both, LinuxStateFilesWrite,
                         testing::Values(LinuxStateFiles::NewFile::unnamedWhereOffered,
                                         LinuxStateFiles::NewFile::named),
                         [](const testing::TestParamInfo<LinuxStateFiles::NewFile>& info) {
                             return info.param == LinuxStateFiles::NewFile::named ? "Named" : "Unnamed";
                         });

// $XDG_STATE_HOME when it is an absolute path, else ~/.local/state.
// An addition goes at the end of the file, made for the user alone when
// missing; whatever else is at its name (a link, a folder, a file that is not
// the user's alone) is not written into, the problem says why, and a
// replacement then puts a file of the user's there to add to.
TEST(LinuxStateFiles, AppendsOnlyToAFileTheUserAloneOwns)
{
    {
        StateFolder state;
        LinuxStateFiles files(state.folder());
        // The first append creates both folder and file, at 0700 and 0600, and the second adds to
        // the end.
        ASSERT_EQ(files.append("lines", "first\n"), std::nullopt);
        ASSERT_EQ(files.append("lines", "second\n"), std::nullopt);
        EXPECT_EQ(files.read("lines", 100).content, "first\nsecond\n");
        const std::optional<struct stat> folder = StateFolder::status(state.folder());
        const std::optional<struct stat> file = StateFolder::status(state.inFolder("lines"));
        ASSERT_TRUE(folder && file);
        EXPECT_EQ(folder->st_mode & 07777, 0700u);
        EXPECT_EQ(file->st_mode & 07777, 0600u);

        // An addition goes to the file the name holds now, never to one it no longer holds.
        ASSERT_TRUE(QFile::remove(state.inFolder("lines")));
        // After the file is deleted, an append makes a new file instead of adding to the one that
        // was open before.
        ASSERT_EQ(files.append("lines", "after its removal\n"), std::nullopt);
        EXPECT_EQ(files.read("lines", 100).content, "after its removal\n");
        // The file is moved away and a link put in its place; the append must refuse the link and
        // leave both the moved file and the link's target as they were.
        ASSERT_TRUE(QFile::rename(state.inFolder("lines"), state.outside("moved")));
        StateFolder::write(state.outside("theirs"), theirs, 0666);
        ASSERT_TRUE(QFile::link(state.outside("theirs"), state.inFolder("lines")));
        const std::optional<std::string> problem = files.append("lines", "through a link\n");
        ASSERT_TRUE(problem.has_value());
        EXPECT_NE(problem->find("is a symbolic link"), std::string::npos) << *problem;
        EXPECT_EQ(StateFolder::content(state.outside("moved")), "after its removal\n");
        EXPECT_EQ(StateFolder::content(state.outside("theirs")), theirs);
    }
    struct Refusal {
        const char* title;
        std::function<void(const StateFolder&)> prepare;
        Trusting trusting;
        const char* why;
        bool givesAway = false;
    };
    const std::vector<Refusal> cases{
        {"a link",
         [](const StateFolder& state) {
             state.makeSound();
             StateFolder::write(state.outside("theirs"), theirs, 0666);
             ASSERT_TRUE(QFile::link(state.outside("theirs"), state.inFolder("lines")));
         },
         Trusting::processUser, "is a symbolic link"},
        {"a folder",
         [](const StateFolder& state) {
             state.makeSound();
             ASSERT_TRUE(QDir().mkdir(state.inFolder("lines")));
         },
         Trusting::processUser, "Is a directory"},
        {"a file writable by its group",
         [](const StateFolder& state) {
             state.makeSound();
             StateFolder::write(state.inFolder("lines"), theirs, 0660);
         },
         Trusting::processUser, "writable by its group"},
        {"a file of another user",
         [](const StateFolder& state) {
             state.makeSound();
             StateFolder::write(state.inFolder("lines"), theirs, 0600);
             StateFolder::giveAway(state.inFolder("lines"));
         },
         Trusting::processUser, "belongs to another user", true},
        {"a folder of another user", [](const StateFolder& state) { state.makeSound(); }, Trusting::anotherUser,
         "belongs to another user"},
    };
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.title);
        if (leftOutWithoutRoot(refusal.givesAway, refusal.title))
            continue;
        StateFolder state;
        ASSERT_NO_FATAL_FAILURE(refusal.prepare(state));
        LinuxStateFiles files(state.folder(), trusted(refusal.trusting));
        const std::optional<std::string> problem = files.append("lines", "added\n");
        ASSERT_TRUE(problem.has_value());
        EXPECT_NE(problem->find(refusal.why), std::string::npos) << *problem;
        // Only some cases create "theirs", and wherever it exists it must be untouched.
        if (QFileInfo::exists(state.outside("theirs"))) {
            EXPECT_EQ(StateFolder::content(state.outside("theirs")), theirs);
        }
        // Where a regular file stands at the name, its content must be unchanged.
        if (QFileInfo(state.inFolder("lines")).isFile()) {
            EXPECT_EQ(StateFolder::content(state.inFolder("lines")), theirs);
        }
        // With a folder of another user replace is refused too, so there is nothing to repair.
        if (refusal.trusting == Trusting::anotherUser)
            continue;
        if (QFileInfo(state.inFolder("lines")).isDir()) {
            // The folder is removed so that replace can put a file at the name.
            ASSERT_TRUE(QDir().rmdir(state.inFolder("lines")));
        }
        // The replacement makes a file of the user's own, and the next append then succeeds,
        // giving "anew\nadded\n".
        ASSERT_EQ(files.replace("lines", "anew\n", StateFiles::Durability::whole), std::nullopt);
        ASSERT_EQ(files.append("lines", "added\n"), std::nullopt);
        EXPECT_EQ(files.read("lines", 100).content, "anew\nadded\n");
    }
}

TEST(LinuxStateFiles, LivesInTheUsersStateFolder)
{
    // Both the value and whether it was set are kept, since an empty set variable differs from an
    // unset one, so the environment can be restored at the end.
    const QByteArray savedState = qgetenv("XDG_STATE_HOME");
    const bool hadState = qEnvironmentVariableIsSet("XDG_STATE_HOME");
    const QString homeState = QDir::home().filePath(QStringLiteral(".local/state/kavro"));
    qputenv("XDG_STATE_HOME", "/somewhere/state");
    EXPECT_EQ(LinuxStateFiles::defaultFolder(), QStringLiteral("/somewhere/state/kavro"));
    // A relative path is ignored and the home fallback is used.
    qputenv("XDG_STATE_HOME", "relative/state");
    EXPECT_EQ(LinuxStateFiles::defaultFolder(), homeState);
    qunsetenv("XDG_STATE_HOME");
    // A store built without a folder uses the default folder.
    EXPECT_EQ(LinuxStateFiles().folder(), homeState);
    if (hadState)
        qputenv("XDG_STATE_HOME", savedState);
}

TEST(VirtualStateFiles, HoldsAndRecordsWrites)
{
    Platform::VirtualStateFiles files;
    EXPECT_EQ(files.read("a", 10).outcome, Outcome::absent);
    files.set("a", "given");
    EXPECT_EQ(files.read("a", 10).content, "given");
    // "given" is 5 bytes, over the limit of 4.
    EXPECT_EQ(files.read("a", 4).outcome, Outcome::tooLarge);
    files.makeUnreadable("a");
    EXPECT_EQ(files.read("a", 10).outcome, Outcome::unreadable);
    // A replace clears the unreadable mark, so the following read succeeds.
    files.replace("a", "written", StateFiles::Durability::onDisk);
    files.append("a", "+added");
    EXPECT_EQ(files.read("a", 20).content, "written+added");
    // Only replace, append and remove are recorded, not set: the append is recorded as the whole
    // new content with durability whole, and the removal as nullopt content.
    files.remove("a", StateFiles::Durability::whole);
    EXPECT_EQ(files.read("a", 10).outcome, Outcome::absent);
    EXPECT_EQ(files.writes(), (std::vector<Platform::VirtualStateFiles::Write>{{"a", "written", StateFiles::Durability::onDisk},
                                                                             {"a", "written+added", StateFiles::Durability::whole},
                                                                             {"a", std::nullopt, StateFiles::Durability::whole}}));
}
