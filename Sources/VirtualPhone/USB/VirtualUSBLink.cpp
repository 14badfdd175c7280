/*
 * Carries transfers between the virtual access layers and a VirtualMTPDevice, while the registry
 * supplies the interface description, claims and one-shot wire faults. open() checks the entry and
 * claims it, then builds a link holding an endpoint list and an interface descriptor. write, read,
 * control and clearHalt each check that the device can be reached, call the device, and turn any
 * VirtualUSBError into a USBStatus. Each then appends a VirtualUSBCall to the log shared by every
 * link of one access layer. close() and the destructor release the claim once.
 */
#include "VirtualPhone/USB/VirtualUSBLink.h"

#include "VirtualPhone/VirtualMTPDevice.h"

#include <algorithm>

namespace Platform {

namespace {

// Each status kind gets a fixed message. Kind::other stands for a missing or wrong-direction
// endpoint, so it reads "invalid pipe".
USBStatus failure(USBStatus::Kind kind)
{
    switch (kind) {
    case USBStatus::Kind::ok:
        return USBStatus::success();
    case USBStatus::Kind::busy:
        return USBStatus::failure(kind, "busy");
    case USBStatus::Kind::accessDenied:
        return USBStatus::failure(kind, "access denied");
    case USBStatus::Kind::notFound:
        return USBStatus::failure(kind, "not found");
    case USBStatus::Kind::noDevice:
        return USBStatus::failure(kind, "no device");
    case USBStatus::Kind::timeout:
        return USBStatus::failure(kind, "timeout");
    case USBStatus::Kind::stall:
        return USBStatus::failure(kind, "stall");
    case USBStatus::Kind::other:
        break;
    }
    return USBStatus::failure(USBStatus::Kind::other, "invalid pipe");
}

// An interface without its own endpoint list gets bulk IN 0x81, bulk OUT 0x02 and an interrupt IN
// endpoint. The bulk packet size is the device's maxPacketSize clamped into 16 bits: 70000 becomes
// 65535 and -1 becomes 0.
std::vector<VirtualUSBRegistry::Endpoint> endpointsOf(const VirtualUSBRegistry::Interface& interface,
                                                      const VirtualMTPDevice& device)
{
    if (interface.endpoints)
        return *interface.endpoints;
    const auto packetSize = static_cast<std::uint16_t>(std::clamp<std::int64_t>(device.config().maxPacketSize, 0, 0xFFFF));
    return {VirtualUSBRegistry::Endpoint::bulkIn(0x81, packetSize), VirtualUSBRegistry::Endpoint::bulkOut(0x02, packetSize),
            VirtualUSBRegistry::Endpoint::interruptIn()};
}

VirtualUSBCall makeCall(VirtualUSBCall::Kind kind, std::uint8_t endpoint, std::size_t length, double timeout)
{
    VirtualUSBCall call;
    call.kind = kind;
    call.endpoint = endpoint;
    call.length = length;
    call.timeout = timeout;
    return call;
}

std::uint8_t byte(const std::optional<std::int64_t>& value)
{
    // An absent value becomes 0, and larger values keep only their low byte, so 300 becomes 44.
    return static_cast<std::uint8_t>(value.value_or(0));
}

} // namespace

void VirtualUSBLink::Log::append(VirtualUSBCall call)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
}

std::vector<VirtualUSBCall> VirtualUSBLink::Log::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void VirtualUSBLink::Log::clear()
{
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

VirtualUSBLink::Opened VirtualUSBLink::open(VirtualUSBRegistry& registry, const USBEntry& entry, bool seize,
                                            std::shared_ptr<Log> log)
{
    // Checks run in a fixed order: existence first, then accessDenied, then busy. The claim comes
    // last so that an early refusal never leaves the entry claimed. A failed claim is also
    // reported as busy.
    const std::optional<VirtualUSBRegistry::Interface> interface = registry.interface(entry);
    const std::shared_ptr<VirtualMTPDevice> device = registry.mtpDevice(entry);
    if (!interface || !device || !registry.carriesMTPDevice(entry))
        return {nullptr, failure(USBStatus::Kind::notFound)};
    if (interface->refusal == VirtualUSBRegistry::Refusal::accessDenied)
        return {nullptr, failure(USBStatus::Kind::accessDenied)};
    if (interface->refusal == VirtualUSBRegistry::Refusal::busy || device->interfaceBusy()
        || (interface->kernelDriver && !seize))
        return {nullptr, failure(USBStatus::Kind::busy)};
    if (!registry.claim(entry))
        return {nullptr, failure(USBStatus::Kind::busy)};

    std::vector<VirtualUSBRegistry::Endpoint> endpoints = endpointsOf(*interface, *device);
    USBInterfaceDescriptor descriptor;
    descriptor.interfaceNumber = byte(interface->number);
    // The count is taken from the link's actual endpoint list, which can differ from the
    // registry's endpointCount field.
    descriptor.endpointCount = static_cast<std::uint8_t>(endpoints.size());
    descriptor.interfaceClass = byte(interface->interfaceClass);
    descriptor.interfaceSubClass = byte(interface->subClass);
    descriptor.interfaceProtocol = byte(interface->protocolID);
    // The constructor is private, so make_shared cannot reach it. The new link starts open and
    // owns the claim just taken.
    std::shared_ptr<VirtualUSBLink> link(
        new VirtualUSBLink(registry, entry, device, std::move(endpoints), descriptor, std::move(log)));
    return {std::move(link), USBStatus::success()};
}

VirtualUSBLink::VirtualUSBLink(VirtualUSBRegistry& registry, USBEntry entry, std::shared_ptr<VirtualMTPDevice> device,
                               std::vector<VirtualUSBRegistry::Endpoint> endpoints, USBInterfaceDescriptor descriptor,
                               std::shared_ptr<Log> log)
    : m_registry(registry)
    , m_entry(std::move(entry))
    , m_device(std::move(device))
    , m_endpoints(std::move(endpoints))
    , m_descriptor(descriptor)
    , m_log(std::move(log))
{
}

VirtualUSBLink::~VirtualUSBLink()
{
    close();
}

std::vector<USBEndpointDescriptor> VirtualUSBLink::endpoints() const
{
    std::vector<USBEndpointDescriptor> descriptors;
    for (const VirtualUSBRegistry::Endpoint& endpoint : m_endpoints)
        descriptors.push_back(endpoint.descriptor);
    return descriptors;
}

USBTransferResult VirtualUSBLink::write(std::uint8_t address, std::span<const std::uint8_t> bytes, double timeout)
{
    // The call is built up front so that every outcome, refusals included, is logged with the
    // length asked for.
    VirtualUSBCall call = makeCall(VirtualUSBCall::Kind::write, address, bytes.size(), timeout);
    USBTransferResult result;
    if (const std::optional<USBStatus> problem = unreachable(endpoint(address), USBDirection::out)) {
        result.status = *problem;
    } else {
        try {
            // An empty write is sent as a zero-length packet, and transferred stays at 0.
            if (bytes.empty()) {
                m_device->bulkOutZeroLengthPacket();
            } else {
                // A queued write limit applies to this one transfer only. Writing 512 bytes with a
                // limit of 100 sends 100 and reports 100. A limit of 0 sends nothing and reports
                // 0. With no limit queued, all 512 bytes go.
                const std::size_t count = std::min(bytes.size(), m_registry.takeWriteLimit(m_entry).value_or(bytes.size()));
                if (count > 0)
                    m_device->bulkOut(bytes.first(count));
                result.transferred = count;
            }
        } catch (const VirtualUSBError& error) {
            result.status = status(error.kind());
        }
    }
    return recorded(std::move(call), result);
}

USBTransferResult VirtualUSBLink::recorded(VirtualUSBCall call, const USBTransferResult& result) const
{
    call.transferred = result.transferred;
    call.status = result.status.kind;
    record(std::move(call));
    return result;
}

USBTransferResult VirtualUSBLink::read(std::uint8_t address, std::span<std::uint8_t> buffer, double timeout)
{
    VirtualUSBCall call = makeCall(VirtualUSBCall::Kind::read, address, buffer.size(), timeout);
    USBTransferResult result;
    if (const std::optional<USBStatus> problem = unreachable(endpoint(address), USBDirection::in)) {
        result.status = *problem;
    } else if (const std::optional<std::size_t> stale = m_registry.takeStaleRead(m_entry)) {
        result.transferred = std::min(*stale, buffer.size());
        std::fill_n(buffer.begin(), result.transferred, std::uint8_t{0xEE});
    } else {
        try {
            result.transferred = m_device->bulkIn(buffer);
        } catch (const VirtualUSBError& error) {
            result.status = status(error.kind());
        }
    }
    return recorded(std::move(call), result);
}

USBTransferResult VirtualUSBLink::control(const USBDeviceRequest& request, std::span<std::uint8_t> data, double timeout)
{
    VirtualUSBCall call = makeCall(VirtualUSBCall::Kind::control, 0, data.size(), timeout);
    call.request = request;
    // The data is copied into the log before the device sees the span.
    call.data.assign(data.begin(), data.end());
    USBTransferResult result;
    // Control requests have no endpoint to check, only that the link is open and the entry still
    // attached. On success the whole data span is reported as transferred.
    if (!m_open || !m_registry.isAttached(m_entry)) {
        result.status = failure(USBStatus::Kind::noDevice);
    } else {
        try {
            m_device->controlRequest(request.requestType, request.request, request.value, request.index, data);
            result.transferred = data.size();
        } catch (const VirtualUSBError& error) {
            result.status = status(error.kind());
        }
    }
    return recorded(std::move(call), result);
}

USBStatus VirtualUSBLink::clearHalt(std::uint8_t address)
{
    VirtualUSBCall call = makeCall(VirtualUSBCall::Kind::clearStall, address, 0, 0);
    const VirtualUSBRegistry::Endpoint* target = endpoint(address);
    USBStatus result;
    if (!m_open || !m_registry.isAttached(m_entry)) {
        result = failure(USBStatus::Kind::noDevice);
    } else if (!target) {
        result = failure(USBStatus::Kind::other);
    } else if (target->connected && target->descriptor.transferType() == USBTransferType::bulk) {
        try {
            m_device->clearStall(target->descriptor.direction() == USBDirection::in ? VirtualEndpoint::bulkIn
                                                                                    : VirtualEndpoint::bulkOut);
        } catch (const VirtualUSBError& error) {
            result = status(error.kind());
        }
    }
    call.status = result.kind;
    record(std::move(call));
    return result;
}

void VirtualUSBLink::close()
{
    // The open flag ensures the registry claim is released at most once, whether by close() or by
    // the destructor.
    if (!m_open)
        return;
    m_open = false;
    m_registry.release(m_entry);
}

USBStatus VirtualUSBLink::status(VirtualUSBError::Kind kind)
{
    switch (kind) {
    case VirtualUSBError::Kind::stall:
        return failure(USBStatus::Kind::stall);
    case VirtualUSBError::Kind::timeout:
        return failure(USBStatus::Kind::timeout);
    case VirtualUSBError::Kind::noDevice:
        return failure(USBStatus::Kind::noDevice);
    case VirtualUSBError::Kind::io:
        return USBStatus::failure(USBStatus::Kind::other, "I/O error");
    }
    return failure(USBStatus::Kind::other);
}

const VirtualUSBRegistry::Endpoint* VirtualUSBLink::endpoint(std::uint8_t address) const
{
    const auto found = std::find_if(m_endpoints.begin(), m_endpoints.end(),
                                    [&](const VirtualUSBRegistry::Endpoint& e) { return e.descriptor.address == address; });
    return found == m_endpoints.end() ? nullptr : &*found;
}

std::optional<USBStatus> VirtualUSBLink::unreachable(const VirtualUSBRegistry::Endpoint* endpoint,
                                                     USBDirection direction) const
{
    // Detachment outranks a bad address, and a bad address outranks an unwired endpoint, so each
    // refused transfer reports exactly one kind.
    if (!m_open || !m_registry.isAttached(m_entry))
        return failure(USBStatus::Kind::noDevice);
    if (!endpoint || endpoint->descriptor.direction() != direction)
        return failure(USBStatus::Kind::other);
    // Only the bulk pipes are wired to the MTP device; the others never answer.
    if (!endpoint->connected || endpoint->descriptor.transferType() != USBTransferType::bulk)
        return failure(USBStatus::Kind::timeout);
    return std::nullopt;
}

void VirtualUSBLink::record(VirtualUSBCall call) const
{
    // Links made without a log skip recording.
    if (m_log)
        m_log->append(std::move(call));
}

} // namespace Platform
