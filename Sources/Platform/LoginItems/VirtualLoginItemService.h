#pragma once

#include "Platform/LoginItems/LoginItemService.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace Platform {

// A login-item service that tests script: it keeps its status as a state
// machine, fails the calls it was told to fail, may leave a registration
// waiting for the user's approval, and records every call in order. Safe to
// use from several threads.
class VirtualLoginItemService final : public LoginItemService {
public:
    enum class Call { registerItem, unregisterItem, openSettings };

    explicit VirtualLoginItemService(Status status = Status::notRegistered);

    Status status() const override;
    // Enabled, or waiting for approval when the service asks for it; a helper
    // that is missing cannot be registered.
    void registerItem() override;
    // Not registered afterwards, whatever the status was before (a missing
    // helper stays missing).
    void unregisterItem() override;
    void openSettings() override;

    void setStatus(Status status);
    // The helper program goes missing, or comes back (as not registered).
    void setHelperMissing(bool missing);
    // Registrations from now on wait for the user's approval.
    void setRequiresApproval(bool needed);
    // The user allows the waiting registration.
    void approve();
    // The next calls fail with these texts, one each, in order; the status
    // stays as it was.
    void failRegister(std::string description);
    void failUnregister(std::string description);

    std::vector<Call> calls() const;
    int count(Call call) const;

private:
    mutable std::mutex m_mutex;
    Status m_status;
    bool m_helperMissing = false;
    bool m_requiresApproval = false;
    std::deque<std::string> m_registerFailures;
    std::deque<std::string> m_unregisterFailures;
    std::vector<Call> m_calls;
};

} // namespace Platform
