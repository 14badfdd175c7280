#pragma once

#include "Ferrolan/MTPTransport.h"
#include "Ferrolan/USBDeviceInfo.h"
#include "Platform/USB/USBHostAccess.h"
#include "Platform/USB/USBRegistry.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace Ferrolan {

// The bulk pipes of one USB interface, as interface and pipe objects of the
// current USBHostAccess; timeouts go to it in seconds as they come. Unlike
// IOKitTransport it must be closed explicitly: destroying it releases its
// objects without ending the interface. Synchronous; one caller at a time.
class USBTransport final : public MTPTransport {
public:
    static constexpr std::size_t drainReadSize = 65'536;
    static constexpr int drainReads = 64;
    // After a Device Reset: a phone plugged in again may still send the rest of
    // a download that was cut, up to this many reads, before it takes a command.
    static constexpr int resetDrainReads = 8192;
    static constexpr double cancelTimeout = 2.0;
    static constexpr double drainTimeout = 0.25;

    // Opens the interface of the registry entry, seizing it when asked;
    // throws MTPError.
    USBTransport(const Platform::USBEntry& service, USBDeviceInfo info, bool seize);
    ~USBTransport() override;

    USBTransport(const USBTransport&) = delete;
    USBTransport& operator=(const USBTransport&) = delete;

    // The devices of the MTP interfaces attached now.
    static std::vector<USBDeviceInfo> discover();

    USBDeviceInfo info() const override { return m_info; }
    std::int64_t maxPacketSize() const override { return m_maxPacketSize; }
    // One transfer; moving another count than given is a failure.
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
    // Destroys the interface the first time.
    void close() noexcept override;

    using MTPTransport::read;
    using MTPTransport::write;
    using MTPTransport::writeZeroLengthPacket;

    bool isClosed() const { return m_closed; }

private:
    // A class request to the interface, both pipes cleared, then up to
    // `reads` reads of what the device still sends; never fails.
    void recover(std::uint8_t classRequest, std::span<std::uint8_t> data, int reads) noexcept;
    // Up to `reads` reads of what the device still sends, until one brings nothing; never fails.
    void drainReadsOf(int reads) noexcept;

    // Declared first so that the pipes are released before it.
    std::unique_ptr<Platform::USBHostInterface> m_interface;
    std::unique_ptr<Platform::USBHostPipe> m_inPipe;
    std::unique_ptr<Platform::USBHostPipe> m_outPipe;
    bool m_closed = false;
    std::int64_t m_maxPacketSize = 512;
    USBDeviceInfo m_info;
    // Whether the pipes start requests themselves; else the base class defers them.
    bool m_startsTransfers = false;
    // The sizes of the writes started and not finished, oldest first.
    std::deque<std::size_t> m_startedWrites;
};

} // namespace Ferrolan
