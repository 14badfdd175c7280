#include "Ferrolan/IOKitTransport.h"

#include "Ferrolan/MTPError.h"
#include "Ferrolan/USBCancelRequest.h"
#include "Ferrolan/USBConflict.h"
#include "Ferrolan/USBFailure.h"
#include "Platform/USB/USBTimeout.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace Ferrolan {

namespace {

using Platform::USBStatus;

QString code(const USBStatus& status)
{
    return QString::fromStdString(status.name);
}

// On Linux a device node that this user may not write is the usual reason,
// and the cure is ours to give: it is not another application's hold.
MTPError accessDenied(const USBStatus& status)
{
    return MTPError::usb(QStringLiteral("The USB device node is not writable for this user (%1). Install the udev "
                                        "rule with \"make install-udev\", then unplug the device and plug it in again.")
                             .arg(code(status)));
}

} // namespace

IOKitTransport::IOKitTransport(const Platform::USBEntry& service, USBDeviceInfo info, bool seize)
    : m_info(std::move(info))
{
    Platform::USBInterfaceAccess::Opened opened = Platform::USBInterfaceAccess::current().open(service, seize);
    if (!opened.interface) {
        switch (opened.status.kind) {
        case USBStatus::Kind::accessDenied:
            throw accessDenied(opened.status);
        case USBStatus::Kind::notFound:
        case USBStatus::Kind::noDevice:
            throw usbFailure(QStringLiteral("Opening the interface"), opened.status);
        default:
            // Whatever the code, the holders tell the callers what to make of it.
            throw MTPError::interfaceBusy(
                USBConflict::holders(service),
                std::make_exception_ptr(
                    MTPError::usb(QStringLiteral("USBInterfaceOpen failed (%1)").arg(code(opened.status)))));
        }
    }
    m_interface = std::move(opened.interface);
    m_isOpen = true;
    m_interfaceNumber = m_interface->interfaceNumber();

    const std::optional<std::uint8_t> endpointCount = m_interface->endpointCount();
    std::optional<std::uint8_t> inPipe;
    std::optional<std::uint8_t> outPipe;
    std::uint16_t outPacketSize = 0;
    if (endpointCount) {
        const int last = std::max<int>(*endpointCount, 1);
        for (int pipeRef = 1; pipeRef <= last; ++pipeRef) {
            const std::optional<Platform::USBPipeProperties> pipe =
                m_interface->pipeProperties(static_cast<std::uint8_t>(pipeRef));
            if (!pipe || pipe->transferType != Platform::USBTransferType::bulk)
                continue;
            if (pipe->direction == Platform::USBDirection::out) {
                outPipe = static_cast<std::uint8_t>(pipeRef);
                outPacketSize = pipe->maxPacketSize;
            } else {
                inPipe = static_cast<std::uint8_t>(pipeRef);
            }
        }
    }
    if (!inPipe || !outPipe) {
        close();
        throw MTPError::missingEndpoints();
    }
    m_bulkInPipe = *inPipe;
    m_bulkOutPipe = *outPipe;
    m_maxPacketSize = outPacketSize > 0 ? outPacketSize : 512;
    m_startsTransfers = m_interface->canStartTransfers();
}

IOKitTransport::~IOKitTransport()
{
    close();
}

void IOKitTransport::write(ByteView bytes, double timeout)
{
    const std::uint32_t ms = milliseconds(timeout);
    if (!m_isOpen)
        throw MTPError::usb(QStringLiteral("Bulk write failed (closed)"));
    std::size_t sent = 0;
    do {
        const ByteView rest = bytes.subspan(sent, std::min<std::size_t>(bytes.size() - sent,
                                                                         std::numeric_limits<std::uint32_t>::max()));
        const Platform::USBTransferResult result = m_interface->writePipe(m_bulkOutPipe, rest, ms);
        if (!result.status.ok())
            throw usbFailure(QStringLiteral("Bulk write"), result.status);
        if (bytes.empty())
            return;
        // Some devices take less than a whole transfer at their buffer boundaries and say so
        // only through the count; the rest must follow, or the upload would be cut short.
        if (result.transferred == 0)
            throw MTPError::usb(
                QStringLiteral("Bulk write failed (stopped after %1 of %2 bytes)").arg(sent).arg(bytes.size()));
        sent += std::min(result.transferred, rest.size());
    } while (sent < bytes.size());
}

void IOKitTransport::writeZeroLengthPacket(double timeout)
{
    if (m_isOpen)
        m_interface->writeZeroLengthPacket(m_bulkOutPipe, milliseconds(timeout));
}

std::int64_t IOKitTransport::read(std::span<std::uint8_t> buffer, double timeout)
{
    const std::uint32_t ms = milliseconds(timeout);
    if (!m_isOpen)
        throw MTPError::usb(QStringLiteral("Bulk read failed (closed)"));
    const std::span<std::uint8_t> asked = buffer.first(std::min<std::size_t>(buffer.size(),
                                                                              std::numeric_limits<std::uint32_t>::max()));
    const Platform::USBTransferResult result = m_interface->readPipe(m_bulkInPipe, asked, ms);
    if (!result.status.ok())
        throw usbFailure(QStringLiteral("Bulk read"), result.status);
    return static_cast<std::int64_t>(std::min(result.transferred, asked.size()));
}

void IOKitTransport::startRead(std::span<std::uint8_t> buffer, double timeout)
{
    if (!m_startsTransfers)
        return MTPTransport::startRead(buffer, timeout);
    if (!m_isOpen)
        throw MTPError::usb(QStringLiteral("Bulk read failed (closed)"));
    const Platform::USBStatus status = m_interface->startPipe(m_bulkInPipe, buffer, milliseconds(timeout));
    if (!status.ok())
        throw usbFailure(QStringLiteral("Bulk read"), status);
}

std::int64_t IOKitTransport::finishRead()
{
    if (!m_startsTransfers)
        return MTPTransport::finishRead();
    if (!m_isOpen)
        throw MTPError::usb(QStringLiteral("Bulk read failed (closed)"));
    const Platform::USBTransferResult result = m_interface->finishPipe(m_bulkInPipe);
    if (!result.status.ok())
        throw usbFailure(QStringLiteral("Bulk read"), result.status);
    return static_cast<std::int64_t>(result.transferred);
}

void IOKitTransport::startWrite(ByteView bytes, double timeout)
{
    if (!m_startsTransfers)
        return MTPTransport::startWrite(bytes, timeout);
    if (!m_isOpen)
        throw MTPError::usb(QStringLiteral("Bulk write failed (closed)"));
    // The interface takes a mutable buffer for either direction but only reads one it sends.
    const std::span<std::uint8_t> data(const_cast<std::uint8_t*>(bytes.data()), bytes.size());
    const Platform::USBStatus status = m_interface->startPipe(m_bulkOutPipe, data, milliseconds(timeout));
    if (!status.ok())
        throw usbFailure(QStringLiteral("Bulk write"), status);
    m_startedWrites.push_back(bytes.size());
}

void IOKitTransport::finishWrite()
{
    if (!m_startsTransfers)
        return MTPTransport::finishWrite();
    if (!m_isOpen || m_startedWrites.empty())
        throw MTPError::usb(QStringLiteral("Bulk write failed (closed)"));
    const std::size_t size = m_startedWrites.front();
    m_startedWrites.pop_front();
    const Platform::USBTransferResult result = m_interface->finishPipe(m_bulkOutPipe);
    if (!result.status.ok())
        throw usbFailure(QStringLiteral("Bulk write"), result.status);
    if (result.transferred < size)
        throw MTPError::usb(
            QStringLiteral("Bulk write failed (stopped after %1 of %2 bytes)").arg(result.transferred).arg(size));
}

std::vector<std::int64_t> IOKitTransport::cancelStarted() noexcept
{
    if (!m_startsTransfers)
        return MTPTransport::cancelStarted();
    m_startedWrites.clear();
    std::vector<std::int64_t> got;
    if (!m_isOpen)
        return got;
    try {
        m_interface->cancelPipe(m_bulkOutPipe);
        for (const Platform::USBTransferResult& outcome : m_interface->cancelPipe(m_bulkInPipe))
            got.push_back(static_cast<std::int64_t>(outcome.transferred));
    } catch (...) {
        // Out of memory for the counts: what the reads got is lost, they are over all the same.
    }
    return got;
}

void IOKitTransport::resynchronize(std::uint32_t transactionID) noexcept
{
    std::array<std::uint8_t, 6> cancel = USBCancelRequest::data(transactionID);
    recover(USBCancelRequest::request, cancel, drainReads);
}

void IOKitTransport::resetDevice() noexcept
{
    recover(USBCancelRequest::deviceResetRequest, {}, resetDrainReads);
}

void IOKitTransport::clearHalts() noexcept
{
    if (!m_isOpen)
        return;
    try {
        m_interface->clearPipeStallBothEnds(m_bulkInPipe);
        m_interface->clearPipeStallBothEnds(m_bulkOutPipe);
    } catch (...) {
        // Best effort: the next transfer shows whether it worked.
    }
}

void IOKitTransport::drain() noexcept
{
    if (!m_isOpen)
        return;
    drainReadsOf(drainReads);
}

void IOKitTransport::drainReadsOf(int reads) noexcept
{
    try {
        std::vector<std::uint8_t> buffer(drainReadSize);
        for (int attempt = 0; attempt < reads; ++attempt) {
            const Platform::USBTransferResult result =
                m_interface->readPipe(m_bulkInPipe, buffer, drainTimeoutMilliseconds);
            if (!result.status.ok() || result.transferred == 0)
                break;
        }
    } catch (...) {
        // Best effort: the next transaction shows whether it worked.
    }
}

void IOKitTransport::recover(std::uint8_t classRequest, std::span<std::uint8_t> data, int reads) noexcept
{
    if (!m_isOpen)
        return;
    try {
        const Platform::USBDeviceRequest request{USBCancelRequest::requestType, classRequest, 0, m_interfaceNumber};
        m_interface->controlRequest(request, data, cancelTimeoutMilliseconds);
        m_interface->clearPipeStallBothEnds(m_bulkInPipe);
        m_interface->clearPipeStallBothEnds(m_bulkOutPipe);
    } catch (...) {
        // Recovery is best effort: the next transaction shows whether it worked.
        return;
    }
    drainReadsOf(reads);
}

void IOKitTransport::close() noexcept
{
    if (!m_isOpen)
        return;
    m_isOpen = false;
    m_interface->close();
    m_interface.reset();
}

std::uint32_t IOKitTransport::milliseconds(double seconds)
{
    return Platform::wholeMilliseconds(seconds);
}

} // namespace Ferrolan
