#pragma once

#include "Platform/Process/ProcessTable.h"

#include <filesystem>

namespace Platform {

// The process table read from procfs. A process holds a USB device when one
// of its descriptors (/proc/<pid>/fd) leads to the device's node
// /dev/bus/usb/<bus>/<address>, which is how every user-space USB driver
// (libusb included) reaches a device on Linux. Processes whose descriptors or
// names cannot be read (another user's, without privilege) are left out.
class LinuxProcessTable final : public ProcessTable {
public:
    // Tests point both folders at a tree of their own.
    explicit LinuxProcessTable(std::filesystem::path procFolder = "/proc", std::filesystem::path devFolder = "/dev");

    std::vector<Process> holdersOfUSBDevice(std::int64_t busNumber, std::int64_t deviceNumber) const override;
    std::optional<std::string> executableName(std::int32_t pid) const override;

    // The node of the device at that bus and address, as the kernel names it.
    std::filesystem::path deviceNode(std::int64_t busNumber, std::int64_t deviceNumber) const;

private:
    std::filesystem::path m_procFolder;
    std::filesystem::path m_devFolder;
};

} // namespace Platform
