#pragma once

#include "Platform/Applications/RunningApplications.h"

#include <mutex>

namespace Platform {

// Running applications that tests and demos set. Safe from several threads.
class VirtualRunningApplications final : public RunningApplications {
public:
    std::vector<Application> applications() const override;

    void set(std::vector<Application> applications);
    void add(Application application);
    void remove(std::int32_t pid);

private:
    mutable std::mutex m_mutex;
    std::vector<Application> m_applications;
};

} // namespace Platform
