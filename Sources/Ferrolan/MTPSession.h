#pragma once

#include "Ferrolan/Bytes.h"
#include "Ferrolan/DataSource.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPContainer.h"
#include "Ferrolan/MTPTransacting.h"
#include "Ferrolan/MTPTransport.h"
#include "Ferrolan/USBDeviceInfo.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace Ferrolan {

// MTP transactions over the two bulk pipes of one USB interface: frames every
// phase as a container, numbers the transactions, streams large data phases in
// 256 KiB pieces, and brings the device back into step after a failure.
// Synchronous; the caller runs one operation at a time.
//
// Reads are sized to the container: the first read of a container asks for a
// small whole number of packets, which holds a response or a small dataset
// whole; the rest of a data phase is read as its header's length says, in
// whole packets and never beyond its end. On Linux a read costs in
// proportion to what it asks for, not to what comes.
//
// Transfers are started ahead of need, so that one is waiting on the bus
// when the device gets to it. The command's write is started, not waited
// for: an answer with data has its first read started before the command and
// a second one behind it, any other answer one read behind it. The rest of a
// data phase keeps up to readsAhead reads in flight, so that the bus carries
// the next pieces while this thread hands one over, and the response's read
// follows the last of them. A data-out phase keeps several writes in flight
// behind the command, and the response's read waits behind the last one. A
// transaction leaves no transfer started behind it.
//
// Devices number their answers carelessly: some answer with ID 0, a stale
// ID, the previous transaction's ID, or junk in a data container's header or
// in every header. So a container is only dropped when it cannot be the
// answer: an event, what came before the command, or what can still come of
// a transaction given up on (timed out, cancelled) whose response has not
// come. Any other container is this transaction's.
//
// A device whose answer to OpenSession carried OpenSession's ID numbers its
// answers by their commands: a late answer carries the ID of the transaction
// given up on. One whose answer did not is known by its last response: a late
// answer carries the ID of the transaction given up on moved as that
// response's was from its command's, which tells a device that answers with
// the previous transaction's ID; junk tells nothing.
class MTPSession final : public MTPTransacting {
public:
    // The size of every data-out write but the last; up to four of them are
    // in flight at once.
    static constexpr std::int64_t ioSize = 262'144;
    // The largest read, made when nothing is started: the rest of a data
    // phase without a length, or of a container that is dropped.
    static constexpr std::int64_t readSize = 1'048'576;
    // The rest of a data phase with a length comes in reads of up to this
    // size, readsAhead of them in flight at once, each in its own half of
    // the buffer of readSize. Two large reads keep the bus as busy as more
    // small ones do, and QEMU's emulated phone sends slower the more reads
    // are waiting on it (four of 256 KiB halved its download rate).
    static constexpr std::int64_t readAheadSize = 524'288;
    static constexpr int readsAhead = static_cast<int>(readSize / readAheadSize);
    // The first read of a container, rounded up to whole packets.
    static constexpr std::int64_t firstReadSize = 4096;
    static constexpr std::int64_t headerSize = MTPContainer::headerSize;
    // The most a data phase that is collected in memory (a dataset, a list)
    // may announce; streamed downloads and uploads have no limit.
    static constexpr std::int64_t collectLimit = 64 * 1024 * 1024;
    // Containers of earlier transactions and events that one transaction
    // drops before it gives up on the device.
    static constexpr int foreignContainerLimit = 64;
    // Transactions given up on whose answers may still come; older ones are forgotten.
    static constexpr std::size_t abandonedLimit = 16;
    // How far OpenSession's transaction ID moves on when the device refuses
    // the one it carried.
    static constexpr std::uint32_t refusedOpenSessionStep = 10;
    // How long OpenSession waits for its answer once an answer to an earlier
    // transaction came: a device that sends that one has just ended it, and
    // would answer ours at once had it taken ours as a command. Once that
    // wait has passed in silence, nothing of an earlier connection is left,
    // and the OpenSessions sent after it take a response of OK or
    // SessionAlreadyOpen as their answer whatever ID it carries: some devices
    // carry junk in it, or the previous transaction's ID.
    static constexpr double answerAfterEarlierWait = 3.0;
    // How long OpenSession's command may wait to be taken: a device that is
    // still sending an earlier transaction's data takes none until that is read.
    static constexpr double commandTakenWait = 5.0;

    explicit MTPSession(std::unique_ptr<MTPTransport> transport);
    ~MTPSession() override;

    MTPSession(const MTPSession&) = delete;
    MTPSession& operator=(const MTPSession&) = delete;

    // Opens session 1, closing a session the device still holds open first.
    void open();

    USBDeviceInfo deviceInfo() const override;
    TransactionResult perform(MTPOperation operation, const std::vector<std::uint32_t>& params,
                              std::optional<DataSource> send, const DataSink& receive, double timeout,
                              const ProgressCallback& progress) override;
    // Sends CloseSession when a session is open (errors ignored), then closes
    // the transport. The session must not be used afterwards.
    void close() noexcept override;

    // The ID of the last command sent; 0 before the first one and right after
    // OpenSession (10 when the device refused 0).
    std::uint32_t transactionID() const { return m_transactionID; }
    bool isOpen() const { return m_sessionOpen; }

private:
    // Lets tests start the numbering near the wrap.
    friend class MTPSessionTestAccess;

    struct Container {
        std::uint16_t type = 0;
        std::uint16_t code = 0;
        std::uint32_t transactionID = 0;
        std::optional<Bytes> payload; // none when the data phase went to a sink
    };
    // A container's header and the bytes that came with it.
    struct Start {
        std::uint32_t length = 0;
        std::uint16_t type = 0;
        std::uint16_t code = 0;
        std::uint32_t transactionID = 0;
        std::optional<std::uint64_t> expected; // payload size; none when not given
        ByteView rest;                         // payload bytes that came with the header
        std::int64_t lastChunkSize = 0;
    };

    // OpenSession, asked again with a later ID when the device refuses its ID.
    void openSession();
    // A transaction of opening, sent once more after its pipes halted: a
    // phone halts them when a transaction is cancelled, and a host that
    // crashed may have left them so.
    void transactClearingHalts(MTPOperation operation, const std::vector<std::uint32_t>& params, double timeout);
    std::uint32_t nextTransactionID(MTPOperation operation) const;
    // Writes the command, or only starts its write when `started`; finishCommand() ends a started one.
    std::uint32_t sendCommand(MTPOperation operation, const std::vector<std::uint32_t>& params, double timeout,
                              bool started);
    void finishCommand();
    void sendData(MTPOperation operation, std::uint32_t txid, const DataSource& source, double timeout,
                  const ProgressCallback& progress);
    // The next container of transaction txid. Events, the late answers of
    // transactions given up on and what came before the command are dropped
    // on the way; any other container is this transaction's, whatever ID it
    // carries.
    Container readPacket(std::uint32_t txid, double timeout, const DataSink& sink, const ProgressCallback& progress);
    // Whether a container that does not carry the current transaction's ID
    // can be the answer of a transaction given up on, or during OpenSession
    // one of an earlier connection's. A response ends what can come of its
    // transaction.
    bool isLateAnswer(const Start& start);
    // The ID that a late answer of the transaction given up on carries, as the device numbers its answers.
    std::uint32_t lateAnswerID(std::uint32_t abandonedID) const;
    // Notes how the device numbered the response it sent for transaction txid.
    void noteResponseID(std::uint32_t txid, std::uint32_t carried);
    Start readStart(double timeout);
    Container readPayload(const Start& start, double timeout, const DataSink& sink, const ProgressCallback& progress);
    void skipPayload(const Start& start, double timeout);
    // The spill, or one read of at most `wanted` bytes (rounded up to whole
    // packets, so that a device sending a full packet never overflows it);
    // none wanted means as much as the buffer holds.
    ByteView nextChunk(double timeout, std::optional<std::uint64_t> wanted);
    // A chunk of `count` bytes at the start of `buffer`; an empty one counts
    // towards the run of empty reads that times the transaction out.
    ByteView counted(std::span<std::uint8_t> buffer, std::int64_t count, double timeout);
    // The bulk pipes' packet size; at least 1.
    std::uint64_t packetSize() const;
    // Whole packets of at least `bytes`.
    std::uint64_t wholePackets(std::uint64_t bytes) const;
    // Starts a read of a container's start, in the next of the small buffers.
    void startFirstRead(double timeout);
    // Whether the operation answers with a data phase, so that a read
    // started before the command is taken by the data's start.
    static bool answersWithData(MTPOperation operation);
    // Keeps the reads of the `left` bytes still to come of a data phase in
    // flight, as many as there are parts of the read buffer free, and starts
    // the response's read behind the one that reaches the end. Waits while
    // the spill holds bytes, which come before any read.
    void readAhead(std::uint64_t left, double timeout);
    // Whether the started read is one of readAhead's, in the read buffer.
    bool inReadBuffer(std::span<std::uint8_t> started) const;
    // Cancels the transfers still started; what reads got anyway goes to the spill.
    void endStarted() noexcept;
    void keepSurplus(ByteView surplus);
    // Fills the start of `into` from the source; how many bytes it gave.
    static std::int64_t pull(const DataSource& source, std::span<std::uint8_t> into);
    // Starts and finishes one data-out write; a failure is remembered, since
    // the device may have refused the data.
    void startDataWrite(ByteView bytes, double timeout);
    void finishDataWrite();
    // The response with which the device refused a data phase, when it sent one.
    std::optional<Container> refusalOf(std::uint32_t txid);

    std::unique_ptr<MTPTransport> m_transport;
    std::uint32_t m_transactionID = 0;
    // Bytes a read delivered beyond the container being read: the start of the next one.
    Bytes m_spill;
    // Holds the spill while it is being consumed, so that its surplus can go back to m_spill.
    Bytes m_spillInUse;
    Bytes m_readBuffer;
    // The part of the read buffer that readAhead's next read goes to.
    std::size_t m_nextReadAhead = 0;
    // The small buffers of reads started ahead, used in turn.
    std::array<Bytes, 3> m_firstReadBuffers;
    std::size_t m_nextFirstRead = 0;
    // The buffers of the reads started and not yet finished, oldest first.
    std::deque<std::span<std::uint8_t>> m_startedReads;
    // The pieces of data-out phases, each made on its first use.
    std::array<Bytes, 4> m_writeBuffers;
    int m_writesStarted = 0;
    // The command of the current transaction; its write may still be going on.
    Bytes m_command;
    bool m_commandStarted = false;
    // Holds a header that came split over several chunks.
    Bytes m_gathered;
    bool m_sessionOpen = false;
    // A write of the current transaction's data phase failed.
    bool m_dataWriteFailed = false;
    // The current transaction dropped an answer of an earlier one.
    bool m_earlierAnswerDropped = false;
    // The device stalled the current transaction's command, and the halts were cleared.
    bool m_commandStalled = false;
    // The operation of the current transaction.
    MTPOperation m_operation = MTPOperation::openSession;
    // Transactions given up on (timed out, cancelled, failed) after their
    // command went out, whose response has not come; oldest first.
    struct Abandoned {
        std::uint32_t transactionID = 0;
        MTPOperation operation = MTPOperation::openSession;
    };
    std::deque<Abandoned> m_abandoned;
    // The spill holds bytes that came before the current command was sent:
    // no container that begins in them is this transaction's answer.
    bool m_spillCarried = false;
    // The last data phase filled its last packet: a device may end it with a
    // stray short packet where a zero-length one belongs.
    bool m_dataEndedOnPacket = false;
    // The ID OpenSession carries; moves on when the device refuses it.
    std::uint32_t m_openSessionID = 0;
    // OpenSession's wait for its answer passed in silence after an answer of
    // an earlier connection was dropped: what that connection left is drained.
    bool m_earlierConnectionDrained = false;
    // Whether OpenSession's answer carried OpenSession's ID.
    bool m_answersCarryTheirID = true;
    // How far the ID of the last response taken lay from its transaction's
    // (modulo 2^32); used only for a device whose answers do not carry their ID.
    std::uint32_t m_responseIDShift = 0;
    // Start of the current run of empty reads, if one is going on.
    std::optional<std::chrono::steady_clock::time_point> m_emptyReadsSince;
};

} // namespace Ferrolan
