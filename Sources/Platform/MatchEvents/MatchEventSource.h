#pragma once

// Pure interface: names no Qt, Ferrolan or Linux type and has no out-of-line code.

#include <atomic>
#include <cstdint>
#include <functional>

namespace Platform {

// Tells the launch helper which USB interfaces appeared that its start-up
// rule matched. An event names the interface by its USB registry ID
// (USBEntry::registryID); 0 when the event named none, or none the registry knows.
class MatchEventSource {
public:
    using Handler = std::function<void(std::uint64_t registryID)>;

    virtual ~MatchEventSource() = default;

    // Hands every event to `handler` on the main thread, the events that
    // caused the launch first. None is lost for being sent before the call,
    // and none is handed over from within the call itself. Called once.
    virtual void start(Handler handler) = 0;

    // The source the process uses, installed by the helper or a test; until
    // then one without events. Returns the one it replaces; null restores
    // that one. The caller keeps ownership and must outlive its use.
    static MatchEventSource& current();
    static MatchEventSource* setCurrent(MatchEventSource* source);

private:
    class Silent;
    static Silent& silent();
    static inline std::atomic<MatchEventSource*> s_current{nullptr};
};

class MatchEventSource::Silent final : public MatchEventSource {
public:
    void start(Handler) override {}
};

inline MatchEventSource::Silent& MatchEventSource::silent()
{
    static Silent source;
    return source;
}

inline MatchEventSource& MatchEventSource::current()
{
    MatchEventSource* source = s_current.load(std::memory_order_acquire);
    return source ? *source : silent();
}

inline MatchEventSource* MatchEventSource::setCurrent(MatchEventSource* source)
{
    return s_current.exchange(source, std::memory_order_acq_rel);
}

} // namespace Platform
