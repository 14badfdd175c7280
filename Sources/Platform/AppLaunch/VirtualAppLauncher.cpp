/*
 * open() records the request and takes at most one queued failure text under the lock, so each
 * failNext() text answers exactly one later request.
 */
#include "Platform/AppLaunch/VirtualAppLauncher.h"

namespace Platform {

void VirtualAppLauncher::open(const std::string& app, Completion completion)
{
    std::optional<std::string> failure;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(app);
        if (!m_failures.empty()) {
            failure = std::move(m_failures.front());
            m_failures.pop_front();
        }
    }
    // Called after the lock is released, so a completion that calls failNext() or requests() does
    // not deadlock on the mutex.
    completion(std::move(failure));
}

void VirtualAppLauncher::failNext(std::string description)
{
    std::lock_guard lock(m_mutex);
    m_failures.push_back(std::move(description));
}

std::vector<std::string> VirtualAppLauncher::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

} // namespace Platform
