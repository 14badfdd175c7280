/*
 * Opens one USB interface through the current USBHostAccess, finds its bulk endpoints and copies
 * one pipe for each direction; any failure in the constructor becomes an MTPError. Plain transfers
 * go straight to the pipes. The start/finish pairs use the pipes' own started requests when both
 * pipes support them, and otherwise defer to MTPTransport; m_startedWrites keeps each started
 * write's size for its finish, oldest first. Recovery sends a class request, clears both stalls
 * and drains leftover data, swallowing every error. close destroys the interface once, while
 * destruction only releases the objects.
 */
#include "Ferrolan/USBTransport.h"

#include "Ferrolan/MTPError.h"
#include "Ferrolan/USBCancelRequest.h"
#include "Ferrolan/USBConflict.h"
#include "Ferrolan/USBDiscovery.h"
#include "Ferrolan/USBFailure.h"

#include <optional>

namespace Ferrolan {

namespace {

using Platform::USBStatus;

std::exception_ptr frameworkError(const USBStatus& status)
{
    // The status is wrapped as an exception so the MTPError can carry it as its underlying cause.
    return std::make_exception_ptr(Platform::USBStatusError(status));
}

} // namespace

USBTransport::USBTransport(const Platform::USBEntry& service, USBDeviceInfo info, bool seize)
    : m_info(std::move(info))
{
    const std::uint32_t options = seize ? Platform::USBHostAccess::optionDeviceSeize : Platform::USBHostAccess::optionNone;
    Platform::USBHostAccess::Created created = Platform::USBHostAccess::current().createInterface(service, options);
    if (!created.interface) {
        // A device node this user may not write is no other application's hold; say what cures it.
        if (created.status.kind == USBStatus::Kind::accessDenied)
            throw MTPError::usb(QStringLiteral("The USB device node is not writable for this user (%1). Install the "
                                               "udev rule with \"make install-udev\", then unplug the device and plug "
                                               "it in again.")
                                    .arg(QString::fromStdString(created.status.name)));
        // Any other failure is reported as a busy interface, with the holders looked up in the
        // registry at the moment of throwing.
        throw MTPError::interfaceBusy(USBConflict::holders(service), frameworkError(created.status));
    }
    m_interface = std::move(created.interface);

    const std::vector<Platform::USBEndpointDescriptor> endpoints = m_interface->endpointDescriptors();
    std::optional<std::uint8_t> inAddress;
    std::optional<std::uint8_t> outAddress;
    std::uint16_t outPacketSize = 0;
    // Non-bulk endpoints are ignored. When several bulk endpoints point the same way, the last one
    // in descriptor order wins.
    for (const Platform::USBEndpointDescriptor& endpoint : endpoints) {
        if (endpoint.transferType() != Platform::USBTransferType::bulk)
            continue;
        if (endpoint.direction() == Platform::USBDirection::in) {
            inAddress = endpoint.address;
        } else {
            outAddress = endpoint.address;
            outPacketSize = endpoint.maxPacketSize;
        }
    }
    // Leaving by an exception releases the interface object without destroying the interface.
    if (endpoints.empty() || !inAddress || !outAddress)
        throw MTPError::missingEndpoints();
    // An out descriptor reporting a packet size of 0 falls back to 512, the same as the field's
    // default.
    m_maxPacketSize = outPacketSize > 0 ? outPacketSize : 512;

    // Both pipes are copied before either is stored in its member.
    Platform::USBHostInterface::CopiedPipe in = m_interface->copyPipe(*inAddress);
    if (!in.pipe)
        throw MTPError::usb(QStringLiteral("Could not open the bulk pipes"), frameworkError(in.status));
    Platform::USBHostInterface::CopiedPipe out = m_interface->copyPipe(*outAddress);
    if (!out.pipe)
        throw MTPError::usb(QStringLiteral("Could not open the bulk pipes"), frameworkError(out.status));
    m_inPipe = std::move(in.pipe);
    m_outPipe = std::move(out.pipe);
    // This is decided once here, so every start, finish and cancel below takes the same path for
    // the whole life of the transport.
    m_startsTransfers = m_inPipe->canStartIORequests() && m_outPipe->canStartIORequests();
}

USBTransport::~USBTransport() = default;

std::vector<USBDeviceInfo> USBTransport::discover()
{
    return USBDiscovery::mtpInterfaces();
}

void USBTransport::write(ByteView bytes, double timeout)
{
    // The pipe takes a mutable buffer for either direction but only reads one it sends.
    const std::span<std::uint8_t> data(const_cast<std::uint8_t*>(bytes.data()), bytes.size());
    const Platform::USBTransferResult result = m_outPipe->sendIORequest(data, timeout);
    if (!result.status.ok())
        throw usbFailure(QStringLiteral("Bulk write"), result.status);
    // A short transfer is a failure, for example 1000 bytes sent of 1024.
    if (result.transferred != bytes.size())
        throw MTPError::usb(QStringLiteral("Bulk write sent %1 of %2 bytes").arg(result.transferred).arg(bytes.size()));
}

void USBTransport::writeZeroLengthPacket(double timeout)
{
    // An empty span makes this a zero-length packet on the out pipe.
    m_outPipe->sendIORequest({}, timeout);
}

std::int64_t USBTransport::read(std::span<std::uint8_t> buffer, double timeout)
{
    const Platform::USBTransferResult result = m_inPipe->sendIORequest(buffer, timeout);
    if (!result.status.ok())
        throw usbFailure(QStringLiteral("Bulk read"), result.status);
    // The count is clamped to the buffer size, so a caller never reads past its buffer.
    return static_cast<std::int64_t>(std::min(result.transferred, buffer.size()));
}

void USBTransport::startRead(std::span<std::uint8_t> buffer, double timeout)
{
    if (!m_startsTransfers)
        return MTPTransport::startRead(buffer, timeout);
    const Platform::USBStatus status = m_inPipe->startIORequest(buffer, timeout);
    if (!status.ok())
        throw usbFailure(QStringLiteral("Bulk read"), status);
}

std::int64_t USBTransport::finishRead()
{
    if (!m_startsTransfers)
        return MTPTransport::finishRead();
    const Platform::USBTransferResult result = m_inPipe->finishIORequest();
    if (!result.status.ok())
        throw usbFailure(QStringLiteral("Bulk read"), result.status);
    return static_cast<std::int64_t>(result.transferred);
}

void USBTransport::startWrite(ByteView bytes, double timeout)
{
    if (!m_startsTransfers)
        return MTPTransport::startWrite(bytes, timeout);
    // The pipe takes a mutable buffer for either direction but only reads one it sends.
    const std::span<std::uint8_t> data(const_cast<std::uint8_t*>(bytes.data()), bytes.size());
    const Platform::USBStatus status = m_outPipe->startIORequest(data, timeout);
    if (!status.ok())
        throw usbFailure(QStringLiteral("Bulk write"), status);
    // The size is queued only after a successful start, so each finishWrite pairs with the oldest
    // start still open.
    m_startedWrites.push_back(bytes.size());
}

void USBTransport::finishWrite()
{
    if (!m_startsTransfers)
        return MTPTransport::finishWrite();
    // A finish with no start fails here without touching the pipe.
    if (m_startedWrites.empty())
        throw MTPError::usb(QStringLiteral("Bulk write failed (none started)"));
    const std::size_t size = m_startedWrites.front();
    // The entry is popped before the pipe is asked, so a failed finish still uses up its entry.
    m_startedWrites.pop_front();
    const Platform::USBTransferResult result = m_outPipe->finishIORequest();
    if (!result.status.ok())
        throw usbFailure(QStringLiteral("Bulk write"), result.status);
    if (result.transferred != size)
        throw MTPError::usb(QStringLiteral("Bulk write sent %1 of %2 bytes").arg(result.transferred).arg(size));
}

std::vector<std::int64_t> USBTransport::cancelStarted() noexcept
{
    if (!m_startsTransfers)
        return MTPTransport::cancelStarted();
    // The queued write sizes are dropped and only the reads' transferred counts are returned, in
    // the order the in pipe reports them.
    m_startedWrites.clear();
    std::vector<std::int64_t> got;
    try {
        m_outPipe->cancelIORequests();
        for (const Platform::USBTransferResult& outcome : m_inPipe->cancelIORequests())
            got.push_back(static_cast<std::int64_t>(outcome.transferred));
    } catch (...) {
        // Out of memory for the counts: what the reads got is lost, they are over all the same.
    }
    return got;
}

void USBTransport::resynchronize(std::uint32_t transactionID) noexcept
{
    // The payload is built from the transaction ID. Afterward up to 64 reads of 65,536 bytes
    // follow, each waiting up to 0.25 s.
    std::array<std::uint8_t, 6> cancel = USBCancelRequest::data(transactionID);
    recover(USBCancelRequest::request, cancel, drainReads);
}

void USBTransport::resetDevice() noexcept
{
    // Device Reset carries no data. The drain after it may read up to 8192 × 65,536 bytes, which
    // is 512 MiB.
    recover(USBCancelRequest::deviceResetRequest, {}, resetDrainReads);
}

void USBTransport::clearHalts() noexcept
{
    if (m_closed)
        return;
    try {
        // The in pipe is cleared first, so an exception there leaves the out pipe uncleared.
        m_inPipe->clearStall();
        m_outPipe->clearStall();
    } catch (...) {
        // Best effort: the next transfer shows whether it worked.
    }
}

void USBTransport::drain() noexcept
{
    if (m_closed)
        return;
    drainReadsOf(drainReads);
}

void USBTransport::drainReadsOf(int reads) noexcept
{
    try {
        std::vector<std::uint8_t> buffer(drainReadSize);
        for (int attempt = 0; attempt < reads; ++attempt) {
            const Platform::USBTransferResult result = m_inPipe->sendIORequest(buffer, drainTimeout);
            // A failed read, such as a timeout after 0.25 s, or an empty one ends the drain early.
            if (!result.status.ok() || result.transferred == 0)
                break;
        }
    } catch (...) {
        // Best effort: the next transaction shows whether it worked.
    }
}

void USBTransport::recover(std::uint8_t classRequest, std::span<std::uint8_t> data, int reads) noexcept
{
    try {
        // The request is addressed to this interface's own number, taken from its descriptor, with
        // value 0.
        const Platform::USBDeviceRequest request{USBCancelRequest::requestType, classRequest, 0,
                                                 m_interface->interfaceDescriptor().interfaceNumber};
        m_interface->sendDeviceRequest(request, data, cancelTimeout);
        m_inPipe->clearStall();
        m_outPipe->clearStall();
    } catch (...) {
        // Recovery is best effort: the next transaction shows whether it worked.
        return;
    }
    // This point is reached only when the request and both stall clears succeeded.
    drainReadsOf(reads);
}

void USBTransport::close() noexcept
{
    if (m_closed)
        return;
    // The flag is set first, so a repeated close never destroys the interface twice.
    m_closed = true;
    m_interface->destroy();
}

} // namespace Ferrolan
