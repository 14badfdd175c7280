/*
 * Adapts VirtualUSBLink to USBHostAccess. createInterface opens a link on the registry and wraps
 * it in an interface object, and copyPipe hands out pipe objects that share that same link. Every
 * transfer, control request and stall clear goes through the link, so its claim on the entry lasts
 * until destroy() closes it or until the interface and all its pipes are released. Interface
 * objects share the access's Counts through a shared pointer, so the tallies stay readable after
 * the objects are gone.
 */
#include "VirtualPhone/USB/VirtualUSBHostAccess.h"

#include <algorithm>

namespace Platform {

namespace {

class VirtualUSBHostPipe final : public USBHostPipe {
public:
    VirtualUSBHostPipe(std::shared_ptr<VirtualUSBLink> link, USBEndpointDescriptor endpoint)
        : m_link(std::move(link))
        , m_endpoint(endpoint)
    {
    }

    USBEndpointDescriptor descriptor() const override { return m_endpoint; }

    // An IN endpoint reads into data and any other direction writes from it. completionTimeout
    // goes to the link unchanged, and the link records it rather than waiting it out.
    USBTransferResult sendIORequest(std::span<std::uint8_t> data, double completionTimeout) override
    {
        if (m_endpoint.direction() == USBDirection::in)
            return m_link->read(m_endpoint.address, data, completionTimeout);
        return m_link->write(m_endpoint.address, data, completionTimeout);
    }

    USBStatus clearStall() override { return m_link->clearHalt(m_endpoint.address); }

private:
    std::shared_ptr<VirtualUSBLink> m_link;
    USBEndpointDescriptor m_endpoint;
};

class VirtualUSBHostInterface final : public USBHostInterface {
public:
    VirtualUSBHostInterface(std::shared_ptr<VirtualUSBLink> link, std::shared_ptr<VirtualUSBHostAccess::Counts> counts)
        : m_link(std::move(link))
        , m_counts(std::move(counts))
    {
    }

    // Only an object released without destroy() is counted here. It leaves the link open, so the
    // claim is held until every pipe copied from it is released too.
    ~VirtualUSBHostInterface() override
    {
        if (!m_destroyed)
            ++m_counts->releasedOnly;
    }

    USBInterfaceDescriptor interfaceDescriptor() const override { return m_link->interfaceDescriptor(); }
    std::vector<USBEndpointDescriptor> endpointDescriptors() const override { return m_link->endpoints(); }

    // A link closed by destroy() gives noDevice before any lookup. Otherwise the address must
    // match an endpoint exactly with the direction bit included, so 0x81 and 0x01 are different
    // endpoints.
    CopiedPipe copyPipe(std::uint8_t address) override
    {
        if (!m_link->isOpen())
            return {nullptr, VirtualUSBLink::status(VirtualUSBError::Kind::noDevice)};
        const std::vector<USBEndpointDescriptor> endpoints = m_link->endpoints();
        const auto endpoint = std::find_if(endpoints.begin(), endpoints.end(),
                                           [&](const USBEndpointDescriptor& e) { return e.address == address; });
        if (endpoint == endpoints.end())
            return {nullptr, USBStatus::failure(USBStatus::Kind::notFound, "no such endpoint")};
        return {std::make_unique<VirtualUSBHostPipe>(m_link, *endpoint), USBStatus::success()};
    }

    USBTransferResult sendDeviceRequest(const USBDeviceRequest& request, std::span<std::uint8_t> data,
                                        double completionTimeout) override
    {
        return m_link->control(request, data, completionTimeout);
    }

    // Repeated calls do nothing, so each interface adds at most one to destroyed. Closing the link
    // here makes pipes already copied fail with noDevice.
    void destroy() override
    {
        if (m_destroyed)
            return;
        m_destroyed = true;
        m_link->close();
        ++m_counts->destroyed;
    }

private:
    std::shared_ptr<VirtualUSBLink> m_link;
    std::shared_ptr<VirtualUSBHostAccess::Counts> m_counts;
    bool m_destroyed = false;
};

} // namespace

VirtualUSBHostAccess::VirtualUSBHostAccess(VirtualUSBRegistry& registry)
    : m_registry(registry)
{
}

USBHostAccess::Created VirtualUSBHostAccess::createInterface(const USBEntry& entry, std::uint32_t options)
{
    {
        std::lock_guard lock(m_mutex);
        m_options.push_back(options);
    }
    // The options are stored before opening so that failed creations are listed too. Of the
    // options, only the optionDeviceSeize bit affects opening: it lets the open take an interface
    // bound to a kernel driver.
    VirtualUSBLink::Opened opened = VirtualUSBLink::open(m_registry, entry, (options & optionDeviceSeize) != 0, m_log);
    if (!opened.link)
        return {nullptr, opened.status};
    return {std::make_unique<VirtualUSBHostInterface>(std::move(opened.link), m_counts), USBStatus::success()};
}

std::vector<std::uint32_t> VirtualUSBHostAccess::createOptions() const
{
    std::lock_guard lock(m_mutex);
    return m_options;
}

} // namespace Platform
