#pragma once

// Pure interface: the MTP library includes this header, so it names no Qt,
// Ferrolan or Linux type and has no out-of-line code.

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

namespace Platform {

// The outcome of one call into the USB stack.
struct USBStatus {
    enum class Kind {
        ok,
        busy,         // another process or a kernel driver holds the interface
        accessDenied, // the device may not be opened by this user
        notFound,     // the device or interface is not there (any more)
        noDevice,     // the device went away while open
        timeout,
        stall,
        other,
    };

    Kind kind = Kind::ok;
    // The stack's own short name of the outcome ("LIBUSB_ERROR_BUSY", "timeout");
    // it stands in user-facing messages, so it must be readable as it is.
    std::string name;
    // A sentence on the outcome; may be empty.
    std::string message;

    bool ok() const { return kind == Kind::ok; }
    // The message followed by the name in parentheses, or the name alone.
    std::string description() const { return message.empty() ? name : message + " (" + name + ")"; }

    static USBStatus success() { return {}; }
    static USBStatus failure(Kind kind, std::string name, std::string message = {})
    {
        return USBStatus{kind, std::move(name), std::move(message)};
    }
};

// One transfer's outcome. A transfer that failed may still have moved bytes.
struct USBTransferResult {
    USBStatus status;
    std::size_t transferred = 0;
};

// A failed USB call as an error object, for error chains that want the
// stack's own account of what went wrong.
class USBStatusError : public std::exception {
public:
    explicit USBStatusError(USBStatus status)
        : m_status(std::move(status))
        , m_what(m_status.description())
    {
    }

    const USBStatus& status() const { return m_status; }
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    USBStatus m_status;
    std::string m_what;
};

} // namespace Platform
