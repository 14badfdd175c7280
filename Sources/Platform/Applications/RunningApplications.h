#pragma once

// Pure interface: names no Qt, Ferrolan or Linux type and has no out-of-line code.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

// The applications running now, as a desktop's workspace lists them: asked
// only when the camera daemon holds a device, to find the application it
// serves. Called on the main thread; nothing throws.
class RunningApplications {
public:
    struct Application {
        std::int32_t pid = 0;
        std::optional<std::string> bundleID; // none where the platform has no such identity
        std::string name;                    // "" when it has none

        friend bool operator==(const Application&, const Application&) = default;
    };

    virtual ~RunningApplications() = default;

    virtual std::vector<Application> applications() const = 0;

    // The list the process uses, installed by the app or a test; until then
    // one without applications. Returns the one it replaces; null restores
    // the empty one. The caller keeps ownership and must outlive its use.
    static RunningApplications& current();
    static RunningApplications* setCurrent(RunningApplications* applications);

private:
    class Empty;
    static Empty& empty();
    static inline std::atomic<RunningApplications*> s_current{nullptr};
};

class RunningApplications::Empty final : public RunningApplications {
public:
    std::vector<Application> applications() const override { return {}; }
};

inline RunningApplications::Empty& RunningApplications::empty()
{
    static Empty applications;
    return applications;
}

inline RunningApplications& RunningApplications::current()
{
    RunningApplications* applications = s_current.load(std::memory_order_acquire);
    return applications ? *applications : empty();
}

inline RunningApplications* RunningApplications::setCurrent(RunningApplications* applications)
{
    return s_current.exchange(applications, std::memory_order_acq_rel);
}

} // namespace Platform
