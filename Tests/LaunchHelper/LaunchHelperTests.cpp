/*
 * Tests a launch helper that, once started, takes USB match events, looks each registry ID up in a
 * virtual registry, opens the app for MTP-like interfaces and asks to end 12 s after its start or
 * its latest event. The fixture makes each fake platform service current for its own lifetime and
 * captures the "LaunchHelper" log category. Its exit callback records the virtual time of each end
 * request. Tests move time only through clock.advance, so every deadline can be hit to the
 * millisecond. The helper is declared last, so it is built after all fakes are installed and
 * destroyed before any is removed.
 */
#include "Support/QtPrinters.h"

#include "KAVROLaunchHelper/LaunchHelper.h"

#include "Platform/AppLaunch/VirtualAppLauncher.h"
#include "Platform/Clock/VirtualClock.h"
#include "Platform/MatchEvents/VirtualMatchEventSource.h"
#include "Support/LogCapture.h"
#include "Support/ScopedCurrent.h"
#include "Support/SpinUntil.h"
#include "VirtualPhone/USB/VirtualUSBRegistry.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using KAVROLaunchHelper::LaunchHelper;
using Platform::VirtualAppLauncher;
using Platform::VirtualClock;
using Platform::VirtualMatchEventSource;
using Platform::VirtualUSBRegistry;
using Record = Support::LogCapture::Record;
using namespace std::chrono_literals;

namespace {

const QString app = QStringLiteral("/opt/kavro/bin/kavro");
// Location used for plug, update and unplug; each test plugs at most one device, so every registry
// call targets the same one.
constexpr std::uint32_t port = 0x01300000;

const Record openingLine{QtInfoMsg, QStringLiteral("MTP interface appeared, opening KAVRO")};

// The registry ID is part of the message, so the expected record must use the ID that plug
// returned.
Record noNameYet(std::uint64_t id)
{
    return {QtDebugMsg, QStringLiteral("registry entry %1 has no name yet, checking again shortly").arg(id)};
}

Record notMTP(std::uint64_t id)
{
    return {QtDebugMsg, QStringLiteral("registry entry %1 is not an MTP interface").arg(id)};
}

// An interface numbered 0 with the given class triple and name; std::nullopt stands for a name the
// registry never reports, unlike an empty string.
VirtualUSBRegistry::Interface interface(std::int64_t interfaceClass, std::int64_t subClass, std::int64_t protocol,
                                        std::optional<std::string> name)
{
    VirtualUSBRegistry::Interface result;
    result.interfaceClass = interfaceClass;
    result.subClass = subClass;
    result.protocolID = protocol;
    result.number = 0;
    result.name = std::move(name);
    return result;
}

class LaunchHelperTest : public ::testing::Test {
protected:
    // Plugs a device with that one interface in and gives the interface's registry ID.
    std::uint64_t plug(VirtualUSBRegistry::Interface only)
    {
        VirtualUSBRegistry::Device device;
        device.vendorID = 0x18d1;
        device.productID = 0x4ee1;
        device.interfaces = {std::move(only)};
        registry.plug(std::move(device), port);
        // The registry is empty before this call, so the new interface is the first one listed.
        return registry.interfaces().at(0).registryID;
    }

    // The seconds since the start at which the helper asked to end, and with what.
    std::vector<std::pair<double, int>> exits;

    VirtualClock clock;
    VirtualUSBRegistry registry;
    VirtualAppLauncher launcher;
    VirtualMatchEventSource events;
    // Each ScopedCurrent makes its fake the current platform service until the fixture is
    // destroyed.
    Support::ScopedCurrent<Platform::Clock> installedClock{clock};
    Support::ScopedCurrent<Platform::USBRegistry> installedRegistry{registry};
    Support::ScopedCurrent<Platform::AppLauncher> installedLauncher{launcher};
    Support::ScopedCurrent<Platform::MatchEventSource> installedEvents{events};
    Support::LogCapture log{"LaunchHelper"};
    // The exit time is turned into seconds as a double, so an end at 12 s is recorded as {12.0,
    // status}.
    LaunchHelper helper{app, [this](int status) {
                            exits.emplace_back(std::chrono::duration<double>(clock.now()).count(), status);
                        }};
};

TEST_F(LaunchHelperTest, WithoutAnEventEndsWithStatusZeroTwelveSecondsAfterItsStart)
{
    helper.start();
    // Stopping at 11.999 and then stepping 0.001 pins the deadline to exactly 12.0, neither
    // earlier nor later.
    clock.advance(11.999);
    EXPECT_TRUE(exits.empty());
    clock.advance(0.001);
    EXPECT_EQ(exits, (std::vector<std::pair<double, int>>{{12.0, 0}}));
    EXPECT_TRUE(launcher.requests().empty());
    EXPECT_TRUE(log.records().empty());
}

// Events come at 1 s and 4 s; the second one opens nothing new but restarts the 12 s wait, so the
// end comes at 4 + 12 = 16.0.
TEST_F(LaunchHelperTest, TwoMTPEventsOpenTheAppOnceAndItEndsTwelveSecondsAfterTheLast)
{
    const std::uint64_t id = plug(VirtualUSBRegistry::Interface::mtp());
    helper.start();
    clock.advance(1.0);
    events.send(id);
    clock.advance(3.0);
    events.send(id);
    EXPECT_EQ(launcher.requests(), std::vector<std::string>{app.toStdString()});
    EXPECT_EQ(log.records(), std::vector<Record>{openingLine});

    clock.advance(11.999);
    EXPECT_TRUE(exits.empty());
    clock.advance(0.001);
    EXPECT_EQ(exits, (std::vector<std::pair<double, int>>{{16.0, 0}}));
}

// An event sent before start is not handled inside start itself; it is handled only once pending
// Qt events are drained.
TEST_F(LaunchHelperTest, EventsThatCausedTheStartArriveThroughTheEventLoop)
{
    const std::uint64_t id = plug(VirtualUSBRegistry::Interface::mtp());
    events.send(id);
    helper.start();
    EXPECT_TRUE(launcher.requests().empty());
    Support::drainEvents();
    EXPECT_EQ(launcher.requests().size(), 1u);
}

// Each interface kind: whether the app opens and what is logged, after the
// retry too, for an event at the start.
struct InterfaceCase {
    const char* name;
    VirtualUSBRegistry::Interface interface;
    bool opens;
    int lines; // 0: none; 1: "is not an MTP interface"; 2: "has no name yet", then that
    friend void PrintTo(const InterfaceCase& row, std::ostream* out) { *out << row.name; }
};

class LaunchHelperInterfaces : public LaunchHelperTest, public ::testing::WithParamInterface<InterfaceCase> {};

// Advancing 12 s covers both the one-second retry for unnamed interfaces and the end, so the
// expected records include the retry's line.
TEST_P(LaunchHelperInterfaces, OpenTheAppOnlyForMTPInterfaces)
{
    const InterfaceCase& row = GetParam();
    const std::uint64_t id = plug(row.interface);
    helper.start();
    events.send(id);
    clock.advance(12.0);

    EXPECT_EQ(launcher.requests().size(), row.opens ? 1u : 0u);
    std::vector<Record> expected;
    if (row.opens)
        expected.push_back(openingLine);
    if (row.lines == 2)
        expected.push_back(noNameYet(id));
    if (row.lines >= 1)
        expected.push_back(notMTP(id));
    EXPECT_EQ(log.records(), expected);
    EXPECT_EQ(exits.size(), 1u);
}

// Class 6 interfaces open whatever their name; other classes open only when the name contains
// "MTP" in capitals, so "mtp" does not count. An empty name is treated like a missing one and
// checked again.
INSTANTIATE_TEST_SUITE_P(
    Rows, LaunchHelperInterfaces,
    ::testing::Values(InterfaceCase{"AndroidMTP", VirtualUSBRegistry::Interface::mtp(), true, 0},
                      InterfaceCase{"StillImageWithoutName", VirtualUSBRegistry::Interface::stillImage(), true, 0},
                      InterfaceCase{"StillImageNamedOtherwise", interface(6, 1, 1, "PTP"), true, 0},
                      InterfaceCase{"VendorNamedWithMTPInside", interface(255, 66, 1, "Xiaomi MTP Device"), true, 0},
                      InterfaceCase{"LowercaseMtp", interface(255, 255, 0, "mtp"), false, 1},
                      InterfaceCase{"NamedOtherInterface", interface(255, 66, 1, "ADB Interface"), false, 1},
                      InterfaceCase{"NeverNamed", interface(255, 255, 0, std::nullopt), false, 2},
                      InterfaceCase{"EmptyName", interface(8, 6, 80, ""), false, 2}),
    [](const ::testing::TestParamInfo<InterfaceCase>& info) { return std::string(info.param.name); });

// Event at 2 s, retry at 3 s, which now finds the name set by update; the end is still 2 + 12 = 14
// s, reached at 3 + 10.999 + 0.001.
TEST_F(LaunchHelperTest, AnUnnamedInterfaceIsLookedAtAgainAfterOneSecond)
{
    const std::uint64_t id = plug(interface(255, 255, 0, std::nullopt));
    helper.start();
    clock.advance(2.0);
    events.send(id);
    EXPECT_EQ(log.records(), std::vector<Record>{noNameYet(id)});

    registry.update(port, [](VirtualUSBRegistry::Device& device) { device.interfaces[0].name = "MTP"; });
    clock.advance(0.999);
    EXPECT_TRUE(launcher.requests().empty());
    clock.advance(0.001);
    EXPECT_EQ(launcher.requests().size(), 1u);
    EXPECT_EQ(log.records(), (std::vector<Record>{noNameYet(id), openingLine}));

    // The retry is no event: the helper still ends 12 s after the event.
    clock.advance(10.999);
    EXPECT_TRUE(exits.empty());
    clock.advance(0.001);
    EXPECT_EQ(exits.size(), 1u);
}

// Events at 6, 12 and 18 s name ID 0, an unknown ID and the plugged interface. Each event pushes
// the end back, so it falls at 18 + 12 = 30 s. Unknown IDs log nothing, and the retry after unplug
// logs nothing more.
TEST_F(LaunchHelperTest, EventsForNoInterfaceOnlyKeepTheHelperAlive)
{
    const std::uint64_t id = plug(interface(255, 255, 0, std::nullopt));
    helper.start();
    clock.advance(6.0);
    events.send(0);
    clock.advance(6.0);
    events.send(id + 1000);
    clock.advance(6.0);
    events.send(id);
    registry.unplug(port); // gone before the second look
    clock.advance(11.999);

    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(launcher.requests().empty());
    EXPECT_EQ(log.records(), std::vector<Record>{noNameYet(id)});
    clock.advance(0.001);
    EXPECT_EQ(exits, (std::vector<std::pair<double, int>>{{30.0, 0}}));
}

// failNext makes only the next launch fail; the failure is logged at critical level right after
// the opening line.
TEST_F(LaunchHelperTest, AFailedOpenAllowsALaterOne)
{
    const std::uint64_t id = plug(VirtualUSBRegistry::Interface::mtp());
    launcher.failNext("The program does not exist.");
    helper.start();
    events.send(id);
    EXPECT_EQ(log.records(),
              (std::vector<Record>{openingLine,
                                   {QtCriticalMsg, QStringLiteral("could not open /opt/kavro/bin/kavro: "
                                                                  "The program does not exist.")}}));
    // isOpened is read only after pending events are handled, so the failed open has been fully
    // taken into account first.
    Support::drainEvents();
    EXPECT_FALSE(helper.isOpened());

    // Two more events give exactly one more launch request; the log then holds the opening line
    // twice plus the critical record.
    events.send(id);
    events.send(id);
    EXPECT_EQ(launcher.requests().size(), 2u);
    EXPECT_TRUE(helper.isOpened());
    EXPECT_EQ(log.records().size(), 3u);
}

// appPathBeside follows a link to the helper and puts "kavro" beside the file it resolves to. The
// expected path is built from canonicalPath because the temporary directory may itself sit behind
// a link.
TEST(LaunchHelperApp, IsTheProgramBesideTheHelperWithItsLinksResolved)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QDir root(temp.path());
    ASSERT_TRUE(root.mkpath(QStringLiteral("build/bin")));
    ASSERT_TRUE(root.mkpath(QStringLiteral("elsewhere")));
    QFile program(root.filePath(QStringLiteral("build/bin/kavro-launch-helper")));
    ASSERT_TRUE(program.open(QIODevice::WriteOnly));
    program.close();
    const QString link = root.filePath(QStringLiteral("elsewhere/kavro-launch-helper"));
    ASSERT_TRUE(QFile::link(program.fileName(), link));

    const QString expected = QDir(root.canonicalPath()).filePath(QStringLiteral("build/bin/kavro"));
    EXPECT_EQ(LaunchHelper::appPathBeside(link), expected);
    EXPECT_EQ(LaunchHelper::appPathBeside(program.fileName()), expected);
}

} // namespace
