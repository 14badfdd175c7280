/*
 * Adapts a shared LinuxUSBDevice to the USBInterface API, which names pipes by a 1-based pipeRef
 * rather than by endpoint address. pipe() maps pipeRef n to the nth entry of the device's endpoint
 * list. Each call checks that reference, and for plain reads and writes also the direction, before
 * forwarding to transfer, start, finish, cancel or clearHalt. Timeouts arrive in milliseconds and
 * pass on unchanged. The device is closed by close() or when this object is destroyed, whichever
 * comes first; the second close does nothing.
 */
#include "Platform/USB/LinuxUSBInterfaceAccess.h"

#include "Platform/USB/LinuxUSBDevice.h"

namespace Platform {

namespace {

class LinuxUSBInterface final : public USBInterface {
public:
    explicit LinuxUSBInterface(std::shared_ptr<LinuxUSBDevice> device)
        : m_device(std::move(device))
    {
    }
    // Destruction releases the claim even when the caller never called close(); an earlier close()
    // makes this one do nothing.
    ~LinuxUSBInterface() override { close(); }

    std::uint8_t interfaceNumber() const override { return m_device->interfaceDescriptor().interfaceNumber; }

    std::optional<std::uint8_t> endpointCount() const override
    {
        // Always has a value, because the endpoint list is held by the device from the time it was
        // opened.
        return static_cast<std::uint8_t>(m_device->endpoints().size());
    }

    std::optional<USBPipeProperties> pipeProperties(std::uint8_t pipeRef) const override
    {
        const USBEndpointDescriptor* endpoint = pipe(pipeRef);
        if (!endpoint)
            return std::nullopt;
        return USBPipeProperties::of(*endpoint);
    }

    USBTransferResult writePipe(std::uint8_t pipeRef, std::span<const std::uint8_t> bytes,
                                std::uint32_t timeoutMilliseconds) override
    {
        const USBEndpointDescriptor* endpoint = pipe(pipeRef);
        // The direction is checked here because transfer() picks in or out from the endpoint alone
        // and would otherwise read into the caller's const bytes.
        if (!endpoint || endpoint->direction() != USBDirection::out)
            return {LinuxUSBDevice::status(LIBUSB_ERROR_INVALID_PARAM), 0};
        // libusb takes a mutable buffer for either direction but only reads one it sends.
        const std::span<std::uint8_t> data(const_cast<std::uint8_t*>(bytes.data()), bytes.size());
        return m_device->transfer(*endpoint, data, timeoutMilliseconds);
    }

    USBStatus writeZeroLengthPacket(std::uint8_t pipeRef, std::uint32_t timeoutMilliseconds) override
    {
        // An empty span goes to transfer() as a bulk or interrupt transfer of no bytes, which the
        // bus carries as one zero-length packet; only the status matters, since no bytes can move.
        return writePipe(pipeRef, {}, timeoutMilliseconds).status;
    }

    USBTransferResult readPipe(std::uint8_t pipeRef, std::span<std::uint8_t> buffer,
                               std::uint32_t timeoutMilliseconds) override
    {
        const USBEndpointDescriptor* endpoint = pipe(pipeRef);
        if (!endpoint || endpoint->direction() != USBDirection::in)
            return {LinuxUSBDevice::status(LIBUSB_ERROR_INVALID_PARAM), 0};
        return m_device->transfer(*endpoint, buffer, timeoutMilliseconds);
    }

    bool canStartTransfers() const override { return true; }

    USBStatus startPipe(std::uint8_t pipeRef, std::span<std::uint8_t> data, std::uint32_t timeoutMilliseconds) override
    {
        const USBEndpointDescriptor* endpoint = pipe(pipeRef);
        // Unlike writePipe and readPipe, no direction check: the data goes whichever way the
        // endpoint points.
        if (!endpoint)
            return LinuxUSBDevice::status(LIBUSB_ERROR_INVALID_PARAM);
        return m_device->start(*endpoint, data, timeoutMilliseconds);
    }

    USBTransferResult finishPipe(std::uint8_t pipeRef) override
    {
        const USBEndpointDescriptor* endpoint = pipe(pipeRef);
        if (!endpoint)
            return {LinuxUSBDevice::status(LIBUSB_ERROR_INVALID_PARAM), 0};
        return m_device->finish(endpoint->address);
    }

    std::vector<USBTransferResult> cancelPipe(std::uint8_t pipeRef) override
    {
        const USBEndpointDescriptor* endpoint = pipe(pipeRef);
        // An unknown pipeRef gives an empty list, the same answer as a pipe with nothing started.
        if (!endpoint)
            return {};
        return m_device->cancel(endpoint->address);
    }

    USBTransferResult controlRequest(const USBDeviceRequest& request, std::span<std::uint8_t> data,
                                     std::uint32_t timeoutMilliseconds) override
    {
        return m_device->control(request, data, timeoutMilliseconds);
    }

    USBStatus clearPipeStallBothEnds(std::uint8_t pipeRef) override
    {
        const USBEndpointDescriptor* endpoint = pipe(pipeRef);
        if (!endpoint)
            return LinuxUSBDevice::status(LIBUSB_ERROR_INVALID_PARAM);
        return m_device->clearHalt(endpoint->address);
    }

    void close() override { m_device->close(); }

private:
    const USBEndpointDescriptor* pipe(std::uint8_t pipeRef) const
    {
        const std::vector<USBEndpointDescriptor>& endpoints = m_device->endpoints();
        // Example: with three endpoints, pipeRef 1, 2 and 3 give indices 0, 1 and 2, while 0 and 4
        // give null.
        if (pipeRef < 1 || pipeRef > endpoints.size())
            return nullptr;
        return &endpoints[pipeRef - 1];
    }

    std::shared_ptr<LinuxUSBDevice> m_device;
};

} // namespace

USBInterfaceAccess::Opened LinuxUSBInterfaceAccess::open(const USBEntry& entry, bool seize)
{
    // A failed open yields no object, only the libusb status (its error name, such as
    // LIBUSB_ERROR_BUSY).
    LinuxUSBDevice::Opened opened = LinuxUSBDevice::open(USBRegistry::current(), entry, seize);
    if (!opened.device)
        return {nullptr, opened.status};
    return {std::make_unique<LinuxUSBInterface>(std::move(opened.device)), USBStatus::success()};
}

} // namespace Platform
