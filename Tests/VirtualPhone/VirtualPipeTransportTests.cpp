/*
 * Exercises the virtual pipe transport against a simulated phone. It covers how the transport
 * describes the device, how injected endpoint faults and unplugging surface as usb-kind MTPError
 * texts, the order of the resynchronization steps recorded in the device trace, and how recovery
 * discards half-finished downloads and uploads. Each test builds a VirtualPhone and wraps its
 * device in a VirtualPipeTransport, then drives it directly or through VirtualHost for
 * session-level transactions. Faults are installed with updateFaults before the transfer they
 * should hit, and the trace is read afterwards or cleared first to isolate one transaction.
 */
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"
#include "Support/VirtualContainer.h"
#include "Support/VirtualHost.h"
#include "Support/VirtualPhone.h"
#include "VirtualPhone/VirtualMTPDevice.h"
#include "VirtualPhone/VirtualPipeTransport.h"

#include <gtest/gtest.h>

namespace {

using Ferrolan::Bytes;
using Ferrolan::MTPOperation;
using Ferrolan::rawValue;
using Platform::VirtualDeviceConfig;
using Platform::VirtualEndpoint;
using Platform::VirtualFaults;
using Platform::VirtualPipeTransport;
using Platform::VirtualTraceRecord;
using Platform::VirtualUSBError;
using Support::VirtualHost;
using Support::VirtualPhone;
namespace Container = Support::VirtualContainer;

constexpr std::uint32_t storage = VirtualPhone::storageID;
constexpr std::uint32_t root = Ferrolan::MTPRootHandle;

// Runs call and returns the text of any MTPError it throws, also checking that the error is of the
// usb kind. It returns "no error" when nothing is thrown, so a comparison against an expected
// failure text fails visibly; other exception types propagate out of the test.
QString usbMessage(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Ferrolan::MTPError& error) {
        EXPECT_EQ(error.kind(), Ferrolan::MTPError::Case::usb);
        return error.text();
    }
    return "no error";
}

TEST(VirtualPipeTransport, describesTheDevice)
{
    VirtualDeviceConfig config;
    config.maxPacketSize = 64;
    config.info.serialNumber = "ABC";
    VirtualPhone phone(config);
    VirtualPipeTransport transport(phone.device);
    EXPECT_EQ(transport.maxPacketSize(), 64);
    EXPECT_EQ(transport.info().serialNumber, "ABC");
    EXPECT_EQ(transport.info().vendorID, 0x18D1);
    EXPECT_EQ(transport.info().productID, 0x4EE1);
}

// One parameter row: label names the generated test, onWrite picks a write over a read, kind is
// the fault to inject and message is the exact text the error must carry.
struct FailureCase {
    const char* label;
    bool onWrite;
    VirtualUSBError::Kind kind;
    const char* message;
};

class VirtualPipeTransportFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(VirtualPipeTransportFailureTest, namesTheFailedTransfer)
{
    VirtualPhone phone;
    VirtualPipeTransport transport(phone.device);
    Bytes buffer(512);
    const FailureCase& failure = GetParam();
    // A noDevice case is produced by unplugging the phone, while the other kinds install an
    // endpoint fault built from 1 and the row's kind.
    if (failure.kind == VirtualUSBError::Kind::noDevice)
        phone.device->unplug();
    else
        phone.device->updateFaults([&](VirtualFaults& faults) { faults.endpointFault = VirtualFaults::EndpointFault{1, failure.kind}; });
    // The write path sends a getDeviceInfo command container with transaction ID 1; the read path
    // reads into the 512-byte buffer.
    const QString message = usbMessage([&] {
        if (failure.onWrite)
            transport.write(Container::command(MTPOperation::getDeviceInfo, 1));
        else
            transport.read(buffer);
    });
    EXPECT_EQ(message, failure.message);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, VirtualPipeTransportFailureTest,
    ::testing::Values(
        FailureCase{"writeStall", true, VirtualUSBError::Kind::stall, "The device stalled the transfer. (stall)"},
        FailureCase{"writeTimeout", true, VirtualUSBError::Kind::timeout, "The device did not answer in time. (timeout)"},
        FailureCase{"writeUnplugged", true, VirtualUSBError::Kind::noDevice, "The device was disconnected. (no device)"},
        FailureCase{"readStall", false, VirtualUSBError::Kind::stall, "The device stalled the transfer. (stall)"},
        FailureCase{"readTimeout", false, VirtualUSBError::Kind::timeout, "The device did not answer in time. (timeout)"},
        FailureCase{"readUnplugged", false, VirtualUSBError::Kind::noDevice, "The device was disconnected. (no device)"}),
    [](const auto& info) { return std::string(info.param.label); });

// With no command outstanding the simulated device has nothing queued, so a plain read ends in a
// timeout rather than returning zero bytes.
TEST(VirtualPipeTransport, readingWithNothingToSayTimesOut)
{
    VirtualPhone phone;
    VirtualPipeTransport transport(phone.device);
    Bytes buffer(512);
    EXPECT_EQ(usbMessage([&] { transport.read(buffer); }), "The device did not answer in time. (timeout)");
}

// Even after the device is unplugged, writing a zero-length packet and resynchronizing must not
// throw.
TEST(VirtualPipeTransport, neverFailsOnZeroLengthPacketsOrRecovery)
{
    VirtualPhone phone;
    VirtualPipeTransport transport(phone.device);
    phone.device->unplug();
    EXPECT_NO_THROW(transport.writeZeroLengthPacket());
    EXPECT_NO_THROW(transport.resynchronize(3));
}

TEST(VirtualPipeTransport, resynchronizesLikeAUSBHost)
{
    VirtualDeviceConfig config;
    config.interfaceNumber = 3;
    VirtualPhone phone(config);
    VirtualPipeTransport transport(phone.device);

    // The trace must show one class control request carrying interface 3 from the config and a
    // six-byte payload whose last four bytes are 258 (0x00000102) little-endian. Next come
    // clear-stall on bulk-in, then clear-stall on bulk-out, then the drain reads.
    transport.resynchronize(258);
    const auto records = phone.device->trace().records();
    ASSERT_GE(records.size(), 4u);
    EXPECT_EQ(records[0].kind, VirtualTraceRecord::Kind::controlRequest);
    EXPECT_EQ(records[0].requestType, 0x21);
    EXPECT_EQ(records[0].request, 0x64);
    EXPECT_EQ(records[0].value, 0);
    EXPECT_EQ(records[0].index, 3);
    EXPECT_EQ(records[0].data, (Bytes{0x01, 0x40, 0x02, 0x01, 0x00, 0x00}));
    EXPECT_EQ(records[1].kind, VirtualTraceRecord::Kind::clearStall);
    EXPECT_EQ(records[1].endpoint, VirtualEndpoint::bulkIn);
    EXPECT_EQ(records[2].kind, VirtualTraceRecord::Kind::clearStall);
    EXPECT_EQ(records[2].endpoint, VirtualEndpoint::bulkOut);
    // The drain stops at the first failed read.
    EXPECT_EQ(records[3].kind, VirtualTraceRecord::Kind::endpointError);
    EXPECT_EQ(records.size(), 4u);
}

// Five queued zero-length reads drop to four, so the drain consumed exactly one zero-length read
// and then stopped.
TEST(VirtualPipeTransport, drainingStopsAtAZeroLengthRead)
{
    VirtualPhone phone;
    VirtualPipeTransport transport(phone.device);
    phone.device->updateFaults([](VirtualFaults& faults) { faults.zeroLengthReads = 5; });
    transport.resynchronize(1);
    EXPECT_EQ(phone.device->faults().zeroLengthReads, 4);
}

// A 3 << 20 = 3145728-byte object is requested, but only one ioSize chunk is read before
// resynchronizing. The following getStorageIDs must still get a clean reply listing the single
// storage, so the unread download bytes cannot be mistaken for that reply.
TEST(VirtualPipeTransport, recoveryDropsTheRestOfADownload)
{
    VirtualPhone phone;
    phone.folder.writePattern("big", 3 << 20);
    VirtualPipeTransport transport(phone.device);
    VirtualHost host(transport);
    host.openSession();
    const std::uint32_t handle = *host.find(storage, root, "big");

    host.sendCommand(rawValue(MTPOperation::getObject), {handle});
    Bytes buffer(VirtualHost::ioSize);
    EXPECT_EQ(transport.read(buffer), static_cast<std::int64_t>(VirtualHost::ioSize));
    transport.resynchronize(host.lastTransactionID());
    const auto reply = host.transact(MTPOperation::getStorageIDs);
    EXPECT_TRUE(reply.ok());
    EXPECT_EQ(Container::handles(*reply.data), std::vector<std::uint32_t>{storage});
}

// The declared object is 1 << 20 bytes. The piece written is one ioSize write of a 12-byte header
// plus ioSize - 12 bytes of 0xAB, with the container length claiming 12 + (1 << 20).
// Resynchronizing must delete the partly written file and forget the object info, so a later
// sendObject answers noValidObjectInfo and the storage lists nothing.
TEST(VirtualPipeTransport, recoveryDropsAHalfUploadedObject)
{
    VirtualPhone phone;
    VirtualPipeTransport transport(phone.device);
    VirtualHost host(transport);
    host.openSession();
    ASSERT_TRUE(host.transact(MTPOperation::sendObjectInfo, {storage, root},
                              Container::objectInfo(storage, root, "partial.bin", Ferrolan::MTPFormat::undefined, 1 << 20))
                    .ok());
    host.sendCommand(rawValue(MTPOperation::sendObject));
    const Bytes piece = Container::data(rawValue(MTPOperation::sendObject), host.lastTransactionID(),
                                        Bytes(VirtualHost::ioSize - 12, 0xAB), 12 + (1 << 20));
    transport.write(piece);
    EXPECT_TRUE(phone.folder.exists("partial.bin"));

    transport.resynchronize(host.lastTransactionID());
    EXPECT_FALSE(phone.folder.exists("partial.bin"));
    EXPECT_EQ(host.transact(MTPOperation::sendObject, {}, Bytes{1}).code(),
              rawValue(Ferrolan::MTPResponse::noValidObjectInfo));
    EXPECT_TRUE(host.list(storage).empty());
}

// A second close must be harmless. Afterwards both read and write fail as disconnected without
// reaching the device, which leaves the trace empty.
TEST(VirtualPipeTransport, closesOnceAndThenRefusesTransfers)
{
    VirtualPhone phone;
    VirtualPipeTransport transport(phone.device);
    transport.close();
    transport.close();
    EXPECT_FALSE(transport.isOpen());
    Bytes buffer(512);
    EXPECT_EQ(usbMessage([&] { transport.read(buffer); }), "The device was disconnected. (no device)");
    EXPECT_EQ(usbMessage([&] { transport.write(Bytes{1}); }), "The device was disconnected. (no device)");
    EXPECT_TRUE(phone.device->trace().records().empty());
}

// Transaction IDs start after 9, and clearTrace after setup keeps only the getObject exchange.
TEST(VirtualTrace, recordsEveryContainerUntilCleared)
{
    VirtualPhone phone;
    phone.folder.write("f", QByteArray(500, 'x'));
    VirtualPipeTransport transport(phone.device);
    VirtualHost host(transport);
    host.setLastTransactionID(9);
    host.openSession();
    const std::uint32_t handle = *host.find(storage, root, "f");
    phone.device->clearTrace();

    host.transact(MTPOperation::getObject, {handle});
    const auto trace = phone.device->trace();
    EXPECT_EQ(trace.commandCodes(), std::vector<std::uint16_t>{rawValue(MTPOperation::getObject)});
    const auto out = trace.containers(VirtualEndpoint::bulkOut);
    ASSERT_EQ(out.size(), 1u);
    // A 16-byte command is the 12-byte header plus the one 4-byte handle parameter.
    EXPECT_EQ(out[0].length, 16u);
    EXPECT_EQ(out[0].params, std::vector<std::uint32_t>{handle});
    const auto in = trace.containers(VirtualEndpoint::bulkIn);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].type, rawValue(Ferrolan::MTPContainerType::data));
    // 512 is the 12-byte header plus the 500-byte file.
    EXPECT_EQ(in[0].length, 512u);
    EXPECT_EQ(in[1].type, rawValue(Ferrolan::MTPContainerType::response));
    EXPECT_EQ(in[1].transactionID, out[0].transactionID);
    EXPECT_EQ(trace.of(VirtualTraceRecord::Kind::zeroLengthPacket).size(), 1u);
    EXPECT_EQ(trace.lastToHost()->code, rawValue(Ferrolan::MTPResponse::ok));

    phone.device->clearTrace();
    EXPECT_TRUE(phone.device->trace().records().empty());
}

} // namespace
