#include "KAVRO/App/AutoOpen.h"
#include "KAVRO/SelfTest/SelfTest.h"
#include "KAVRO/SelfTest/SelfTestOptions.h"
#include "KAVRO/SelfTest/SelfTestReport.h"
#include "KAVRO/Widgets/KAVROApp.h"
#include "KAVRO/Widgets/SingleInstance.h"

#include "Platform/CodeSigning/LinuxCodeSigning.h"
#include "Platform/DesktopFacilities.h"
#include "Platform/LoginItems/LinuxLoginItemService.h"
#include "Platform/OpenPanels/LinuxOpenPanelsWidgets.h"
#include "VirtualPhone/PlatformEnvironment.h"

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>

#include <cstring>
#include <memory>

namespace {

const QString applicationName = QStringLiteral("KAVRO");

// The installed icon's pictures, built into the program so that the window has
// its icon wherever the program runs from.
QIcon windowIcon()
{
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icon/%1.png").arg(size), QSize(size, size));
    return icon;
}

// No window, so no display is needed: the self-test runs on the bare event loop.
int runSelfTest(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(applicationName);
    const Platform::PlatformEnvironment environment;
    const Platform::DesktopFacilities facilities;

    KAVRO::SelfTest::Settings settings;
    settings.arguments = QCoreApplication::arguments();
    KAVRO::SelfTestReport report;
    return KAVRO::SelfTest::run(settings, report);
}

int runApp(int argc, char** argv)
{
    QApplication application(argc, argv);
    QCoreApplication::setApplicationName(applicationName);
    QCoreApplication::setApplicationVersion(QStringLiteral(KAVRO_VERSION));
    // The window manager finds the desktop entry, and with it the icon, by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral(KAVRO_APP_ID));
    QApplication::setWindowIcon(windowIcon());

    // Before anything touches the device: a second start only brings the
    // first one's window forward.
    auto instance = std::make_unique<KAVRO::SingleInstance>();
    if (instance->handOver())
        return 0;
    instance->listen();

    const Platform::PlatformEnvironment environment;
    const Platform::DesktopFacilities facilities;
    Platform::LinuxCodeSigning signing;
    Platform::LinuxLoginItemService loginItems(Platform::LinuxLoginItemService::Configuration::forHelper(
        KAVRO::AutoOpen::defaultHelperPath().toStdString()));
    Platform::LinuxOpenPanels panels;
    Platform::CodeSigning::setCurrent(&signing);
    Platform::LoginItemService::setCurrent(&loginItems);
    Platform::OpenPanels::setCurrent(&panels);

    // Kept for the life of the process and never destroyed: by the time the
    // event loop has ended the termination hook has closed the device, and
    // waiting for a back end that a silent device still holds would keep a
    // quitting app from ending.
    auto* app = new KAVRO::KAVROApp(std::move(instance));
    app->showWindow();
    const int status = application.exec();

    Platform::OpenPanels::setCurrent(nullptr);
    Platform::LoginItemService::setCurrent(nullptr);
    Platform::CodeSigning::setCurrent(nullptr);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    // Anywhere among the arguments, the program path included; only the whole
    // argument, exactly.
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--self-test") == 0)
            return runSelfTest(argc, argv);
    }
    return runApp(argc, argv);
}
