#pragma once

#include "KAVRO/Widgets/SingleInstance.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QAction;

namespace KAVRO {

class AppLifecycle;
class AutoOpen;
class BrowserWindow;
class DeviceModel;
class TerminationSignals;

// The app with its window: owns the device model and the open-on-connect
// switch for the life of the process, builds the one window and the menu
// bar, brings the window forward when the app is started again, and ends
// through the termination hook on Quit, on closing the window and on SIGTERM
// or SIGINT, even while a batch runs. Main thread only; made once, in a QApplication, never for the
// self-test.
class KAVROApp : public QObject {
    Q_OBJECT

public:
    // The application's display name, else its name, else the process's
    // name; read once, the first time it is asked for.
    static const QString& displayName();

    using AutoOpenMaker = std::function<std::unique_ptr<AutoOpen>()>;

    // `instance` is the already listening single-instance guard, if any;
    // the app keeps it and raises the window when it asks. The switch is
    // made by `makeAutoOpen`, a plain AutoOpen() when none is given.
    explicit KAVROApp(std::unique_ptr<SingleInstance> instance = {}, AutoOpenMaker makeAutoOpen = {},
                      QObject* parent = nullptr);
    ~KAVROApp() override;

    DeviceModel& model() const { return *m_model; }
    AutoOpen& autoOpen() const { return *m_autoOpen; }

    BrowserWindow& window() const { return *m_window; }
    // Shows the window (which starts the device model) and brings it forward.
    void showWindow();

private:
    void buildMenus();
    void updateMenus();
    void explainApproval();

    std::unique_ptr<AppLifecycle> m_lifecycle;
    std::unique_ptr<DeviceModel> m_model;
    std::unique_ptr<AutoOpen> m_autoOpen;
    std::unique_ptr<BrowserWindow> m_window;
    std::unique_ptr<SingleInstance> m_instance;
    std::unique_ptr<TerminationSignals> m_signals;

    QAction* m_autoOpenToggle = nullptr;
    QAction* m_copyToDevice = nullptr;
    QAction* m_copyToComputer = nullptr;
    QAction* m_back = nullptr;
    QAction* m_forward = nullptr;
    QAction* m_enclosingFolder = nullptr;
    QAction* m_refresh = nullptr;
};

} // namespace KAVRO
