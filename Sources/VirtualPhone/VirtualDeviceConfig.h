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
    // GetObjectPropList as Android's responder answers it: an object asked for
    // at depth 1 comes after its children, and the roots of every storage can
    // be asked for with every object below them. Otherwise as the standard
    // has it: the children alone, and no depth beyond 1.
    bool androidPropertyList = false;

    // Google's vendor ID, product 0x4EE1, "Virtual Phone".
    static Ferrolan::USBDeviceInfo defaultInfo();
    // Every operation the virtual device carries out.
    static std::vector<std::uint16_t> allOperations();
    // The partial-object and edit operations, which some phones lack.
    static std::vector<std::uint16_t> partialOperations();
    void dropPartialOperations();
};

} // namespace Platform
