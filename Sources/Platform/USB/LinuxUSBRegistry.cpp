/*
 * Answers USB registry queries from sysfs-style folders: each entry is a folder name under the
 * devices folder, either a device ("1-1.2", "usb1") or an interface ("1-1.2:1.0"), and each
 * property is read from an attribute file in it. interfaces() lists the interface folders in
 * natural order, each with a registry ID. number(), text() and parent() first check with isCurrent
 * that the named folder still has the ID the entry carries, then read the interface's own
 * attribute or its device's, found by deviceName. The ID packs bus, address and the folder's
 * inode, so a folder recreated under the same name is told apart when its inode or address
 * differs.
 */
#include "Platform/USB/LinuxUSBRegistry.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

namespace Platform {

namespace {

// Interface folders carry a colon before their configuration and interface numbers; device folders
// have none.
bool isInterfaceName(const std::string& name)
{
    return name.find(':') != std::string::npos;
}

// A sysfs attribute without its closing line break; none when it cannot be read.
std::optional<std::string> readAttribute(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    // Only one closing line break is removed; other surrounding whitespace is left for
    // parseInteger to trim.
    if (!content.empty() && content.back() == '\n')
        content.pop_back();
    return content;
}

std::optional<std::int64_t> parseInteger(std::string_view text, int base)
{
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    // from_chars takes a leading '-' for a signed type, so signs are rejected here and only
    // non-negative values come through.
    if (text.empty() || text.front() == '-' || text.front() == '+')
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // A value must use the whole text: with base 16, "0x05ac" stops after the "0" at the 'x', so
    // it fails, while "05ac" gives 1452.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> readInteger(const std::filesystem::path& file, int base)
{
    const std::optional<std::string> text = readAttribute(file);
    return text ? parseInteger(*text, base) : std::nullopt;
}

// Orders "1-2" before "1-10" and "1-1.2:1.3" before "1-1.10:1.0", as the bus
// is laid out, so that discovery lists interfaces in a stable order.
bool naturalLess(const std::string& a, const std::string& b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        // Digit runs compare as numbers: leading zeros are dropped, a shorter run is smaller, and
        // runs of equal length compare character by character; so in "1-2" against "1-10", 2 comes
        // before 10.
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t iEnd = i;
            std::size_t jEnd = j;
            while (iEnd < a.size() && isDigit(a[iEnd]))
                ++iEnd;
            while (jEnd < b.size() && isDigit(b[jEnd]))
                ++jEnd;
            std::string_view x(a.data() + i, iEnd - i);
            std::string_view y(b.data() + j, jEnd - j);
            // At least one digit is kept, so "0" and "00" both become "0" and compare equal.
            while (x.size() > 1 && x.front() == '0')
                x.remove_prefix(1);
            while (y.size() > 1 && y.front() == '0')
                y.remove_prefix(1);
            if (x.size() != y.size())
                return x.size() < y.size();
            if (x != y)
                return x < y;
            i = iEnd;
            j = jEnd;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // When one name runs out first, the shorter remainder comes first; names equal as numbers,
    // such as "01" and "1", fall back to a plain comparison, so the order stays strict for sort.
    if ((a.size() - i) != (b.size() - j))
        return a.size() - i < b.size() - j;
    return a < b;
}

// Properties named here are the interface's own attributes; any other property is read from the
// device folder instead.
std::optional<std::string> interfaceFile(USBNumber property)
{
    switch (property) {
    case USBNumber::interfaceClass:
        return "bInterfaceClass";
    case USBNumber::interfaceSubClass:
        return "bInterfaceSubClass";
    case USBNumber::interfaceProtocol:
        return "bInterfaceProtocol";
    case USBNumber::interfaceNumber:
        return "bInterfaceNumber";
    case USBNumber::endpointCount:
        return "bNumEndpoints";
    default:
        return std::nullopt;
    }
}

} // namespace

LinuxUSBRegistry::LinuxUSBRegistry(std::filesystem::path devicesFolder)
    : m_devicesFolder(std::move(devicesFolder))
{
}

std::vector<USBEntry> LinuxUSBRegistry::interfaces() const
{
    std::vector<std::string> names;
    std::error_code error;
    // A missing or unreadable devices folder yields an empty list rather than an error.
    std::filesystem::directory_iterator it(m_devicesFolder, error);
    if (error)
        return {};
    // An error while iterating ends the listing with the names read so far.
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        const std::string name = it->path().filename().string();
        // is_directory follows symbolic links, so a link to an interface folder counts as one.
        if (isInterfaceName(name) && std::filesystem::is_directory(it->path(), error))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end(), naturalLess);

    std::vector<USBEntry> entries;
    for (const std::string& name : names) {
        // A folder that vanished after it was listed gets registry ID 0 and is left out.
        if (const std::uint64_t id = registryID(name); id != 0)
            entries.push_back({name, id});
    }
    return entries;
}

std::optional<std::int64_t> LinuxUSBRegistry::number(const USBEntry& entry, USBNumber property) const
{
    if (!isCurrent(entry))
        return std::nullopt;
    if (const std::optional<std::string> file = interfaceFile(property)) {
        // Interface properties need an interface entry; a device entry asking for its interface
        // class gets nothing.
        if (!isInterfaceName(entry.path))
            return std::nullopt;
        // The interface attributes, bNumEndpoints included, are written in hexadecimal, hence base
        // 16.
        return readInteger(folder(entry.path) / *file, 16);
    }
    const std::optional<std::string> device = deviceName(entry.path);
    return device ? deviceNumber(*device, property) : std::nullopt;
}

std::optional<std::int64_t> LinuxUSBRegistry::deviceNumber(const std::string& device, USBNumber property) const
{
    const std::filesystem::path dir = folder(device);
    switch (property) {
    case USBNumber::vendorID:
        return readInteger(dir / "idVendor", 16);
    case USBNumber::productID:
        return readInteger(dir / "idProduct", 16);
    case USBNumber::busNumber:
        // busnum and devnum are decimal, unlike the hexadecimal idVendor and idProduct.
        return readInteger(dir / "busnum", 10);
    case USBNumber::deviceNumber:
        return readInteger(dir / "devnum", 10);
    case USBNumber::locationID: {
        const std::optional<std::int64_t> bus = readInteger(dir / "busnum", 10);
        // devpath is the port path from the root hub, such as "1.2" for port 2 of the hub on port
        // 1, or "0" for the root hub itself.
        const std::optional<std::string> portPath = readAttribute(dir / "devpath");
        if (!bus || !portPath)
            return std::nullopt;
        const std::optional<std::uint32_t> location = locationID(*bus, *portPath);
        return location ? std::optional<std::int64_t>(*location) : std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

std::optional<std::string> LinuxUSBRegistry::text(const USBEntry& entry, USBText property) const
{
    if (!isCurrent(entry))
        return std::nullopt;
    if (property == USBText::interfaceString) {
        if (!isInterfaceName(entry.path))
            return std::nullopt;
        return readAttribute(folder(entry.path) / "interface");
    }
    const std::optional<std::string> device = deviceName(entry.path);
    if (!device)
        return std::nullopt;
    switch (property) {
    case USBText::productName:
        return readAttribute(folder(*device) / "product");
    case USBText::manufacturer:
        return readAttribute(folder(*device) / "manufacturer");
    case USBText::serialNumber:
        return readAttribute(folder(*device) / "serial");
    default:
        return std::nullopt;
    }
}

std::optional<USBEntry> LinuxUSBRegistry::parent(const USBEntry& entry) const
{
    // Only an interface has a parent here; a device entry gets none.
    if (!isInterfaceName(entry.path) || !isCurrent(entry))
        return std::nullopt;
    const std::optional<std::string> device = deviceName(entry.path);
    if (!device)
        return std::nullopt;
    const std::uint64_t id = registryID(*device);
    if (id == 0)
        return std::nullopt;
    return USBEntry{*device, id};
}

std::optional<std::string> LinuxUSBRegistry::deviceName(const std::string& name) const
{
    if (!isInterfaceName(name))
        return name;
    // The device part ends at the colon: "1-1.2:1.0" gives "1-1.2".
    std::string device = name.substr(0, name.find(':'));
    std::error_code error;
    if (std::filesystem::is_directory(folder(device), error))
        return device;
    // A root hub's interfaces are named "<bus>-0:...", its folder "usb<bus>".
    if (device.size() > 2 && device.ends_with("-0")) {
        // Example: "2-0:1.0" gives "2-0", which has no folder, so its device is "usb2".
        std::string rootHub = "usb" + device.substr(0, device.size() - 2);
        if (std::filesystem::is_directory(folder(rootHub), error))
            return rootHub;
    }
    return std::nullopt;
}

std::uint64_t LinuxUSBRegistry::registryID(const std::string& name) const
{
    // The inode comes from the folder itself, so a folder made anew under the same name usually
    // gets a different ID.
    struct stat info {};
    if (::stat(folder(name).c_str(), &info) != 0)
        return 0;
    std::uint64_t bus = 0;
    std::uint64_t address = 0;
    if (const std::optional<std::string> device = deviceName(name)) {
        // Missing busnum or devnum counts as 0 rather than failing the ID.
        bus = static_cast<std::uint64_t>(readInteger(folder(*device) / "busnum", 10).value_or(0));
        address = static_cast<std::uint64_t>(readInteger(folder(*device) / "devnum", 10).value_or(0));
    }
    const std::uint64_t inode = static_cast<std::uint64_t>(info.st_ino) & 0xFFFF'FFFF'FFFFull;
    // Bus and address take 8 bits each above a 48-bit inode: bus 1, address 5 and inode 0x1234
    // give 0x0105000000001234.
    const std::uint64_t id = (bus & 0xFF) << 56 | (address & 0xFF) << 48 | inode;
    // 0 means the folder could not be read, so a computed 0 is moved to 1.
    return id != 0 ? id : 1;
}

bool LinuxUSBRegistry::isCurrent(const USBEntry& entry) const
{
    // The path must be one folder name inside the devices folder; a slash, "." or ".." would reach
    // elsewhere.
    if (entry.path.empty() || entry.path.find('/') != std::string::npos || entry.path == "." || entry.path == "..")
        return false;
    const std::uint64_t id = registryID(entry.path);
    // An entry whose registryID is 0 matches whatever folder now has that name.
    return id != 0 && (entry.registryID == 0 || entry.registryID == id);
}

std::optional<std::uint32_t> LinuxUSBRegistry::locationID(std::int64_t busNumber, std::string_view portPath)
{
    if (busNumber < 0)
        return std::nullopt;
    std::vector<std::int64_t> ports;
    if (portPath != "0") {
        std::size_t start = 0;
        while (true) {
            const std::size_t dot = portPath.find('.', start);
            const std::string_view piece =
                portPath.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
            const std::optional<std::int64_t> port = parseInteger(piece, 10);
            // parseInteger would accept surrounding spaces, so the digit check rejects them; an
            // empty piece, as in "1..2", and port 0 fail too.
            if (!port || *port < 1 || piece.find_first_not_of("0123456789") != std::string_view::npos)
                return std::nullopt;
            ports.push_back(*port);
            if (dot == std::string_view::npos)
                break;
            start = dot + 1;
        }
    }
    const std::uint32_t bus = static_cast<std::uint32_t>(busNumber & 0xFF) << 24;
    // Each port takes a 4-bit nibble from bit 20 down, so up to six ports of at most 15 fit: bus 1
    // with "1.2" gives 0x01120000.
    const bool fits = ports.size() <= 6 && std::all_of(ports.begin(), ports.end(), [](std::int64_t p) { return p <= 15; });
    if (fits) {
        std::uint32_t location = bus;
        int shift = 20;
        for (const std::int64_t port : ports) {
            location |= static_cast<std::uint32_t>(port) << shift;
            shift -= 4;
        }
        return location;
    }
    // FNV-1a over the path, folded to 24 bits.
    std::uint32_t hash = 2166136261u;
    for (const char c : portPath) {
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 16777619u;
    }
    // The hash's top 8 bits are folded into its low 24 by XOR, leaving the top byte for the bus.
    return bus | ((hash >> 24) ^ (hash & 0xFF'FFFF));
}

} // namespace Platform
