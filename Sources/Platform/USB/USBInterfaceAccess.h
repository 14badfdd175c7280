#pragma once

// Pure interface: the MTP library includes this header, so it names no Qt,
// Ferrolan or Linux type and has no out-of-line code.

#include "Platform/USB/USBEndpointDescriptor.h"
#include "Platform/USB/USBRegistry.h"
#include "Platform/USB/USBStatus.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace Platform {

// What the stack says about one pipe of an open interface.
struct USBPipeProperties {
    USBDirection direction = USBDirection::out;
    std::uint8_t number = 0; // the endpoint number
    USBTransferType transferType = USBTransferType::control;
    std::uint16_t maxPacketSize = 0;
    std::uint8_t interval = 0;

    static USBPipeProperties of(const USBEndpointDescriptor& endpoint)
    {
        return {endpoint.direction(), endpoint.number(), endpoint.transferType(), endpoint.maxPacketSize,
                endpoint.interval};
    }

    friend bool operator==(const USBPipeProperties&, const USBPipeProperties&) = default;
};

// One USB interface that this process has opened. Pipes are named by pipe
// references: 1 to endpointCount(), in the order of the interface's endpoint
// descriptors. Timeouts are whole milliseconds for the completion of the
// transfer. No call throws; a closed interface fails every transfer.
class USBInterface {
public:
    // Closes the interface when it is still open.
    virtual ~USBInterface() = default;

    virtual std::uint8_t interfaceNumber() const = 0;
    // None when the stack cannot tell.
    virtual std::optional<std::uint8_t> endpointCount() const = 0;
    // None when there is no such pipe.
    virtual std::optional<USBPipeProperties> pipeProperties(std::uint8_t pipeRef) const = 0;

    // One transfer on a pipe. A write may complete without error having moved
    // fewer bytes than given; the result says how many moved.
    virtual USBTransferResult writePipe(std::uint8_t pipeRef, std::span<const std::uint8_t> bytes,
                                        std::uint32_t timeoutMilliseconds) = 0;
    virtual USBStatus writeZeroLengthPacket(std::uint8_t pipeRef, std::uint32_t timeoutMilliseconds) = 0;
    virtual USBTransferResult readPipe(std::uint8_t pipeRef, std::span<std::uint8_t> buffer,
                                       std::uint32_t timeoutMilliseconds) = 0;

    // Started transfers, when the stack has them: a transfer on a pipe
    // submitted now and ended by finishPipe() on that pipe, in the order
    // started; `data` stays untouched until then. cancelPipe() cancels the
    // pipe's started transfers, waits until none can touch its data and
    // gives their outcomes, oldest first, with the bytes moved before the
    // cancel. Without them (the default) the caller makes its transfers one
    // at a time.
    virtual bool canStartTransfers() const { return false; }
    virtual USBStatus startPipe(std::uint8_t, std::span<std::uint8_t>, std::uint32_t)
    {
        return USBStatus::failure(USBStatus::Kind::other, "LIBUSB_ERROR_NOT_SUPPORTED");
    }
    virtual USBTransferResult finishPipe(std::uint8_t)
    {
        return {USBStatus::failure(USBStatus::Kind::other, "LIBUSB_ERROR_NOT_SUPPORTED"), 0};
    }
    virtual std::vector<USBTransferResult> cancelPipe(std::uint8_t) { return {}; }

    // A request on the device's default control pipe; `data` goes out or comes
    // in as the request type's direction bit says.
    virtual USBTransferResult controlRequest(const USBDeviceRequest& request, std::span<std::uint8_t> data,
                                             std::uint32_t timeoutMilliseconds) = 0;
    // Clears the halt of the pipe on the host's side and on the device's.
    virtual USBStatus clearPipeStallBothEnds(std::uint8_t pipeRef) = 0;

    // Gives the interface up; later calls do nothing.
    virtual void close() = 0;
};

// Opens USB interfaces found in the USB registry, in place of the system's
// user-space USB library.
class USBInterfaceAccess {
public:
    struct Opened {
        std::unique_ptr<USBInterface> interface; // null when opening failed
        USBStatus status;
    };

    virtual ~USBInterfaceAccess() = default;

    // Opens the interface of a registry entry for this process alone. Seizing
    // also takes it from a kernel driver bound to it; a claim by another
    // process is never taken (busy). A user without access to the device
    // gets accessDenied; an entry that has gone, notFound.
    virtual Opened open(const USBEntry& entry, bool seize) = 0;

    // The access the process uses, installed by the app or a test; until then
    // one that finds nothing. Returns the one it replaces; null restores the
    // empty one. The caller keeps ownership and must outlive its use.
    static USBInterfaceAccess& current();
    static USBInterfaceAccess* setCurrent(USBInterfaceAccess* access);

private:
    class Empty;
    static Empty& empty();
    static inline std::atomic<USBInterfaceAccess*> s_current{nullptr};
};

class USBInterfaceAccess::Empty final : public USBInterfaceAccess {
public:
    Opened open(const USBEntry&, bool) override
    {
        return {nullptr, USBStatus::failure(USBStatus::Kind::notFound, "no USB access")};
    }
};

inline USBInterfaceAccess::Empty& USBInterfaceAccess::empty()
{
    static Empty access;
    return access;
}

inline USBInterfaceAccess& USBInterfaceAccess::current()
{
    USBInterfaceAccess* access = s_current.load(std::memory_order_acquire);
    return access ? *access : empty();
}

inline USBInterfaceAccess* USBInterfaceAccess::setCurrent(USBInterfaceAccess* access)
{
    return s_current.exchange(access, std::memory_order_acq_rel);
}

} // namespace Platform
