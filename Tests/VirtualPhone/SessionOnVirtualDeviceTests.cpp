/*
 * Checks that an MTPSession on the virtual phone recovers from a download that fails or is
 * cancelled partway through. The fixture puts a large patterned file and a short note on the
 * phone, opens the session, looks up both handles and clears the trace. After that, each test's
 * trace holds only its own traffic. A failing test injects a fault or cancels from the progress
 * callback. Its trace from the first control request onward must show a cancel for that
 * transaction, both bulk halts cleared, and an IN drain that times out without reading any
 * container. A GetObject of the note must then return its exact text, which shows the pipes are in
 * step again.
 */
#include "Ferrolan/MTPCancelled.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/MTPSession.h"
#include "Support/QtPrinters.h"
#include "Support/VirtualFolder.h"
#include "Support/VirtualPhone.h"
#include "VirtualPhone/VirtualMTPDevice.h"
#include "VirtualPhone/VirtualTrace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using Ferrolan::ByteView;
using Ferrolan::Bytes;
using Ferrolan::MTPCancelled;
using Ferrolan::MTPError;
using Ferrolan::MTPOperation;
using Ferrolan::MTPSession;
using Platform::VirtualEndpoint;
using Platform::VirtualTraceRecord;
using Platform::VirtualUSBError;
using Support::VirtualPhone;
using Kind = VirtualTraceRecord::Kind;

// Copies the array's bytes into the session's Bytes type so that expected and received data can be
// compared directly.
Bytes bytesOf(const QByteArray& data) { return Bytes(data.begin(), data.end()); }

// The recovery that follows a failed transaction, as the device saw it: the
// records from the Cancel Request on.
std::vector<VirtualTraceRecord> recoveryIn(const Platform::VirtualTrace& trace)
{
    const auto& records = trace.records();
    // If no control request was recorded, the result is empty, and the size assertion in
    // expectRecovery then fails the test.
    const auto cancel = std::find_if(records.begin(), records.end(),
                                     [](const VirtualTraceRecord& r) { return r.kind == Kind::controlRequest; });
    return std::vector<VirtualTraceRecord>(cancel, records.end());
}

// A Cancel Request for the transaction, both halts cleared, then the IN pipe
// read until it has nothing left.
void expectRecovery(const std::vector<VirtualTraceRecord>& r, std::uint32_t transactionID)
{
    // The smallest valid recovery is four records: the cancel, the two stall clears and the
    // drain's timeout.
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r[0].kind, Kind::controlRequest);
    EXPECT_EQ(r[0].requestType, 0x21);
    EXPECT_EQ(r[0].request, 0x64);
    // The first two bytes are fixed, and the transaction ID follows least significant byte first.
    // For example, ID 0x00000102 gives 01 40 02 01 00 00.
    const Bytes cancel{0x01,
                       0x40,
                       static_cast<std::uint8_t>(transactionID),
                       static_cast<std::uint8_t>(transactionID >> 8),
                       static_cast<std::uint8_t>(transactionID >> 16),
                       static_cast<std::uint8_t>(transactionID >> 24)};
    EXPECT_EQ(r[0].data, cancel);
    // The IN halt is cleared before the OUT halt; a trace with them in the other order fails.
    EXPECT_EQ(r[1].kind, Kind::clearStall);
    EXPECT_EQ(r[1].endpoint, VirtualEndpoint::bulkIn);
    EXPECT_EQ(r[2].kind, Kind::clearStall);
    EXPECT_EQ(r[2].endpoint, VirtualEndpoint::bulkOut);
    // The cancelled transaction's bytes are gone, so the drain ends at once.
    EXPECT_EQ(r.back().kind, Kind::endpointError);
    EXPECT_EQ(r.back().endpoint, VirtualEndpoint::bulkIn);
    EXPECT_EQ(r.back().error, VirtualUSBError::Kind::timeout);
    // Counts across the whole recovery, so a container read anywhere after the cancel fails the
    // test.
    EXPECT_EQ(std::count_if(r.begin(), r.end(), [](const VirtualTraceRecord& x) { return x.kind == Kind::container; }),
              0)
        << "no container should be read while draining a cancelled transaction";
}

class SessionOnVirtualDevice : public ::testing::Test {
protected:
    // The files must exist before open so that handleOf can resolve them; handleOf's result is
    // dereferenced, so a missing file is not handled. The trace is cleared last, so setup traffic
    // never reaches recoveryIn.
    SessionOnVirtualDevice()
    {
        phone.folder.writePattern(QStringLiteral("big.bin"), bigSize);
        phone.folder.write(QStringLiteral("note.txt"), QByteArray("the pipe is in step"));
        session.open();
        big = *phone.device->handleOf(VirtualPhone::storageID, QStringLiteral("big.bin"));
        note = *phone.device->handleOf(VirtualPhone::storageID, QStringLiteral("note.txt"));
        phone.device->clearTrace();
    }

    ~SessionOnVirtualDevice() override { session.close(); }

    // A transaction after the failure that must find the pipes in step.
    void expectNextTransactionSucceeds()
    {
        // This is a new transaction, so it also advances the session's transaction ID, as the
        // cancelled-download test expects.
        const auto result = session.transact(MTPOperation::getObject, {note});
        ASSERT_TRUE(result.data.has_value());
        EXPECT_EQ(*result.data, bytesOf(QByteArrayLiteral("the pipe is in step")));
    }

    // Large enough that the data phase takes several bulk reads, so a fault on the third transfer
    // lands mid-object.
    static constexpr std::int64_t bigSize = 1'000'000;
    VirtualPhone phone;
    MTPSession session{phone.transport()};
    std::uint32_t big = 0;
    std::uint32_t note = 0;
};

// Runs the failed-download test once for each injected endpoint error kind.
class SessionOnVirtualDeviceFault : public SessionOnVirtualDevice,
                                    public ::testing::WithParamInterface<VirtualUSBError::Kind> {};

TEST_P(SessionOnVirtualDeviceFault, FailedDownloadIsCancelledAndTheNextTransactionSucceeds)
{
    Platform::VirtualFaults faults;
    // Transfer 1 is the command; 3 is the second read of the data phase.
    faults.endpointFault = Platform::VirtualFaults::EndpointFault{3, GetParam()};
    phone.device->setFaults(faults);

    std::int64_t received = 0;
    // Maps the injected USB error to the cause the session must report: stall to stalled, timeout
    // to timedOut, and anything else to disconnected.
    const auto cause = GetParam() == VirtualUSBError::Kind::stall     ? MTPError::USBCause::stalled
                       : GetParam() == VirtualUSBError::Kind::timeout ? MTPError::USBCause::timedOut
                                                                       : MTPError::USBCause::disconnected;
    const auto expected = MTPError::transfer(cause, QStringLiteral("Bulk read"), Platform::reasonText(GetParam()));
    try {
        session.transact(MTPOperation::getObject, {big}, std::nullopt,
                         [&](ByteView chunk) { received += static_cast<std::int64_t>(chunk.size()); });
        ADD_FAILURE() << "the download should fail";
    } catch (const MTPError& error) {
        EXPECT_EQ(error, expected);
    }
    EXPECT_LT(received, bigSize);

    const auto trace = phone.device->trace();
    // The first endpoint error in the trace is the injected fault; the drain's timeout comes
    // later.
    const auto faultAt = std::find_if(trace.records().begin(), trace.records().end(), [](const VirtualTraceRecord& r) {
        return r.kind == Kind::endpointError;
    });
    ASSERT_NE(faultAt, trace.records().end());
    EXPECT_EQ(faultAt->error, GetParam());
    // No transaction has begun since the failure, so the session's current ID is the failed one's.
    expectRecovery(recoveryIn(trace), session.transactionID());
    expectNextTransactionSucceeds();
}

INSTANTIATE_TEST_SUITE_P(Faults, SessionOnVirtualDeviceFault,
                         ::testing::Values(VirtualUSBError::Kind::stall, VirtualUSBError::Kind::timeout),
                         [](const auto& info) { return Platform::reasonText(info.param).toStdString(); });

TEST_F(SessionOnVirtualDevice, CancelledDownloadIsCancelledOnTheDeviceAndTheNextTransactionSucceeds)
{
    int reports = 0;
    EXPECT_THROW(session.transact(MTPOperation::getObject, {big}, std::nullopt, [](ByteView) {}, 60.0,
                                  [&](std::int64_t, std::optional<std::int64_t> total) {
                                      EXPECT_EQ(total, bigSize);
                                      // Returning false asks the session to stop. Here ++reports <
                                      // 1 is already false on the first report, so the download is
                                      // cancelled after exactly one progress call.
                                      return ++reports < 1;
                                  }),
                 MTPCancelled);
    EXPECT_EQ(reports, 1);
    const std::uint32_t cancelled = session.transactionID();
    expectRecovery(recoveryIn(phone.device->trace()), cancelled);

    expectNextTransactionSucceeds();
    // The next transaction takes the following ID; the cancelled ID is not reused.
    EXPECT_EQ(session.transactionID(), cancelled + 1);
}

TEST_F(SessionOnVirtualDevice, DownloadAfterRecoveryCarriesTheWholeObject)
{
    Platform::VirtualFaults faults;
    // Transfer 2 is the first read of the data phase. The retry must then carry all of the object
    // with none of the aborted transfer's bytes mixed in.
    faults.endpointFault = Platform::VirtualFaults::EndpointFault{2, VirtualUSBError::Kind::stall};
    phone.device->setFaults(faults);
    EXPECT_THROW(session.transact(MTPOperation::getObject, {big}, std::nullopt, [](ByteView) {}), MTPError);

    Bytes received;
    session.transact(MTPOperation::getObject, {big}, std::nullopt,
                     [&](ByteView chunk) { received.insert(received.end(), chunk.begin(), chunk.end()); });
    EXPECT_EQ(received, bytesOf(Support::VirtualFolder::pattern(bigSize)));
}

TEST_F(SessionOnVirtualDevice, ZeroLengthReadsBeforeTheAnswerAreSkipped)
{
    Platform::VirtualFaults faults;
    // The device sends five empty packets before its answer. The session must skip them as noise
    // and must not treat them as a failure that triggers recovery.
    faults.zeroLengthReads = 5;
    phone.device->setFaults(faults);
    expectNextTransactionSucceeds();
    EXPECT_EQ(phone.device->trace().of(Kind::zeroLengthPacket).size(), 5u);
    // An empty set of control requests means no Cancel Request was sent, so no recovery took
    // place.
    EXPECT_TRUE(phone.device->trace().of(Kind::controlRequest).empty());
}

} // namespace
