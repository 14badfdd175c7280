/*
 * Finds which other processes hold a USB device by scanning the numeric entries of the proc
 * folder. For each such process it reads the targets of its fd links and compares them with the
 * device node built under the dev folder. Each holder is then named from its exe link, or else
 * from its comm file. Both folders come from the constructor, so the same code can read a test
 * tree.
 */
#include "Platform/Process/LinuxProcessTable.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace Platform {

namespace {

// Only a whole, positive decimal name counts: "123" gives 123, while "self", "12a" and "0" give
// none.
std::optional<std::int32_t> pidFromName(const std::string& name)
{
    std::int32_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size() || pid <= 0)
        return std::nullopt;
    return pid;
}

// Any failure to read the link, such as a descriptor that has closed or no permission, gives none.
std::optional<std::string> readLink(const std::filesystem::path& link)
{
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(link, error);
    if (error)
        return std::nullopt;
    return target.string();
}

} // namespace

LinuxProcessTable::LinuxProcessTable(std::filesystem::path procFolder, std::filesystem::path devFolder)
    : m_procFolder(std::move(procFolder))
    , m_devFolder(std::move(devFolder))
{
}

// Each number is zero-padded to three digits: bus 1, device 5 gives <dev>/bus/usb/001/005. Wider
// numbers keep all their digits.
std::filesystem::path LinuxProcessTable::deviceNode(std::int64_t busNumber, std::int64_t deviceNumber) const
{
    char bus[24];
    char device[24];
    std::snprintf(bus, sizeof bus, "%03lld", static_cast<long long>(busNumber));
    std::snprintf(device, sizeof device, "%03lld", static_cast<long long>(deviceNumber));
    return m_devFolder / "bus" / "usb" / bus / device;
}

std::vector<ProcessTable::Process> LinuxProcessTable::holdersOfUSBDevice(std::int64_t busNumber,
                                                                         std::int64_t deviceNumber) const
{
    // Numbers below 1 never name a node.
    if (busNumber < 1 || deviceNumber < 1)
        return {};
    const std::string node = deviceNode(busNumber, deviceNumber).string();
    const std::int32_t self = static_cast<std::int32_t>(::getpid());

    std::vector<std::int32_t> pids;
    std::error_code error;
    std::filesystem::directory_iterator it(m_procFolder, error);
    if (error)
        return {};
    // An error partway through ends the scan but keeps the pids already gathered.
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        const std::optional<std::int32_t> pid = pidFromName(it->path().filename().string());
        if (pid && *pid != self)
            pids.push_back(*pid);
    }
    // Sorted so that holders come out in ascending pid order. Directory entries are unique, so
    // each pid appears once.
    std::sort(pids.begin(), pids.end());

    std::vector<Process> holders;
    for (const std::int32_t pid : pids) {
        std::error_code fdError;
        std::filesystem::directory_iterator fd(m_procFolder / std::to_string(pid) / "fd", fdError);
        if (fdError)
            continue;
        bool holds = false;
        // Stops at the first descriptor that leads to the node.
        for (; !holds && fd != std::filesystem::directory_iterator(); fd.increment(fdError)) {
            if (fdError)
                break;
            // A link that cannot be read gives none, which never equals the node.
            holds = readLink(fd->path()) == node;
        }
        if (!holds)
            continue;
        // A holder whose name cannot be read is left out.
        if (std::optional<std::string> name = executableName(pid))
            holders.push_back({pid, std::move(*name)});
    }
    return holders;
}

std::optional<std::string> LinuxProcessTable::executableName(std::int32_t pid) const
{
    const std::filesystem::path process = m_procFolder / std::to_string(pid);
    if (std::optional<std::string> exe = readLink(process / "exe")) {
        // The kernel marks a replaced or removed executable this way.
        static constexpr std::string_view deleted = " (deleted)";
        // For example, "/usr/bin/tool (deleted)" becomes "/usr/bin/tool", so the file name is
        // "tool".
        if (exe->ends_with(deleted))
            exe->resize(exe->size() - deleted.size());
        std::string name = std::filesystem::path(*exe).filename().string();
        if (!name.empty())
            return name;
    }
    // Falls back to the kernel's short name. getline keeps only the first line, so the trailing
    // newline is dropped.
    std::ifstream comm(process / "comm", std::ios::binary);
    std::string name;
    if (!comm || !std::getline(comm, name) || name.empty())
        return std::nullopt;
    return name;
}

} // namespace Platform
