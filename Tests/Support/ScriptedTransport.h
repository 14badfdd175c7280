#pragma once

#include "Ferrolan/Bytes.h"
#include "Ferrolan/MTPTransport.h"
#include "Ferrolan/USBDeviceInfo.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Support {

// A transport that plays a script: reads are served from a queue of chunks
// (or injected errors), and everything the session does to the pipes is
// recorded in order, so that tests can compare it byte for byte.
class ScriptedTransport : public Ferrolan::MTPTransport {
public:
    struct Event {
        enum class Kind { write, zeroLengthPacket, resynchronize, reset, clearHalts, drain, close };
        Kind kind;
        Ferrolan::Bytes bytes;          // write
        double timeout = 0;             // write, zeroLengthPacket
        std::uint32_t transactionID = 0; // resynchronize
    };

    // A started transfer, or the end of a started write, in the order the
    // session made them: "R<size>" for a read started, "W<size>" for a write
    // started (made at once, and among the write events too), "F" for a
    // write finished, "C" for a cancel; each follows as many command and
    // data writes as `writesBefore` says.
    struct Start {
        std::string what;
        std::size_t writesBefore = 0;
        friend bool operator==(const Start&, const Start&) = default;
        friend void PrintTo(const Start& start, std::ostream* out) { *out << start.what << "@" << start.writesBefore; }
    };

    explicit ScriptedTransport(std::int64_t maxPacketSize = 512);

    // Script of the bulk-in pipe, served in order. A chunk larger than the
    // session's buffer is served in buffer-sized pieces, as a bulk pipe would;
    // a read that is not a whole number of packets overflows on it.
    void queueRead(Ferrolan::Bytes chunk);
    void queueEmptyReads(int count);
    void queueReadError(std::exception_ptr error);
    // Once the script is used up, reads answer with nothing instead of failing as a silent device would.
    void setEndlessEmptyReads(bool endless) { m_endlessEmptyReads = endless; }
    // The write with this 0-based index (counting data and command writes) throws.
    void failWrite(std::size_t index, std::exception_ptr error);
    // A cancel finds each started read holding the script's next chunk, as
    // when the device had sent it before the cancel reached the bus.
    void setStartedReadsFilledBeforeCancel(bool filled) { m_filledBeforeCancel = filled; }
    // A started read takes the script's next chunk at once, as when the
    // device sends while the host is still busy with earlier reads; it is
    // handed over when finished (a failure too), and a cancel finds it full.
    // Such a read shows it when the session touches a buffer in flight.
    void setStartedReadsFilledAtOnce(bool atOnce) { m_filledAtOnce = atOnce; }
    const std::vector<Start>& starts() const { return m_starts; }
    // The most reads that were started and not yet finished at one time.
    std::size_t mostStartedReads() const { return m_mostStartedReads; }
    // Reads started and neither finished nor cancelled.
    std::size_t startedReads() const { return m_startedReads.size(); }

    const std::vector<Event>& events() const { return m_events; }
    std::vector<Ferrolan::Bytes> writes() const;
    std::vector<std::uint32_t> resynchronizations() const;
    std::size_t zeroLengthPackets() const;
    int closeCount() const { return m_closeCount; }
    int readCount() const { return m_readCount; }
    std::size_t pendingReads() const { return m_reads.size(); }
    // Timeouts of the reads that the script answered (endless empty reads are not recorded).
    std::vector<double> readTimeouts() const { return m_readTimeouts; }
    // Timeouts of the reads that failed: a queued error, or nothing left in the script.
    const std::vector<double>& failedReadTimeouts() const { return m_failedReadTimeouts; }
    // The sizes the session asked for, one per read the script answered.
    const std::vector<std::size_t>& readSizes() const { return m_readSizes; }

    Ferrolan::USBDeviceInfo deviceInfo;

    Ferrolan::USBDeviceInfo info() const override { return deviceInfo; }
    std::int64_t maxPacketSize() const override { return m_maxPacketSize; }
    void write(Ferrolan::ByteView bytes, double timeout) override;
    void writeZeroLengthPacket(double timeout) override;
    std::int64_t read(std::span<std::uint8_t> buffer, double timeout) override;
    void resynchronize(std::uint32_t transactionID) noexcept override;
    void resetDevice() noexcept override;
    void clearHalts() noexcept override;
    void drain() noexcept override;
    void close() noexcept override;
    void startRead(std::span<std::uint8_t> buffer, double timeout) override;
    std::int64_t finishRead() override;
    void startWrite(Ferrolan::ByteView bytes, double timeout) override;
    void finishWrite() override;
    std::vector<std::int64_t> cancelStarted() noexcept override;

    using Ferrolan::MTPTransport::read;
    using Ferrolan::MTPTransport::write;
    using Ferrolan::MTPTransport::writeZeroLengthPacket;

private:
    struct Step {
        Ferrolan::Bytes chunk;
        std::exception_ptr error;
    };

    std::int64_t m_maxPacketSize;
    std::deque<Step> m_reads;
    bool m_endlessEmptyReads = false;
    std::map<std::size_t, std::exception_ptr> m_writeFailures;
    std::size_t m_writeCount = 0;
    std::vector<Event> m_events;
    std::vector<double> m_readTimeouts;
    std::vector<double> m_failedReadTimeouts;
    std::vector<std::size_t> m_readSizes;
    int m_readCount = 0;
    int m_closeCount = 0;
    struct StartedRead {
        std::span<std::uint8_t> buffer;
        double timeout = 0;
        // When filled at once: what the read got, or how it failed.
        std::optional<std::int64_t> got;
        std::exception_ptr error;
    };
    std::deque<StartedRead> m_startedReads;
    std::size_t m_startedWrites = 0;
    bool m_filledBeforeCancel = false;
    bool m_filledAtOnce = false;
    std::size_t m_mostStartedReads = 0;
    std::vector<Start> m_starts;
};

// MTP containers as a device or host puts them on the wire.
Ferrolan::Bytes container(std::uint16_t type, std::uint16_t code, std::uint32_t transactionID,
                          const Ferrolan::Bytes& payload, std::optional<std::uint32_t> lengthField = std::nullopt);
Ferrolan::Bytes commandContainer(std::uint16_t code, std::uint32_t transactionID,
                                 const std::vector<std::uint32_t>& params = {});
Ferrolan::Bytes responseContainer(std::uint16_t code, std::uint32_t transactionID,
                                  const std::vector<std::uint32_t>& params = {});
Ferrolan::Bytes dataContainer(std::uint16_t code, std::uint32_t transactionID, const Ferrolan::Bytes& payload,
                              std::optional<std::uint32_t> lengthField = std::nullopt);
// n bytes counting up from `first`, wrapping at 256.
Ferrolan::Bytes patternBytes(std::size_t n, std::uint8_t first = 0);
Ferrolan::Bytes joined(std::initializer_list<Ferrolan::Bytes> parts);

} // namespace Support
