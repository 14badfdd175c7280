/*
 * Drives IOKitTransport against VirtualUSBBus, a simulated USB bus holding a virtual phone. The
 * bus records every call made on the interface with its kind, endpoint, length, timeout, status
 * and bytes transferred. Tests then compare that call list or the errors thrown. Opening tests
 * cover pipe choice, claiming and releasing the interface, and busy, denied and vanished
 * interfaces. Transfer tests cover timeout conversion, partial writes and failure messages.
 * Recovery tests cover the cancel request, the clear-stall calls and the drain reads. The last
 * test carries a full MTPSession upload and download through the transport.
 */
#include "Ferrolan/IOKitTransport.h"
#include "Ferrolan/MTPDevice.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/MTPSession.h"
#include "VirtualPhone/VirtualMTPDevice.h"

#include "Support/QtPrinters.h"
#include "Support/VirtualContainer.h"
#include "Support/VirtualHost.h"
#include "Support/CaptureError.h"
#include "Support/VirtualUSBBus.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace Ferrolan;
using Platform::VirtualUSBCall;
using Support::VirtualUSBBus;
using Endpoint = VirtualUSBBus::Endpoint;
using Interface = VirtualUSBBus::Interface;

namespace {

// Keeps the recorded calls of one kind, in the order they were made.
std::vector<VirtualUSBCall> callsOf(const std::vector<VirtualUSBCall>& calls, VirtualUSBCall::Kind kind)
{
    std::vector<VirtualUSBCall> found;
    for (const VirtualUSBCall& call : calls) {
        if (call.kind == kind)
            found.push_back(call);
    }
    return found;
}

// Bytes that differ from position to position, so a shifted or dropped piece shows.
Bytes pattern(std::size_t size)
{
    Bytes bytes(size);
    // A fixed seed makes every run produce the same bytes. Each step of this linear congruential
    // generator keeps only its top 8 bits, since the low bits of such a generator repeat quickly.
    std::uint32_t state = 0x2545F491u;
    for (std::uint8_t& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

std::unique_ptr<IOKitTransport> open(VirtualUSBBus& bus, bool seize = true)
{
    // Opens the bus's MTP interface with the bus's device info; seizing is on unless a test turns
    // it off.
    return std::make_unique<IOKitTransport>(bus.mtpInterface(), bus.info(), seize);
}

} // namespace

TEST(IOKitTransport, OpensTheBulkPipesOfTheInterface)
{
    // The configured interface number and packet size must reach the transport's accessors
    // unchanged. Pipes 1 and 2 are the positions of the default bulk-in and bulk-out endpoints.
    Platform::VirtualDeviceConfig config;
    config.interfaceNumber = 3;
    config.maxPacketSize = 64;
    VirtualUSBBus bus(config);
    const auto transport = open(bus);

    EXPECT_TRUE(transport->isOpen());
    EXPECT_EQ(transport->bulkInPipe(), 1);
    EXPECT_EQ(transport->bulkOutPipe(), 2);
    EXPECT_EQ(transport->interfaceNumber(), 3);
    EXPECT_EQ(transport->maxPacketSize(), 64);
    EXPECT_EQ(transport->info(), bus.info());
    EXPECT_TRUE(bus.registry.isClaimed(bus.mtpInterface()));
}

// The expected pipes are 1-based positions in the endpoint list, and the expected packet size is
// what the transport should report for that list.
struct PipeChoice {
    const char* label;
    std::vector<Endpoint> endpoints;
    std::uint8_t inPipe;
    std::uint8_t outPipe;
    std::int64_t maxPacketSize;
};

class IOKitTransportPipeChoice : public ::testing::TestWithParam<PipeChoice> {};

TEST_P(IOKitTransportPipeChoice, TakesTheLastBulkPipeOfEachDirection)
{
    VirtualUSBBus bus;
    // The endpoint list is replaced before open, so the transport sees only the case's endpoints.
    bus.changeInterface([](Interface& interface) { interface.endpoints = GetParam().endpoints; });
    const auto transport = open(bus);
    EXPECT_EQ(transport->bulkInPipe(), GetParam().inPipe);
    EXPECT_EQ(transport->bulkOutPipe(), GetParam().outPipe);
    EXPECT_EQ(transport->maxPacketSize(), GetParam().maxPacketSize);

    // Earlier pipes are wired to nothing here, so only the chosen ones can carry a transaction.
    Support::VirtualHost host(*transport);
    // Succeeds only if the transaction travels over the chosen pipes.
    EXPECT_NO_THROW(host.openSession());
}

// Returns a copy with connected cleared, so transfers through that endpoint never reach the phone.
Endpoint unconnected(Endpoint endpoint)
{
    endpoint.connected = false;
    return endpoint;
}

// With out first, bulk-out is pipe 1 and bulk-in is pipe 2. When pipes repeat, the later bulk
// pipes 4 and 5 are chosen over the unconnected 1 and 2. A reported packet size of 0 comes out as
// 512.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, IOKitTransportPipeChoice,
    ::testing::Values(
        PipeChoice{"inOutInterrupt", {Endpoint::bulkIn(0x81), Endpoint::bulkOut(0x02), Endpoint::interruptIn(0x83)}, 1, 2, 512},
        PipeChoice{"outFirst", {Endpoint::bulkOut(0x01, 1024), Endpoint::bulkIn(0x82, 1024)}, 2, 1, 1024},
        PipeChoice{"laterPipesWin",
                   {unconnected(Endpoint::bulkIn(0x81)), unconnected(Endpoint::bulkOut(0x01, 64)),
                    Endpoint::interruptIn(0x83), Endpoint::bulkIn(0x84), Endpoint::bulkOut(0x05, 512)},
                   4, 5, 512},
        PipeChoice{"packetSizeZero", {Endpoint::bulkIn(0x81, 0), Endpoint::bulkOut(0x02, 0)}, 1, 2, 512}),
    [](const auto& info) { return std::string(info.param.label); });

struct MissingEndpointsCase {
    const char* label;
    std::vector<Endpoint> endpoints;
};

class IOKitTransportMissingEndpoints : public ::testing::TestWithParam<MissingEndpointsCase> {};

TEST_P(IOKitTransportMissingEndpoints, ClosesTheInterfaceAndFails)
{
    VirtualUSBBus bus;
    bus.changeInterface([](Interface& interface) { interface.endpoints = GetParam().endpoints; });
    // The interface was opened once and closed once, and its claim is gone, so a failed open
    // leaves nothing held.
    EXPECT_EQ(captureError([&] { open(bus); }), MTPError::missingEndpoints());
    EXPECT_EQ(bus.interfaceAccess.openCount(), 1);
    EXPECT_EQ(bus.interfaceAccess.closeCount(), 1);
    EXPECT_FALSE(bus.registry.isClaimed(bus.mtpInterface()));
}

// Failure is expected whenever either bulk direction is absent, even when two pipes of the other
// direction exist.
INSTANTIATE_TEST_SUITE_P(Endpoints, IOKitTransportMissingEndpoints,
                         ::testing::Values(MissingEndpointsCase{"OnlyAnInterruptPipe", {Endpoint::interruptIn()}},
                                           MissingEndpointsCase{"NoEndpoints", {}},
                                           MissingEndpointsCase{"NoBulkOut",
                                                                {Endpoint::bulkIn(), Endpoint::interruptIn()}},
                                           MissingEndpointsCase{"NoBulkIn",
                                                                {Endpoint::bulkOut(0x01), Endpoint::bulkOut(0x02)}}),
                         [](const auto& info) { return std::string(info.param.label); });

struct TimeoutCase {
    const char* name;
    double seconds;
    std::uint32_t milliseconds;
};

class IOKitTransportTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(IOKitTransportTimeout, BecomesWholeMilliseconds)
{
    EXPECT_EQ(IOKitTransport::milliseconds(GetParam().seconds), GetParam().milliseconds);
}

// Conversion truncates toward zero, so 1.0009 s gives 1000 ms and 0.0009 s gives 0. It clamps to
// the u32 maximum: 4294967.296 s would be 4294967296 ms, one too many, so it gives 4294967295.
// Negative and NaN inputs give 0.
INSTANTIATE_TEST_SUITE_P(Seconds, IOKitTransportTimeout,
                         ::testing::Values(TimeoutCase{"AMinute", 60.0, 60'000},
                                           TimeoutCase{"AQuarterSecond", 0.25, 250},
                                           TimeoutCase{"TheLongestThatFits", 4'294'967.295, 4'294'967'295u},
                                           TimeoutCase{"JustTooLong", 4'294'967.296, 4'294'967'295u},
                                           TimeoutCase{"FarTooLong", 1e12, 4'294'967'295u},
                                           TimeoutCase{"APartMillisecondAboveASecond", 1.0009, 1000},
                                           TimeoutCase{"UnderAMillisecond", 0.0009, 0},
                                           TimeoutCase{"Zero", 0.0, 0},
                                           TimeoutCase{"Negative", -5.0, 0},
                                           TimeoutCase{"NotANumber", std::nan(""), 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IOKitTransport, PassesTheConvertedTimeoutToEveryTransfer)
{
    VirtualUSBBus bus;
    const auto transport = open(bus);
    // A write, a read and a zero-length packet each carry their own timeout, so the three recorded
    // calls show the conversion per transfer.
    transport->write(Support::VirtualContainer::command(MTPOperation::getDeviceInfo, 1), 60.0);
    Bytes buffer(MTPSession::ioSize);
    transport->read(buffer, 0.25);
    transport->writeZeroLengthPacket(0.0);

    const std::vector<VirtualUSBCall> calls = bus.interfaceAccess.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].timeout, 60'000);
    EXPECT_EQ(calls[1].timeout, 250);
    // 0 stays 0 here; the libusb layer, which would read 0 as no timeout, raises it.
    EXPECT_EQ(calls[2].timeout, 0);
    EXPECT_EQ(calls[2].length, 0u);
}

// Each parameter pairs a transaction ID with the exact data bytes the cancel request must carry.
class IOKitTransportCancelRequest : public ::testing::TestWithParam<std::pair<std::uint32_t, Bytes>> {};

TEST_P(IOKitTransportCancelRequest, CarriesTheTransactionID)
{
    Platform::VirtualDeviceConfig config;
    config.interfaceNumber = 2;
    VirtualUSBBus bus(config);
    const auto transport = open(bus);
    transport->resynchronize(GetParam().first);

    const std::vector<VirtualUSBCall> controls = callsOf(bus.interfaceAccess.calls(), VirtualUSBCall::Kind::control);
    ASSERT_EQ(controls.size(), 1u);
    // The request goes to interface 2 in its index field. Its data is the fixed bytes 01 40
    // followed by the transaction ID, little-endian; for example, 258 = 0x102 gives 02 01 00 00.
    // The request uses a 2000 ms timeout.
    EXPECT_EQ(controls[0].request, (Platform::USBDeviceRequest{0x21, 0x64, 0, 2}));
    EXPECT_EQ(controls[0].data, GetParam().second);
    EXPECT_EQ(controls[0].timeout, 2000);
    EXPECT_EQ(controls[0].status, Platform::USBStatus::Kind::ok);
}

INSTANTIATE_TEST_SUITE_P(TransactionIDs, IOKitTransportCancelRequest,
                         ::testing::Values(std::pair{5u, Bytes{0x01, 0x40, 0x05, 0x00, 0x00, 0x00}},
                                           std::pair{258u, Bytes{0x01, 0x40, 0x02, 0x01, 0x00, 0x00}},
                                           std::pair{0xA1B2C3D4u, Bytes{0x01, 0x40, 0xD4, 0xC3, 0xB2, 0xA1}}),
                         [](const auto& info) { return "Transaction" + std::to_string(info.param.first); });

// Each staleReads entry is the byte count of one waiting bulk-in read, used up in order.
struct DrainCase {
    const char* label;
    std::deque<std::size_t> staleReads;
    std::size_t reads; // drain reads made
};

class IOKitTransportRecovery : public ::testing::TestWithParam<DrainCase> {};

TEST_P(IOKitTransportRecovery, CancelsClearsBothStallsThenDrains)
{
    VirtualUSBBus bus;
    bus.changeInterface([](Interface& interface) {
        interface.endpoints = {Endpoint::bulkOut(0x01), Endpoint::bulkIn(0x82)};
        interface.staleReads = GetParam().staleReads;
    });
    const auto transport = open(bus);
    transport->resynchronize(7);

    const std::vector<VirtualUSBCall> calls = bus.interfaceAccess.calls();
    // The three fixed calls are the cancel control request, then a clear-stall on bulk-in 0x82,
    // then one on bulk-out 0x01. Every later call is a drain read of 65536 bytes from bulk-in with
    // a 250 ms timeout.
    ASSERT_EQ(calls.size(), 3 + GetParam().reads);
    EXPECT_EQ(calls[0].kind, VirtualUSBCall::Kind::control);
    EXPECT_EQ(calls[1].kind, VirtualUSBCall::Kind::clearStall);
    EXPECT_EQ(calls[1].endpoint, 0x82);
    EXPECT_EQ(calls[2].kind, VirtualUSBCall::Kind::clearStall);
    EXPECT_EQ(calls[2].endpoint, 0x01);
    for (std::size_t i = 3; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].kind, VirtualUSBCall::Kind::read);
        EXPECT_EQ(calls[i].endpoint, 0x82);
        EXPECT_EQ(calls[i].length, 65'536u);
        EXPECT_EQ(calls[i].timeout, 250);
    }
}

// Draining ends at the first failing or empty read, or after 64 reads. With nothing waiting, one
// read finds nothing. With 100 and 65536 waiting, a third read fails. With 10, 0, 10 waiting, the
// empty second read stops it. With 70 reads waiting, only 64 are made.
INSTANTIATE_TEST_SUITE_P(
    Drains, IOKitTransportRecovery,
    ::testing::Values(DrainCase{"nothingWaiting", {}, 1}, DrainCase{"untilTheFirstFailure", {100, 65'536}, 3},
                      DrainCase{"untilTheFirstEmptyRead", {10, 0, 10}, 2},
                      DrainCase{"atMost64Reads", std::deque<std::size_t>(70, 512), 64}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(IOKitTransport, AResetAsksTheInterfaceThenDrainsWhatACutDownloadStillSends)
{
    VirtualUSBBus bus;
    bus.changeInterface([](Interface& interface) {
        interface.endpoints = {Endpoint::bulkOut(0x01), Endpoint::bulkIn(0x82)};
        // Far more than a recovery drains: the rest of a cut download.
        interface.staleReads = std::deque<std::size_t>(300, 65'536);
    });
    const auto transport = open(bus);
    // Reset sends request 0x66 with no data, clears both stalls and drains. Unlike recovery, it
    // has no 64-read cap: 300 stale reads plus one that returns 0 bytes make 301.
    transport->resetDevice();

    const std::vector<VirtualUSBCall> calls = bus.interfaceAccess.calls();
    ASSERT_EQ(calls.size(), 3u + 301u);
    EXPECT_EQ(calls[0].kind, VirtualUSBCall::Kind::control);
    EXPECT_EQ(calls[0].request, (Platform::USBDeviceRequest{0x21, 0x66, 0, 0}));
    EXPECT_TRUE(calls[0].data.empty());
    EXPECT_EQ(calls[1].kind, VirtualUSBCall::Kind::clearStall);
    EXPECT_EQ(calls[2].kind, VirtualUSBCall::Kind::clearStall);
    EXPECT_EQ(calls.back().kind, VirtualUSBCall::Kind::read);
    EXPECT_EQ(calls.back().transferred, 0u) << "drained until the pipe is quiet";
}

TEST(IOKitTransport, RecoversAStalledTransaction)
{
    VirtualUSBBus bus;
    const auto transport = open(bus);
    Support::VirtualHost host(*transport);
    host.openSession();
    // A stall fault injected after the session opens makes the next transaction fail.
    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) {
        faults.endpointFault = Platform::VirtualFaults::EndpointFault{2, Platform::VirtualUSBError::Kind::stall};
    });
    EXPECT_THROW(host.transact(MTPOperation::getStorageIDs), MTPError);
    // Resynchronizing with the failed transaction's ID must leave the pipes usable for the next
    // transaction.
    transport->resynchronize(host.lastTransactionID());
    host.forgetSpill();
    EXPECT_TRUE(host.transact(MTPOperation::getStorageIDs).ok());
}

TEST(IOKitTransport, ClosesOnceAndOnDestruction)
{
    VirtualUSBBus bus;
    auto transport = open(bus);
    // A second close must not close the interface again. Destroying an already closed transport
    // must not either.
    transport->close();
    transport->close();
    EXPECT_FALSE(transport->isOpen());
    EXPECT_EQ(bus.interfaceAccess.closeCount(), 1);
    EXPECT_FALSE(bus.registry.isClaimed(bus.mtpInterface()));
    transport.reset();
    EXPECT_EQ(bus.interfaceAccess.closeCount(), 1);

    transport = open(bus);
    // Destroying a transport that is still open closes the interface and releases the claim.
    transport.reset();
    EXPECT_EQ(bus.interfaceAccess.closeCount(), 2);
    EXPECT_FALSE(bus.registry.isClaimed(bus.mtpInterface()));
}

// hold sets up the bus so the open is refused. holders is the list of holders the error must name.
struct BusyCase {
    const char* label;
    std::function<void(VirtualUSBBus&)> hold;
    std::vector<USBHolder> holders;
};

class IOKitTransportBusy : public ::testing::TestWithParam<BusyCase> {};

TEST_P(IOKitTransportBusy, NamesTheHolders)
{
    VirtualUSBBus bus;
    GetParam().hold(bus);
    const MTPError error = captureError([&] { open(bus); });
    ASSERT_EQ(error.kind(), MTPError::Case::interfaceBusy);
    EXPECT_EQ(error.holders(), GetParam().holders);
    // Whatever the source of the holders, the underlying error stays the refused open call with
    // cause busy.
    EXPECT_EQ(localizedDescription(error.underlying()), "USBInterfaceOpen failed (busy)");
}

// Holders come from three places. The first is an interface user-client string, whose pid and name
// are split out. The second is processes with the device node open; only kiod6 is expected, though
// adb also opened it. The third is the device's own faults.
INSTANTIATE_TEST_SUITE_P(
    Holders, IOKitTransportBusy,
    ::testing::Values(
        BusyCase{"clientOfTheInterface",
                 [](VirtualUSBBus& bus) {
                     bus.changeInterface([](Interface& interface) {
                         interface.refusal = Platform::VirtualUSBRegistry::Refusal::busy;
                         interface.userClients = {"pid 4242, gvfsd-mtp"};
                     });
                 },
                 {USBHolder{4242, "gvfsd-mtp", std::nullopt}}},
        BusyCase{"processWithTheDeviceNodeOpen",
                 [](VirtualUSBBus& bus) {
                     bus.changeInterface(
                         [](Interface& interface) { interface.refusal = Platform::VirtualUSBRegistry::Refusal::busy; });
                     bus.processes.addProcess(900, "kiod6");
                     bus.processes.addProcess(901, "adb");
                     bus.processes.openDevice(900, bus.busNumber(), bus.address());
                     bus.processes.openDevice(901, bus.busNumber(), bus.address());
                 },
                 {USBHolder{900, "kiod6", std::nullopt}}},
        BusyCase{"heldPerTheDevicesFaults",
                 [](VirtualUSBBus& bus) {
                     bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) {
                         faults.interfaceBusy = true;
                         faults.holders = {{31, "Android File Transfer", std::nullopt}};
                     });
                 },
                 {USBHolder{31, "Android File Transfer", std::nullopt}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(IOKitTransport, SeizingTakesTheInterfaceFromAKernelDriverOnly)
{
    VirtualUSBBus bus;
    bus.changeInterface([](Interface& interface) { interface.kernelDriver = true; });
    // Without seizing, a kernel driver's claim makes the interface busy. With seizing, the same
    // interface opens.
    EXPECT_EQ(captureError([&] { open(bus, false); }).kind(), MTPError::Case::interfaceBusy);
    const auto seized = open(bus, true);
    EXPECT_TRUE(seized->isOpen());

    // A second claim, here this process's own, is not taken even by seizing.
    const MTPError second = captureError([&] { open(bus, true); });
    EXPECT_EQ(second.kind(), MTPError::Case::interfaceBusy);
    // The second refusal names no holders, and its message wraps the underlying cause in
    // parentheses.
    EXPECT_TRUE(second.holders().empty());
    EXPECT_EQ(second.errorDescription(), "Another app is using the device (USBInterfaceOpen failed (busy)).");
}

TEST(IOKitTransport, AnUnwritableDeviceNodeIsNotABusyDevice)
{
    VirtualUSBBus bus;
    // The interface lists a user client, yet an access-denied refusal must give a usb error, not
    // interfaceBusy.
    bus.changeInterface([](Interface& interface) {
        interface.refusal = Platform::VirtualUSBRegistry::Refusal::accessDenied;
        interface.userClients = {"pid 4242, gvfsd-mtp"};
    });
    const MTPError error = captureError([&] { open(bus); });
    EXPECT_EQ(error.kind(), MTPError::Case::usb);
    EXPECT_TRUE(error.errorDescription().contains("not writable")) << error.errorDescription().toStdString();
    EXPECT_TRUE(error.errorDescription().contains("make install-udev")) << error.errorDescription().toStdString();
    EXPECT_TRUE(error.errorDescription().contains("(access denied)")) << error.errorDescription().toStdString();
}

TEST(IOKitTransport, AnInterfaceThatHasGoneCannotBeReached)
{
    VirtualUSBBus bus;
    // The entry is captured before re-enumeration, so opening it afterwards targets an interface
    // that no longer exists.
    const Platform::USBEntry entry = bus.mtpInterface();
    bus.registry.reenumerate(VirtualUSBBus::phoneLocation);
    EXPECT_EQ(captureError([&] { IOKitTransport(entry, bus.info(), true); }),
              MTPError::transfer(MTPError::USBCause::disconnected, {}, "not found"));
}

TEST(IOKitTransport, TransferFailuresTellTheCauseAndNameTheCode)
{
    VirtualUSBBus bus;
    const auto transport = open(bus);
    Bytes buffer(512);
    // A read with nothing to answer times out. Each message is a sentence followed by the cause in
    // parentheses.
    EXPECT_EQ(captureError([&] { transport->read(buffer); }).errorDescription(),
              "The device did not answer in time. (timeout)");
    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) {
        faults.endpointFault = Platform::VirtualFaults::EndpointFault{1, Platform::VirtualUSBError::Kind::stall};
    });
    EXPECT_EQ(captureError([&] { transport->write(Support::VirtualContainer::command(MTPOperation::getDeviceInfo, 1)); })
                  .errorDescription(),
              "The device stalled the transfer. (stall)");
    // After unplugging, a read reports the cause "no device", and the error counts as a
    // disconnection.
    bus.registry.unplug(VirtualUSBBus::phoneLocation);
    const MTPError gone = captureError([&] { transport->read(buffer); });
    EXPECT_EQ(gone.errorDescription(), "The device was disconnected. (no device)");
    EXPECT_TRUE(gone.isDisconnection());
}

TEST(IOKitTransport, SendsTheRestAfterAShortWrite)
{
    VirtualUSBBus bus;
    // Each limit caps one write call and is then used up. The 16-byte command moves 5 bytes, then
    // 1 of the remaining 11. The last 10 bytes then go through in one call once the limits run
    // out.
    bus.changeInterface([](Interface& interface) { interface.writeLimits = {5, 1}; });
    const auto transport = open(bus);
    Support::VirtualHost host(*transport);
    host.openSession(); // a 16-byte command

    const std::vector<VirtualUSBCall> writes = callsOf(bus.interfaceAccess.calls(), VirtualUSBCall::Kind::write);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].length, 16u);
    EXPECT_EQ(writes[0].transferred, 5u);
    EXPECT_EQ(writes[1].length, 11u);
    EXPECT_EQ(writes[1].transferred, 1u);
    EXPECT_EQ(writes[2].length, 10u);
    EXPECT_EQ(writes[2].transferred, 10u);
    EXPECT_TRUE(bus.phone.device->sessionOpen());
}

// Each parameter pairs a list of write limits with the expected failure message.
class IOKitTransportStalledWrite : public ::testing::TestWithParam<std::pair<std::deque<std::size_t>, const char*>> {};

TEST_P(IOKitTransportStalledWrite, FailsWhenNoFurtherByteMoves)
{
    VirtualUSBBus bus;
    bus.changeInterface([](Interface& interface) { interface.writeLimits = GetParam().first; });
    const auto transport = open(bus);
    // A write call that moves zero bytes ends the retries, and the message gives how many of the
    // 16 bytes had moved.
    EXPECT_EQ(captureError([&] { transport->write(Support::VirtualContainer::command(MTPOperation::openSession, 1, {1})); }),
              MTPError::usb(GetParam().second));
}

INSTANTIATE_TEST_SUITE_P(Limits, IOKitTransportStalledWrite,
                         ::testing::Values(std::pair{std::deque<std::size_t>{0}, "Bulk write failed (stopped after 0 of 16 bytes)"},
                                           std::pair{std::deque<std::size_t>{6, 0}, "Bulk write failed (stopped after 6 of 16 bytes)"}),
                         // {6, 0} is named Moves6Then0.
                         [](const auto& info) {
                             // Builds a test name from the limits, joined by Then.
                             std::string name = "Moves";
                             for (std::size_t i = 0; i < info.param.first.size(); ++i)
                                 name += (i ? "Then" : "") + std::to_string(info.param.first[i]);
                             return name;
                         });

TEST(IOKitTransport, CarriesAnMTPSessionThatRoundTripsAFile)
{
    VirtualUSBBus bus;
    auto session = std::make_unique<MTPSession>(open(bus));
    session->open();
    MTPDevice device(std::move(session));
    // Writes of the first data piece that stop part-way, after the SendObjectInfo
    // command and dataset and the SendObject command, must not cut the upload.
    // A bulk write stops between packets: a short packet would end the data phase.
    constexpr std::size_t whole = std::numeric_limits<std::size_t>::max();
    // The maximum size_t leaves the first three writes unlimited. Only the fourth and fifth write
    // calls are cut.
    bus.changeInterface([](Interface& interface) { interface.writeLimits = {whole, whole, whole, 1024, 512}; });

    // Three ioSize pieces plus 123 bytes, so the transfer spans several pieces and ends on a
    // partial one.
    const Bytes content = pattern(3 * MTPSession::ioSize + 123);
    const std::uint32_t handle =
        device.upload(Support::VirtualPhone::storageID, MTPRootHandle, "file.bin", static_cast<std::int64_t>(content.size()),
                      std::nullopt, DataSource::buffer(content));
    EXPECT_EQ(bus.phone.folder.read("file.bin"), QByteArray(reinterpret_cast<const char*>(content.data()),
                                                            static_cast<qsizetype>(content.size())));
    Bytes received;
    device.download(handle, [&](ByteView piece) { received.insert(received.end(), piece.begin(), piece.end()); });
    EXPECT_EQ(received, content);
    // An empty limit list shows all five limited writes really happened.
    EXPECT_TRUE(bus.registry.interface(bus.mtpInterface())->writeLimits.empty());
    device.disconnect();
    // Disconnecting the device closes the interface exactly once.
    EXPECT_EQ(bus.interfaceAccess.closeCount(), 1);
}
