#pragma once

#include "Platform/USB/USBHostAccess.h"

namespace Platform {

// Makes interface objects through libusb (LinuxUSBDevice), finding each
// device by the bus number and address the current USB registry gives for
// it. Timeouts in seconds become whole milliseconds, at least 1. Releasing an
// interface object and its pipes closes the device as destroy() does.
// Failure names are libusb's error names ("LIBUSB_ERROR_BUSY").
class LinuxUSBHostAccess final : public USBHostAccess {
public:
    Created createInterface(const USBEntry& entry, std::uint32_t options) override;
};

} // namespace Platform
