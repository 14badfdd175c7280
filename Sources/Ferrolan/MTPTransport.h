#pragma once

#include "Ferrolan/Bytes.h"
#include "Ferrolan/USBDeviceInfo.h"

#include <cstdint>
#include <span>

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
    // Releases the interface; never fails.
    virtual void close() noexcept = 0;

    void write(ByteView bytes) { write(bytes, defaultTimeout); }
    void writeZeroLengthPacket() { writeZeroLengthPacket(zeroLengthPacketTimeout); }
    std::int64_t read(std::span<std::uint8_t> buffer) { return read(buffer, defaultTimeout); }
};

} // namespace Ferrolan
