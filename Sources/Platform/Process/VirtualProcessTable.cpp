/*
 * Keeps a map of process names and a set of open device nodes keyed by bus, address and pid, with
 * every call under one mutex. Tests fill these through add, remove, open and close. The queries
 * answer from them in the same form as the procfs table.
 */
#include "Platform/Process/VirtualProcessTable.h"

#include <unistd.h>

#include <limits>

namespace Platform {

std::vector<ProcessTable::Process> VirtualProcessTable::holdersOfUSBDevice(std::int64_t busNumber,
                                                                           std::int64_t deviceNumber) const
{
    const std::int32_t self = static_cast<std::int32_t>(::getpid());
    std::lock_guard lock(m_mutex);
    std::vector<Process> holders;
    // The set is ordered by bus, address and then pid, so holders come in pid order.
    for (auto it = m_open.lower_bound({busNumber, deviceNumber, std::numeric_limits<std::int32_t>::min()});
         it != m_open.end() && std::get<0>(*it) == busNumber && std::get<1>(*it) == deviceNumber; ++it) {
        const std::int32_t pid = std::get<2>(*it);
        const auto name = m_names.find(pid);
        // openDevice does not need addProcess, so an unnamed pid may be in the set. It is skipped
        // here, as is this process.
        if (pid != self && name != m_names.end())
            holders.push_back({pid, name->second});
    }
    return holders;
}

std::optional<std::string> VirtualProcessTable::executableName(std::int32_t pid) const
{
    std::lock_guard lock(m_mutex);
    const auto name = m_names.find(pid);
    if (name == m_names.end())
        return std::nullopt;
    return name->second;
}

void VirtualProcessTable::addProcess(std::int32_t pid, std::string name)
{
    std::lock_guard lock(m_mutex);
    // Adding an existing pid replaces its name.
    m_names[pid] = std::move(name);
}

void VirtualProcessTable::removeProcess(std::int32_t pid)
{
    std::lock_guard lock(m_mutex);
    m_names.erase(pid);
    // Every device the pid had open is closed along with it.
    std::erase_if(m_open, [pid](const auto& open) { return std::get<2>(open) == pid; });
}

void VirtualProcessTable::openDevice(std::int32_t pid, std::int64_t busNumber, std::int64_t deviceNumber)
{
    std::lock_guard lock(m_mutex);
    // The entries form a set, so opening the same node twice leaves one entry, and a single close
    // removes it.
    m_open.insert({busNumber, deviceNumber, pid});
}

void VirtualProcessTable::closeDevice(std::int32_t pid, std::int64_t busNumber, std::int64_t deviceNumber)
{
    std::lock_guard lock(m_mutex);
    // Closing a node that is not open changes nothing.
    m_open.erase({busNumber, deviceNumber, pid});
}

} // namespace Platform
