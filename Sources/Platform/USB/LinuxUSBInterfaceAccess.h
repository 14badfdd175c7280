#pragma once

#include "Platform/USB/USBInterfaceAccess.h"

namespace Platform {

// Opens USB interfaces through libusb (LinuxUSBDevice), finding each device
// by the bus number and address the current USB registry gives for it.
// Failure names are libusb's error names ("LIBUSB_ERROR_BUSY").
class LinuxUSBInterfaceAccess final : public USBInterfaceAccess {
public:
    Opened open(const USBEntry& entry, bool seize) override;
};

} // namespace Platform
