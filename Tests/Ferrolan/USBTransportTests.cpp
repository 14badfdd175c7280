/*
 * Tests USBTransport over a VirtualUSBBus that joins a virtual phone, a registry and a hostAccess
 * layer recording each call's kind, endpoint, length, data, timeout and status. Opening is covered
 * through the seize option, endpoint choice, missing bulk endpoints, and busy or denied
 * interfaces. Further cases check transfers and their timeouts, recovery through resynchronize()
 * and resetDevice(), and teardown, where close() destroys the interface once and destruction
 * without close() only releases it. The last test carries a full MTPSession and MTPDevice over the
 * transport to round-trip a file.
 */
#include "Ferrolan/MTPDevice.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/MTPSession.h"
#include "Ferrolan/USBTransport.h"
#include "VirtualPhone/VirtualMTPDevice.h"

#include "Support/QtPrinters.h"
#include "Support/VirtualContainer.h"
#include "Support/VirtualHost.h"
#include "Support/CaptureError.h"
#include "Support/VirtualUSBBus.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Ferrolan;
using Platform::VirtualUSBCall;
using Support::VirtualUSBBus;
using Endpoint = VirtualUSBBus::Endpoint;
using Interface = VirtualUSBBus::Interface;

namespace {

// Building the transport opens and claims the interface, so failures surface as MTPError from this
// constructor, which captureError relies on.
std::unique_ptr<USBTransport> open(VirtualUSBBus& bus, bool seize = true)
{
    return std::make_unique<USBTransport>(bus.mtpInterface(), bus.info(), seize);
}

// An unconnected endpoint cannot carry data to the phone, so a transaction succeeds only if the
// transport picked a connected one.
Endpoint unconnected(Endpoint endpoint)
{
    endpoint.connected = false;
    return endpoint;
}

} // namespace

// Expects seize off to pass option 0 and seize on to pass 2, recorded in open order.
TEST(USBTransport, PassesTheSeizeOptionValue)
{
    VirtualUSBBus bus;
    open(bus, false)->close();
    open(bus, true)->close();
    EXPECT_EQ(bus.hostAccess.createOptions(), (std::vector<std::uint32_t>{0, 2}));
}

// With one virtual phone on the bus, discover() must return exactly that device's info.
TEST(USBTransport, DiscoversTheMTPInterfacesDevices)
{
    VirtualUSBBus bus;
    EXPECT_EQ(USBTransport::discover(), std::vector<USBDeviceInfo>{bus.info()});
}

// maxPacketSize is the value the transport must report after choosing its endpoints; label names
// the test instance.
struct EndpointChoice {
    const char* label;
    std::vector<Endpoint> endpoints;
    std::int64_t maxPacketSize;
};

class USBTransportEndpointChoice : public ::testing::TestWithParam<EndpointChoice> {};

// Expects the last bulk IN and last bulk OUT endpoints to win, whatever their order in the list,
// with interrupt endpoints ignored. A reported packet size of 0 falls back to 512, as the
// packetSizeZero case shows.
TEST_P(USBTransportEndpointChoice, TakesTheLastBulkEndpointOfEachDirection)
{
    VirtualUSBBus bus;
    bus.changeInterface([](Interface& interface) { interface.endpoints = GetParam().endpoints; });
    const auto transport = open(bus);
    EXPECT_EQ(transport->maxPacketSize(), GetParam().maxPacketSize);
    // Earlier endpoints are wired to nothing here, so only the chosen ones can carry a transaction.
    Support::VirtualHost host(*transport);
    EXPECT_NO_THROW(host.openSession());
    transport->close();
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, USBTransportEndpointChoice,
    ::testing::Values(
        EndpointChoice{"inOutInterrupt", {Endpoint::bulkIn(0x81), Endpoint::bulkOut(0x02), Endpoint::interruptIn(0x83)}, 512},
        EndpointChoice{"laterEndpointsWin",
                       {unconnected(Endpoint::bulkIn(0x81)), unconnected(Endpoint::bulkOut(0x01, 64)),
                        Endpoint::bulkIn(0x84), Endpoint::bulkOut(0x05, 1024)},
                       1024},
        EndpointChoice{"packetSizeZero", {Endpoint::bulkOut(0x01, 0), Endpoint::bulkIn(0x82, 0)}, 512}),
    [](const auto& info) { return std::string(info.param.label); });

struct MissingEndpointsCase {
    const char* label;
    std::vector<Endpoint> endpoints;
};

class USBTransportMissingEndpoints : public ::testing::TestWithParam<MissingEndpointsCase> {};

// Expects a missingEndpoints error when either bulk direction is absent, and the claimed interface
// to be released once, not destroyed, and left unclaimed.
TEST_P(USBTransportMissingEndpoints, ReleasesTheInterfaceWithoutDestroyingIt)
{
    VirtualUSBBus bus;
    bus.changeInterface([](Interface& interface) { interface.endpoints = GetParam().endpoints; });
    EXPECT_EQ(captureError([&] { open(bus); }), MTPError::missingEndpoints());
    EXPECT_EQ(bus.hostAccess.destroyCount(), 0);
    EXPECT_EQ(bus.hostAccess.releaseWithoutDestroyCount(), 1);
    EXPECT_FALSE(bus.registry.isClaimed(bus.mtpInterface()));
}

INSTANTIATE_TEST_SUITE_P(Endpoints, USBTransportMissingEndpoints,
                         ::testing::Values(MissingEndpointsCase{"NoEndpoints", {}},
                                           MissingEndpointsCase{"OnlyAnInterruptEndpoint", {Endpoint::interruptIn()}},
                                           MissingEndpointsCase{"NoBulkOut",
                                                                {Endpoint::bulkIn(0x81), Endpoint::interruptIn(0x83)}},
                                           MissingEndpointsCase{"NoBulkIn", {Endpoint::bulkOut(0x02)}}),
                         [](const auto& info) { return std::string(info.param.label); });

// Timeouts reach the host layer unconverted, so 60, 0.25 and 0.0005 seconds come back as given.
// The zero-length packet is a write of length 0, and close() adds no recorded transfer, since
// exactly three calls remain.
TEST(USBTransport, PassesTimeoutsInSecondsAsTheyCome)
{
    VirtualUSBBus bus;
    const auto transport = open(bus);
    transport->write(Support::VirtualContainer::command(MTPOperation::getDeviceInfo, 1), 60.0);
    Bytes buffer(MTPSession::ioSize);
    transport->read(buffer, 0.25);
    transport->writeZeroLengthPacket(0.0005);
    transport->close();

    const std::vector<VirtualUSBCall> calls = bus.hostAccess.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].timeout, 60.0);
    EXPECT_EQ(calls[1].timeout, 0.25);
    EXPECT_EQ(calls[2].timeout, 0.0005);
    EXPECT_EQ(calls[2].length, 0u);
}

// Each parameter pairs a transaction ID with the control data expected for it; the two IDs, 5 and
// 258, include one above 255.
class USBTransportCancelRequest : public ::testing::TestWithParam<std::pair<std::uint32_t, Bytes>> {};

// Expects this order: a control request to interface 4 with a 2-second timeout, stall clears on
// 0x81 then 0x02, and then drain reads of 65,536 bytes at 0.25 seconds. With stale reads {300, 0}
// the drain stops after the read that returns 0, giving five calls in all.
TEST_P(USBTransportCancelRequest, GoesToTheInterfaceOfItsDescriptor)
{
    Platform::VirtualDeviceConfig config;
    config.interfaceNumber = 4;
    VirtualUSBBus bus(config);
    const auto transport = open(bus);
    bus.changeInterface([](Interface& interface) { interface.staleReads = {300, 0}; });
    transport->resynchronize(GetParam().first);
    transport->close();

    const std::vector<VirtualUSBCall> calls = bus.hostAccess.calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].kind, VirtualUSBCall::Kind::control);
    EXPECT_EQ(calls[0].request, (Platform::USBDeviceRequest{0x21, 0x64, 0, 4}));
    EXPECT_EQ(calls[0].data, GetParam().second);
    EXPECT_EQ(calls[0].timeout, 2.0);
    EXPECT_EQ(calls[0].status, Platform::USBStatus::Kind::ok);
    EXPECT_EQ(calls[1].kind, VirtualUSBCall::Kind::clearStall);
    EXPECT_EQ(calls[1].endpoint, 0x81);
    EXPECT_EQ(calls[2].kind, VirtualUSBCall::Kind::clearStall);
    EXPECT_EQ(calls[2].endpoint, 0x02);
    for (std::size_t i : {3u, 4u}) {
        EXPECT_EQ(calls[i].kind, VirtualUSBCall::Kind::read);
        EXPECT_EQ(calls[i].length, 65'536u);
        EXPECT_EQ(calls[i].timeout, 0.25);
    }
    EXPECT_EQ(calls[4].transferred, 0u);
}

INSTANTIATE_TEST_SUITE_P(TransactionIDs, USBTransportCancelRequest,
                         ::testing::Values(std::pair{5u, Bytes{0x01, 0x40, 0x05, 0x00, 0x00, 0x00}},
                                           std::pair{258u, Bytes{0x01, 0x40, 0x02, 0x01, 0x00, 0x00}}),
                         [](const auto& info) { return "Transaction" + std::to_string(info.param.first); });

// Seventy stale reads are queued but the drain stops at 64, so resynchronize() cannot spin on a
// device that keeps sending.
TEST(USBTransport, DrainsAtMost64Reads)
{
    VirtualUSBBus bus;
    const auto transport = open(bus);
    bus.changeInterface([](Interface& interface) { interface.staleReads = std::deque<std::size_t>(70, 512); });
    transport->resynchronize(9);
    transport->close();
    std::size_t reads = 0;
    for (const VirtualUSBCall& call : bus.hostAccess.calls())
        reads += call.kind == VirtualUSBCall::Kind::read;
    EXPECT_EQ(reads, 64u);
}

// resetDevice() sends a control request with no data to interface 4 and then drains without the
// 64-read cap. The 300 queued reads plus the final read that finds nothing give 301.
TEST(USBTransport, AResetAsksTheInterfaceThenDrainsWhatACutDownloadStillSends)
{
    Platform::VirtualDeviceConfig config;
    config.interfaceNumber = 4;
    VirtualUSBBus bus(config);
    const auto transport = open(bus);
    // Far more than a recovery drains: the rest of a cut download.
    bus.changeInterface([](Interface& interface) { interface.staleReads = std::deque<std::size_t>(300, 65'536); });
    transport->resetDevice();
    transport->close();

    const std::vector<VirtualUSBCall> calls = bus.hostAccess.calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, VirtualUSBCall::Kind::control);
    EXPECT_EQ(calls[0].request, (Platform::USBDeviceRequest{0x21, 0x66, 0, 4}));
    EXPECT_TRUE(calls[0].data.empty());
    std::size_t reads = 0;
    for (const VirtualUSBCall& call : calls)
        reads += call.kind == VirtualUSBCall::Kind::read;
    EXPECT_EQ(reads, 301u) << "drained until the pipe is quiet";
}

// A second close() is a no-op, and the later destructor must not release again. The interface ends
// destroyed once, never merely released, and unclaimed.
TEST(USBTransport, CloseDestroysOnce)
{
    VirtualUSBBus bus;
    auto transport = open(bus);
    transport->close();
    transport->close();
    EXPECT_TRUE(transport->isClosed());
    transport.reset();
    EXPECT_EQ(bus.hostAccess.destroyCount(), 1);
    EXPECT_EQ(bus.hostAccess.releaseWithoutDestroyCount(), 0);
    EXPECT_FALSE(bus.registry.isClaimed(bus.mtpInterface()));
}

// Destroying the transport without close() only releases the interface, the opposite of the counts
// in CloseDestroysOnce.
TEST(USBTransport, DestructionWithoutCloseOnlyReleases)
{
    VirtualUSBBus bus;
    open(bus).reset();
    EXPECT_EQ(bus.hostAccess.destroyCount(), 0);
    EXPECT_EQ(bus.hostAccess.releaseWithoutDestroyCount(), 1);
}

// A busy refusal becomes interfaceBusy with the holders parsed from the interface's records. The
// stack's own error is kept as underlying, and the description names the holder.
TEST(USBTransport, BusyNamesTheHoldersWithTheStacksError)
{
    VirtualUSBBus bus;
    bus.changeInterface([](Interface& interface) {
        interface.refusal = Platform::VirtualUSBRegistry::Refusal::busy;
        interface.userClients = {"pid 4242, gvfsd-mtp"};
    });
    const MTPError error = captureError([&] { open(bus); });
    ASSERT_EQ(error.kind(), MTPError::Case::interfaceBusy);
    EXPECT_EQ(error.holders(), (std::vector<USBHolder>{{4242, "gvfsd-mtp", std::nullopt}}));
    EXPECT_EQ(localizedDescription(error.underlying()), "busy");
    EXPECT_EQ(error.errorDescription(), "This device is in use by gvfsd-mtp. Quit and try again.");
}

// Access denied must not read as busy: it is a plain usb error whose description carries the
// install-udev hint.
TEST(USBTransport, AnUnwritableDeviceNodeIsNotABusyDevice)
{
    VirtualUSBBus bus;
    bus.changeInterface(
        [](Interface& interface) { interface.refusal = Platform::VirtualUSBRegistry::Refusal::accessDenied; });
    const MTPError error = captureError([&] { open(bus); });
    EXPECT_EQ(error.kind(), MTPError::Case::usb);
    EXPECT_TRUE(error.errorDescription().contains("make install-udev")) << error.errorDescription().toStdString();
}

struct WriteCase {
    const char* label;
    std::deque<std::size_t> limits;
    const char* message;
};

class USBTransportShortWrite : public ::testing::TestWithParam<WriteCase> {};

// A 500-byte payload makes a 512-byte container, as asserted. The write limit caps what the bus
// accepts, and the error reports bytes sent against bytes asked.
TEST_P(USBTransportShortWrite, FailsWithTheCounts)
{
    VirtualUSBBus bus;
    bus.changeInterface([](Interface& interface) { interface.writeLimits = GetParam().limits; });
    const auto transport = open(bus);
    const Bytes container = Support::VirtualContainer::data(rawValue(MTPOperation::sendObject), 1, Bytes(500, 0x5A));
    ASSERT_EQ(container.size(), 512u);
    EXPECT_EQ(captureError([&] { transport->write(container); }), MTPError::usb(GetParam().message));
    transport->close();
}

INSTANTIATE_TEST_SUITE_P(Limits, USBTransportShortWrite,
                         ::testing::Values(WriteCase{"half", {256}, "Bulk write sent 256 of 512 bytes"},
                                           WriteCase{"nothing", {0}, "Bulk write sent 0 of 512 bytes"}),
                         [](const auto& info) { return std::string(info.param.label); });

// With nothing queued, a read times out, and an injected stall makes the next write fail. Each
// description gives a readable cause followed by the error's code in parentheses.
TEST(USBTransport, TransferFailuresTellTheCauseAndNameTheCode)
{
    VirtualUSBBus bus;
    const auto transport = open(bus);
    Bytes buffer(512);
    EXPECT_EQ(captureError([&] { transport->read(buffer); }).errorDescription(), "The device did not answer in time. (timeout)");
    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) {
        faults.endpointFault = Platform::VirtualFaults::EndpointFault{1, Platform::VirtualUSBError::Kind::stall};
    });
    EXPECT_EQ(captureError([&] { transport->write(Support::VirtualContainer::command(MTPOperation::getDeviceInfo, 1)); })
                  .errorDescription(),
              "The device stalled the transfer. (stall)");
    transport->close();
}

// 2 × ioSize + 77 bytes make the upload and download span two full chunks and a partial one.
// disconnect() must tear down the transport through close(), destroying the interface exactly
// once.
TEST(USBTransport, CarriesAnMTPSessionThatRoundTripsAFile)
{
    VirtualUSBBus bus;
    auto session = std::make_unique<MTPSession>(open(bus));
    session->open();
    MTPDevice device(std::move(session));

    const QByteArray content = Support::VirtualFolder::pattern(2 * MTPSession::ioSize + 77);
    const Bytes bytes(content.begin(), content.end());
    const std::uint32_t handle = device.upload(Support::VirtualPhone::storageID, MTPRootHandle, "clip.mp4",
                                               content.size(), std::nullopt, DataSource::buffer(bytes));
    EXPECT_EQ(bus.phone.folder.read("clip.mp4"), content);
    Bytes received;
    device.download(handle, [&](ByteView piece) { received.insert(received.end(), piece.begin(), piece.end()); });
    EXPECT_EQ(received, bytes);
    device.disconnect();
    EXPECT_EQ(bus.hostAccess.destroyCount(), 1);
}
