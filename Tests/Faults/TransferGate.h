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
// The whole pieces of upload data (bulk writes of the library's full piece
// size) are numbered apart as well, so that a fault can land inside an
// upload's data wherever the transfers before it fall.
class TransferGate final : public Platform::USBInterfaceAccess {
public:
    struct Held {
        std::uint64_t transfer = 0;
        std::uint64_t piece = 0; // 0: the transfer is no whole piece
    };

    explicit TransferGate(Platform::USBInterfaceAccess& inner) : m_inner(inner) {}
    ~TransferGate() override { disarm(); }

    Opened open(const Platform::USBEntry& entry, bool seize) override;

    // Counts from zero again and stops at these transfer numbers and these
    // piece numbers, each ascending.
    void arm(std::deque<std::uint64_t> stops, std::deque<std::uint64_t> pieceStops = {});
    // Lets a held transfer go and stops at nothing more.
    void disarm();
    // The transfer held now, if one is.
    std::optional<Held> held() const;
    void release();

    // On the back end's thread, before each bulk transfer.
    void pass(bool wholePiece);

private:
    Platform::USBInterfaceAccess& m_inner;
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    std::deque<std::uint64_t> m_stops;
    std::deque<std::uint64_t> m_pieceStops;
    std::uint64_t m_count = 0;
    std::uint64_t m_pieces = 0;
    std::optional<Held> m_held;
    std::uint64_t m_generation = 0;
};

} // namespace Faults
