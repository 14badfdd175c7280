#include "KAVRO/Widgets/KAVROApp.h"

#include "KAVRO/App/AppLifecycle.h"
#include "KAVRO/App/AutoOpen.h"
#include "KAVRO/App/TerminationSignals.h"
#include "KAVRO/Device/DeviceModel.h"
#include "KAVRO/Presenters/BrowserPresenter.h"
#include "KAVRO/Presenters/TransferActions.h"
#include "KAVRO/Transfers/DragOut.h"
#include "KAVRO/Widgets/BrowserWindow.h"
#include "KAVRO/Widgets/DialogPlacement.h"
#include "KAVRO/Widgets/SingleInstance.h"
#include "KAVRO/Widgets/TransferSheet.h"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QGridLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

namespace KAVRO {

namespace {

// Not QCoreApplication::quit(): that lets every window veto the quit, and the
// transfer sheet refuses to close while a batch runs. Ending the event loop
// still announces aboutToQuit, where the termination hook runs.
void endApp()
{
    QCoreApplication::exit(0);
}

} // namespace

const QString& KAVROApp::displayName()
{
    static const QString name = [] {
        // Qt gives the application's name when no display name was set, and
        // the program's file name when no name was set either.
        const QString shown = QGuiApplication::applicationDisplayName();
        if (!shown.isEmpty())
            return shown;
        return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    }();
    return name;
}

KAVROApp::KAVROApp(std::unique_ptr<SingleInstance> instance, AutoOpenMaker makeAutoOpen, QObject* parent)
    : QObject(parent)
    , m_lifecycle(std::make_unique<AppLifecycle>())
    , m_model(std::make_unique<DeviceModel>())
    , m_instance(std::move(instance))
{
    m_window = std::make_unique<BrowserWindow>(*m_model);
    m_window->resize(900, 560);
    m_autoOpen = makeAutoOpen ? makeAutoOpen() : std::make_unique<AutoOpen>();
    buildMenus();
    connect(&model(), &DeviceModel::changed, this, &KAVROApp::updateMenus);
    updateMenus();

    if (m_instance)
        connect(m_instance.get(), &SingleInstance::raiseRequested, this, &KAVROApp::showWindow);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            autoOpen().applicationBecameActive();
    });
    m_signals = std::make_unique<TerminationSignals>(&endApp);

    // Scratch copies of dragged rows live no longer than the run: what an
    // earlier one left goes now, this one's at the quit (after the device
    // has been closed, which ends a download into one).
    DragOut::removeLeftScratch();
    connect(qApp, &QCoreApplication::aboutToQuit, this, [] { DragOut::removeAllScratch(); });
}

// The window goes before the model it shows.
KAVROApp::~KAVROApp()
{
    m_signals.reset();
    m_window.reset();
}

void KAVROApp::showWindow()
{
    m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void KAVROApp::buildMenus()
{
    QMenuBar* bar = m_window->menuBar();
    const auto add = [this](QMenu* menu, const QString& title, const QKeySequence& key, const char* name,
                            auto action) {
        QAction* item = menu->addAction(title);
        item->setObjectName(QString::fromLatin1(name));
        item->setShortcut(key);
        connect(item, &QAction::triggered, this, action);
        return item;
    };

    QMenu* app = bar->addMenu(displayName());
    app->setObjectName(QStringLiteral("appMenu"));
    QAction* about = app->addAction(tr("About %1").arg(displayName()));
    about->setObjectName(QStringLiteral("about"));
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, this, [this] {
        auto* box = new QMessageBox(QMessageBox::Information, displayName(), displayName(), QMessageBox::Ok,
                                    m_window.get());
        box->setTextFormat(Qt::PlainText);
        box->setObjectName(QStringLiteral("aboutBox"));
        box->setInformativeText(tr("Version %1").arg(QCoreApplication::applicationVersion()));
        // A message box sizes itself by its text; a short one would cut the
        // window's title, which window managers draw in their own, wider font.
        if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
            const int wide = box->fontMetrics().horizontalAdvance(displayName()) * 2 + 240;
            grid->addItem(new QSpacerItem(wide, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0,
                          1, grid->columnCount());
        }
        box->setWindowModality(Qt::WindowModal);
        DialogPlacement::keepCentred(box);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
    m_autoOpenToggle = app->addAction(tr("Open When a Device Is Connected"));
    m_autoOpenToggle->setObjectName(QStringLiteral("autoOpen"));
    m_autoOpenToggle->setCheckable(true);
    // Checked while the helper is registered, also while it still waits for
    // the udev rule: so that unchecking always takes the unit away again.
    m_autoOpenToggle->setChecked(autoOpen().isRegistered());
    // The check mark shows the service's answer, not the click.
    connect(m_autoOpenToggle, &QAction::triggered, this, [this](bool checked) {
        autoOpen().setEnabled(checked);
        m_autoOpenToggle->setChecked(autoOpen().isRegistered());
        if (checked && autoOpen().needsApproval())
            explainApproval();
    });
    connect(&autoOpen(), &AutoOpen::isRegisteredChanged, m_autoOpenToggle, &QAction::setChecked);
    app->addSeparator();
    QAction* quit = add(app, tr("Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q), "quit", &endApp);
    quit->setMenuRole(QAction::QuitRole);
    // The transfer sheet blocks the window and its menu bar for as long as a
    // batch runs; the key must reach Quit all the same, from the sheet and
    // from the window, which keeps the keyboard after a click on it. Qt gives
    // a window's own shortcuts no key while a dialog blocks it; a shortcut of
    // the app's is heard through any of its widgets that nothing blocks.
    quit->setShortcutContext(Qt::ApplicationShortcut);
    if (auto* sheet = m_window->findChild<TransferSheet*>())
        sheet->addAction(quit);

    QMenu* file = bar->addMenu(tr("File"));
    file->setObjectName(QStringLiteral("fileMenu"));
    m_copyToDevice = add(file, tr("Copy to Device\u2026"), QKeySequence(Qt::CTRL | Qt::Key_U), "copyToDevice",
                         [this] { TransferActions::chooseFilesToUpload(model()); });
    m_copyToComputer = add(file, tr("Copy to Computer\u2026"), QKeySequence(Qt::CTRL | Qt::Key_D), "copyToComputer",
                      [this] { TransferActions::chooseDestinationForDownload(model()); });

    QMenu* go = bar->addMenu(tr("Go"));
    go->setObjectName(QStringLiteral("goMenu"));
    m_back = add(go, tr("Back"), QKeySequence(Qt::CTRL | Qt::Key_BracketLeft), "back", [this] { model().goBack(); });
    m_forward = add(go, tr("Forward"), QKeySequence(Qt::CTRL | Qt::Key_BracketRight), "forward",
                    [this] { model().goForward(); });
    m_enclosingFolder = add(go, tr("Enclosing Folder"), QKeySequence(Qt::CTRL | Qt::Key_Up), "enclosingFolder",
                            [this] { model().goUp(); });
    // The keys of Linux file managers first, so that the menu shows them.
    m_back->setShortcuts({QKeySequence(Qt::ALT | Qt::Key_Left), QKeySequence(Qt::CTRL | Qt::Key_BracketLeft)});
    m_forward->setShortcuts({QKeySequence(Qt::ALT | Qt::Key_Right), QKeySequence(Qt::CTRL | Qt::Key_BracketRight)});
    m_enclosingFolder->setShortcuts({QKeySequence(Qt::ALT | Qt::Key_Up), QKeySequence(Qt::CTRL | Qt::Key_Up)});
    go->addSeparator();
    m_refresh = add(go, tr("Refresh"), QKeySequence(Qt::CTRL | Qt::Key_R), "refresh",
                    [this] { model().reload().detach(); });
    m_refresh->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_R), QKeySequence(Qt::Key_F5)});
}

void KAVROApp::explainApproval()
{
    auto* box = new QMessageBox(QMessageBox::Information, displayName(),
                                tr("Kavro opens by itself when a device is connected once the system has its udev "
                                   "rule."),
                                QMessageBox::Ok, m_window.get());
    box->setObjectName(QStringLiteral("autoOpenApproval"));
    box->setTextFormat(Qt::PlainText);
    const QString command = autoOpen().approvalCommand();
    box->setInformativeText(command.isEmpty()
                                ? tr("Ask your administrator to install the rule.")
                                //: %1 is a command line
                                : tr("Installing it needs an administrator. In a terminal, run:\n\n%1").arg(command));
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setWindowModality(Qt::WindowModal);
    DialogPlacement::keepCentred(box);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void KAVROApp::updateMenus()
{
    const MenuState menu = menuState(BrowserState::of(model()));
    m_copyToDevice->setEnabled(menu.copyToDevice);
    m_copyToComputer->setEnabled(menu.copyToComputer);
    m_back->setEnabled(menu.back);
    m_forward->setEnabled(menu.forward);
    m_enclosingFolder->setEnabled(menu.enclosingFolder);
    m_refresh->setEnabled(menu.refresh);
}

} // namespace KAVRO
