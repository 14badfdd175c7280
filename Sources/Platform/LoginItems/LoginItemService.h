#pragma once

// Pure interface: names no Qt, Ferrolan or Linux type and has no out-of-line code.

#include "Platform/LoginItems/LoginItemError.h"

#include <atomic>
#include <string>

namespace Platform {

// The system service that starts the launch helper on its own, without the
// app running: registering the helper turns that on for the user, and the
// user (or an administrator) may still have to allow it. One service object
// stands for the one helper of the app.
//
// May be called from any thread; calls block while the system works.
class LoginItemService {
public:
    enum class Status {
        notRegistered,
        enabled,
        requiresApproval, // registered, but the system will not start it until allowed
        notFound,         // the helper program is missing
    };

    virtual ~LoginItemService() = default;

    virtual Status status() const = 0;
    // Both throw LoginItemError.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
    // Shows the user where the helper is allowed to start.
    virtual void openSettings() = 0;
    // The command line that allows the helper when the status is
    // requiresApproval, for the user to run (UTF-8); empty when there is none.
    virtual std::string approvalCommand() const { return {}; }

    // The service the process uses, installed by the app or a test; until
    // then one that finds no helper and registers nothing. Returns the one it
    // replaces; null restores that one. The caller keeps ownership and must
    // outlive its use.
    static LoginItemService& current();
    static LoginItemService* setCurrent(LoginItemService* service);

private:
    class Absent;
    static Absent& absent();
    static inline std::atomic<LoginItemService*> s_current{nullptr};
};

class LoginItemService::Absent final : public LoginItemService {
public:
    Status status() const override { return Status::notFound; }
    void registerItem() override { throw LoginItemError("The launch helper could not be found."); }
    void unregisterItem() override {}
    void openSettings() override {}
};

inline LoginItemService::Absent& LoginItemService::absent()
{
    static Absent service;
    return service;
}

inline LoginItemService& LoginItemService::current()
{
    LoginItemService* service = s_current.load(std::memory_order_acquire);
    return service ? *service : absent();
}

inline LoginItemService* LoginItemService::setCurrent(LoginItemService* service)
{
    return s_current.exchange(service, std::memory_order_acq_rel);
}

} // namespace Platform
