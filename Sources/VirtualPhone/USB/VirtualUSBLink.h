#pragma once

#include "Platform/USB/USBEndpointDescriptor.h"
#include "Platform/USB/USBHostAccess.h"
#include "Platform/USB/USBStatus.h"
#include "VirtualPhone/USB/VirtualUSBRegistry.h"
#include "VirtualPhone/VirtualUSBError.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace Platform {

class VirtualMTPDevice;

// One call that a virtual USB access layer passed on to the bus.
struct VirtualUSBCall {
    enum class Kind { write, read, control, clearStall };

    Kind kind = Kind::write;
    std::uint8_t endpoint = 0; // the endpoint address; 0 for control requests
    std::size_t length = 0;    // bytes given or asked for
    std::size_t transferred = 0;
    USBDeviceRequest request;         // control
    std::vector<std::uint8_t> data;   // control: the data sent
    // As the layer was given it: milliseconds for USBInterfaceAccess, seconds for USBHostAccess.
    double timeout = 0;
    USBStatus::Kind status = USBStatus::Kind::ok;
};

// One claimed interface on the virtual USB bus: the common ground of both
// virtual USB access layers. Transfers on the interface's connected bulk
// endpoints reach the MTP device behind it, with the interface's wire faults
// applied; timeouts are recorded, not waited out. Shared by the interface
// object and its pipes; whoever holds it last releases the claim.
class VirtualUSBLink {
public:
    // The calls of every link of one access layer, in order.
    class Log {
    public:
        void append(VirtualUSBCall call);
        std::vector<VirtualUSBCall> calls() const;
        void clear();

    private:
        mutable std::mutex m_mutex;
        std::vector<VirtualUSBCall> m_calls;
    };

    struct Opened {
        std::shared_ptr<VirtualUSBLink> link; // null when opening failed
        USBStatus status;
    };

    // Fails with notFound when the entry has gone or no MTP device answers on
    // it, busy when it is claimed, refused as busy, held per the MTP device's
    // faults or (without seizing) bound to a kernel driver, and accessDenied
    // when refused so.
    static Opened open(VirtualUSBRegistry& registry, const USBEntry& entry, bool seize, std::shared_ptr<Log> log);

    ~VirtualUSBLink();
    VirtualUSBLink(const VirtualUSBLink&) = delete;
    VirtualUSBLink& operator=(const VirtualUSBLink&) = delete;

    const USBInterfaceDescriptor& interfaceDescriptor() const { return m_descriptor; }
    std::vector<USBEndpointDescriptor> endpoints() const;
    bool isOpen() const { return m_open; }

    USBTransferResult write(std::uint8_t address, std::span<const std::uint8_t> bytes, double timeout);
    USBTransferResult read(std::uint8_t address, std::span<std::uint8_t> buffer, double timeout);
    USBTransferResult control(const USBDeviceRequest& request, std::span<std::uint8_t> data, double timeout);
    USBStatus clearHalt(std::uint8_t address);
    // Releases the claim; later transfers fail with noDevice.
    void close();

    static USBStatus status(VirtualUSBError::Kind kind);

private:
    VirtualUSBLink(VirtualUSBRegistry& registry, USBEntry entry, std::shared_ptr<VirtualMTPDevice> device,
                   std::vector<VirtualUSBRegistry::Endpoint> endpoints, USBInterfaceDescriptor descriptor,
                   std::shared_ptr<Log> log);
    const VirtualUSBRegistry::Endpoint* endpoint(std::uint8_t address) const;
    // Why a transfer on the endpoint cannot reach the device, if it cannot.
    std::optional<USBStatus> unreachable(const VirtualUSBRegistry::Endpoint* endpoint, USBDirection direction) const;
    void record(VirtualUSBCall call) const;
    // Records the call with the transfer's outcome and gives the outcome back.
    USBTransferResult recorded(VirtualUSBCall call, const USBTransferResult& result) const;

    VirtualUSBRegistry& m_registry;
    USBEntry m_entry;
    std::shared_ptr<VirtualMTPDevice> m_device;
    std::vector<VirtualUSBRegistry::Endpoint> m_endpoints;
    USBInterfaceDescriptor m_descriptor;
    std::shared_ptr<Log> m_log;
    bool m_open = true;
};

} // namespace Platform
