/*
 * Adapts VirtualUSBLink to USBInterfaceAccess: open() claims the entry through a new link and
 * wraps it in an interface object that is the link's only holder. Pipes are named by 1-based
 * references into the link's endpoint list and turned into endpoint addresses before each
 * transfer. Timeouts in milliseconds go to the link unchanged. Opens and closes are tallied in a
 * Counts object shared by the access and every interface object it made.
 */
#include "VirtualPhone/USB/VirtualUSBInterfaceAccess.h"

namespace Platform {

namespace {

class VirtualUSBInterface final : public USBInterface {
public:
    VirtualUSBInterface(std::shared_ptr<VirtualUSBLink> link, std::shared_ptr<VirtualUSBInterfaceAccess::Counts> counts)
        : m_link(std::move(link))
        , m_counts(std::move(counts))
    {
    }
    // Closing on destruction releases the claim and counts as a close, unless close() already ran.
    ~VirtualUSBInterface() override { close(); }

    std::uint8_t interfaceNumber() const override { return m_link->interfaceDescriptor().interfaceNumber; }
    std::optional<std::uint8_t> endpointCount() const override { return m_link->interfaceDescriptor().endpointCount; }

    std::optional<USBPipeProperties> pipeProperties(std::uint8_t pipeRef) const override
    {
        const std::optional<USBEndpointDescriptor> endpoint = pipe(pipeRef);
        if (!endpoint)
            return std::nullopt;
        return USBPipeProperties::of(*endpoint);
    }

    USBTransferResult writePipe(std::uint8_t pipeRef, std::span<const std::uint8_t> bytes,
                                std::uint32_t timeoutMilliseconds) override
    {
        return m_link->write(address(pipeRef), bytes, timeoutMilliseconds);
    }

    USBStatus writeZeroLengthPacket(std::uint8_t pipeRef, std::uint32_t timeoutMilliseconds) override
    {
        // The empty span is what makes the link send a zero-length packet instead of a data
        // transfer.
        return m_link->write(address(pipeRef), {}, timeoutMilliseconds).status;
    }

    USBTransferResult readPipe(std::uint8_t pipeRef, std::span<std::uint8_t> buffer,
                               std::uint32_t timeoutMilliseconds) override
    {
        return m_link->read(address(pipeRef), buffer, timeoutMilliseconds);
    }

    USBTransferResult controlRequest(const USBDeviceRequest& request, std::span<std::uint8_t> data,
                                     std::uint32_t timeoutMilliseconds) override
    {
        return m_link->control(request, data, timeoutMilliseconds);
    }

    USBStatus clearPipeStallBothEnds(std::uint8_t pipeRef) override { return m_link->clearHalt(address(pipeRef)); }

    // The link's open flag makes this idempotent, so each interface adds at most one to closed,
    // whether it is closed explicitly, by destruction, or both.
    void close() override
    {
        if (!m_link->isOpen())
            return;
        m_link->close();
        ++m_counts->closed;
    }

private:
    std::optional<USBEndpointDescriptor> pipe(std::uint8_t pipeRef) const
    {
        const std::vector<USBEndpointDescriptor> endpoints = m_link->endpoints();
        // pipeRef 1 is the first endpoint. A pipeRef of 0, or one past the count (e.g. 4 with
        // three endpoints), has no pipe.
        if (pipeRef < 1 || pipeRef > endpoints.size())
            return std::nullopt;
        return endpoints[pipeRef - 1];
    }

    // An address no endpoint has when there is no such pipe, so the transfer fails.
    std::uint8_t address(std::uint8_t pipeRef) const
    {
        const std::optional<USBEndpointDescriptor> endpoint = pipe(pipeRef);
        return endpoint ? endpoint->address : 0;
    }

    std::shared_ptr<VirtualUSBLink> m_link;
    std::shared_ptr<VirtualUSBInterfaceAccess::Counts> m_counts;
};

} // namespace

VirtualUSBInterfaceAccess::VirtualUSBInterfaceAccess(VirtualUSBRegistry& registry)
    : m_registry(registry)
{
}

USBInterfaceAccess::Opened VirtualUSBInterfaceAccess::open(const USBEntry& entry, bool seize)
{
    VirtualUSBLink::Opened opened = VirtualUSBLink::open(m_registry, entry, seize, m_log);
    if (!opened.link)
        return {nullptr, opened.status};
    // The open is counted only once a link exists, so refused opens leave openCount unchanged.
    ++m_counts->opened;
    return {std::make_unique<VirtualUSBInterface>(std::move(opened.link), m_counts), USBStatus::success()};
}

} // namespace Platform
