/*
 * Keeps a test-set list of running applications behind one mutex, so the setters and
 * applications() may be called from different threads; applications() returns a copy taken under
 * the lock.
 */
#include "Platform/Applications/VirtualRunningApplications.h"

#include <algorithm>

namespace Platform {

std::vector<RunningApplications::Application> VirtualRunningApplications::applications() const
{
    std::lock_guard lock(m_mutex);
    return m_applications;
}

void VirtualRunningApplications::set(std::vector<Application> applications)
{
    std::lock_guard lock(m_mutex);
    m_applications = std::move(applications);
}

void VirtualRunningApplications::add(Application application)
{
    std::lock_guard lock(m_mutex);
    // Duplicate pids are not checked; the list keeps the order of adding.
    m_applications.push_back(std::move(application));
}

void VirtualRunningApplications::remove(std::int32_t pid)
{
    std::lock_guard lock(m_mutex);
    // Removes every entry with that pid, duplicates included; an unknown pid changes nothing.
    std::erase_if(m_applications, [pid](const Application& application) { return application.pid == pid; });
}

} // namespace Platform
