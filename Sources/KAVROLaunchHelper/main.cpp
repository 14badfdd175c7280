// The launch helper: systemd starts it for a USB interface that udev matched
// (one instance per interface, the interface's sysfs name as its argument);
// it opens the app when the interface is an MTP interface and ends 12
// seconds after its last event.

#include "KAVROLaunchHelper/LaunchHelper.h"

#include "Platform/AppLaunch/LinuxAppLauncher.h"
#include "Platform/Clock/LinuxClock.h"
#include "Platform/MatchEvents/LinuxMatchEventSource.h"
#include "Platform/USB/LinuxUSBRegistry.h"

#include <QCoreApplication>
#include <QStringList>

#include <string>
#include <vector>

using KAVROLaunchHelper::LaunchHelper;

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);

    std::vector<std::string> interfaceNames;
    for (const QString& argument : QCoreApplication::arguments().mid(1))
        interfaceNames.push_back(argument.toStdString());

    Platform::LinuxClock clock;
    Platform::LinuxUSBRegistry registry;
    Platform::LinuxAppLauncher launcher;
    Platform::LinuxMatchEventSource events(std::move(interfaceNames));
    Platform::Clock::setCurrent(&clock);
    Platform::USBRegistry::setCurrent(&registry);
    Platform::AppLauncher::setCurrent(&launcher);
    Platform::MatchEventSource::setCurrent(&events);

    LaunchHelper helper(LaunchHelper::appPathBeside(QCoreApplication::applicationFilePath()),
                        [](int status) { QCoreApplication::exit(status); });
    helper.start();
    const int status = QCoreApplication::exec();

    Platform::MatchEventSource::setCurrent(nullptr);
    Platform::AppLauncher::setCurrent(nullptr);
    Platform::USBRegistry::setCurrent(nullptr);
    Platform::Clock::setCurrent(nullptr);
    return status;
}
