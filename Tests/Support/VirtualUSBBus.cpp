/*
 * Builds the registry entry for the fixture's virtual phone and answers questions about it by
 * looking it up at its fixed location. The constructor copies the phone's configured USB identity
 * into a registry device with a single MTP interface and plugs it in. Every other method finds
 * that interface again through the registry, so each answer reflects edits made by
 * changeInterface.
 */
#include "Support/VirtualUSBBus.h"

#include "Ferrolan/USBDiscovery.h"

#include <stdexcept>

namespace Support {

VirtualUSBBus::VirtualUSBBus(Platform::VirtualDeviceConfig config)
    : phone(std::move(config))
{
    Platform::VirtualUSBRegistry::Device device;
    const Ferrolan::USBDeviceInfo& identity = phone.device->config().info;
    device.vendorID = identity.vendorID;
    device.productID = identity.productID;
    device.productName = identity.productName.toStdString();
    device.manufacturer = identity.manufacturer.toStdString();
    device.serialNumber = identity.serialNumber.toStdString();
    // The interface number comes from the phone's configuration, so tests can choose it.
    device.interfaces = {Interface::mtp(phone.device->config().interfaceNumber)};
    device.mtpDevice = phone.device;
    registry.plug(std::move(device), phoneLocation);
}

Platform::USBEntry VirtualUSBBus::mtpInterface() const
{
    for (const Platform::USBEntry& entry : registry.interfaces()) {
        if (registry.number(entry, Platform::USBNumber::locationID) == phoneLocation)
            return entry;
    }
    // Reached when no interface in the registry sits at the phone's location.
    throw std::logic_error("the virtual phone is not plugged in");
}

Ferrolan::USBDeviceInfo VirtualUSBBus::info() const
{
    return Ferrolan::USBDiscovery::deviceInfo(mtpInterface());
}

void VirtualUSBBus::changeInterface(const std::function<void(Interface&)>& change)
{
    // Index 0 is the only interface the constructor plugged.
    registry.update(phoneLocation, [&](Platform::VirtualUSBRegistry::Device& device) { change(device.interfaces[0]); });
}

std::int64_t VirtualUSBBus::busNumber() const
{
    // -1 stands for a number the registry does not report.
    return registry.number(mtpInterface(), Platform::USBNumber::busNumber).value_or(-1);
}

std::int64_t VirtualUSBBus::address() const
{
    return registry.number(mtpInterface(), Platform::USBNumber::deviceNumber).value_or(-1);
}

} // namespace Support
