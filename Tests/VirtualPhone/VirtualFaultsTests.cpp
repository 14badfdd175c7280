/*
 * Drives the fault switches of the virtual MTP device through a pipe transport, checks that each
 * fault shows up on the wire as set, and checks that the host can get back in step afterwards.
 * Each test builds a phone, a transport on its device and a host on that transport, and opens a
 * session in SetUp. It then changes the device's VirtualFaults through updateFaults before running
 * whole transactions or raw endpoint calls. Endpoint errors are read back as VirtualUSBError
 * kinds, some checks consult the device's trace, and many tests end with a plain GetStorageIDs
 * that must succeed.
 */
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"
#include "Support/VirtualContainer.h"
#include "Support/VirtualHost.h"
#include "Support/VirtualPhone.h"
#include "VirtualPhone/VirtualFaults.h"
#include "VirtualPhone/VirtualMTPDevice.h"
#include "VirtualPhone/VirtualPipeTransport.h"
#include "VirtualPhone/VirtualUSBError.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include <sys/resource.h>

namespace {

using Ferrolan::Bytes;
using Ferrolan::MTPOperation;
using Ferrolan::MTPResponse;
using Ferrolan::rawValue;
using Platform::VirtualEndpoint;
using Platform::VirtualFaults;
using Platform::VirtualPipeTransport;
using Platform::VirtualUSBError;
using Support::VirtualHost;
using Support::VirtualPhone;
namespace Container = Support::VirtualContainer;

// The single storage the phone exposes; expectInStep expects GetStorageIDs to list exactly this
// one.
constexpr std::uint32_t storage = VirtualPhone::storageID;
constexpr std::uint32_t root = Ferrolan::MTPRootHandle;
// Raw operation code, the key that per-operation fault fields such as shortContainer,
// malformedLength and responseFor take.
const std::uint16_t getStorageIDs = rawValue(MTPOperation::getStorageIDs);

// Copies a Qt byte array into the library's byte vector so payloads compare directly with reply
// data.
Bytes bytesOf(const QByteArray& data) { return Bytes(data.begin(), data.end()); }

class VirtualFaultsTest : public ::testing::Test {
protected:
    // Every test starts inside an open session, so operations that need one are not refused before
    // the injected fault is reached.
    void SetUp() override { host.openSession(); }

    // Fault changes go through the device's own update call; the transfer count test shows that
    // this call also restarts the transfer counter at zero.
    void inject(const std::function<void(VirtualFaults&)>& change) { phone.device->updateFaults(change); }
    // The transaction that every test ends with: the device is in step again.
    void expectInStep()
    {
        // A successful GetStorageIDs listing only the phone's storage means host and device agree
        // again on phases and transaction IDs.
        const auto reply = host.transact(MTPOperation::getStorageIDs);
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(Container::handles(*reply.data), std::vector<std::uint32_t>{storage});
    }
    VirtualUSBError::Kind failureOf(const std::function<void()>& call)
    {
        // Runs one raw endpoint call and returns the kind of the VirtualUSBError it throws; other
        // exception types pass through to the test.
        try {
            call();
        } catch (const VirtualUSBError& error) {
            return error.kind();
        }
        // Reached only when the call returned normally: the test is marked failed, and timeout is
        // returned just so the function yields a value.
        ADD_FAILURE() << "no endpoint error";
        return VirtualUSBError::Kind::timeout;
    }

    // Members are built in declaration order, which matters here: the transport takes the phone's
    // device and the host takes the transport.
    VirtualPhone phone;
    VirtualPipeTransport transport{phone.device};
    VirtualHost host{transport};
};

struct EndpointFaultCase {
    const char* label;
    std::uint64_t atTransfer; // 1: the command write, 2: the read of the answer
    VirtualUSBError::Kind kind;
};

class VirtualEndpointFaultTest : public VirtualFaultsTest, public ::testing::WithParamInterface<EndpointFaultCase> {};

TEST_P(VirtualEndpointFaultTest, failsTheChosenTransferAndRecoversAfterResynchronizing)
{
    const EndpointFaultCase& fault = GetParam();
    // Transfers are counted from this update, so atTransfer 1 hits the command write below and 2
    // hits the read that follows it.
    inject([&](VirtualFaults& faults) { faults.endpointFault = VirtualFaults::EndpointFault{fault.atTransfer, fault.kind}; });
    auto& device = *phone.device;
    // Transaction ID 7 is the one later given to resynchronize.
    const Bytes command = Container::command(MTPOperation::getStorageIDs, 7);
    Bytes buffer(512);
    const bool onWrite = fault.atTransfer == 1;
    if (onWrite) {
        // The command never reached the device, so no read is attempted.
        EXPECT_EQ(failureOf([&] { device.bulkOut(command); }), fault.kind);
    } else {
        device.bulkOut(command);
        EXPECT_EQ(failureOf([&] { device.bulkIn(buffer); }), fault.kind);
    }
    const VirtualEndpoint endpoint = onWrite ? VirtualEndpoint::bulkOut : VirtualEndpoint::bulkIn;
    const auto again = [&] {
        if (onWrite)
            device.bulkOut(command);
        else
            device.bulkIn(buffer);
    };
    // A timeout needs no clearing; after a stall, retrying the same endpoint fails again until
    // clearStall is called on it.
    if (fault.kind == VirtualUSBError::Kind::stall) {
        // A halted endpoint stays halted until the host clears it.
        EXPECT_EQ(failureOf(again), VirtualUSBError::Kind::stall);
        device.clearStall(endpoint);
    }
    // Resynchronizing with the interrupted transaction's ID must let the next full transaction
    // come through intact.
    transport.resynchronize(7);
    expectInStep();
    // The first endpoint error in the trace must name both the injected kind and the endpoint the
    // fault hit.
    const auto errors = device.trace().of(Platform::VirtualTraceRecord::Kind::endpointError);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().error, fault.kind);
    EXPECT_EQ(errors.front().endpoint, endpoint);
}

// Test names come from each case's label.
INSTANTIATE_TEST_SUITE_P(Faults, VirtualEndpointFaultTest,
                         ::testing::Values(EndpointFaultCase{"stallOnWrite", 1, VirtualUSBError::Kind::stall},
                                           EndpointFaultCase{"stallOnRead", 2, VirtualUSBError::Kind::stall},
                                           EndpointFaultCase{"timeoutOnWrite", 1, VirtualUSBError::Kind::timeout},
                                           EndpointFaultCase{"timeoutOnRead", 2, VirtualUSBError::Kind::timeout}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(VirtualFaultsTest, countsTransfersInBothDirectionsFromTheReset)
{
    // Counting starts here, so the command, data and response of one GetStorageIDs give exactly 3.
    phone.device->resetTransferCount();
    host.transact(MTPOperation::getStorageIDs); // command, data, response
    EXPECT_EQ(phone.device->transferCount(), 3u);
    // Transfer 3 from here: the command, the data phase, then the read of the answer.
    inject([](VirtualFaults& faults) { faults.endpointFault = VirtualFaults::EndpointFault{3, VirtualUSBError::Kind::timeout}; });
    // The fault update restarted the count, so transfer 3 is counted from the next command.
    EXPECT_EQ(phone.device->transferCount(), 0u);
    // SendObjectInfo makes transfers 1 (command) and 2 (data); the first readReply is transfer 3,
    // times out, and surfaces as an MTPError.
    host.sendCommand(rawValue(MTPOperation::sendObjectInfo), {storage, root});
    host.sendData(rawValue(MTPOperation::sendObjectInfo), Container::objectInfo(storage, root, "x"));
    EXPECT_THROW(host.readReply(), Ferrolan::MTPError);
    // The fault fires once: a second read gets the response that was still waiting.
    EXPECT_TRUE(host.readReply().ok());
}

TEST_F(VirtualFaultsTest, anUnpluggedDeviceFailsEveryEndpoint)
{
    // After unplugging, every kind of endpoint call (bulk out, zero-length packet, bulk in,
    // control request, clear stall) must fail with noDevice.
    phone.device->unplug();
    auto& device = *phone.device;
    Bytes buffer(512);
    const Bytes cancel = {0x01, 0x40, 1, 0, 0, 0};
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { device.bulkOut(Container::command(MTPOperation::getDeviceInfo, 1)); },
             [&] { device.bulkOutZeroLengthPacket(); },
             [&] { device.bulkIn(buffer); },
             [&] { device.controlRequest(0x21, 0x64, 0, 0, cancel); },
             [&] { device.clearStall(VirtualEndpoint::bulkIn); },
         })
        EXPECT_EQ(failureOf(call), VirtualUSBError::Kind::noDevice);
}

TEST_F(VirtualFaultsTest, aShortContainerLeavesTheHostWaitingOnce)
{
    // The GetStorageIDs data container will carry a length field larger than the bytes actually
    // sent.
    inject([](VirtualFaults& faults) { faults.shortContainer = getStorageIDs; });
    host.sendCommand(getStorageIDs);
    Bytes buffer(VirtualHost::ioSize);
    const auto first = transport.read(buffer);
    // 12 + the array of one ID (8 bytes), claimed 16 bytes longer.
    EXPECT_EQ(first, 20);
    // The header claims 36 bytes: the 20 sent plus 16 that never come.
    EXPECT_EQ(Container::header(buffer).length, 36u);
    EXPECT_EQ(transport.read(buffer), 12); // the response, which a host takes for more data
    // Nothing is left to send, so the third read fails and the host must resynchronize using the
    // last transaction ID.
    EXPECT_THROW(transport.read(buffer), Ferrolan::MTPError);
    transport.resynchronize(host.lastTransactionID());
    expectInStep();
}

TEST_F(VirtualFaultsTest, malformedAndMisplacedResponsesFireOnce)
{
    inject([](VirtualFaults& faults) {
        // Two one-shot faults on different operations: a bad length on GetStorageIDs' response,
        // and an event container in place of GetStorageInfo's response.
        faults.malformedLength = getStorageIDs;
        faults.eventInsteadOfResponse = rawValue(MTPOperation::getStorageInfo);
    });
    const auto malformed = host.transact(MTPOperation::getStorageIDs);
    // A length of 8 is shorter than the 12-byte container header.
    EXPECT_EQ(malformed.response.length, 8u);
    const auto event = host.transact(MTPOperation::getStorageInfo, {storage});
    EXPECT_EQ(event.response.type, rawValue(Ferrolan::MTPContainerType::event));
    // The substitute event still carries the transaction's own ID.
    EXPECT_EQ(event.response.transactionID, host.lastTransactionID());
    // Both faults have fired once: GetStorageIDs works again here, and GetStorageInfo succeeds on
    // the next line.
    expectInStep();
    EXPECT_TRUE(host.transact(MTPOperation::getStorageInfo, {storage}).ok());
}

// Junk in every header the device sends: data, response and event carry IDs
// that are neither their command's nor each other's.
TEST_F(VirtualFaultsTest, junkForEveryTransactionIDIsNeverTheCommandsAndNeverTheSameTwice)
{
    inject([](VirtualFaults& faults) {
        faults.junkTransactionIDs = true;
        faults.eventInsteadOfResponse = rawValue(MTPOperation::getStorageInfo);
    });
    // Every junk ID seen so far; a failed insert reveals a repeat across containers or
    // transactions.
    std::set<std::uint32_t> seen;
    const auto expectJunk = [&](const Support::VirtualContainer::Header& header) {
        EXPECT_NE(header.transactionID, host.lastTransactionID());
        EXPECT_TRUE(seen.insert(header.transactionID).second) << header.transactionID;
    };
    // GetObjectHandles yields two headers, data and response, and both are checked.
    const auto listing = host.transact(MTPOperation::getObjectHandles, {storage, 0, root});
    ASSERT_TRUE(listing.ok());
    ASSERT_TRUE(listing.dataHeader);
    expectJunk(*listing.dataHeader);
    expectJunk(listing.response);
    // The event substitute is checked too, so junk IDs reach event containers as well.
    const auto event = host.transact(MTPOperation::getStorageInfo, {storage});
    EXPECT_EQ(event.response.type, rawValue(Ferrolan::MTPContainerType::event));
    expectJunk(event.response);
    // Handle 0x7777 names no object, so this gives an error response, whose header must also carry
    // junk.
    const auto refused = host.transact(MTPOperation::getObjectInfo, {0x7777});
    EXPECT_EQ(refused.code(), rawValue(MTPResponse::invalidObjectHandle));
    expectJunk(refused.response);
}

TEST_F(VirtualFaultsTest, answersChosenOperationsWithAnErrorUntilToldOtherwise)
{
    inject([](VirtualFaults& faults) {
        // Entries in responseFor stay in force, so repeated calls keep failing until the map is
        // cleared.
        faults.responseFor[getStorageIDs] = rawValue(MTPResponse::deviceBusy);
        faults.responseFor[rawValue(MTPOperation::sendObjectInfo)] = rawValue(MTPResponse::storeFull);
    });
    EXPECT_EQ(host.transact(MTPOperation::getStorageIDs).code(), rawValue(MTPResponse::deviceBusy));
    EXPECT_EQ(host.transact(MTPOperation::getStorageIDs).code(), rawValue(MTPResponse::deviceBusy));
    // This refusal arrives after the object info data phase, and no file is created.
    EXPECT_EQ(host.transact(MTPOperation::sendObjectInfo, {storage, root}, Container::objectInfo(storage, root, "x")).code(),
              rawValue(MTPResponse::storeFull));
    EXPECT_TRUE(phone.folder.names().isEmpty());
    // Clearing the map restores normal answers.
    inject([](VirtualFaults& faults) { faults.responseFor.clear(); });
    expectInStep();
}

// A storage that takes no more bytes (here a limit on the size a file of
// this process may grow to, as a full disk refuses them) fails the upload
// after its data phase, in answer to that transaction, and what arrived goes.
TEST_F(VirtualFaultsTest, anObjectItsStorageCannotHoldIsRefusedAfterItsData)
{
    // The announced size 5 matches the "hello" payload sent once the limit is lowered.
    EXPECT_TRUE(host.transact(MTPOperation::sendObjectInfo, {storage, root},
                              Container::objectInfo(storage, root, "refused", Ferrolan::MTPFormat::undefined, 5))
                    .ok());
    // With SIGXFSZ ignored, a write over the limit fails with an error instead of ending the test
    // process.
    const auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit full = before;
    // A 2-byte cap on file size lets at most 2 of the 5 bytes reach the disk.
    full.rlim_cur = 2;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    // The limit and the signal handler are restored right after this single transaction, before
    // any check, so later file writes in the process are unaffected.
    const auto refused = host.transact(MTPOperation::sendObject, {}, bytesOf("hello"));
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previousSignal);
    EXPECT_EQ(refused.code(), rawValue(MTPResponse::storeFull));
    EXPECT_EQ(refused.response.transactionID, host.lastTransactionID());
    // The partly written file must be gone; on failure the message lists what remains.
    EXPECT_TRUE(phone.folder.names().isEmpty()) << phone.folder.names().join(u' ').toStdString();
    expectInStep();
}

struct UnknownLengthCase {
    std::int64_t size;
    bool zeroLengthPacket;
};

class VirtualUnknownLengthTest : public VirtualFaultsTest, public ::testing::WithParamInterface<UnknownLengthCase> {};

TEST_P(VirtualUnknownLengthTest, sendsDataOfUnknownLengthEndedByAShortPacket)
{
    // Cases: 100 + 12 header bytes = 112 and 700000 + 12 = 700012 end mid-packet, while 500 + 12 =
    // 512 and 262132 + 12 = 262144 end on a 512-byte multiple and so expect one zero-length
    // packet.
    phone.folder.writePattern("file", GetParam().size);
    const std::uint32_t handle = *host.find(storage, root, "file");
    inject([](VirtualFaults& faults) { faults.unknownDataLength = true; });
    // Clearing the trace after setup leaves only the download's records to count.
    phone.device->clearTrace();

    const auto reply = host.transact(MTPOperation::getObject, {handle});
    ASSERT_TRUE(reply.ok());
    // With unknownDataLength the header carries 0xFFFFFFFF, so the host must find the end from a
    // short or zero-length packet.
    EXPECT_EQ(reply.dataHeader->length, 0xFFFFFFFFu);
    EXPECT_EQ(*reply.data, bytesOf(Support::VirtualFolder::pattern(GetParam().size)));
    EXPECT_EQ(phone.device->trace().of(Platform::VirtualTraceRecord::Kind::zeroLengthPacket).size(),
              GetParam().zeroLengthPacket ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, VirtualUnknownLengthTest,
                         ::testing::Values(UnknownLengthCase{100, false}, UnknownLengthCase{500, true},
                                           UnknownLengthCase{262'132, true}, UnknownLengthCase{700'000, false}),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param.size); });

TEST_F(VirtualFaultsTest, deliversDataAndResponseInOneWrite)
{
    inject([](VirtualFaults& faults) { faults.dataWithResponse = true; });
    host.sendCommand(getStorageIDs);
    Bytes buffer(VirtualHost::ioSize);
    // The 20-byte data container (12 header + one 8-byte ID) is followed in the same read by the
    // 12-byte response.
    EXPECT_EQ(transport.read(buffer), 20 + 12);
    EXPECT_EQ(Container::header(std::span(buffer).subspan(20)).type, rawValue(Ferrolan::MTPContainerType::response));
    // The same for object data streamed from disk.
    phone.folder.writePattern("big", 300'000);
    // 300000 + 12 bytes exceed one 262144-byte device write, so the combined write is checked on a
    // data phase of several writes.
    const auto reply = host.transact(MTPOperation::getObject, {*host.find(storage, root, "big")});
    EXPECT_TRUE(reply.ok());
    EXPECT_EQ(*reply.data, bytesOf(Support::VirtualFolder::pattern(300'000)));
}

TEST_F(VirtualFaultsTest, sendsZeroLengthPacketsBeforeTheNextWrite)
{
    // Three empty reads come before the data, and each uses up one count.
    inject([](VirtualFaults& faults) { faults.zeroLengthReads = 3; });
    host.sendCommand(getStorageIDs);
    Bytes buffer(VirtualHost::ioSize);
    EXPECT_EQ(transport.read(buffer), 0);
    EXPECT_EQ(transport.read(buffer), 0);
    EXPECT_EQ(transport.read(buffer), 0);
    EXPECT_EQ(transport.read(buffer), 20);
    // The counter ends at 0, so later reads are unaffected.
    EXPECT_EQ(phone.device->faults().zeroLengthReads, 0);
}

TEST_F(VirtualFaultsTest, showsHostileObjectsInAFolder)
{
    phone.folder.write("real.txt", QByteArray("r"));
    // The hostile objects exist only on the device side; on disk there is real.txt alone.
    inject([](VirtualFaults& faults) { faults.hostileObjects = VirtualFaults::hostileRootObjects(); });
    const auto hostile = phone.device->hostileHandles();
    ASSERT_EQ(hostile.size(), 4u);

    const auto listed = host.list(storage);
    // The four hostile objects plus real.txt.
    ASSERT_EQ(listed.size(), 5u);
    const auto names = VirtualFaults::hostileNames();
    // Each hostile name reaches the host cut to 254 units, with parent 0 and content equal to the
    // name's UTF-8 bytes.
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        EXPECT_NE(std::find(listed.begin(), listed.end(), hostile[i]), listed.end());
        const auto info = host.objectInfo(hostile[i]);
        // An MTP string carries at most 254 units.
        EXPECT_EQ(info.name, names[i].left(254));
        EXPECT_EQ(info.parent, 0u);
        const QByteArray utf8 = names[i].toUtf8();
        EXPECT_EQ(host.download(hostile[i]), Bytes(utf8.begin(), utf8.end()));
    }
    EXPECT_EQ(names[2].size(), 10); // the NUL stays inside the name
    // Hostile objects refuse renaming but can be deleted; the listing drops to 4 and the disk is
    // left untouched.
    EXPECT_EQ(host.rename(hostile[0], "fine").code(), rawValue(MTPResponse::accessDenied));
    EXPECT_TRUE(host.transact(MTPOperation::deleteObject, {hostile[1], 0}).ok());
    EXPECT_EQ(host.list(storage).size(), 4u);
    EXPECT_EQ(phone.folder.names(), QStringList{"real.txt"});
}

TEST_F(VirtualFaultsTest, canKeepTheNewHandleToItself)
{
    // With omitNewHandle the SendObjectInfo response leaves out the new object's handle.
    inject([](VirtualFaults& faults) { faults.omitNewHandle = true; });
    const auto reply = host.transact(MTPOperation::sendObjectInfo, {storage, root},
                                     Container::objectInfo(storage, root, "quiet", Ferrolan::MTPFormat::undefined, 2));
    EXPECT_TRUE(reply.ok());
    // Only storage and parent come back, yet the following SendObject must still land in the
    // announced file.
    EXPECT_EQ(reply.params.size(), 2u);
    EXPECT_TRUE(host.transact(MTPOperation::sendObject, {}, bytesOf("hi")).ok());
    EXPECT_EQ(phone.folder.read("quiet"), QByteArray("hi"));
}

TEST_F(VirtualFaultsTest, keepsTheHoldersOfABusyInterfaceForTheBus)
{
    // The device starts with its interface free; after the update, the busy flag and the holder
    // list come from the injected faults, and isAndroidFileTransfer recognises the holder entry.
    EXPECT_FALSE(phone.device->interfaceBusy());
    inject([](VirtualFaults& faults) {
        faults.interfaceBusy = true;
        faults.holders = {{123, "Android File Transfer", std::nullopt}};
    });
    EXPECT_TRUE(phone.device->interfaceBusy());
    ASSERT_EQ(phone.device->holders().size(), 1u);
    EXPECT_TRUE(phone.device->holders()[0].isAndroidFileTransfer());
}

} // namespace
