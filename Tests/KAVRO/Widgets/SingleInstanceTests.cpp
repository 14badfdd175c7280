/*
 * Tests SingleInstance, which lets a later start hand its request to an instance already listening
 * on a local socket. listen() takes the socket, and handOver() connects and, when answered, makes
 * the running instance emit raiseRequested. defaultName() and runtimeFolder() choose a folder only
 * this user can enter. handOver() blocks while the listener answers on the test thread's event
 * loop, so clients run on a std::async thread or in a forked child while spinUntil turns that
 * loop. Some tests speak the protocol directly: they send "raise\n" and expect "ok\n".
 */
#include "Support/QtPrinters.h"

#include "KAVRO/Widgets/SingleInstance.h"

#include "KAVRO/Transfers/DragOut.h"

#include "Support/ScopedVariable.h"
#include "Support/SpinUntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace KAVRO;

namespace {

// The process id keeps names apart between test processes run at once, and the counter keeps them
// apart between tests of one process.
QString uniqueName()
{
    static int count = 0;
    return QStringLiteral("kavro-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(++count);
}

// handOver() blocks; the instance it talks to answers on this thread's event loop.
bool handOverFromAnotherThread(const QString& name)
{
    // Calling handOver() on this thread would block the very event loop the running instance needs
    // to answer. So the call runs on its own thread while spinUntil polls the future.
    auto answer = std::async(std::launch::async, [name] { return SingleInstance(name).handOver(); });
    EXPECT_TRUE(Support::spinUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return answer.get();
}

mode_t modeOf(const QString& path)
{
    struct stat attributes {};
    // lstat reports a link itself rather than its target. The mask keeps the permission, setuid,
    // setgid and sticky bits, and 0 stands for a path that cannot be read.
    return ::lstat(QFile::encodeName(path).constData(), &attributes) == 0 ? attributes.st_mode & 07777 : 0;
}

sockaddr_un addressOf(const QString& path)
{
    // Zero-initialised so that the byte after the copied path ends it. The path must fit in
    // sun_path with one byte to spare.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::copy(encoded.begin(), encoded.end(), address.sun_path);
    return address;
}

constexpr uid_t nobody = 65534;

// Runs `body` in a child process that has become another user; its exit
// status comes back while this thread's event loop turns (so that an
// instance here can answer). Only root can become someone else.
int asAnotherUser(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // Exit code 100 marks a failed switch of user and stays apart from the 0 to 2 that
        // askForWindow returns.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = -1;
    // WNOHANG keeps each check from blocking, so the event loop turns between checks and a
    // listener here can answer the child.
    if (!Support::spinUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; })) {
        // Not left running past the test.
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ADD_FAILURE() << "the other user's process did not end";
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Connects, asks for the window and tells whether "ok" came back:
// 0 answered, 1 refused or closed, 2 could not connect.
int askForWindow(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = addressOf(path);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return 2;
    // MSG_NOSIGNAL turns a peer that has already closed into a failed send, instead of a SIGPIPE
    // that would end the process.
    if (::send(fd, "raise\n", 6, MSG_NOSIGNAL) != 6)
        return 1;
    pollfd waiting{fd, POLLIN, 0};
    char answer[8] = {};
    // Waits at most 3000 ms for a reply. Any read that does not return exactly three bytes counts
    // as a refusal.
    if (::poll(&waiting, 1, 3000) != 1 || ::read(fd, answer, sizeof answer) != 3)
        return 1;
    return std::string(answer, 3) == "ok\n" ? 0 : 1;
}

struct RuntimeCase {
    const char* what;
    std::optional<mode_t> runtimeMode; // none: XDG_RUNTIME_DIR unset
    bool usesRuntime;
};

class SocketPlace : public ::testing::TestWithParam<RuntimeCase> {};

// A socket name must sit in a folder of mode 0700. That folder is the XDG runtime folder when it
// is private, otherwise kavro-runtime-<uid> under TMPDIR. The name must neither equal the drag-out
// scratch root nor be a prefix of it, and the instance must still listen and answer there.
TEST_P(SocketPlace, LiesInAFolderOnlyTheUserCanEnterAndApartFromTheDragScratch)
{
    const RuntimeCase& c = GetParam();
    QTemporaryDir temporary;
    const QString runtime = temporary.filePath(QStringLiteral("run"));
    ASSERT_TRUE(QDir().mkpath(runtime));
    if (c.runtimeMode)
        ::chmod(QFile::encodeName(runtime).constData(), *c.runtimeMode);
    const QString shared = temporary.filePath(QStringLiteral("tmp"));
    // Sticky and world-writable like a shared temporary folder, so the fallback has to make its
    // own private subfolder inside it.
    ASSERT_TRUE(QDir().mkpath(shared));
    ::chmod(QFile::encodeName(shared).constData(), 01777);
    Support::ScopedVariable tmpdir("TMPDIR", QFile::encodeName(shared));
    Support::ScopedVariable runtimeDir("XDG_RUNTIME_DIR",
                                       c.runtimeMode ? std::optional(QFile::encodeName(runtime)) : std::nullopt);
    Support::ScopedVariable cacheHome("XDG_CACHE_HOME", QFile::encodeName(temporary.filePath(QStringLiteral("cache"))));

    const QString name = SingleInstance::defaultName();
    ASSERT_FALSE(name.isEmpty()) << c.what;
    const QString folder = QFileInfo(name).path();
    if (c.usesRuntime)
        EXPECT_EQ(folder, runtime) << c.what;
    else
        EXPECT_EQ(folder, QDir(shared).filePath(QStringLiteral("kavro-runtime-%1").arg(::getuid()))) << c.what;
    EXPECT_EQ(modeOf(folder), 0700u) << c.what;
    EXPECT_NE(name, DragOut::scratchRoot()) << c.what;
    EXPECT_FALSE(DragOut::scratchRoot().startsWith(name)) << c.what;

    SingleInstance running(name);
    ASSERT_TRUE(running.listen()) << c.what;
    EXPECT_TRUE(handOverFromAnotherThread(name)) << c.what;
    // The drag-out scratch root is still there to be had while the socket is.
    EXPECT_TRUE(QFileInfo(DragOut::scratchRoot()).isDir()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Places, SocketPlace,
    ::testing::Values(RuntimeCase{"a private runtime folder", mode_t(0700), true},
                      RuntimeCase{"no runtime folder", std::nullopt, false},
                      RuntimeCase{"a runtime folder others can enter", mode_t(0755), false}),
    // "a private runtime folder" is named APrivateRuntimeFolder.
    [](const auto& info) {
        // gtest test names may hold only letters, digits and underscores, so "a runtime folder
        // others can enter" becomes ARuntimeFolderOthersCanEnter.
        std::string name;
        bool wordStarts = true;
        for (const char* c = info.param.what; *c; ++c) {
            if (*c == ' ')
                wordStarts = true;
            else {
                name += wordStarts ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
                wordStarts = false;
            }
        }
        return name;
    });

// A fallback folder that exists with mode 0777 is narrowed to 0700 and used. A symbolic link in
// its place makes runtimeFolder() and defaultName() empty, and an instance given that empty name
// neither hands over nor listens.
TEST(SingleInstance, AFallbackFolderThatIsNotPrivateIsNarrowedOrRefused)
{
    QTemporaryDir temporary;
    Support::ScopedVariable tmpdir("TMPDIR", QFile::encodeName(temporary.path()));
    Support::ScopedVariable runtimeDir("XDG_RUNTIME_DIR", std::nullopt);
    const QString own = temporary.filePath(QStringLiteral("kavro-runtime-%1").arg(::getuid()));
    ASSERT_TRUE(QDir().mkpath(own));
    ::chmod(QFile::encodeName(own).constData(), 0777);
    EXPECT_EQ(SingleInstance::runtimeFolder(), own);
    EXPECT_EQ(modeOf(own), 0700u);

    // A link in its place, pointing wherever, is no folder of ours.
    ASSERT_TRUE(QDir(own).removeRecursively());
    // The link points at a real folder, so only a check of the link itself, not of its target, can
    // turn it down.
    ASSERT_EQ(::symlink(QFile::encodeName(temporary.path()).constData(), QFile::encodeName(own).constData()), 0);
    EXPECT_TRUE(SingleInstance::runtimeFolder().isEmpty());
    EXPECT_TRUE(SingleInstance::defaultName().isEmpty());
    SingleInstance nowhere(SingleInstance::defaultName());
    EXPECT_FALSE(nowhere.handOver());
    EXPECT_FALSE(nowhere.listen());
}

// Another user who can reach the socket (root, or one left in a shared
// folder) is neither obeyed nor believed.
class OtherUsers : public ::testing::Test {
protected:
    // Skips unless running as root. The shared folder is opened to everyone so the other user can
    // reach a socket inside it.
    void SetUp() override
    {
        if (::getuid() != 0)
            GTEST_SKIP() << "only root can act as another user";
        ::chmod(QFile::encodeName(shared.path()).constData(), 0777);
    }

    QTemporaryDir shared;
    // Declared after shared, so shared is constructed first and filePath() has a folder to name.
    QString path = shared.filePath(QStringLiteral("kavro.socket"));
};

TEST_F(OtherUsers, AnotherUsersRequestIsRefused)
{
    SingleInstance running(path);
    ASSERT_TRUE(running.listen());
    ::chmod(QFile::encodeName(path).constData(), 0777);
    QSignalSpy raised(&running, &SingleInstance::raiseRequested);

    // With the socket file open to everyone, the other user can connect. The expected 1 (refused
    // or closed, not 2 for could not connect) must therefore come from the instance itself. The
    // lambda runs in the forked child, and its result becomes the exit code.
    EXPECT_EQ(asAnotherUser([this] { return askForWindow(path); }), 1);
    Support::drainEvents();
    EXPECT_EQ(raised.count(), 0);
    EXPECT_TRUE(handOverFromAnotherThread(path)) << "this user's own request still counts";
    Support::drainEvents();
    EXPECT_EQ(raised.count(), 1);
}

TEST_F(OtherUsers, AnotherUsersListenerIsNotHandedTheStart)
{
    // The other user's socket answers like an instance would.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    // The child becomes the other user, binds the socket and opens it to everyone. It then writes
    // one byte to signal it is ready and answers "ok\n" to every connection until it is killed.
    if (child == 0) {
        ::close(ready[0]);
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(100);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = addressOf(path);
        // Exit codes 100 and 101 close the child's end of the pipe without writing. The parent's
        // read then sees 0 and fails the assertion instead of waiting forever.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
            ::_exit(101);
        ::chmod(address.sun_path, 0777);
        (void)::write(ready[1], "x", 1);
        for (;;) {
            const int peer = ::accept(fd, nullptr, nullptr);
            char request[16];
            (void)::read(peer, request, sizeof request);
            (void)::write(peer, "ok\n", 3);
            ::close(peer);
        }
    }
    // The listener goes with the test, however the test ends.
    const auto stopListener = qScopeGuard([child] {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    });
    ::close(ready[1]);
    char signal = 0;
    // Blocks until the child is listening. A handOver() run any earlier could find no socket and
    // fail for the wrong reason.
    ASSERT_EQ(::read(ready[0], &signal, 1), 1);
    ::close(ready[0]);

    // The listener answers ok but belongs to another user, so handOver() must report that nothing
    // was handed over.
    EXPECT_FALSE(SingleInstance(path).handOver());
}

TEST(SingleInstance, ALaterStartFindsTheRunningOneAndAsksForItsWindow)
{
    const QString name = uniqueName();
    EXPECT_FALSE(SingleInstance(name).handOver()) << "nobody runs yet";

    SingleInstance running(name);
    ASSERT_TRUE(running.listen());
    QSignalSpy raised(&running, &SingleInstance::raiseRequested);
    EXPECT_TRUE(handOverFromAnotherThread(name));
    Support::drainEvents();
    EXPECT_EQ(raised.count(), 1);
    EXPECT_TRUE(handOverFromAnotherThread(name));
    Support::drainEvents();
    EXPECT_EQ(raised.count(), 2);
}

TEST(SingleInstance, ARunningOneBusyForAMomentStillGetsTheRequest)
{
    const QString name = uniqueName();
    SingleInstance running(name);
    ASSERT_TRUE(running.listen());
    QSignalSpy raised(&running, &SingleInstance::raiseRequested);
    auto answer = std::async(std::launch::async, [name] { return SingleInstance(name).handOver(); });
    // The running one's event loop is held up (a slow start, a loaded machine)
    // past the moment the later start has connected and sent its request.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // A generous limit, since the hand-over can only finish once the sleep ends and the event loop
    // turns again.
    ASSERT_TRUE(Support::spinUntil(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60));
    EXPECT_TRUE(answer.get()) << "the later start would have taken the socket and shown a second window";
    Support::drainEvents();
    EXPECT_EQ(raised.count(), 1);
}

// bind() then close() leaves a socket file with nothing listening, under QDir::tempPath() where a
// bare name is expected to resolve. handOver() to it must fail, and listen() must take its place.
TEST(SingleInstance, ASocketLeftByAnInstanceThatIsGoneIsTakenOver)
{
    const QString name = uniqueName();
    const QString path = QDir(QDir::tempPath()).filePath(name);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    ASSERT_LT(static_cast<std::size_t>(encoded.size()), sizeof address.sun_path);
    std::copy(encoded.begin(), encoded.end(), address.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(path));

    EXPECT_FALSE(SingleInstance(name).handOver());
    SingleInstance running(name);
    ASSERT_TRUE(running.listen());
    QSignalSpy raised(&running, &SingleInstance::raiseRequested);
    EXPECT_TRUE(handOverFromAnotherThread(name));
    Support::drainEvents();
    EXPECT_EQ(raised.count(), 1);
}

} // namespace
