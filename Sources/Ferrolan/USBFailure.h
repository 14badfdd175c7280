#pragma once

#include "Ferrolan/MTPError.h"
#include "Platform/USB/USBStatus.h"

#include <QString>

namespace Ferrolan {

// What a USB stack's outcome means for the user: a device that went away
// (or whose node is no longer there) is disconnected.
MTPError::USBCause usbCause(Platform::USBStatus::Kind kind);

// The error of a failed USB call, told by its cause, with the stack's own
// name of the outcome in parentheses: "The device was disconnected.
// (LIBUSB_ERROR_NO_DEVICE)". `what` names the call for an unknown cause
// ("Bulk read" gives "Bulk read failed (LIBUSB_ERROR_IO)").
MTPError usbFailure(const QString& what, const Platform::USBStatus& status);

} // namespace Ferrolan
