#include "Platform/DesktopFacilities.h"

#include "Platform/Applications/LinuxRunningApplications.h"
#include "Platform/Clock/LinuxClock.h"
#include "Platform/Defaults/LinuxUserDefaults.h"
#include "Platform/FileTypes/LinuxFileTypes.h"
#include "Platform/StateFiles/LinuxStateFiles.h"

namespace Platform {

// All five objects are built before any is installed, so no current() ever points at a half-made
// one.
DesktopFacilities::DesktopFacilities()
    : m_clock(std::make_unique<LinuxClock>())
    , m_applications(std::make_unique<LinuxRunningApplications>())
    , m_defaults(std::make_unique<LinuxUserDefaults>())
    , m_fileTypes(std::make_unique<LinuxFileTypes>())
    , m_stateFiles(std::make_unique<LinuxStateFiles>())
{
    // Each setCurrent returns what was current before, kept so the destructor can put it back.
    m_previousClock = Clock::setCurrent(m_clock.get());
    m_previousApplications = RunningApplications::setCurrent(m_applications.get());
    m_previousDefaults = UserDefaults::setCurrent(m_defaults.get());
    m_previousFileTypes = FileTypes::setCurrent(m_fileTypes.get());
    m_previousStateFiles = StateFiles::setCurrent(m_stateFiles.get());
}

DesktopFacilities::~DesktopFacilities()
{
    // Restored in reverse order inside the destructor body, which runs before the unique_ptr
    // members are destroyed, so no current() is left pointing at a freed object. Nested instances
    // unwind correctly only when destroyed in reverse order of creation.
    StateFiles::setCurrent(m_previousStateFiles);
    FileTypes::setCurrent(m_previousFileTypes);
    UserDefaults::setCurrent(m_previousDefaults);
    RunningApplications::setCurrent(m_previousApplications);
    Clock::setCurrent(m_previousClock);
}

} // namespace Platform
