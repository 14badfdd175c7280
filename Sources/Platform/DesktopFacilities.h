#pragma once

#include <memory>

namespace Platform {

class Clock;
class FileTypes;
class RunningApplications;
class StateFiles;
class UserDefaults;

// Installs the Linux clock, running applications, user defaults, file types
// and state files as the current ones for as long as it lives (the ones
// current before come back after). The app and the self-test make one at
// start-up, beside their PlatformEnvironment.
class DesktopFacilities {
public:
    DesktopFacilities();
    ~DesktopFacilities();

    DesktopFacilities(const DesktopFacilities&) = delete;
    DesktopFacilities& operator=(const DesktopFacilities&) = delete;

private:
    std::unique_ptr<Clock> m_clock;
    std::unique_ptr<RunningApplications> m_applications;
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<FileTypes> m_fileTypes;
    std::unique_ptr<StateFiles> m_stateFiles;
    Clock* m_previousClock = nullptr;
    RunningApplications* m_previousApplications = nullptr;
    UserDefaults* m_previousDefaults = nullptr;
    FileTypes* m_previousFileTypes = nullptr;
    StateFiles* m_previousStateFiles = nullptr;
};

} // namespace Platform
