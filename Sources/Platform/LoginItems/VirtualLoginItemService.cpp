/*
 * Scripts a login-item service for tests. One mutex guards the status, the queued failures and the
 * call log, so each method reads and changes them in a single step. Register and unregister first
 * record the call, then throw a queued failure if there is one, and only after that change the
 * status.
 */
#include "Platform/LoginItems/VirtualLoginItemService.h"

#include <algorithm>

namespace Platform {

VirtualLoginItemService::VirtualLoginItemService(Status status)
    : m_status(status)
    , m_helperMissing(status == Status::notFound)
{
}

LoginItemService::Status VirtualLoginItemService::status() const
{
    std::lock_guard lock(m_mutex);
    return m_status;
}

void VirtualLoginItemService::registerItem()
{
    std::lock_guard lock(m_mutex);
    // Recorded before any failure is thrown, so a failing call still shows in calls() and count().
    m_calls.push_back(Call::registerItem);
    if (!m_registerFailures.empty()) {
        const std::string description = m_registerFailures.front();
        m_registerFailures.pop_front();
        throw LoginItemError(description);
    }
    // A queued failure comes before a missing helper: after failRegister("x") on a missing helper,
    // the first call throws "x" and the second throws the missing-helper text.
    if (m_helperMissing)
        throw LoginItemError("The launch helper could not be found.");
    m_status = m_requiresApproval ? Status::requiresApproval : Status::enabled;
}

void VirtualLoginItemService::unregisterItem()
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back(Call::unregisterItem);
    if (!m_unregisterFailures.empty()) {
        const std::string description = m_unregisterFailures.front();
        m_unregisterFailures.pop_front();
        throw LoginItemError(description);
    }
    // With the helper missing the status stays notFound.
    if (!m_helperMissing)
        m_status = Status::notRegistered;
}

void VirtualLoginItemService::openSettings()
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back(Call::openSettings);
}

void VirtualLoginItemService::setStatus(Status status)
{
    std::lock_guard lock(m_mutex);
    m_status = status;
    // Setting any status other than notFound brings the helper back.
    m_helperMissing = status == Status::notFound;
}

void VirtualLoginItemService::setHelperMissing(bool missing)
{
    std::lock_guard lock(m_mutex);
    m_helperMissing = missing;
    m_status = missing ? Status::notFound : Status::notRegistered;
}

void VirtualLoginItemService::setRequiresApproval(bool needed)
{
    std::lock_guard lock(m_mutex);
    m_requiresApproval = needed;
}

void VirtualLoginItemService::approve()
{
    std::lock_guard lock(m_mutex);
    // Only a registration waiting for approval becomes enabled; any other status is left alone.
    if (m_status == Status::requiresApproval)
        m_status = Status::enabled;
}

void VirtualLoginItemService::failRegister(std::string description)
{
    std::lock_guard lock(m_mutex);
    m_registerFailures.push_back(std::move(description));
}

void VirtualLoginItemService::failUnregister(std::string description)
{
    std::lock_guard lock(m_mutex);
    m_unregisterFailures.push_back(std::move(description));
}

std::vector<VirtualLoginItemService::Call> VirtualLoginItemService::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

int VirtualLoginItemService::count(Call call) const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(std::count(m_calls.begin(), m_calls.end(), call));
}

} // namespace Platform
