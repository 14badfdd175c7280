#pragma once

#include "Platform/AppLaunch/AppLauncher.h"

namespace Platform {

// Starts the app's program as a process of its own, detached from the caller,
// in the caller's environment (the session's display variables included).
class LinuxAppLauncher final : public AppLauncher {
public:
    void open(const std::string& app, Completion completion) override;
};

} // namespace Platform
