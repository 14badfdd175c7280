#pragma once

#include "Ferrolan/Bytes.h"
#include "Ferrolan/USBDeviceInfo.h"

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace Ferrolan {

// The two bulk pipes of one opened USB interface. Timeouts are in seconds.
class MTPTransport {
public:
    static constexpr double defaultTimeout = 30.0;
    static constexpr double zeroLengthPacketTimeout = 5.0;

    virtual ~MTPTransport() = default;

    virtual USBDeviceInfo info() const = 0;
    // The bulk packet size in bytes; always positive.
    virtual std::int64_t maxPacketSize() const = 0;
    // Writes all bytes to the bulk-out pipe as one transfer.
    virtual void write(ByteView bytes, double timeout) = 0;
    virtual void writeZeroLengthPacket(double timeout) = 0;
    // One bulk-in transfer of at most buffer.size() bytes; 0 is a valid answer.
    virtual std::int64_t read(std::span<std::uint8_t> buffer, double timeout) = 0;
    // Brings the device back into step after the failed transaction; never fails.
    virtual void resynchronize(std::uint32_t transactionID) noexcept = 0;
    // Asks the device to drop whatever transaction it is still in and wait
    // for a new session (the still-image class Device Reset Request), then
    // clears the pipes; never fails. Transports without it do nothing.
    virtual void resetDevice() noexcept {}
    // Clears a halt of both bulk pipes, on the host's side and the device's,
    // and asks nothing else of the device; never fails. A phone halts both
    // when a transaction is cancelled, and a host that crashed may leave them
    // so. Transports without halts do nothing.
    virtual void clearHalts() noexcept {}
    // Reads and drops what the device still had to send on the bulk-in pipe,
    // until a read brings nothing; never fails.
    virtual void drain() noexcept {}
    // Releases the interface; never fails.
    virtual void close() noexcept = 0;

    // Started transfers: begun now and ended later, so that a transfer is
    // already waiting when the device gets to it and the bus never waits for
    // this thread in between. Reads end in the order they were started, and
    // so do writes; a buffer must stay untouched until its transfer ended.
    // finishRead() gives the count as read() does and fails as it does; a
    // started write fails at the latest when finished, and a write that moves
    // fewer bytes than given fails (its rest cannot follow it any more).
    // Here a started write is made at once and a started read when it is
    // finished; a transport with asynchronous transfers overrides all five.
    virtual void startRead(std::span<std::uint8_t> buffer, double timeout);
    virtual std::int64_t finishRead();
    virtual void startWrite(ByteView bytes, double timeout);
    virtual void finishWrite();
    // Cancels every started transfer and waits until none can touch its
    // buffer; never fails. For each started read, oldest first, the bytes it
    // got anyway (a device may have sent them before the cancel reached it).
    virtual std::vector<std::int64_t> cancelStarted() noexcept;

    void write(ByteView bytes) { write(bytes, defaultTimeout); }
    void writeZeroLengthPacket() { writeZeroLengthPacket(zeroLengthPacketTimeout); }
    std::int64_t read(std::span<std::uint8_t> buffer) { return read(buffer, defaultTimeout); }

private:
    struct DeferredRead {
        std::span<std::uint8_t> buffer;
        double timeout = 0;
    };
    std::deque<DeferredRead> m_deferredReads;
    std::size_t m_writesMade = 0;
};

} // namespace Ferrolan
