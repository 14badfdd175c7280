/*
 * Tests MTPDevice::connect and MTPDevice::availableDevices against virtual phones plugged into a
 * virtual USB registry, which is installed, with its access layers, as current for each test. The
 * Connect fixture runs every test once per transport. plug() creates a phone, backed by its own
 * temporary folder or with no storage when locked, and registers it at a port; connect() passes
 * the optional serial and location filters through. The tests pin down which candidate connect
 * picks, which error wins when several phones fail, that interfaces are closed afterwards, that
 * files of boundary sizes round-trip unchanged, and that phones with known quirks still work.
 */
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPDevice.h"
#include "Ferrolan/MTPError.h"
#include "Support/ScopedCurrent.h"
#include "Support/VirtualFolder.h"
#include "VirtualPhone/USB/VirtualUSBHostAccess.h"
#include "VirtualPhone/USB/VirtualUSBInterfaceAccess.h"
#include "VirtualPhone/USB/VirtualUSBRegistry.h"
#include "VirtualPhone/VirtualMTPDevice.h"
#include "VirtualPhone/VirtualTrace.h"

#include "Support/QtPrinters.h"

#include "Support/CaptureError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>

using namespace Ferrolan;
using Platform::VirtualMTPDevice;
using Platform::VirtualUSBRegistry;

namespace {

// Locations for three ports, compared with the locationID that a connected device reports.
constexpr std::uint32_t portA = 0x01100000;
constexpr std::uint32_t portB = 0x01200000;
constexpr std::uint32_t portC = 0x01300000;
constexpr std::uint32_t storageID = VirtualMTPDevice::internalStorageID;

// Copies bytes into a QByteArray so they compare directly with the results of VirtualFolder's
// pattern() and read().
QByteArray asQByteArray(const Bytes& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

const char* transportName(MTPDevice::Transport transport)
{
    return transport == MTPDevice::Transport::ioKit ? "ioKit" : "ioUSBHost";
}

} // namespace

namespace Ferrolan {
// gtest finds this overload in the parameter type's namespace, so parameterised test output prints
// the transport by name.
void PrintTo(MTPDevice::Transport transport, std::ostream* out)
{
    *out << transportName(transport);
}
} // namespace Ferrolan

namespace {

// A virtual USB bus with both access layers, on which each test plugs phones.
// Runs once per transport: both must behave alike under connect().
class Connect : public ::testing::TestWithParam<MTPDevice::Transport> {
protected:
    struct Phone {
        // Each phone gets its own temporary folder as its storage.
        std::unique_ptr<Support::VirtualFolder> folder = std::make_unique<Support::VirtualFolder>();
        std::shared_ptr<VirtualMTPDevice> device;
    };

    // A phone with one storage, or none when locked.
    Phone& plug(std::uint32_t port, const std::string& product, const std::string& serial, bool locked = false,
                std::vector<VirtualUSBRegistry::Interface> interfaces = {VirtualUSBRegistry::Interface::mtp(0)})
    {
        // Phones live in a deque, whose emplace_back leaves earlier elements in place, so
        // references returned by earlier plugs stay valid.
        Phone& phone = phones.emplace_back();
        // A locked phone is a device with an empty storage list.
        phone.device = locked ? std::make_shared<VirtualMTPDevice>(std::vector<Platform::VirtualStorage>{})
                              : VirtualMTPDevice::withInternalStorage(phone.folder->path());
        VirtualUSBRegistry::Device device;
        // Every phone shares these IDs; the test for an unnamed phone expects them in its fallback
        // name.
        device.vendorID = 0x18D1;
        device.productID = 0x4EE1;
        device.productName = product;
        device.serialNumber = serial;
        device.interfaces = std::move(interfaces);
        device.mtpDevice = phone.device;
        registry.plug(std::move(device), port);
        return phone;
    }

    std::unique_ptr<MTPDevice> connect(const std::optional<QString>& serial = std::nullopt,
                                       std::optional<std::uint32_t> location = std::nullopt)
    {
        // The transport under test is the suite parameter.
        return MTPDevice::connect(serial, location, true, GetParam());
    }

    // Interfaces that some transport still holds open.
    int claimedInterfaces() const
    {
        int claimed = 0;
        for (const Platform::USBEntry& entry : registry.interfaces())
            claimed += registry.isClaimed(entry) ? 1 : 0;
        return claimed;
    }

    // Every interface opened has been given up, and closed explicitly: an
    // interface object of the host framework that is merely released would
    // stay claimed in the system's eyes until its process ends.
    void expectEveryInterfaceClosed() const
    {
        EXPECT_EQ(claimedInterfaces(), 0);
        EXPECT_EQ(hostAccess.releaseWithoutDestroyCount(), 0);
    }

    // Declaration order matters. The registry exists before the layers built on it and before the
    // ScopedCurrent members that install them. Destruction runs in reverse, so the phones go first
    // and the registry last.
    VirtualUSBRegistry registry;
    Platform::VirtualUSBInterfaceAccess interfaceAccess{registry};
    Platform::VirtualUSBHostAccess hostAccess{registry};
    Support::ScopedCurrent<Platform::USBRegistry> currentRegistry{registry};
    Support::ScopedCurrent<Platform::USBInterfaceAccess> currentInterfaceAccess{interfaceAccess};
    Support::ScopedCurrent<Platform::USBHostAccess> currentHostAccess{hostAccess};
    std::deque<Phone> phones;
};

} // namespace

TEST_P(Connect, WithNothingAttachedThereIsNoDevice)
{
    EXPECT_EQ(captureError([&] { connect(); }), MTPError::noDevice());
}

TEST_P(Connect, ALocationWithoutACandidateIsNoDeviceWhateverElseIsAttached)
{
    const Phone& other = plug(portA, "Phone A", "AAA");
    // Nothing is plugged at portB, so phone A at portA must not be opened at all: no
    // interface-access open and no host-access create.
    EXPECT_EQ(captureError([&] { connect(std::nullopt, portB); }), MTPError::noDevice());
    EXPECT_EQ(interfaceAccess.openCount(), 0);
    EXPECT_TRUE(hostAccess.createOptions().empty());
    EXPECT_FALSE(other.device->sessionOpen());
}

TEST_P(Connect, ASerialNumberWithoutACandidateIsNoDevice)
{
    plug(portA, "Phone A", "AAA");
    // The serial must match whole: "AA" does not pick the phone whose serial is "AAA".
    EXPECT_EQ(captureError([&] { connect(QStringLiteral("AA")); }), MTPError::noDevice());
}

TEST_P(Connect, FiltersChooseTheirPhoneOverAnEarlierOneWithStorage)
{
    plug(portA, "Phone A", "AAA");
    const Phone& b = plug(portB, "Phone B", "BBB");

    // Phone A comes first and has storage, yet each filter alone still selects phone B.
    const std::unique_ptr<MTPDevice> bySerial = connect(QStringLiteral("BBB"));
    EXPECT_EQ(bySerial->info().locationID, portB);
    EXPECT_TRUE(b.device->sessionOpen());
    bySerial->disconnect();

    const std::unique_ptr<MTPDevice> byLocation = connect(std::nullopt, portB);
    EXPECT_EQ(byLocation->info().serialNumber, QStringLiteral("BBB"));
    byLocation->disconnect();

    // Both filters must hold.
    EXPECT_EQ(captureError([&] { connect(QStringLiteral("AAA"), portB); }), MTPError::noDevice());
}

TEST_P(Connect, TheFirstOpenErrorWinsOverALockedPhone)
{
    Phone& busy = plug(portA, "Phone A", "AAA");
    // Phone A refuses its interface and names a holder, and that holder list must come through in
    // the error.
    busy.device->updateFaults([](Platform::VirtualFaults& faults) {
        faults.interfaceBusy = true;
        faults.holders = {USBHolder{4242, QStringLiteral("gvfsd-mtp"), std::nullopt}};
    });
    const Phone& locked = plug(portB, "Phone B", "BBB", true);

    const MTPError error = captureError([&] { connect(); });
    EXPECT_EQ(error.kind(), MTPError::Case::interfaceBusy);
    ASSERT_EQ(error.holders().size(), 1u);
    EXPECT_EQ(error.holders()[0].name, QStringLiteral("gvfsd-mtp"));
    EXPECT_FALSE(locked.device->sessionOpen());
    expectEveryInterfaceClosed();
}

TEST_P(Connect, OfTwoLockedPhonesTheFirstIsNamed)
{
    // The product name has leading spaces and a trailing tab, which the name in the error drops.
    const Phone& a = plug(portA, "  Phone A\t", "AAA", true);
    const Phone& b = plug(portB, "Phone B", "BBB", true);

    EXPECT_EQ(captureError([&] { connect(); }), MTPError::noStorage(QStringLiteral("Phone A")));
    EXPECT_FALSE(a.device->sessionOpen());
    EXPECT_FALSE(b.device->sessionOpen());
    expectEveryInterfaceClosed();
}

TEST_P(Connect, ALockedPhoneWithoutANameIsNamedByItsIDs)
{
    plug(portA, "", "AAA", true);
    // Without a product name, the phone is named by its vendor and product IDs in uppercase hex.
    EXPECT_EQ(captureError([&] { connect(); }), MTPError::noStorage(QStringLiteral("USB 18D1:4EE1")));
}

TEST_P(Connect, APhoneWhoseStorageIDsFailCountsAsLockedAndIsClosed)
{
    const Phone& phone = plug(portA, "Phone A", "AAA");
    phone.device->updateFaults([](Platform::VirtualFaults& faults) {
        // GetStorageIDs fails with a general error, and connect reports this as noStorage, the
        // same as for an empty storage list.
        faults.responseFor[rawValue(MTPOperation::getStorageIDs)] = rawValue(MTPResponse::generalError);
    });

    EXPECT_EQ(captureError([&] { connect(); }), MTPError::noStorage(QStringLiteral("Phone A")));
    EXPECT_FALSE(phone.device->sessionOpen());
    expectEveryInterfaceClosed();
}

TEST_P(Connect, ASessionThatDoesNotOpenIsReportedOverALockedPhone)
{
    const Phone& refusing = plug(portA, "Phone A", "AAA");
    refusing.device->updateFaults([](Platform::VirtualFaults& faults) {
        // OpenSession is refused with DeviceBusy. That device error is what connect reports, even
        // though phone B, which is also unusable, comes later.
        faults.responseFor[rawValue(MTPOperation::openSession)] = rawValue(MTPResponse::deviceBusy);
    });
    plug(portB, "Phone B", "BBB", true);

    EXPECT_EQ(captureError([&] { connect(); }), MTPError::device(MTPResponse::deviceBusy, MTPOperation::openSession));
    expectEveryInterfaceClosed();
}

TEST_P(Connect, APhoneWithStorageWinsOverEveryEarlierFailure)
{
    Phone& busy = plug(portA, "Phone A", "AAA");
    // A busy phone, a locked one and a good one in port order: connect must end up with only the
    // good one open.
    busy.device->updateFaults([](Platform::VirtualFaults& faults) { faults.interfaceBusy = true; });
    const Phone& locked = plug(portB, "Phone B", "BBB", true);
    const Phone& good = plug(portC, "Phone C", "CCC");

    const std::unique_ptr<MTPDevice> device = connect();
    EXPECT_EQ(device->info().locationID, portC);
    EXPECT_EQ(device->storages().size(), 1u);
    EXPECT_FALSE(locked.device->sessionOpen());
    EXPECT_TRUE(good.device->sessionOpen());
    // While connected, exactly one interface stays claimed.
    EXPECT_EQ(claimedInterfaces(), 1);

    device->disconnect();
    EXPECT_FALSE(good.device->sessionOpen());
    expectEveryInterfaceClosed();
}

TEST_P(Connect, ListsStoragesAndFoldersAndRoundTripsFilesUnchanged)
{
    Phone& phone = plug(portA, "Phone A", "AAA");
    // writePattern creates DCIM and Camera above the file, so the listing walks three levels. The
    // odd size keeps the transfer off any packet or piece boundary.
    phone.folder->writePattern("DCIM/Camera/IMG_0001.jpg", 1'000'003);
    const std::unique_ptr<MTPDevice> device = connect();

    const std::vector<MTPStorage> storages = device->storages();
    ASSERT_EQ(storages.size(), 1u);
    EXPECT_EQ(storages[0].id, storageID);
    const std::vector<MTPObject> root = device->listDirectory(storageID, MTPRootHandle);
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].name, QStringLiteral("DCIM"));
    EXPECT_TRUE(root[0].isDirectory());
    const std::vector<MTPObject> dcim = device->listDirectory(storageID, root[0].handle);
    ASSERT_EQ(dcim.size(), 1u);
    EXPECT_EQ(dcim[0].name, QStringLiteral("Camera"));
    const std::vector<MTPObject> camera = device->listDirectory(storageID, dcim[0].handle);
    ASSERT_EQ(camera.size(), 1u);
    EXPECT_EQ(camera[0].size, 1'000'003u);

    Bytes downloaded;
    device->download(camera[0].handle,
                     [&](ByteView piece) { downloaded.insert(downloaded.end(), piece.begin(), piece.end()); });
    // pattern(size) with no offset reproduces what writePattern stored.
    EXPECT_EQ(asQByteArray(downloaded), Support::VirtualFolder::pattern(1'000'003));

    // Sizes around the 256 KiB pieces and the 512-byte packets, and an empty file.
    const std::uint32_t folder = device->createFolder(storageID, MTPRootHandle, QStringLiteral("Upload"));
    ASSERT_NE(folder, 0u);
    // With the 12-byte header, 500 fills one 512-byte packet, 262,144 - 12 fills one 256 KiB piece
    // exactly, and 262,144 overruns it by 12 bytes.
    for (const std::int64_t size : {std::int64_t{0}, std::int64_t{500}, std::int64_t{262'144 - 12},
                                    std::int64_t{262'144}, std::int64_t{2'000'001}}) {
        // Starting the pattern at the size gives each file different bytes.
        const QByteArray content = Support::VirtualFolder::pattern(size, size);
        const Bytes bytes(content.begin(), content.end());
        const QString name = QStringLiteral("file-%1.bin").arg(size);
        const std::uint32_t handle =
            device->upload(storageID, folder, name, size, std::nullopt, DataSource::buffer(bytes));
        ASSERT_NE(handle, 0u) << size;
        // The file on the phone's disk must match before it is read back through the device.
        EXPECT_EQ(phone.folder->read("Upload/" + name), content) << size;

        Bytes back;
        device->download(handle, [&](ByteView piece) { back.insert(back.end(), piece.begin(), piece.end()); });
        EXPECT_EQ(asQByteArray(back), content) << size;
    }
    // One entry for each uploaded size, the empty file included.
    EXPECT_EQ(device->listDirectory(storageID, folder).size(), 5u);
    device->disconnect();
    expectEveryInterfaceClosed();
}

namespace {

// Phones that answer as some real ones do.
struct QuirkyPhone {
    // A label for SCOPED_TRACE and the fault that the entry switches on.
    const char* name;
    void (*fault)(Platform::VirtualFaults&);
};

const QuirkyPhone quirkyPhones[] = {
    {"junk in data headers", [](Platform::VirtualFaults& f) { f.junkDataHeader = true; }},
    {"transaction ID 0 on every answer", [](Platform::VirtualFaults& f) { f.answerTransactionID = 0; }},
    {"junk for the transaction ID of every container", [](Platform::VirtualFaults& f) { f.junkTransactionIDs = true; }},
    {"CloseSession answered with ID 0", [](Platform::VirtualFaults& f) { f.closeSessionAnsweredWithIDZero = true; }},
    {"pipes halted at connect", [](Platform::VirtualFaults& f) { f.haltedPipes = true; }},
    {"a stray byte for a zero-length packet", [](Platform::VirtualFaults& f) { f.strayByteForZeroLengthPacket = true; }},
};

} // namespace

// Each connects, lists, hands over a file whose data phase fills its last
// packet and one whose does not, and is closed, without a transaction given
// up on (no Cancel Request reaches the phone).
TEST_P(Connect, PhonesWithQuirksWorkWithoutATransactionGivenUpOn)
{
    std::uint32_t port = portA;
    for (const QuirkyPhone& quirk : quirkyPhones) {
        SCOPED_TRACE(quirk.name);
        // Each quirk gets a fresh port, the first being portA + 0x10000, and connect filters by
        // it, so the earlier quirky phones that stay plugged are never chosen.
        port += 0x00010000;
        Phone& phone = plug(port, "Phone", "QQQ");
        // 12 + 500 bytes are one packet of 512.
        phone.folder->writePattern(QStringLiteral("fills-a-packet.bin"), 500);
        // 12 + 1000 = 1012 bytes does not fill a packet, so this transfer ends without a
        // zero-length packet.
        phone.folder->writePattern(QStringLiteral("odd.bin"), 1000);
        // Faults are switched on after the files are written and before the connection.
        phone.device->updateFaults(quirk.fault);

        // An MTPError fails only this quirk and moves on to the next, skipping the checks after
        // disconnect.
        try {
            const std::unique_ptr<MTPDevice> device = connect(std::nullopt, port);
            const std::vector<MTPObject> listing = device->listDirectory(storageID, MTPRootHandle);
            // Only the two files written above are on the phone.
            EXPECT_EQ(listing.size(), 2u);
            for (const MTPObject& object : listing) {
                Bytes received;
                device->download(object.handle,
                                 [&](ByteView chunk) { received.insert(received.end(), chunk.begin(), chunk.end()); });
                // The objects sit at the root, so an object's name is also its path in the folder.
                EXPECT_EQ(asQByteArray(received), phone.folder->read(object.name)) << object.name.toStdString();
            }
            device->disconnect();
        } catch (const MTPError& error) {
            ADD_FAILURE() << error.what();
            continue;
        }
        EXPECT_FALSE(phone.device->sessionOpen());
        const Platform::VirtualTrace trace = phone.device->trace();
        const auto& records = trace.records();
        // Counts control requests of any kind, not only cancels, so every quirk must be handled
        // without any control request.
        EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                [](const Platform::VirtualTraceRecord& record) {
                                    return record.kind == Platform::VirtualTraceRecord::Kind::controlRequest;
                                }),
                  0);
        expectEveryInterfaceClosed();
    }
}

INSTANTIATE_TEST_SUITE_P(BothTransports, Connect,
                         ::testing::Values(MTPDevice::Transport::ioKit, MTPDevice::Transport::ioUSBHost),
                         [](const ::testing::TestParamInfo<MTPDevice::Transport>& info) {
                             // Test names end in the transport, such as /ioKit.
                             return std::string(transportName(info.param));
                         });

TEST(AvailableDevices, OnePerLocationWithTheFirstInterfaceInDiscoveryOrder)
{
    // Only the registry and the interface access are installed here; there is no host access.
    VirtualUSBRegistry registry;
    Support::ScopedCurrent<Platform::USBRegistry> current(registry);
    Platform::VirtualUSBInterfaceAccess interfaceAccess(registry);
    Support::ScopedCurrent<Platform::USBInterfaceAccess> currentAccess(interfaceAccess);

    auto device = [](const std::string& product, std::vector<VirtualUSBRegistry::Interface> interfaces) {
        VirtualUSBRegistry::Device d;
        d.vendorID = 0x18D1;
        d.productID = 0x4EE1;
        d.productName = product;
        d.interfaces = std::move(interfaces);
        return d;
    };
    // An interface whose class is not MTP, so the keyboard's location must yield no device.
    VirtualUSBRegistry::Interface keyboard;
    keyboard.interfaceClass = 3;
    keyboard.subClass = 1;
    keyboard.protocolID = 1;
    keyboard.number = 0;

    registry.plug(device("Phone A", {VirtualUSBRegistry::Interface::mtp(0)}), portA);
    registry.plug(device("Keyboard", {keyboard}), portB);
    // Two MTP interfaces; the still-image one is discovered first.
    registry.plug(device("Camera Phone", {VirtualUSBRegistry::Interface::mtp(0),
                                          VirtualUSBRegistry::Interface::stillImage(1)}),
                  portC);
    // The registry lists four interfaces, with the camera phone's still-image interface last.
    const std::vector<Platform::USBEntry> interfaces = registry.interfaces();
    ASSERT_EQ(interfaces.size(), 4u);
    const Platform::USBEntry stillImage = interfaces[3];

    const std::vector<USBDeviceInfo> devices = MTPDevice::availableDevices();
    ASSERT_EQ(devices.size(), 2u);
    // The camera phone is listed before phone A and is represented by its still-image interface's
    // registry ID, not by the MTP interface numbered 0.
    EXPECT_EQ(devices[0].locationID, portC);
    EXPECT_EQ(devices[0].productName, QStringLiteral("Camera Phone"));
    EXPECT_EQ(devices[0].registryID, stillImage.registryID);
    EXPECT_EQ(devices[1].locationID, portA);
    EXPECT_EQ(devices[1].productName, QStringLiteral("Phone A"));
    // Listing devices opens no interface.
    EXPECT_EQ(interfaceAccess.openCount(), 0);
}

TEST(AvailableDevices, NoneWithoutMTPInterfaces)
{
    VirtualUSBRegistry registry;
    Support::ScopedCurrent<Platform::USBRegistry> current(registry);
    // An empty registry yields an empty list, with no interface access installed.
    EXPECT_TRUE(MTPDevice::availableDevices().empty());
}
