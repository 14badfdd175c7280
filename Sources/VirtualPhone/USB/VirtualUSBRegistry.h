#pragma once

#include "Platform/USB/USBEndpointDescriptor.h"
#include "Platform/USB/USBRegistry.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Platform {

class VirtualMTPDevice;

// A USB bus that tests and demos wire up: they plug devices into ports, unplug
// them and make the bus enumerate them again. Every enumeration gives the
// device a new address and new registry IDs, as a real bus does, while its
// location stays that of its port. Safe to use from several threads.
class VirtualUSBRegistry final : public USBRegistry {
public:
    // One endpoint of an interface, for the virtual USB access layers.
    struct Endpoint {
        USBEndpointDescriptor descriptor;
        // False: wired to nothing, so every transfer on it times out.
        bool connected = true;

        static Endpoint bulkIn(std::uint8_t address = 0x81, std::uint16_t maxPacketSize = 512);
        static Endpoint bulkOut(std::uint8_t address = 0x02, std::uint16_t maxPacketSize = 512);
        static Endpoint interruptIn(std::uint8_t address = 0x83, std::uint16_t maxPacketSize = 64);
    };

    // Why opening an interface fails, whatever the seize option.
    enum class Refusal {
        none,
        busy,         // another process has claimed it
        accessDenied, // the user may not open the device
    };

    // One interface of a plugged device; an absent property reads as absent.
    // The device's MTP device answers on the interface whose number is the
    // one in its configuration.
    struct Interface {
        std::optional<std::int64_t> interfaceClass;
        std::optional<std::int64_t> subClass;
        std::optional<std::int64_t> protocolID;
        std::optional<std::int64_t> number;
        std::optional<std::int64_t> endpointCount;
        std::optional<std::string> name;
        std::vector<std::string> userClients; // creator records, "pid N, name"

        // Read by the virtual USB access layers. Endpoints in descriptor
        // order; none gives bulk-in 0x81 and bulk-out 0x02 with the MTP
        // device's packet size, then interrupt-in 0x83 of 64 bytes.
        std::optional<std::vector<Endpoint>> endpoints;
        Refusal refusal = Refusal::none;
        // A kernel driver is bound to the interface: only seizing opens it.
        bool kernelDriver = false;
        // Wire faults, used up one per transfer in order: the most bytes a
        // bulk-out transfer moves (it still completes without error), and
        // the sizes of stale bulk-in transfers that arrive before anything
        // the device sends.
        std::deque<std::size_t> writeLimits;
        std::deque<std::size_t> staleReads;

        // Android's MTP interface: 255/255/0 named "MTP" with three endpoints.
        static Interface mtp(std::int64_t number = 0);
        // A camera's still-image interface, 6/1/1 with three endpoints and no string.
        static Interface stillImage(std::int64_t number = 0);
    };

    struct Device {
        std::optional<std::int64_t> vendorID;
        std::optional<std::int64_t> productID;
        std::optional<std::string> productName;
        std::optional<std::string> manufacturer;
        std::optional<std::string> serialNumber;
        std::vector<Interface> interfaces;
        std::vector<std::string> userClients;
        // What answers on the device's MTP interface, for the transports.
        std::shared_ptr<VirtualMTPDevice> mtpDevice;
    };

    VirtualUSBRegistry();
    ~VirtualUSBRegistry() override;

    std::vector<USBEntry> interfaces() const override;
    std::optional<std::int64_t> number(const USBEntry& entry, USBNumber property) const override;
    std::optional<std::string> text(const USBEntry& entry, USBText property) const override;
    std::optional<USBEntry> parent(const USBEntry& entry) const override;
    // The MTP interface's records also name the holders configured among the
    // MTP device's faults.
    std::vector<std::string> userClients(const USBEntry& entry) const override;

    // Plugs the device into the port whose location ID is `locationID` (bus
    // number in the top byte); a device already there is unplugged first.
    // Returns the device's entry.
    USBEntry plug(Device device, std::uint32_t locationID);
    // False when nothing is plugged there.
    bool unplug(std::uint32_t locationID);
    // Enumerates the device at that port again: new address, new entries.
    bool reenumerate(std::uint32_t locationID);
    // Changes the device at that port in place, without a new enumeration.
    bool update(std::uint32_t locationID, const std::function<void(Device&)>& change);

    // The device of an entry (an interface's or the device's own) while it is
    // still attached as enumerated; none once it has gone.
    std::optional<Device> device(const USBEntry& entry) const;
    std::shared_ptr<VirtualMTPDevice> mtpDevice(const USBEntry& entry) const;
    // The description of an interface entry while it is attached as enumerated.
    std::optional<Interface> interface(const USBEntry& entry) const;
    // Whether the MTP device of the interface's device answers on it.
    bool carriesMTPDevice(const USBEntry& interface) const;
    bool isAttached(const USBEntry& entry) const;

    // Claims of open interfaces, kept for the virtual access layers; a new
    // enumeration drops them. False when the interface is claimed already or gone.
    bool claim(const USBEntry& interface);
    void release(const USBEntry& interface);
    bool isClaimed(const USBEntry& interface) const;

    // The next wire fault of an interface (see Interface), used up; none when
    // there is none left or the interface has gone.
    std::optional<std::size_t> takeWriteLimit(const USBEntry& interface);
    std::optional<std::size_t> takeStaleRead(const USBEntry& interface);

private:
    struct Plugged {
        Device device;
        std::int64_t address = 0;
        std::uint64_t deviceID = 0;
        std::vector<std::uint64_t> interfaceIDs;
    };
    // What a registry ID names: a port, and an interface index or none for the device.
    struct Target {
        std::uint32_t locationID = 0;
        std::optional<std::size_t> interfaceIndex;
    };

    void enumerate(std::uint32_t locationID, Plugged& plugged);
    void forget(const Plugged& plugged);
    std::optional<Target> find(const USBEntry& entry) const;
    const Plugged* plugged(const Target& target) const;
    Interface* interfaceOf(const USBEntry& entry);
    static bool carries(const Device& device, std::size_t interfaceIndex);

    mutable std::mutex m_mutex;
    std::map<std::uint32_t, Plugged> m_ports; // by location ID, so listed in port order
    std::map<std::uint64_t, Target> m_ids;
    std::set<std::uint64_t> m_claims; // interface registry IDs
    std::map<std::int64_t, std::int64_t> m_lastAddress; // per bus
    std::uint64_t m_nextID = 0x1000;
};

} // namespace Platform
