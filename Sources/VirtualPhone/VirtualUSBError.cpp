/*
 * Turns endpoints and error kinds into fixed text. The exception builds its what() message once,
 * at construction, from reasonText. A value outside the enums yields an empty QString.
 */
#include "VirtualPhone/VirtualUSBError.h"

namespace Platform {

QString endpointName(VirtualEndpoint endpoint)
{
    switch (endpoint) {
    case VirtualEndpoint::control:
        return QStringLiteral("control");
    case VirtualEndpoint::bulkIn:
        return QStringLiteral("bulk-in");
    case VirtualEndpoint::bulkOut:
        return QStringLiteral("bulk-out");
    }
    return QString();
}

QString reasonText(VirtualUSBError::Kind kind)
{
    switch (kind) {
    case VirtualUSBError::Kind::stall:
        return QStringLiteral("stall");
    case VirtualUSBError::Kind::timeout:
        return QStringLiteral("timeout");
    case VirtualUSBError::Kind::noDevice:
        return QStringLiteral("no device");
    case VirtualUSBError::Kind::io:
        return QStringLiteral("I/O error");
    }
    return QString();
}

VirtualUSBError::VirtualUSBError(Kind kind)
    : m_kind(kind)
    , m_what("Virtual USB transfer failed (" + reasonText(kind).toStdString() + ")")
{
}

QString VirtualUSBError::reason() const { return reasonText(m_kind); }

} // namespace Platform
