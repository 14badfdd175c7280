#pragma once

#include <QString>

#include <cstdint>
#include <functional>

namespace Ferrolan {

// Identity of one USB device, as read from the USB registry.
struct USBDeviceInfo {
    std::uint32_t locationID = 0; // also the record's identity
    std::int64_t vendorID = 0;
    std::int64_t productID = 0;
    QString productName;
    QString manufacturer;
    QString serialNumber;
    std::uint64_t registryID = 0; // changes each time the device is enumerated again

    std::uint32_t id() const { return locationID; }

    // The product name trimmed of spaces and tabs, or "USB %04X:%04X".
    QString displayName() const;

    friend bool operator==(const USBDeviceInfo&, const USBDeviceInfo&) = default;
};

} // namespace Ferrolan

template <>
struct std::hash<Ferrolan::USBDeviceInfo> {
    std::size_t operator()(const Ferrolan::USBDeviceInfo& info) const noexcept;
};
