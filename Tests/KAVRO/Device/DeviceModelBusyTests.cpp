/*
 * Runs DeviceModel against the real MTPBackend on a virtual USB bus whose phone can report a busy
 * interface and name the processes holding it. The tests check what the model shows: a named
 * blocking application, or the camera daemon replaced by a known client it serves. They also check
 * retries on a virtual clock before the photo-import block, and the photo-import route with its
 * stored default and its failures. RouteBackend forwards every call to the real back end, except
 * that connectThroughImageCapture first throws any queued failures. The fixture's settle waits
 * until no attempt is running before each check.
 */
#include "KAVRO/Device/DeviceModel.h"

#include "KAVRO/App/AppLifecycle.h"
#include "KAVRO/Device/ImageCaptureLink.h"
#include "KAVRO/Device/MTPBackend.h"

#include "Ferrolan/MTPError.h"
#include "Ferrolan/USBHolder.h"
#include "VirtualPhone/Camera/VirtualCameraFramework.h"
#include "VirtualPhone/VirtualMTPDevice.h"
#include "Support/ModelFacilities.h"
#include "Support/ScopedCurrent.h"
#include "Support/BackendDrain.h"
#include "Support/SpinUntil.h"
#include "Support/VirtualUSBBus.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QThreadPool>

#include <deque>

using namespace KAVRO;
using Ferrolan::USBHolder;
using Phase = DeviceModel::Phase;
using Support::VirtualUSBBus;
using Write = Platform::VirtualUserDefaults::Write;

namespace {

// Holders the virtual phone can report: one under the camera daemon's process name, and one under
// another application's.
const USBHolder daemon{501, QStringLiteral("ptpcamerad"), std::nullopt};
const USBHolder gvfs{4242, QStringLiteral("gvfsd-mtp"), std::nullopt};

// The real back end, except that the photo-import route fails as the test
// queues it (and otherwise goes through the real link).
class RouteBackend : public DeviceBackend {
public:
    std::deque<std::exception_ptr> routeFailures;
    int routeAttempts = 0;

    bool isConnected() const override { return real.isConnected(); }
    bool isIdle() const override { return real.isIdle(); }
    Task<DeviceConnection> connect(std::optional<std::uint32_t> l) override { return real.connect(l); }
    // Counts every attempt. Each queued failure is used once, in order, and thrown after Delay(0)
    // from a resumed coroutine; once the queue is empty, the real route runs.
    Task<DeviceConnection> connectThroughImageCapture(std::uint32_t locationID, double wait) override
    {
        ++routeAttempts;
        if (routeFailures.empty())
            co_return co_await real.connectThroughImageCapture(locationID, wait);
        std::exception_ptr failure = routeFailures.front();
        routeFailures.pop_front();
        co_await Delay(0);
        std::rethrow_exception(failure);
    }
    Task<void> disconnect() override { return real.disconnect(); }
    Task<void> forget() override { return real.forget(); }
    Task<std::vector<Ferrolan::MTPStorage>> storages() override { return real.storages(); }
    Task<Ferrolan::MTPStorage> storage(std::uint32_t s, SessionBinding b) override { return real.storage(s, b); }
    DeviceSession session() const override { return real.session(); }
    Task<std::vector<Ferrolan::MTPObject>> list(std::uint32_t s, std::uint32_t p, SessionBinding b) override
    {
        return real.list(s, p, b);
    }
    Task<std::uint32_t> createFolder(std::uint32_t s, std::uint32_t p, QString n) override { return real.createFolder(s, p, n); }
    Task<std::uint32_t> ensureFolder(std::uint32_t s, std::uint32_t p, QString n, SessionBinding b) override
    {
        return real.ensureFolder(s, p, n, b);
    }
    Task<std::vector<FlattenedObject>> flatten(Ferrolan::MTPObject o, std::uint32_t s, SessionBinding b) override
    {
        return real.flatten(o, s, b);
    }
    Task<void> deleteObject(std::uint32_t h, SessionBinding b) override { return real.deleteObject(h, b); }
    Task<void> rename(std::uint32_t h, QString n, SessionBinding b) override { return real.rename(h, n, b); }
    Task<void> download(std::uint32_t h, OpenFile f, Ferrolan::ProgressCallback c, SessionBinding b,
                        std::optional<std::uint64_t> s) override
    {
        return real.download(h, std::move(f), c, b, s);
    }
    Task<std::uint32_t> upload(QString p, std::uint32_t s, std::uint32_t pa, std::optional<QString> n,
                               Ferrolan::ProgressCallback c, SessionBinding b) override
    {
        return real.upload(p, s, pa, n, c, b);
    }
    Task<bool> supports(Ferrolan::MTPOperation o, SessionBinding b) override { return real.supports(o, b); }
    Task<bool> removeLeftover(LeftoverUpload u, SessionBinding b) override { return real.removeLeftover(u, b); }
    Task<std::optional<Ferrolan::MTPObject>> findLeftover(LeftoverUpload u, SessionBinding b) override
    {
        return real.findLeftover(u, b);
    }
    Task<QByteArray> readPart(std::uint32_t h, std::uint64_t o, std::uint32_t l, SessionBinding b) override
    {
        return real.readPart(h, o, l, b);
    }

private:
    MTPBackend real;
};

class BusyPhone : public ::testing::Test {
protected:
    ~BusyPhone() override
    {
        // A visible attempt may still be retrying on the virtual clock; let it
        // run out of grace so that nothing stays suspended past the model.
        for (int step = 0; step < 40 && model.phase().is(Phase::Case::loading); ++step) {
            // Each step moves the virtual clock by one retry interval, and at most 40 steps are
            // taken.
            facilities.clock.advance(std::chrono::duration<double>(DeviceModel::cameraDaemonRetry).count());
            settle();
        }
        // The back end's device must go before the bus does.
        Support::finishBackendWork(*backend);
    }

    // An empty list clears the busy fault; any holders make the interface report busy and name
    // them.
    void holdBy(std::vector<USBHolder> holders)
    {
        bus.phone.device->updateFaults([&](Platform::VirtualFaults& faults) {
            faults.interfaceBusy = !holders.empty();
            faults.holders = holders;
        });
    }

    // Until no attempt runs: the phase has left loading, or a retry waits on the clock.
    void settle()
    {
        // A retry waiting on the clock is recognised by more than one pending timer; a poll still
        // running keeps the wait going in every case.
        ASSERT_TRUE(Support::spinUntil([&] {
            return !model.isPolling() && (!model.phase().is(Phase::Case::loading) || facilities.clock.pendingTimers() > 1);
        }));
        Support::drainEvents();
    }

    void startAndSettle()
    {
        model.start();
        settle();
    }

    void tick()
    {
        // Moves the virtual clock 2 s, so the poll tests count time in steps of 2 s.
        facilities.clock.advance(2.0);
        settle();
    }

    VirtualUSBBus bus;
    Support::ModelFacilities facilities;
    std::shared_ptr<RouteBackend> backend = std::make_shared<RouteBackend>();
    DeviceModel model{backend};
};

TEST_F(BusyPhone, AnotherApplicationIsNamed)
{
    // gvfsd-mtp is not the camera daemon, so the model blocks at once naming it, and the
    // photo-import route is never tried.
    holdBy({gvfs});
    startAndSettle();
    EXPECT_EQ(model.phase(), Phase::blocked({gvfs}));
    EXPECT_FALSE(model.blockedViaCameraDaemon());
    EXPECT_EQ(backend->routeAttempts, 0);
}

TEST_F(BusyPhone, TheCameraDaemonIsReplacedByTheKnownClientItServes)
{
    // Process 77 has a bundle identifier and 78 has none; only 77 appears in the block, with its
    // name and identifier.
    facilities.applications.set({{77, std::string("com.apple.Photos"), "Photos"}, {78, std::nullopt, "bash"}});
    holdBy({daemon});
    startAndSettle();
    EXPECT_EQ(model.phase(), Phase::blocked({USBHolder{77, QStringLiteral("Photos"), QStringLiteral("com.apple.Photos")}}));
    EXPECT_TRUE(model.blockedViaCameraDaemon());
}

TEST_F(BusyPhone, AVisibleAttemptRetriesEveryHalfSecondForFiveSecondsThenShowsThePhotoImportBlock)
{
    holdBy({daemon});
    startAndSettle();
    // Retries 1 to 9 each advance 0.5 s, and after each one the phase must still be loading.
    for (int retry = 1; retry < 10; ++retry) {
        ASSERT_EQ(model.phase(), Phase::loading()) << "retry " << retry;
        facilities.clock.advance(0.5);
        settle();
    }
    facilities.clock.advance(0.5); // 5.0 s after the first busy answer
    settle();
    EXPECT_EQ(model.phase(), Phase::blockedByPhotoImport());
    EXPECT_TRUE(model.blockedViaCameraDaemon());
}

TEST_F(BusyPhone, ADaemonThatLetsGoWithinTheGracePeriodGivesReady)
{
    holdBy({daemon});
    startAndSettle();
    facilities.clock.advance(0.5);
    settle();
    ASSERT_EQ(model.phase(), Phase::loading());
    // The hold ends before the grace period runs out, so the next retry connects.
    holdBy({});
    facilities.clock.advance(0.5);
    ASSERT_TRUE(Support::spinUntil([&] { return model.phase() == Phase::ready(); }));
}

TEST_F(BusyPhone, TheDaemonFoundByThePollBlocksAtOnce)
{
    holdBy({gvfs});
    startAndSettle();
    // Here the daemon is first found by a later poll, and the photo-import block follows without
    // waiting out a grace period.
    holdBy({daemon});
    tick();
    EXPECT_EQ(model.phase(), Phase::blockedByPhotoImport());
}

TEST_F(BusyPhone, ABlockNamingTheDaemonsClientsStaysDuringTheGracePeriod)
{
    facilities.applications.set({{77, std::string("com.apple.Photos"), "Photos"}});
    holdBy({daemon});
    startAndSettle();
    ASSERT_EQ(model.phase().kind(), Phase::Case::blocked);
    // With the known client gone, the daemon's hold is unexplained, but the existing block stays
    // until the grace period has passed.
    facilities.applications.set({});
    tick(); // the unexplained hold starts now
    EXPECT_EQ(model.phase().kind(), Phase::Case::blocked);
    tick();
    EXPECT_EQ(model.phase().kind(), Phase::Case::blocked) << "2 s: within the grace period";
    tick();
    tick(); // 6 s after the first unexplained answer
    EXPECT_EQ(model.phase(), Phase::blockedByPhotoImport());
}

TEST_F(BusyPhone, WithTheDefaultSetTheRouteIsTakenWithoutABlock)
{
    // The framework is static, so it outlives the model and the back end; ScopedCurrent makes it
    // the current camera framework for this test only.
    static Platform::VirtualCameraFramework framework;
    const Support::ScopedCurrent<Platform::CameraFramework> installed(framework);
    const auto camera = framework.attach(bus.phone.device, VirtualUSBBus::phoneLocation);
    facilities.defaults.setBool(DeviceModel::connectThroughPhotoImportKey, true);
    holdBy({daemon});
    model.start();
    ASSERT_TRUE(Support::spinUntil([&] { return model.phase() == Phase::ready(); }));
    EXPECT_TRUE(model.connectedThroughPhotoImport());
    EXPECT_EQ(backend->routeAttempts, 1);
    // The default is written twice: once by the test's own setBool, and once by the model after
    // the route succeeds.
    EXPECT_EQ(facilities.defaults.writes(), (std::vector<Write>{{"ConnectThroughPhotoImport", true},
                                                                {"ConnectThroughPhotoImport", true}}));
    runUntilDone(backend->disconnect());
    framework.remove(camera);
    Support::drainEvents();
}

TEST_F(BusyPhone, AFailedAutomaticAttemptKeepsTheDefaultButIsNotTriedAgain)
{
    facilities.defaults.setBool(DeviceModel::connectThroughPhotoImportKey, true);
    backend->routeFailures.push_back(std::make_exception_ptr(ImageCaptureLink::Failure::notShared()));
    holdBy({daemon});
    startAndSettle();
    // Twelve steps of 0.5 s make 6 s, past the 5 s grace period.
    for (int retry = 0; retry < 12; ++retry) { // past the grace period
        facilities.clock.advance(0.5);
        settle();
    }
    EXPECT_EQ(model.phase(), Phase::blockedByPhotoImport());
    ASSERT_TRUE(model.photoImportProblem());
    EXPECT_TRUE(model.photoImportProblem()->contains(QStringLiteral("removable volumes")));
    // A further poll must not try the route again, so there is one attempt in all and only the
    // test's own write of the default.
    tick();
    EXPECT_EQ(backend->routeAttempts, 1);
    EXPECT_EQ(facilities.defaults.writes(), (std::vector<Write>{{"ConnectThroughPhotoImport", true}}));
}

TEST_F(BusyPhone, AFailedManualAttemptClearsTheDefaultAndShowsItsProblem)
{
    holdBy({daemon});
    startAndSettle();
    backend->routeFailures.push_back(
        std::make_exception_ptr(Ferrolan::MTPError::usb(QStringLiteral("The camera went away"))));
    // The failed manual attempt writes false to the default and keeps the error's description as
    // the photo-import problem.
    runUntilDone(model.connectThroughPhotoImport(false));
    settle();
    EXPECT_EQ(model.photoImportProblem(), Ferrolan::MTPError::usb(QStringLiteral("The camera went away")).errorDescription());
    EXPECT_EQ(facilities.defaults.writes(), (std::vector<Write>{{"ConnectThroughPhotoImport", false}}));
}

TEST(DeviceModelPhotoImport, WithoutAnAttachedDeviceNothingChanges)
{
    Support::ModelFacilities facilities;
    auto backend = std::make_shared<RouteBackend>();
    // The device-list function returns nothing, so there is no device to route to: the phase stays
    // searching and the defaults are untouched.
    DeviceModel model(backend, [] { return std::vector<Ferrolan::USBDeviceInfo>(); });
    runUntilDone(model.connectThroughPhotoImport(false));
    EXPECT_EQ(model.phase(), Phase::searching());
    EXPECT_EQ(backend->routeAttempts, 0);
    EXPECT_TRUE(facilities.defaults.writes().empty());
}

} // namespace
