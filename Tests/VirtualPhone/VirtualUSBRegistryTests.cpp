/*
 * Tests a simulated USB registry. A device is plugged at a port location, and the registry then
 * hands out entries for the device and for each of its interfaces. The tests query those entries
 * for numeric and text properties, parent links and the attached MTP device. Reenumerating,
 * unplugging and updating a port replace its entries, and after that the old entries read back as
 * empty. Each test builds its own registry from the phone() fixture.
 */
#include "VirtualPhone/USB/VirtualUSBRegistry.h"
#include "VirtualPhone/VirtualMTPDevice.h"

#include <gtest/gtest.h>

using Platform::USBEntry;
using Platform::USBNumber;
using Platform::USBText;
using Platform::VirtualUSBRegistry;

namespace {

// The fixture has an MTP interface numbered 0 and a still-image interface numbered 1. Clearing the
// second interface's name checks that a missing interface string reads back as nullopt rather than
// as an empty string.
VirtualUSBRegistry::Device phone()
{
    VirtualUSBRegistry::Device device;
    device.vendorID = 0x18d1;
    device.productID = 0x4ee2;
    device.productName = "Pixel 7";
    device.interfaces = {VirtualUSBRegistry::Interface::mtp(0), VirtualUSBRegistry::Interface::stillImage(1)};
    device.interfaces[1].name.reset();
    return device;
}

// The tests treat the top byte of the location as the bus number: 0x01240000 gives bus 1, and
// 0x02100000 gives bus 2.
constexpr std::uint32_t port = 0x01240000;

} // namespace

TEST(VirtualUSBRegistry, PluggedDevicePresentsItsInterfacesAndProperties)
{
    VirtualUSBRegistry registry;
    const USBEntry device = registry.plug(phone(), port);
    // interfaces() lists interface entries only, not device entries, so one phone gives two.
    const std::vector<USBEntry> interfaces = registry.interfaces();
    ASSERT_EQ(interfaces.size(), 2u);

    EXPECT_EQ(registry.number(interfaces[0], USBNumber::interfaceClass), 255);
    EXPECT_EQ(registry.text(interfaces[0], USBText::interfaceString), "MTP");
    EXPECT_EQ(registry.number(interfaces[1], USBNumber::interfaceNumber), 1);
    EXPECT_EQ(registry.text(interfaces[1], USBText::interfaceString), std::nullopt);
    // Device-wide properties such as location, bus and product name can also be read through an
    // interface entry.
    EXPECT_EQ(registry.number(interfaces[1], USBNumber::locationID), port);
    EXPECT_EQ(registry.number(interfaces[1], USBNumber::busNumber), 1);
    EXPECT_EQ(registry.text(interfaces[1], USBText::productName), "Pixel 7");
    EXPECT_EQ(registry.parent(interfaces[0]), device);
    // The device entry is top-level: it has no parent and no interface class, but it does carry
    // the vendor ID.
    EXPECT_EQ(registry.parent(device), std::nullopt);
    EXPECT_EQ(registry.number(device, USBNumber::interfaceClass), std::nullopt);
    EXPECT_EQ(registry.number(device, USBNumber::vendorID), 0x18d1);
}

TEST(VirtualUSBRegistry, ReenumerationKeepsTheLocationAndRenewsAddressAndIDs)
{
    VirtualUSBRegistry registry;
    registry.plug(phone(), port);
    const USBEntry before = registry.interfaces().at(0);
    const std::optional<std::int64_t> addressBefore = registry.number(before, USBNumber::deviceNumber);

    // reenumerate() reports whether the location held a device; the empty location checked below
    // gives false.
    ASSERT_TRUE(registry.reenumerate(port));
    const USBEntry after = registry.interfaces().at(0);
    EXPECT_NE(after.registryID, before.registryID);
    EXPECT_NE(registry.number(after, USBNumber::deviceNumber), addressBefore);
    EXPECT_EQ(registry.number(after, USBNumber::locationID), port);
    // The entry from before reenumeration is stale: its properties and its parent come back as
    // nullopt.
    EXPECT_EQ(registry.number(before, USBNumber::interfaceClass), std::nullopt);
    EXPECT_EQ(registry.parent(before), std::nullopt);
    EXPECT_FALSE(registry.reenumerate(0x01990000));
}

TEST(VirtualUSBRegistry, UnplugAndReplugIntoTheSamePort)
{
    VirtualUSBRegistry registry;
    registry.plug(phone(), port);
    const USBEntry before = registry.interfaces().at(0);
    ASSERT_TRUE(registry.unplug(port));
    EXPECT_TRUE(registry.interfaces().empty());
    EXPECT_FALSE(registry.unplug(port));
    // device() of a stale entry is nullopt as well.
    EXPECT_EQ(registry.device(before), std::nullopt);

    registry.plug(phone(), port);
    const USBEntry after = registry.interfaces().at(0);
    EXPECT_NE(after.registryID, before.registryID);
    EXPECT_EQ(registry.number(after, USBNumber::locationID), port);
    EXPECT_EQ(registry.number(before, USBNumber::locationID), std::nullopt);
}

TEST(VirtualUSBRegistry, AddressesAreUniquePerBusAndWrapAround)
{
    VirtualUSBRegistry registry;
    registry.plug(phone(), 0x01100000);
    registry.plug(phone(), 0x01200000);
    registry.plug(phone(), 0x02100000);
    // Each phone adds two interface entries, so indices 0, 2 and 4 are the first interfaces of the
    // three phones, in plug order.
    const std::vector<USBEntry> entries = registry.interfaces();
    EXPECT_EQ(registry.number(entries[0], USBNumber::deviceNumber), 1);
    EXPECT_EQ(registry.number(entries[2], USBNumber::deviceNumber), 2);
    EXPECT_EQ(registry.number(entries[4], USBNumber::deviceNumber), 1); // bus 2 counts on its own


    // Address 2 goes up to 127, then round past 1, which port 1 still has, to 2.
    const auto addressOnPort2 = [&] {
        return registry.number(registry.interfaces().at(2), USBNumber::deviceNumber);
    };
    for (std::int64_t expected = 3; expected <= 127; ++expected) {
        registry.reenumerate(0x01200000);
        ASSERT_EQ(addressOnPort2(), expected);
    }
    // Address 2 was released when the second port first moved to 3, so it is free again here.
    registry.reenumerate(0x01200000);
    EXPECT_EQ(addressOnPort2(), 2);
}

TEST(VirtualUSBRegistry, UpdateInPlaceKeepsEntriesUnlessInterfacesChange)
{
    VirtualUSBRegistry registry;
    registry.plug(phone(), port);
    const USBEntry mtp = registry.interfaces().at(0);
    // Changing only user clients keeps the existing entries, so the entry captured earlier sees
    // the new list.
    registry.update(port, [](VirtualUSBRegistry::Device& device) { device.interfaces[0].userClients = {"pid 5, x"}; });
    EXPECT_EQ(registry.userClients(mtp), std::vector<std::string>{"pid 5, x"});

    // Removing an interface changes the interface list, which replaces the entries; the earlier
    // handle then reads no user clients.
    registry.update(port, [](VirtualUSBRegistry::Device& device) { device.interfaces.pop_back(); });
    EXPECT_EQ(registry.interfaces().size(), 1u);
    EXPECT_TRUE(registry.userClients(mtp).empty()); // enumerated again
    // update() returns false when nothing is plugged at the location.
    EXPECT_FALSE(registry.update(0x01990000, [](VirtualUSBRegistry::Device&) {}));
}

TEST(VirtualUSBRegistry, CarriesTheDeviceThatAnswersMTP)
{
    VirtualUSBRegistry registry;
    VirtualUSBRegistry::Device device = phone();
    // An MTP device with no storages is enough here; the registry returns the same shared pointer
    // through the interface entry.
    device.mtpDevice = std::make_shared<Platform::VirtualMTPDevice>(std::vector<Platform::VirtualStorage>{});
    registry.plug(device, port);
    const USBEntry mtp = registry.interfaces().at(0);
    EXPECT_EQ(registry.mtpDevice(mtp), device.mtpDevice);
    registry.unplug(port);
    // After unplugging, the stale entry yields nullptr.
    EXPECT_EQ(registry.mtpDevice(mtp), nullptr);
}
