/*
 * Tests how DeviceModel finds, keeps, drops and takes back a phone, using a simulated MTP phone on
 * a virtual USB bus, a real MTPBackend, and a clock that moves only when the test advances it. The
 * main fixture sets up a phone whose root holds DCIM/Camera. A tick advances the clock, waits for
 * the poll to end and drains events. Tests then unplug, replug, re-enumerate, renumber or fault
 * the phone and check the model's phase, location, history and rows. Further fixtures add a second
 * phone at another port, a channel whose close blocks for the termination hook, and a gated
 * enumerator that checks whether ticks overlap. The model must be started before any tick, and
 * faults must be set on a device before the operation they are meant to break.
 */
#include "KAVRO/Device/DeviceModel.h"

#include "KAVRO/App/AppLifecycle.h"
#include "KAVRO/Device/MTPBackend.h"
#include "KAVRO/Transfers/TransferManager.h"

#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPDevice.h"
#include "Ferrolan/MTPError.h"
#include "VirtualPhone/USB/VirtualUSBRegistry.h"
#include "VirtualPhone/VirtualMTPDevice.h"
#include "Support/ModelFacilities.h"
#include "Support/BackendDrain.h"
#include "Support/SpinUntil.h"
#include "Support/VirtualFolder.h"
#include "Support/VirtualUSBBus.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThreadPool>

#include "Support/FakeChannel.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <condition_variable>
#include <mutex>
#include <optional>

using namespace KAVRO;
using Ferrolan::MTPError;
using Phase = DeviceModel::Phase;
using Support::VirtualUSBBus;

namespace {

// A location that differs from VirtualUSBBus::phoneLocation. Tests plug the same phone, or a
// second one, here so that the model sees another port.
constexpr std::uint32_t otherPort = 0x01300000;

// A phone on the virtual bus, the model over a real back end, and time that
// moves only when the test ticks.
class DeviceModelOnBus : public ::testing::Test {
protected:
    // Creating DCIM/Camera gives the root exactly one folder, DCIM, and gives DCIM exactly one
    // folder, Camera. Most expected name lists below rest on this.
    DeviceModelOnBus()
    {
        QDir(bus.phone.folder.path()).mkpath(QStringLiteral("DCIM/Camera"));
    }

    // The destructor body runs before any member is destroyed. Members then go in reverse order of
    // declaration, so the bus outlives both the backend and the model.
    ~DeviceModelOnBus() override
    {
        // The back end's device must go before the bus does.
        Support::finishBackendWork(*backend);
    }

    // One poll interval passes; returns once the tick has finished.
    void tick()
    {
        facilities.clock.advance(2.0);
        // Waiting for isPolling to turn false makes sure the attempt started by the advance has
        // finished, so checks after tick never read the phase halfway through a poll.
        ASSERT_TRUE(Support::spinUntil([&] { return !model.isPolling(); }));
        // Processes queued signal deliveries from the poll, so that the model's state and any
        // spies are up to date before the test asserts.
        Support::drainEvents();
    }

    void startAndSettle()
    {
        model.start();
        // Ready counts once the root is listed; the phone's root is never empty.
        ASSERT_TRUE(Support::spinUntil([&] {
            // The wait ends once the phase has left loading, unless the phase is ready with no
            // rows yet, which means the root listing has not arrived. A searching or failed phase
            // ends the wait at once.
            return !model.phase().is(Phase::Case::loading) && (model.phase() != Phase::ready() || !model.items().empty());
        }));
        Support::drainEvents();
    }

    Platform::VirtualUSBRegistry::Device unplugPhone()
    {
        // The entry is read before unplugging because the registry drops it afterwards. It is
        // returned so the test can plug the same phone back, and the phone must be on the bus when
        // this is called.
        std::optional<Platform::VirtualUSBRegistry::Device> device = bus.registry.device(bus.mtpInterface());
        bus.registry.unplug(VirtualUSBBus::phoneLocation);
        return *device;
    }

    void openFolder(const QString& name)
    {
        // A copy of the current rows lets the wait below tell when the new folder's listing has
        // replaced them.
        const auto items = model.items();
        const auto found = std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.name == name; });
        ASSERT_NE(found, items.end()) << name.toStdString();
        model.go(model.location().child(*found), true);
        // Opening DCIM from the root waits until the trail ends in DCIM and the rows, [Camera],
        // differ from the root's rows, [DCIM].
        ASSERT_TRUE(Support::spinUntil([&] { return model.location().trail.size() > 0 && model.location().trail.back().name == name && model.items() != items; }));
    }

    // The phone refuses to list any folder until its faults are cleared.
    void refuseListings() { refuseListings(*bus.phone.device); }
    static void refuseListings(Platform::VirtualMTPDevice& device)
    {
        // Maps the GetObjectHandles operation to an accessDenied response. Clearing responseFor,
        // as the tests do later, lets listings through again.
        device.updateFaults([](Platform::VirtualFaults& faults) {
            faults.responseFor[static_cast<std::uint16_t>(Ferrolan::MTPOperation::getObjectHandles)] =
                static_cast<std::uint16_t>(Ferrolan::MTPResponse::accessDenied);
        });
    }

    // Searches the model's full item list rather than the visible rows. It returns the first item
    // with that name, or nullopt if none matches.
    std::optional<Ferrolan::MTPObject> shownItem(const QString& name) const
    {
        for (const auto& item : model.items()) {
            if (item.name == name)
                return item;
        }
        return std::nullopt;
    }

    QStringList names() const
    {
        QStringList result;
        // Collects the visible rows in the model's order; the tests compare this list against
        // expected folder names.
        for (const auto& item : model.visibleItems())
            result.append(item.name);
        return result;
    }

    // Declared first, so the phone is on the bus before the backend and model exist, and is
    // destroyed last.
    VirtualUSBBus bus;
    Support::ModelFacilities facilities;
    // Shared with the model and kept here as well, so tests can check connection state and the
    // destructor can finish the backend's work.
    std::shared_ptr<MTPBackend> backend = std::make_shared<MTPBackend>();
    DeviceModel model{backend};
};

TEST_F(DeviceModelOnBus, StartsLoadingAndIsReadyAtTheFirstStorageRoot)
{
    // The spy is attached before start so that it counts every announcement of the first
    // connection.
    QSignalSpy announced(&model, &DeviceModel::changed);
    model.start();
    // Start switches to loading synchronously, before any background work has run.
    EXPECT_EQ(model.phase(), Phase::loading());
    ASSERT_TRUE(Support::spinUntil([&] { return model.phase() == Phase::ready() && !model.items().empty(); }));
    EXPECT_EQ(model.deviceName(), bus.info().displayName());
    EXPECT_EQ(model.deviceLocation(), VirtualUSBBus::phoneLocation);
    EXPECT_EQ(model.location(), (Location{Support::VirtualPhone::storageID, {}}));
    EXPECT_EQ(names(), QStringList{QStringLiteral("DCIM")});
    EXPECT_FALSE(model.connectedThroughPhotoImport());
    EXPECT_FALSE(model.canGoBack());
    // Each step announces itself (how the enumeration interleaves with the
    // adoption depends on the threads), and a model at rest announces nothing.
    EXPECT_GE(announced.count(), 3);
    announced.clear();
    // Gives any late announcement up to 100 ms to arrive; the count must stay at zero.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(announced.count(), 0);
}

TEST_F(DeviceModelOnBus, WithoutAPhoneSearchesQuietlyUntilOneIsPlugged)
{
    // The phone is taken off the bus before start, so the first attempt finds nothing.
    const auto phone = unplugPhone();
    startAndSettle();
    EXPECT_EQ(model.phase(), Phase::searching());

    QSignalSpy announced(&model, &DeviceModel::changed);
    tick();
    EXPECT_EQ(model.phase(), Phase::searching());
    EXPECT_EQ(announced.count(), 0) << "a quiet attempt that changes nothing announces nothing";

    bus.registry.plug(phone, VirtualUSBBus::phoneLocation);
    // The clock is advanced directly rather than through tick, so that the phase can be checked
    // while the poll is still running.
    facilities.clock.advance(2.0);
    EXPECT_NE(model.phase(), Phase::loading()) << "a tick's attempt does not pass through loading";
    ASSERT_TRUE(Support::spinUntil([&] { return !model.isPolling(); }));
    EXPECT_EQ(model.phase(), Phase::ready());
}

TEST_F(DeviceModelOnBus, UnplugWhileReadyGoesToSearchingAfterOneTickAndForgetsTheDevice)
{
    startAndSettle();
    ASSERT_EQ(model.phase(), Phase::ready());
    unplugPhone();
    tick();
    EXPECT_EQ(model.phase(), Phase::searching());
    // Once the phone is unplugged, one tick empties the device list, while the backend's
    // disconnect finishes asynchronously and is waited for.
    EXPECT_TRUE(model.devices().empty());
    EXPECT_TRUE(Support::spinUntil([&] { return !backend->isConnected(); }));
}

TEST_F(DeviceModelOnBus, AReenumeratedDeviceIsDroppedAndAdoptedAgain)
{
    startAndSettle();
    ASSERT_EQ(model.phase(), Phase::ready());
    // Re-enumeration keeps the location but changes the registry ID. The first tick drops the old
    // device, the second adopts the new one, and the third checks that no further drop follows.
    ASSERT_TRUE(bus.registry.reenumerate(VirtualUSBBus::phoneLocation));
    tick();
    EXPECT_EQ(model.phase(), Phase::searching()) << "same location, new registry ID";
    tick();
    EXPECT_EQ(model.phase(), Phase::ready());
    tick();
    EXPECT_EQ(model.phase(), Phase::ready()) << "the new registry ID is the one remembered";
}

TEST_F(DeviceModelOnBus, TheSamePortKeepsFolderAndHistory)
{
    startAndSettle();
    openFolder(QStringLiteral("DCIM"));
    const Location inside = model.location();
    // The phone returns at the same port. canGoBack stays true because the history from the root
    // to DCIM survived the reconnect.
    const auto phone = unplugPhone();
    tick();
    ASSERT_EQ(model.phase(), Phase::searching());
    bus.registry.plug(phone, VirtualUSBBus::phoneLocation);
    tick();
    EXPECT_EQ(model.phase(), Phase::ready());
    EXPECT_EQ(model.location(), inside);
    EXPECT_TRUE(model.canGoBack());
    EXPECT_EQ(names(), QStringList{QStringLiteral("Camera")});
}

TEST_F(DeviceModelOnBus, ADisconnectDuringATransferSearchesAtOnceAndThePhoneComesBackAtTheSameFolder)
{
    // Big and slow enough that the cut lands in the middle of each transfer.
    bus.phone.folder.writePattern(QStringLiteral("DCIM/clip.bin"), 2 * 1024 * 1024);
    Support::VirtualFolder local;
    local.writePattern(QStringLiteral("outbound.bin"), 2 * 1024 * 1024);
    local.makeFolder(QStringLiteral("in"));
    startAndSettle();
    openFolder(QStringLiteral("DCIM"));
    const Location inside = model.location();
    const std::optional<Ferrolan::MTPObject> clip = shownItem(QStringLiteral("clip.bin"));
    ASSERT_TRUE(clip);
    std::shared_ptr<Platform::VirtualMTPDevice> plugged = bus.phone.device;

    TransferManager& transfers = model.transfers();
    // The same disconnect scenario runs once for a download and once for an upload, each with its
    // own start action.
    const struct {
        const char* what;
        std::function<void()> start;
    } cases[] = {
        {"download",
         [&] { transfers.enqueueDownload({*clip}, inside.storageID, local.absolute(QStringLiteral("in"))).detach(); }},
        {"upload",
         [&] {
             transfers.enqueueUpload(QStringList{local.absolute(QStringLiteral("outbound.bin"))}, model.location(),
                                     QStringLiteral("Internal"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plugged->updateFaults([](Platform::VirtualFaults& faults) { faults.bulkBytesPerSecond = 1024.0 * 1024.0; });
        c.start();
        // Waiting until some bytes have moved makes the unplug land after the transfer has really
        // begun.
        ASSERT_TRUE(Support::spinUntil([&] { return transfers.isRunning() && transfers.bytesDone() > 0; }, 30));
        auto phone = unplugPhone();
        ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }, 30));
        Support::drainEvents();

        ASSERT_EQ(transfers.entries().size(), 1u);
        const TransferEntry::State& state = transfers.entries().front().state;
        EXPECT_EQ(state.kind(), TransferEntry::State::Case::failed);
        EXPECT_EQ(state.message(), MTPError::noDevice().errorDescription());
        // No tick has run since the unplug, so the searching phase can only have come from the
        // failed transfer.
        EXPECT_EQ(model.phase(), Phase::searching()) << "told by the transfer, before any poll";
        EXPECT_TRUE(Support::spinUntil([&] { return !backend->isConnected(); }));
        // In the upload round nothing is written to "in", so this check matters only for the
        // download.
        EXPECT_EQ(local.names(QStringLiteral("in")), QStringList()) << "no part file stays";
        transfers.dismiss();

        // Plugged in again, the phone starts afresh over the same storage.
        plugged = Platform::VirtualMTPDevice::withInternalStorage(bus.phone.folder.path(), plugged->config());
        // The new device goes into the registry entry captured at unplug, so the phone comes back
        // under the same identity and port.
        phone.mtpDevice = plugged;
        bus.registry.plug(phone, VirtualUSBBus::phoneLocation);
        tick();
        EXPECT_EQ(model.phase(), Phase::ready()) << model.phase().description().toStdString();
        // The folder as listed again: its date may have moved with the upload.
        EXPECT_EQ(model.location().storageID, inside.storageID);
        ASSERT_EQ(model.location().trail.size(), 1u);
        EXPECT_EQ(model.location().trail.front().name, QStringLiteral("DCIM"));
        EXPECT_TRUE(names().contains(QStringLiteral("Camera")));
    }
}

TEST_F(DeviceModelOnBus, ATransferBrokenOnTheWireIsAnUnplugOnlyWhenThePhoneLeavesTheBus)
{
    // A pulled cable often breaks the transfer as an I/O error a moment
    // before the bus reports the device gone.
    bus.phone.folder.writePattern(QStringLiteral("DCIM/clip.bin"), 2 * 1024 * 1024);
    Support::VirtualFolder local;
    local.makeFolder(QStringLiteral("in"));
    startAndSettle();
    openFolder(QStringLiteral("DCIM"));
    const std::optional<Ferrolan::MTPObject> clip = shownItem(QStringLiteral("clip.bin"));
    ASSERT_TRUE(clip);
    TransferManager& transfers = model.transfers();
    // True once the phone's trace shows an endpoint error of kind io, meaning the injected wire
    // fault actually fired.
    const auto brokeOnTheWire = [&] {
        const auto errors = bus.phone.device->trace().of(Platform::VirtualTraceRecord::Kind::endpointError);
        return std::any_of(errors.begin(), errors.end(),
                           [](const auto& record) { return record.error == Platform::VirtualUSBError::Kind::io; });
    };
    for (const bool leaves : {false, true}) {
        SCOPED_TRACE(leaves ? "the phone leaves the bus" : "the phone stays");
        // Clearing the trace stops the previous round's error from satisfying brokeOnTheWire.
        bus.phone.device->clearTrace();
        bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) {
            faults.bulkBytesPerSecond = 1024.0 * 1024.0;
            faults.endpointFault = Platform::VirtualFaults::EndpointFault{3, Platform::VirtualUSBError::Kind::io};
        });
        transfers.enqueueDownload({*clip}, model.location().storageID, local.absolute(QStringLiteral("in"))).detach();
        if (leaves) {
            // The unplug comes only after the wire has broken, which reproduces the order
            // described in the comment above.
            ASSERT_TRUE(Support::spinUntil(brokeOnTheWire, 30));
            unplugPhone();
        }
        ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }, 30));
        Support::drainEvents();
        // Both rounds require the wire fault to have fired, so the staying round checks a real I/O
        // failure and not a transfer that simply succeeded.
        ASSERT_TRUE(brokeOnTheWire());
        ASSERT_EQ(transfers.entries().size(), 1u);
        const QString message = transfers.entries().front().state.message();
        if (leaves) {
            EXPECT_EQ(message, MTPError::noDevice().errorDescription());
            EXPECT_EQ(model.phase(), Phase::searching()) << "told by the transfer, before any poll";
        } else {
            EXPECT_TRUE(message.contains(QStringLiteral("I/O error"))) << message.toStdString();
            // The phone is still on the bus, so the model keeps the device and stays ready, and
            // only the transfer fails.
            EXPECT_EQ(model.phase(), Phase::ready()) << model.phase().description().toStdString();
        }
        EXPECT_EQ(local.names(QStringLiteral("in")), QStringList()) << "no part file stays";
        transfers.dismiss();
    }
}

TEST_F(DeviceModelOnBus, APhoneThatNumbersItsObjectsAnewComesBackAtTheSameFolder)
{
    startAndSettle();
    openFolder(QStringLiteral("DCIM"));
    const std::uint32_t before = model.location().trail.front().handle;
    auto phone = unplugPhone();
    tick();
    ASSERT_EQ(model.phase(), Phase::searching());
    // Back with handles given afresh, and a folder that sorts first.
    QDir(bus.phone.folder.path()).mkpath(QStringLiteral("AAA/inner"));
    // A new device over the same folder assigns handles from scratch. With AAA sorting first, DCIM
    // gets a different number.
    phone.mtpDevice = Platform::VirtualMTPDevice::withInternalStorage(bus.phone.folder.path(), bus.phone.device->config());
    // Whatever the model shows once the phone is back names objects of the
    // new session: a row of the old one would act on whatever its handle
    // names now. (Checked once the phone is back: asking the phone for a
    // handle numbers the object.)
    std::vector<std::pair<QString, std::uint32_t>> shown;
    // Records every path and handle the model shows while ready, at each announcement. For
    // example, the trail [DCIM] yields "DCIM", and its row Camera yields "DCIM/Camera".
    const auto watch = QObject::connect(&model, &DeviceModel::changed, [&] {
        if (!model.phase().is(Phase::Case::ready))
            return;
        QString path;
        for (const auto& folder : model.location().trail) {
            path += (path.isEmpty() ? QString() : QStringLiteral("/")) + folder.name;
            shown.emplace_back(path, folder.handle);
        }
        for (const auto& item : model.items())
            shown.emplace_back(path.isEmpty() ? item.name : path + QStringLiteral("/") + item.name, item.handle);
    });
    bus.registry.plug(phone, VirtualUSBBus::phoneLocation);
    tick();
    // Disconnected before handleOf is called, so that the lookups below are not recorded as rows
    // shown.
    QObject::disconnect(watch);
    QStringList stale;
    for (const auto& [path, handle] : shown) {
        // A recorded pair whose handle is not the one the new device gives that path comes from
        // the old session and counts as stale.
        if (phone.mtpDevice->handleOf(model.location().storageID, path) != handle)
            stale.append(path);
    }
    EXPECT_EQ(stale, QStringList());
    EXPECT_EQ(model.phase(), Phase::ready());
    ASSERT_EQ(model.location().trail.size(), 1u);
    EXPECT_EQ(model.location().trail.front().name, QStringLiteral("DCIM"));
    EXPECT_NE(model.location().trail.front().handle, before);
    EXPECT_EQ(names(), QStringList{QStringLiteral("Camera")});
}

// Back and Forward lead to folders seen in the earlier session: they are
// found again by their names, not by handles that may name other objects now.
TEST_F(DeviceModelOnBus, HistoryOfAPhoneThatNumbersItsObjectsAnewLeadsToTheSameFolders)
{
    QDir(bus.phone.folder.path()).mkpath(QStringLiteral("DCIM/Camera/Trip"));
    startAndSettle();
    openFolder(QStringLiteral("DCIM"));
    openFolder(QStringLiteral("Camera"));
    openFolder(QStringLiteral("Trip"));
    // Going back from Trip to Camera leaves Trip in the forward history, which is used after the
    // reconnect.
    model.goBack();
    ASSERT_TRUE(Support::spinUntil([&] { return names() == QStringList{QStringLiteral("Trip")}; }));
    auto phone = unplugPhone();
    tick();
    ASSERT_EQ(model.phase(), Phase::searching());
    // Back with handles given afresh: folders that sort first take the old numbers.
    for (const char* path : {"AAA/inner", "DCIM/AAA", "DCIM/Camera/AAA"})
        QDir(bus.phone.folder.path()).mkpath(QString::fromUtf8(path));
    phone.mtpDevice = Platform::VirtualMTPDevice::withInternalStorage(bus.phone.folder.path(), bus.phone.device->config());
    bus.registry.plug(phone, VirtualUSBBus::phoneLocation);
    tick();
    ASSERT_EQ(model.phase(), Phase::ready());
    ASSERT_TRUE(Support::spinUntil([&] { return names().contains(QStringLiteral("Trip")); }));

    // Fails as soon as any folder in the trail has a handle the new device would not give its
    // path. It then requires both the path and the visible rows to match.
    const auto shownAt = [&](const QString& path, const QStringList& rows) {
        QString trail;
        for (const auto& folder : model.location().trail) {
            trail += (trail.isEmpty() ? QString() : QStringLiteral("/")) + folder.name;
            if (phone.mtpDevice->handleOf(model.location().storageID, trail) != folder.handle)
                return false;
        }
        return trail == path && names() == rows;
    };
    model.goBack();
    // The expected rows include the new AAA folder, which shows the listing came from the new
    // session and not from memory.
    EXPECT_TRUE(Support::spinUntil([&] { return shownAt(QStringLiteral("DCIM"), {QStringLiteral("AAA"), QStringLiteral("Camera")}); }))
        << model.breadcrumb().toStdString() << ": " << names().join(QStringLiteral(", ")).toStdString();
    model.goForward();
    EXPECT_TRUE(Support::spinUntil([&] { return shownAt(QStringLiteral("DCIM/Camera"), {QStringLiteral("AAA"), QStringLiteral("Trip")}); }))
        << model.breadcrumb().toStdString() << ": " << names().join(QStringLiteral(", ")).toStdString();
    model.goForward();
    EXPECT_TRUE(Support::spinUntil([&] { return shownAt(QStringLiteral("DCIM/Camera/Trip"), {}); }))
        << model.breadcrumb().toStdString() << ": " << names().join(QStringLiteral(", ")).toStdString();
    EXPECT_FALSE(model.canGoForward());

    // Back again with a phone that numbers anew and will not list yet: the
    // place is taken and found by its names once the phone lists again.
    phone = unplugPhone();
    tick();
    // AAB sorts before DCIM, so the third session renumbers once more.
    QDir(bus.phone.folder.path()).mkpath(QStringLiteral("AAB/inner"));
    phone.mtpDevice = Platform::VirtualMTPDevice::withInternalStorage(bus.phone.folder.path(), bus.phone.device->config());
    // Listings are refused before the plug, so adoption succeeds but listing fails, which gives
    // the failed phase checked below.
    refuseListings(*phone.mtpDevice);
    bus.registry.plug(phone, VirtualUSBBus::phoneLocation);
    tick();
    ASSERT_EQ(model.phase().kind(), Phase::Case::failed);
    ASSERT_TRUE(model.canGoBack());
    // History still works while failed: going back from Trip selects Camera before the phone can
    // list anything.
    model.goBack();
    Support::drainEvents();
    // Once listings are allowed, the next tick finds the Camera chosen above by its path in the
    // third session.
    phone.mtpDevice->updateFaults([](Platform::VirtualFaults& faults) { faults.responseFor.clear(); });
    tick();
    EXPECT_TRUE(Support::spinUntil([&] { return shownAt(QStringLiteral("DCIM/Camera"), {QStringLiteral("AAA"), QStringLiteral("Trip")}); }))
        << model.breadcrumb().toStdString() << ": " << names().join(QStringLiteral(", ")).toStdString();
}

TEST_F(DeviceModelOnBus, AnotherPortStartsAtTheRootWithoutHistory)
{
    startAndSettle();
    openFolder(QStringLiteral("DCIM"));
    const auto phone = unplugPhone();
    tick();
    // Plugging the same phone at another port wipes both the folder and the history.
    bus.registry.plug(phone, otherPort);
    tick();
    EXPECT_EQ(model.phase(), Phase::ready());
    EXPECT_EQ(model.deviceLocation(), otherPort);
    EXPECT_EQ(model.location(), (Location{Support::VirtualPhone::storageID, {}}));
    EXPECT_FALSE(model.canGoBack());
    EXPECT_FALSE(model.canGoForward());
}

TEST_F(DeviceModelOnBus, ARememberedFolderThatWentFallsBackToTheRoot)
{
    startAndSettle();
    openFolder(QStringLiteral("DCIM"));
    openFolder(QStringLiteral("Camera"));
    const auto phone = unplugPhone();
    tick();
    // The remembered folder is removed while the phone is away, so the model falls back to the
    // root. The root is now empty because DCIM was its only folder.
    QDir(bus.phone.folder.path() + QStringLiteral("/DCIM")).removeRecursively();
    bus.registry.plug(phone, VirtualUSBBus::phoneLocation);
    tick();
    EXPECT_EQ(model.phase(), Phase::ready());
    EXPECT_EQ(model.location(), (Location{Support::VirtualPhone::storageID, {}}));
    EXPECT_FALSE(model.canGoBack());
    EXPECT_TRUE(names().isEmpty());
}

TEST_F(DeviceModelOnBus, NoStorageFailsNamingTheDeviceThenReadyWhenAStorageAppears)
{
    auto phone = unplugPhone();
    Support::VirtualFolder emptyFolder;
    // A device with no storages, standing in for a locked phone, plugged at the usual port.
    auto locked = std::make_shared<Platform::VirtualMTPDevice>(std::vector<Platform::VirtualStorage>{},
                                                               bus.phone.device->config());
    auto lockedPhone = phone;
    lockedPhone.mtpDevice = locked;
    bus.registry.plug(lockedPhone, VirtualUSBBus::phoneLocation);

    startAndSettle();
    EXPECT_EQ(model.phase(), Phase::failed(MTPError::noStorage(bus.info().displayName()).errorDescription()));
    tick();
    EXPECT_EQ(model.phase().kind(), Phase::Case::failed) << "retried, still locked";

    // Swapping the original device into the same registry entry makes a storage appear without any
    // unplug.
    bus.registry.update(VirtualUSBBus::phoneLocation, [&](auto& device) { device.mtpDevice = bus.phone.device; });
    tick();
    EXPECT_EQ(model.phase(), Phase::ready());
}

TEST_F(DeviceModelOnBus, AnErrorThatKeepsTheDeviceIsAdoptedAgainAtTheSameFolder)
{
    startAndSettle();
    openFolder(QStringLiteral("DCIM"));
    const Location inside = model.location();
    refuseListings();
    // Refusing listings makes the reload fail while the device still answers.
    runUntilDone(model.reload());
    ASSERT_EQ(model.phase().kind(), Phase::Case::failed);
    EXPECT_TRUE(backend->isConnected()) << "a device that answers is kept";

    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) { faults.responseFor.clear(); });
    // With the fault cleared, a tick adopts again and lists the folder remembered before the
    // failure.
    tick();
    EXPECT_EQ(model.phase(), Phase::ready());
    EXPECT_EQ(model.location(), inside);
    EXPECT_EQ(names(), QStringList{QStringLiteral("Camera")});
}

TEST_F(DeviceModelOnBus, AListingThatKeepsFailingShowsItsErrorOnceWithoutFlipping)
{
    startAndSettle();
    openFolder(QStringLiteral("DCIM"));
    const Location inside = model.location();
    refuseListings();
    runUntilDone(model.reload());
    ASSERT_EQ(model.phase().kind(), Phase::Case::failed);
    const Phase shown = model.phase();

    std::vector<Phase> seen;
    // Goes with the test, so the fixture's teardown cannot reach the vector.
    const QObject watching;
    QObject::connect(&model, &DeviceModel::changed, &watching, [&] {
        // Records only changes of phase, so a repeat of the same failure is not counted again.
        if (seen.empty() || seen.back() != model.phase())
            seen.push_back(model.phase());
    });
    for (int i = 0; i < 4; ++i)
        tick();
    // Passes if the phase never changed, or if it changed only to the same failure it already
    // showed.
    EXPECT_TRUE(seen.empty() || seen == std::vector<Phase>{shown}) << "the phase went through " << seen.size()
                                                                    << " changes while the listing kept failing";
    EXPECT_EQ(model.phase(), shown);

    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) { faults.responseFor.clear(); });
    tick();
    EXPECT_EQ(model.phase(), Phase::ready());
    EXPECT_EQ(model.location(), inside);
    EXPECT_EQ(names(), QStringList{QStringLiteral("Camera")});
}

TEST_F(DeviceModelOnBus, SwitchingToTheShownOrAnUnknownDeviceChangesNothing)
{
    startAndSettle();
    QSignalSpy announced(&model, &DeviceModel::changed);
    // The first call names the shown phone's port, and the second names a port where nothing is
    // plugged.
    model.switchDevice(VirtualUSBBus::phoneLocation);
    model.switchDevice(otherPort);
    EXPECT_EQ(announced.count(), 0);
    EXPECT_EQ(model.phase(), Phase::ready());
}

// A second phone plugged at another port and listed by the model once a
// tick has passed. Its DCIM has the handle of the first phone's DCIM but
// other contents, so that a folder wrongly kept across phones still lists.
class TwoPhonesOnBus : public DeviceModelOnBus {
protected:
    void plugSecondPhone()
    {
        QDir(second.folder.path()).mkpath(QStringLiteral("DCIM/Screenshots"));
        QDir(second.folder.path()).mkpath(QStringLiteral("Music"));
        // Checks the premise that both phones give DCIM the same handle, so that a folder wrongly
        // carried across phones would still list.
        ASSERT_EQ(second.device->handleOf(Support::VirtualPhone::storageID, QStringLiteral("DCIM")),
                  bus.phone.device->handleOf(Support::VirtualPhone::storageID, QStringLiteral("DCIM")));
        // The second phone is a copy of the first phone's registry entry with its own serial
        // number and device.
        std::optional<Platform::VirtualUSBRegistry::Device> device = bus.registry.device(bus.mtpInterface());
        device->serialNumber = "SECOND";
        device->mtpDevice = second.device;
        bus.registry.plug(*device, otherPort);
        // The model learns of the new device only through a poll.
        tick();
        ASSERT_EQ(model.devices().size(), 2u);
    }

    void switchToSecondPhone()
    {
        model.switchDevice(otherPort);
        // Waits for ready at the other port and for the second phone's root rows together.
        ASSERT_TRUE(Support::spinUntil([&] {
            return model.phase() == Phase::ready() && model.deviceLocation() == otherPort
                && names() == secondRoot;
        }));
        Support::drainEvents();
    }

    Support::VirtualPhone second;
    const QStringList secondRoot{QStringLiteral("DCIM"), QStringLiteral("Music")};
};

TEST_F(TwoPhonesOnBus, SwitchingOpensTheOtherPhoneAtItsRoot)
{
    startAndSettle();
    openFolder(QStringLiteral("DCIM"));
    plugSecondPhone();
    // The first phone's DCIM rows, [Camera]. The wait below ends only once the rows differ from
    // these.
    const auto inside = model.items();

    model.switchDevice(otherPort);
    // Switching goes to loading synchronously, and the device location changes at once.
    EXPECT_EQ(model.phase(), Phase::loading());
    EXPECT_EQ(model.deviceLocation(), otherPort);
    ASSERT_TRUE(Support::spinUntil(
        [&] { return model.phase() != Phase::loading() && !model.items().empty() && model.items() != inside; }));
    Support::drainEvents();
    EXPECT_EQ(model.phase(), Phase::ready());
    EXPECT_EQ(model.location(), (Location{Support::VirtualPhone::storageID, {}}));
    EXPECT_FALSE(model.canGoBack());
    EXPECT_FALSE(model.canGoForward());
    EXPECT_EQ(names(), secondRoot) << "the second phone's root";

    // A poll that sees both phones keeps the one the user chose.
    tick();
    EXPECT_EQ(model.deviceLocation(), otherPort) << "the chosen phone stays shown";
    EXPECT_EQ(model.phase(), Phase::ready());
}

TEST_F(TwoPhonesOnBus, AChosenPhoneThatIsUnpluggedIsForgottenAndAnyPhoneIsTaken)
{
    startAndSettle();
    plugSecondPhone();
    switchToSecondPhone();

    bus.registry.unplug(otherPort);
    // The first tick drops the chosen phone, and the second takes the phone still at
    // phoneLocation.
    tick();
    ASSERT_EQ(model.phase(), Phase::searching());
    tick();
    EXPECT_EQ(model.phase(), Phase::ready());
    EXPECT_EQ(model.deviceLocation(), VirtualUSBBus::phoneLocation);
    EXPECT_EQ(names(), QStringList{QStringLiteral("DCIM")});
}

TEST_F(DeviceModelOnBus, AStartedModelStartsOnce)
{
    startAndSettle();
    model.start();
    EXPECT_EQ(model.phase(), Phase::ready()) << "a second start makes no visible attempt";
    // Exactly one poll timer is pending, so the second start added none.
    EXPECT_EQ(facilities.clock.pendingTimers(), 1u) << "one poll";
}

// A device whose session never finishes closing until the test lets it.
class StuckChannel : public Support::FakeChannel {
public:
    using FakeChannel::FakeChannel;
    // Held through a shared_ptr so the test can keep the promise after the channel has been moved
    // into the device.
    std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    // Blocks until the test fulfils release, so the session's close never finishes by itself.
    void close() noexcept override { released.wait(); }
};

TEST(DeviceModelTermination, TheHookReturnsInAboutTwoSecondsAgainstADeviceThatNeverAnswers)
{
    Support::ModelFacilities facilities;
    auto backend = std::make_shared<MTPBackend>();
    Ferrolan::USBDeviceInfo info;
    info.locationID = 0x0F000000;
    auto channel = std::make_unique<StuckChannel>(info);
    channel->serve({Ferrolan::MTPStorage(0x00010001, 1000, 500, "Internal", "")}, {});
    const std::shared_ptr<std::promise<void>> release = channel->release;
    runUntilDone(backend->adopt(std::make_unique<Ferrolan::MTPDevice>(std::move(channel))));

    // The enumerator lists no devices, so the model works only with the device adopted directly
    // above.
    DeviceModel model(backend, [] { return std::vector<Ferrolan::USBDeviceInfo>(); });
    model.start();
    ASSERT_TRUE(Support::spinUntil([&] { return model.phase() == Phase::ready(); }));
    runUntilDone(model.reload()); // nothing of the model is left waiting on the back end
    ASSERT_TRUE(AppLifecycle::teardown());

    QElapsedTimer elapsed;
    elapsed.start();
    // The hook blocks in the stuck close. The elapsed time must be at least 1500 ms and under 4000
    // ms.
    AppLifecycle().applicationWillTerminate();
    const qint64 waited = elapsed.elapsed();
    // Released only after measuring, so the blocked close can finish and the cleanup below does
    // not hang.
    release->set_value();
    // Clears the teardown hook set for this test.
    AppLifecycle::setTeardown({});
    EXPECT_GE(waited, 1500) << "the hook waits for the close";
    EXPECT_LT(waited, 4000) << "but not for ever";
    runUntilDone(backend->forget());
    // Waits for every task in the global pool, so nothing from this test runs into the next one.
    QThreadPool::globalInstance()->waitForDone();
    Support::drainEvents();
}

// Lists the phone's bus only when the test lets it, and counts the listings.
struct GatedEnumerator {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = true;
    std::atomic<int> calls{0};

    std::vector<Ferrolan::USBDeviceInfo> operator()()
    {
        // Counted before waiting, so that a call blocked at the gate already shows in calls.
        ++calls;
        std::unique_lock lock(mutex);
        // The predicate form rechecks open after each wakeup, including spurious ones.
        opened.wait(lock, [&] { return open; });
        return Ferrolan::MTPDevice::availableDevices();
    }
    // The flag is changed under the lock and the waiters are notified after it is released.
    void set(bool isOpen)
    {
        {
            std::lock_guard lock(mutex);
            open = isOpen;
        }
        opened.notify_all();
    }
};

TEST(DeviceModelPoll, ATickWhileThePreviousOneRunsDoesNothing)
{
    VirtualUSBBus bus;
    Support::ModelFacilities facilities;
    auto gate = std::make_shared<GatedEnumerator>();
    auto backend = std::make_shared<MTPBackend>();
    // The lambda holds its own shared_ptr to the gate, so the enumerator stays valid for as long
    // as the model keeps the lambda.
    DeviceModel model(backend, [gate] { return (*gate)(); });
    model.start();
    ASSERT_TRUE(Support::spinUntil([&] { return model.phase() == Phase::ready(); }));
    const int before = gate->calls;

    // With the gate closed, the first tick's listing blocks, so that tick is still polling when
    // the second advance comes.
    gate->set(false);
    facilities.clock.advance(2.0);
    ASSERT_TRUE(model.isPolling());
    facilities.clock.advance(2.0);
    gate->set(true);
    ASSERT_TRUE(Support::spinUntil([&] { return !model.isPolling(); }));
    // The first listing may still be under way and queue more work.
    Support::finishBackendWork(*backend);
    // The second advance happened while the first poll was running, so exactly one more listing
    // took place.
    EXPECT_EQ(gate->calls, before + 1) << "only the first tick listed the bus";
}

} // namespace
