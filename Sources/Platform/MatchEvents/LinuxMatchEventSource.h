#pragma once

#include "Platform/MatchEvents/MatchEventSource.h"

#include <string>
#include <vector>

namespace Platform {

// systemd starts one helper per matched interface, with the interface's sysfs
// name ("1-4:1.0") as the unit's instance and so as the helper's argument.
// Each name given here is one event; it is looked up in the current USB
// registry when it is handed over, and a name the registry does not list
// makes an event without an ID.
class LinuxMatchEventSource final : public MatchEventSource {
public:
    explicit LinuxMatchEventSource(std::vector<std::string> interfaceNames);

    // Needs the application object; the events go through its event loop.
    void start(Handler handler) override;

    // The registry ID of the interface of that sysfs name, 0 when none.
    static std::uint64_t registryID(const std::string& interfaceName);

private:
    std::vector<std::string> m_interfaceNames;
};

} // namespace Platform
