/*
 * Drives ImageCaptureLink::open, and the MTP devices it returns, against a virtual camera
 * framework. The tests cover waiting for a camera at a USB location, session refusals, how each
 * exchange ends, camera removal, closing, and whole-file transfers. The fixture installs one
 * process-wide VirtualCameraFramework as the current camera framework and attaches virtual phones
 * at locations no earlier test used. On teardown it removes them and waits until the count of live
 * links is back to its value at setup. LogCapture gathers the link's "ImageCapture" info messages
 * from every thread, so tests can compare the exact log text. Exchanges run on a separate thread
 * through onBackEnd while the main thread keeps its event loop turning, because a request only
 * goes out once that loop turns.
 */
#include "KAVRO/App/Task.h"
#include "KAVRO/Device/ImageCaptureLink.h"

#include "Ferrolan/ByteReader.h"
#include "Ferrolan/MTPCancelled.h"
#include "Ferrolan/MTPDevice.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/PassThroughSession.h"
#include "Support/ScopedCurrent.h"
#include "Support/SpinUntil.h"
#include "Support/VirtualPhone.h"
#include "VirtualPhone/Camera/VirtualCameraFramework.h"
#include "VirtualPhone/USB/VirtualUSBRegistry.h"
#include "VirtualPhone/VirtualMTPDevice.h"

#include "Support/QtPrinters.h"
#include "Support/CaptureError.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

using namespace KAVRO;
using Ferrolan::Bytes;
using Ferrolan::ByteView;
using Ferrolan::DataSource;
using Ferrolan::MTPDevice;
using Ferrolan::MTPError;
using Ferrolan::MTPOperation;
using Platform::CameraError;
using Platform::VirtualCamera;
using Platform::VirtualCameraFramework;
using Failure = ImageCaptureLink::Failure;

namespace {

// The one storage a VirtualPhone offers; a successful GetStorageIDs over the link returns exactly
// this ID and nothing else.
constexpr std::uint32_t storageID = Support::VirtualPhone::storageID;

// Log records of the "ImageCapture" category, from any thread.
class LogCapture {
public:
    // Sets the instance before installing the handler, so the first message routed to handle
    // already finds this capture. The replaced handler is kept for the destructor. Only one
    // capture can be live at a time, since a second would take over the shared instance.
    LogCapture()
    {
        instance() = this;
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    // Restores the earlier handler first and clears the instance after, so a message arriving
    // between the two steps still finds this capture set.
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        instance() = nullptr;
    }

    // Returns a copy taken under the lock, so callers read a fixed snapshot while other threads go
    // on logging.
    QStringList lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    QStringList linesStartingWith(const QString& prefix) const
    {
        // The prefix is escaped and anchored with a caret, so dots or parentheses in it match
        // literally and only at the start of a line.
        return lines().filter(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(prefix)));
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

private:
    static LogCapture*& instance()
    {
        // A function-local static shared by constructor, destructor and handler; the handler is a
        // plain function pointer and has no other way to reach the capture.
        static LogCapture* current = nullptr;
        return current;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        LogCapture* capture = instance();
        // Keeps only info messages of the "ImageCapture" category. Everything else, including
        // warnings of that category, is dropped here and not passed to the previous handler.
        if (!capture || type != QtInfoMsg || qstrcmp(context.category, "ImageCapture") != 0)
            return;
        std::lock_guard lock(capture->m_mutex);
        capture->m_lines << message;
    }

    // Mutable so the const readers can lock it; the handler appends under the same lock from
    // whichever thread logged.
    mutable std::mutex m_mutex;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};

// The camera framework answers on its own thread: a little more patience than usual.
template <typename Condition>
bool spinUntil(Condition condition, double seconds = 20.0)
{
    // Forwards with a default of 20 seconds; callers that expect a longer wait pass more, as
    // onBackEnd does with 120.
    return Support::spinUntil(condition, seconds);
}

// Runs work on a thread of its own, as the back end does, while the main
// thread keeps its event loop turning; rethrows what the work threw.
template <typename F>
auto onBackEnd(F work)
{
    // std::launch::async forces a new thread, so the work is never deferred to run on the main
    // thread inside get().
    auto future = std::async(std::launch::async, std::move(work));
    // Polls with a zero wait while the main loop spins, for up to 120 seconds. If the work is
    // still running then, the check fails and get() below blocks until the work ends.
    EXPECT_TRUE(spinUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 120));
    // Gives the work's value, or rethrows whatever the work threw.
    return future.get();
}

// The user-facing text of a failure, and what kind it was.
std::string describe(std::exception_ptr error)
{
    try {
        // A null pointer means the work succeeded; it reads "no error", so tables can list success
        // beside the failures.
        if (!error)
            return "no error";
        std::rethrow_exception(error);
    } catch (const Failure& failure) {
        return "Failure: " + failure.description().toStdString();
    } catch (const MTPError& mtpError) {
        return "MTPError: " + mtpError.errorDescription().toStdString();
    } catch (const std::exception& other) {
        return std::string("other: ") + other.what();
    }
}

QString hex(std::uint32_t location)
{
    // Eight uppercase hex digits after 0x, for example 0x01110000; this is the form the link's log
    // lines use for locations.
    return QString::asprintf("0x%08X", location);
}

// Lets the main loop run what was posted to it meanwhile.
void letLoopTurn()
{
    QElapsedTimer clock;
    clock.start();
    // Runs events in slices of at most 10 ms for about 100 ms. Work the link posted to the main
    // thread, such as a close request, is then delivered before the test counts it.
    while (clock.elapsed() < 100)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// One virtual camera framework for the whole test program, as the app has
// one for its life; each test offers its own phones at fresh locations and
// takes them away again.
class ImageCaptureLinkTest : public ::testing::Test {
protected:
    static VirtualCameraFramework& framework()
    {
        // A function-local static, built on first use and kept until the program ends rather than
        // rebuilt for each test.
        static VirtualCameraFramework instance;
        return instance;
    }

    void SetUp() override
    {
        // Taken before anything opens, so the check in TearDown counts only the links this test
        // made.
        m_liveBefore = ImageCaptureLink::liveCount();
        startBrowsing();
    }

    void TearDown() override
    {
        // Removing a camera retires its links, which lets the live count fall back; removeCamera
        // may already have removed some of them.
        for (const auto& camera : m_cameras)
            framework().remove(camera);
        // Waits up to 5 seconds for the links and for the browser's list to settle. The
        // expectation after it then reports any link this test left alive.
        spinUntil([&] { return ImageCaptureLink::liveCount() == m_liveBefore && framework().deviceBrowser().cameras().empty(); }, 5);
        EXPECT_EQ(ImageCaptureLink::liveCount(), m_liveBefore);
    }

    static std::uint32_t freshLocation()
    {
        // Static, so no location is handed out twice in the program. The first call returns
        // 0x01110000 and the next 0x01120000, which keeps a camera from an earlier test from
        // answering for a later one.
        static std::uint32_t next = 0x01100000;
        return next += 0x10000;
    }

    // The first open starts the framework's browser; later ones find what it announced.
    void startBrowsing()
    {
        static bool started = false;
        // A static flag, so only the first test of the program runs this open.
        if (started)
            return;
        started = true;
        // The fresh location has no camera and the wait is zero, so the open must fail with
        // Failure; it runs only for its side effect of starting the browser.
        EXPECT_THROW(runUntilDone(ImageCaptureLink::open(freshLocation(), 0)), Failure);
    }

    std::shared_ptr<VirtualCamera> attach(const Support::VirtualPhone& phone, std::uint32_t location,
                                          std::optional<std::string> name = std::string("Pixel"))
    {
        // Every phone gets serial SER1. A name of std::nullopt gives a nameless camera, which the
        // log shows as "?".
        auto camera = framework().attach(phone.device, location, std::move(name), std::string("SER1"));
        // Recorded so that TearDown removes the camera even when the test stops early.
        m_cameras.push_back(camera);
        return camera;
    }

    // Attached and announced, so that the link's browser knows it.
    std::shared_ptr<VirtualCamera> attachKnown(const Support::VirtualPhone& phone, std::uint32_t location,
                                               std::optional<std::string> name = std::string("Pixel"))
    {
        auto camera = attach(phone, location, std::move(name));
        // Waits up to the default 20 seconds for the announcement; after it, an open with zero
        // wait finds the camera at once.
        EXPECT_TRUE(spinUntil([&] {
            const auto known = framework().deviceBrowser().cameras();
            return std::find(known.begin(), known.end(), camera) != known.end();
        }));
        return camera;
    }

    std::unique_ptr<MTPDevice> open(std::uint32_t location, double wait = 5)
    {
        // The wait is in seconds, 5 by default; runUntilDone rethrows the open's failure.
        return runUntilDone(ImageCaptureLink::open(location, wait));
    }

    void removeCamera(const std::shared_ptr<VirtualCamera>& camera)
    {
        framework().remove(camera);
        // Waits until the browser no longer lists the camera, so the link has seen the removal
        // before the test goes on.
        EXPECT_TRUE(spinUntil([&] {
            const auto known = framework().deviceBrowser().cameras();
            return std::find(known.begin(), known.end(), camera) == known.end();
        }));
    }

    // One GetStorageIDs through the device's session, on the back end's side.
    static std::exception_ptr storageIDs(MTPDevice& device, double timeout,
                                         std::vector<std::uint32_t>* ids = nullptr)
    {
        // The device is captured by reference and must outlive the work; onBackEnd ensures this by
        // blocking until the work ends.
        return onBackEnd([&device, timeout, ids] {
            return failureOf([&] {
                // GetStorageIDs takes no parameters and sends no data; only the timeout varies
                // between callers.
                const auto result = device.session().perform(MTPOperation::getStorageIDs, {}, std::nullopt, {},
                                                              timeout, {});
                if (ids) {
                    // Reached only on success, where the data phase holds the IDs as an array of
                    // 32-bit values.
                    Ferrolan::ByteReader reader(*result.data);
                    *ids = reader.u32Array();
                }
            });
        });
    }

    // Installs the framework as the current camera framework for the fixture's life. Declared
    // first, it is in place before the log capture starts and is removed after the capture ends.
    Support::ScopedCurrent<Platform::CameraFramework> m_installed{framework()};
    std::vector<std::shared_ptr<VirtualCamera>> m_cameras;
    std::size_t m_liveBefore = 0;
    // A fresh capture per test. Tests clear it right before the step they check, so attach and
    // browse messages do not count.
    LogCapture m_log;
};

} // namespace

// An open that finds no camera within its wait fails as not shared. It logs one line naming the
// wanted location and every camera the browser knows, as name@location, with "?" for a nameless
// camera.
TEST_F(ImageCaptureLinkTest, NoCameraWithinTheWaitIsNotShared)
{
    Support::VirtualPhone first;
    Support::VirtualPhone second;
    const std::uint32_t knownLocation = freshLocation();
    const std::uint32_t namelessLocation = freshLocation();
    attachKnown(first, knownLocation);
    attachKnown(second, namelessLocation, std::nullopt);
    m_log.clear();

    const std::uint32_t missing = freshLocation();
    const std::exception_ptr failure = failureOf([&] { open(missing, 0.05); });
    EXPECT_EQ(describe(failure), "Failure: The system did not share the device");

    // The expected line lists the known cameras in the order they were attached: the named one,
    // then the nameless one.
    const QString expected = QStringLiteral("waiting for a camera at %1; known: Pixel@%2, ?@%3")
                                 .arg(hex(missing), hex(knownLocation), hex(namelessLocation));
    EXPECT_EQ(m_log.lines(), QStringList{expected});
}

// With the camera already listed, a zero wait is enough. The open logs only the connection line,
// asks for one session and leaves the phone's session open.
TEST_F(ImageCaptureLinkTest, ACameraAlreadyKnownIsTakenWithoutWaiting)
{
    Support::VirtualPhone phone;
    const std::uint32_t location = freshLocation();
    const auto camera = attachKnown(phone, location);
    m_log.clear();

    auto device = open(location, 0);
    ASSERT_TRUE(device);
    EXPECT_EQ(m_log.lines(), QStringList{QStringLiteral("connected through ImageCaptureCore: Pixel")});
    EXPECT_EQ(camera->openSessionRequests(), 1);
    EXPECT_TRUE(phone.device->sessionOpen());
    EXPECT_EQ(ImageCaptureLink::liveCount(), m_liveBefore + 1);
    // Opening runs no MTP transaction; the first ones belong to the back end.
    EXPECT_EQ(camera->commandsReceived(), 0);
    // Closed by hand so that TearDown sees the live count fall back.
    device->disconnect();
}

// Both opens start before any camera exists, so each logs its own waiting line. One attachment is
// announced once and resumes both.
TEST_F(ImageCaptureLinkTest, TwoWaitersAreAnsweredByOneAppearance)
{
    Support::VirtualPhone phone;
    const std::uint32_t location = freshLocation();
    m_log.clear();
    Task<std::unique_ptr<MTPDevice>> a = ImageCaptureLink::open(location, 30);
    Task<std::unique_ptr<MTPDevice>> b = ImageCaptureLink::open(location, 30);
    EXPECT_EQ(m_log.linesStartingWith(QStringLiteral("waiting for a camera at ")).size(), 2);

    const auto camera = attach(phone, location, std::nullopt);
    auto first = runUntilDone(a);
    auto second = runUntilDone(b);
    ASSERT_TRUE(first && second);
    // Each waiter opens its own session, hence two requests to one camera.
    EXPECT_EQ(camera->openSessionRequests(), 2);
    EXPECT_EQ(m_log.linesStartingWith(QStringLiteral("camera added: ")),
              QStringList{QStringLiteral("camera added: ? at %1").arg(hex(location))});
    EXPECT_EQ(m_log.linesStartingWith(QStringLiteral("connected through ImageCaptureCore: ")),
              (QStringList{QStringLiteral("connected through ImageCaptureCore: ?"),
                           QStringLiteral("connected through ImageCaptureCore: ?")}));
    first->disconnect();
    second->disconnect();
}

TEST_F(ImageCaptureLinkTest, AnExpiredWaitIsNeverResumed)
{
    Support::VirtualPhone phone;
    const std::uint32_t location = freshLocation();
    Task<std::unique_ptr<MTPDevice>> expired = ImageCaptureLink::open(location, 0.05);
    // With 0.05 seconds and nothing attached, the wait runs out before the camera below appears.
    EXPECT_EQ(describe(failureOf([&] { runUntilDone(expired); })), "Failure: The system did not share the device");

    const auto camera = attachKnown(phone, location);
    // One pass of the loop, enough for a resumed waiter to have asked for a session if any waiter
    // were left.
    QCoreApplication::processEvents();
    // The appearance resumes nobody: no link asked for a session.
    EXPECT_EQ(camera->openSessionRequests(), 0);
    EXPECT_EQ(ImageCaptureLink::liveCount(), m_liveBefore);

    // The camera was still recorded, and serves the next call at once.
    m_log.clear();
    auto device = open(location, 0);
    EXPECT_TRUE(m_log.linesStartingWith(QStringLiteral("waiting")).isEmpty());
    device->disconnect();
}

TEST_F(ImageCaptureLinkTest, SessionRefusals)
{
    const struct {
        const char* name;
        std::optional<CameraError> refusal; // none: never answered
        std::string expected;
        bool logsRefusal;
    } cases[] = {
        {"access refused", CameraError{CameraError::frameworkDomain, -21343, "Not allowed"},
         "Failure: The system did not share the device", true},
        {"access restricted", CameraError{CameraError::frameworkDomain, -21249, ""},
         "Failure: The system did not share the device", true},
        {"another framework error", CameraError{CameraError::frameworkDomain, -9957, "The device is locked"},
         "Failure: ImageCaptureCore could not open a session with the device: The device is locked", false},
        {"an access code from another domain", CameraError{"NSPOSIXErrorDomain", -21343, ""},
         "Failure: ImageCaptureCore could not open a session with the device: NSPOSIXErrorDomain error -21343",
         false},
        {"no answer", std::nullopt, "Failure: ImageCaptureCore did not open a session with the device", false},
    };
    // Each case gets a fresh phone at a fresh location, so a refusal set on one camera does not
    // carry over to the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Support::VirtualPhone phone;
        const std::uint32_t location = freshLocation();
        const auto camera = attachKnown(phone, location);
        if (c.refusal)
            camera->refuseSessions(c.refusal);
        else
            camera->ignoreSessionRequests(true);
        m_log.clear();

        const std::exception_ptr failure =
            failureOf([&] { runUntilDone(ImageCaptureLink::open(location, 0, 0.2)); });
        EXPECT_EQ(describe(failure), c.expected);
        // Cases that end in a session failure must carry the camera's error itself: the thrown
        // Failure equals one built by Failure::sessionFailed from the same CameraError, not merely
        // one with the same text.
        if (c.refusal && c.expected.starts_with("Failure: ImageCaptureCore could not")) {
            try {
                std::rethrow_exception(failure);
            } catch (const Failure& sessionFailure) {
                EXPECT_EQ(sessionFailure, Failure::sessionFailed(c.refusal));
            }
        }
        // Only the two access cases log, with the numeric code, for example "ImageCaptureCore
        // refused access: -21343".
        EXPECT_EQ(m_log.linesStartingWith(QStringLiteral("ImageCaptureCore refused access: ")),
                  c.logsRefusal ? QStringList{QStringLiteral("ImageCaptureCore refused access: %1").arg(c.refusal->code)}
                                : QStringList{});
        // The link was retired.
        EXPECT_EQ(ImageCaptureLink::liveCount(), m_liveBefore);
        // No session is left open on the phone after a refusal or after the unanswered request.
        EXPECT_FALSE(phone.device->sessionOpen());
    }
}

// A session request that could go unanswered for 600 seconds ends as soon as the camera is
// removed. It fails with the no-device error, and the link retires.
TEST_F(ImageCaptureLinkTest, ACameraRemovedWhileOpeningEndsTheOpen)
{
    Support::VirtualPhone phone;
    const std::uint32_t location = freshLocation();
    const auto camera = attachKnown(phone, location);
    camera->ignoreSessionRequests(true);
    Task<std::unique_ptr<MTPDevice>> opening = ImageCaptureLink::open(location, 0, 600);
    // The link is live from the moment it asks for the session, before any answer.
    ASSERT_TRUE(spinUntil([&] { return camera->openSessionRequests() == 1; }));
    EXPECT_EQ(ImageCaptureLink::liveCount(), m_liveBefore + 1);

    removeCamera(camera);
    // Five seconds for the task, far below the 600 seconds the open would wait for its session.
    EXPECT_EQ(describe(failureOf([&] { runUntilDone(opening, 5); })), "MTPError: No Android device found");
    EXPECT_EQ(ImageCaptureLink::liveCount(), m_liveBefore);
}

TEST_F(ImageCaptureLinkTest, ExchangeOutcomes)
{
    const struct {
        const char* name;
        std::function<void(VirtualCamera&)> setUp;
        double timeout;
        std::string expected;
    } cases[] = {
        {"answered", nullptr, 60, "no error"},
        {"access refused", [](VirtualCamera& c) { c.refuseCommands(CameraError{CameraError::frameworkDomain, -21249, "No"}); },
         60, "Failure: The system did not share the device"},
        {"another error",
         [](VirtualCamera& c) { c.refuseCommands(CameraError{CameraError::frameworkDomain, -9934, "The device went to sleep"}); },
         60, "MTPError: ImageCaptureCore: The device went to sleep"},
        {"a failed transfer",
         [](VirtualCamera& c) {
             // The stall is set on the virtual device below the camera. The error therefore comes
             // from the USB transfer and reaches the caller behind the same prefix as other camera
             // errors.
             c.device()->updateFaults([](Platform::VirtualFaults& faults) {
                 faults.endpointFault = Platform::VirtualFaults::EndpointFault{1, Platform::VirtualUSBError::Kind::stall};
             });
         },
         60, "MTPError: ImageCaptureCore: Virtual USB transfer failed (stall)"},
        {"no answer in time", [](VirtualCamera& c) { c.setAnswers(VirtualCamera::Answers::dropped); }, 1.5,
         "MTPError: ImageCaptureCore did not answer in 1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Support::VirtualPhone phone;
        const std::uint32_t location = freshLocation();
        const auto camera = attachKnown(phone, location);
        // Opened before setUp runs, so the faults affect only the exchange and not the session.
        auto device = open(location);
        if (c.setUp)
            c.setUp(*camera);

        std::vector<std::uint32_t> ids;
        // The dropped case's 1.5-second timeout appears in the text as whole seconds, "1 s".
        EXPECT_EQ(describe(storageIDs(*device, c.timeout, &ids)), c.expected);
        if (!c.setUp) {
            EXPECT_EQ(ids, std::vector<std::uint32_t>{storageID});
        }
        // Exactly one command reached the camera in every case, so no failure was retried over the
        // link.
        EXPECT_EQ(camera->commandsReceived(), 1);
        device->disconnect();
    }
}

TEST_F(ImageCaptureLinkTest, RemovalDuringAnExchange)
{
    Support::VirtualPhone phone;
    const std::uint32_t location = freshLocation();
    const auto camera = attachKnown(phone, location);
    auto device = open(location);
    camera->setAnswers(VirtualCamera::Answers::held);

    // A plain thread rather than onBackEnd, since the main thread must stay free to poll
    // heldAnswers and remove the camera while the exchange waits.
    auto pending = std::async(std::launch::async, [&] { return failureOf([&] {
        device->session().perform(MTPOperation::getStorageIDs, {}, std::nullopt, {}, 2.0, {});
    }); });
    // The camera has the request and is holding its answer, so the removal falls in the middle of
    // the exchange.
    ASSERT_TRUE(spinUntil([&] { return camera->heldAnswers() == 1; }));
    // Cleared here, so the only expected line is the one the removal writes.
    m_log.clear();
    framework().remove(camera);
    // The exchange waits out its time, then finds the camera gone; meanwhile the main thread turns.
    ASSERT_TRUE(spinUntil([&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 90));
    EXPECT_EQ(describe(pending.get()), "MTPError: No Android device found");
    EXPECT_EQ(m_log.lines(), QStringList{QStringLiteral("camera removed: Pixel")});
    EXPECT_EQ(ImageCaptureLink::liveCount(), m_liveBefore);

    // Later exchanges fail at once without sending anything; closing sends no close request.
    EXPECT_EQ(describe(storageIDs(*device, 60)), "MTPError: No Android device found");
    EXPECT_EQ(camera->commandsReceived(), 1);
    device->disconnect();
    // Gives a close request, if one were posted, time to arrive before the close requests are
    // counted.
    letLoopTurn();
    EXPECT_EQ(camera->closeSessionRequests(), 0);
    EXPECT_EQ(ImageCaptureLink::liveCount(), m_liveBefore);

    // The removed camera is forgotten: an open at its location waits again.
    m_log.clear();
    // A wait of 0.05 seconds at the old location runs out, proving the link no longer counts the
    // removed camera as known.
    EXPECT_EQ(describe(failureOf([&] { runUntilDone(ImageCaptureLink::open(location, 0.05, 0.2)); })),
              "Failure: The system did not share the device");
    EXPECT_EQ(m_log.linesStartingWith(QStringLiteral("waiting for a camera at ")).size(), 1);
}

TEST_F(ImageCaptureLinkTest, ClosingTwice)
{
    Support::VirtualPhone phone;
    const std::uint32_t location = freshLocation();
    const auto camera = attachKnown(phone, location);
    auto device = open(location);
    ASSERT_EQ(ImageCaptureLink::liveCount(), m_liveBefore + 1);

    device->disconnect();
    // The second close finds the link already retired and sends nothing.
    device->disconnect();
    // Retirement may finish on the main loop, hence the spin rather than an immediate check.
    ASSERT_TRUE(spinUntil([&] { return ImageCaptureLink::liveCount() == m_liveBefore; }));
    ASSERT_TRUE(spinUntil([&] { return !phone.device->sessionOpen(); }));
    letLoopTurn();
    // Only the first close, while the link was live, asked the camera to close.
    EXPECT_EQ(camera->closeSessionRequests(), 1);

    // A link retired by its camera's removal closes quietly too.
    auto again = open(location);
    // The removal retires this link before either close, so the close count stays at the 1 left by
    // the first link.
    removeCamera(camera);
    again->disconnect();
    again->disconnect();
    letLoopTurn();
    EXPECT_EQ(camera->closeSessionRequests(), 1);
    EXPECT_EQ(ImageCaptureLink::liveCount(), m_liveBefore);
}

TEST_F(ImageCaptureLinkTest, AMainThreadStalledPastTheTimeout)
{
    Support::VirtualPhone phone;
    const std::uint32_t location = freshLocation();
    const auto camera = attachKnown(phone, location);
    auto device = open(location);

    // The main thread waits for the back end without turning its loop, so the
    // request cannot even be sent; the exchange gives up on its own.
    auto stalled = std::async(std::launch::async, [&] { return failureOf([&] {
        device->session().perform(MTPOperation::getStorageIDs, {}, std::nullopt, {}, 1.0, {});
    }); });
    // get() blocks the main thread without processing events; this is the stall.
    const std::exception_ptr failure = stalled.get();
    // The 1-second timeout runs out without any command reaching the camera.
    EXPECT_EQ(describe(failure), "MTPError: ImageCaptureCore did not answer in 1 s");
    EXPECT_EQ(camera->commandsReceived(), 0);

    // The stalled request still goes out once the loop turns, and its late
    // answer lands in a box nobody reads any more.
    ASSERT_TRUE(spinUntil([&] { return camera->answersGiven() == 1; }));
    EXPECT_EQ(camera->commandsReceived(), 1);

    std::vector<std::uint32_t> ids;
    // A new exchange gets its own answer, not the late one, and succeeds.
    EXPECT_EQ(describe(storageIDs(*device, 60, &ids)), "no error");
    EXPECT_EQ(ids, std::vector<std::uint32_t>{storageID});
    device->disconnect();
}

TEST_F(ImageCaptureLinkTest, ALateAnswerAfterTheLinkIsGoneTouchesNothing)
{
    Support::VirtualPhone phone;
    const std::uint32_t location = freshLocation();
    const auto camera = attachKnown(phone, location);
    auto device = open(location);
    camera->setAnswers(VirtualCamera::Answers::held);
    // The answer is held, so the exchange times out; its 0.3-second timeout reads as "0 s" in the
    // message.
    EXPECT_EQ(describe(storageIDs(*device, 0.3)), "MTPError: ImageCaptureCore did not answer in 0 s");
    ASSERT_TRUE(spinUntil([&] { return camera->heldAnswers() == 1; }));

    // Session, link and device are gone before the answer comes.
    device->disconnect();
    // Destroys the MTP device, so nothing that asked for the answer is left.
    device.reset();
    ASSERT_TRUE(spinUntil([&] { return ImageCaptureLink::liveCount() == m_liveBefore; }));
    // The held answer arrives only now; the test passes if its delivery touches nothing that was
    // destroyed.
    camera->releaseHeldAnswers();
    // Waits until the camera has given the answer, so the test does not end before the late
    // delivery runs.
    ASSERT_TRUE(spinUntil([&] { return camera->answersGiven() == 1; }));
}

TEST_F(ImageCaptureLinkTest, SessionIdentity)
{
    Support::VirtualPhone phone;
    const std::uint32_t location = freshLocation();
    attachKnown(phone, location, std::nullopt);

    // Nothing on the USB bus at the location: the camera describes the device.
    auto device = open(location);
    // Built from the location asked for and the serial SER1 given at attach; the vendor and
    // product IDs are the ones expected from the camera.
    Ferrolan::USBDeviceInfo expected;
    expected.locationID = location;
    expected.vendorID = 0x18D1;
    expected.productID = 0x4EE1;
    expected.serialNumber = QStringLiteral("SER1");
    EXPECT_EQ(device->session().deviceInfo(), expected);
    device->disconnect();

    // A device the bus lists there describes itself.
    Platform::VirtualUSBRegistry registry;
    Platform::VirtualUSBRegistry::Device plugged;
    plugged.vendorID = 0x18D1;
    plugged.productID = 0x4EE1;
    plugged.productName = "Pixel 9";
    plugged.manufacturer = "Google";
    plugged.serialNumber = "BUS1";
    plugged.interfaces = {Platform::VirtualUSBRegistry::Interface::mtp(0)};
    plugged.mtpDevice = phone.device;
    registry.plug(plugged, location);
    // Makes this registry the current USB registry until the test ends. It is declared after the
    // registry, so it is uninstalled before the registry goes.
    Support::ScopedCurrent<Platform::USBRegistry> bus(registry);
    auto listed = open(location);
    const Ferrolan::USBDeviceInfo info = listed->session().deviceInfo();
    EXPECT_EQ(info.productName, QStringLiteral("Pixel 9"));
    EXPECT_EQ(info.manufacturer, QStringLiteral("Google"));
    EXPECT_EQ(info.serialNumber, QStringLiteral("BUS1"));
    // A nonzero registry ID marks information taken from the bus entry rather than from the
    // camera.
    EXPECT_NE(info.registryID, 0u);
    listed->disconnect();
}

TEST_F(ImageCaptureLinkTest, ADeviceOverTheLinkListsDownloadsAndUploadsByteForByte)
{
    Support::VirtualPhone phone;
    // chunkSize + 5 bytes means a second piece of just 5 bytes.
    constexpr std::int64_t large = ImageCaptureLink::chunkSize + 5; // moves in pieces
    phone.folder.writePattern(QStringLiteral("DCIM/large.bin"), large);
    phone.folder.write(QStringLiteral("DCIM/small.txt"), QByteArray("hello"));
    // Starts like a data container of its own length: a bare payload would lose its first 12 bytes.
    const Bytes lookalike = {20, 0, 0, 0, 2, 0, 0x09, 0x10, 1, 0, 0, 0, 'p', 'a', 'y', 'l', 'o', 'a', 'd', '!'};
    phone.folder.write(QStringLiteral("DCIM/lookalike.bin"), lookalike);
    const std::uint32_t location = freshLocation();
    const auto camera = attachKnown(phone, location);
    auto device = open(location);

    // chunkSize + 3 bytes of a pattern, i*13+5 taken modulo 256. For example, byte 0 is 5, byte 1
    // is 18 and byte 20 is 9, because 265 - 256 = 9.
    const Bytes upload = [] {
        Bytes bytes(ImageCaptureLink::chunkSize + 3);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
        return bytes;
    }();

    struct Seen {
        std::vector<QString> root;
        std::vector<QString> dcim;
        std::map<QString, Bytes> downloads;
    };
    const Seen seen = onBackEnd([&] {
        Seen result;
        // storages() itself runs GetStorageIDs over the link; one storage is expected.
        const auto storages = device->storages();
        EXPECT_EQ(storages.size(), 1u);
        std::uint32_t dcim = 0;
        // The root holds only DCIM, so dcim ends as its handle.
        for (const auto& object : device->listDirectory(storageID, Ferrolan::MTPRootHandle)) {
            result.root.push_back(object.name);
            dcim = object.handle;
        }
        for (const auto& object : device->listDirectory(storageID, dcim)) {
            result.dcim.push_back(object.name);
            Bytes& received = result.downloads[object.name];
            // Each piece is appended as it arrives; the large object arrives in several.
            device->download(object.handle,
                             [&](ByteView piece) { received.insert(received.end(), piece.begin(), piece.end()); });
        }
        device->upload(storageID, dcim, QStringLiteral("up.bin"), std::int64_t(upload.size()),
                       std::nullopt, DataSource::buffer(upload));
        device->upload(storageID, dcim, QStringLiteral("up.txt"), 3, std::nullopt,
                       DataSource::buffer(Bytes{'a', 'b', 'c'}));
        return result;
    });

    EXPECT_EQ(seen.root, std::vector<QString>{QStringLiteral("DCIM")});
    // A sorted copy, since the order of the listing is not under test.
    std::vector<QString> dcim = seen.dcim;
    std::sort(dcim.begin(), dcim.end());
    EXPECT_EQ(dcim, (std::vector<QString>{QStringLiteral("large.bin"), QStringLiteral("lookalike.bin"),
                                          QStringLiteral("small.txt")}));
    const QByteArray largeContent = Support::VirtualFolder::pattern(large);
    EXPECT_TRUE(seen.downloads.at(QStringLiteral("large.bin")) == Bytes(largeContent.begin(), largeContent.end()));
    EXPECT_EQ(seen.downloads.at(QStringLiteral("small.txt")), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(seen.downloads.at(QStringLiteral("lookalike.bin")), lookalike);
    const QByteArray uploaded = phone.folder.read(QStringLiteral("DCIM/up.bin"));
    EXPECT_TRUE(Bytes(uploaded.begin(), uploaded.end()) == upload);
    EXPECT_EQ(phone.folder.read(QStringLiteral("DCIM/up.txt")), QByteArray("abc"));

    // The large objects moved in pieces, the small ones whole.
    const auto codes = phone.device->trace().commandCodes();
    const auto count = [&](MTPOperation operation) {
        return std::count(codes.begin(), codes.end(), Ferrolan::rawValue(operation));
    };
    EXPECT_EQ(count(MTPOperation::sendPartialObject), 1);
    EXPECT_EQ(count(MTPOperation::getPartialObject64), 4); // large in two, each small one in one
    // One GetDeviceInfo and one OpenSession in the whole test: the transfers reused the session
    // opened at connection.
    EXPECT_EQ(count(MTPOperation::getDeviceInfo), 1);
    EXPECT_EQ(count(MTPOperation::openSession), 1);
    device->disconnect();
    ASSERT_TRUE(spinUntil([&] { return !phone.device->sessionOpen(); }));
}
