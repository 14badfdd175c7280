#pragma once

#include "Ferrolan/USBDeviceInfo.h"

#include <cstdint>
#include <vector>

namespace Platform {

// What a virtual device says about itself.
struct VirtualDeviceConfig {
    Ferrolan::USBDeviceInfo info = defaultInfo();
    std::int64_t maxPacketSize = 512;
    std::uint16_t interfaceNumber = 0;
    std::vector<std::uint16_t> operationsSupported = allOperations();
    // Android reports 0 as the parent of objects in a storage's root; the
    // standard says 0xFFFFFFFF.
    bool rootParentIsZero = true;

    // Google's vendor ID, product 0x4EE1, "Virtual Phone".
    static Ferrolan::USBDeviceInfo defaultInfo();
    // Every operation the virtual device carries out.
    static std::vector<std::uint16_t> allOperations();
    // The partial-object and edit operations, which some phones lack.
    static std::vector<std::uint16_t> partialOperations();
    void dropPartialOperations();
};

} // namespace Platform
