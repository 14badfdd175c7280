#pragma once

// Pure interface: the MTP library includes this header, so it names no Qt,
// Ferrolan or Linux type and has no out-of-line code.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

// One entry of the USB registry: an interface or the device above it.
// A plain value that needs no release. What `path` names belongs to the
// registry that made it; `registryID` is the entry's ID when it was listed, so
// that an entry kept across a re-enumeration reads as gone instead of as the
// newly enumerated device.
struct USBEntry {
    std::string path;
    std::uint64_t registryID = 0; // 0 when unknown

    friend bool operator==(const USBEntry&, const USBEntry&) = default;
};

// Numeric properties. The first five belong to an interface and are read from
// the entry alone; the others belong to a USB device and are looked for on the
// entry and then on the device above it.
enum class USBNumber {
    interfaceClass,
    interfaceSubClass,
    interfaceProtocol,
    interfaceNumber,
    endpointCount,
    locationID, // bus number in the top byte, then one 4-bit port number per hub level
    vendorID,
    productID,
    busNumber,
    deviceNumber, // the address on the bus, which names the device node
};

// Text properties: the interface string of an interface alone, and the
// device's strings, looked for as the device numbers are.
enum class USBText {
    interfaceString,
    productName,
    manufacturer,
    serialNumber,
};

// The attached USB interfaces and their devices, in place of the system's
// device registry. Implementations may be called from any thread; the bus may
// change between calls, and what has gone reads as absent.
class USBRegistry {
public:
    virtual ~USBRegistry() = default;

    // Every USB interface attached now, hubs' included, in a stable order.
    virtual std::vector<USBEntry> interfaces() const = 0;

    // None when the entry has no such property, it is not a number, or the
    // entry has gone.
    virtual std::optional<std::int64_t> number(const USBEntry& entry, USBNumber property) const = 0;
    virtual std::optional<std::string> text(const USBEntry& entry, USBText property) const = 0;

    // The device above an interface; none for a device or an entry that has gone.
    virtual std::optional<USBEntry> parent(const USBEntry& entry) const = 0;

    // Creator records ("pid N, name") of the clients opened directly on the
    // entry, for registries that keep them. The Linux bus keeps none: there,
    // the processes with the device node open stand in (ProcessTable).
    virtual std::vector<std::string> userClients(const USBEntry&) const { return {}; }

    // The registry the process uses, installed by the app or a test; until
    // then one without entries. Returns the one it replaces; null restores
    // the empty one. The caller keeps ownership and must outlive its use.
    static USBRegistry& current();
    static USBRegistry* setCurrent(USBRegistry* registry);

private:
    class Empty;
    static Empty& empty();
    static inline std::atomic<USBRegistry*> s_current{nullptr};
};

class USBRegistry::Empty final : public USBRegistry {
public:
    std::vector<USBEntry> interfaces() const override { return {}; }
    std::optional<std::int64_t> number(const USBEntry&, USBNumber) const override { return std::nullopt; }
    std::optional<std::string> text(const USBEntry&, USBText) const override { return std::nullopt; }
    std::optional<USBEntry> parent(const USBEntry&) const override { return std::nullopt; }
};

inline USBRegistry::Empty& USBRegistry::empty()
{
    static Empty registry;
    return registry;
}

inline USBRegistry& USBRegistry::current()
{
    USBRegistry* registry = s_current.load(std::memory_order_acquire);
    return registry ? *registry : empty();
}

inline USBRegistry* USBRegistry::setCurrent(USBRegistry* registry)
{
    return s_current.exchange(registry, std::memory_order_acq_rel);
}

} // namespace Platform
