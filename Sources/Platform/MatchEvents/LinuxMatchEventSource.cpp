/*
 * Turns the sysfs interface names the helper was started with into match events. start queues one
 * call per name on the application's event loop, and each call looks its name up in the USB
 * registry when it is delivered.
 */
#include "Platform/MatchEvents/LinuxMatchEventSource.h"

#include "Platform/USB/USBRegistry.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace Platform {

LinuxMatchEventSource::LinuxMatchEventSource(std::vector<std::string> interfaceNames)
    : m_interfaceNames(std::move(interfaceNames))
{
}

void LinuxMatchEventSource::start(Handler handler)
{
    for (const std::string& name : m_interfaceNames) {
        // Queued rather than called directly, so no handler runs inside start and each runs on the
        // main thread once the loop turns.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handler, name] { handler(registryID(name)); }, Qt::QueuedConnection);
    }
}

std::uint64_t LinuxMatchEventSource::registryID(const std::string& interfaceName)
{
    for (const USBEntry& entry : USBRegistry::current().interfaces()) {
        if (entry.path == interfaceName)
            return entry.registryID;
    }
    return 0;
}

} // namespace Platform
