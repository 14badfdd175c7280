/*
 * Tests a named single-instance guard. An instance that calls listen() accepts later starts, and
 * each later start calls handOver(). handOver() returns true and makes the running instance emit
 * raiseRequested, or returns false when no instance is listening. One test leaves behind an
 * unanswered Unix socket file and checks that a new instance can still take over the name.
 */
#include "Support/QtPrinters.h"

#include "KAVRO/Widgets/SingleInstance.h"

#include "Support/SpinUntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <future>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace KAVRO;

namespace {

// The process ID plus a counter keeps each test's name distinct, both from other tests and from
// concurrently running test processes.
QString uniqueName()
{
    static int count = 0;
    return QStringLiteral("kavro-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(++count);
}

// handOver() blocks; the instance it talks to answers on this thread's event loop.
bool handOverFromAnotherThread(const QString& name)
{
    // handOver() runs on its own thread while spinUntil keeps this thread's events moving, polling
    // the future with a zero timeout until it is ready.
    auto answer = std::async(std::launch::async, [name] { return SingleInstance(name).handOver(); });
    EXPECT_TRUE(Support::spinUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return answer.get();
}

TEST(SingleInstance, IsNamedForTheUser)
{
    // The default name includes the user's uid, so instances of different users never meet.
    EXPECT_EQ(SingleInstance::defaultName(), QStringLiteral("kavro-%1").arg(::getuid()));
}

TEST(SingleInstance, ALaterStartFindsTheRunningOneAndAsksForItsWindow)
{
    const QString name = uniqueName();
    EXPECT_FALSE(SingleInstance(name).handOver()) << "nobody runs yet";

    SingleInstance running(name);
    ASSERT_TRUE(running.listen());
    QSignalSpy raised(&running, &SingleInstance::raiseRequested);
    EXPECT_TRUE(handOverFromAnotherThread(name));
    // Draining events delivers the queued raise request before it is counted.
    Support::drainEvents();
    EXPECT_EQ(raised.count(), 1);
    EXPECT_TRUE(handOverFromAnotherThread(name));
    Support::drainEvents();
    EXPECT_EQ(raised.count(), 2);
}

TEST(SingleInstance, ASocketLeftByAnInstanceThatIsGoneIsTakenOver)
{
    const QString name = uniqueName();
    const QString path = QDir(QDir::tempPath()).filePath(name);
    // A socket is bound at the temp-directory path the test expects the instance to use, then
    // closed without listening, which leaves a socket file that nobody answers.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    // The zero-initialised address keeps the terminating zero, as long as the encoded path is
    // shorter than sun_path.
    ASSERT_LT(static_cast<std::size_t>(encoded.size()), sizeof address.sun_path);
    std::copy(encoded.begin(), encoded.end(), address.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(path));

    // handOver() fails against the dead socket, and listen() still succeeds on the same name.
    EXPECT_FALSE(SingleInstance(name).handOver());
    SingleInstance running(name);
    ASSERT_TRUE(running.listen());
    QSignalSpy raised(&running, &SingleInstance::raiseRequested);
    EXPECT_TRUE(handOverFromAnotherThread(name));
    Support::drainEvents();
    EXPECT_EQ(raised.count(), 1);
}

} // namespace
