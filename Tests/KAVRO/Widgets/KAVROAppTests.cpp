/*
 * Drives a KAVROApp against a virtual USB bus whose phone holds files, with virtual open panels
 * and a virtual login item service installed through ScopedCurrent members. The fixture builds the
 * app with an AutoOpen factory. On teardown it cancels transfers, waits for them to stop and
 * finishes back-end work before it destroys the app. The tests cover the menus and their keys,
 * item enablement that follows the model, and an auto-open toggle that shows the login item
 * service's answer. They also check that every way of ending leaves the event loop with 0 and
 * closes the device session, and that the built program runs once per user.
 */
#include "Support/QtPrinters.h"

#include "KAVRO/App/AppLifecycle.h"
#include "KAVRO/App/AutoOpen.h"
#include "KAVRO/App/MemoryTextDefaults.h"
#include "KAVRO/Device/DeviceModel.h"
#include "KAVRO/Transfers/TransferManager.h"
#include "KAVRO/Widgets/BrowserWindow.h"
#include "KAVRO/Widgets/FileTable.h"
#include "KAVRO/Widgets/KAVROApp.h"
#include "KAVRO/Widgets/TransferSheet.h"

#include "Platform/LoginItems/VirtualLoginItemService.h"
#include "Platform/OpenPanels/VirtualOpenPanels.h"
#include "Support/ModelFacilities.h"
#include "Support/ScopedCurrent.h"
#include "Support/BackendDrain.h"
#include "Support/SpinUntil.h"
#include "Support/VirtualFolder.h"
#include "Support/VirtualUSBBus.h"

#include <QAction>
#include <QApplication>
#include <QTimer>
#include <QGuiApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <string>

#include <unistd.h>

using namespace KAVRO;
using Call = Platform::VirtualLoginItemService::Call;

namespace {

// Each test gets a fresh phone, folder, services and app, and tears them down in a fixed order.
class App : public ::testing::Test {
public:
    App()
    {
        // The phone has items before the app exists, so the first listing is never empty;
        // showAndSettle waits for a non-empty listing. notes.txt is also the name that clashes
        // with the local notes.txt in later tests.
        bus.phone.folder.makeFolder(QStringLiteral("DCIM"));
        bus.phone.folder.write(QStringLiteral("notes.txt"), QByteArray("the phone's notes"));
        // No parent widget; the factory gives the app an AutoOpen with in-memory text defaults and
        // a helper path that is only passed along as a string.
        app = std::make_unique<KAVROApp>(nullptr, [] {
            return std::make_unique<AutoOpen>(std::make_shared<MemoryTextDefaults>(),
                                              QStringLiteral("/opt/kavro/bin/kavro-launch-helper"));
        });
    }

    ~App() override
    {
        // The app is destroyed only after no transfer runs and the back end has finished its work;
        // the final drain then delivers the events the destruction posted.
        DeviceModel& model = app->model();
        model.transfers().cancel();
        Support::spinUntil([&] { return !model.transfers().isRunning(); });
        Support::finishBackendWork(model.backend());
        app.reset();
        Support::drainEvents();
    }

    // Searches one level deep: the actions of each top-level menu, by objectName. A missing item
    // records a non-fatal failure and returns nullptr, which callers dereference directly.
    QAction* item(const char* name) const
    {
        for (QAction* menu : app->window().menuBar()->actions()) {
            for (QAction* action : menu->menu()->actions()) {
                if (action->objectName() == QLatin1String(name))
                    return action;
            }
        }
        ADD_FAILURE() << "no menu item " << name;
        return nullptr;
    }

    void showAndSettle()
    {
        // ASSERT_TRUE in a void helper returns only from the helper, so a test that calls it goes
        // on after a failure here.
        app->showWindow();
        ASSERT_TRUE(Support::spinUntil([&] {
            return app->model().phase() == DevicePhase::ready() && !app->model().items().empty();
        }));
        Support::drainEvents();
    }

    // Once a job queued now on the back end has answered, every job queued
    // before it has, and the model has taken their answers; twice, for what
    // those answers made it ask next.
    void settle()
    {
        // backend().storages() serves as the job queued last; each round waits for it and then
        // lets the model take the answers. A chain of follow-up requests longer than two needs
        // more rounds.
        for (int round = 0; round < 2; ++round) {
            runUntilDone(app->model().backend().storages());
            Support::drainEvents();
        }
    }

    Ferrolan::MTPObject listed(const QString& name) const
    {
        // Returns the first item in the current listing with that name; on a miss, a default
        // object whose handle callers still use.
        for (const Ferrolan::MTPObject& object : app->model().items()) {
            if (object.name == name)
                return object;
        }
        ADD_FAILURE() << "not listed: " << name.toStdString();
        return {};
    }

    Support::VirtualUSBBus bus;
    Support::ModelFacilities facilities;
    Platform::VirtualOpenPanels panels;
    Support::ScopedCurrent<Platform::OpenPanels> installedPanels{panels};
    Platform::VirtualLoginItemService loginItems;
    Support::ScopedCurrent<Platform::LoginItemService> installedLoginItems{loginItems};
    Support::VirtualFolder local;
    std::unique_ptr<KAVROApp> app;
};

// The menus in order, each key pressed in the window: it runs the command the
// menu names, and that command does its work.
TEST_F(App, MenusHoldTheCommandsWithTheirKeysInOrder)
{
    // One expected menu entry: the action's objectName, its text and its accepted key sequences.
    struct Item {
        const char* name;
        QString text;
        QStringList keys; // the menu shows the first
    };
    struct Menu {
        QString title;
        std::vector<Item> items; // separators have no name
    };
    // The expected menu bar. The application menu comes first, under the display name. An empty
    // name marks a separator, and an empty key list means the action has no shortcut.
    const Menu menus[] = {
        {KAVROApp::displayName(),
         {{"about", QStringLiteral("About %1").arg(KAVROApp::displayName()), {}},
          {"autoOpen", QStringLiteral("Open When a Device Is Connected"), {}},
          {"", {}, {}},
          {"quit", QStringLiteral("Quit"), {QStringLiteral("Ctrl+Q")}}}},
        {QStringLiteral("File"),
         {{"copyToDevice", QString::fromUtf8("Copy to Device\u2026"), {QStringLiteral("Ctrl+U")}},
          {"copyToComputer", QString::fromUtf8("Copy to Computer\u2026"), {QStringLiteral("Ctrl+D")}}}},
        {QStringLiteral("Go"),
         // The keys of Linux file managers, then the earlier ones.
         {{"back", QStringLiteral("Back"), {QStringLiteral("Alt+Left"), QStringLiteral("Ctrl+[")}},
          {"forward", QStringLiteral("Forward"), {QStringLiteral("Alt+Right"), QStringLiteral("Ctrl+]")}},
          {"enclosingFolder", QStringLiteral("Enclosing Folder"), {QStringLiteral("Alt+Up"), QStringLiteral("Ctrl+Up")}},
          {"", {}, {}},
          {"refresh", QStringLiteral("Refresh"), {QStringLiteral("Ctrl+R"), QStringLiteral("F5")}}}},
    };
    const QList<QAction*> bar = app->window().menuBar()->actions();
    ASSERT_EQ(bar.size(), static_cast<qsizetype>(std::size(menus)));
    for (std::size_t m = 0; m < std::size(menus); ++m) {
        const Menu& menu = menus[m];
        EXPECT_EQ(bar[m]->text(), menu.title);
        const QList<QAction*> actions = bar[m]->menu()->actions();
        ASSERT_EQ(actions.size(), static_cast<qsizetype>(menu.items.size())) << menu.title.toStdString();
        for (std::size_t i = 0; i < menu.items.size(); ++i) {
            const Item& expected = menu.items[i];
            QAction* action = actions[i];
            // Separators have only their position checked.
            if (*expected.name == '\0') {
                EXPECT_TRUE(action->isSeparator()) << menu.title.toStdString() << " " << i;
                continue;
            }
            EXPECT_EQ(action->objectName(), QLatin1String(expected.name));
            EXPECT_EQ(action->text(), expected.text);
            // value(0) of an empty list is an empty string, which is what PortableText gives for
            // an action without a shortcut, so About and the toggle are checked too.
            EXPECT_EQ(action->shortcut().toString(QKeySequence::PortableText), expected.keys.value(0)) << expected.name;
        }
    }
    // The toggle must be checkable, so that its checked state can show whether the app opens on
    // connect.
    EXPECT_TRUE(item("autoOpen")->isCheckable());

    // Where the keys are pressed: in DCIM/Camera with its photo selected,
    // come there from the root and left for Music, so that Back, Forward and
    // Enclosing Folder each lead somewhere else.
    bus.phone.folder.makeFolder(QStringLiteral("DCIM/Camera"));
    bus.phone.folder.write(QStringLiteral("DCIM/Camera/photo.jpg"), QByteArray("a photo"));
    bus.phone.folder.makeFolder(QStringLiteral("Music"));
    showAndSettle();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app->window()));
    DeviceModel& model = app->model();
    const Location root = model.location();
    // Music is taken from the root's listing and Camera from DCIM's listing, each while that
    // folder is shown.
    const Location music = root.child(listed(QStringLiteral("Music")));
    model.go(root.child(listed(QStringLiteral("DCIM"))), true);
    settle();
    const Location camera = model.location().child(listed(QStringLiteral("Camera")));
    // Goes through root, Camera and Music, then back once. This leaves Camera shown, the root one
    // step back and Music one step forward, with photo.jpg selected.
    const auto placeThere = [&] {
        for (const Location& place : {root, camera, music}) {
            model.go(place, true);
            settle();
        }
        model.goBack();
        settle();
        model.setSelection({listed(QStringLiteral("photo.jpg")).handle});
        Support::drainEvents();
    };
    // The shown path as folder names joined by '/', empty at the root.
    const auto shownFolder = [&] {
        QStringList names;
        for (const Ferrolan::MTPObject& folder : model.location().trail)
            names.append(folder.name);
        return names.join(QLatin1Char('/'));
    };
    const auto lists = [&](const QString& name) {
        const std::vector<Ferrolan::MTPObject>& items = model.items();
        return std::any_of(items.begin(), items.end(), [&](const Ferrolan::MTPObject& object) { return object.name == name; });
    };
    std::size_t panelsBefore = 0;
    QString written;
    // Each command with a key and a check that its work was done. The two copy commands must add
    // exactly one panel request, one that allows files and one that does not. Back must lead to
    // the root, Forward to Music and Enclosing Folder to DCIM. Refresh must list the file written
    // behind the model's back.
    const std::map<std::string, std::function<bool()>> doings = {
        {"copyToDevice",
         [&] { return panels.requests().size() == panelsBefore + 1 && panels.requests().back().canChooseFiles; }},
        {"copyToComputer",
         [&] { return panels.requests().size() == panelsBefore + 1 && !panels.requests().back().canChooseFiles; }},
        {"back", [&] { return shownFolder().isEmpty(); }},
        {"forward", [&] { return shownFolder() == QStringLiteral("Music"); }},
        {"enclosingFolder", [&] { return shownFolder() == QStringLiteral("DCIM"); }},
        {"refresh", [&] { return lists(written); }},
    };

    // A spy on every named action, About and the toggle included, so a key that fires the wrong
    // command is seen.
    std::map<std::string, std::unique_ptr<QSignalSpy>> triggered;
    for (const Menu& menu : menus) {
        for (const Item& entry : menu.items) {
            if (*entry.name != '\0')
                triggered[entry.name] = std::make_unique<QSignalSpy>(item(entry.name), &QAction::triggered);
        }
    }
    // Which commands a key ran, and how often.
    const auto ran = [&] {
        // Returns only the commands that fired, with their counts, and clears every spy, so
        // calling it also resets the tally.
        std::map<std::string, int> counts;
        for (const auto& [name, spy] : triggered) {
            if (spy->count() > 0)
                counts[name] = static_cast<int>(spy->count());
            spy->clear();
        }
        return counts;
    };

    int pressed = 0;
    for (const Menu& menu : menus) {
        for (const Item& entry : menu.items) {
            // Quit ends the event loop; it is pressed last, in one.
            if (entry.keys.isEmpty() || std::string(entry.name) == "quit")
                continue;
            for (const QString& key : entry.keys) {
                SCOPED_TRACE(key.toStdString());
                placeThere();
                ASSERT_EQ(shownFolder(), QStringLiteral("DCIM/Camera"));
                // Each press writes a new name, new1.jpg, new2.jpg and so on, so Refresh can pass
                // only if the listing was reread after this press.
                written = QStringLiteral("new%1.jpg").arg(++pressed);
                bus.phone.folder.write(QStringLiteral("DCIM/Camera/") + written, QByteArray("new"));
                // The panel checks compare against this count, so only a request made by this
                // press counts.
                panelsBefore = panels.requests().size();
                ran();

                QTest::keySequence(&app->window(), QKeySequence(key));
                settle();
                // Exactly one command must run, and only once; a key bound to two actions would
                // fail here.
                EXPECT_EQ(ran(), (std::map<std::string, int>{{entry.name, 1}}));
                EXPECT_TRUE(Support::spinUntil(doings.at(entry.name), 5)) << entry.name << " did not do its work";
            }
        }
    }
    // Two keys for each of the four Go commands and one key for each of the two File commands: 8 +
    // 2 = 10.
    EXPECT_EQ(pressed, 10) << "every key but Quit's was pressed";

    // The Ctrl+Q press is sent from inside exec by a zero-interval timer. The guard exits with 1
    // after 10000 ms, so a Quit that never fires fails the test instead of hanging it.
    QTimer press;
    press.setSingleShot(true);
    QObject::connect(&press, &QTimer::timeout, &app->window(),
                     [this] { QTest::keySequence(&app->window(), QKeySequence(QStringLiteral("Ctrl+Q"))); });
    press.start(0);
    QTimer giveUp;
    giveUp.setSingleShot(true);
    QObject::connect(&giveUp, &QTimer::timeout, &app->window(), [] { QCoreApplication::exit(1); });
    giveUp.start(10000);
    EXPECT_EQ(QApplication::exec(), 0) << "Ctrl+Q did not end the app";
    EXPECT_EQ(ran(), (std::map<std::string, int>{{"quit", 1}}));
}

TEST_F(App, MenuCommandsFollowTheModelAndStayUsableWhileABatchRuns)
{
    // Checked before the window is shown: copying to the device and Refresh start enabled, while
    // the commands that need a selection or history start disabled.
    const auto enabled = [&](const char* name) { return item(name)->isEnabled(); };
    EXPECT_TRUE(enabled("copyToDevice")) << "even without a device";
    EXPECT_TRUE(enabled("refresh"));
    EXPECT_FALSE(enabled("copyToComputer") || enabled("back") || enabled("forward") || enabled("enclosingFolder"));

    showAndSettle();
    DeviceModel& model = app->model();
    model.go(model.location().child(listed(QStringLiteral("DCIM"))), true);
    settle();
    ASSERT_EQ(model.location().trail.size(), 1u);
    // After going into DCIM, Back and Enclosing Folder are enabled. Each step below triggers a
    // command and checks the new trail length and what became enabled.
    EXPECT_TRUE(enabled("back") && enabled("enclosingFolder"));
    item("enclosingFolder")->trigger();
    settle();
    EXPECT_TRUE(model.location().trail.empty());
    EXPECT_FALSE(enabled("enclosingFolder"));
    item("back")->trigger();
    settle();
    EXPECT_EQ(model.location().trail.size(), 1u);
    EXPECT_TRUE(enabled("forward"));
    item("forward")->trigger();
    settle();
    EXPECT_TRUE(model.location().trail.empty());

    // Copy to Device asks for files and uploads them; a clash keeps the batch running.
    local.write(QStringLiteral("notes.txt"), "other notes");
    // The virtual panel will answer the next request with the local notes.txt, which clashes with
    // the phone's notes.txt.
    panels.chooseNext({QFile::encodeName(local.absolute(QStringLiteral("notes.txt"))).toStdString()});
    item("copyToDevice")->trigger();
    ASSERT_EQ(panels.requests().size(), 1u);
    // The upload now waits on the clash, so the batch counts as running for the checks below.
    ASSERT_TRUE(Support::spinUntil([&] { return model.transfers().pendingConflict() != nullptr; }));
    model.setSelection({listed(QStringLiteral("notes.txt")).handle});
    Support::drainEvents();
    EXPECT_TRUE(enabled("copyToDevice") && enabled("copyToComputer"));
    // The toolbar button of the same name is disabled while the batch runs, whereas the menu item
    // stays enabled.
    EXPECT_FALSE(app->window().findChild<QToolButton*>(QStringLiteral("copyToComputer"))->isEnabled());

    item("copyToComputer")->trigger();
    EXPECT_EQ(panels.requests().size(), 2u) << "the panel shows; the engine drops what it asks for";
    // Skipping the clash ends the batch; the phone's file must be left as it was.
    model.transfers().pendingConflict()->respond(ConflictDecision::skip);
    ASSERT_TRUE(Support::spinUntil([&] { return !model.transfers().isRunning(); }));
    Support::drainEvents();
    EXPECT_EQ(bus.phone.folder.read(QStringLiteral("notes.txt")), QByteArray("the phone's notes"));
}

TEST_F(App, TheOpenOnConnectToggleShowsTheServicesAnswer)
{
    QAction* toggle = item("autoOpen");
    EXPECT_FALSE(toggle->isChecked());

    // The first trigger registers once and checks the toggle.
    toggle->trigger();
    EXPECT_EQ(loginItems.count(Call::registerItem), 1);
    EXPECT_TRUE(toggle->isChecked());

    // A registration the system refuses leaves the toggle off.
    toggle->trigger();
    // Unchecking turns it off, and a refused registration leaves it off even though register was
    // called a second time.
    EXPECT_FALSE(toggle->isChecked());
    loginItems.failRegister("not allowed");
    toggle->trigger();
    EXPECT_EQ(loginItems.count(Call::registerItem), 2);
    EXPECT_FALSE(toggle->isChecked());

    // Turned on elsewhere; seen when the app next becomes active.
    loginItems.setStatus(Platform::LoginItemService::Status::enabled);
    EXPECT_FALSE(toggle->isChecked());
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_FALSE(toggle->isChecked());
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(toggle->isChecked());
}

TEST_F(App, WithoutTheUdevRuleTheToggleSaysWhatToRunAndTurnsOffAgain)
{
    QAction* toggle = item("autoOpen");
    // With approval required, registering leaves the service's status at requiresApproval.
    loginItems.setRequiresApproval(true);
    toggle->trigger();
    Support::drainEvents();
    EXPECT_EQ(loginItems.status(), Platform::LoginItemService::Status::requiresApproval);
    EXPECT_TRUE(toggle->isChecked()) << "registered, waiting for the rule";
    // The explanation is a QMessageBox found by its objectName under the window, and it must name
    // the udev rule.
    auto* explanation = app->window().findChild<QMessageBox*>(QStringLiteral("autoOpenApproval"));
    ASSERT_NE(explanation, nullptr) << "turning it on without the rule told the user nothing";
    EXPECT_TRUE(explanation->isVisible());
    EXPECT_TRUE(explanation->text().contains(QStringLiteral("udev rule")));
    explanation->close();
    Support::drainEvents();

    // Unchecking removes the registration even though it never got enabled.
    toggle->trigger();
    EXPECT_EQ(loginItems.count(Call::unregisterItem), 2) << "one before registering, one to turn off";
    EXPECT_EQ(loginItems.status(), Platform::LoginItemService::Status::notRegistered);
    EXPECT_FALSE(toggle->isChecked());
}

// A named way of ending the app, run against the fixture from inside the event loop.
struct Ending {
    const char* name;
    std::function<void(App&)> act;
};

// gtest prints a parameter with PrintTo, so failures show the ending's name.
void PrintTo(const Ending& ending, std::ostream* out)
{
    *out << ending.name;
}

class AppEnding : public App, public ::testing::WithParamInterface<Ending> {
public:
    // Triggers Quit directly, without going through any key.
    static void quitFromTheMenu(App& test) { test.item("quit")->trigger(); }

    // Ctrl+Q as the window system hands it over: to the window that has the
    // keyboard, with the focus on `focus` (a widget of that window) when one is given.
    static void pressQuitIn(QWidget* window, QWidget* focus = nullptr)
    {
        window->activateWindow();
        // A window counts as active while a dialog over it has the keyboard: the window itself is waited for.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == window->windowHandle(); }));
        if (focus) {
            focus->setFocus(Qt::MouseFocusReason);
            ASSERT_EQ(QApplication::focusWidget(), focus);
        }
        // Sent to the window handle rather than a widget, so the key takes the route a real key
        // takes through the window system.
        QTest::keyClick(window->windowHandle(), Qt::Key_Q, Qt::ControlModifier);
    }
    // The first TransferSheet under the window, or null when none is shown.
    static TransferSheet* sheet(App& test) { return test.app->window().findChild<TransferSheet*>(); }
    // The sheet blocks the window and its menu bar; the key reaches Quit from
    // either window, as after a click on it.
    static void pressQuitInTheSheet(App& test)
    {
        // The key is pressed in the sheet itself, with the focus on its replace button.
        pressQuitIn(sheet(test), sheet(test)->findChild<QPushButton*>(QStringLiteral("replace")));
    }
    static void pressQuitInTheWindowUnderTheSheet(App& test)
    {
        ASSERT_TRUE(sheet(test)->isVisible());
        // The key is pressed in the main window under the sheet, with the focus on the file table.
        pressQuitIn(&test.app->window(), test.app->window().findChild<FileTable*>());
    }
    static void pressQuitInTheSearchFieldUnderTheSheet(App& test)
    {
        ASSERT_TRUE(sheet(test)->isVisible());
        // The key is pressed in the main window under the sheet, with the focus on the search
        // field.
        pressQuitIn(&test.app->window(), test.app->window().findChild<QLineEdit*>(QStringLiteral("search")));
    }
};

// A batch waiting on a name clash keeps the transfer sheet up, which refuses
// to close; the app ends all the same, and closes the device on its way out.
TEST_P(AppEnding, EndsTheEventLoopAndRunsTheTerminationHookWhileABatchRuns)
{
    showAndSettle();
    local.write(QStringLiteral("notes.txt"), "other notes");
    // Hands the window the local notes.txt, which clashes with the phone's notes.txt and leaves
    // the batch waiting on a conflict.
    app->window().accept({QUrl::fromLocalFile(local.absolute(QStringLiteral("notes.txt")))}, std::nullopt);
    ASSERT_TRUE(Support::spinUntil([&] { return app->model().transfers().pendingConflict() != nullptr; }));
    Support::drainEvents();
    ASSERT_TRUE(bus.phone.device->sessionOpen());

    QTimer act;
    act.setSingleShot(true);
    // The ending runs from inside exec, from a zero-interval timer. The guard exits with 1, so an
    // ending that does not end the loop shows up as a nonzero result.
    QObject::connect(&act, &QTimer::timeout, [this] { GetParam().act(*this); });
    act.start(0);
    QTimer giveUp;
    giveUp.setSingleShot(true);
    QObject::connect(&giveUp, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    giveUp.start(10000);
    EXPECT_EQ(QApplication::exec(), 0) << "nothing vetoed the end";
    EXPECT_FALSE(bus.phone.device->sessionOpen()) << "the termination hook closed the session";
}

// Each case is named after its Ending. The two signals are raised in this process, and the app
// must still leave exec with 0 and close the session.
INSTANTIATE_TEST_SUITE_P(Ways, AppEnding,
                         ::testing::Values(Ending{"QuitInTheMenu", &AppEnding::quitFromTheMenu},
                                           Ending{"QuitKeyInTheSheet", &AppEnding::pressQuitInTheSheet},
                                           Ending{"QuitKeyInTheWindowUnderTheSheet",
                                                  &AppEnding::pressQuitInTheWindowUnderTheSheet},
                                           Ending{"QuitKeyInTheSearchFieldUnderTheSheet",
                                                  &AppEnding::pressQuitInTheSearchFieldUnderTheSheet},
                                           Ending{"SIGTERM", [](App&) { std::raise(SIGTERM); }},
                                           Ending{"SIGINT", [](App&) { std::raise(SIGINT); }}),
                         [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

// The program itself, in a home of its own, against a virtual phone.
class Program : public ::testing::Test {
protected:
    // Runs the kavro built next to the tests, with an offscreen platform and HOME, config, runtime
    // and temporary folders all inside a temporary home. The virtual device is the home's phone
    // folder. Both processes get the same environment, so they share one runtime folder and socket
    // path.
    Program()
    {
        program = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kavro"));
        QDir(home.path()).mkpath(QStringLiteral("phone"));
        QDir(home.path()).mkpath(QStringLiteral("tmp"));
        QDir(home.path()).mkpath(QStringLiteral("run"));
        // Owner-only access, the mode the XDG base directory spec asks of a runtime directory.
        QFile::setPermissions(home.filePath(QStringLiteral("run")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
        environment.insert(QStringLiteral("TMPDIR"), home.filePath(QStringLiteral("tmp")));
        environment.insert(QStringLiteral("KAVRO_VIRTUAL_DEVICE"), home.filePath(QStringLiteral("phone")));
        // Removed so that a value in the outer environment does not reach the program.
        environment.remove(QStringLiteral("KAVRO_VIRTUAL_PROFILE"));
        first.setProcessEnvironment(environment);
        second.setProcessEnvironment(environment);
    }

    ~Program() override
    {
        // Kills any process a failed test left running, so none outlives the temporary home.
        for (QProcess* process : {&first, &second}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished();
            }
        }
    }

    QString socket() const { return home.filePath(QStringLiteral("run/kavro.socket")); }

    QString program;
    QTemporaryDir home;
    QProcess first;
    QProcess second;
};

TEST_F(Program, RunsOncePerUserAndEndsOnSIGTERM)
{
    if (!QFileInfo(program).isExecutable())
        GTEST_SKIP() << "kavro is not built next to the tests";

    first.start(program, {});
    ASSERT_TRUE(first.waitForStarted());
    // The socket appearing under the runtime folder is taken as the sign that the first instance
    // is up.
    ASSERT_TRUE(Support::spinUntil([&] { return QFileInfo::exists(socket()); }, 30));

    second.start(program, {});
    // A second instance for the same user must exit normally with 0 while the first goes on.
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first.state(), QProcess::Running) << "the first one goes on";

    // On Unix, terminate sends SIGTERM; the program must then exit normally with 0.
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(30000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit) << "SIGTERM ends it through Quit";
    EXPECT_EQ(first.exitCode(), 0);
}

} // namespace
