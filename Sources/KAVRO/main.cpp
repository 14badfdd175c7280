#include "KAVRO/SelfTest.h"
#include "KAVRO/SelfTestOptions.h"
#include "KAVRO/SelfTestReport.h"

#include "Platform/DesktopFacilities.h"
#include "Platform/PlatformEnvironment.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    bool selfTest = false;
    for (int i = 0; i < argc; ++i)
        selfTest = selfTest || std::strcmp(argv[i], "--self-test") == 0;

    if (!selfTest) {
        std::puts("KAVRO: the window is not built yet; \"kavro --self-test\" checks an attached phone.");
        return 0;
    }

    // No window, so no display is needed: the self-test runs on the bare event loop.
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KAVRO"));
    const Platform::PlatformEnvironment environment;
    const Platform::DesktopFacilities facilities;

    KAVRO::SelfTest::Settings settings;
    settings.arguments = QCoreApplication::arguments();
    KAVRO::SelfTestReport report;
    return KAVRO::SelfTest::run(settings, report);
}
