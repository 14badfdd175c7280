/*
 * Drives the transfer engine end to end over the real MTP back end and a virtual phone on a
 * virtual USB bus. Both the phone's storage and the local destination are plain folders on disk.
 * The TransferLocalSide fixture connects the back end, enqueues batches on a TransferManager and
 * spins the event loop until the batch ends or asks a question. Its destructor cancels, waits and
 * drains posted back-end work. The tests cover part files (names, permissions, collisions, swaps
 * while written, errors naming the system's reason) and that every item the walk cannot copy shows
 * as a failed entry.
 */
#include "Support/QtPrinters.h"

#include "KAVRO/Device/MTPBackend.h"
#include "KAVRO/Transfers/PartFile.h"
#include "KAVRO/Transfers/TransferManager.h"

#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"
#include "Support/BackendDrain.h"
#include "Support/CaptureError.h"
#include "Support/FilesBelow.h"
#include "Support/SpinUntil.h"
#include "Support/VirtualFolder.h"
#include "Support/VirtualUSBBus.h"
#include "VirtualPhone/VirtualFaults.h"

#include <QDirIterator>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace KAVRO;
using Ferrolan::MTPObject;

namespace {

// The one storage of the virtual phone; every enqueue and listing below uses it.
constexpr std::uint32_t storage = Support::VirtualPhone::storageID;

// What the transfer engine does on this computer's side, over the real back
// end and a virtual phone whose storage is a folder on disk.
class TransferLocalSide : public ::testing::Test {
public:
    // Connects before any test body runs, so listings and downloads can be issued at once. A
    // subclass may pass its own phone configuration first.
    explicit TransferLocalSide(Platform::VirtualDeviceConfig phoneConfig = {}) : bus(std::move(phoneConfig))
    {
        runUntilDone(backend->connect(std::nullopt));
    }

    ~TransferLocalSide() override
    {
        manager.cancel();
        // Waits, with a bound, for the cancelled batch to stop running before its posted work is
        // drained and the members are torn down.
        Support::spinUntil([&] { return !manager.isRunning(); }, 30);
        // The batch's last turn (its caller resumed) is still posted when it
        // stops running; left undelivered, its frame would never be freed.
        Support::finishBackendWork(*backend);
    }

    Support::VirtualFolder& phone() { return bus.phone.folder; }

    void runToEnd()
    {
        // Either end counts as done while spinning, so a batch that stops at a conflict prompt
        // fails the test instead of hanging it.
        ASSERT_TRUE(Support::spinUntil([&] { return !manager.isRunning() || manager.pendingConflict(); }, 60));
        ASSERT_FALSE(manager.pendingConflict()) << "unexpected question";
    }

    void download(const std::vector<MTPObject>& objects, const QString& into = QStringLiteral("in"))
    {
        // Planning is awaited first; the copying then goes on through the event loop that runToEnd
        // spins.
        Task<void> planning = manager.enqueueDownload(objects, storage, local.absolute(into));
        runUntilDone(planning);
        runToEnd();
    }

    // "name: finished" or "name: failed: message" per entry, in order.
    QStringList outcomes() const
    {
        QStringList result;
        for (const TransferEntry& entry : manager.entries()) {
            QStringList path = entry.relativePath;
            path.append(entry.name);
            // Any state other than finished or failed, such as one still pending, shows as
            // "other".
            const QString state = entry.state.kind() == TransferEntry::State::Case::finished ? QStringLiteral("finished")
                : entry.state.kind() == TransferEntry::State::Case::failed ? QStringLiteral("failed: ") + entry.state.message()
                                                                            : QStringLiteral("other");
            result.append(path.join(u'/') + QStringLiteral(": ") + state);
        }
        return result;
    }

    MTPObject listedNamed(const QString& name, std::uint32_t parent = Ferrolan::MTPRootHandle)
    {
        // Only the direct children of `parent` are searched. A miss adds a failure and returns a
        // default object, so the test goes on.
        for (const MTPObject& object : runUntilDone(backend->list(storage, parent))) {
            if (object.name == name)
                return object;
        }
        ADD_FAILURE() << "not on the phone: " << name.toStdString();
        return MTPObject();
    }

    // Every file below a local folder, by relative path, hidden ones too.
    QStringList filesBelow(const QString& relative)
    {
        return Support::filesBelow(local.absolute(relative));
    }

    // The part files in a local folder, by name.
    QStringList partFilesIn(const QString& relative) const
    {
        QStringList parts = local.names(relative);
        // Keeps only the names PartFile::hasPartName recognises, so targets and user files stay
        // out.
        parts.removeIf([](const QString& name) { return !PartFile::hasPartName(name); });
        return parts;
    }

    // Answers the name-clash question with Replace, when the batch asks it.
    void replaceWhenAsked()
    {
        ASSERT_TRUE(Support::spinUntil([&] { return !manager.isRunning() || manager.pendingConflict(); }, 60));
        // Only a batch that is still running can have asked; if it ended first, nothing is
        // answered.
        if (const std::shared_ptr<ConflictPrompt> prompt = manager.pendingConflict()) {
            prompt->respond(ConflictDecision::replace);
            // The batch takes the answer through the event loop.
            ASSERT_TRUE(Support::spinUntil([&] { return manager.pendingConflict() != prompt; }, 60));
        }
    }

    Support::VirtualUSBBus bus;
    // Members are built in order. The bus comes first, so the phone is present when the
    // constructor body connects, and the back end exists before the manager that holds it.
    std::shared_ptr<MTPBackend> backend = std::make_shared<MTPBackend>();
    TransferManager manager{backend};
    Support::VirtualFolder local;
};

// Part files

struct PartCollisionCase {
    const char* name;
    // Lays out the phone and the destination "in"; gives what to download.
    std::function<void(Support::VirtualFolder& phone, Support::VirtualFolder& local)> layout;
    QString downloaded;
    // Every file below "in" afterwards, with its content.
    std::vector<std::pair<QString, QByteArray>> files;
};

class PartFileCollision : public TransferLocalSide, public ::testing::WithParamInterface<PartCollisionCase> {};

TEST_P(PartFileCollision, RemovesNothingItDidNotMake)
{
    const PartCollisionCase& c = GetParam();
    c.layout(phone(), local);
    // Downloads the one object the case names into "in". Every entry must finish, and then exactly
    // the case's files remain there, each with its content.
    download({listedNamed(c.downloaded)});
    for (const QString& outcome : outcomes())
        EXPECT_TRUE(outcome.endsWith(QStringLiteral(": finished"))) << outcome.toStdString();
    QStringList expected;
    for (const auto& [path, content] : c.files) {
        expected.append(path);
        EXPECT_EQ(local.read(QStringLiteral("in/") + path), content) << path.toStdString();
    }
    expected.sort();
    // Both lists are sorted, so the walk's order does not matter; a leftover part file would show
    // up as an extra name.
    EXPECT_EQ(filesBelow(QStringLiteral("in")), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, PartFileCollision,
    ::testing::Values(
        PartCollisionCase{"InsideTheBatch",
                          [](Support::VirtualFolder& phone, Support::VirtualFolder&) {
                              // The phone folder holds a real folder named "notes" with a
                              // part-like suffix. It is downloaded as ordinary content, not taken
                              // for a part file.
                              phone.write(QStringLiteral("F/notes"), QByteArray("notes"));
                              phone.write(QStringLiteral("F/notes.kavro-part/inner"), QByteArray("inner"));
                              phone.write(QStringLiteral("F/zeta"), QByteArray("zeta"));
                          },
                          QStringLiteral("F"),
                          {{QStringLiteral("F/notes"), QByteArray("notes")},
                           {QStringLiteral("F/notes.kavro-part/inner"), QByteArray("inner")},
                           {QStringLiteral("F/zeta"), QByteArray("zeta")}}},
        PartCollisionCase{"WithAUserFile",
                          [](Support::VirtualFolder& phone, Support::VirtualFolder& local) {
                              phone.write(QStringLiteral("notes"), QByteArray("from the phone"));
                              // A user file already at "notes.kavro-part" in the destination must
                              // survive the download of "notes" untouched.
                              local.write(QStringLiteral("in/notes.kavro-part"), QByteArray("mine"));
                          },
                          QStringLiteral("notes"),
                          {{QStringLiteral("notes"), QByteArray("from the phone")},
                           {QStringLiteral("notes.kavro-part"), QByteArray("mine")}}},
        PartCollisionCase{"WithAUserFolder",
                          [](Support::VirtualFolder& phone, Support::VirtualFolder& local) {
                              phone.write(QStringLiteral("notes"), QByteArray("from the phone"));
                              local.write(QStringLiteral("in/notes.kavro-part/keep"), QByteArray("mine"));
                          },
                          QStringLiteral("notes"),
                          {{QStringLiteral("notes"), QByteArray("from the phone")},
                           {QStringLiteral("notes.kavro-part/keep"), QByteArray("mine")}}},
        PartCollisionCase{"WithAUserFileNamedLikeOurs",
                          [](Support::VirtualFolder& phone, Support::VirtualFolder& local) {
                              phone.write(QStringLiteral("notes"), QByteArray("from the phone"));
                              // A user file whose name has the form of our part files was made by
                              // no download, so it must stay.
                              local.write(QStringLiteral("in/.kavro-part-0123456789abcdef"), QByteArray("mine"));
                          },
                          QStringLiteral("notes"),
                          {{QStringLiteral("notes"), QByteArray("from the phone")},
                           {QStringLiteral(".kavro-part-0123456789abcdef"), QByteArray("mine")}}},
        PartCollisionCase{"WithAPhoneFileNamedLikeOurs",
                          [](Support::VirtualFolder& phone, Support::VirtualFolder&) {
                              // A phone file named like our part files is downloaded as content,
                              // and the stale part-file cleanup must not take it.
                              phone.write(QStringLiteral("F/.kavro-part-0123456789abcdef"), QByteArray("phone's"));
                              phone.write(QStringLiteral("F/notes"), QByteArray("notes"));
                          },
                          QStringLiteral("F"),
                          {{QStringLiteral("F/.kavro-part-0123456789abcdef"), QByteArray("phone's")},
                           {QStringLiteral("F/notes"), QByteArray("notes")}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferLocalSide, AStalePartFileOfOursIsRemovedAndOneInUseIsKept)
{
    phone().write(QStringLiteral("notes"), QByteArray("from the phone"));
    local.makeFolder(QStringLiteral("in"));
    QString stale;
    {
        // As a download that ended without its move leaves it.
        PartFile left = PartFile::create(local.absolute(QStringLiteral("in/notes")));
        // Only the path is kept. The PartFile goes out of scope and its lock goes with it, while
        // the file stays, as the assertion checks.
        stale = left.path();
    }
    // Still held, so its lock marks it as belonging to a download that still runs.
    PartFile inUse = PartFile::create(local.absolute(QStringLiteral("in/other")));
    ASSERT_TRUE(QFileInfo::exists(stale));

    download({listedNamed(QStringLiteral("notes"))});
    EXPECT_EQ(outcomes(), QStringList{QStringLiteral("notes: finished")});
    // The download removes the unlocked stale part file in "in" but keeps the locked one, which
    // the test removes itself.
    EXPECT_FALSE(QFileInfo::exists(stale));
    EXPECT_TRUE(QFileInfo::exists(inUse.path()));
    EXPECT_EQ(local.names(QStringLiteral("in")),
              (QStringList{QFileInfo(inUse.path()).fileName(), QStringLiteral("notes")}));
    inUse.remove();
}

// Returns the permission bits, including the setuid, setgid and sticky bits, of the path itself,
// not of a link's target. A failed lstat counts as a test failure.
mode_t permissionsOf(const QString& path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
    return status.st_mode & 07777;
}

TEST_F(TransferLocalSide, APartFileIsTheUsersAloneAndTheCopyHasThePermissionsOfANewFile)
{
    phone().writePattern(QStringLiteral("notes"), 600'000);
    local.makeFolder(QStringLiteral("in"));
    // Part files exist only while the download runs, so their mode is sampled from the changed
    // signal the first time one is seen.
    std::optional<mode_t> partPermissions;
    QObject watch;
    QObject::connect(&manager, &TransferManager::changed, &watch, [&] {
        const QStringList parts = partFilesIn(QStringLiteral("in"));
        if (!partPermissions && !parts.isEmpty())
            partPermissions = permissionsOf(local.absolute(QStringLiteral("in/") + parts.front()));
    });
    download({listedNamed(QStringLiteral("notes"))});
    // umask can only be read by setting it, so the old mask is put straight back.
    const mode_t mask = ::umask(0);
    ::umask(mask);

    EXPECT_EQ(outcomes(), QStringList{QStringLiteral("notes: finished")});
    ASSERT_TRUE(partPermissions) << "no part file was seen";
    // The part file is owner-only read and write. The finished file gets the mode a plain new file
    // would: 0666 less the mask, for example 0644 under a mask of 022.
    EXPECT_EQ(*partPermissions, mode_t(0600));
    EXPECT_EQ(permissionsOf(local.absolute(QStringLiteral("in/notes"))), mode_t(0666 & ~mask));
}

// Leaves the calling thread, though the superuser's, without one capability
// while it lives: it then meets the refusals any other user would.
class WithoutCapability {
public:
    // Reads the thread's capability sets, clears one bit of the effective set and writes them
    // back. Version 3 keeps 64 bits in two 32-bit words, so capability 35, for example, is bit 3
    // of the second word.
    explicit WithoutCapability(int capability)
    {
        // If the sets cannot be read, the object stays inactive and restores nothing.
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        lowered[capability / 32].effective &= ~(1u << (capability % 32));
        // Only the effective set is lowered, so the permitted set still allows the destructor to
        // raise it again.
        m_active = ::syscall(SYS_capset, &m_header, lowered) == 0;
    }
    ~WithoutCapability()
    {
        // Writes back the saved sets only when the lowering took effect.
        if (m_active)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    WithoutCapability(const WithoutCapability&) = delete;
    WithoutCapability& operator=(const WithoutCapability&) = delete;

    bool isActive() const { return m_active; }

private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_active = false;
};

// A user id other than the test's own, given ownership of the folder and the link below.
constexpr uid_t otherUser = 65534;

TEST_F(TransferLocalSide, AReplaceThatIsRefusedLeavesNoPartFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only the superuser can give a link to another user";
    phone().writePattern(QStringLiteral("notes"), 300'000);
    // A shared folder like /tmp, where another user's link has the target's name.
    local.makeFolder(QStringLiteral("in"));
    const QByteArray in = QFile::encodeName(local.absolute(QStringLiteral("in")));
    const QByteArray target = QFile::encodeName(local.absolute(QStringLiteral("in/notes")));
    // Mode 01777 sets the sticky bit. In such a folder only an entry's owner, the folder's owner
    // or a holder of CAP_FOWNER may remove or rename the entry.
    ASSERT_EQ(::chmod(in.constData(), 01777), 0);
    ASSERT_EQ(::chown(in.constData(), otherUser, otherUser), 0);
    ASSERT_EQ(::symlink("theirs", target.constData()), 0);
    ASSERT_EQ(::lchown(target.constData(), otherUser, otherUser), 0);

    {
        // The main thread, where the batch runs, may no longer remove others' files there.
        const WithoutCapability owner(CAP_FOWNER);
        // Fails rather than skips when the capability could not be dropped, since the refusal
        // could not happen otherwise.
        ASSERT_TRUE(owner.isActive());
        Task<void> planning = manager.enqueueDownload({listedNamed(QStringLiteral("notes"))}, storage,
                                                      local.absolute(QStringLiteral("in")));
        runUntilDone(planning);
        // The link already holds the name "notes", so the batch asks about the clash. Answering
        // Replace makes it try to remove the link, which the sticky folder refuses with EPERM.
        replaceWhenAsked();
        runToEnd();
    }

    EXPECT_EQ(outcomes(), QStringList{QStringLiteral("notes: failed: Can't replace \u201C")
                                      + local.absolute(QStringLiteral("in/notes")) + QStringLiteral("\u201D: ")
                                      + QString::fromLocal8Bit(std::strerror(EPERM))});
    // Only the other user's link remains; the part file made for the refused replace is gone.
    EXPECT_EQ(local.names(QStringLiteral("in")), QStringList{QStringLiteral("notes")});
    // The link itself is untouched and still points to "theirs" inside "in".
    EXPECT_EQ(QFile::symLinkTarget(local.absolute(QStringLiteral("in/notes"))), local.absolute(QStringLiteral("in/theirs")));
}

// Whoever may write the destination folder takes the part file's name from it.

enum class Swapped { beforeAByteIsWritten, whileItIsWritten };

struct SwapCase {
    const char* name;
    Swapped when;
    // Puts what takes the part file's name at `path`, in the folder "in".
    std::function<void(Support::VirtualFolder& local, const QString& path)> impostor;
};

void PrintTo(const SwapCase& c, std::ostream* out)
{
    *out << c.name;
}

class SwappedPartFile : public TransferLocalSide, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(SwappedPartFile, FailsItsItemAndLeavesWhatTookItsNameAlone)
{
    const SwapCase& c = GetParam();
    // "notes" is the batch's download; "first" is the one the test downloads itself to hold the
    // back end.
    phone().writePattern(QStringLiteral("notes"), 600'000);
    phone().writePattern(QStringLiteral("first"), 600'000);
    local.makeFolder(QStringLiteral("in"));
    // The target that the link impostor points to; its content must not change.
    local.write(QStringLiteral("in/other"), QByteArray("theirs"));

    const MTPObject notes = listedNamed(QStringLiteral("notes"));
    const MTPObject first = listedNamed(QStringLiteral("first"));

    QString impostorPath;
    // Acts once, at the first part file seen in "in". It moves that file aside to "in/moved" and
    // puts the case's impostor at its name.
    const auto swap = [&] {
        const QStringList parts = partFilesIn(QStringLiteral("in"));
        if (!impostorPath.isEmpty() || parts.isEmpty())
            return;
        impostorPath = QStringLiteral("in/") + parts.front();
        ASSERT_TRUE(QFile::rename(local.absolute(impostorPath), local.absolute(QStringLiteral("in/moved"))));
        c.impostor(local, impostorPath);
    };

    // The back end's one thread may be held in a download of the test's own,
    // so that the batch's waits behind it with its part file made and
    // nothing written. The hold ends at the latest when the test does.
    struct Hold {
        std::mutex mutex;
        std::condition_variable wake;
        // `holding` is set once the test's own download is inside its progress callback;
        // `released` lets that callback return.
        bool holding = false;
        bool released = false;
        void release()
        {
            std::lock_guard lock(mutex);
            released = true;
            wake.notify_all();
        }
        ~Hold() { release(); }
    };
    const auto hold = std::make_shared<Hold>();
    // Only the before-a-byte cases need the back end held; the others release at once, so the
    // callback returns straight away.
    if (c.when != Swapped::beforeAByteIsWritten)
        hold->release();
    Support::VirtualFolder scratch;
    scratch.write(QStringLiteral("first"), QByteArray());
    const QString firstCopy = scratch.absolute(QStringLiteral("first"));
    // Downloads into an empty scratch file. Its progress callback blocks the back end's thread
    // until released and then returns true.
    Task<void> held = backend->download(
        first.handle, OpenFile(::open(QFile::encodeName(firstCopy).constData(), O_WRONLY | O_CLOEXEC), firstCopy),
        [hold](std::int64_t, std::optional<std::int64_t>) {
            std::unique_lock lock(hold->mutex);
            hold->holding = true;
            hold->wake.notify_all();
            hold->wake.wait(lock, [&] { return hold->released; });
            return true;
        });
    {
        std::unique_lock lock(hold->mutex);
        // Waits until the callback is running, so the batch's download is queued behind the held
        // one.
        hold->wake.wait(lock, [&] { return hold->holding; });
    }

    QObject watch;
    if (c.when == Swapped::whileItIsWritten)
        QObject::connect(&manager, &TransferManager::changed, &watch, swap);
    Task<void> planning = manager.enqueueDownload({notes}, storage, local.absolute(QStringLiteral("in")));
    runUntilDone(planning);
    if (c.when == Swapped::beforeAByteIsWritten) {
        // The part file is made while the back end is still held, so it is swapped before any byte
        // is written. Only then is the hold released.
        const bool made = Support::spinUntil([&] { return !partFilesIn(QStringLiteral("in")).isEmpty(); }, 60);
        if (made)
            swap();
        hold->release();
        // Asserted after the release, so a failure cannot leave the held download blocked.
        ASSERT_TRUE(made);
    }
    runToEnd();
    // The held download is awaited too, so its task is done before the fixture is torn down.
    runUntilDone(held);

    ASSERT_FALSE(impostorPath.isEmpty()) << "the part file was never seen";
    // The batch notices that its part file was moved or replaced and fails the item instead of
    // writing through the impostor.
    EXPECT_EQ(outcomes(), QStringList{QStringLiteral("notes: failed: Can't write \u201C")
                                      + local.absolute(QStringLiteral("in/notes"))
                                      + QStringLiteral("\u201D: the file it was being written into was moved or "
                                                       "replaced while it was written.")});
    // No target is made: whatever took the part file's name is not moved into place as "notes".
    EXPECT_FALSE(local.exists(QStringLiteral("in/notes")));
    EXPECT_EQ(local.read(impostorPath), QByteArray("theirs"));
    EXPECT_EQ(local.read(QStringLiteral("in/other")), QByteArray("theirs"));
    // Ours, wherever it was put, keeps nothing of the phone's.
    EXPECT_EQ(QFileInfo(local.absolute(QStringLiteral("in/moved"))).size(), 0);
}

// The two impostors: a link to the user's "in/other", or a new file holding "theirs".
const auto aLinkToAnotherFile = [](Support::VirtualFolder& local, const QString& path) {
    EXPECT_TRUE(QFile::link(local.absolute(QStringLiteral("in/other")), local.absolute(path)));
};
const auto anotherFile = [](Support::VirtualFolder& local, const QString& path) {
    local.write(path, QByteArray("theirs"));
};

INSTANTIATE_TEST_SUITE_P(
    PartFiles, SwappedPartFile,
    ::testing::Values(SwapCase{"ForALinkBeforeAByteIsWritten", Swapped::beforeAByteIsWritten, aLinkToAnotherFile},
                      SwapCase{"ForAnotherFileBeforeAByteIsWritten", Swapped::beforeAByteIsWritten, anotherFile},
                      SwapCase{"ForALinkWhileItIsWritten", Swapped::whileItIsWritten, aLinkToAnotherFile},
                      SwapCase{"ForAnotherFileWhileItIsWritten", Swapped::whileItIsWritten, anotherFile}),
    [](const auto& info) { return std::string(info.param.name); });

// Names drawn for part files that meet what is already in the folder.

// Gives 1, 2, 3...: the first name drawn is ".kavro-part-0000000000000001".
PartFile::NameSource countingNames()
{
    // The counter lives in the mutable lambda, so every countingNames() call gives a source that
    // starts again at 1.
    return [next = std::uint64_t(1)]() mutable { return next++; };
}

QString partName(std::uint64_t number)
{
    // Sixteen lowercase hex digits, zero-padded; for example, 2 gives
    // ".kavro-part-0000000000000002".
    return QStringLiteral(".kavro-part-%1").arg(number, 16, 16, QLatin1Char('0'));
}

// Every file below a folder (links followed) with its content, hidden ones too.
std::map<QString, QByteArray> contentsBelow(const QString& root)
{
    std::map<QString, QByteArray> contents;
    // Lists files only, with hidden and system entries, walking into subfolders. A link to a file
    // is read as its target's content, and each key is relative to `root`.
    QDirIterator walk(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        contents[QDir(root).relativeFilePath(path)] = file.readAll();
    }
    return contents;
}

struct TakenPartNameCase {
    const char* name;
    // Puts something under `taken` in "in"; gives the part file it made, if any.
    std::function<std::unique_ptr<PartFile>(Support::VirtualFolder& local, const QString& taken)> layout;
};

void PrintTo(const TakenPartNameCase& c, std::ostream* out)
{
    *out << c.name;
}

class TakenPartName : public ::testing::TestWithParam<TakenPartNameCase> {};

TEST_P(TakenPartName, IsPassedOverAndKeepsItsContent)
{
    Support::VirtualFolder local;
    local.makeFolder(QStringLiteral("in"));
    // The case takes name 1, the first that countingNames draws. A new PartFile for the same
    // target must pass over it and take name 2.
    const std::unique_ptr<PartFile> earlier = GetParam().layout(local, QStringLiteral("in/") + partName(1));
    const std::map<QString, QByteArray> before = contentsBelow(local.absolute(QStringLiteral("in")));

    PartFile created = PartFile::create(local.absolute(QStringLiteral("in/notes")), countingNames());
    EXPECT_EQ(created.path(), local.absolute(QStringLiteral("in/") + partName(2)));
    // Nothing that was there changes; the only addition is the new, empty part file.
    std::map<QString, QByteArray> expected = before;
    expected[partName(2)] = QByteArray();
    EXPECT_EQ(contentsBelow(local.absolute(QStringLiteral("in"))), expected);
    // Removes what the test made, including the earlier part file when the case made one.
    created.remove();
    if (earlier)
        earlier->remove();
}

INSTANTIATE_TEST_SUITE_P(
    PartFiles, TakenPartName,
    ::testing::Values(
        TakenPartNameCase{"ByAUserFile",
                          [](Support::VirtualFolder& local, const QString& taken) {
                              local.write(taken, QByteArray("mine"));
                              return std::unique_ptr<PartFile>();
                          }},
        TakenPartNameCase{"ByALinkToAUserFile",
                          [](Support::VirtualFolder& local, const QString& taken) {
                              local.write(QStringLiteral("in/mine"), QByteArray("mine"));
                              EXPECT_TRUE(
                                  QFile::link(local.absolute(QStringLiteral("in/mine")), local.absolute(taken)));
                              return std::unique_ptr<PartFile>();
                          }},
        TakenPartNameCase{"ByAFolder",
                          [](Support::VirtualFolder& local, const QString& taken) {
                              local.write(taken + QStringLiteral("/keep"), QByteArray("mine"));
                              return std::unique_ptr<PartFile>();
                          }},
        TakenPartNameCase{"ByAPartFileInUse",
                          [](Support::VirtualFolder& local, const QString&) {
                              // Another download beside the same target drew the same name first.
                              auto part = std::make_unique<PartFile>(
                                  PartFile::create(local.absolute(QStringLiteral("in/notes")), countingNames()));
                              QFile file(part->path());
                              EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
                              // These bytes in the in-use part file must also be left as they are.
                              file.write("half a download");
                              return part;
                          }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PartFileNames, WhenEveryNameDrawnIsTakenNoneIsOpened)
{
    Support::VirtualFolder local;
    local.write(QStringLiteral("in/") + partName(1), QByteArray("mine"));
    const Ferrolan::MTPError error = captureError([&] {
        // A name source that always gives 1 never finds a free name. create must give up with
        // EEXIST rather than open or replace the taken file.
        PartFile::create(local.absolute(QStringLiteral("in/notes")), [] { return std::uint64_t(1); });
    });
    EXPECT_EQ(error.text(), QStringLiteral("Can't write \u201C") + local.absolute(QStringLiteral("in/notes"))
                                   + QStringLiteral("\u201D: ") + QString::fromLocal8Bit(std::strerror(EEXIST)));
    // The user's file keeps its name and content, and nothing else is left in the folder.
    EXPECT_EQ(local.names(QStringLiteral("in")), QStringList{partName(1)});
    EXPECT_EQ(local.read(QStringLiteral("in/") + partName(1)), QByteArray("mine"));
}

struct UnmadePartCase {
    const char* name;
    // Lays out the folder; gives the target, below it, whose part file cannot be made.
    std::function<QString(Support::VirtualFolder& local)> layout;
    int error;
};

class UnmadePartFile : public ::testing::TestWithParam<UnmadePartCase> {};

TEST_P(UnmadePartFile, NamesTheTargetAndTheSystemsReason)
{
    Support::VirtualFolder local;
    const QString target = local.absolute(GetParam().layout(local));
    const Ferrolan::MTPError error = captureError([&] { PartFile::create(target); });
    EXPECT_EQ(error.text(), QStringLiteral("Can't write \u201C") + target + QStringLiteral("\u201D: ")
                                + QString::fromLocal8Bit(std::strerror(GetParam().error)));
}

INSTANTIATE_TEST_SUITE_P(PartFiles, UnmadePartFile,
                         ::testing::Values(UnmadePartCase{"InAMissingFolder",
                                                          [](Support::VirtualFolder&) {
                                                              return QStringLiteral("missing/notes");
                                                          },
                                                          ENOENT},
                                           UnmadePartCase{"BelowAFile",
                                                          [](Support::VirtualFolder& local) {
                                                              // Below a regular file, the path has a component
                                                              // that is no folder, so creation fails with ENOTDIR;
                                                              // a missing folder gives ENOENT.
                                                              local.write(QStringLiteral("file"), QByteArray("f"));
                                                              return QStringLiteral("file/notes");
                                                          },
                                                          ENOTDIR}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferLocalSide, NamesUpToTheLengthLimitDownload)
{
    // Part-file names have a fixed form that does not grow with the target's name, so targets at
    // the 255-byte name limit still download.
    const QString longest = QString(250, u'n');
    // 85 characters of three bytes each: 255 bytes, the most a name may have.
    const QString wide = QString(85, QChar(0x6587));
    ASSERT_EQ(wide.toUtf8().size(), 255);
    phone().write(QStringLiteral("L/") + longest, QByteArray("long"));
    phone().write(QStringLiteral("L/") + wide, QByteArray("wide"));

    download({listedNamed(QStringLiteral("L"))});
    QStringList outcomesSorted = outcomes();
    outcomesSorted.sort();
    QStringList expected{QStringLiteral("L/") + longest + QStringLiteral(": finished"),
                         QStringLiteral("L/") + wide + QStringLiteral(": finished")};
    expected.sort();
    EXPECT_EQ(outcomesSorted, expected);
    EXPECT_EQ(local.read(QStringLiteral("in/L/") + longest), QByteArray("long"));
    EXPECT_EQ(local.read(QStringLiteral("in/L/") + wide), QByteArray("wide"));
    // Exactly the two targets remain; no part file is left beside them.
    EXPECT_EQ(local.names(QStringLiteral("in/L")).size(), 2);
}

TEST_F(TransferLocalSide, AFolderThatCannotBeWrittenNamesItsReason)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "the superuser writes every folder";
    phone().write(QStringLiteral("notes"), QByteArray("from the phone"));
    local.makeFolder(QStringLiteral("in"));
    // Read and search only, so the part file cannot be made and the item fails with EACCES, naming
    // the target.
    QFile::setPermissions(local.absolute(QStringLiteral("in")), QFile::ReadOwner | QFile::ExeOwner);
    download({listedNamed(QStringLiteral("notes"))});
    // Write permission is given back so the folder can be cleaned up.
    QFile::setPermissions(local.absolute(QStringLiteral("in")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(outcomes(), QStringList{QStringLiteral("notes: failed: Can't write \u201C")
                                      + local.absolute(QStringLiteral("in/notes"))
                                      + QStringLiteral("\u201D: ") + QString::fromLocal8Bit(std::strerror(EACCES))});
}

TEST_F(TransferLocalSide, ADestinationRemovedBetweenTwoFilesIsMadeAgainForTheNext)
{
    phone().write(QStringLiteral("A/one"), QByteArray("1"));
    phone().write(QStringLiteral("A/two"), QByteArray("2"));
    phone().write(QStringLiteral("top"), QByteArray("3"));
    const QString into = local.absolute(QStringLiteral("in"));
    // As each item begins, what the one before it went into is gone.
    QObject watch;
    std::size_t removedBefore = 0;
    // As each item starts, once the item before it has finished, the whole destination is removed,
    // at most once per index.
    QObject::connect(&manager, &TransferManager::changed, &watch, [&] {
        const std::optional<std::size_t> active = manager.activeIndex();
        if (active && *active > removedBefore
            && manager.entries()[*active - 1].state.kind() == TransferEntry::State::Case::finished) {
            removedBefore = *active;
            QDir(into).removeRecursively();
        }
    });
    download({listedNamed(QStringLiteral("A")), listedNamed(QStringLiteral("top"))});
    // The destination is removed before items 1 and 2, so "A/two" and "top" each had to make "in"
    // again.
    EXPECT_EQ(removedBefore, 2u);
    QStringList ended = outcomes();
    ended.sort();
    EXPECT_EQ(ended, (QStringList{QStringLiteral("A/one: finished"), QStringLiteral("A/two: finished"),
                                  QStringLiteral("top: finished")}));
    // Only "top" survives, because each removal took what the earlier items wrote.
    EXPECT_EQ(filesBelow(QStringLiteral("in")), QStringList{QStringLiteral("top")});
}

// Nothing dropped silently

struct WalkCase {
    const char* name;
    // Lays out the phone, sets its faults; gives what to download.
    std::function<std::vector<MTPObject>(TransferLocalSide&)> layout;
    // Per entry: its path, and "finished" or a piece of its failure message.
    std::vector<std::pair<QString, QString>> expected;
    // The phone lists by GetObjectInfo alone, as phones without GetObjectPropList do.
    bool describesOneByOne = false;

    // Drops GetObjectPropList from the operations the virtual phone claims, so the back end must
    // describe each object on its own.
    Platform::VirtualDeviceConfig phoneConfig() const
    {
        Platform::VirtualDeviceConfig config;
        if (describesOneByOne)
            std::erase(config.operationsSupported, Ferrolan::rawValue(Ferrolan::MTPOperation::getObjectPropList));
        return config;
    }
};

class PhoneWalk : public ::testing::WithParamInterface<WalkCase>, public TransferLocalSide {
public:
    // GetParam is usable in the constructor, so the phone is configured per case before the base
    // connects.
    PhoneWalk() : TransferLocalSide(GetParam().phoneConfig()) {}

    void faults(const std::function<void(Platform::VirtualFaults&)>& change) { bus.phone.device->updateFaults(change); }
};

TEST_P(PhoneWalk, EveryItemLeftOutIsAFailedEntryAndTheRestArrives)
{
    const std::vector<MTPObject> objects = GetParam().layout(*this);
    download(objects);
    QStringList got = outcomes();
    // The counts must agree first, so no entry is missing or extra.
    ASSERT_EQ(got.size(), static_cast<qsizetype>(GetParam().expected.size())) << got.join(u'\n').toStdString();
    for (const auto& [path, state] : GetParam().expected) {
        // Each expectation matches by path prefix and by state fragment, and the matched line is
        // erased, so two expectations cannot share one entry.
        const auto found = std::find_if(got.begin(), got.end(), [&](const QString& line) {
            return line.startsWith(path) && line.contains(QStringLiteral(": ") + state);
        });
        EXPECT_NE(found, got.end()) << path.toStdString() << ": " << state.toStdString() << " in\n"
                                    << got.join(u'\n').toStdString();
        if (found != got.end())
            got.erase(found);
    }
    for (const auto& [path, state] : GetParam().expected) {
        // Finished entries must also exist as files under "in".
        if (state == u"finished") {
            EXPECT_TRUE(local.exists(QStringLiteral("in/") + path)) << path.toStdString();
        }
    }
}

// Builds the folder path under "F" with the given number of levels; for example, 2 gives
// "F/d1/d2".
QString deepChain(int levels)
{
    QStringList parts{QStringLiteral("F")};
    for (int level = 1; level <= levels; ++level)
        parts.append(QStringLiteral("d%1").arg(level));
    return parts.join(u'/');
}

std::vector<MTPObject> unreadableInF(TransferLocalSide& test)
{
    test.phone().write(QStringLiteral("F/good"), QByteArray("good"));
    test.phone().write(QStringLiteral("F/bad"), QByteArray("bad"));
    test.phone().write(QStringLiteral("F/more"), QByteArray("more"));
    // The phone refuses access to objects named "bad"; how that shows depends on how the phone
    // describes its objects.
    static_cast<PhoneWalk&>(test).faults(
        [](Platform::VirtualFaults& faults) { faults.unreadableNames = {QStringLiteral("bad")}; });
    return std::vector<MTPObject>{test.listedNamed(QStringLiteral("F"))};
}

// In the second case the phone lacks GetObjectPropList, so the unreadable object cannot be
// described while F is listed. Its entry then stands under a generic name in F instead of failing
// when fetched.
INSTANTIATE_TEST_SUITE_P(
    Downloads, PhoneWalk,
    ::testing::Values(
        WalkCase{"AnUnreadableObject",
                 unreadableInF,
                 // Described by the folder's property list, it fails as it is fetched.
                 {{QStringLiteral("F/good"), QStringLiteral("finished")},
                  {QStringLiteral("F/more"), QStringLiteral("finished")},
                  {QStringLiteral("F/bad"), QStringLiteral("failed: ")
                                                + Ferrolan::MTPError::device(Ferrolan::MTPResponse::accessDenied,
                                                                             Ferrolan::MTPOperation::getObject)
                                                      .errorDescription()}}},
        WalkCase{"AnObjectThatCannotBeDescribed",
                 unreadableInF,
                 {{QStringLiteral("F/good"), QStringLiteral("finished")},
                  {QStringLiteral("F/more"), QStringLiteral("finished")},
                  {QStringLiteral("F/item"), QStringLiteral("failed: An item in the folder \u201CF\u201D can't be read")}},
                 true},
        WalkCase{"AFolderTooDeep",
                 [](TransferLocalSide& test) {
                     test.phone().write(QStringLiteral("F/top"), QByteArray("top"));
                     // deepChain(63)/last sits at the deepest level still walked. The folder d64
                     // beyond it becomes one failed entry, and its file is not fetched.
                     test.phone().write(deepChain(63) + QStringLiteral("/last"), QByteArray("last"));
                     test.phone().write(deepChain(64) + QStringLiteral("/beyond"), QByteArray("beyond"));
                     return std::vector<MTPObject>{test.listedNamed(QStringLiteral("F"))};
                 },
                 {{QStringLiteral("F/top"), QStringLiteral("finished")},
                  {deepChain(63) + QStringLiteral("/last"), QStringLiteral("finished")},
                  {deepChain(64), QStringLiteral("failed: The folder \u201Cd64\u201D was not copied: it lies more than 64")}}},
        WalkCase{"AFolderSeenTwice",
                 [](TransferLocalSide& test) {
                     test.phone().write(QStringLiteral("F/A/a"), QByteArray("a"));
                     test.phone().write(QStringLiteral("F/B/b"), QByteArray("b"));
                     const MTPObject f = test.listedNamed(QStringLiteral("F"));
                     const std::uint32_t a = test.listedNamed(QStringLiteral("A"), f.handle).handle;
                     const std::uint32_t b = test.listedNamed(QStringLiteral("B"), f.handle).handle;
                     static_cast<PhoneWalk&>(test).faults([a, b](Platform::VirtualFaults& faults) {
                         // The phone also lists A inside B, so the walk reaches A twice; the
                         // second time it is not copied and fails.
                         faults.alsoListed[b] = {a};
                     });
                     return std::vector<MTPObject>{f};
                 },
                 // The walk takes B first (from the end of F's listing), and A inside it.
                 {{QStringLiteral("F/B/A/a"), QStringLiteral("finished")},
                  {QStringLiteral("F/B/b"), QStringLiteral("finished")},
                  {QStringLiteral("F/A"), QStringLiteral("failed: The folder \u201CA\u201D was not copied again")}}},
        WalkCase{"AFolderWithoutAHandle",
                 [](TransferLocalSide& test) {
                     test.phone().write(QStringLiteral("x"), QByteArray("x"));
                     // A folder object built with handle 0 and given directly fails on its own,
                     // while the file beside it still downloads.
                     return std::vector<MTPObject>{
                         MTPObject(0, storage, 0x3001, 0, Ferrolan::MTPRootHandle, QStringLiteral("Zero"), std::nullopt),
                         test.listedNamed(QStringLiteral("x"))};
                 },
                 {{QStringLiteral("x"), QStringLiteral("finished")},
                  {QStringLiteral("Zero"), QStringLiteral("failed: The folder \u201CZero\u201D was not copied: the device gave it no handle")}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferLocalSide, ALocalNameThatIsNotUTF8IsAFailedEntry)
{
    local.write(QStringLiteral("U/ok.txt"), QByteArray("ok"));
    const QByteArray bad = QFile::encodeName(local.absolute(QStringLiteral("U"))) + "/bad\xff.txt";
    // Created through the raw byte path, since the name's 0xFF byte is not valid UTF-8 and cannot
    // pass through a QString unchanged.
    const int fd = ::open(bad.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    manager.enqueueUpload(QStringList{local.absolute(QStringLiteral("U"))}, Location{storage, {}},
                          QStringLiteral("Internal"));
    runToEnd();
    // How Qt decodes the raw name, which the failure message quotes.
    const QString shown = QFile::decodeName(QByteArray("bad\xff.txt"));
    EXPECT_EQ(outcomes(),
              (QStringList{QStringLiteral("U/") + shown + QStringLiteral(": failed: \u201C") + shown
                               + QStringLiteral("\u201D was not copied: its name is not valid UTF-8 text."),
                           QStringLiteral("U/ok.txt: finished")}));
    // Only the valid file reached the phone; the bad name failed its own entry without stopping
    // its sibling's upload.
    EXPECT_EQ(phone().names(QStringLiteral("U")), QStringList{QStringLiteral("ok.txt")});
}

} // namespace
