#pragma once

// Pure interface: names no Qt, Ferrolan or Linux type and has no out-of-line code.

#include <atomic>
#include <optional>
#include <string>

namespace Platform {

// The user's preferences that outlive the process, by key. Main thread only.
class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    // None when the key was never written or does not hold a Boolean.
    virtual std::optional<bool> boolValue(const std::string& key) const = 0;
    virtual void setBool(const std::string& key, bool value) = 0;

    // An absent key reads as false.
    bool boolForKey(const std::string& key) const { return boolValue(key).value_or(false); }

    // The defaults the process uses, installed by the app or a test; until
    // then ones that hold nothing and forget what is written. Returns the one
    // it replaces; null restores that one. The caller keeps ownership and
    // must outlive its use.
    static UserDefaults& current();
    static UserDefaults* setCurrent(UserDefaults* defaults);

private:
    class Forgetful;
    static Forgetful& forgetful();
    static inline std::atomic<UserDefaults*> s_current{nullptr};
};

class UserDefaults::Forgetful final : public UserDefaults {
public:
    std::optional<bool> boolValue(const std::string&) const override { return std::nullopt; }
    void setBool(const std::string&, bool) override {}
};

inline UserDefaults::Forgetful& UserDefaults::forgetful()
{
    static Forgetful defaults;
    return defaults;
}

inline UserDefaults& UserDefaults::current()
{
    UserDefaults* defaults = s_current.load(std::memory_order_acquire);
    return defaults ? *defaults : forgetful();
}

inline UserDefaults* UserDefaults::setCurrent(UserDefaults* defaults)
{
    return s_current.exchange(defaults, std::memory_order_acq_rel);
}

} // namespace Platform
