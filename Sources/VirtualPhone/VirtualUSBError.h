#pragma once

#include <QString>

#include <exception>
#include <string>

namespace Platform {

// The endpoints of the virtual device's MTP interface.
enum class VirtualEndpoint {
    control,
    bulkIn,
    bulkOut,
};

QString endpointName(VirtualEndpoint endpoint);

// A failed transfer on an endpoint of a virtual device, as a USB host
// controller would report it.
class VirtualUSBError : public std::exception {
public:
    enum class Kind {
        stall,
        timeout,
        noDevice,
        io, // the transfer broke on the wire, as when a cable is pulled before the bus notices
    };

    explicit VirtualUSBError(Kind kind);

    Kind kind() const { return m_kind; }
    // "stall", "timeout", "no device" or "I/O error".
    QString reason() const;
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    Kind m_kind;
    std::string m_what;
};

QString reasonText(VirtualUSBError::Kind kind);

} // namespace Platform
