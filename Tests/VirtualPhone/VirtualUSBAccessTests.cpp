/*
 * Tests the virtual USB registry and its two front ends, interface access and host access, on a
 * bus where one plugged device carries an MTP interface at index 0 and a still-image interface at
 * index 1. The cases cover which interface reaches the MTP device, endpoint descriptors taken from
 * the packet size, and how long a claim lasts across close, pipe release, destroy and
 * re-enumeration. They also cover how user clients are reported and how queued wire faults are
 * used up.
 */
#include "VirtualPhone/USB/VirtualUSBHostAccess.h"
#include "VirtualPhone/USB/VirtualUSBInterfaceAccess.h"
#include "VirtualPhone/USB/VirtualUSBRegistry.h"
#include "VirtualPhone/VirtualMTPDevice.h"

#include "Support/VirtualContainer.h"
#include "Support/VirtualPhone.h"

#include <gtest/gtest.h>

using Platform::USBEndpointDescriptor;
using Platform::USBEntry;
using Platform::USBStatus;
using Platform::VirtualUSBRegistry;

namespace {

// The location the device is plugged at, later passed to reenumerate and update to address the
// same device.
constexpr std::uint32_t port = 0x02300000;

// Both accessors hold the registry, which is declared before them and so is built first. The
// constructor body plugs the device only after all members exist, wiring both interfaces to
// phone.device.
struct Bus {
    Bus()
    {
        VirtualUSBRegistry::Device device;
        device.interfaces = {VirtualUSBRegistry::Interface::mtp(0), VirtualUSBRegistry::Interface::stillImage(1)};
        device.mtpDevice = phone.device;
        registry.plug(device, port);
    }
    // Uses at, so an index past the plugged interfaces throws instead of returning a stale entry.
    USBEntry interface(std::size_t index) const { return registry.interfaces().at(index); }

    Support::VirtualPhone phone;
    VirtualUSBRegistry registry;
    Platform::VirtualUSBInterfaceAccess interfaceAccess{registry};
    Platform::VirtualUSBHostAccess hostAccess{registry};
};

} // namespace

TEST(VirtualUSBAccess, TheMTPDeviceAnswersOnlyOnItsInterface)
{
    Bus bus;
    EXPECT_TRUE(bus.registry.carriesMTPDevice(bus.interface(0)));
    EXPECT_FALSE(bus.registry.carriesMTPDevice(bus.interface(1)));
    // Interface 1 carries no MTP device, so opening it through either front end reports notFound.
    EXPECT_EQ(bus.interfaceAccess.open(bus.interface(1), true).status.kind, USBStatus::Kind::notFound);
    EXPECT_EQ(bus.hostAccess.createInterface(bus.interface(1), 0).status.kind, USBStatus::Kind::notFound);
}

TEST(VirtualUSBAccess, DefaultEndpointsFollowTheDevicesPacketSize)
{
    Platform::VirtualDeviceConfig config;
    config.maxPacketSize = 64;
    Support::VirtualPhone phone(config);
    VirtualUSBRegistry registry;
    VirtualUSBRegistry::Device device;
    device.interfaces = {VirtualUSBRegistry::Interface::mtp(0)};
    device.mtpDevice = phone.device;
    registry.plug(device, port);
    Platform::VirtualUSBHostAccess access(registry);
    const auto created = access.createInterface(registry.interfaces().front(), 0);
    ASSERT_NE(created.interface, nullptr);
    // The endpoints are bulk-in 0x81, bulk-out 0x02 and interrupt-in 0x83, each with the
    // configured 64-byte packet size; only the interrupt endpoint has the nonzero last field, 6.
    EXPECT_EQ(created.interface->endpointDescriptors(),
              (std::vector<USBEndpointDescriptor>{{0x81, 0x02, 64, 0}, {0x02, 0x02, 64, 0}, {0x83, 0x03, 64, 6}}));
    EXPECT_EQ(created.interface->interfaceDescriptor().interfaceClass, 255);
    EXPECT_EQ(created.interface->interfaceDescriptor().endpointCount, 3);
}

TEST(VirtualUSBAccess, AClaimLastsUntilCloseOrANewEnumeration)
{
    Bus bus;
    auto first = bus.interfaceAccess.open(bus.interface(0), true);
    ASSERT_NE(first.interface, nullptr);
    // The open with true holds a claim, so a second creation reports busy until that interface is
    // closed.
    EXPECT_EQ(bus.hostAccess.createInterface(bus.interface(0), 2).status.kind, USBStatus::Kind::busy);
    first.interface->close();
    EXPECT_FALSE(bus.registry.isClaimed(bus.interface(0)));

    auto second = bus.hostAccess.createInterface(bus.interface(0), 2);
    ASSERT_NE(second.interface, nullptr);
    EXPECT_TRUE(bus.registry.isClaimed(bus.interface(0)));
    // Re-enumeration drops the claim, and the interface object created before it then answers
    // noDevice.
    bus.registry.reenumerate(port);
    EXPECT_FALSE(bus.registry.isClaimed(bus.interface(0)));
    // The old interface object now talks to a device that has gone.
    std::array<std::uint8_t, 6> data{};
    EXPECT_EQ(second.interface->sendDeviceRequest({0x21, 0x64, 0, 0}, data, 2.0).status.kind, USBStatus::Kind::noDevice);
}

TEST(VirtualUSBAccess, PipesOutliveAReleasedInterfaceButNotADestroyedOne)
{
    Bus bus;
    auto created = bus.hostAccess.createInterface(bus.interface(0), 0);
    // A copied pipe keeps the claim alive after its interface is released, and it can still send.
    // Dropping the last pipe releases the claim.
    auto pipe = created.interface->copyPipe(0x02).pipe;
    ASSERT_NE(pipe, nullptr);
    created.interface.reset();
    EXPECT_TRUE(bus.registry.isClaimed(bus.interface(0)));
    Ferrolan::Bytes command = Support::VirtualContainer::command(Ferrolan::MTPOperation::getDeviceInfo, 1);
    EXPECT_TRUE(pipe->sendIORequest(command, 1.0).status.ok());
    pipe.reset();
    EXPECT_FALSE(bus.registry.isClaimed(bus.interface(0)));

    created = bus.hostAccess.createInterface(bus.interface(0), 0);
    pipe = created.interface->copyPipe(0x02).pipe;
    // Destroying the interface, unlike releasing it, makes pipes already copied and any new
    // copyPipe report noDevice.
    created.interface->destroy();
    EXPECT_EQ(pipe->sendIORequest(command, 1.0).status.kind, USBStatus::Kind::noDevice);
    EXPECT_EQ(created.interface->copyPipe(0x81).status.kind, USBStatus::Kind::noDevice);
}

TEST(VirtualUSBAccess, TheMTPInterfaceNamesTheHoldersOfTheDevicesFaults)
{
    Bus bus;
    bus.registry.update(port, [](VirtualUSBRegistry::Device& device) {
        device.interfaces[0].userClients = {"pid 7, gphoto2"};
    });
    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) {
        faults.holders = {{4242, "gvfsd-mtp", std::nullopt}};
    });
    // The MTP interface lists its own configured clients followed by each fault holder formatted
    // as "pid N, name"; interface 1 lists none.
    EXPECT_EQ(bus.registry.userClients(bus.interface(0)),
              (std::vector<std::string>{"pid 7, gphoto2", "pid 4242, gvfsd-mtp"}));
    EXPECT_TRUE(bus.registry.userClients(bus.interface(1)).empty());
}

TEST(VirtualUSBAccess, WireFaultsAreUsedUpInOrder)
{
    Bus bus;
    bus.registry.update(port, [](VirtualUSBRegistry::Device& device) {
        // writeLimits are consumed one per write. The first write moves 3 of the 12-byte command,
        // the second moves 0 and the third sends the remaining 9. staleReads makes the first read
        // return 5 bytes before the real response.
        device.interfaces[0].writeLimits = {3, 0};
        device.interfaces[0].staleReads = {5};
    });
    auto opened = bus.interfaceAccess.open(bus.interface(0), false);
    const Ferrolan::Bytes command = Support::VirtualContainer::command(Ferrolan::MTPOperation::getDeviceInfo, 1);
    EXPECT_EQ(opened.interface->writePipe(2, command, 1).transferred, 3u);
    EXPECT_EQ(opened.interface->writePipe(2, std::span(command).subspan(3), 1).transferred, 0u);
    EXPECT_EQ(opened.interface->writePipe(2, std::span(command).subspan(3), 1).transferred, 9u);
    Ferrolan::Bytes buffer(512);
    EXPECT_EQ(opened.interface->readPipe(1, buffer, 1).transferred, 5u);
    // Then the device's own answer to the command.
    const Platform::USBTransferResult answer = opened.interface->readPipe(1, buffer, 1);
    EXPECT_TRUE(answer.status.ok());
    EXPECT_GT(answer.transferred, 12u);
    // Five recorded calls match the three writes and two reads.
    EXPECT_EQ(bus.interfaceAccess.calls().size(), 5u);
}
