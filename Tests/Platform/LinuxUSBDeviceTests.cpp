/*
 * Tests the Linux USB device layer's static helpers without any hardware: timeout conversion,
 * mapping of libusb codes, combining a transfer split into pieces, and reading interfaces and
 * endpoints from a hand-built libusb configuration descriptor. The last two tests install a
 * registry holding a device at a location that no host controller has. They check that the
 * interface access, the host access and the MTP transport each report a device that is not there,
 * not one that is busy.
 */
#include "Ferrolan/IOKitTransport.h"
#include "Ferrolan/MTPError.h"
#include "Platform/USB/LinuxUSBDevice.h"
#include "Platform/USB/LinuxUSBHostAccess.h"
#include "Platform/USB/LinuxUSBInterfaceAccess.h"
#include "Platform/USB/USBTimeout.h"
#include "VirtualPhone/USB/VirtualUSBRegistry.h"

#include "Support/QtPrinters.h"
#include "Support/ScopedCurrent.h"

#include <gtest/gtest.h>

#include <array>

using Platform::LinuxUSBDevice;
using Platform::USBDirection;
using Platform::USBEndpointDescriptor;
using Platform::USBStatus;
using Platform::USBTransferType;

namespace {

// A timeout in milliseconds and the value libusb must receive for it.
struct LimitCase {
    std::uint32_t milliseconds;
    unsigned int libusb;
};

class LinuxUSBTimeout : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LinuxUSBTimeout, NeverGivesLibusbZero)
{
    // libusb reads a timeout of 0 as no timeout at all, so 0 becomes 1 millisecond. Other values
    // pass unchanged, up to the largest 32-bit value.
    EXPECT_EQ(LinuxUSBDevice::libusbTimeout(GetParam().milliseconds), GetParam().libusb);
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, LinuxUSBTimeout,
                         ::testing::Values(LimitCase{0, 1}, LimitCase{1, 1}, LimitCase{250, 250},
                                           LimitCase{4'294'967'295u, 4'294'967'295u}),
                         [](const auto& info) { return "Milliseconds" + std::to_string(info.param.milliseconds); });

TEST(LinuxUSBTimeout, SecondsBecomeAtLeastOneMillisecond)
{
    // The host layer's path: seconds to whole milliseconds, then never 0.
    EXPECT_EQ(LinuxUSBDevice::libusbTimeout(Platform::wholeMilliseconds(0.0004)), 1u);
    // 2.0 seconds is exactly 2000 whole milliseconds and passes through unchanged.
    EXPECT_EQ(LinuxUSBDevice::libusbTimeout(Platform::wholeMilliseconds(2.0)), 2000u);
}

// A libusb return code with the kind and name it must map to; the name is empty for success.
struct StatusCase {
    int code;
    USBStatus::Kind kind;
    const char* name;
};

class LinuxUSBStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(LinuxUSBStatus, MapsLibusbCodes)
{
    // Positive codes such as 12 are byte counts and map to ok, like LIBUSB_SUCCESS. Every failure
    // must also carry a message.
    const USBStatus status = LinuxUSBDevice::status(GetParam().code);
    EXPECT_EQ(status.kind, GetParam().kind);
    EXPECT_EQ(status.name, GetParam().name);
    if (!status.ok()) {
        EXPECT_FALSE(status.message.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, LinuxUSBStatus,
    ::testing::Values(StatusCase{LIBUSB_SUCCESS, USBStatus::Kind::ok, ""}, StatusCase{12, USBStatus::Kind::ok, ""},
                      StatusCase{LIBUSB_ERROR_BUSY, USBStatus::Kind::busy, "LIBUSB_ERROR_BUSY"},
                      StatusCase{LIBUSB_ERROR_ACCESS, USBStatus::Kind::accessDenied, "LIBUSB_ERROR_ACCESS"},
                      StatusCase{LIBUSB_ERROR_NOT_FOUND, USBStatus::Kind::notFound, "LIBUSB_ERROR_NOT_FOUND"},
                      StatusCase{LIBUSB_ERROR_NO_DEVICE, USBStatus::Kind::noDevice, "LIBUSB_ERROR_NO_DEVICE"},
                      StatusCase{LIBUSB_ERROR_TIMEOUT, USBStatus::Kind::timeout, "LIBUSB_ERROR_TIMEOUT"},
                      StatusCase{LIBUSB_ERROR_PIPE, USBStatus::Kind::stall, "LIBUSB_ERROR_PIPE"},
                      StatusCase{LIBUSB_ERROR_OVERFLOW, USBStatus::Kind::other, "LIBUSB_ERROR_OVERFLOW"},
                      StatusCase{LIBUSB_ERROR_IO, USBStatus::Kind::other, "LIBUSB_ERROR_IO"}),
    // Success and byte counts have no name of their own.
    [](const auto& info) {
        // gtest needs a distinct, non-empty name for each case, so the two codes without a name
        // become Returned0 and Returned12.
        return *info.param.name ? std::string(info.param.name) : "Returned" + std::to_string(info.param.code);
    });

// A configuration as libusb hands it over: interface 0 (one setting) and
// interface 1 (settings 0 and 1, with different endpoints).
struct FakeConfiguration {
    // The descriptors below point into these arrays, so a FakeConfiguration must stay where it was
    // built; a copy's pointers would still lead into the original.
    std::array<libusb_endpoint_descriptor, 3> mtpEndpoints{};
    std::array<libusb_endpoint_descriptor, 1> alternateEndpoints{};
    std::array<libusb_interface_descriptor, 1> first{};
    std::array<libusb_interface_descriptor, 2> second{};
    std::array<libusb_interface, 2> interfaces{};
    libusb_config_descriptor configuration{};

    FakeConfiguration()
    {
        // Bit 7 of an endpoint address marks an IN endpoint and the low bits give its number.
        // bmAttributes 2 is bulk and 3 is interrupt, as the pipe test below reads back for 0x82.
        mtpEndpoints[0].bEndpointAddress = 0x81;
        mtpEndpoints[0].bmAttributes = 0x02;
        mtpEndpoints[0].wMaxPacketSize = 512;
        mtpEndpoints[1].bEndpointAddress = 0x01;
        mtpEndpoints[1].bmAttributes = 0x02;
        mtpEndpoints[1].wMaxPacketSize = 512;
        mtpEndpoints[2].bEndpointAddress = 0x82;
        mtpEndpoints[2].bmAttributes = 0x03;
        mtpEndpoints[2].wMaxPacketSize = 28;
        mtpEndpoints[2].bInterval = 6;
        alternateEndpoints[0].bEndpointAddress = 0x83;
        alternateEndpoints[0].bmAttributes = 0x05; // isochronous, asynchronous
        alternateEndpoints[0].wMaxPacketSize = 1024;

        // Interface 0 has no endpoints: its count stays 0 and its endpoint pointer stays null.
        first[0].bInterfaceNumber = 0;
        first[0].bInterfaceClass = 3;
        second[0].bInterfaceNumber = 1;
        second[0].bAlternateSetting = 0;
        second[0].bNumEndpoints = 3;
        second[0].bInterfaceClass = 255;
        second[0].bInterfaceSubClass = 255;
        second[0].endpoint = mtpEndpoints.data();
        second[1].bInterfaceNumber = 1;
        second[1].bAlternateSetting = 1;
        second[1].bNumEndpoints = 1;
        second[1].endpoint = alternateEndpoints.data();
        interfaces[0].altsetting = first.data();
        interfaces[0].num_altsetting = 1;
        // The alternate setting first, so that the choice of setting 0 shows.
        std::swap(second[0], second[1]);
        interfaces[1].altsetting = second.data();
        interfaces[1].num_altsetting = 2;
        configuration.bNumInterfaces = 2;
        configuration.interface = interfaces.data();
    }
};

// How the pieces of a transfer in pieces add up to the transfer's result.
struct PiecesCase {
    const char* what;
    // As the cases read, each outcome is the libusb result, the bytes asked for and the bytes
    // moved, listed in submission order.
    std::vector<LinuxUSBDevice::PieceOutcome> pieces;
    int result;
    std::size_t moved;
};

constexpr std::size_t piece = LinuxUSBDevice::pieceSize;

// The cases trace these rules. Bytes add up while pieces are whole. The first short piece ends the
// transfer, and every later piece must have moved nothing, or the transfer fails with
// LIBUSB_ERROR_IO after the short piece's bytes. The first failure is the result, counting the
// bytes it moved itself; for example, a timeout that moved 1024 gives piece + 1024. A later
// success does not undo an earlier failure.
const PiecesCase piecesCases[] = {
    {"all whole", {{0, piece, piece}, {0, piece, piece}, {0, 100, 100}}, LIBUSB_SUCCESS, 2 * piece + 100},
    {"the last one short, as a data phase ends", {{0, piece, piece}, {0, 512, 12}}, LIBUSB_SUCCESS, piece + 12},
    {"a short one ends it; those cancelled after it moved nothing",
     {{0, piece, piece}, {0, piece, 4096}, {LIBUSB_ERROR_IO, piece, 0}, {LIBUSB_ERROR_IO, piece, 0}},
     LIBUSB_SUCCESS,
     piece + 4096},
    {"bytes moved after a short one have no place",
     {{0, piece, 4096}, {0, piece, piece}},
     LIBUSB_ERROR_IO,
     4096},
    {"bytes moved by a cancelled one after a short one have no place either",
     {{0, piece, 4096}, {LIBUSB_ERROR_IO, piece, 512}},
     LIBUSB_ERROR_IO,
     4096},
    {"the first failure is the transfer's, with what moved before it",
     {{0, piece, piece}, {LIBUSB_ERROR_TIMEOUT, piece, 1024}, {LIBUSB_ERROR_IO, piece, 0}},
     LIBUSB_ERROR_TIMEOUT,
     piece + 1024},
    {"a failure keeps its cause even when a later piece moved bytes",
     {{LIBUSB_ERROR_PIPE, piece, 0}, {0, piece, piece}},
     LIBUSB_ERROR_PIPE,
     0},
    {"a piece that could not be submitted", {{0, piece, piece}, {LIBUSB_ERROR_NO_DEVICE, piece, 0}},
     LIBUSB_ERROR_NO_DEVICE, piece},
};

TEST(LinuxUSBDevice, PiecesAddUpToOneTransferOnlyWithoutGaps)
{
    for (const PiecesCase& c : piecesCases) {
        const Platform::USBTransferResult result = LinuxUSBDevice::combine(c.pieces);
        // Results are compared by name, since success has an empty name; ok must agree with the
        // expected code being success.
        EXPECT_EQ(result.status.name, LinuxUSBDevice::status(c.result).name) << c.what;
        EXPECT_EQ(result.status.ok(), c.result == LIBUSB_SUCCESS) << c.what;
        EXPECT_EQ(result.transferred, c.moved) << c.what;
    }
}

TEST(LinuxUSBDevice, TransferStatusesBecomeTheirResultCodes)
{
    EXPECT_EQ(LinuxUSBDevice::resultOf(LIBUSB_TRANSFER_COMPLETED), LIBUSB_SUCCESS);
    EXPECT_EQ(LinuxUSBDevice::resultOf(LIBUSB_TRANSFER_TIMED_OUT), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(LinuxUSBDevice::resultOf(LIBUSB_TRANSFER_STALL), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(LinuxUSBDevice::resultOf(LIBUSB_TRANSFER_NO_DEVICE), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(LinuxUSBDevice::resultOf(LIBUSB_TRANSFER_OVERFLOW), LIBUSB_ERROR_OVERFLOW);
    // A cancelled transfer and a general error have no closer code and map to LIBUSB_ERROR_IO, the
    // code the cancelled pieces above carry.
    EXPECT_EQ(LinuxUSBDevice::resultOf(LIBUSB_TRANSFER_CANCELLED), LIBUSB_ERROR_IO);
    EXPECT_EQ(LinuxUSBDevice::resultOf(LIBUSB_TRANSFER_ERROR), LIBUSB_ERROR_IO);
}

TEST(LinuxUSBDevice, PiecesEndOnPacketAndEmulatedBufferBoundaries)
{
    // A piece size that is a multiple of 64, 512 and 1024 ends each whole piece on a packet
    // boundary for any of these packet sizes. It must also divide 512 KiB evenly.
    for (const std::size_t packet : {64u, 512u, 1024u})
        EXPECT_EQ(LinuxUSBDevice::pieceSize % packet, 0u);
    EXPECT_EQ((512u * 1024u) % LinuxUSBDevice::pieceSize, 0u);
    EXPECT_GE(LinuxUSBDevice::piecesInFlight, 2u);
}

TEST(LinuxUSBDevice, FindsSettingZeroOfTheInterface)
{
    const FakeConfiguration fake;
    // findInterface must pick setting 0 even though setting 1 comes first in the list. Interface 2
    // does not exist and gives null.
    const libusb_interface_descriptor* found = LinuxUSBDevice::findInterface(fake.configuration, 1);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->bAlternateSetting, 0);
    const Platform::USBInterfaceDescriptor described = LinuxUSBDevice::describe(*found);
    EXPECT_EQ(described.interfaceNumber, 1);
    EXPECT_EQ(described.endpointCount, 3);
    EXPECT_EQ(described.interfaceClass, 255);
    EXPECT_EQ(described.interfaceSubClass, 255);
    EXPECT_EQ(LinuxUSBDevice::findInterface(fake.configuration, 2), nullptr);
}

TEST(LinuxUSBDevice, ListsEndpointsInDescriptorOrderAsPipes)
{
    const FakeConfiguration fake;
    const std::vector<USBEndpointDescriptor> endpoints =
        LinuxUSBDevice::endpoints(*LinuxUSBDevice::findInterface(fake.configuration, 1));
    ASSERT_EQ(endpoints.size(), 3u);
    // Endpoints come back in descriptor order, each with address, attributes, max packet size and
    // interval.
    EXPECT_EQ(endpoints[0], (USBEndpointDescriptor{0x81, 0x02, 512, 0}));
    EXPECT_EQ(endpoints[1], (USBEndpointDescriptor{0x01, 0x02, 512, 0}));
    EXPECT_EQ(endpoints[2], (USBEndpointDescriptor{0x82, 0x03, 28, 6}));

    // Pipe reference 3 is the third endpoint.
    const Platform::USBPipeProperties pipe = Platform::USBPipeProperties::of(endpoints[2]);
    // 0x82 reads as IN, endpoint number 2, interrupt.
    EXPECT_EQ(pipe.direction, USBDirection::in);
    EXPECT_EQ(pipe.number, 2);
    EXPECT_EQ(pipe.transferType, USBTransferType::interrupt);
    EXPECT_EQ(pipe.maxPacketSize, 28);

    // After the swap, second[0] is setting 1, with a single isochronous IN endpoint: address 0x83,
    // attributes 5.
    const std::vector<USBEndpointDescriptor> alternate = LinuxUSBDevice::endpoints(fake.second[0]);
    ASSERT_EQ(alternate.size(), 1u);
    EXPECT_EQ(alternate[0].transferType(), USBTransferType::isochronous);
    EXPECT_EQ(alternate[0].direction(), USBDirection::in);
    // Interface 0 has no endpoints, so the list is empty.
    EXPECT_TRUE(LinuxUSBDevice::endpoints(fake.first[0]).empty());
}

// No phone is needed to see that a device that is not attached is not found,
// and that the transport tells it apart from a busy one.
TEST(LinuxUSBInterfaceAccess, ADeviceThatIsNotAttachedIsNotFound)
{
    Platform::VirtualUSBRegistry registry;
    Platform::VirtualUSBRegistry::Device device;
    device.interfaces = {Platform::VirtualUSBRegistry::Interface::mtp(0)};
    registry.plug(device, 0xFE100000); // bus 254, which no host controller has
    // The registry stays installed as the current one for the rest of the test, so the accesses
    // and the transport look the entry up in it.
    Support::ScopedCurrent<Platform::USBRegistry> installed(registry);
    const Platform::USBEntry interface = registry.interfaces().front();

    Platform::LinuxUSBInterfaceAccess access;
    // Opening gives no interface and libusb's NO_DEVICE code, not busy or access denied.
    const Platform::USBInterfaceAccess::Opened opened = access.open(interface, true);
    EXPECT_EQ(opened.interface, nullptr);
    EXPECT_EQ(opened.status.kind, USBStatus::Kind::noDevice);
    EXPECT_EQ(opened.status.name, "LIBUSB_ERROR_NO_DEVICE");

    Platform::LinuxUSBHostAccess host;
    // The host access, asked to seize the device, reports the same kind.
    EXPECT_EQ(host.createInterface(interface, Platform::USBHostAccess::optionDeviceSeize).status.kind,
              USBStatus::Kind::noDevice);

    // The interface access is also installed before the transport is built, so the transport opens
    // through it.
    Support::ScopedCurrent<Platform::USBInterfaceAccess> installedAccess(access);
    try {
        Ferrolan::IOKitTransport transport(interface, {}, true);
        ADD_FAILURE() << "opened a device that is not attached";
    } catch (const Ferrolan::MTPError& error) {
        // The transport turns NO_DEVICE into an MTPError marked as a disconnection, with the
        // libusb name in its description.
        EXPECT_EQ(error.errorDescription(), "The device was disconnected. (LIBUSB_ERROR_NO_DEVICE)");
        EXPECT_TRUE(error.isDisconnection());
    }
}

TEST(LinuxUSBInterfaceAccess, AnEntryTheRegistryDoesNotKnowIsNotFound)
{
    Platform::LinuxUSBInterfaceAccess access;
    // The default registry has no entries, so no bus number or address to look for.
    EXPECT_EQ(access.open(Platform::USBEntry{"1-1:1.0", 42}, false).status.kind, USBStatus::Kind::noDevice);
}

} // namespace
