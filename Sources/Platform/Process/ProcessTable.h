#pragma once

// Pure interface: the MTP library includes this header, so it names no Qt,
// Ferrolan or Linux type and has no out-of-line code.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

// The running processes, as far as the analysis of who holds a USB device
// needs them. Processes that cannot be read are left out; nothing throws.
class ProcessTable {
public:
    struct Process {
        std::int32_t pid = 0;
        std::string name; // the executable's file name, else the kernel's short name

        friend bool operator==(const Process&, const Process&) = default;
    };

    virtual ~ProcessTable() = default;

    // The processes other than this one that have the node of the USB device
    // at that bus and address open, in ascending pid order, each once.
    virtual std::vector<Process> holdersOfUSBDevice(std::int64_t busNumber, std::int64_t deviceNumber) const = 0;

    // The executable's file name of a process, else its short name; none when
    // the process cannot be read or has gone.
    virtual std::optional<std::string> executableName(std::int32_t pid) const = 0;

    // The table the process uses, installed by the app or a test; until then
    // one without processes. Returns the one it replaces; null restores the
    // empty one. The caller keeps ownership and must outlive its use.
    static ProcessTable& current();
    static ProcessTable* setCurrent(ProcessTable* table);

private:
    class Empty;
    static Empty& empty();
    static inline std::atomic<ProcessTable*> s_current{nullptr};
};

class ProcessTable::Empty final : public ProcessTable {
public:
    std::vector<Process> holdersOfUSBDevice(std::int64_t, std::int64_t) const override { return {}; }
    std::optional<std::string> executableName(std::int32_t) const override { return std::nullopt; }
};

inline ProcessTable::Empty& ProcessTable::empty()
{
    static Empty table;
    return table;
}

inline ProcessTable& ProcessTable::current()
{
    ProcessTable* table = s_current.load(std::memory_order_acquire);
    return table ? *table : empty();
}

inline ProcessTable* ProcessTable::setCurrent(ProcessTable* table)
{
    return s_current.exchange(table, std::memory_order_acq_rel);
}

} // namespace Platform
