/*
 * Tests three platform services. LinuxAppLauncher reports through its callback either a failure
 * message or none when the program was started. LinuxMatchEventSource turns interface paths into
 * registry IDs taken from the installed USB registry, and hands them over only through the event
 * loop. VirtualLoginItemService steps through registration states and scripted failures while
 * counting each call.
 */
#include "Support/QtPrinters.h"

#include "Platform/AppLaunch/LinuxAppLauncher.h"
#include "Platform/LoginItems/VirtualLoginItemService.h"
#include "Platform/MatchEvents/LinuxMatchEventSource.h"
#include "VirtualPhone/USB/VirtualUSBRegistry.h"

#include "Support/ScopedCurrent.h"
#include "Support/SpinUntil.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using Platform::LinuxAppLauncher;
using Platform::LinuxMatchEventSource;
using Platform::LoginItemError;
using Platform::VirtualLoginItemService;
using Platform::VirtualUSBRegistry;
using Status = Platform::LoginItemService::Status;

namespace {

// The outer optional stays empty if open returns before calling back; the inner one holds the
// failure text, or none on success. The ASSERTs below therefore need the callback to run before
// open returns.
std::optional<std::optional<std::string>> openWith(LinuxAppLauncher& launcher, const QString& app)
{
    std::optional<std::optional<std::string>> answer;
    launcher.open(app.toStdString(), [&answer](std::optional<std::string> failure) { answer = std::move(failure); });
    return answer;
}

TEST(LinuxAppLauncher, StartsTheProgramAndSaysWhyWhenItCannot)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString marker = temp.filePath(QStringLiteral("started"));
    const QString app = temp.filePath(QStringLiteral("kavro"));
    QFile program(app);
    ASSERT_TRUE(program.open(QIODevice::WriteOnly));
    // The script touches a marker file, so the test can see that the program actually ran and not
    // merely that open accepted it.
    program.write(QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(marker).toUtf8());
    program.close();
    LinuxAppLauncher launcher;

    // Not yet executable.
    const auto refused = openWith(launcher, app);
    // The file was written without an execute bit, and the message must name its path.
    ASSERT_TRUE(refused && *refused);
    EXPECT_NE(refused->value().find(app.toStdString()), std::string::npos) << refused->value();

    const auto missing = openWith(launcher, temp.filePath(QStringLiteral("missing")));
    ASSERT_TRUE(missing && *missing);
    EXPECT_NE(missing->value().find("does not exist"), std::string::npos) << missing->value();

    ASSERT_TRUE(program.setPermissions(program.permissions() | QFileDevice::ExeOwner));
    // Success is reported at once, but the program runs on its own, so the marker is awaited by
    // turning the event loop.
    const auto started = openWith(launcher, app);
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, std::nullopt);
    EXPECT_TRUE(Support::spinUntil([&] { return QFileInfo::exists(marker); }));
}

TEST(LinuxMatchEventSource, HandsOverEachInterfaceNameAsItsRegistryIDThroughTheEventLoop)
{
    VirtualUSBRegistry registry;
    // The source below looks up the paths in the virtual registry installed for the length of this
    // test.
    const Support::ScopedCurrent<Platform::USBRegistry> installed(registry);
    VirtualUSBRegistry::Device device;
    device.interfaces = {VirtualUSBRegistry::Interface::mtp(0), VirtualUSBRegistry::Interface::stillImage(1)};
    registry.plug(std::move(device), 0x01200000);
    const std::vector<Platform::USBEntry> interfaces = registry.interfaces();
    ASSERT_EQ(interfaces.size(), 2u);

    // The order is second interface, an unknown path, then first interface. The unknown "9-9:1.0"
    // yields ID 0, and the IDs keep the order of the list.
    LinuxMatchEventSource source({interfaces[1].path, "9-9:1.0", interfaces[0].path});
    std::vector<std::uint64_t> received;
    source.start([&received](std::uint64_t id) { received.push_back(id); });
    // start delivers nothing by itself; the IDs arrive only when the events are drained.
    EXPECT_TRUE(received.empty());
    Support::drainEvents();
    EXPECT_EQ(received, (std::vector<std::uint64_t>{interfaces[1].registryID, 0, interfaces[0].registryID}));
}

TEST(VirtualLoginItemService, WalksThroughRegistrationApprovalAndFailures)
{
    VirtualLoginItemService service;
    // While approval is required, registering leaves the item waiting until approve is called.
    service.setRequiresApproval(true);
    service.registerItem();
    EXPECT_EQ(service.status(), Status::requiresApproval);
    service.approve();
    EXPECT_EQ(service.status(), Status::enabled);

    service.failUnregister("denied");
    // The scripted failure affects only the next unregister and leaves the status enabled; the
    // call after it goes through.
    EXPECT_THROW(service.unregisterItem(), LoginItemError);
    EXPECT_EQ(service.status(), Status::enabled);
    service.unregisterItem();
    EXPECT_EQ(service.status(), Status::notRegistered);

    service.setHelperMissing(true);
    EXPECT_THROW(service.registerItem(), LoginItemError);
    EXPECT_EQ(service.status(), Status::notFound);
    // The failed register call with the helper missing is counted too, which makes two.
    EXPECT_EQ(service.count(VirtualLoginItemService::Call::registerItem), 2);
}

} // namespace
