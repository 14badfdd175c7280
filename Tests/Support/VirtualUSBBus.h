#pragma once

#include "Ferrolan/USBDeviceInfo.h"
#include "Platform/Process/VirtualProcessTable.h"
#include "Support/ScopedCurrent.h"
#include "Support/VirtualPhone.h"
#include "VirtualPhone/USB/VirtualUSBHostAccess.h"
#include "VirtualPhone/USB/VirtualUSBInterfaceAccess.h"
#include "VirtualPhone/USB/VirtualUSBRegistry.h"

#include <cstdint>
#include <functional>

namespace Support {

// A virtual phone plugged into a virtual USB bus, which is installed as the
// process's USB registry, process table and both USB access layers for the
// fixture's lifetime. The phone offers one MTP interface, numbered as its
// configuration says.
class VirtualUSBBus {
public:
    using Interface = Platform::VirtualUSBRegistry::Interface;
    using Endpoint = Platform::VirtualUSBRegistry::Endpoint;

    static constexpr std::uint32_t phoneLocation = 0x01200000;

    explicit VirtualUSBBus(Platform::VirtualDeviceConfig config = {});

    // The phone's MTP interface as the registry lists it now.
    Platform::USBEntry mtpInterface() const;
    Ferrolan::USBDeviceInfo info() const;
    // Changes the MTP interface's description in place (no new enumeration).
    void changeInterface(const std::function<void(Interface&)>& change);
    // The bus number and address of the phone, as its device node names it.
    std::int64_t busNumber() const;
    std::int64_t address() const;

    Platform::VirtualUSBRegistry registry;
    Platform::VirtualProcessTable processes;
    Platform::VirtualUSBInterfaceAccess interfaceAccess{registry};
    Platform::VirtualUSBHostAccess hostAccess{registry};
    VirtualPhone phone;

private:
    ScopedCurrent<Platform::USBRegistry> m_registry{registry};
    ScopedCurrent<Platform::ProcessTable> m_processes{processes};
    ScopedCurrent<Platform::USBInterfaceAccess> m_interfaceAccess{interfaceAccess};
    ScopedCurrent<Platform::USBHostAccess> m_hostAccess{hostAccess};
};

} // namespace Support
