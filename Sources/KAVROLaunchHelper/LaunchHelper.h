#pragma once

#include "Platform/Clock/Clock.h"
#include "Platform/USB/USBRegistry.h"

#include <QLoggingCategory>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace KAVROLaunchHelper {

// What the launch helper does between its start and its exit: for each
// matched USB interface it checks that the interface is an MTP interface and,
// if so, opens the app, once; it ends 12 seconds after its last event (or
// after its start, when none comes).
//
// Main thread only. Time, the USB registry, the match events and the opening
// of the app come from the current platform facilities, as current when they
// are used. Logs in the category "LaunchHelper".
class LaunchHelper : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds idleTime{12};
    // An interface may show up before the kernel has read its name.
    static constexpr std::chrono::seconds retryDelay{1};
    static constexpr const char* appProgramName = "kavro";

    // Ends the process with the status given.
    using Exit = std::function<void(int status)>;

    // Opens the app program at `appPath`.
    LaunchHelper(QString appPath, Exit exit, QObject* parent = nullptr);
    ~LaunchHelper() override;

    // Takes the events, the ones that caused the start first, and arms the idle exit.
    void start();

    // Re-arms the idle exit.
    void exitWhenIdle();
    // Looks at the interface of that registry ID; with `retry`, an interface
    // without a name yet is looked at once more a little later.
    void examine(std::uint64_t registryID, bool retry);
    // Asks for the app to be opened, unless a request is outstanding or has succeeded.
    void openKAVRO();

    const QString& appPath() const { return m_appPath; }
    bool isOpened() const { return m_opened; }

    // The app program that sits beside the helper program, the helper's
    // symbolic links resolved first (the program in build/bin may be a link).
    static QString appPathBeside(const QString& helperProgram);
    static const QLoggingCategory& log();

private:
    void handle(std::uint64_t registryID);
    static std::optional<Platform::USBEntry> lookUp(std::uint64_t registryID);

    QString m_appPath;
    Exit m_exit;
    bool m_opened = false;
    std::unique_ptr<Platform::Clock::Timer> m_idleExit;
    std::vector<std::unique_ptr<Platform::Clock::Timer>> m_retries;
};

} // namespace KAVROLaunchHelper
