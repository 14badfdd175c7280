#pragma once

#include <QObject>

#include <functional>

namespace KAVRO {

// Hears that the app is about to quit and runs the process-wide termination
// hook, through which the device model, which knows the device, closes it.
class AppLifecycle : public QObject {
public:
    using Hook = std::function<void()>;

    // Runs applicationWillTerminate when the application object announces
    // that it is about to quit.
    explicit AppLifecycle(QObject* parent = nullptr);

    // The termination hook; absent at first. Setting one releases the one
    // before. Any thread.
    static void setTeardown(Hook hook);
    static Hook teardown();

    // Calls the hook, if one is set, and returns when it returns.
    void applicationWillTerminate();
};

} // namespace KAVRO
