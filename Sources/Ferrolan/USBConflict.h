#pragma once

#include "Ferrolan/USBHolder.h"
#include "Platform/USB/USBRegistry.h"

#include <QString>

#include <optional>
#include <set>
#include <vector>

// Which processes hold a USB interface, and whom to name to the user for it.
// Synchronous, stateless, and nothing here throws: what cannot be read is left out.
namespace Ferrolan::USBConflict {

using Ferrolan::cameraDaemon;

// Bundle identifiers of applications known to work through the camera daemon.
const std::set<QString>& cameraClients();

// Whom to name when a device is busy.
class Culprits {
public:
    enum class Kind {
        apps,                // name these holders
        unknownCameraClient, // the camera daemon holds the device for an application that cannot be told
    };

    static Culprits apps(std::vector<USBHolder> holders);
    static Culprits unknownCameraClient();

    Kind kind() const { return m_kind; }
    const std::vector<USBHolder>& holders() const { return m_holders; } // empty for unknownCameraClient

    friend bool operator==(const Culprits&, const Culprits&) = default;

private:
    Culprits(Kind kind, std::vector<USBHolder> holders);

    Kind m_kind;
    std::vector<USBHolder> m_holders;
};

// The processes holding the USB interface `entry` of the current registry,
// this process excepted. Clients that the registry records on the interface
// itself win. Without them, the holders of the whole device count: its
// recorded clients, then the processes that have its device node open (the
// current process table), without any named "adb", which holds the device
// for another interface.
std::vector<USBHolder> holders(const Platform::USBEntry& entry);

// A client creator record, "pid " + decimal number + ", " + process name;
// none when the text does not read that way. Only the first comma splits, so
// a name may contain commas.
std::optional<USBHolder> parse(const QString& text);

// Whom to name for these holders. The camera daemon is replaced by the
// running applications known to use it; unknownCameraClient when it stands
// alone and none of them runs.
Culprits culprits(const std::vector<USBHolder>& holders, const std::vector<RunningApp>& running);

} // namespace Ferrolan::USBConflict
