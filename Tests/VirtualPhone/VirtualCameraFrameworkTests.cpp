/*
 * Tests the virtual camera framework, which attaches a VirtualPhone's MTP device as a camera that
 * runs raw pass-through commands, and the Linux framework, which never reports a camera. The
 * fixture attaches the phone at a fixed location, then talks to it through two helpers. send gives
 * each command the next transaction ID and waits on a promise, recording whether the answer
 * arrived on the main thread. openSession spins the event loop until its callback runs. The tests
 * cover browser announcements, session open, close and refusal, data of several sizes, data
 * delivered with its response, recovery from a stalled transfer, and answers that are held,
 * dropped or cut off when the camera is removed.
 */
#include "Ferrolan/ByteReader.h"
#include "Ferrolan/MTPCodes.h"
#include "Platform/Camera/LinuxCameraFramework.h"
#include "Support/ScriptedTransport.h"
#include "Support/SpinUntil.h"
#include "Support/VirtualContainer.h"
#include "Support/VirtualPhone.h"
#include "VirtualPhone/Camera/VirtualCameraFramework.h"
#include "VirtualPhone/VirtualMTPDevice.h"

#include "Support/QtPrinters.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using Ferrolan::Bytes;
using Ferrolan::MTPOperation;
using Ferrolan::rawValue;
using Platform::CameraDevice;
using Platform::CameraError;
using Platform::VirtualCamera;
using Platform::VirtualCameraFramework;
using Support::VirtualPhone;
using Support::drainEvents;
using Support::spinUntil;
namespace Container = Support::VirtualContainer;

constexpr std::uint32_t location = 0x14200000;
constexpr std::uint32_t storage = VirtualPhone::storageID;

// One pass-through answer: data holds the data phase's payload and response holds the whole
// response container.
struct CommandAnswer {
    Bytes data;
    Bytes response;
    std::optional<CameraError> error;
    bool onMainThread = true;

    // Reads the response code from the container header; this needs a complete response container.
    std::uint16_t code() const { return Container::header(response).code; }
};

class VirtualCameraTest : public ::testing::Test {
protected:
    // Attaches a fresh camera before each test; the browser does not announce it until started.
    void SetUp() override { camera = framework.attach(phone.device, location, std::string("Pixel"), std::string("S1")); }

    // Sends a command and waits for its answer off the main thread.
    CommandAnswer send(MTPOperation operation, const std::vector<std::uint32_t>& params = {},
                       std::optional<Bytes> out = std::nullopt)
    {
        // The promise is on send's stack, and send waits on its future before returning, so the
        // callback's reference is used only within this call.
        std::promise<CommandAnswer> promise;
        auto answer = promise.get_future();
        // The pre-increment gives the first command transaction ID 1, and the member keeps the
        // last ID used for the response check.
        camera->requestSendPassThroughCommand(
            Container::command(operation, ++transactionID, params), std::move(out),
            [&promise](Bytes data, Bytes response, std::optional<CameraError> error) {
                promise.set_value({std::move(data), std::move(response), std::move(error),
                                   QThread::currentThread() == QCoreApplication::instance()->thread()});
            });
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return answer.get();
    }

    std::optional<CameraError> openSession()
    {
        bool answered = false;
        std::optional<CameraError> result;
        // The session answer comes on the main thread, so it can only arrive while spinUntil
        // processes events here.
        camera->requestOpenSession([&](std::optional<CameraError> error) {
            EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
            answered = true;
            result = std::move(error);
        });
        EXPECT_TRUE(spinUntil([&] { return answered; }));
        return result;
    }

    VirtualPhone phone;
    VirtualCameraFramework framework;
    std::shared_ptr<VirtualCamera> camera;
    std::uint32_t transactionID = 0;
};

} // namespace

TEST(LinuxCameraFramework, NeverFindsACamera)
{
    Platform::LinuxCameraFramework framework;
    int announced = 0;
    // Counts additions and removals together; any announcement at all fails the test.
    framework.deviceBrowser().setHandlers([&](const auto&) { ++announced; }, [&](const auto&) { ++announced; });
    framework.deviceBrowser().start();
    drainEvents();
    EXPECT_TRUE(framework.deviceBrowser().cameras().empty());
    EXPECT_EQ(announced, 0);
}

TEST(CameraFramework, CurrentIsEmptyUntilOneIsInstalled)
{
    VirtualCameraFramework framework;
    EXPECT_TRUE(Platform::CameraFramework::current().deviceBrowser().cameras().empty());
    // setCurrent returns the framework it replaces; restoring it keeps this test from changing the
    // global seen by others.
    Platform::CameraFramework* previous = Platform::CameraFramework::setCurrent(&framework);
    EXPECT_EQ(&Platform::CameraFramework::current(), &framework);
    Platform::CameraFramework::setCurrent(previous);
    EXPECT_NE(&Platform::CameraFramework::current(), &framework);
}

TEST_F(VirtualCameraTest, DescribesTheCameraFromItsDevice)
{
    EXPECT_EQ(camera->usbLocationID(), location);
    // Vendor, product, name and serial come from the attached device and the attach arguments.
    EXPECT_EQ(camera->usbVendorID(), 0x18D1);
    EXPECT_EQ(camera->usbProductID(), 0x4EE1);
    EXPECT_EQ(camera->name(), "Pixel");
    EXPECT_EQ(camera->serialNumber(), "S1");
}

TEST_F(VirtualCameraTest, BrowserAnnouncesOnTheMainThreadOnceStarted)
{
    Platform::CameraDeviceBrowser& browser = framework.deviceBrowser();
    std::vector<std::shared_ptr<CameraDevice>> added;
    std::vector<std::shared_ptr<CameraDevice>> removed;
    browser.setHandlers([&](const auto& c) { added.push_back(c); }, [&](const auto& c) { removed.push_back(c); });
    drainEvents();
    // Handlers alone do not start browsing, so draining events announces nothing.
    EXPECT_TRUE(added.empty()); // not browsing yet
    EXPECT_TRUE(browser.cameras().empty());

    browser.start();
    // start posts its announcements to the event loop, so nothing arrives until events are
    // processed.
    EXPECT_TRUE(added.empty()); // announcements are never made inline
    ASSERT_TRUE(spinUntil([&] { return added.size() == 1; }));
    EXPECT_EQ(added[0], camera);
    EXPECT_EQ(browser.cameras(), added);

    VirtualPhone second;
    // Attached with no name; its name stays nullopt rather than becoming empty.
    const auto other = framework.attach(second.device, location + 1, std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return added.size() == 2; }));
    EXPECT_EQ(added[1], other);
    EXPECT_EQ(other->name(), std::nullopt);

    // Removal marks the camera at once, but the removed handler is called only through the event
    // loop.
    framework.remove(camera);
    EXPECT_TRUE(camera->isRemoved());
    ASSERT_TRUE(spinUntil([&] { return removed.size() == 1; }));
    EXPECT_EQ(removed[0], camera);
    EXPECT_EQ(browser.cameras(), std::vector<std::shared_ptr<CameraDevice>>{other});
}

TEST_F(VirtualCameraTest, OpensAndClosesTheDeviceSession)
{
    EXPECT_EQ(openSession(), std::nullopt);
    EXPECT_TRUE(phone.device->sessionOpen());

    bool closed = false;
    camera->requestCloseSession([&](std::optional<CameraError> error) {
        EXPECT_EQ(error, std::nullopt);
        closed = true;
    });
    ASSERT_TRUE(spinUntil([&] { return closed; }));
    EXPECT_FALSE(phone.device->sessionOpen());
    // One request each, so neither open nor close was retried or repeated.
    EXPECT_EQ(camera->openSessionRequests(), 1);
    EXPECT_EQ(camera->closeSessionRequests(), 1);
}

TEST_F(VirtualCameraTest, ARefusedSessionLeavesTheDeviceAlone)
{
    const CameraError refusal{CameraError::frameworkDomain, -21343, "Access denied"};
    // A refused session returns this error unchanged, and no traffic of any kind reaches the
    // device.
    camera->refuseSessions(refusal);
    EXPECT_EQ(openSession(), refusal);
    EXPECT_FALSE(phone.device->sessionOpen());
    EXPECT_TRUE(phone.device->trace().records().empty());
}

TEST_F(VirtualCameraTest, RunsCommandsAgainstTheDeviceAndAnswersOffTheMainThread)
{
    ASSERT_EQ(openSession(), std::nullopt);
    const CommandAnswer info = send(MTPOperation::getDeviceInfo);
    // Command answers come from the camera's worker thread, unlike session answers.
    EXPECT_FALSE(info.onMainThread);
    EXPECT_EQ(info.error, std::nullopt);
    EXPECT_EQ(info.code(), 0x2001);
    // The data phase comes back as its payload alone.
    EXPECT_EQ(Container::deviceInfo(info.data).model, "Virtual Phone");

    const CommandAnswer ids = send(MTPOperation::getStorageIDs);
    EXPECT_EQ(Container::handles(ids.data), std::vector<std::uint32_t>{storage});
    // The response must carry the transaction ID that send just used, not one the camera chose.
    EXPECT_EQ(Container::header(ids.response).transactionID, transactionID);
}

TEST_F(VirtualCameraTest, CarriesDataOutOfAnySize)
{
    ASSERT_EQ(openSession(), std::nullopt);
    // Sizes around the first write (header + 262,132 bytes) and a packet boundary.
    for (const std::size_t size : {std::size_t(0), std::size_t(500), std::size_t(262'132), std::size_t(600'000)}) {
        const QString name = QStringLiteral("f%1.bin").arg(size);
        const CommandAnswer announced = send(MTPOperation::sendObjectInfo, {storage, Ferrolan::MTPRootHandle},
                                             Container::objectInfo(storage, 0, name, 0x3000, std::uint32_t(size)));
        ASSERT_EQ(announced.code(), 0x2001);
        const Bytes content = Support::patternBytes(size, 7);
        EXPECT_EQ(send(MTPOperation::sendObject, {}, content).code(), 0x2001);
        const QByteArray written = phone.folder.read(name);
        EXPECT_EQ(Bytes(written.begin(), written.end()), content) << size;
    }
}

TEST_F(VirtualCameraTest, ReadsDataAndResponseDeliveredTogether)
{
    ASSERT_EQ(openSession(), std::nullopt);
    phone.folder.write(QStringLiteral("a.bin"), Support::patternBytes(3000));
    phone.device->updateFaults([](Platform::VirtualFaults& faults) {
        // The device returns the data and the response in one transfer with a known length, so the
        // camera must split them itself.
        faults.dataWithResponse = true;
        faults.unknownDataLength = false;
    });
    const auto handle = phone.device->handleOf(storage, QStringLiteral("a.bin"));
    ASSERT_TRUE(handle);
    const CommandAnswer object = send(MTPOperation::getObject, {*handle});
    EXPECT_EQ(object.data, Support::patternBytes(3000));
    EXPECT_EQ(object.code(), 0x2001);
}

TEST_F(VirtualCameraTest, AFailedTransferIsAnErrorAndTheNextCommandWorks)
{
    ASSERT_EQ(openSession(), std::nullopt);
    phone.device->updateFaults([](Platform::VirtualFaults& faults) {
        // Transfer 2 is the first read after the command, so the stall hits the data phase.
        faults.endpointFault = Platform::VirtualFaults::EndpointFault{2, Platform::VirtualUSBError::Kind::stall};
    });
    const CommandAnswer failed = send(MTPOperation::getStorageIDs);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->domain, VirtualCamera::transferDomain);
    // A transfer failure is reported in the transfer domain with code 1, not as an MTP response.
    EXPECT_EQ(failed.error->code, 1);
    EXPECT_EQ(send(MTPOperation::getStorageIDs).code(), 0x2001);
}

TEST_F(VirtualCameraTest, HeldAnswersWaitForTheirRelease)
{
    ASSERT_EQ(openSession(), std::nullopt);
    // Held answers are kept until released, while the command itself still runs on the device.
    camera->setAnswers(VirtualCamera::Answers::held);
    std::promise<std::uint16_t> promise;
    auto answered = promise.get_future();
    camera->requestSendPassThroughCommand(Container::command(MTPOperation::getStorageIDs, 1), std::nullopt,
                                          [&](Bytes, Bytes response, std::optional<CameraError>) {
                                              promise.set_value(Container::header(response).code);
                                          });
    // The command reaches the device even while its answer is held.
    ASSERT_TRUE(spinUntil([&] { return camera->heldAnswers() == 1; }));
    EXPECT_EQ(phone.device->trace().commandCodes().back(), rawValue(MTPOperation::getStorageIDs));
    EXPECT_EQ(camera->answersGiven(), 0);

    camera->releaseHeldAnswers();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answered.get(), 0x2001);
    EXPECT_EQ(camera->answersGiven(), 1);
}

TEST_F(VirtualCameraTest, DroppedAnswersAndRemovedCamerasNeverAnswer)
{
    ASSERT_EQ(openSession(), std::nullopt);
    // The counter is shared, so any callback run late by the worker still has a live counter to
    // increment.
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto count = [answers](Bytes, Bytes, std::optional<CameraError>) { ++*answers; };

    camera->setAnswers(VirtualCamera::Answers::dropped);
    camera->requestSendPassThroughCommand(Container::command(MTPOperation::getStorageIDs, 1), std::nullopt, count);
    // A second command queued behind the first shows the first has run.
    camera->setAnswers(VirtualCamera::Answers::immediately);
    // Commands run in order, so this answer arriving shows the dropped command was already
    // executed.
    EXPECT_EQ(send(MTPOperation::getStorageIDs).code(), 0x2001);
    EXPECT_EQ(phone.device->trace().commandCodes().size(), 3u); // OpenSession and both commands

    camera->setAnswers(VirtualCamera::Answers::held);
    camera->requestSendPassThroughCommand(Container::command(MTPOperation::getStorageIDs, 3), std::nullopt, count);
    ASSERT_TRUE(spinUntil([&] { return camera->heldAnswers() == 1; }));
    // Removing the camera while an answer is held must discard that answer, even though the
    // command reached the device.
    framework.remove(camera);
    camera->releaseHeldAnswers();
    // Requests made after removal are counted as received but must never reach the device or
    // answer.
    camera->requestSendPassThroughCommand(Container::command(MTPOperation::getStorageIDs, 4), std::nullopt, count);
    bool opened = false;
    camera->requestOpenSession([&](std::optional<CameraError>) { opened = true; });
    drainEvents();

    // Every request made to the camera is counted, including the one made after removal.
    EXPECT_EQ(camera->commandsReceived(), 4);
    EXPECT_EQ(phone.device->trace().commandCodes().size(), 4u); // nothing after the removal
    // Destroying the camera stops its worker; nothing still queued may call back afterwards.
    camera.reset(); // the worker stops; nothing it still had may answer
    EXPECT_EQ(*answers, 0);
    EXPECT_FALSE(opened);
}
