#pragma once

#include "Ferrolan/MTPTransport.h"
#include "Ferrolan/USBDeviceInfo.h"
#include "Platform/USB/USBInterfaceAccess.h"
#include "Platform/USB/USBRegistry.h"

#include <cstdint>
#include <deque>
#include <memory>

namespace Ferrolan {

// The bulk pipes of one USB interface opened through the current
// USBInterfaceAccess, addressed by pipe references. Failures tell
// their cause, then the USB stack's own code in parentheses ("The device did
// not answer in time. (LIBUSB_ERROR_TIMEOUT)").
// Synchronous; one caller at a time.
class IOKitTransport final : public MTPTransport {
public:
    static constexpr std::size_t drainReadSize = 65'536;
    static constexpr int drainReads = 64;
    // After a Device Reset: a phone plugged in again may still send the rest of
    // a download that was cut, up to this many reads, before it takes a command.
    static constexpr int resetDrainReads = 8192;
    static constexpr std::uint32_t cancelTimeoutMilliseconds = 2000;
    static constexpr std::uint32_t drainTimeoutMilliseconds = 250;

    // Opens the interface of the registry entry, seizing it from a kernel
    // driver when asked; throws MTPError. Another process's hold cannot be
    // taken: that is interfaceBusy with the holders.
    IOKitTransport(const Platform::USBEntry& service, USBDeviceInfo info, bool seize);
    // Closes the transport when it is still open.
    ~IOKitTransport() override;

    IOKitTransport(const IOKitTransport&) = delete;
    IOKitTransport& operator=(const IOKitTransport&) = delete;

    USBDeviceInfo info() const override { return m_info; }
    std::int64_t maxPacketSize() const override { return m_maxPacketSize; }
    // Sends all bytes. A transfer that moves only part of them without an
    // error is followed by another for the rest; only a transfer that moves
    // nothing more fails.
    void write(ByteView bytes, double timeout) override;
    void writeZeroLengthPacket(double timeout) override;
    std::int64_t read(std::span<std::uint8_t> buffer, double timeout) override;
    void resynchronize(std::uint32_t transactionID) noexcept override;
    void resetDevice() noexcept override;
    void clearHalts() noexcept override;
    void drain() noexcept override;
    void startRead(std::span<std::uint8_t> buffer, double timeout) override;
    std::int64_t finishRead() override;
    void startWrite(ByteView bytes, double timeout) override;
    void finishWrite() override;
    std::vector<std::int64_t> cancelStarted() noexcept override;
    void close() noexcept override;

    using MTPTransport::read;
    using MTPTransport::write;
    using MTPTransport::writeZeroLengthPacket;

    bool isOpen() const { return m_isOpen; }
    std::uint8_t bulkInPipe() const { return m_bulkInPipe; }
    std::uint8_t bulkOutPipe() const { return m_bulkOutPipe; }
    std::uint16_t interfaceNumber() const { return m_interfaceNumber; }

    // A timeout in seconds as the whole milliseconds the USB stack takes.
    static std::uint32_t milliseconds(double seconds);

private:
    // A class request to the interface, both pipes cleared, then up to
    // `reads` reads of what the device still sends; never fails.
    void recover(std::uint8_t classRequest, std::span<std::uint8_t> data, int reads) noexcept;
    // Up to `reads` reads of what the device still sends, until one brings nothing; never fails.
    void drainReadsOf(int reads) noexcept;

    std::unique_ptr<Platform::USBInterface> m_interface;
    bool m_isOpen = false;
    std::uint8_t m_bulkInPipe = 0;
    std::uint8_t m_bulkOutPipe = 0;
    std::uint16_t m_interfaceNumber = 0;
    std::int64_t m_maxPacketSize = 512;
    USBDeviceInfo m_info;
    // Whether the interface starts transfers itself; else the base class defers them.
    bool m_startsTransfers = false;
    // The sizes of the writes started and not finished, oldest first.
    std::deque<std::size_t> m_startedWrites;
};

} // namespace Ferrolan
