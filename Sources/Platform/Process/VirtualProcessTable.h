#pragma once

#include "Platform/Process/ProcessTable.h"

#include <map>
#include <mutex>
#include <set>
#include <tuple>

namespace Platform {

// A process table that tests and demos fill in: named processes, and which
// USB device nodes each has open. Safe to use from several threads.
class VirtualProcessTable final : public ProcessTable {
public:
    std::vector<Process> holdersOfUSBDevice(std::int64_t busNumber, std::int64_t deviceNumber) const override;
    std::optional<std::string> executableName(std::int32_t pid) const override;

    // Adds a process or renames one.
    void addProcess(std::int32_t pid, std::string name);
    // Ends a process, closing what it had open.
    void removeProcess(std::int32_t pid);
    // The process opens or closes the device node; a process not added has
    // no name and so is never reported.
    void openDevice(std::int32_t pid, std::int64_t busNumber, std::int64_t deviceNumber);
    void closeDevice(std::int32_t pid, std::int64_t busNumber, std::int64_t deviceNumber);

private:
    mutable std::mutex m_mutex;
    std::map<std::int32_t, std::string> m_names;
    std::set<std::tuple<std::int64_t, std::int64_t, std::int32_t>> m_open; // bus, address, pid
};

} // namespace Platform
