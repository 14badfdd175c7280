/*
 * Tests USBDiscovery against a VirtualUSBRegistry installed through ScopedCurrent. It checks which
 * interfaces count as MTP, the order candidates come in, and how each Candidate pairs an
 * interface's fields with its device's USBDeviceInfo. It also covers the defaults for missing
 * properties and the verdict text explaining each match or skip. The helpers fix vendor 0x1234 and
 * product 0x00AB, so the fallback display names are predictable. With no registry installed,
 * discovery finds nothing.
 */
#include "Ferrolan/USBDiscovery.h"
#include "VirtualPhone/USB/VirtualUSBRegistry.h"

#include "Support/QtPrinters.h"
#include "Support/ScopedCurrent.h"

#include <gtest/gtest.h>

using namespace Ferrolan;
using Platform::VirtualUSBRegistry;
using Interface = Platform::VirtualUSBRegistry::Interface;

namespace {

// Every interface built here reports two endpoints, which the candidate test checks as
// endpointCount; a nullopt name stands for an interface with no string descriptor.
Interface named(std::int64_t number, std::int64_t interfaceClass, std::int64_t subClass, std::int64_t protocolID,
                std::optional<std::string> name)
{
    Interface interface;
    interface.number = number;
    interface.interfaceClass = interfaceClass;
    interface.subClass = subClass;
    interface.protocolID = protocolID;
    interface.endpointCount = 2;
    interface.name = std::move(name);
    return interface;
}

// The fixed IDs produce the fallback name "USB 1234:00AB", four uppercase hex digits each, when
// the product name is missing or blank.
VirtualUSBRegistry::Device device(std::vector<Interface> interfaces, std::optional<std::string> productName = {})
{
    VirtualUSBRegistry::Device device;
    device.vendorID = 0x1234;
    device.productID = 0x00AB;
    device.productName = std::move(productName);
    device.interfaces = std::move(interfaces);
    return device;
}

class USBDiscoveryTest : public ::testing::Test {
protected:
    // Reduces candidates to their registry paths so order can be compared as plain strings, for
    // example "virtual-01100000:1" for interface 1 at location 0x01100000.
    std::vector<std::string> paths(const std::vector<USBDiscovery::Candidate>& candidates) const
    {
        std::vector<std::string> result;
        for (const USBDiscovery::Candidate& candidate : candidates)
            result.push_back(candidate.entry.path);
        return result;
    }

    VirtualUSBRegistry registry;
    // Declared after registry, so discovery sees the registry from construction until just before
    // it is destroyed.
    Support::ScopedCurrent<Platform::USBRegistry> installed{registry};
};

} // namespace

// Expects still-image interfaces first, so Camera leads although it sits at a later port, and then
// the rest in port order. Lowercase "mtp" and the ADB interface are skipped by mtpCandidates,
// while allInterfaces lists every interface in port and interface order.
TEST_F(USBDiscoveryTest, StillImageInterfacesComeFirst)
{
    // Listed in port order: the named phone before the camera, a lowercase name in between.
    registry.plug(device({Interface::mtp(0), named(1, 255, 66, 1, "ADB Interface")}, "Phone"), 0x01100000);
    registry.plug(device({named(0, 255, 255, 0, "mtp")}, "Lowercase"), 0x01200000);
    registry.plug(device({Interface::stillImage(0)}, "Camera"), 0x01300000);
    registry.plug(device({named(2, 255, 255, 0, "Android MTP Device")}, "Tablet"), 0x01400000);

    // The device at 0x01200000 is missing here because its only interface is named lowercase
    // "mtp".
    EXPECT_EQ(paths(USBDiscovery::mtpCandidates()),
              (std::vector<std::string>{"virtual-01300000:0", "virtual-01100000:0", "virtual-01400000:0"}));
    EXPECT_EQ(paths(USBDiscovery::allInterfaces()),
              (std::vector<std::string>{"virtual-01100000:0", "virtual-01100000:1", "virtual-01200000:0",
                                        "virtual-01300000:0", "virtual-01400000:0"}));

    // mtpInterfaces yields device infos in the same order as mtpCandidates, so the display names
    // follow Camera, Phone, Tablet.
    std::vector<QString> names;
    for (const USBDeviceInfo& info : USBDiscovery::mtpInterfaces())
        names.push_back(info.displayName());
    EXPECT_EQ(names, (std::vector<QString>{QStringLiteral("Camera"), QStringLiteral("Phone"), QStringLiteral("Tablet")}));
}

// Both interfaces of one device qualify, and the still-image one (number 1) comes before the mtp
// one (number 0). Their infos share the device id() but each keeps its own interface's registryID.
TEST_F(USBDiscoveryTest, OneDeviceWithTwoMTPInterfacesIsListedTwice)
{
    registry.plug(device({Interface::mtp(0), Interface::stillImage(1)}, "Dual"), 0x02100000);
    const std::vector<USBDiscovery::Candidate> candidates = USBDiscovery::mtpCandidates();
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].interfaceNumber, 1);
    EXPECT_EQ(candidates[1].interfaceNumber, 0);
    const std::vector<USBDeviceInfo> infos = USBDiscovery::mtpInterfaces();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].id(), infos[1].id());
    EXPECT_NE(infos[0].registryID, infos[1].registryID); // each interface's own
}

// The candidate holds the interface's own fields beside a device info taken from the parent
// device. info.registryID matches the interface entry, and deviceInfo(entry) rebuilds an equal
// info.
TEST_F(USBDiscoveryTest, CandidateCarriesTheInterfaceAndItsDevice)
{
    VirtualUSBRegistry::Device phone = device({named(3, 255, 255, 0, "MTP")}, "Pixel 7");
    phone.manufacturer = "Google";
    phone.serialNumber = "2A241FDH";
    registry.plug(phone, 0x01240000);

    const std::vector<USBDiscovery::Candidate> candidates = USBDiscovery::mtpCandidates();
    ASSERT_EQ(candidates.size(), 1u);
    const USBDiscovery::Candidate& candidate = candidates[0];
    EXPECT_EQ(candidate.interfaceNumber, 3);
    EXPECT_EQ(candidate.endpointCount, 2);
    EXPECT_EQ(candidate.name, QStringLiteral("MTP"));
    EXPECT_EQ(candidate.info.locationID, 0x01240000u);
    EXPECT_EQ(candidate.info.vendorID, 0x1234);
    EXPECT_EQ(candidate.info.productID, 0xAB);
    EXPECT_EQ(candidate.info.manufacturer, QStringLiteral("Google"));
    EXPECT_EQ(candidate.info.serialNumber, QStringLiteral("2A241FDH"));
    EXPECT_EQ(candidate.info.registryID, candidate.entry.registryID);
    EXPECT_EQ(USBDiscovery::deviceInfo(candidate.entry), candidate.info);
}

// Expects missing numeric properties to read as -1, except endpoint count and vendor ID, which
// read 0, and names to be empty. The fallback display name becomes "USB 0000:0000". An interface
// with no class is not an MTP candidate.
TEST_F(USBDiscoveryTest, MissingPropertiesTakeTheirDefaults)
{
    VirtualUSBRegistry::Device bare;
    bare.interfaces = {Interface{}};
    registry.plug(bare, 0x01500000);
    const std::vector<USBDiscovery::Candidate> all = USBDiscovery::allInterfaces();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].interfaceClass, -1);
    EXPECT_EQ(all[0].subClass, -1);
    EXPECT_EQ(all[0].protocolID, -1);
    EXPECT_EQ(all[0].interfaceNumber, -1);
    EXPECT_EQ(all[0].endpointCount, 0);
    EXPECT_TRUE(all[0].name.isEmpty());
    EXPECT_EQ(all[0].info.vendorID, 0);
    EXPECT_TRUE(all[0].info.productName.isEmpty());
    EXPECT_EQ(all[0].info.displayName(), QStringLiteral("USB 0000:0000"));
    EXPECT_TRUE(USBDiscovery::mtpCandidates().empty());
}

// Expects the product name with surrounding whitespace trimmed, and a blank or missing name to
// fall back to the vendor:product form.
TEST_F(USBDiscoveryTest, DisplayNameFromTheRegistry)
{
    struct Case {
        std::optional<std::string> productName;
        const char* expected;
    };
    const Case cases[] = {
        {std::nullopt, "USB 1234:00AB"},
        {"   ", "USB 1234:00AB"},
        {" \tGalaxy S23 ", "Galaxy S23"},
    };
    for (const Case& c : cases) {
        registry.plug(device({Interface::mtp()}, c.productName), 0x01100000);
        const Platform::USBEntry entry = registry.interfaces().at(0);
        EXPECT_EQ(USBDiscovery::deviceInfo(entry).displayName(), QString::fromUtf8(c.expected));
    }
}

// A name matches only as "MTP" in uppercase, and an unnamed interface reports an empty
// interfaceName. After unplugging, the held entries no longer resolve, so isMTPInterface is false
// and deviceInfo returns an info with locationID 0.
TEST_F(USBDiscoveryTest, InterfaceTestsOnEntries)
{
    registry.plug(device({Interface::stillImage(0), named(1, 255, 255, 0, "MTP"), named(2, 255, 255, 0, "mtp"),
                          named(3, 6, 1, 2, std::nullopt)}),
                  0x01100000);
    const std::vector<Platform::USBEntry> entries = registry.interfaces();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_TRUE(USBDiscovery::isMTPInterface(entries[0]));
    EXPECT_TRUE(USBDiscovery::isMTPInterface(entries[1]));
    EXPECT_FALSE(USBDiscovery::isMTPInterface(entries[2]));
    EXPECT_FALSE(USBDiscovery::isMTPInterface(entries[3]));
    EXPECT_EQ(USBDiscovery::interfaceName(entries[0]), QString());
    EXPECT_EQ(USBDiscovery::interfaceName(entries[1]), QStringLiteral("MTP"));

    registry.unplug(0x01100000);
    EXPECT_FALSE(USBDiscovery::isMTPInterface(entries[0]));
    EXPECT_EQ(USBDiscovery::deviceInfo(entries[1]).locationID, 0u);
}

// Nothing is installed through ScopedCurrent here, so both lists must come back empty rather than
// fail.
TEST(USBDiscovery, WithoutARegistryNothingIsFound)
{
    EXPECT_TRUE(USBDiscovery::allInterfaces().empty());
    EXPECT_TRUE(USBDiscovery::mtpInterfaces().empty());
}

// The expected verdicts show a still-image 6/1/1 interface matching whatever its name, with the
// name appended only when it is "MTP". Otherwise a name containing "MTP", case-sensitive, matches.
// Skips give the class triple and the quoted name, or "no string descriptor" when the name is
// empty.
TEST(USBDiscovery, Verdicts)
{
    struct Case {
        std::int64_t interfaceClass, subClass, protocolID;
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {6, 1, 1, "", "match (still-image 6/1/1)"},
        {6, 1, 1, "PTP Camera", "match (still-image 6/1/1)"},
        {6, 1, 1, "MTP", "match (still-image 6/1/1, name \"MTP\")"},
        {255, 255, 0, "Android MTP", "match (name \"Android MTP\" contains MTP)"},
        {255, 66, 1, "ADB Interface", "skip (class 255/66/1, name \"ADB Interface\")"},
        {255, 255, 0, "mtp", "skip (class 255/255/0, name \"mtp\")"},
        {6, 1, 2, "", "skip (class 6/1/2, no string descriptor)"},
        {-1, -1, -1, "", "skip (class -1/-1/-1, no string descriptor)"},
    };
    for (const Case& c : cases) {
        USBDiscovery::Candidate candidate;
        candidate.interfaceClass = c.interfaceClass;
        candidate.subClass = c.subClass;
        candidate.protocolID = c.protocolID;
        candidate.name = QString::fromUtf8(c.name);
        EXPECT_EQ(candidate.verdict(), QString::fromUtf8(c.expected)) << c.expected;
    }
}
