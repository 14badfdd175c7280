#pragma once

#include "Platform/USB/USBInterfaceAccess.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace Faults {

// The USB access the back end uses, passed through to the virtual bus's, that
// numbers the bulk transfers from arm() on and holds the back end's thread at
// the start of the chosen ones until the main thread lets it go, so that a
// fault is injected at exactly that transfer, whatever the timing of threads.
class TransferGate final : public Platform::USBInterfaceAccess {
public:
    explicit TransferGate(Platform::USBInterfaceAccess& inner) : m_inner(inner) {}
    ~TransferGate() override { disarm(); }

    Opened open(const Platform::USBEntry& entry, bool seize) override;

    // Counts from zero again and stops at these transfer numbers, ascending.
    void arm(std::deque<std::uint64_t> stops);
    // Lets a held transfer go and stops at nothing more.
    void disarm();
    // The number of the transfer held now, if one is.
    std::optional<std::uint64_t> held() const;
    void release();

    // On the back end's thread, before each bulk transfer.
    void pass();

private:
    Platform::USBInterfaceAccess& m_inner;
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    std::deque<std::uint64_t> m_stops;
    std::uint64_t m_count = 0;
    std::optional<std::uint64_t> m_held;
    std::uint64_t m_generation = 0;
};

} // namespace Faults
