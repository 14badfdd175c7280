#pragma once

#include "Platform/MatchEvents/MatchEventSource.h"

#include <cstdint>
#include <vector>

namespace Platform {

// Events that a test sends when it likes. Those sent before start() go
// through the event loop once it has started; later ones are handed over at
// once, on the test's (main) thread.
class VirtualMatchEventSource final : public MatchEventSource {
public:
    void start(Handler handler) override;
    void send(std::uint64_t registryID);

    bool isStarted() const { return static_cast<bool>(m_handler); }

private:
    Handler m_handler;
    std::vector<std::uint64_t> m_waiting;
};

} // namespace Platform
