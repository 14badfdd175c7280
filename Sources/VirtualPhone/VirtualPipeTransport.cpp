/*
 * Turns the calls of an MTP transport into transfers on a shared virtual device, and turns the
 * device's VirtualUSBError into Ferrolan MTP transfer errors. Every call first checks the open
 * flag. After close, reads and writes throw as if the device were gone, while zero-length writes
 * and the noexcept recovery calls do nothing.
 */
#include "VirtualPhone/VirtualPipeTransport.h"

#include "Ferrolan/MTPError.h"
#include "VirtualPhone/VirtualMTPDevice.h"

#include <array>
#include <vector>

namespace Platform {

namespace {

constexpr std::uint8_t classRequestToInterface = 0x21;
constexpr std::uint8_t cancelRequest = 0x64;

// An I/O break has no USB cause of its own and stays unknown, though its reason text still names
// it.
Ferrolan::MTPError transferFailed(const char* what, VirtualUSBError::Kind kind)
{
    using Cause = Ferrolan::MTPError::USBCause;
    Cause cause = Cause::unknown;
    switch (kind) {
    case VirtualUSBError::Kind::stall:
        cause = Cause::stalled;
        break;
    case VirtualUSBError::Kind::timeout:
        cause = Cause::timedOut;
        break;
    case VirtualUSBError::Kind::noDevice:
        cause = Cause::disconnected;
        break;
    case VirtualUSBError::Kind::io:
        break;
    }
    return Ferrolan::MTPError::transfer(cause, QLatin1String(what), reasonText(kind));
}

} // namespace

VirtualPipeTransport::VirtualPipeTransport(std::shared_ptr<VirtualMTPDevice> device)
    : m_device(std::move(device))
{
}

VirtualPipeTransport::~VirtualPipeTransport()
{
    close();
}

Ferrolan::USBDeviceInfo VirtualPipeTransport::info() const
{
    return m_device->config().info;
}

std::int64_t VirtualPipeTransport::maxPacketSize() const
{
    const std::int64_t size = m_device->config().maxPacketSize;
    // A device configured with zero or a negative size reports 512.
    return size > 0 ? size : 512;
}

void VirtualPipeTransport::write(Ferrolan::ByteView bytes, double)
{
    // A closed transport fails with the disconnected cause.
    if (!m_open)
        throw transferFailed("Bulk write", VirtualUSBError::Kind::noDevice);
    try {
        m_device->bulkOut(bytes);
    } catch (const VirtualUSBError& error) {
        throw transferFailed("Bulk write", error.kind());
    }
}

void VirtualPipeTransport::writeZeroLengthPacket(double)
{
    if (!m_open)
        return;
    try {
        m_device->bulkOutZeroLengthPacket();
    } catch (const VirtualUSBError&) {
        // A zero-length packet that does not arrive is noticed by the next read.
    }
}

std::int64_t VirtualPipeTransport::read(std::span<std::uint8_t> buffer, double)
{
    if (!m_open)
        throw transferFailed("Bulk read", VirtualUSBError::Kind::noDevice);
    try {
        return static_cast<std::int64_t>(m_device->bulkIn(buffer));
    } catch (const VirtualUSBError& error) {
        throw transferFailed("Bulk read", error.kind());
    }
}

void VirtualPipeTransport::resynchronize(std::uint32_t transactionID) noexcept
{
    if (!m_open)
        return;
    // Two fixed bytes, then the transaction ID low byte first: ID 0x12345678 gives 78 56 34 12.
    const std::array<std::uint8_t, 6> cancel = {
        0x01, 0x40,
        static_cast<std::uint8_t>(transactionID), static_cast<std::uint8_t>(transactionID >> 8),
        static_cast<std::uint8_t>(transactionID >> 16), static_cast<std::uint8_t>(transactionID >> 24),
    };
    try {
        m_device->controlRequest(classRequestToInterface, cancelRequest, 0, m_device->config().interfaceNumber, cancel);
    } catch (const VirtualUSBError&) {
    }
    // The order matters. The cancel goes first, then the halts are cleared so both bulk pipes take
    // transfers again, then drain throws away data left from the cancelled transaction.
    clearHalts();
    drain();
}

void VirtualPipeTransport::clearHalts() noexcept
{
    if (!m_open)
        return;
    for (VirtualEndpoint endpoint : {VirtualEndpoint::bulkIn, VirtualEndpoint::bulkOut}) {
        try {
            m_device->clearStall(endpoint);
        } catch (const VirtualUSBError&) {
        }
    }
}

void VirtualPipeTransport::drain() noexcept
{
    if (!m_open)
        return;
    std::vector<std::uint8_t> buffer(drainReadSize);
    // The loop makes at most 64 reads of 65,536 bytes, 4 MiB in all. The first empty read or any
    // error ends it, such as the immediate timeout of a device with nothing queued.
    for (int attempt = 0; attempt < drainReads; ++attempt) {
        try {
            if (m_device->bulkIn(buffer) == 0)
                break;
        } catch (const VirtualUSBError&) {
            break;
        }
    }
}

void VirtualPipeTransport::close() noexcept
{
    // Only the flag changes; m_device keeps the device alive until the transport is destroyed.
    m_open = false;
}

} // namespace Platform
