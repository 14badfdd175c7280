#pragma once

#include "Platform/AppLaunch/AppLauncher.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace Platform {

// Records the apps it is asked to open and answers at once; tests make the
// next requests fail. Safe to use from several threads.
class VirtualAppLauncher final : public AppLauncher {
public:
    void open(const std::string& app, Completion completion) override;

    // The next requests fail with these texts, one each, in order.
    void failNext(std::string description);
    // Every request, failed ones included, in order.
    std::vector<std::string> requests() const;

private:
    mutable std::mutex m_mutex;
    std::deque<std::string> m_failures;
    std::vector<std::string> m_requests;
};

} // namespace Platform
