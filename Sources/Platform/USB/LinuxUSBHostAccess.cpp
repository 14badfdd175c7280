/*
 * Adapts one shared LinuxUSBDevice to the USBHostAccess interface and pipe objects.
 * createInterface opens and claims the device through the current registry and wraps it in a
 * LinuxUSBHostInterface. copyPipe hands out LinuxUSBHostPipe objects that hold the same
 * shared_ptr, so the device lives until the interface and every copied pipe are released. Each
 * pipe forwards plain, started and cancelled transfers and stall clearing to the device by its
 * endpoint. Timeouts in seconds pass through wholeMilliseconds first.
 */
#include "Platform/USB/LinuxUSBHostAccess.h"

#include "Platform/USB/LinuxUSBDevice.h"
#include "Platform/USB/USBTimeout.h"

#include <algorithm>

namespace Platform {

namespace {

class LinuxUSBHostPipe final : public USBHostPipe {
public:
    LinuxUSBHostPipe(std::shared_ptr<LinuxUSBDevice> device, USBEndpointDescriptor endpoint)
        : m_device(std::move(device))
        , m_endpoint(endpoint)
    {
    }

    USBEndpointDescriptor descriptor() const override { return m_endpoint; }

    USBTransferResult sendIORequest(std::span<std::uint8_t> data, double completionTimeout) override
    {
        return m_device->transfer(m_endpoint, data, wholeMilliseconds(completionTimeout));
    }

    USBStatus clearStall() override { return m_device->clearHalt(m_endpoint.address); }

    // Always true, since LinuxUSBDevice provides start, finish and cancel for any endpoint of the
    // interface.
    bool canStartIORequests() const override { return true; }

    USBStatus startIORequest(std::span<std::uint8_t> data, double completionTimeout) override
    {
        return m_device->start(m_endpoint, data, wholeMilliseconds(completionTimeout));
    }

    USBTransferResult finishIORequest() override { return m_device->finish(m_endpoint.address); }

    // The outcomes come oldest first, as LinuxUSBDevice::cancel gives them for this endpoint's
    // address.
    std::vector<USBTransferResult> cancelIORequests() override { return m_device->cancel(m_endpoint.address); }

private:
    std::shared_ptr<LinuxUSBDevice> m_device;
    USBEndpointDescriptor m_endpoint;
};

class LinuxUSBHostInterface final : public USBHostInterface {
public:
    explicit LinuxUSBHostInterface(std::shared_ptr<LinuxUSBDevice> device)
        : m_device(std::move(device))
    {
    }

    USBInterfaceDescriptor interfaceDescriptor() const override { return m_device->interfaceDescriptor(); }
    std::vector<USBEndpointDescriptor> endpointDescriptors() const override { return m_device->endpoints(); }

    CopiedPipe copyPipe(std::uint8_t address) override
    {
        // Once destroy() has closed the shared device, no new pipe is made and the caller sees
        // LIBUSB_ERROR_NO_DEVICE.
        if (!m_device->isOpen())
            return {nullptr, LinuxUSBDevice::status(LIBUSB_ERROR_NO_DEVICE)};
        const std::vector<USBEndpointDescriptor>& endpoints = m_device->endpoints();
        // Only endpoints of the claimed interface are looked up; an address not among them gives
        // LIBUSB_ERROR_NOT_FOUND.
        const auto endpoint = std::find_if(endpoints.begin(), endpoints.end(),
                                           [&](const USBEndpointDescriptor& e) { return e.address == address; });
        if (endpoint == endpoints.end())
            return {nullptr, LinuxUSBDevice::status(LIBUSB_ERROR_NOT_FOUND)};
        // The pipe shares ownership, so the device stays open after the interface object is
        // released if a pipe is still held.
        return {std::make_unique<LinuxUSBHostPipe>(m_device, *endpoint), USBStatus::success()};
    }

    USBTransferResult sendDeviceRequest(const USBDeviceRequest& request, std::span<std::uint8_t> data,
                                        double completionTimeout) override
    {
        return m_device->control(request, data, wholeMilliseconds(completionTimeout));
    }

    // Closes the device that every pipe of this interface shares, so their later calls reach a
    // closed device.
    void destroy() override { m_device->close(); }

private:
    std::shared_ptr<LinuxUSBDevice> m_device;
};

} // namespace

USBHostAccess::Created LinuxUSBHostAccess::createInterface(const USBEntry& entry, std::uint32_t options)
{
    // Only the seize bit of options is read; any other bit has no effect here.
    const bool seize = (options & optionDeviceSeize) != 0;
    LinuxUSBDevice::Opened opened = LinuxUSBDevice::open(USBRegistry::current(), entry, seize);
    if (!opened.device)
        return {nullptr, opened.status};
    return {std::make_unique<LinuxUSBHostInterface>(std::move(opened.device)), USBStatus::success()};
}

} // namespace Platform
