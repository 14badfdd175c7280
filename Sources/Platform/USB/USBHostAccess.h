#pragma once

// Pure interface: the MTP library includes this header, so it names no Qt,
// Ferrolan or Linux type and has no out-of-line code.

#include "Platform/USB/USBEndpointDescriptor.h"
#include "Platform/USB/USBRegistry.h"
#include "Platform/USB/USBStatus.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace Platform {

// The interface descriptor of a USB interface, as the device sent it.
struct USBInterfaceDescriptor {
    std::uint8_t interfaceNumber = 0; // bInterfaceNumber
    std::uint8_t alternateSetting = 0;
    std::uint8_t endpointCount = 0; // bNumEndpoints
    std::uint8_t interfaceClass = 0;
    std::uint8_t interfaceSubClass = 0;
    std::uint8_t interfaceProtocol = 0;

    friend bool operator==(const USBInterfaceDescriptor&, const USBInterfaceDescriptor&) = default;
};

// One endpoint of an interface made by USBHostAccess. Timeouts are seconds.
// Nothing throws; after the interface is destroyed every request fails.
class USBHostPipe {
public:
    virtual ~USBHostPipe() = default;

    virtual USBEndpointDescriptor descriptor() const = 0;
    // One synchronous I/O request: sends `data` on an OUT pipe, fills it from
    // the start on an IN pipe. Empty data on an OUT pipe is a zero-length packet.
    virtual USBTransferResult sendIORequest(std::span<std::uint8_t> data, double completionTimeout) = 0;
    virtual USBStatus clearStall() = 0;

    // Started requests, when the framework has them: a request submitted now
    // and ended by finishIORequest(), in the order started; `data` stays
    // untouched until then. cancelIORequests() cancels the started ones,
    // waits until none can touch its data and gives their outcomes, oldest
    // first, with the bytes moved before the cancel. Without them (the
    // default) the caller makes its requests one at a time.
    virtual bool canStartIORequests() const { return false; }
    virtual USBStatus startIORequest(std::span<std::uint8_t>, double)
    {
        return USBStatus::failure(USBStatus::Kind::other, "LIBUSB_ERROR_NOT_SUPPORTED");
    }
    virtual USBTransferResult finishIORequest()
    {
        return {USBStatus::failure(USBStatus::Kind::other, "LIBUSB_ERROR_NOT_SUPPORTED"), 0};
    }
    virtual std::vector<USBTransferResult> cancelIORequests() { return {}; }
};

// A USB interface opened for this process. Destroying the object only
// releases it; destroy() ends the interface for good, pipes included.
class USBHostInterface {
public:
    virtual ~USBHostInterface() = default;

    virtual USBInterfaceDescriptor interfaceDescriptor() const = 0;
    // The endpoint descriptors that follow the interface descriptor in the
    // configuration descriptor, in their order.
    virtual std::vector<USBEndpointDescriptor> endpointDescriptors() const = 0;

    struct CopiedPipe {
        std::unique_ptr<USBHostPipe> pipe; // null when the copy failed
        USBStatus status;
    };
    virtual CopiedPipe copyPipe(std::uint8_t address) = 0;

    // A request on the device's default control pipe.
    virtual USBTransferResult sendDeviceRequest(const USBDeviceRequest& request, std::span<std::uint8_t> data,
                                                double completionTimeout) = 0;

    virtual void destroy() = 0;
};

// Makes interface objects for USB interfaces of the USB registry, in place
// of the system's USB host framework.
class USBHostAccess {
public:
    // The framework's option values.
    static constexpr std::uint32_t optionNone = 0;
    static constexpr std::uint32_t optionDeviceSeize = 2;

    struct Created {
        std::unique_ptr<USBHostInterface> interface; // null when creation failed
        USBStatus status;
    };

    virtual ~USBHostAccess() = default;

    // With optionDeviceSeize the interface is also taken from a kernel driver
    // bound to it; a claim by another process is never taken (busy).
    virtual Created createInterface(const USBEntry& entry, std::uint32_t options) = 0;

    // The access the process uses, installed by the app or a test; until then
    // one that finds nothing. Returns the one it replaces; null restores the
    // empty one. The caller keeps ownership and must outlive its use.
    static USBHostAccess& current();
    static USBHostAccess* setCurrent(USBHostAccess* access);

private:
    class Empty;
    static Empty& empty();
    static inline std::atomic<USBHostAccess*> s_current{nullptr};
};

class USBHostAccess::Empty final : public USBHostAccess {
public:
    Created createInterface(const USBEntry&, std::uint32_t) override
    {
        return {nullptr, USBStatus::failure(USBStatus::Kind::notFound, "no USB access")};
    }
};

inline USBHostAccess::Empty& USBHostAccess::empty()
{
    static Empty access;
    return access;
}

inline USBHostAccess& USBHostAccess::current()
{
    USBHostAccess* access = s_current.load(std::memory_order_acquire);
    return access ? *access : empty();
}

inline USBHostAccess* USBHostAccess::setCurrent(USBHostAccess* access)
{
    return s_current.exchange(access, std::memory_order_acq_rel);
}

} // namespace Platform
