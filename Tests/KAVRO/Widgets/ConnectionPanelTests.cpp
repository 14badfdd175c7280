/*
 * Checks that ConnectionPanel shows the right title, message, symbol and buttons for each phase a
 * DeviceModel reaches after a connection attempt. The model is fed by a fake back end whose direct
 * and photo-import attempts can be made to fail with a chosen exception or to wait on a gate. Each
 * test sets those failures, runs an attempt, then finds panel children by object name and checks
 * their text and visibility. The fixture builds the back end, then the model, then the panel, and
 * its destructor lets any waiting attempt finish before they are torn down.
 */
#include "Support/QtPrinters.h"

#include "KAVRO/Device/DeviceModel.h"
#include "KAVRO/Widgets/ConnectionPanel.h"

#include "Ferrolan/MTPError.h"
#include "Ferrolan/USBHolder.h"
#include "Support/FakeBackend.h"
#include "Support/ModelFacilities.h"
#include "Support/SpinUntil.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace KAVRO;
using Ferrolan::MTPError;
using Ferrolan::USBHolder;
using Phase = DevicePhase;

namespace {

// Busy-interface holders; in the cases below the camera daemon alone yields blocked, naming the
// app, when a running application is listed, and blockedByPhotoImport when none is.
const USBHolder cameraDaemon{501, QStringLiteral("ptpcamerad"), std::nullopt};
const USBHolder gvfs{4242, QStringLiteral("gvfsd-mtp"), std::nullopt};

// The fake device, with connection attempts that fail or wait as the test says.
class PanelBackend : public Support::FakeBackend {
public:
    std::exception_ptr connectFailure; // every direct attempt fails with it while set
    std::exception_ptr routeFailure;   // every photo-import attempt fails with it while set
    std::optional<Completion<>> gate;  // direct attempts wait here while set
    // Counts direct attempts, including one still waiting at the gate, so a test can see that a
    // click really started a new attempt.
    int attempts = 0;
    int routeAttempts = 0;

    Task<DeviceConnection> connect(std::optional<std::uint32_t>) override
    {
        ++attempts;
        if (gate) {
            // Awaits a local copy rather than the optional's contents, so the awaited object stays
            // alive even if a test resets gate meanwhile.
            const Completion<> waiting = *gate;
            co_await waiting;
        }
        co_await Delay(0);
        if (connectFailure)
            std::rethrow_exception(connectFailure);
        // Success builds a connection whose location matches the one the fixture's USB list
        // reports.
        co_return co_await device();
    }

    Task<DeviceConnection> connectThroughImageCapture(std::uint32_t, double) override
    {
        ++routeAttempts;
        co_await Delay(0);
        if (routeFailure)
            std::rethrow_exception(routeFailure);
        co_return co_await device();
    }

private:
    // Builds the connection from the fake's storages, with the same location and product name the
    // model's device list gives.
    Task<DeviceConnection> device()
    {
        std::vector<Ferrolan::MTPStorage> found = co_await storages();
        DeviceConnection connection;
        connection.info.locationID = phoneLocation;
        connection.info.productName = QStringLiteral("Pixel");
        connection.storages = std::move(found);
        co_return connection;
    }

public:
    // Shared by the back end and the fixture's USB enumeration, so the connected device and the
    // listed one agree.
    static constexpr std::uint32_t phoneLocation = 0x14100000;
};

// Wraps an interface-busy MTPError naming the given holders, ready to be set as a failure.
std::exception_ptr busy(std::vector<USBHolder> holders)
{
    return std::make_exception_ptr(MTPError::interfaceBusy(std::move(holders), nullptr));
}

class Panel : public ::testing::Test {
protected:
    // Shown so that isVisibleTo reflects the panel's real layout.
    Panel()
    {
        panel.resize(640, 480);
        panel.show();
    }

    // Resolving the gate lets a waiting attempt finish, and spinning until the model leaves
    // loading keeps that coroutine from outliving the back end and model.
    ~Panel() override
    {
        if (backend->gate)
            backend->gate->resolve();
        Support::spinUntil([&] { return !model.phase().is(Phase::Case::loading); });
        Support::drainEvents();
    }

    // One quiet attempt, as the poll makes, that ends as the back end says.
    void attempt()
    {
        // Draining afterwards lets the panel apply the phase change before the test reads its
        // widgets.
        runUntilDone(model.connect(true));
        Support::drainEvents();
    }

    // Defaults to QLabel since most checked parts are labels; a missing name is reported with that
    // name.
    template <typename T = QLabel>
    T* part(const char* name) const
    {
        T* found = panel.findChild<T*>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Visibility relative to the panel, so a widget hidden by the panel itself counts as not
    // shown.
    bool shows(const char* name) const { return part<QWidget>(name)->isVisibleTo(&panel); }

    Support::ModelFacilities facilities;
    std::shared_ptr<PanelBackend> backend = std::make_shared<PanelBackend>();
    // Enumeration reports one phone at phoneLocation, the same device the back end connects to.
    DeviceModel model{backend, [] {
                          Ferrolan::USBDeviceInfo phone;
                          phone.locationID = PanelBackend::phoneLocation;
                          phone.productName = QStringLiteral("Pixel");
                          return std::vector<Ferrolan::USBDeviceInfo>{phone};
                      }};
    ConnectionPanel panel{model};
};

// One row per phase; failure is a factory so each run gets its own exception, and connectAnyway
// also gives the expected visibility of the photo-import explanation.
struct PhaseCase {
    const char* name;
    std::function<std::exception_ptr()> failure;
    std::vector<Platform::RunningApplications::Application> applications;
    Phase::Case phase;
    const char* title;
    bool tryAgain;
    bool connectAnyway;
};

class PanelPhases : public Panel, public ::testing::WithParamInterface<PhaseCase> {};

} // namespace

TEST_P(PanelPhases, ShowTheTextAndActionOfThePhase)
{
    // Running applications are set before the attempt so the model can name the app behind a
    // camera-daemon hold.
    facilities.applications.set(GetParam().applications);
    backend->connectFailure = GetParam().failure();
    attempt();

    // Asserting the phase first stops the test with the phase's description instead of a cascade
    // of widget mismatches.
    ASSERT_EQ(model.phase().kind(), GetParam().phase) << model.phase().description().toStdString();
    EXPECT_EQ(part("panelTitle")->text(), QString::fromUtf8(GetParam().title));
    EXPECT_TRUE(shows("panelTitle"));
    // Plain text keeps markup in holder names and errors literal, as the "<i>tool</i>" case
    // expects in its title.
    EXPECT_EQ(part("panelTitle")->textFormat(), Qt::PlainText);
    EXPECT_EQ(part("panelMessage")->textFormat(), Qt::PlainText);
    EXPECT_TRUE(shows("panelMessage"));
    EXPECT_FALSE(shows("progressLabel"));
    // The symbol at the size the design gives it, whatever the icon theme has.
    EXPECT_TRUE(shows("panelSymbol"));
    EXPECT_EQ(part("panelSymbol")->pixmap().deviceIndependentSize(), QSizeF(52, 52));
    EXPECT_EQ(shows("tryAgain"), GetParam().tryAgain);
    EXPECT_EQ(shows("connectAnyway"), GetParam().connectAnyway);
    EXPECT_EQ(shows("photoImportExplanation"), GetParam().connectAnyway);
    EXPECT_FALSE(shows("photoImportProblem"));
}

// The case name becomes the test name, so a failing row is reported by phase.
INSTANTIATE_TEST_SUITE_P(
    Widgets, PanelPhases,
    ::testing::Values(
        PhaseCase{"searching", [] { return std::make_exception_ptr(MTPError::noDevice()); }, {}, Phase::Case::searching,
                  "No Android device found", false, false},
        PhaseCase{"failed", [] { return std::make_exception_ptr(MTPError::usb(QStringLiteral("Cable <b>gone</b>"))); },
                  {}, Phase::Case::failed, "Can't access device storage", true, false},
        PhaseCase{"blockedByOthers", [] { return busy({gvfs}); }, {}, Phase::Case::blocked,
                  "This device is in use by gvfsd-mtp", false, false},
        PhaseCase{"blockedByAMarkupName", [] { return busy({{7, QStringLiteral("<i>tool</i>"), std::nullopt}}); }, {},
                  Phase::Case::blocked, "This device is in use by <i>tool</i>", false, false},
        PhaseCase{"blockedViaCameraDaemon", [] { return busy({cameraDaemon}); },
                  {{77, std::string("com.apple.Photos"), "Photos"}}, Phase::Case::blocked,
                  "This device is in use by Photos", false, true},
        PhaseCase{"blockedByPhotoImport", [] { return busy({cameraDaemon}); }, {}, Phase::Case::blockedByPhotoImport,
                  "This device is in use by the system\u2019s photo import", false, true}),
    [](const ::testing::TestParamInfo<PhaseCase>& info) { return std::string(info.param.name); });

TEST_F(Panel, AFailureMessageIsShownAsTheErrorGaveIt)
{
    // Markup and a "%1" placeholder must survive untouched, showing no markup rendering and no
    // argument substitution happen on the way.
    backend->connectFailure = std::make_exception_ptr(MTPError::usb(QStringLiteral("Kabel <b>weg</b> %1")));
    attempt();
    ASSERT_TRUE(model.phase().is(Phase::Case::failed));
    EXPECT_EQ(part("panelMessage")->text(), model.phase().message());
    EXPECT_TRUE(part("panelMessage")->text().contains(QStringLiteral("Kabel <b>weg</b> %1")));
}

TEST_F(Panel, TryAgainStartsAVisibleAttempt)
{
    backend->connectFailure = std::make_exception_ptr(MTPError::usb(QStringLiteral("Cable gone")));
    attempt();
    ASSERT_TRUE(shows("tryAgain"));

    // The gate holds the click's attempt in loading so the progress view can be checked while it
    // runs.
    backend->gate.emplace();
    backend->connectFailure = nullptr;
    QTest::mouseClick(part<QPushButton>("tryAgain"), Qt::LeftButton);
    EXPECT_TRUE(model.phase().is(Phase::Case::loading));
    EXPECT_TRUE(shows("progressLabel"));
    EXPECT_EQ(part("progressLabel")->text(), QString::fromUtf8("Connecting\u2026"));
    EXPECT_FALSE(shows("panelTitle"));
    EXPECT_FALSE(shows("tryAgain"));

    // The button returned at once; the attempt runs on in the event loop.
    ASSERT_TRUE(Support::spinUntil([&] { return backend->attempts == 2; }));
    // Attempt two is the click's, after the quiet one; once released it succeeds since the failure
    // was cleared.
    backend->gate->resolve();
    ASSERT_TRUE(Support::spinUntil([&] { return model.phase().is(Phase::Case::ready); }));
    // Cleared so the fixture's destructor has no gate left to resolve.
    backend->gate.reset();
}

TEST_F(Panel, ConnectAnywayShowsItsFailureUntilAnAdoptionClearsIt)
{
    facilities.applications.set({{77, std::string("com.apple.Photos"), "Photos"}});
    backend->connectFailure = busy({cameraDaemon});
    attempt();
    ASSERT_TRUE(shows("connectAnyway"));
    EXPECT_EQ(part("photoImportExplanation")->text(), photoImportExplanation());

    // Makes the image-capture route fail, so Connect anyway ends back in blocked with a
    // photo-import problem recorded.
    backend->routeFailure = std::make_exception_ptr(MTPError::usb(QStringLiteral("Route <refused>")));
    QTest::mouseClick(part<QPushButton>("connectAnyway"), Qt::LeftButton);
    ASSERT_TRUE(Support::spinUntil([&] { return model.phase().is(Phase::Case::blocked); }));
    Support::drainEvents();
    EXPECT_EQ(backend->routeAttempts, 1);
    ASSERT_TRUE(model.photoImportProblem());
    EXPECT_TRUE(shows("photoImportProblem"));
    EXPECT_EQ(part("photoImportProblem")->text(), *model.photoImportProblem());
    EXPECT_EQ(part("photoImportProblem")->textFormat(), Qt::PlainText);

    // Still blocked: the failure stays under the offer.
    attempt();
    EXPECT_TRUE(shows("photoImportProblem"));

    // A succeeding route brings the model to ready and clears the recorded problem, counted as the
    // second route attempt.
    backend->routeFailure = nullptr;
    QTest::mouseClick(part<QPushButton>("connectAnyway"), Qt::LeftButton);
    ASSERT_TRUE(Support::spinUntil([&] { return model.phase().is(Phase::Case::ready); }));
    Support::drainEvents();
    EXPECT_EQ(backend->routeAttempts, 2);
    EXPECT_FALSE(model.photoImportProblem());
    EXPECT_FALSE(shows("photoImportProblem"));
}
