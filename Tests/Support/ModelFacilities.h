#pragma once

#include "Platform/Applications/VirtualRunningApplications.h"
#include "Platform/Clock/VirtualClock.h"
#include "Platform/Defaults/VirtualUserDefaults.h"
#include "Support/ScopedCurrent.h"

namespace Support {

// The virtual clock, running applications and user defaults, installed as
// the current ones for the fixture's lifetime, for tests of the device model.
struct ModelFacilities {
    Platform::VirtualClock clock;
    Platform::VirtualRunningApplications applications;
    Platform::VirtualUserDefaults defaults;

private:
    ScopedCurrent<Platform::Clock> m_clock{clock};
    ScopedCurrent<Platform::RunningApplications> m_applications{applications};
    ScopedCurrent<Platform::UserDefaults> m_defaults{defaults};
};

} // namespace Support
