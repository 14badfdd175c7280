#pragma once

// Pure interface: names no Qt, Ferrolan or Linux type and has no out-of-line code.

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace Platform {

// Opens an app the way the desktop would: started and brought to the front,
// without arguments or documents. An app that already runs is brought
// forward by its own single-instance guard.
class AppLauncher {
public:
    // Called once, from any thread, perhaps before open() returns: none when
    // the app was started, else why not (a text for people, UTF-8).
    using Completion = std::function<void(std::optional<std::string> failure)>;

    virtual ~AppLauncher() = default;

    virtual void open(const std::string& app, Completion completion) = 0;

    // The launcher the process uses, installed by the helper or a test;
    // until then one that opens nothing and says so. Returns the one it
    // replaces; null restores that one. The caller keeps ownership and must
    // outlive its use.
    static AppLauncher& current();
    static AppLauncher* setCurrent(AppLauncher* launcher);

private:
    class Unable;
    static Unable& unable();
    static inline std::atomic<AppLauncher*> s_current{nullptr};
};

class AppLauncher::Unable final : public AppLauncher {
public:
    void open(const std::string&, Completion completion) override
    {
        completion("Opening apps is not available here.");
    }
};

inline AppLauncher::Unable& AppLauncher::unable()
{
    static Unable launcher;
    return launcher;
}

inline AppLauncher& AppLauncher::current()
{
    AppLauncher* launcher = s_current.load(std::memory_order_acquire);
    return launcher ? *launcher : unable();
}

inline AppLauncher* AppLauncher::setCurrent(AppLauncher* launcher)
{
    return s_current.exchange(launcher, std::memory_order_acq_rel);
}

} // namespace Platform
