/*
 * Translates the platform's USB outcome kinds into MTPError causes and builds the transfer error
 * with the stack's own name for the outcome.
 */
#include "Ferrolan/USBFailure.h"

namespace Ferrolan {

MTPError::USBCause usbCause(Platform::USBStatus::Kind kind)
{
    using Kind = Platform::USBStatus::Kind;
    // notFound and noDevice both mean the device is gone. ok, busy and other have no cause of
    // their own and end as unknown.
    switch (kind) {
    case Kind::notFound:
    case Kind::noDevice:
        return MTPError::USBCause::disconnected;
    case Kind::timeout:
        return MTPError::USBCause::timedOut;
    case Kind::stall:
        return MTPError::USBCause::stalled;
    case Kind::accessDenied:
        return MTPError::USBCause::accessRefused;
    case Kind::ok:
    case Kind::busy:
    case Kind::other:
        break;
    }
    return MTPError::USBCause::unknown;
}

MTPError usbFailure(const QString& what, const Platform::USBStatus& status)
{
    return MTPError::transfer(usbCause(status.kind), what, QString::fromStdString(status.name));
}

} // namespace Ferrolan
