#pragma once

#include "Platform/USB/USBRegistry.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Platform {

// The USB registry read from sysfs: interfaces are the "<device>:<config>.<interface>"
// folders of the USB devices folder, and their device is the folder named
// before the colon ("usb<bus>" for a root hub's "<bus>-0").
//
// An entry's path is its folder name. Its registry ID packs the bus number
// (top 8 bits), the device address (next 8 bits) and the low 48 bits of the
// folder's inode number. The kernel hands a device a fresh address at every
// enumeration (round robin over 1..127 per bus) and sysfs gives every new
// folder a fresh inode number, so the ID changes at every replug; only a
// replug that got both its old address back and its old inode number would
// keep it, and the address alone would need 126 other enumerations between.
class LinuxUSBRegistry final : public USBRegistry {
public:
    // `devicesFolder` is where the device and interface folders (or links to
    // them) sit; tests point it at a tree of their own.
    explicit LinuxUSBRegistry(std::filesystem::path devicesFolder = "/sys/bus/usb/devices");

    std::vector<USBEntry> interfaces() const override;
    std::optional<std::int64_t> number(const USBEntry& entry, USBNumber property) const override;
    std::optional<std::string> text(const USBEntry& entry, USBText property) const override;
    std::optional<USBEntry> parent(const USBEntry& entry) const override;

    // A USB location ID: the bus number in the top byte, then the port of each
    // hub level below the root hub, one hexadecimal digit each, from the top
    // (port path "1.4.2" on bus 3 gives 0x03142000). The same port path always
    // gives the same ID. A path that does not fit (more than six levels, or a
    // port above 15) is folded into the low 24 bits by a hash, so it stays
    // stable though it no longer reads as ports. None when the path is malformed.
    static std::optional<std::uint32_t> locationID(std::int64_t busNumber, std::string_view portPath);

private:
    std::filesystem::path folder(const std::string& name) const { return m_devicesFolder / name; }
    std::uint64_t registryID(const std::string& name) const;
    bool isCurrent(const USBEntry& entry) const;
    std::optional<std::string> deviceName(const std::string& name) const;
    std::optional<std::int64_t> deviceNumber(const std::string& device, USBNumber property) const;

    std::filesystem::path m_devicesFolder;
};

} // namespace Platform
