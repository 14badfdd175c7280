/*
 * Models a USB bus for tests. Ports keyed by locationID hold a Device description and its
 * interfaces, and each enumeration hands out fresh registry IDs and a bus address. Lookups resolve
 * a USBEntry's registryID through m_ids to a port and an optional interface index. Interface
 * claims, one-shot write limits and stale reads live here, so every link on the same entry sees
 * them. Public methods take m_mutex, while the helpers find, plugged, interfaceOf, enumerate and
 * forget expect it already held. Replugging, reenumerating or unplugging drops the old IDs and
 * their claims, so stale entries stop resolving.
 */
#include "VirtualPhone/USB/VirtualUSBRegistry.h"

#include "VirtualPhone/VirtualMTPDevice.h"

#include <cstdio>

namespace Platform {

namespace {

std::string portName(std::uint32_t locationID)
{
    char name[32];
    // For example, locationID 0x14100000 gives "virtual-14100000". Interface entries append ":"
    // and their index.
    std::snprintf(name, sizeof name, "virtual-%08X", static_cast<unsigned>(locationID));
    return name;
}

std::int64_t busOf(std::uint32_t locationID)
{
    // The top byte is the bus, so 0x14100000 is on bus 0x14.
    return static_cast<std::int64_t>(locationID >> 24);
}

} // namespace

VirtualUSBRegistry::Endpoint VirtualUSBRegistry::Endpoint::bulkIn(std::uint8_t address, std::uint16_t maxPacketSize)
{
    // The direction bit is forced on, so bulkIn(0x01) and bulkIn(0x81) both give 0x81.
    return Endpoint{USBEndpointDescriptor{static_cast<std::uint8_t>(address | 0x80), 0x02, maxPacketSize, 0}, true};
}

VirtualUSBRegistry::Endpoint VirtualUSBRegistry::Endpoint::bulkOut(std::uint8_t address, std::uint16_t maxPacketSize)
{
    // Clearing the top bit makes the address an OUT endpoint whatever address is passed.
    return Endpoint{USBEndpointDescriptor{static_cast<std::uint8_t>(address & 0x7F), 0x02, maxPacketSize, 0}, true};
}

VirtualUSBRegistry::Endpoint VirtualUSBRegistry::Endpoint::interruptIn(std::uint8_t address,
                                                                       std::uint16_t maxPacketSize)
{
    return Endpoint{USBEndpointDescriptor{static_cast<std::uint8_t>(address | 0x80), 0x03, maxPacketSize, 6}, true};
}

VirtualUSBRegistry::Interface VirtualUSBRegistry::Interface::mtp(std::int64_t number)
{
    Interface interface;
    interface.interfaceClass = 255;
    interface.subClass = 255;
    interface.protocolID = 0;
    interface.number = number;
    interface.endpointCount = 3;
    interface.name = "MTP";
    return interface;
}

VirtualUSBRegistry::Interface VirtualUSBRegistry::Interface::stillImage(std::int64_t number)
{
    Interface interface;
    interface.interfaceClass = 6;
    interface.subClass = 1;
    interface.protocolID = 1;
    interface.number = number;
    interface.endpointCount = 3;
    return interface;
}

VirtualUSBRegistry::VirtualUSBRegistry() = default;
VirtualUSBRegistry::~VirtualUSBRegistry() = default;

std::vector<USBEntry> VirtualUSBRegistry::interfaces() const
{
    std::lock_guard lock(m_mutex);
    std::vector<USBEntry> entries;
    // Only interface entries are listed, not device entries, each named by its port and its index
    // on that port.
    for (const auto& [locationID, plugged] : m_ports) {
        for (std::size_t i = 0; i < plugged.interfaceIDs.size(); ++i)
            entries.push_back({portName(locationID) + ":" + std::to_string(i), plugged.interfaceIDs[i]});
    }
    return entries;
}

std::optional<std::int64_t> VirtualUSBRegistry::number(const USBEntry& entry, USBNumber property) const
{
    std::lock_guard lock(m_mutex);
    const std::optional<Target> target = find(entry);
    if (!target)
        return std::nullopt;
    const Plugged& port = *plugged(*target);
    // Device entries have no interface index, so interface properties are absent for them while
    // device properties still answer.
    const Interface* interface = target->interfaceIndex ? &port.device.interfaces[*target->interfaceIndex] : nullptr;
    switch (property) {
    case USBNumber::interfaceClass:
        return interface ? interface->interfaceClass : std::nullopt;
    case USBNumber::interfaceSubClass:
        return interface ? interface->subClass : std::nullopt;
    case USBNumber::interfaceProtocol:
        return interface ? interface->protocolID : std::nullopt;
    case USBNumber::interfaceNumber:
        return interface ? interface->number : std::nullopt;
    case USBNumber::endpointCount:
        return interface ? interface->endpointCount : std::nullopt;
    case USBNumber::locationID:
        return static_cast<std::int64_t>(target->locationID);
    case USBNumber::vendorID:
        return port.device.vendorID;
    case USBNumber::productID:
        return port.device.productID;
    case USBNumber::busNumber:
        return busOf(target->locationID);
    case USBNumber::deviceNumber:
        // The device number is the bus address that enumerate() assigned.
        return port.address;
    }
    return std::nullopt;
}

std::optional<std::string> VirtualUSBRegistry::text(const USBEntry& entry, USBText property) const
{
    std::lock_guard lock(m_mutex);
    const std::optional<Target> target = find(entry);
    if (!target)
        return std::nullopt;
    const Device& device = plugged(*target)->device;
    switch (property) {
    case USBText::interfaceString:
        return target->interfaceIndex ? device.interfaces[*target->interfaceIndex].name : std::nullopt;
    case USBText::productName:
        return device.productName;
    case USBText::manufacturer:
        return device.manufacturer;
    case USBText::serialNumber:
        return device.serialNumber;
    }
    return std::nullopt;
}

std::optional<USBEntry> VirtualUSBRegistry::parent(const USBEntry& entry) const
{
    std::lock_guard lock(m_mutex);
    const std::optional<Target> target = find(entry);
    // Device entries have no parent. An interface's parent is its port's device entry, rebuilt
    // with the current device ID.
    if (!target || !target->interfaceIndex)
        return std::nullopt;
    return USBEntry{portName(target->locationID), plugged(*target)->deviceID};
}

std::vector<std::string> VirtualUSBRegistry::userClients(const USBEntry& entry) const
{
    std::lock_guard lock(m_mutex);
    const std::optional<Target> target = find(entry);
    if (!target)
        return {};
    const Device& device = plugged(*target)->device;
    // Device entries report the device's records. Interface entries report the interface's
    // records, plus one "pid N, name" line per holder of the MTP device when the interface carries
    // it.
    if (!target->interfaceIndex)
        return device.userClients;
    std::vector<std::string> records = device.interfaces[*target->interfaceIndex].userClients;
    if (carries(device, *target->interfaceIndex)) {
        for (const Ferrolan::USBHolder& holder : device.mtpDevice->holders())
            records.push_back("pid " + std::to_string(holder.pid) + ", " + holder.name.toStdString());
    }
    return records;
}

USBEntry VirtualUSBRegistry::plug(Device device, std::uint32_t locationID)
{
    std::lock_guard lock(m_mutex);
    // Plugging into an occupied port forgets the old device first, dropping its IDs and claims, so
    // entries for it stop resolving.
    if (const auto old = m_ports.find(locationID); old != m_ports.end()) {
        forget(old->second);
        m_ports.erase(old);
    }
    Plugged& plugged = m_ports[locationID];
    plugged.device = std::move(device);
    enumerate(locationID, plugged);
    return USBEntry{portName(locationID), plugged.deviceID};
}

bool VirtualUSBRegistry::unplug(std::uint32_t locationID)
{
    std::lock_guard lock(m_mutex);
    const auto port = m_ports.find(locationID);
    if (port == m_ports.end())
        return false;
    forget(port->second);
    m_ports.erase(port);
    return true;
}

bool VirtualUSBRegistry::reenumerate(std::uint32_t locationID)
{
    std::lock_guard lock(m_mutex);
    const auto port = m_ports.find(locationID);
    if (port == m_ports.end())
        return false;
    // The same device gets new IDs and a new address, and claims on the old interface IDs are
    // dropped.
    forget(port->second);
    enumerate(locationID, port->second);
    return true;
}

bool VirtualUSBRegistry::update(std::uint32_t locationID, const std::function<void(Device&)>& change)
{
    std::lock_guard lock(m_mutex);
    const auto port = m_ports.find(locationID);
    if (port == m_ports.end())
        return false;
    const std::size_t interfaceCount = port->second.device.interfaces.size();
    // change runs with m_mutex held, so it must not call back into the registry.
    change(port->second.device);
    // Interfaces that come or go are only seen by a new enumeration.
    if (port->second.device.interfaces.size() != interfaceCount) {
        forget(port->second);
        enumerate(locationID, port->second);
    }
    return true;
}

std::optional<VirtualUSBRegistry::Device> VirtualUSBRegistry::device(const USBEntry& entry) const
{
    std::lock_guard lock(m_mutex);
    const std::optional<Target> target = find(entry);
    if (!target)
        return std::nullopt;
    // Returns a copy, so editing it leaves the plugged device unchanged; update() is the way to
    // change that.
    return plugged(*target)->device;
}

std::shared_ptr<VirtualMTPDevice> VirtualUSBRegistry::mtpDevice(const USBEntry& entry) const
{
    std::lock_guard lock(m_mutex);
    const std::optional<Target> target = find(entry);
    return target ? plugged(*target)->device.mtpDevice : nullptr;
}

std::optional<VirtualUSBRegistry::Interface> VirtualUSBRegistry::interface(const USBEntry& entry) const
{
    std::lock_guard lock(m_mutex);
    const std::optional<Target> target = find(entry);
    if (!target || !target->interfaceIndex)
        return std::nullopt;
    return plugged(*target)->device.interfaces[*target->interfaceIndex];
}

bool VirtualUSBRegistry::carriesMTPDevice(const USBEntry& interface) const
{
    std::lock_guard lock(m_mutex);
    const std::optional<Target> target = find(interface);
    return target && target->interfaceIndex && carries(plugged(*target)->device, *target->interfaceIndex);
}

bool VirtualUSBRegistry::isAttached(const USBEntry& entry) const
{
    std::lock_guard lock(m_mutex);
    return find(entry).has_value();
}

bool VirtualUSBRegistry::claim(const USBEntry& interface)
{
    std::lock_guard lock(m_mutex);
    const std::optional<Target> target = find(interface);
    if (!target || !target->interfaceIndex)
        return false;
    // A second claim on the same ID fails because the set already holds it, and device entries
    // cannot be claimed at all.
    return m_claims.insert(interface.registryID).second;
}

void VirtualUSBRegistry::release(const USBEntry& interface)
{
    std::lock_guard lock(m_mutex);
    // Releasing an unclaimed or forgotten ID does nothing.
    m_claims.erase(interface.registryID);
}

bool VirtualUSBRegistry::isClaimed(const USBEntry& interface) const
{
    std::lock_guard lock(m_mutex);
    return find(interface) && m_claims.contains(interface.registryID);
}

std::optional<std::size_t> VirtualUSBRegistry::takeWriteLimit(const USBEntry& interface)
{
    std::lock_guard lock(m_mutex);
    Interface* described = interfaceOf(interface);
    if (!described || described->writeLimits.empty())
        return std::nullopt;
    // Limits are taken first in, first out, one per write. With 100 then 0 queued, the next write
    // is capped at 100 and the one after it at 0.
    const std::size_t limit = described->writeLimits.front();
    described->writeLimits.pop_front();
    return limit;
}

std::optional<std::size_t> VirtualUSBRegistry::takeStaleRead(const USBEntry& interface)
{
    std::lock_guard lock(m_mutex);
    Interface* described = interfaceOf(interface);
    if (!described || described->staleReads.empty())
        return std::nullopt;
    // Each read consumes at most one queued stale size, in queue order.
    const std::size_t size = described->staleReads.front();
    described->staleReads.pop_front();
    return size;
}

VirtualUSBRegistry::Interface* VirtualUSBRegistry::interfaceOf(const USBEntry& entry)
{
    const std::optional<Target> target = find(entry);
    if (!target || !target->interfaceIndex)
        return nullptr;
    // The pointer points into m_ports, so it is only usable while the lock is held and the port is
    // left in place.
    return &m_ports.at(target->locationID).device.interfaces[*target->interfaceIndex];
}

bool VirtualUSBRegistry::carries(const Device& device, std::size_t interfaceIndex)
{
    const std::optional<std::int64_t> number = device.interfaces[interfaceIndex].number;
    // An interface with no number never carries the device.
    return device.mtpDevice && number && *number == device.mtpDevice->config().interfaceNumber;
}

void VirtualUSBRegistry::enumerate(std::uint32_t locationID, Plugged& plugged)
{
    // Addresses go round 1..127 per bus, skipping those in use, as the kernel hands them out.
    const std::int64_t bus = busOf(locationID);
    // A bus not seen before starts from 0, so its first address is 1. After 127 the next is 1
    // again, since 127 % 127 + 1 is 1.
    std::int64_t address = m_lastAddress[bus];
    for (int tries = 0; tries < 127; ++tries) {
        address = address % 127 + 1;
        bool inUse = false;
        for (const auto& [otherLocation, other] : m_ports)
            inUse = inUse || (&other != &plugged && busOf(otherLocation) == bus && other.address == address);
        if (!inUse)
            break;
    }
    m_lastAddress[bus] = address;
    plugged.address = address;

    // IDs come from one counter and are never reused. With m_nextID at 10 and two interfaces, the
    // device gets 10, the interfaces 11 and 12, and the next enumeration starts at 13.
    plugged.deviceID = m_nextID++;
    m_ids[plugged.deviceID] = Target{locationID, std::nullopt};
    plugged.interfaceIDs.clear();
    for (std::size_t i = 0; i < plugged.device.interfaces.size(); ++i) {
        const std::uint64_t id = m_nextID++;
        plugged.interfaceIDs.push_back(id);
        m_ids[id] = Target{locationID, i};
    }
}

void VirtualUSBRegistry::forget(const Plugged& plugged)
{
    // m_lastAddress is left alone, so addresses keep rotating after a device leaves.
    m_ids.erase(plugged.deviceID);
    for (const std::uint64_t id : plugged.interfaceIDs) {
        m_ids.erase(id);
        m_claims.erase(id);
    }
}

std::optional<VirtualUSBRegistry::Target> VirtualUSBRegistry::find(const USBEntry& entry) const
{
    // IDs missing from m_ids, including those dropped by unplug, replug or reenumeration, give no
    // target.
    const auto id = m_ids.find(entry.registryID);
    if (id == m_ids.end())
        return std::nullopt;
    return id->second;
}

const VirtualUSBRegistry::Plugged* VirtualUSBRegistry::plugged(const Target& target) const
{
    // Every ID in m_ids belongs to a plugged port: forget() drops them with it.
    return &m_ports.at(target.locationID);
}

} // namespace Platform
