#pragma once

#include "Platform/USB/USBHostAccess.h"
#include "VirtualPhone/USB/VirtualUSBLink.h"
#include "VirtualPhone/USB/VirtualUSBRegistry.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Platform {

// Makes interface objects for interfaces of the virtual USB bus (see
// VirtualUSBLink for what answers and what refuses). Failure names are short
// words ("busy", "timeout", "stall", "no device"). Keeps a log of the calls
// it passed on, the options of every creation, and counts how interface
// objects ended, for tests. A released interface object lets its claim go
// once its pipes are released too.
class VirtualUSBHostAccess final : public USBHostAccess {
public:
    explicit VirtualUSBHostAccess(VirtualUSBRegistry& registry);

    Created createInterface(const USBEntry& entry, std::uint32_t options) override;

    std::vector<VirtualUSBCall> calls() const { return m_log->calls(); }
    void clearCalls() { m_log->clear(); }
    // The options of every createInterface() call, successful or not, in order.
    std::vector<std::uint32_t> createOptions() const;
    // destroy() calls that ended an interface, and interface objects released without one.
    int destroyCount() const { return m_counts->destroyed; }
    int releaseWithoutDestroyCount() const { return m_counts->releasedOnly; }

    struct Counts {
        std::atomic<int> destroyed{0};
        std::atomic<int> releasedOnly{0};
    };

private:
    VirtualUSBRegistry& m_registry;
    std::shared_ptr<VirtualUSBLink::Log> m_log = std::make_shared<VirtualUSBLink::Log>();
    std::shared_ptr<Counts> m_counts = std::make_shared<Counts>();
    mutable std::mutex m_mutex;
    std::vector<std::uint32_t> m_options;
};

} // namespace Platform
