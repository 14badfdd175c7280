#pragma once

// Pure interface: names no Qt, Ferrolan or Linux type and has no out-of-line code.

#include "Platform/Camera/CameraError.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

// A camera that the system's camera framework offers: a device that speaks
// PTP or MTP and that the framework, not the app, holds open. The app reaches
// it one command at a time. Requests are made on the main thread.
class CameraDevice {
public:
    using Bytes = std::vector<std::uint8_t>;
    // Called on the main thread; an error when the request failed.
    using SessionCompletion = std::function<void(std::optional<CameraError> error)>;
    // Called on any thread, once, unless the framework never answers: the
    // data phase's payload (empty without one), the whole response container,
    // and an error when the command could not be carried out.
    using CommandCompletion = std::function<void(Bytes data, Bytes response, std::optional<CameraError> error)>;

    virtual ~CameraDevice() = default;

    virtual std::uint32_t usbLocationID() const = 0;
    virtual std::int64_t usbVendorID() const = 0;
    virtual std::int64_t usbProductID() const = 0;
    // UTF-8; none when the device does not say.
    virtual std::optional<std::string> name() const = 0;
    virtual std::optional<std::string> serialNumber() const = 0;

    // The framework opens and closes the device's MTP session itself; the
    // commands sent in between belong to it.
    virtual void requestOpenSession(SessionCompletion completion) = 0;
    virtual void requestCloseSession(SessionCompletion completion) = 0;
    // Sends one command container, with the data-out payload (no container
    // header) when the transaction has one, and reads back the answer.
    virtual void requestSendPassThroughCommand(Bytes command, std::optional<Bytes> outData,
                                               CommandCompletion completion) = 0;
};

} // namespace Platform
