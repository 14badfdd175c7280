/*
 * Tests the Linux USB registry, which lists USB interfaces from a sysfs devices folder and reads
 * their numbers and strings, taking device attributes from the folder above each interface.
 * FakeSysfs builds the kernel's layout in a temporary folder: real folders nested under a
 * controller, each linked from bus/usb/devices. The fixture adds a root hub, a hub with a phone of
 * two interfaces, a camera and a bare interface folder. The tests cover ordering, hexadecimal and
 * decimal parsing, absent and malformed files, location IDs from port paths, replugging, and USB
 * discovery run over this registry.
 */
#include "Ferrolan/USBDiscovery.h"
#include "Platform/USB/LinuxUSBRegistry.h"

#include "Support/QtPrinters.h"
#include "Support/ScopedCurrent.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

using Platform::LinuxUSBRegistry;
using Platform::USBEntry;
using Platform::USBNumber;
using Platform::USBText;

namespace fs = std::filesystem;

namespace {

using Attributes = std::map<std::string, std::string>;

// A sysfs tree as the kernel lays it out: device and interface folders nested
// below their controller, and links to each in bus/usb/devices. Attribute
// files end in a line break, as sysfs writes them.
class FakeSysfs {
public:
    FakeSysfs()
        : m_root(fs::path(m_temp.path().toStdString()))
    {
        fs::create_directories(devicesFolder());
        fs::create_directories(controller());
    }

    fs::path devicesFolder() const { return m_root / "bus" / "usb" / "devices"; }

    // `parent` is the folder name of the device or hub above, empty for the controller.
    void add(const std::string& name, const std::string& parent, const Attributes& attributes)
    {
        // The parent must already have been added, since at throws for an unknown name. The new
        // folder goes inside the parent's folder, as the kernel nests a device under the hub above
        // it.
        const fs::path folder = (parent.empty() ? controller() : m_folders.at(parent)) / name;
        fs::create_directories(folder);
        // Each value ends in a line break, which the registry must strip before reading it.
        for (const auto& [file, value] : attributes)
            std::ofstream(folder / file) << value << '\n';
        // The registry lists these links; the real folders stay nested below the controller.
        fs::create_directory_symlink(folder, devicesFolder() / name);
        m_folders[name] = folder;
    }

    void remove(const std::string& name)
    {
        // The link, the folder with anything still inside it, and the name are all dropped, so the
        // same name can be added again.
        fs::remove(devicesFolder() / name);
        fs::remove_all(m_folders.at(name));
        m_folders.erase(name);
    }

private:
    fs::path controller() const { return m_root / "devices" / "pci0000:00" / "0000:00:14.0"; }

    QTemporaryDir m_temp;
    fs::path m_root;
    std::map<std::string, fs::path> m_folders;
};

Attributes device(const std::string& bus, const std::string& address, const std::string& portPath,
                  const std::string& vendor, const std::string& product)
{
    // Bus and address go into busnum and devnum, the port path into devpath.
    return {{"busnum", bus}, {"devnum", address}, {"devpath", portPath}, {"idVendor", vendor}, {"idProduct", product}};
}

Attributes interface(const std::string& number, const std::string& triple, const std::string& endpoints)
{
    // Worked example: "ff4201" splits into class ff, subclass 42 and protocol 01, kept as hex text
    // the way sysfs writes them.
    return {{"bInterfaceNumber", number},
            {"bInterfaceClass", triple.substr(0, 2)},
            {"bInterfaceSubClass", triple.substr(2, 2)},
            {"bInterfaceProtocol", triple.substr(4, 2)},
            {"bNumEndpoints", endpoints}};
}

Attributes with(Attributes attributes, const Attributes& more)
{
    attributes.insert(more.begin(), more.end());
    return attributes;
}

void plugPhone(FakeSysfs& sysfs, const std::string& address)
{
    // The phone sits on port 4 of the hub at port 2, so its port path is 2.4 and its folder is
    // 1-2.4.
    sysfs.add("1-2.4", "1-2",
              with(device("1", address, "2.4", "18d1", "4ee2"),
                   {{"product", "Pixel 7"}, {"manufacturer", "Google"}, {"serial", "2A241FDH"}}));
    sysfs.add("1-2.4:1.0", "1-2.4", with(interface("00", "ffff00", "03"), {{"interface", "MTP"}}));
    sysfs.add("1-2.4:1.1", "1-2.4", with(interface("01", "ff4201", "02"), {{"interface", "ADB Interface"}}));
}

void unplugPhone(FakeSysfs& sysfs)
{
    sysfs.remove("1-2.4:1.1");
    sysfs.remove("1-2.4:1.0");
    sysfs.remove("1-2.4");
}

// A root hub, a hub on its port 2 with a phone on the hub's port 4, a camera
// on port 10 whose interface has no string, and an interface left without
// attributes or device (as seen while a device goes away).
class LinuxUSBRegistryTest : public ::testing::Test {
protected:
    LinuxUSBRegistryTest()
    {
        // The root hub's devpath is 0, and its interface 1-0:1.0 sits below usb1.
        sysfs.add("usb1", "", with(device("1", "1", "0", "1d6b", "0002"), {{"product", "xHCI Host Controller"}}));
        sysfs.add("1-0:1.0", "usb1", interface("00", "090000", "01"));
        sysfs.add("1-2", "usb1", device("1", "3", "2", "05e3", "0610"));
        sysfs.add("1-2:1.0", "1-2", interface("00", "090000", "01"));
        plugPhone(sysfs, "12");
        sysfs.add("1-10", "usb1", with(device("1", "9", "10", "04a9", "3218"), {{"product", "Canon EOS"}}));
        sysfs.add("1-10:1.0", "1-10", interface("00", "060101", "03"));
        // A plain folder rather than a link, with no files and no device above it.
        fs::create_directory(sysfs.devicesFolder() / "1-3:1.0");
    }

    // Looks an interface up by folder name. A missing one records a failure and returns an empty
    // entry, so the test can go on.
    USBEntry entry(const std::string& name) const
    {
        for (const USBEntry& found : registry.interfaces()) {
            if (found.path == name)
                return found;
        }
        ADD_FAILURE() << "no interface " << name;
        return {};
    }

    FakeSysfs sysfs;
    // The registry reads only the fake devices folder.
    LinuxUSBRegistry registry{sysfs.devicesFolder()};
};

} // namespace

TEST_F(LinuxUSBRegistryTest, ListsInterfaceFoldersOnlyInNaturalOrder)
{
    // Natural order compares runs of digits as numbers, so 1-3 comes before 1-10. 1-2.4:1.0 comes
    // before 1-2:1.0 because '.' comes before ':' in ASCII.
    std::vector<std::string> names;
    for (const USBEntry& found : registry.interfaces())
        names.push_back(found.path);
    // Port 10 after ports 2 and 3; device folders and the root hub's own are no interfaces.
    EXPECT_EQ(names, (std::vector<std::string>{"1-0:1.0", "1-2.4:1.0", "1-2.4:1.1", "1-2:1.0", "1-3:1.0",
                                                "1-10:1.0"}));
}

TEST_F(LinuxUSBRegistryTest, ReadsInterfaceAttributesAsHexadecimal)
{
    const USBEntry adb = entry("1-2.4:1.1");
    EXPECT_EQ(registry.number(adb, USBNumber::interfaceClass), 255);
    // Attribute text is read as hex: "42" gives 0x42, which is 66, and "ff" gives 255.
    EXPECT_EQ(registry.number(adb, USBNumber::interfaceSubClass), 0x42);
    EXPECT_EQ(registry.number(adb, USBNumber::interfaceProtocol), 1);
    EXPECT_EQ(registry.number(adb, USBNumber::interfaceNumber), 1);
    EXPECT_EQ(registry.number(adb, USBNumber::endpointCount), 2);
    EXPECT_EQ(registry.text(adb, USBText::interfaceString), "ADB Interface");
}

TEST_F(LinuxUSBRegistryTest, ReadsDeviceAttributesFromTheFolderAbove)
{
    const USBEntry mtp = entry("1-2.4:1.0");
    EXPECT_EQ(registry.number(mtp, USBNumber::vendorID), 0x18d1);
    EXPECT_EQ(registry.number(mtp, USBNumber::productID), 0x4ee2);
    EXPECT_EQ(registry.number(mtp, USBNumber::busNumber), 1);
    EXPECT_EQ(registry.number(mtp, USBNumber::deviceNumber), 12); // decimal, unlike the others
    // Worked example: bus 1 in the top byte, then ports 2 and 4 as hex digits, gives 0x01240000.
    EXPECT_EQ(registry.number(mtp, USBNumber::locationID), 0x01240000);
    EXPECT_EQ(registry.text(mtp, USBText::productName), "Pixel 7");
    EXPECT_EQ(registry.text(mtp, USBText::manufacturer), "Google");
    EXPECT_EQ(registry.text(mtp, USBText::serialNumber), "2A241FDH");

    // An interface's parent is its device folder. The device itself has no parent entry, even with
    // a hub above it, and has no interface class.
    const std::optional<USBEntry> phone = registry.parent(mtp);
    ASSERT_TRUE(phone);
    EXPECT_EQ(phone->path, "1-2.4");
    EXPECT_EQ(registry.number(*phone, USBNumber::deviceNumber), 12);
    EXPECT_EQ(registry.number(*phone, USBNumber::interfaceClass), std::nullopt);
    EXPECT_EQ(registry.parent(*phone), std::nullopt);
}

TEST_F(LinuxUSBRegistryTest, MissingFilesReadAsAbsent)
{
    const USBEntry camera = entry("1-10:1.0");
    // The camera's class is read, its missing interface string and serial read as absent, and its
    // product name comes from the device folder.
    EXPECT_EQ(registry.number(camera, USBNumber::interfaceClass), 6);
    EXPECT_EQ(registry.text(camera, USBText::interfaceString), std::nullopt);
    EXPECT_EQ(registry.text(camera, USBText::serialNumber), std::nullopt);
    EXPECT_EQ(registry.text(camera, USBText::productName), "Canon EOS");

    const USBEntry bare = entry("1-3:1.0");
    // The bare folder has no files and no device above it, so it gives no numbers, no location, no
    // product name and no parent.
    EXPECT_EQ(registry.number(bare, USBNumber::interfaceClass), std::nullopt);
    EXPECT_EQ(registry.number(bare, USBNumber::locationID), std::nullopt);
    EXPECT_EQ(registry.text(bare, USBText::productName), std::nullopt);
    EXPECT_EQ(registry.parent(bare), std::nullopt);
}

TEST_F(LinuxUSBRegistryTest, RootHubInterfaceBelongsToTheUsbFolder)
{
    // The root hub interface's parent is usb1, whose devpath 0 gives the location 0x01000000.
    const USBEntry rootHub = entry("1-0:1.0");
    const std::optional<USBEntry> parent = registry.parent(rootHub);
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->path, "usb1");
    EXPECT_EQ(registry.number(rootHub, USBNumber::locationID), 0x01000000);
    EXPECT_EQ(registry.text(rootHub, USBText::productName), "xHCI Host Controller");
}

TEST_F(LinuxUSBRegistryTest, MalformedNumbersReadAsAbsent)
{
    // Each of "zz", "12 34", "0x", "-1" and "" must be rejected as a whole rather than read as a
    // partial number. Only the subclass "ff" reads, as 255.
    sysfs.add("1-5", "usb1", device("1", "4", "5", "zz", "12 34"));
    sysfs.add("1-5:1.0", "1-5", interface("0x", "-1ff00", ""));
    const USBEntry odd = entry("1-5:1.0");
    for (const USBNumber property : {USBNumber::vendorID, USBNumber::productID, USBNumber::interfaceNumber,
                                     USBNumber::interfaceClass, USBNumber::endpointCount})
        EXPECT_EQ(registry.number(odd, property), std::nullopt) << static_cast<int>(property);
    EXPECT_EQ(registry.number(odd, USBNumber::interfaceSubClass), 0xff);
}

TEST_F(LinuxUSBRegistryTest, ReplugKeepsTheLocationAndChangesTheRegistryID)
{
    const USBEntry before = entry("1-2.4:1.0");
    const std::optional<std::int64_t> locationBefore = registry.number(before, USBNumber::locationID);

    unplugPhone(sysfs);
    // Once the files are gone, the old entry reads nothing.
    EXPECT_EQ(registry.number(before, USBNumber::interfaceClass), std::nullopt);
    plugPhone(sysfs, "13");

    const USBEntry after = entry("1-2.4:1.0");
    // After the replug the registry ID is new while the location stays the same: the ID tells one
    // plugging of the device from another, and the location tells which port it is on.
    EXPECT_NE(after.registryID, before.registryID);
    EXPECT_EQ(registry.number(after, USBNumber::locationID), locationBefore);
    // The entry from before the replug does not read the new device.
    EXPECT_EQ(registry.number(before, USBNumber::interfaceClass), std::nullopt);
    EXPECT_EQ(registry.parent(before), std::nullopt);
    EXPECT_EQ(registry.number(after, USBNumber::interfaceClass), 255);
}

TEST_F(LinuxUSBRegistryTest, RegistryIDsDifferBetweenInterfacesOfOneDevice)
{
    // The two interfaces of one device also get different IDs.
    EXPECT_NE(entry("1-2.4:1.0").registryID, entry("1-2.4:1.1").registryID);
}

TEST(LinuxUSBRegistry, MissingDevicesFolderGivesNoInterfaces)
{
    LinuxUSBRegistry registry("/nonexistent/kavro/usb/devices");
    EXPECT_TRUE(registry.interfaces().empty());
    // With the folder missing, every entry reads as absent.
    EXPECT_EQ(registry.number({"1-1:1.0", 0}, USBNumber::interfaceClass), std::nullopt);
}

TEST(LinuxUSBRegistry, LocationIDFromPortPath)
{
    struct Case {
        std::int64_t bus;
        const char* portPath;
        std::optional<std::uint32_t> expected;
    };
    // Worked cases: "1.4.2" on bus 3 gives 0x03142000, with the bus in the top byte and one hex
    // digit per port after it. Six levels fill all six digits, port 15 fits as F, and bus 0x1FF
    // keeps only its low byte, FF. An empty path, an empty level, a port 0 below the root, a
    // letter, a space, a trailing dot or a negative bus gives no location.
    const Case cases[] = {
        {1, "0", 0x01000000},           {3, "1.4.2", 0x03142000}, {2, "1.2.3.4.5.6", 0x02123456},
        {1, "15", 0x01F00000},          {0x1FF, "1", 0xFF100000}, {1, "", std::nullopt},
        {1, "1..2", std::nullopt},      {1, "1.0", std::nullopt}, {1, "a", std::nullopt},
        {1, " 1", std::nullopt},        {1, "1.", std::nullopt},  {-1, "1", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LinuxUSBRegistry::locationID(c.bus, c.portPath), c.expected) << c.bus << " " << c.portPath;
}

TEST(LinuxUSBRegistry, PortPathsThatDoNotFitStayStableAndDistinct)
{
    // Port 16 and a seventh level cannot be written as digits; they are hashed into the low bits.
    const std::optional<std::uint32_t> port16 = LinuxUSBRegistry::locationID(1, "16");
    const std::optional<std::uint32_t> port17 = LinuxUSBRegistry::locationID(1, "17");
    const std::optional<std::uint32_t> deep = LinuxUSBRegistry::locationID(1, "1.2.3.4.5.6.7");
    ASSERT_TRUE(port16 && port17 && deep);
    EXPECT_EQ(LinuxUSBRegistry::locationID(1, "16"), port16);
    EXPECT_NE(port16, port17);
    EXPECT_NE(deep, LinuxUSBRegistry::locationID(1, "1.2.3.4.5.6"));
    // The hashed values still carry the bus in the top byte.
    EXPECT_EQ(*port16 >> 24, 1u);
    EXPECT_EQ(*deep >> 24, 1u);
}

TEST_F(LinuxUSBRegistryTest, DiscoveryOverSysfs)
{
    // Discovery reads through the current registry, so the fake one is installed for this test.
    Support::ScopedCurrent<Platform::USBRegistry> installed(registry);
    using namespace Ferrolan;

    const std::vector<USBDiscovery::Candidate> candidates = USBDiscovery::mtpCandidates();
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].entry.path, "1-10:1.0"); // still-image first, though listed last
    // Class 6, subclass 1, protocol 1 is matched by class alone, before any name check.
    EXPECT_EQ(candidates[0].verdict(), QStringLiteral("match (still-image 6/1/1)"));
    EXPECT_EQ(candidates[0].info.displayName(), QStringLiteral("Canon EOS"));
    EXPECT_EQ(candidates[1].entry.path, "1-2.4:1.0");
    EXPECT_EQ(candidates[1].interfaceNumber, 0);
    EXPECT_EQ(candidates[1].endpointCount, 3);

    // The expected info gathers the device folder's attributes as read above, with the registry ID
    // of the matched interface entry.
    USBDeviceInfo phone;
    phone.locationID = 0x01240000;
    phone.vendorID = 0x18d1;
    phone.productID = 0x4ee2;
    phone.productName = QStringLiteral("Pixel 7");
    phone.manufacturer = QStringLiteral("Google");
    phone.serialNumber = QStringLiteral("2A241FDH");
    phone.registryID = candidates[1].entry.registryID;
    EXPECT_EQ(candidates[1].info, phone);

    const std::vector<USBDiscovery::Candidate> all = USBDiscovery::allInterfaces();
    // allInterfaces lists all six interface folders in the registry's order, each with a verdict.
    // all[4] is the bare folder: its missing numbers show as -1 and its location as 0.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0].verdict(), QStringLiteral("skip (class 9/0/0, no string descriptor)"));
    EXPECT_EQ(all[2].verdict(), QStringLiteral("skip (class 255/66/1, name \"ADB Interface\")"));
    EXPECT_EQ(all[4].verdict(), QStringLiteral("skip (class -1/-1/-1, no string descriptor)"));
    EXPECT_EQ(all[4].info.locationID, 0u);
    EXPECT_EQ(all[4].endpointCount, 0);
    EXPECT_EQ(all[4].interfaceNumber, -1);
}
