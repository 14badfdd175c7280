#pragma once

#include "Platform/USB/USBInterfaceAccess.h"
#include "VirtualPhone/USB/VirtualUSBLink.h"
#include "VirtualPhone/USB/VirtualUSBRegistry.h"

#include <atomic>
#include <memory>
#include <vector>

namespace Platform {

// Opens interfaces of the virtual USB bus (see VirtualUSBLink for what
// answers and what refuses). Failure names are short words ("busy",
// "timeout", "stall", "no device"). Keeps a log of the calls it passed on and
// counts opens and closes, for tests.
class VirtualUSBInterfaceAccess final : public USBInterfaceAccess {
public:
    explicit VirtualUSBInterfaceAccess(VirtualUSBRegistry& registry);

    Opened open(const USBEntry& entry, bool seize) override;

    std::vector<VirtualUSBCall> calls() const { return m_log->calls(); }
    void clearCalls() { m_log->clear(); }
    // Interfaces opened, and interfaces closed (by close() or by destruction).
    int openCount() const { return m_counts->opened; }
    int closeCount() const { return m_counts->closed; }

    struct Counts {
        std::atomic<int> opened{0};
        std::atomic<int> closed{0};
    };

private:
    VirtualUSBRegistry& m_registry;
    std::shared_ptr<VirtualUSBLink::Log> m_log = std::make_shared<VirtualUSBLink::Log>();
    std::shared_ptr<Counts> m_counts = std::make_shared<Counts>();
};

} // namespace Platform
