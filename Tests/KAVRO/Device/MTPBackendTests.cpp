/*
 * Exercises MTPBackend, which opens an MTP device and runs folder, transfer and cleanup operations
 * on it. Two kinds of device are used: a virtual phone on a virtual USB bus, reached through
 * connect, and FakeChannel doubles handed over directly with adopt. Each operation returns a Task
 * that the tests drive with runUntilDone; failureOf and mtpErrorOf turn its outcome into an
 * exception pointer or the MTPError it threw. The cases cover reusing, replacing, closing and
 * dropping the open device, and session-bound operations. They also cover name matching in
 * ensureFolder, the order and limits of flatten, local file handling, the rules of removeLeftover,
 * and the threading model.
 */
#include "KAVRO/Device/MTPBackend.h"

#include "KAVRO/App/MainThread.h"
#include "KAVRO/Device/ImageCaptureLink.h"

#include "Ferrolan/MTPCancelled.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"
#include "Support/FakeChannel.h"
#include "Support/VirtualFolder.h"
#include "Support/VirtualUSBBus.h"
#include "VirtualPhone/Camera/VirtualCameraFramework.h"
#include "VirtualPhone/USB/VirtualUSBRegistry.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace KAVRO;
using Ferrolan::MTPCancelled;
using Ferrolan::MTPDevice;
using Ferrolan::MTPError;
using Ferrolan::MTPObject;
using Ferrolan::MTPOperation;
using Ferrolan::MTPRootHandle;
using Ferrolan::MTPStorage;
using Support::FakeChannel;
using Support::FakeReply;
using Support::FakeTransaction;
using Support::VirtualUSBBus;

namespace {

// The only storage of the bus phone, and the storage every object built below claims to be on.
constexpr std::uint32_t storage = Support::VirtualPhone::storageID;
// A second USB location, distinct from the bus phone's, for a phone plugged in later or for
// nothing at all.
constexpr std::uint32_t otherPort = 0x01300000;
// Raw command codes as the virtual phone's trace records them, compared against numbers rather
// than MTPOperation values.
constexpr std::uint16_t openSessionCode = 0x1002;
constexpr std::uint16_t closeSessionCode = 0x1003;
constexpr std::uint16_t getStorageIDsCode = 0x1004;

MTPObject folder(std::uint32_t handle, std::uint32_t parent, const QString& name)
{
    // A folder has size 0 and the association format; file below has size 1 and the undefined
    // format. Both sit on the phone's storage.
    return MTPObject(handle, storage, Ferrolan::MTPFormat::association, 0, parent, name, std::nullopt);
}

MTPObject file(std::uint32_t handle, std::uint32_t parent, const QString& name)
{
    return MTPObject(handle, storage, Ferrolan::MTPFormat::undefined, 1, parent, name, std::nullopt);
}

template <typename T>
std::exception_ptr failureOf(const Task<T>& task)
{
    // Returns null on success and the thrown exception otherwise. A TaskTimedOut is reported as a
    // test failure and rethrown, so the test stops instead of going on with a missing result.
    try {
        runUntilDone(task);
    } catch (const TaskTimedOut&) {
        ADD_FAILURE() << "the operation did not finish";
        throw;
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

template <typename T>
MTPError mtpErrorOf(const Task<T>& task)
{
    // Returns the MTPError the task threw. Success or another std::exception adds a failure and
    // returns a placeholder notFound error, which the caller's comparison then also rejects.
    try {
        if (const std::exception_ptr error = failureOf(task))
            std::rethrow_exception(error);
        ADD_FAILURE() << "the operation succeeded";
    } catch (const MTPError& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "not an MTPError: " << other.what();
    }
    return MTPError::notFound(QStringLiteral("(no MTPError)"));
}

// The file at the path, made when missing, held open for a download; left as
// it is until the download empties it.
OpenFile writable(const QString& path)
{
    // Opened without O_TRUNC, so an existing file keeps its bytes here. A new file gets mode 0644,
    // and O_CLOEXEC keeps the descriptor out of child processes. On failure the OpenFile still
    // gets the negative descriptor.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path.toStdString() << ": " << std::strerror(errno);
    return OpenFile(fd, path);
}

template <typename T>
Task<void> discarding(Task<T> task)
{
    // Awaits the task and drops its value, so operations with different result types fit one
    // Task<void> table; exceptions still propagate.
    co_await task;
}

// A fake channel that tells whether it was closed, even after the device
// that owned it has gone.
class WatchedChannel : public FakeChannel {
public:
    using FakeChannel::FakeChannel;
    // Shared so that the test keeps the flag after the device, and the channel inside it, are
    // destroyed.
    const std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
    // Only records the close; the fake's own close is not run.
    void close() noexcept override { closed->store(true); }
};

// A device double over a fake channel that serves these objects on one storage.
WatchedChannel& adoptFake(MTPBackend& backend, const std::vector<MTPObject>& objects,
                       std::vector<MTPStorage> storages = {MTPStorage(storage, 1000, 500, "Internal", "")})
{
    // The double reports location 0x0F000000 and the product name "Double"; by default it has one
    // storage of 1000 bytes with 500 free.
    Ferrolan::USBDeviceInfo info;
    info.locationID = 0x0F000000;
    info.productName = QStringLiteral("Double");
    auto channel = std::make_unique<WatchedChannel>(info);
    WatchedChannel& served = *channel;
    served.serve(std::move(storages), objects);
    // The backend owns the channel from here on; the reference returned stays valid only while the
    // backend keeps this device.
    runUntilDone(backend.adopt(std::make_unique<MTPDevice>(std::move(channel))));
    return served;
}

// A phone on the virtual USB bus, and the back end that opens it.
class BackendOnPhone : public ::testing::Test {
protected:
    // The phone VirtualUSBBus provides at phoneLocation; it is the one that connect(std::nullopt)
    // opens in these tests.
    Platform::VirtualMTPDevice& phone() { return *bus.phone.device; }
    Support::VirtualFolder& phoneFolder() { return bus.phone.folder; }

    // A second phone, plugged into another port.
    std::shared_ptr<Platform::VirtualMTPDevice> plugAnother(std::uint32_t port = otherPort)
    {
        // A fresh device whose internal storage is backed by otherFolder.
        return plugAnother(Platform::VirtualMTPDevice::withInternalStorage(otherFolder.path()), port);
    }

    std::shared_ptr<Platform::VirtualMTPDevice> plugAnother(std::shared_ptr<Platform::VirtualMTPDevice> device,
                                                            std::uint32_t port = otherPort)
    {
        // Listed on the bus with one MTP interface, the product name "Other Phone" and the serial
        // "OTHER".
        Platform::VirtualUSBRegistry::Device plugged;
        plugged.vendorID = 0x18D1;
        plugged.productID = 0x4EE2;
        plugged.productName = "Other Phone";
        plugged.serialNumber = "OTHER";
        plugged.interfaces = {Platform::VirtualUSBRegistry::Interface::mtp(0)};
        plugged.mtpDevice = device;
        bus.registry.plug(std::move(plugged), port);
        return device;
    }

    int closeSessions(const Platform::VirtualMTPDevice& device) const
    {
        // Counts CloseSession in the device's trace; clearTrace resets what is counted.
        const std::vector<std::uint16_t> codes = device.trace().commandCodes();
        return static_cast<int>(std::count(codes.begin(), codes.end(), closeSessionCode));
    }

    // A path inside the temporary folder that stands for this computer's files.
    QString local(const QString& name) const { return QDir(localFolder.path()).filePath(name); }

    void writeLocal(const QString& name, const QByteArray& content) const
    {
        QFile out(local(name));
        // ASSERT in a void helper returns only from the helper; the calling test goes on after a
        // failure here.
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        ASSERT_EQ(out.write(content), content.size());
    }

    QByteArray readLocal(const QString& name) const
    {
        QFile in(local(name));
        // A missing file reads as empty, the same as an empty file.
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }

    VirtualUSBBus bus;
    Support::VirtualFolder otherFolder;
    QTemporaryDir localFolder;
    MTPBackend backend; // last, so that it lets go of the phone before the bus goes
};

} // namespace

// Connection: reuse, close or drop the open device.

TEST_F(BackendOnPhone, ConnectOpensThePhoneAndShowsItsStorages)
{
    EXPECT_FALSE(backend.isConnected());
    // connect(std::nullopt) asks for no particular location and opens the bus phone.
    const DeviceConnection connection = runUntilDone(backend.connect(std::nullopt));
    EXPECT_EQ(connection.info.locationID, VirtualUSBBus::phoneLocation);
    ASSERT_EQ(connection.storages.size(), 1u);
    EXPECT_EQ(connection.storages[0].id, storage);
    EXPECT_TRUE(backend.isConnected());
    EXPECT_TRUE(phone().sessionOpen());
}

TEST_F(BackendOnPhone, ConnectReusesTheOpenDeviceWithoutOrWithItsOwnLocation)
{
    // Once without a location and once with the phone's own; both calls must reuse the open
    // device.
    const std::optional<std::uint32_t> asked[] = {std::nullopt, VirtualUSBBus::phoneLocation};
    const DeviceConnection first = runUntilDone(backend.connect(std::nullopt));
    for (const std::optional<std::uint32_t>& location : asked) {
        const DeviceConnection again = runUntilDone(backend.connect(location));
        EXPECT_EQ(again.info, first.info);
        // Read again from the device: the free space of the folder behind it may have moved.
        ASSERT_EQ(again.storages.size(), 1u);
        EXPECT_EQ(again.storages[0].id, storage);
    }
    // The USB interface was opened once in all, so neither reconnect reopened it, and no
    // CloseSession was sent.
    EXPECT_EQ(bus.interfaceAccess.openCount(), 1);
    EXPECT_EQ(closeSessions(phone()), 0);
}

TEST_F(BackendOnPhone, ConnectToAnotherLocationClosesTheOldDeviceWhileItIsAttached)
{
    runUntilDone(backend.connect(std::nullopt));
    const std::shared_ptr<Platform::VirtualMTPDevice> other = plugAnother();

    const DeviceConnection connection = runUntilDone(backend.connect(otherPort));
    EXPECT_EQ(connection.info.locationID, otherPort);
    // The old phone got one CloseSession while still plugged, and the new one holds its session.
    EXPECT_EQ(closeSessions(phone()), 1);
    EXPECT_FALSE(phone().sessionOpen());
    EXPECT_TRUE(other->sessionOpen());
}

TEST_F(BackendOnPhone, ConnectToAnotherLocationDropsAnUnpluggedDeviceWithoutClosing)
{
    runUntilDone(backend.connect(std::nullopt));
    plugAnother();
    // Unplugged before the switch, so no close can reach it; its virtual session stays open
    // because it was never told.
    ASSERT_TRUE(bus.registry.unplug(VirtualUSBBus::phoneLocation));

    const DeviceConnection connection = runUntilDone(backend.connect(otherPort));
    EXPECT_EQ(connection.info.locationID, otherPort);
    EXPECT_EQ(closeSessions(phone()), 0);
    EXPECT_TRUE(phone().sessionOpen());
}

// An operation bound to a session never reaches the device of another one,
// even where the same handle names an object there.
TEST_F(BackendOnPhone, AnOperationBoundToAnEarlierSessionFailsWithNoDeviceAndTouchesNothing)
{
    phoneFolder().write(QStringLiteral("mine.txt"), QByteArray("mine"));
    runUntilDone(backend.connect(std::nullopt));
    // The session number at the first connection; operations passed this number are bound to that
    // session.
    const SessionBinding first = backend.session().number;
    const std::vector<MTPObject> listed = runUntilDone(backend.list(storage, MTPRootHandle, first));
    ASSERT_EQ(listed.size(), 1u);
    const std::uint32_t handle = listed[0].handle;
    otherFolder.write(QStringLiteral("theirs.txt"), QByteArray("theirs"));
    const std::shared_ptr<Platform::VirtualMTPDevice> other = plugAnother();
    // The other phone's theirs.txt has the same handle as mine.txt, so a bound operation sent to
    // the new device would hit a real object.
    ASSERT_EQ(other->handleOf(storage, QStringLiteral("theirs.txt")), handle);
    runUntilDone(backend.connect(otherPort));
    ASSERT_NE(backend.session().number, *first);
    writeLocal(QStringLiteral("new.txt"), "new");

    // A progress callback that lets the transfer go on.
    const auto nothing = [](std::int64_t, std::optional<std::int64_t>) { return true; };
    EXPECT_EQ(mtpErrorOf(backend.deleteObject(handle, first)), MTPError::noDevice());
    EXPECT_EQ(mtpErrorOf(backend.rename(handle, QStringLiteral("renamed.txt"), first)), MTPError::noDevice());
    EXPECT_EQ(mtpErrorOf(backend.download(handle, writable(local(QStringLiteral("out.txt"))), nothing, first)),
              MTPError::noDevice());
    EXPECT_EQ(mtpErrorOf(backend.upload(local(QStringLiteral("new.txt")), storage, MTPRootHandle, std::nullopt,
                                        nothing, first)),
              MTPError::noDevice());
    EXPECT_EQ(mtpErrorOf(backend.list(storage, MTPRootHandle, first)), MTPError::noDevice());
    EXPECT_EQ(mtpErrorOf(backend.removeLeftover(LeftoverUpload{storage, MTPRootHandle, QStringLiteral("theirs.txt"),
                                                               100, true, std::nullopt},
                                                first)),
              MTPError::noDevice());
    // The other phone's folder and contents are untouched, and out.txt, created by writable, stays
    // empty.
    EXPECT_EQ(otherFolder.names(), QStringList{"theirs.txt"});
    EXPECT_EQ(otherFolder.read(QStringLiteral("theirs.txt")), QByteArray("theirs"));
    EXPECT_TRUE(readLocal(QStringLiteral("out.txt")).isEmpty());
    // Unbound, the same handle is the open device's.
    EXPECT_EQ(runUntilDone(backend.list(storage, MTPRootHandle)).size(), 1u);
}

TEST_F(BackendOnPhone, AnOpenDeviceWhoseStoragesFailIsReplacedByAFreshConnection)
{
    runUntilDone(backend.connect(std::nullopt));
    // connect's first command to an already open device is GetStorageIDs; this fault makes that
    // reading fail.
    phone().updateFaults([](Platform::VirtualFaults& faults) { faults.shortContainer = getStorageIDsCode; });
    // Cleared so that the trace starts with the failed reading.
    phone().clearTrace();

    const DeviceConnection connection = runUntilDone(backend.connect(std::nullopt));
    EXPECT_EQ(connection.info.locationID, VirtualUSBBus::phoneLocation);
    EXPECT_EQ(connection.storages.size(), 1u);
    // The interface is opened a second time for the fresh connection.
    EXPECT_EQ(bus.interfaceAccess.openCount(), 2);
    // Dropped, not closed: the new connection is the first to speak after the failed reading.
    const std::vector<std::uint16_t> codes = phone().trace().commandCodes();
    ASSERT_GE(codes.size(), 2u);
    // The failed GetStorageIDs is followed directly by OpenSession, with no CloseSession between
    // them.
    EXPECT_EQ(codes[0], getStorageIDsCode);
    EXPECT_EQ(codes[1], openSessionCode);
}

TEST_F(BackendOnPhone, AnOpenDeviceWithoutStoragesIsDroppedUnclosedForAFreshConnection)
{
    // Adopted with one storage so that the adoption succeeds; the answer below changes what a
    // later storage read returns.
    WatchedChannel& emptied = adoptFake(backend, {}, {MTPStorage(storage, 1, 1, "Only", "")});
    // What the device says now, after it was adopted.
    emptied.answer(MTPOperation::getStorageIDs, FakeReply::withData(Support::Datasets::u32Array({})));
    const std::shared_ptr<std::atomic<bool>> closed = emptied.closed;

    const DeviceConnection connection = runUntilDone(backend.connect(std::nullopt));
    EXPECT_EQ(connection.info.locationID, VirtualUSBBus::phoneLocation);
    EXPECT_TRUE(phone().sessionOpen());
    // The emptied device was dropped for the bus phone without its channel being closed.
    EXPECT_FALSE(closed->load());
}

TEST_F(BackendOnPhone, AFailedNewConnectionPassesItsErrorAndLeavesNoDevice)
{
    runUntilDone(backend.connect(std::nullopt));
    // Nothing is plugged at otherPort. The failure also leaves the backend without the phone it
    // had open.
    EXPECT_EQ(mtpErrorOf(backend.connect(otherPort)), MTPError::noDevice());
    EXPECT_FALSE(backend.isConnected());
    EXPECT_EQ(mtpErrorOf(backend.storages()), MTPError::noDevice());
}

TEST_F(BackendOnPhone, ABusyInterfaceArrivesWithItsHolders)
{
    phone().updateFaults([](Platform::VirtualFaults& faults) {
        faults.interfaceBusy = true;
        // The holders reported for the busy interface; the error must carry them to the caller.
        faults.holders = {Ferrolan::USBHolder{4242, QStringLiteral("gvfsd-mtp"), std::nullopt}};
    });
    const MTPError error = mtpErrorOf(backend.connect(std::nullopt));
    EXPECT_EQ(error.kind(), MTPError::Case::interfaceBusy);
    ASSERT_EQ(error.holders().size(), 1u);
    EXPECT_EQ(error.holders()[0].name, QStringLiteral("gvfsd-mtp"));
}

TEST_F(BackendOnPhone, DisconnectClosesTheSessionAndForgetDoesNot)
{
    runUntilDone(backend.connect(std::nullopt));
    // forget drops the device without a CloseSession, so the phone still has its session.
    runUntilDone(backend.forget());
    EXPECT_FALSE(backend.isConnected());
    EXPECT_TRUE(phone().sessionOpen());

    runUntilDone(backend.connect(std::nullopt));
    runUntilDone(backend.disconnect());
    EXPECT_FALSE(backend.isConnected());
    EXPECT_FALSE(phone().sessionOpen());
    // A second disconnect with no device open sends nothing and does not fail.
    runUntilDone(backend.disconnect()); // nothing open: nothing happens
}

TEST(MTPBackendPhotoImport, TheCamerasDeviceBecomesTheOpenDeviceAndAFailureKeepsIt)
{
    // One framework for the process, as the app has; the link keeps a browser on it.
    static Platform::VirtualCameraFramework framework;
    const Support::ScopedCurrent<Platform::CameraFramework> installed(framework);
    constexpr std::uint32_t location = 0x01F10000;
    Support::VirtualPhone phone;
    phone.folder.write(QStringLiteral("a.txt"), QByteArray("abc"));
    // Attached without waiting for the browser; the 5-second wait given to
    // connectThroughImageCapture covers the announcement.
    const std::shared_ptr<Platform::VirtualCamera> camera = framework.attach(phone.device, location);

    MTPBackend backend;
    const DeviceConnection connection = runUntilDone(backend.connectThroughImageCapture(location, 5.0));
    ASSERT_EQ(connection.storages.size(), 1u);
    EXPECT_EQ(connection.storages[0].id, storage);
    EXPECT_TRUE(backend.isConnected());

    // Another location with zero wait fails with the link's Failure, yet the device opened before
    // stays the open one.
    EXPECT_THROW(runUntilDone(backend.connectThroughImageCapture(location + 0x10000, 0.0)), ImageCaptureLink::Failure);
    const std::vector<MTPObject> listed = runUntilDone(backend.list(storage, MTPRootHandle));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, QStringLiteral("a.txt"));

    runUntilDone(backend.disconnect());
    // The session is closed before the camera is removed.
    framework.remove(camera);
}

// Every device operation needs an open device.

namespace {

struct Operation {
    // Printed beside a failing expectation to name the operation.
    const char* name;
    // Takes the backend and the path of a local file, which only the download and upload entries
    // use.
    std::function<Task<void>(MTPBackend&, const QString& localFile)> run;
};

const std::vector<Operation>& deviceOperations()
{
    // Handle 5, folder "A" and the other names are arbitrary: with no device open, none of them is
    // looked up. Each entry builds its Task when run, so download's writable opens the local file
    // before the backend sees the call.
    static const std::vector<Operation> operations = {
        {"storages", [](MTPBackend& b, const QString&) { return discarding(b.storages()); }},
        {"list", [](MTPBackend& b, const QString&) { return discarding(b.list(storage, MTPRootHandle)); }},
        {"createFolder",
         [](MTPBackend& b, const QString&) { return discarding(b.createFolder(storage, MTPRootHandle, "A")); }},
        {"ensureFolder",
         [](MTPBackend& b, const QString&) { return discarding(b.ensureFolder(storage, MTPRootHandle, "A")); }},
        {"flatten", [](MTPBackend& b, const QString&) { return discarding(b.flatten(file(5, 0, "f"), storage)); }},
        {"deleteObject", [](MTPBackend& b, const QString&) { return b.deleteObject(5); }},
        {"rename", [](MTPBackend& b, const QString&) { return b.rename(5, "B"); }},
        {"download", [](MTPBackend& b, const QString& local) { return b.download(5, writable(local), {}); }},
        {"upload",
         [](MTPBackend& b, const QString& local) {
             return discarding(b.upload(local, storage, MTPRootHandle, std::nullopt, {}));
         }},
    };
    return operations;
}

// What the test does to the backend before trying the operations.
enum class Before { nothing, forget, disconnect };

} // namespace

class BackendWithoutDevice : public BackendOnPhone, public ::testing::WithParamInterface<Before> {};

TEST_P(BackendWithoutDevice, EveryDeviceOperationFailsWithNoDevice)
{
    // For forget and disconnect, a device is opened first, so the operations meet a backend that
    // had one.
    if (GetParam() != Before::nothing) {
        runUntilDone(backend.connect(std::nullopt));
        runUntilDone(GetParam() == Before::forget ? backend.forget() : backend.disconnect());
    }
    writeLocal("local.bin", "content");
    for (const Operation& operation : deviceOperations())
        EXPECT_EQ(mtpErrorOf(operation.run(backend, local("local.bin"))), MTPError::noDevice()) << operation.name;
    // writable does not truncate, so the content survives only if nothing was written to the file.
    EXPECT_EQ(readLocal("local.bin"), QByteArray("content")); // the download never started
}

INSTANTIATE_TEST_SUITE_P(MTPBackend, BackendWithoutDevice,
                         ::testing::Values(Before::nothing, Before::forget, Before::disconnect),
                         [](const ::testing::TestParamInfo<Before>& info) {
                             // Names the three instantiations; the final return is reached by no
                             // listed value.
                             switch (info.param) {
                             case Before::nothing:
                                 return std::string("NeverConnected");
                             case Before::forget:
                                 return std::string("AfterForget");
                             case Before::disconnect:
                                 return std::string("AfterDisconnect");
                             }
                             return std::string("Unknown");
                         });

// ensureFolder.

TEST_F(BackendOnPhone, EnsureFolderFindsTheComposedFolderByADecomposedName)
{
    // The folder is named with the single code point é; the lookup below spells it as e plus a
    // combining acute accent.
    phoneFolder().makeFolder(QStringLiteral("Caf\u00E9"));
    runUntilDone(backend.connect(std::nullopt));
    const std::optional<std::uint32_t> existing = phone().handleOf(storage, QStringLiteral("Caf\u00E9"));
    ASSERT_TRUE(existing);

    // The decomposed name finds the composed folder's handle, and no second folder is made.
    EXPECT_EQ(runUntilDone(backend.ensureFolder(storage, MTPRootHandle, QStringLiteral("Cafe\u0301"))), *existing);
    EXPECT_EQ(phoneFolder().names(), QStringList{QStringLiteral("Caf\u00E9")});
}

TEST_F(BackendOnPhone, EnsureFolderCreatesAMissingFolder)
{
    phoneFolder().makeFolder(QStringLiteral("Music"));
    runUntilDone(backend.connect(std::nullopt));
    // Letter case counts: "music" does not match "Music", so a new folder is created beside it.
    const std::uint32_t made = runUntilDone(backend.ensureFolder(storage, MTPRootHandle, QStringLiteral("music")));
    EXPECT_EQ(phone().handleOf(storage, QStringLiteral("music")), made);
    EXPECT_EQ(phoneFolder().names(), (QStringList{QStringLiteral("Music"), QStringLiteral("music")}));
}

TEST_F(BackendOnPhone, EnsureFolderLooksUpAFolderTheDeviceCreatedWithoutAHandle)
{
    runUntilDone(backend.connect(std::nullopt));
    // The device creates the folder but leaves its handle out of the response; the backend still
    // returns the new folder's nonzero handle, which must match the name's.
    phone().updateFaults([](Platform::VirtualFaults& faults) { faults.omitNewHandle = true; });
    const std::uint32_t made = runUntilDone(backend.ensureFolder(storage, MTPRootHandle, QStringLiteral("New")));
    EXPECT_NE(made, 0u);
    EXPECT_EQ(phone().handleOf(storage, QStringLiteral("New")), made);
}

namespace {

struct EnsureCase {
    const char* what;
    std::vector<MTPObject> children; // of the root
    QString wanted;
    // Holds 99 exactly when the folder has to be created, because the fake's SendObjectInfo reply
    // below hands out that handle.
    std::uint32_t expected; // 99 when a new folder is due
};

void PrintTo(const EnsureCase& c, std::ostream* out)
{
    *out << c.what;
}

class EnsureFolderOnDouble : public ::testing::TestWithParam<EnsureCase> {
protected:
    MTPBackend backend;
};

} // namespace

TEST_P(EnsureFolderOnDouble, FindsOrCreates)
{
    const EnsureCase& c = GetParam();
    FakeChannel& channel = adoptFake(backend, c.children);
    // The reply repeats the storage and parent sent with the request and gives 99 as the new
    // object's handle, so a created folder is recognisable by that number.
    channel.on(MTPOperation::sendObjectInfo, [](const FakeTransaction& t) {
        return FakeReply::withParams({t.params.at(0), t.params.at(1), 99});
    });

    EXPECT_EQ(runUntilDone(backend.ensureFolder(storage, MTPRootHandle, c.wanted)), c.expected);
    const std::vector<MTPOperation> operations = channel.operations();
    // One SendObjectInfo goes out when the folder is created, and none when an existing folder is
    // found.
    EXPECT_EQ(std::count(operations.begin(), operations.end(), MTPOperation::sendObjectInfo), c.expected == 99 ? 1 : 0);
}

// The cases show what matches. Canonically equivalent spellings of é do, and a file of the same
// name does not. Letter case counts, and of two equivalent folders the first one listed wins.
INSTANTIATE_TEST_SUITE_P(
    MTPBackend, EnsureFolderOnDouble,
    ::testing::Values(
        EnsureCase{"composed folder, decomposed name", {folder(1, MTPRootHandle, "Caf\u00E9")}, "Cafe\u0301", 1},
        EnsureCase{"decomposed folder, composed name", {folder(1, MTPRootHandle, "Cafe\u0301")}, "Caf\u00E9", 1},
        EnsureCase{"a file of that name does not count", {file(1, MTPRootHandle, "Docs")}, "Docs", 99},
        EnsureCase{"the folder after a file of that name",
                   {file(1, MTPRootHandle, "Docs"), folder(2, MTPRootHandle, "Docs")}, "Docs", 2},
        EnsureCase{"the first of two equivalent folders",
                   {folder(3, MTPRootHandle, "Cafe\u0301"), folder(4, MTPRootHandle, "Caf\u00E9")}, "Caf\u00E9", 3},
        EnsureCase{"letter case counts", {folder(1, MTPRootHandle, "Docs")}, "docs", 99},
        EnsureCase{"an empty folder", {}, "Docs", 99}),
    [](const ::testing::TestParamInfo<EnsureCase>& info) { return "Case" + std::to_string(info.index); });

// flatten.

namespace {

struct Flat {
    std::uint32_t handle;
    QStringList path;
    friend bool operator==(const Flat&, const Flat&) = default;
    // Shows a mismatch as "handle at /path", for example "21 at /A/B".
    friend void PrintTo(const Flat& f, std::ostream* out)
    {
        *out << f.handle << " at /" << f.path.join('/').toStdString();
    }
};

// Keeps only handle and relative path, so the problem field and the rest of each object are left
// out of the comparisons.
std::vector<Flat> flat(const std::vector<FlattenedObject>& objects)
{
    std::vector<Flat> result;
    for (const FlattenedObject& o : objects)
        result.push_back(Flat{o.object.handle, o.relativePath});
    return result;
}

struct FlattenCase {
    const char* what;
    std::vector<MTPObject> objects;
    MTPObject given;
    std::vector<Flat> expected;
};

void PrintTo(const FlattenCase& c, std::ostream* out)
{
    *out << c.what;
}

class FlattenOnDouble : public ::testing::TestWithParam<FlattenCase> {
protected:
    MTPBackend backend;
};

// A chain of folders 1 -> 2 -> ... each holding one file (handle 1000 + level).
std::vector<MTPObject> chain(int levels)
{
    // For example, chain(2) gives folder 1 "1" under the root with file 1001, then folder 2 "2"
    // under folder 1 with file 1002. Each folder's file comes before the next folder in the list.
    std::vector<MTPObject> objects;
    for (int level = 1; level <= levels; ++level) {
        objects.push_back(folder(level, level == 1 ? MTPRootHandle : level - 1, QString::number(level)));
        objects.push_back(file(1000 + level, level, "f"));
    }
    return objects;
}

// chainPath(3) is {"1", "2", "3"}, the path of a file in folder 3; the given folder's own name
// comes first.
QStringList chainPath(int levels)
{
    QStringList path;
    for (int level = 1; level <= levels; ++level)
        path.append(QString::number(level));
    return path;
}

// chainFiles(3) gives 1003 at 1/2/3, then 1002 at 1/2, then 1001 at 1.
std::vector<Flat> chainFiles(int deepest)
{
    std::vector<Flat> files;
    // The folder below is listed last, so it comes out first.
    for (int level = deepest; level >= 1; --level)
        files.push_back(Flat{static_cast<std::uint32_t>(1000 + level), chainPath(level)});
    return files;
}

} // namespace

TEST_P(FlattenOnDouble, GivesFilesDepthFirstFromTheEndOfEachListing)
{
    const FlattenCase& c = GetParam();
    adoptFake(backend, c.objects);
    EXPECT_EQ(flat(runUntilDone(backend.flatten(c.given, storage))), c.expected);
}

// A file given directly comes back alone with an empty path. Each listing is taken from its end,
// so the listing 11, B, 12 yields 12, then B's 21, then 11. A folder met again comes out as an
// item rather than being walked. Handle 0 is not listed. Folder 65 becomes an item at depth 64.
INSTANTIATE_TEST_SUITE_P(
    MTPBackend, FlattenOnDouble,
    ::testing::Values(
        FlattenCase{"a file given directly", {file(7, MTPRootHandle, "f")}, file(7, MTPRootHandle, "f"), {{7, {}}}},
        FlattenCase{"an empty folder", {folder(1, MTPRootHandle, "A")}, folder(1, MTPRootHandle, "A"), {}},
        FlattenCase{"files and a subfolder",
                    {folder(1, MTPRootHandle, "A"), file(11, 1, "f1"), folder(2, 1, "B"), file(12, 1, "f2"),
                     file(21, 2, "g1")},
                    folder(1, MTPRootHandle, "A"),
                    {{12, {"A"}}, {21, {"A", "B"}}, {11, {"A"}}}},
        FlattenCase{"folders that hold each other are listed once",
                    {folder(1, 2, "A"), folder(2, 1, "B"), file(11, 1, "a"), file(21, 2, "b")},
                    folder(1, 2, "A"),
                    {{11, {"A"}}, {21, {"A", "B"}}, {1, {"A", "B"}}}},
        FlattenCase{"a folder that holds itself is listed once",
                    {folder(1, 1, "A"), file(11, 1, "a")},
                    folder(1, 1, "A"),
                    {{11, {"A"}}, {1, {"A"}}}},
        FlattenCase{"a folder without a handle is not listed", {file(11, 0, "a")}, folder(0, MTPRootHandle, "A"),
                    {{0, {}}}},
        FlattenCase{"sixty-four levels are walked", chain(64), chain(64)[0], chainFiles(64)},
        FlattenCase{"deeper levels are skipped", chain(70), chain(70)[0],
                    [] {
                        // Folder 65 sits below the 64th level, so it is not walked; it comes out
                        // first, as an item at the 64th level's path, ahead of the files of the
                        // levels above it.
                        std::vector<Flat> files{{65, chainPath(64)}};
                        for (const Flat& f : chainFiles(64))
                            files.push_back(f);
                        return files;
                    }()}),
    [](const ::testing::TestParamInfo<FlattenCase>& info) { return "Case" + std::to_string(info.index); });

// A device response that refuses part of the walk becomes the problem of the item concerned
// instead of ending the walk.
TEST(MTPBackendFlatten, WhatTheWalkPassesOverComesWithItsProblem)
{
    MTPBackend backend;
    FakeChannel& channel = adoptFake(backend, {folder(1, MTPRootHandle, "A"), file(11, 1, "a"), folder(2, 1, "B"),
                                               folder(3, 1, "C"), file(31, 3, "c")});
    // Folder B cannot be listed, and file 12 in A cannot be described.
    channel.on(MTPOperation::getObjectHandles, [](const FakeTransaction& t) {
        // The third parameter of GetObjectHandles is the parent handle. Folder 1's listing names
        // handle 12, which no object has, so describing it fails.
        const std::uint32_t parent = t.params.at(2);
        if (parent == 2)
            return FakeReply::failing(MTPError::device(Ferrolan::MTPResponse::accessDenied, MTPOperation::getObjectHandles));
        return FakeReply::withData(Support::Datasets::u32Array(parent == 1   ? std::vector<std::uint32_t>{11, 12, 2, 3}
                                                                : parent == 3 ? std::vector<std::uint32_t>{31}
                                                                              : std::vector<std::uint32_t>{}));
    });
    const std::vector<FlattenedObject> walked = runUntilDone(backend.flatten(folder(1, MTPRootHandle, "A"), storage));
    // From the end of A's listing: C is walked first, giving 31. Then B comes out as an item
    // carrying its listing refusal, then the undescribable 12, then 11.
    EXPECT_EQ(flat(walked), (std::vector<Flat>{{31, {"A", "C"}}, {2, {"A"}}, {12, {"A"}}, {11, {"A"}}}));
    ASSERT_EQ(walked.size(), 4u);
    EXPECT_FALSE(walked[0].problem);
    ASSERT_TRUE(walked[1].problem);
    EXPECT_TRUE(walked[1].problem->startsWith(QStringLiteral("The folder \u201CB\u201D can't be read: ")))
        << walked[1].problem->toStdString();
    ASSERT_TRUE(walked[2].problem);
    EXPECT_TRUE(walked[2].problem->startsWith(QStringLiteral("An item in the folder \u201CA\u201D can't be read: ")))
        << walked[2].problem->toStdString();
    EXPECT_FALSE(walked[3].problem);
}

// A USB-level error, unlike a device response, fails the whole flatten with that same error.
TEST(MTPBackendFlatten, ATransportErrorEndsTheWalkAndPassesThrough)
{
    MTPBackend backend;
    FakeChannel& channel = adoptFake(backend, {folder(1, MTPRootHandle, "A"), file(11, 1, "a"), folder(2, 1, "B")});
    channel.on(MTPOperation::getObjectHandles, [](const FakeTransaction& t) {
        if (t.params.at(2) == 2)
            return FakeReply::failing(MTPError::usb(QStringLiteral("pipe stalled")));
        return FakeReply::withData(Support::Datasets::u32Array(t.params.at(2) == 1 ? std::vector<std::uint32_t>{11, 2}
                                                                                    : std::vector<std::uint32_t>{}));
    });
    EXPECT_EQ(mtpErrorOf(backend.flatten(folder(1, MTPRootHandle, "A"), storage)),
              MTPError::usb(QStringLiteral("pipe stalled")));
}

// Files on this computer.

TEST_F(BackendOnPhone, DownloadReplacesTheContentsOfAnExistingFile)
{
    // The local file is longer than the download, so its tail must be cut for the result to match
    // the pattern exactly.
    phoneFolder().writePattern(QStringLiteral("big.bin"), 3 * 262'144 + 5);
    runUntilDone(backend.connect(std::nullopt));
    writeLocal("big.bin", QByteArray(4 * 262'144, 'x'));

    runUntilDone(backend.download(*phone().handleOf(storage, "big.bin"), writable(local("big.bin")), {}));
    EXPECT_EQ(readLocal("big.bin"), Support::VirtualFolder::pattern(3 * 262'144 + 5));
}

TEST_F(BackendOnPhone, FileErrorsCarryTheirTexts)
{
    phoneFolder().write(QStringLiteral("a.txt"), QByteArray("abc"));
    runUntilDone(backend.connect(std::nullopt));
    const std::uint32_t handle = *phone().handleOf(storage, "a.txt");

    // The expected reasons are the system's own strerror texts, so the comparison holds whatever
    // the locale's wording.
    const auto reason = [](int error) { return QString::fromLocal8Bit(std::strerror(error)); };
    // A file held open for reading only cannot be emptied for the download.
    writeLocal("read-only.txt", "keep me");
    const QString readOnly = local("read-only.txt");
    // The descriptor is opened read-only, so preparing it for the download fails; the expected
    // reason is EINVAL's text, and the file keeps its content.
    EXPECT_EQ(mtpErrorOf(backend.download(
                  handle, OpenFile(::open(QFile::encodeName(readOnly).constData(), O_RDONLY | O_CLOEXEC), readOnly), {})),
              MTPError::usb(QStringLiteral("Can't write \u201C%1\u201D: %2").arg(readOnly, reason(EINVAL))));
    EXPECT_EQ(readLocal("read-only.txt"), QByteArray("keep me"));

    // A socket has attributes but cannot be opened for reading.
    const QString socketPath = local("socket");
    // Binding creates a socket file at the path. Opening such a file fails with ENXIO, whose text
    // the upload must report.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(socketPath);
    // sun_path is a fixed array. The path must be strictly shorter, so that the zeroed struct
    // still ends with a terminating zero after the copy.
    ASSERT_LT(static_cast<std::size_t>(encoded.size()), sizeof(address.sun_path));
    std::memcpy(address.sun_path, encoded.constData(), static_cast<std::size_t>(encoded.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(mtpErrorOf(backend.upload(socketPath, storage, MTPRootHandle, std::nullopt, {})),
              MTPError::usb(QStringLiteral("Can't read \u201C%1\u201D: %2").arg(socketPath, reason(ENXIO))));
    ::close(fd);
    EXPECT_EQ(phoneFolder().names(), QStringList{QStringLiteral("a.txt")});
}

TEST_F(BackendOnPhone, DownloadWritesIntoTheFileItWasGivenWhateverItsNameComesToHold)
{
    phoneFolder().write(QStringLiteral("a.txt"), QByteArray("abc"));
    runUntilDone(backend.connect(std::nullopt));
    writeLocal("elsewhere.txt", "keep me");
    // The file is opened now, before the rename and link below, so the download holds a descriptor
    // to the original file.
    OpenFile file = writable(local("a.txt"));
    // The file moves away and a link to another takes its name before a byte is written.
    ASSERT_EQ(::rename(QFile::encodeName(local("a.txt")).constData(), QFile::encodeName(local("moved.txt")).constData()),
              0);
    ASSERT_EQ(::symlink("elsewhere.txt", QFile::encodeName(local("a.txt")).constData()), 0);

    // The descriptor moves into the download, which writes through it and not by path, so the
    // bytes land in moved.txt.
    runUntilDone(backend.download(*phone().handleOf(storage, "a.txt"), std::move(file), {}));
    EXPECT_EQ(readLocal("moved.txt"), QByteArray("abc"));
    EXPECT_EQ(readLocal("elsewhere.txt"), QByteArray("keep me"));
    EXPECT_EQ(QFileInfo(local("a.txt")).symLinkTarget(), local("elsewhere.txt"));
}

TEST_F(BackendOnPhone, AnUploadSourceWithoutAttributesFailsWithTheSystemsError)
{
    runUntilDone(backend.connect(std::nullopt));
    // A dangling link. The upload looks at the link's target, finds nothing, and fails with a
    // std::system_error carrying ENOENT rather than an MTPError.
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(local("dangling")).constData()), 0);
    try {
        runUntilDone(backend.upload(local("dangling"), storage, MTPRootHandle, std::nullopt, {}));
        ADD_FAILURE() << "the upload succeeded";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

TEST_F(BackendOnPhone, UploadStoresUnderTheGivenNameOrTheFilesOwn)
{
    runUntilDone(backend.connect(std::nullopt));
    writeLocal("notes.txt", "some notes");

    // The given name wins over the file's own; with std::nullopt, the object is named after the
    // local file.
    runUntilDone(backend.upload(local("notes.txt"), storage, MTPRootHandle, QStringLiteral("Renamed.txt"), {}));
    runUntilDone(backend.upload(local("notes.txt"), storage, MTPRootHandle, std::nullopt, {}));
    EXPECT_EQ(phoneFolder().names(), (QStringList{QStringLiteral("Renamed.txt"), QStringLiteral("notes.txt")}));
    EXPECT_EQ(phoneFolder().read(QStringLiteral("Renamed.txt")), QByteArray("some notes"));
}

TEST_F(BackendOnPhone, ALinkToAFileUploadsTheSizeAndBytesOfItsTarget)
{
    runUntilDone(backend.connect(std::nullopt));
    const QByteArray content = Support::VirtualFolder::pattern(300'000);
    writeLocal("target.bin", content);
    ASSERT_EQ(::symlink("target.bin", QFile::encodeName(local("link.bin")).constData()), 0);

    // Stored under the link's own name, with the target's content and its size, 300000 bytes.
    runUntilDone(backend.upload(local("link.bin"), storage, MTPRootHandle, std::nullopt, {}));
    EXPECT_EQ(phoneFolder().read(QStringLiteral("link.bin")), content);
    const std::vector<MTPObject> listed = runUntilDone(backend.list(storage, MTPRootHandle));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].size, static_cast<std::uint64_t>(content.size()));
}

TEST_F(BackendOnPhone, ACancelledTransferFailsWithCancelled)
{
    phoneFolder().writePattern(QStringLiteral("big.bin"), 2 * 262'144);
    runUntilDone(backend.connect(std::nullopt));
    writeLocal("up.bin", QByteArray(2 * 262'144, 'u'));
    // Returning false at the first progress report stops the transfer.
    const auto stop = [](std::int64_t, std::optional<std::int64_t>) { return false; };

    const auto cancelled = [](std::exception_ptr error) {
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const MTPCancelled&) {
            return true;
        } catch (...) {
        }
        return false;
    };
    EXPECT_TRUE(cancelled(failureOf(backend.download(*phone().handleOf(storage, "big.bin"), writable(local("down.bin")), stop))));
    EXPECT_TRUE(cancelled(failureOf(backend.upload(local("up.bin"), storage, MTPRootHandle, std::nullopt, stop))));
}

// removeLeftover: what an upload left, and nothing of the user's.

namespace {

// The same name in two Unicode forms, precomposed é and e with a combining accent.
const QString composedName = QStringLiteral("caf\u00E9.bin");
const QString decomposedName = QStringLiteral("cafe\u0301.bin");
// A name of the kind an upload sent under a temporary name uses; the cases pair it with the
// temporary flag.
const QString temporaryName = QStringLiteral("kavro-incoming-0f3a9c2e");
// The size the upload declared; the cases hold objects shorter than, equal to and longer than it.
constexpr std::uint64_t declaredSize = 10;

// What a folder holds: a file of that size, or a folder.
struct Held {
    QString name;
    std::optional<std::int64_t> size; // none: a folder
};

struct LeftoverCase {
    const char* title;
    QString uploaded; // the name the upload was sent under
    bool temporary;
    std::vector<Held> before;
    bool removed;
    QStringList after;
};

} // namespace

TEST_F(BackendOnPhone, RemoveLeftoverTakesOnlyTheObjectTheUploadLeft)
{
    // Under the final name, an object is taken only while shorter than declared (4 or 0 against
    // 10); as long or longer, it is the user's. Under a temporary name any size goes. Only the
    // exact form of the name counts: a canonically equivalent twin is kept, and when both forms
    // are present only the exact one goes. A folder is never taken.
    const std::vector<LeftoverCase> cases{
        {"final name, shorter than declared", composedName, false, {{composedName, 4}}, true, {}},
        {"final name, empty", composedName, false, {{composedName, 0}}, true, {}},
        {"final name, as long as declared: whole, the user's", composedName, false, {{composedName, 10}}, false,
         {composedName}},
        {"final name, longer than declared", composedName, false, {{composedName, 12}}, false, {composedName}},
        {"temporary name, shorter than declared", temporaryName, true, {{temporaryName, 4}}, true, {}},
        {"temporary name, as long as declared", temporaryName, true, {{temporaryName, 10}}, true, {}},
        {"temporary name, longer than declared", temporaryName, true, {{temporaryName, 12}}, true, {}},
        {"final name, only the decomposed twin there", composedName, false, {{decomposedName, 4}}, false,
         {decomposedName}},
        {"final name, only the composed twin there", decomposedName, false, {{composedName, 4}}, false,
         {composedName}},
        {"temporary name, only a twin there", composedName, true, {{decomposedName, 4}}, false, {decomposedName}},
        {"both forms there: the composed one goes", composedName, false, {{decomposedName, 4}, {composedName, 4}},
         true, {decomposedName}},
        {"both forms there: the decomposed one goes", decomposedName, false, {{composedName, 4}, {decomposedName, 4}},
         true, {composedName}},
        {"a folder of that name", temporaryName, true, {{temporaryName, std::nullopt}}, false, {temporaryName}},
        {"nothing of that name", composedName, false, {{QStringLiteral("other.bin"), 4}}, false, {"other.bin"}},
    };
    runUntilDone(backend.connect(std::nullopt));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const LeftoverCase& c = cases[i];
        SCOPED_TRACE(c.title);
        // Each case in a folder of its own.
        const QString folderName = QStringLiteral("case%1").arg(i);
        phoneFolder().makeFolder(folderName);
        for (const Held& held : c.before) {
            if (held.size)
                phoneFolder().writePattern(folderName + u'/' + held.name, *held.size);
            else
                phoneFolder().makeFolder(folderName + u'/' + held.name);
        }
        const std::optional<std::uint32_t> folderHandle = phone().handleOf(storage, folderName);
        ASSERT_TRUE(folderHandle);

        // Returns whether an object was removed.
        const bool removed = runUntilDone(backend.removeLeftover(
            LeftoverUpload{storage, *folderHandle, c.uploaded, declaredSize, c.temporary, std::nullopt}));
        EXPECT_EQ(removed, c.removed);
        EXPECT_EQ(phoneFolder().names(folderName), c.after);
    }
}

namespace {

// An upload into a folder the phone then refuses to list, and what became of
// the object it announced before the removal comes.
struct AnnouncedCase {
    const char* title;
    bool temporary; // sent under a temporary name
    bool cut; // its data cut after the first piece, on a phone that keeps what arrived
    bool renamed; // the object has another name since
    bool declaredAsWhatIsThere; // the removal is told the object's present size as the declared one
    bool removed;
};

} // namespace

// Within its session an object the upload announced is removed by its handle,
// without a listing; only while the phone describes it as the upload left it.
TEST_F(BackendOnPhone, RemoveLeftoverFindsTheAnnouncedObjectWithoutAListing)
{
    const std::vector<AnnouncedCase> cases{
        {"cut, as the upload left it", false, true, false, false, true},
        {"cut, renamed since", false, true, true, false, false},
        {"cut, no shorter than declared", false, true, false, true, false},
        {"whole under its own name: the user's", false, false, false, false, false},
        {"whole under a temporary name", true, false, false, false, true},
        {"cut under a temporary name, renamed since", true, true, true, false, false},
    };
    // The phone keeps the partial object of a cut upload, so there is something left to remove.
    phone().updateFaults([](Platform::VirtualFaults& faults) { faults.keepPartialObjects = true; });
    runUntilDone(backend.connect(std::nullopt));
    // 4 MiB, so that stopping at the first progress report leaves less than the whole file on the
    // phone.
    constexpr std::int64_t size = 4 * 1024 * 1024;
    writeLocal("up.bin", QByteArray(size, 'u'));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const AnnouncedCase& c = cases[i];
        SCOPED_TRACE(c.title);
        const QString folderName = QStringLiteral("case%1").arg(i);
        phoneFolder().makeFolder(folderName);
        const std::optional<std::uint32_t> folderHandle = phone().handleOf(storage, folderName);
        ASSERT_TRUE(folderHandle);
        const QString name = c.temporary ? temporaryName : QStringLiteral("up.bin");
        const auto stopAtOnce = [](std::int64_t, std::optional<std::int64_t>) { return false; };
        // Cut cases stop at the first progress report; whole cases pass an empty callback and run
        // to the end.
        const Task<std::uint32_t> upload =
            backend.upload(local("up.bin"), storage, *folderHandle, name, c.cut ? Ferrolan::ProgressCallback(stopAtOnce)
                                                                                : Ferrolan::ProgressCallback());
        ASSERT_EQ(failureOf(upload) != nullptr, c.cut);
        ASSERT_EQ(phoneFolder().names(folderName), QStringList{name}) << "the phone keeps what arrived";
        const std::int64_t there = phoneFolder().read(folderName + u'/' + name).size();
        ASSERT_EQ(there < size, c.cut);
        QString left = name;
        if (c.renamed) {
            left = QStringLiteral("mine.bin");
            const std::optional<std::uint32_t> handle = phone().handleOf(storage, folderName + u'/' + name);
            ASSERT_TRUE(handle);
            // Renamed through the backend in the same session, so the object keeps its handle.
            runUntilDone(backend.rename(*handle, left));
        }
        // From here every GetObjectHandles is refused, so no listing can find the object; only the
        // handle the upload announced can.
        phone().updateFaults([](Platform::VirtualFaults& faults) {
            faults.responseFor[Ferrolan::rawValue(MTPOperation::getObjectHandles)] =
                Ferrolan::rawValue(Ferrolan::MTPResponse::accessDenied);
        });
        // Declared at the full 4 MiB. In the "no shorter than declared" case it is declared at
        // exactly what is there, which makes the object look whole.
        const LeftoverUpload leftover{storage, *folderHandle, name,
                                      static_cast<std::uint64_t>(c.declaredAsWhatIsThere ? there : size),
                                      c.temporary, std::nullopt};
        bool removed = false;
        bool failed = false;
        // When nothing is removed, the refused listing comes back as an MTPError, counted here as
        // failed.
        try {
            removed = runUntilDone(backend.removeLeftover(leftover));
        } catch (const MTPError&) {
            failed = true;
        }
        // Cleared right after the removal, so the next case starts with listings allowed again.
        phone().updateFaults([](Platform::VirtualFaults& faults) { faults.responseFor.clear(); });
        EXPECT_EQ(removed, c.removed);
        EXPECT_EQ(failed, !c.removed) << "kept: the refused listing is the answer";
        EXPECT_EQ(phoneFolder().names(folderName), c.removed ? QStringList() : QStringList{left});
    }
}

namespace {

// Where the phone's user has put the copy a cut upload announced, by the time
// its removal comes.
struct MovedCase {
    const char* title;
    QString uploadedInto; // a folder of the internal storage; empty: its root
    std::uint32_t nowOn; // the storage it is on now
    QString nowIn; // its folder there now; the upload's on the same storage: not moved
    bool temporary; // sent under a temporary name
    bool removed;
};

} // namespace

// A phone keeps an object's handle when its user moves the object. The copy
// is removed by that handle only while it is still where the upload put it;
// moved elsewhere, it is the user's.
TEST_F(BackendOnPhone, RemoveLeftoverKeepsAnAnnouncedObjectMovedSince)
{
    // The ID of the card storage, the second storage of the device below.
    constexpr std::uint32_t card = 0x00020001;
    const QString uploads = QStringLiteral("Uploads");
    const QString elsewhere = QStringLiteral("Elsewhere");
    const std::vector<MovedCase> cases{
        {"not moved", uploads, storage, uploads, false, true},
        {"not moved, in the root", {}, storage, {}, false, true},
        {"not moved, under a temporary name", uploads, storage, uploads, true, true},
        {"moved to another folder", uploads, storage, elsewhere, false, false},
        {"moved to the root", uploads, storage, {}, false, false},
        {"moved to a folder of the same name on another storage", uploads, card, uploads, false, false},
        {"moved from the root to another storage's root", {}, card, {}, false, false},
        {"under a temporary name, moved to another folder", uploads, storage, elsewhere, true, false},
    };
    Support::VirtualFolder cardFolder;
    // A phone with two storages, internal over otherFolder and the card over cardFolder, plugged
    // at otherPort and keeping partial objects.
    auto device = std::make_shared<Platform::VirtualMTPDevice>(std::vector<Platform::VirtualStorage>{
        {storage, QStringLiteral("Internal shared storage"), {}, otherFolder.path()},
        {card, QStringLiteral("SD card"), {}, cardFolder.path()}});
    device->updateFaults([](Platform::VirtualFaults& faults) { faults.keepPartialObjects = true; });
    plugAnother(device);
    runUntilDone(backend.connect(otherPort));
    // Uploads and Elsewhere exist on both storages, so a move can reach a folder of the same name
    // on the other storage.
    for (Support::VirtualFolder* folder : {&otherFolder, &cardFolder}) {
        folder->makeFolder(uploads);
        folder->makeFolder(elsewhere);
    }
    // The path within a storage folder: within("", "a") is "a", and within("Uploads", "a") is
    // "Uploads/a".
    const auto within = [](const QString& folder, const QString& name) {
        return folder.isEmpty() ? name : folder + u'/' + name;
    };
    constexpr std::int64_t size = 4 * 1024 * 1024;
    writeLocal("up.bin", QByteArray(size, 'u'));
    const auto stopAtOnce = [](std::int64_t, std::optional<std::int64_t>) { return false; };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const MovedCase& c = cases[i];
        SCOPED_TRACE(c.title);
        // Names differ per case, so no earlier leftover matches. Case 3 gives "up3.bin", or with a
        // temporary name a two-digit index, "kavro-incoming-0F3A9C03".
        const QString name = c.temporary ? QStringLiteral("kavro-incoming-0F3A9C%1").arg(i, 2, 10, QChar(u'0'))
                                         : QStringLiteral("up%1.bin").arg(i);
        std::uint32_t parent = MTPRootHandle;
        if (!c.uploadedInto.isEmpty()) {
            const std::optional<std::uint32_t> folderHandle = device->handleOf(storage, c.uploadedInto);
            ASSERT_TRUE(folderHandle);
            parent = *folderHandle;
        }
        // Stopping at the first report cuts each upload, leaving a partial object under the handle
        // the upload announced.
        ASSERT_NE(failureOf(backend.upload(local("up.bin"), storage, parent, name, stopAtOnce)), nullptr);
        const QString sent = within(c.uploadedInto, name);
        ASSERT_LT(otherFolder.read(sent).size(), size) << "the phone keeps what arrived";
        const std::optional<std::uint32_t> handle = device->handleOf(storage, sent);
        ASSERT_TRUE(handle);
        // Moved only when the case puts it on another storage or in another folder; the handle
        // stays the same.
        if (c.nowOn != storage || c.nowIn != c.uploadedInto)
            ASSERT_TRUE(device->moveObject(*handle, c.nowOn, c.nowIn));

        // Declared at the full size, so every copy is shorter than declared and only its place
        // decides.
        const bool removed = runUntilDone(
            backend.removeLeftover(LeftoverUpload{storage, parent, name, size, c.temporary, std::nullopt}));
        EXPECT_EQ(removed, c.removed);
        // Checked on the storage where the copy sits now; it exists there exactly when it was
        // kept.
        const Support::VirtualFolder& nowOn = c.nowOn == card ? cardFolder : otherFolder;
        EXPECT_EQ(nowOn.exists(within(c.nowIn, name)), !c.removed);
    }
}

// Threads: one operation at a time, on the worker; callers resume on the main thread.

namespace {

// A channel whose transactions can be held at their start, and which records
// when each began and ended. Everything it shares with the test is under its lock.
class GatedChannel : public WatchedChannel {
public:
    using WatchedChannel::WatchedChannel;

    // The next transaction of that operation waits until release().
    void holdNext(MTPOperation operation)
    {
        // Resetting m_released means a release() given before this call does not let the next held
        // transaction through.
        std::lock_guard lock(m_mutex);
        m_held = operation;
        m_released = false;
    }
    // Returns once a transaction of the held operation has paused, so the test knows the worker is
    // inside it.
    void waitUntilHeld()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_holding; });
    }
    // Wakes the paused transaction. A transaction started afterwards, with no hold set, runs
    // straight through.
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    std::vector<std::string> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // The highest number of transactions seen running together; 1 means they never overlapped.
    int mostAtOnce() const
    {
        std::lock_guard lock(m_mutex);
        return m_mostAtOnce;
    }
    Ferrolan::TransactionResult perform(MTPOperation operation, const std::vector<std::uint32_t>& params,
                                        std::optional<Ferrolan::DataSource> send, const Ferrolan::DataSink& receive,
                                        double timeout, const Ferrolan::ProgressCallback& progress) override
    {
        // Events carry the operation's raw code in decimal, for example "begin 4100" for
        // GetStorageIDs, 0x1004.
        const std::string name = std::to_string(Ferrolan::rawValue(operation));
        {
            std::unique_lock lock(m_mutex);
            m_events.push_back("begin " + name);
            // Counted before the hold, so a second transaction started while one is paused would
            // raise the maximum to 2.
            m_mostAtOnce = std::max(m_mostAtOnce, ++m_running);
            if (m_held == operation) {
                // Cleared at once, so only the first transaction of that operation pauses.
                m_held.reset();
                m_holding = true;
                m_changed.notify_all();
                m_changed.wait(lock, [this] { return m_released; });
                m_holding = false;
            }
        }
        // The transaction runs outside the lock, so the test can read events while it goes on.
        Ferrolan::TransactionResult result;
        std::exception_ptr error;
        // The exception is caught so that the "end" event and the running count are recorded even
        // when the transaction throws; it is rethrown afterwards.
        try {
            result = FakeChannel::perform(operation, params, std::move(send), receive, timeout, progress);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(m_mutex);
            --m_running;
            m_events.push_back("end " + name);
        }
        if (error)
            std::rethrow_exception(error);
        return result;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    // The operation whose next transaction pauses; empty when no hold is pending.
    std::optional<MTPOperation> m_held;
    // True while a transaction is paused; waitUntilHeld waits for it.
    bool m_holding = false;
    // Set by release() and cleared by holdNext().
    bool m_released = false;
    int m_running = 0;
    int m_mostAtOnce = 0;
    std::vector<std::string> m_events;
};

GatedChannel& adoptGated(MTPBackend& backend)
{
    // Default-constructed USB information, unlike adoptFake's double. The channel serves folder A
    // holding file a (11), and file b (12) at the root.
    auto channel = std::make_unique<GatedChannel>();
    GatedChannel& gated = *channel;
    gated.serve({MTPStorage(storage, 1000, 500, "Internal", "")},
                {folder(1, MTPRootHandle, "A"), file(11, 1, "a"), file(12, MTPRootHandle, "b")});
    // The backend owns the channel after this; the reference stays valid while the backend keeps
    // the device.
    runUntilDone(backend.adopt(std::make_unique<MTPDevice>(std::move(channel))));
    return gated;
}

Task<std::vector<bool>> listTwiceNotingTheThread(MTPBackend& backend)
{
    // One entry per resumption, true when it ran on the main thread.
    std::vector<bool> onMain;
    co_await backend.list(storage, MTPRootHandle);
    onMain.push_back(isMainThread());
    co_await backend.storages();
    onMain.push_back(isMainThread());
    co_return onMain;
}

} // namespace

TEST(MTPBackendConcurrency, OperationsRunOneAtATimeInTheOrderAsked)
{
    MTPBackend backend;
    GatedChannel& channel = adoptGated(backend);
    const std::string handles = std::to_string(Ferrolan::rawValue(MTPOperation::getObjectHandles));
    const std::string storageIDs = std::to_string(Ferrolan::rawValue(MTPOperation::getStorageIDs));
    const std::string deletion = std::to_string(Ferrolan::rawValue(MTPOperation::deleteObject));
    channel.answer(MTPOperation::deleteObject, FakeReply::withParams({}));
    // Events before this point belong to the adoption and are cut off below.
    const std::size_t before = channel.events().size();

    channel.holdNext(MTPOperation::deleteObject);
    // The deletion reaches the worker and pauses there; the listing and the storages are asked for
    // while it is held.
    const Task<void> held = backend.deleteObject(11);
    channel.waitUntilHeld();
    const Task<std::vector<MTPObject>> listing = backend.list(storage, MTPRootHandle);
    const Task<std::vector<MTPStorage>> storages = backend.storages();
    // Give a wrongly parallel back end every chance to start the others now.
    for (int turn = 0; turn < 20; ++turn) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
    }
    // The listing cannot have started while the deletion is paused.
    EXPECT_FALSE(listing.isDone());
    channel.release();
    runUntilDone(held);
    runUntilDone(listing);
    runUntilDone(storages);

    EXPECT_EQ(channel.mostAtOnce(), 1);
    std::vector<std::string> events = channel.events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0], "begin " + deletion);
    EXPECT_EQ(events[1], "end " + deletion);
    EXPECT_EQ(events[2], "begin " + handles);
    const auto firstStorages = std::find(events.begin(), events.end(), "begin " + storageIDs);
    // base() of the reverse iterator points one past the last "end" of a handles transaction. The
    // comparison therefore requires that end to come strictly before the first storages "begin".
    const auto lastHandles = std::find(events.rbegin(), events.rend(), "end " + handles).base();
    ASSERT_NE(firstStorages, events.end());
    EXPECT_LE(lastHandles - events.begin(), firstStorages - events.begin());
}

TEST(MTPBackendConcurrency, CallersResumeOnTheMainThreadAndProgressRunsOnTheWorker)
{
    MTPBackend backend;
    adoptGated(backend);
    EXPECT_EQ(runUntilDone(listTwiceNotingTheThread(backend)), (std::vector<bool>{true, true}));

    // A second channel adopted on the same backend takes over from the first.
    GatedChannel& channel = adoptGated(backend);
    // The download's GetObject answers with 64 bytes, each of value 7.
    channel.answer(MTPOperation::getObject, FakeReply::withData(Ferrolan::Bytes(64, 7)));
    QTemporaryDir folder;
    std::mutex mutex;
    std::vector<bool> progressOnMain;
    // Progress runs off the main thread, so its record is guarded by a mutex.
    runUntilDone(backend.download(11, writable(QDir(folder.path()).filePath("a")), [&](std::int64_t, std::optional<std::int64_t>) {
        std::lock_guard lock(mutex);
        progressOnMain.push_back(isMainThread());
        return true;
    }));
    std::lock_guard lock(mutex);
    ASSERT_FALSE(progressOnMain.empty());
    // Progress was reported, and no report came on the main thread.
    EXPECT_EQ(std::count(progressOnMain.begin(), progressOnMain.end(), true), 0);
}

TEST(MTPBackendConcurrency, ErrorsArriveUnchanged)
{
    MTPBackend backend;
    GatedChannel& channel = adoptGated(backend);
    const MTPError refused = MTPError::device(Ferrolan::MTPResponse::accessDenied, MTPOperation::deleteObject);
    channel.answer(MTPOperation::deleteObject, FakeReply::failing(refused));
    // rename goes through SetObjectPropValue here; the channel fails it with MTPCancelled, and
    // that same type must reach the caller.
    channel.answer(MTPOperation::setObjectPropValue, FakeReply::failing(MTPCancelled()));

    EXPECT_EQ(mtpErrorOf(backend.deleteObject(11)), refused);
    EXPECT_THROW(runUntilDone(backend.rename(11, "x")), MTPCancelled);
}

TEST(MTPBackendConcurrency, TerminationClosesTheDeviceWhenTheWorkerIsFree)
{
    MTPBackend backend;
    const std::shared_ptr<std::atomic<bool>> closed = adoptGated(backend).closed;
    // With no job running, closeForTermination returns true and closes the channel before
    // returning.
    EXPECT_TRUE(backend.closeForTermination());
    EXPECT_TRUE(closed->load());
    EXPECT_FALSE(backend.isConnected());
}

TEST(MTPBackendConcurrency, DestroyingTheBackEndLeavesTheSessionOpen)
{
    std::optional<MTPBackend> backend(std::in_place);
    const std::shared_ptr<std::atomic<bool>> closed = adoptGated(*backend).closed;
    backend.reset();
    // Destroying the backend did not close the channel, so the device's session stays open.
    EXPECT_FALSE(closed->load());
}

TEST(MTPBackendConcurrency, AJobStillQueuedWhenTheBackEndGoesFailsWithNoDevice)
{
    std::optional<MTPBackend> backend(std::in_place);
    GatedChannel& channel = adoptGated(*backend);
    channel.answer(MTPOperation::deleteObject, FakeReply::withParams({}));
    channel.holdNext(MTPOperation::deleteObject);
    const Task<void> held = backend->deleteObject(11);
    channel.waitUntilHeld();
    const Task<std::vector<MTPObject>> queued = backend->list(storage, MTPRootHandle);

    // The worker is let go only once the back end is being destroyed, so the
    // listing is still queued when it stops.
    std::thread releaser([&channel] {
        QThread::msleep(200);
        channel.release();
    });
    backend.reset();
    releaser.join();

    // The held deletion completes once released, within 5 seconds.
    runUntilDone(held, 5.0);
    // The listing queued behind it never ran and reports no device.
    EXPECT_EQ(mtpErrorOf(queued), MTPError::noDevice());
}

