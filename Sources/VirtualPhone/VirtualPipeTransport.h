#pragma once

#include "Ferrolan/MTPTransport.h"

#include <memory>

namespace Platform {

class VirtualMTPDevice;

// An MTP transport wired straight to a virtual device in the same process:
// each call is one transfer on the device's endpoints, made on the caller's
// thread. Timeouts are not waited out: a device with nothing to say answers a
// read with a timeout at once.
class VirtualPipeTransport : public Ferrolan::MTPTransport {
public:
    explicit VirtualPipeTransport(std::shared_ptr<VirtualMTPDevice> device);
    ~VirtualPipeTransport() override;

    Ferrolan::USBDeviceInfo info() const override;
    std::int64_t maxPacketSize() const override;
    // Failures throw MTPError::usb with "Bulk write failed (REASON)" or
    // "Bulk read failed (REASON)", REASON being "timeout", "stall" or "no device".
    void write(Ferrolan::ByteView bytes, double timeout) override;
    void writeZeroLengthPacket(double timeout) override;
    std::int64_t read(std::span<std::uint8_t> buffer, double timeout) override;
    void resynchronize(std::uint32_t transactionID) noexcept override;
    void clearHalts() noexcept override;
    void drain() noexcept override;
    void close() noexcept override;

    bool isOpen() const { return m_open; }
    const std::shared_ptr<VirtualMTPDevice>& device() const { return m_device; }

    using Ferrolan::MTPTransport::read;
    using Ferrolan::MTPTransport::write;
    using Ferrolan::MTPTransport::writeZeroLengthPacket;

    static constexpr std::size_t drainReadSize = 65'536;
    static constexpr int drainReads = 64;

private:
    std::shared_ptr<VirtualMTPDevice> m_device;
    bool m_open = true;
};

} // namespace Platform
