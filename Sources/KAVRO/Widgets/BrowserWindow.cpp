/*
 * The main window of the browser: a toolbar above a stack that shows either the connection panel
 * or the file list with its status bar, picked by the model's phase. Data flows from
 * DeviceModel::changed into modelChanged, which builds one BrowserState and pushes it into the
 * title, subtitle, pickers, search field, status line, toolbar buttons and the shown page. User
 * actions go the other way, as calls into the model or TransferActions. The new-folder, rename and
 * delete dialogs are never opened directly: the ask methods set a flag, and showPhaseContent opens
 * or hides each dialog to match its flag and the phase. Of the TransferManager's changes, only the
 * start and end of a batch reach the window.
 */
#include "KAVRO/Widgets/BrowserWindow.h"

#include "KAVRO/Device/DeviceModel.h"
#include "KAVRO/Presenters/BrowserPresenter.h"
#include "KAVRO/Presenters/Formatting.h"
#include "KAVRO/Presenters/TransferActions.h"
#include "KAVRO/Presenters/TransferSheetText.h"
#include "KAVRO/Transfers/DragOutMimeData.h"
#include "KAVRO/Transfers/TransferManager.h"
#include "KAVRO/Widgets/ConnectionPanel.h"
#include "KAVRO/Widgets/DeleteConfirmation.h"
#include "KAVRO/Widgets/DialogPlacement.h"
#include "KAVRO/Widgets/FileTable.h"
#include "KAVRO/Widgets/KAVROApp.h"
#include "KAVRO/Widgets/NameEntry.h"
#include "KAVRO/Widgets/ScaledFont.h"
#include "KAVRO/Widgets/TransferSheet.h"

#include <QAction>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace KAVRO {

namespace {

// A "[*]" in a title marks where Qt shows the unsaved-changes star; names
// from devices are shown as they are, so it has to be doubled.
QString literalTitle(QString title)
{
    // For example, a phone called "Notes [*]" gives "Notes [*][*]", which the title bar shows as
    // "Notes [*]" with no star placed in it.
    return title.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
}

// A row dragged out of this window: its file is still on the phone, and
// asking the drag for it would download it.
bool isOwnDrag(const QDropEvent* event)
{
    // Either test is enough: a source widget means the drag began in this application, and the
    // mime data type catches a row dragged out even when no source is reported.
    return event->source() || qobject_cast<const DragOutMimeData*>(event->mimeData());
}

// Works for both QDragMoveEvent and QDropEvent. It gives the URLs that acceptedDrop accepts, or
// none for missing data, an own drag or data without URLs. Whether a batch is running is passed
// on, and acceptedDrop decides what that means.
template <typename Event>
std::optional<QList<QUrl>> droppedFiles(Event* event, bool isRunning)
{
    const QMimeData* data = event->mimeData();
    // isOwnDrag is tested before urls() is read, so a row dragged from the table is never asked
    // for its file.
    if (!data || isOwnDrag(event) || !data->hasUrls())
        return std::nullopt;
    return acceptedDrop(data->urls(), isRunning);
}

} // namespace

// m_wasRunning starts from the manager's current state, so the first transfersChanged reacts only
// to a real start or end. It reads m_transfers, so that member has to be declared before it.
BrowserWindow::BrowserWindow(DeviceModel& model, QWidget* parent)
    : QMainWindow(parent), m_model(model), m_transfers(model.transfers()), m_wasRunning(m_transfers.isRunning())
{
    setObjectName(QStringLiteral("main"));
    // No menu to hide the toolbar: it is there in every phase.
    setContextMenuPolicy(Qt::NoContextMenu);

    // The toolbar comes first because the search field and pickers it makes are used by
    // modelChanged below.
    buildToolbar();

    m_stack = new QStackedWidget(this);
    m_stack->setObjectName(QStringLiteral("content"));
    // The stack, and so the window, never shrinks below this, whichever page is shown.
    m_stack->setMinimumSize(minimumContentWidth, minimumContentHeight);
    m_panel = new ConnectionPanel(m_model, m_stack);
    m_stack->addWidget(m_panel);
    m_fileList = buildFileList();
    m_stack->addWidget(m_fileList);
    setCentralWidget(m_stack);

    buildDialogs();
    // The transfer sheet gets the manager and this window as its parent; nothing else here refers
    // to it.
    m_sheet = new TransferSheet(m_transfers, this);

    connect(&m_model, &DeviceModel::changed, this, &BrowserWindow::modelChanged);
    connect(&m_model, &DeviceModel::refused, this, &BrowserWindow::showRefusal);
    connect(&m_transfers, &TransferManager::changed, this, &BrowserWindow::transfersChanged);
    connect(&m_transfers, &TransferManager::cutCopiesKept, this, &BrowserWindow::showCutCopies);
    // Called once by hand so the window shows the model's present state before any change signal.
    // It needs every widget and dialog built above, because showPhaseContent follows the dialogs.
    modelChanged();
}

BrowserWindow::~BrowserWindow() = default;

void BrowserWindow::buildToolbar()
{
    QToolBar* toolbar = addToolBar(tr("Toolbar"));
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);

    // Makes an auto-raised tool button with a theme icon, falling back to a style pixmap. It
    // connects clicked to the action and adds the button to the toolbar, and it is returned so
    // that updateControls can enable it later.
    const auto button = [&](const char* name, const char* themeIcon, QStyle::StandardPixmap fallback,
                            const QString& label, const QString& toolTip, auto action) {
        auto* tool = new QToolButton(toolbar);
        tool->setObjectName(QString::fromLatin1(name));
        tool->setIcon(QIcon::fromTheme(QString::fromLatin1(themeIcon), style()->standardIcon(fallback)));
        tool->setAccessibleName(label);
        tool->setToolTip(toolTip);
        tool->setAutoRaise(true);
        connect(tool, &QToolButton::clicked, this, action);
        toolbar->addWidget(tool);
        return tool;
    };

    // Navigation at the leading edge.
    m_back = button("back", "go-previous", QStyle::SP_ArrowBack, tr("Back"), QString(), [this] { m_model.goBack(); });
    m_forward = button("forward", "go-next", QStyle::SP_ArrowForward, tr("Forward"), QString(),
                       [this] { m_model.goForward(); });
    m_enclosingFolder = button("enclosingFolder", "go-up", QStyle::SP_FileDialogToParent, tr("Enclosing Folder"),
                               tr("Enclosing Folder"), [this] { m_model.goUp(); });

    // Where a title bar of its own would show the window's subtitle.
    m_subtitle = new QLabel(toolbar);
    m_subtitle->setObjectName(QStringLiteral("subtitle"));
    m_subtitle->setTextFormat(Qt::PlainText);
    // It takes the room the toolbar has left and shortens the text to fit,
    // never widening the window.
    m_subtitle->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // With an Expanding policy and this small minimum, the toolbar can squeeze the label down to
    // 40 pixels; updateSubtitle shortens the text to whatever width is left.
    m_subtitle->setMinimumWidth(40);
    m_subtitle->setContentsMargins(8, 0, 8, 0);
    // Its resizes come to eventFilter, which elides the text again for the new width.
    m_subtitle->installEventFilter(this);
    toolbar->addWidget(m_subtitle);

    m_devicePicker = new QComboBox(toolbar);
    m_devicePicker->setObjectName(QStringLiteral("devicePicker"));
    m_devicePicker->setAccessibleName(tr("Device"));
    m_devicePicker->setToolTip(tr("Device"));
    m_devicePicker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // The item data is the device's locationID, stored by updatePickers. activated fires only for
    // a choice the user makes, so the setCurrentIndex calls in updatePickers never switch the
    // device.
    connect(m_devicePicker, &QComboBox::activated, this,
            [this](int index) { m_model.switchDevice(m_devicePicker->itemData(index).toUInt()); });
    // The action that addWidget returns is kept, because a widget in a toolbar is shown or hidden
    // through its action; updateControls does that.
    m_devicePickerItem = toolbar->addWidget(m_devicePicker);

    m_storagePicker = new QComboBox(toolbar);
    m_storagePicker->setObjectName(QStringLiteral("storagePicker"));
    m_storagePicker->setAccessibleName(tr("Storage"));
    m_storagePicker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    connect(m_storagePicker, &QComboBox::activated, this,
            [this](int index) {
                m_model.switchStorage(m_storagePicker->itemData(index).toUInt());
                // The keys move in the storage's files from now on, not between storages.
                if (m_stack->currentWidget() == m_fileList)
                    m_table->setFocus(Qt::OtherFocusReason);
            });
    m_storagePickerItem = toolbar->addWidget(m_storagePicker);

    m_newFolder = button("newFolder", "folder-new", QStyle::SP_FileDialogNewFolder, tr("New Folder"),
                         tr("New Folder"), [this] { askNewFolder(); });
    // The key of Linux file managers; like the button, only while a folder can be made.
    m_newFolder->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
    m_delete = button("delete", "edit-delete", QStyle::SP_TrashIcon, tr("Delete"), tr("Delete"),
                      [this] { askDelete(); });
    m_copyToComputer = button("copyToComputer", "document-save", QStyle::SP_ArrowDown, tr("Copy to Computer"), tr("Copy to Computer"),
                         [this] { TransferActions::chooseDestinationForDownload(m_model); });
    m_copyToDevice = button("copyToDevice", "document-send", QStyle::SP_ArrowUp, tr("Copy to Device"),
                            tr("Copy to Device"), [this] { TransferActions::chooseFilesToUpload(m_model); });

    m_search = new QLineEdit(toolbar);
    m_search->setObjectName(QStringLiteral("search"));
    m_search->setPlaceholderText(tr("Search"));
    m_search->setClearButtonEnabled(true);
    m_search->setMaximumWidth(220);
    // Every edit goes to the model. modelChanged writes the model's text back only when it
    // differs, and with signals blocked, so nothing loops.
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString& text) { m_model.setSearchText(text); });
    // The filter catches Escape in the field.
    m_search->installEventFilter(this);
    toolbar->addWidget(m_search);
    // Ctrl+F and Ctrl+L go to the search, as in Linux file managers.
    auto* find = new QAction(this);
    find->setObjectName(QStringLiteral("focusSearch"));
    find->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_F), QKeySequence(Qt::CTRL | Qt::Key_L)});
    connect(find, &QAction::triggered, this, [this] {
        m_search->setFocus(Qt::ShortcutFocusReason);
        m_search->selectAll();
    });
    // The action is added to the window, so its shortcuts work wherever the focus is within it.
    addAction(find);
}

QWidget* BrowserWindow::buildFileList()
{
    auto* area = new QWidget(m_stack);
    area->setObjectName(QStringLiteral("fileList"));
    // Files dropped anywhere on the list go into the shown folder.
    area->setAcceptDrops(true);
    // The filter handles drags over the whole area; a drop on a folder row comes through the
    // table's onDrop instead.
    area->installEventFilter(this);

    m_table = new FileTable(m_model, area);
    m_table->onOpen = [this](const Ferrolan::MTPObject& object) { open(object); };
    m_table->onRename = [this](const Ferrolan::MTPObject& object) { askRename(object); };
    // The handles become the model's selection first, because the confirmation deletes the model's
    // selection once it is confirmed.
    m_table->onDelete = [this](const std::set<std::uint32_t>& handles) {
        m_model.setSelection(handles);
        askDelete();
    };
    m_table->onDrop = [this](const QList<QUrl>& urls, std::optional<Ferrolan::MTPObject> folder) {
        accept(urls, std::move(folder));
    };
    m_table->onDragFailed = [this](const QString& name, const QString& reason) { showDragFailure(name, reason); };
    // While the drag is moving a hint replaces the status line; when it ends, the model's status
    // text is shown again.
    m_table->onDirectSaveDrag = [this](bool moving) {
        m_status->setText(moving ? tr("Drop it in a file manager to copy it there, or use Copy to Computer\u2026")
                                 : m_model.statusText());
    };

    auto* divider = new QFrame(area);
    divider->setObjectName(QStringLiteral("divider"));
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);

    auto* bar = new QWidget(area);
    bar->setObjectName(QStringLiteral("statusBar"));
    bar->setAutoFillBackground(true);
    bar->setBackgroundRole(QPalette::Window);
    m_status = new QLabel(bar);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setForegroundRole(QPalette::PlaceholderText);
    scaleFont(m_status, 0.92);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(0, 5, 0, 5);
    barLayout->addWidget(m_status);

    auto* layout = new QVBoxLayout(area);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // A stretch of 1 gives the table all the height the divider and status bar leave.
    layout->addWidget(m_table, 1);
    layout->addWidget(divider);
    layout->addWidget(bar);
    return area;
}

void BrowserWindow::buildDialogs()
{
    m_deleteConfirmation = new DeleteConfirmation(this);
    m_deleteConfirmation->setObjectName(QStringLiteral("deleteConfirmation"));
    // The selection of the moment Delete is pressed, not of the moment of asking.
    connect(m_deleteConfirmation, &DeleteConfirmation::confirmed, this,
            [this] { m_model.deleteItems(m_model.selection()); });
    // Clearing the flag on finished, whether confirmed or cancelled, keeps showPhaseContent from
    // opening the dialog again.
    connect(m_deleteConfirmation, &QDialog::finished, this, [this] { m_showingDeleteConfirm = false; });

    m_newFolderEntry = new NameEntry(tr("New Folder"), tr("Create"), this);
    m_newFolderEntry->setObjectName(QStringLiteral("newFolderEntry"));
    connect(m_newFolderEntry, &NameEntry::committed, this,
            [this](const QString& name) { m_model.createFolder(name).detach(); });
    connect(m_newFolderEntry, &QDialog::finished, this, [this] { m_showingNewFolder = false; });

    m_renameEntry = new NameEntry(tr("Rename"), tr("Rename"), this);
    m_renameEntry->setObjectName(QStringLiteral("renameEntry"));
    connect(m_renameEntry, &NameEntry::committed, this, [this](const QString& name) {
        // std::exchange clears the pending object before the rename starts, so finished and
        // showPhaseContent see no rename pending. A commit with nothing pending does nothing.
        if (const std::optional<Ferrolan::MTPObject> object = std::exchange(m_renaming, std::nullopt))
            m_model.rename(object->handle, name).detach();
    });
    // Runs on every close, committed or cancelled, and ends the rename.
    connect(m_renameEntry, &QDialog::finished, this, [this] { m_renaming.reset(); });
}

bool BrowserWindow::accept(const QList<QUrl>& urls, std::optional<Ferrolan::MTPObject> into)
{
    // Checked again at the drop with the current running state, not taken from the drag checks. No
    // target folder means the shown one.
    const std::optional<QList<QUrl>> files = acceptedDrop(urls, m_transfers.isRunning());
    if (!files)
        return false;
    TransferActions::upload(*files, std::move(into), m_model);
    return true;
}

void BrowserWindow::showDragFailure(const QString& name, const QString& reason)
{
    // This and the two boxes below share one pattern: window-modal, opened without blocking, kept
    // centred, and deleted when closed.
    auto* box = new QMessageBox(QMessageBox::Warning, KAVROApp::displayName(),
                                tr("\u201C%1\u201D could not be copied to where you dropped it.").arg(name),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("dragFailure"));
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(reason);
    box->setWindowModality(Qt::WindowModal);
    DialogPlacement::keepCentred(box);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void BrowserWindow::showRefusal(const EditRefusal& refusal)
{
    // It stays until the user has read it; the folder stays as it was shown.
    const RefusalMessage message = refusalMessage(refusal);
    auto* box = new QMessageBox(QMessageBox::Warning, KAVROApp::displayName(), message.text, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("editRefusal"));
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(message.detail);
    box->setWindowModality(Qt::WindowModal);
    DialogPlacement::keepCentred(box);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void BrowserWindow::showCutCopies(const std::vector<CutCopy>& copies)
{
    // Told once, and left to the user: nothing on the phone is touched.
    auto* box = new QMessageBox(QMessageBox::Information, KAVROApp::displayName(),
                                TransferSheetText::cutCopiesNotice(copies, KAVROApp::displayName()),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("cutCopies"));
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(TransferSheetText::cutCopiesAdvice());
    box->setWindowModality(Qt::WindowModal);
    DialogPlacement::keepCentred(box);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void BrowserWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // After the window is up, not inside its showing; a second start does nothing.
    QMetaObject::invokeMethod(this, [this] { m_model.start(); }, Qt::QueuedConnection);
}

bool BrowserWindow::eventFilter(QObject* watched, QEvent* event)
{
    // false lets the label handle its own resize too; contentsRect already has the new size.
    if (watched == m_subtitle && event->type() == QEvent::Resize) {
        updateSubtitle();
        return false;
    }
    // Escape in the search clears it and hands the keys back to the rows.
    if (watched == m_search && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        m_search->clear();
        if (m_stack->currentWidget() == m_fileList)
            m_table->setFocus(Qt::OtherFocusReason);
        // true consumes the Escape, so nothing else in the window gets it.
        return true;
    }
    // Only the file list area is handled past this point; all other objects go to the base filter.
    if (watched != m_fileList)
        return QMainWindow::eventFilter(watched, event);

    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        // Accepting as a copy, whatever action the source suggests, means a drop never moves files
        // away from the computer.
        if (droppedFiles(drag, m_transfers.isRunning())) {
            drag->setDropAction(Qt::CopyAction);
            drag->accept();
        } else {
            drag->ignore();
        }
        // Both answers are final, so the area's own drag handling never sees these events.
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const QMimeData* data = drop->mimeData();
        // The drop skips droppedFiles and its hasUrls test, but still refuses own drags before
        // reading urls(). accept gives no target folder, so the files go into the shown folder.
        if (data && !isOwnDrag(drop) && accept(data->urls(), std::nullopt)) {
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
        } else {
            drop->ignore();
        }
        return true;
    }
    default:
        return QMainWindow::eventFilter(watched, event);
    }
}

void BrowserWindow::modelChanged()
{
    const BrowserState state = BrowserState::of(m_model);
    setWindowTitle(literalTitle(KAVRO::windowTitle(state, KAVROApp::displayName())));
    m_subtitleText = windowSubtitle(state);
    updateSubtitle();
    updatePickers();
    // Text is set only when it differs, so the cursor and selection survive other model changes.
    // The blocker keeps textChanged from sending the text back to the model.
    if (m_search->text() != m_model.searchText()) {
        const QSignalBlocker blocker(m_search);
        m_search->setText(m_model.searchText());
    }
    m_status->setText(m_model.statusText());
    updateControls(state);
    showPhaseContent();
}

void BrowserWindow::transfersChanged()
{
    const bool running = m_transfers.isRunning();
    // Of the manager's many changes in a batch, only its start and end touch the window.
    if (running == m_wasRunning)
        return;
    m_wasRunning = running;
    // Whatever the batch did, the folder shows its result.
    if (!running)
        m_model.reload().detach();
    updateControls(BrowserState::of(m_model));
}

void BrowserWindow::updateControls(const BrowserState& state)
{
    const ToolbarState toolbar = toolbarState(state);
    m_back->setEnabled(toolbar.back);
    m_forward->setEnabled(toolbar.forward);
    m_enclosingFolder->setEnabled(toolbar.enclosingFolder);
    m_newFolder->setEnabled(toolbar.newFolder);
    m_delete->setEnabled(toolbar.deleteItems);
    m_copyToComputer->setEnabled(toolbar.copyToComputer);
    m_copyToDevice->setEnabled(toolbar.copyToDevice);
    // Visibility goes through the actions kept in buildToolbar, not the combo boxes.
    m_devicePickerItem->setVisible(toolbar.showsDevicePicker);
    m_storagePickerItem->setVisible(toolbar.showsStoragePicker);
}

void BrowserWindow::updatePickers()
{
    // Filled again only when the entries change, so that an open menu stays.
    const QSignalBlocker deviceBlocker(m_devicePicker);
    if (m_pickedDevices != m_model.devices()) {
        m_pickedDevices = m_model.devices();
        m_devicePicker->clear();
        for (const Ferrolan::USBDeviceInfo& device : m_pickedDevices)
            m_devicePicker->addItem(device.displayName(), QVariant::fromValue(device.locationID));
    }
    // findData gives -1 when the model's device is not in the list, which leaves no entry shown as
    // current.
    m_devicePicker->setCurrentIndex(m_devicePicker->findData(QVariant::fromValue(m_model.deviceLocation())));

    const QSignalBlocker storageBlocker(m_storagePicker);
    if (m_pickedStorages != m_model.storages()) {
        m_pickedStorages = m_model.storages();
        m_storagePicker->clear();
        for (const Ferrolan::MTPStorage& storage : m_pickedStorages)
            m_storagePicker->addItem(displayName(storage), QVariant::fromValue(storage.id));
    }
    // The same applies to the storage: an ID not in the list gives -1 and no current entry.
    m_storagePicker->setCurrentIndex(m_storagePicker->findData(QVariant::fromValue(m_model.location().storageID)));
}

void BrowserWindow::updateSubtitle()
{
    // The deepest folders matter most; the storage's name gives way first.
    const int width = m_subtitle->contentsRect().width();
    // Eliding on the left keeps the end. For example, "Internal storage / DCIM / Camera" becomes
    // "…DCIM / Camera" when it is narrow. max keeps a negative width, possible before layout, from
    // reaching elidedText.
    m_subtitle->setText(m_subtitle->fontMetrics().elidedText(m_subtitleText, Qt::ElideLeft, std::max(width, 0)));
}

void BrowserWindow::showPhaseContent()
{
    const bool ready = m_model.phase().is(DevicePhase::Case::ready);
    // The cast gives both branches of the conditional one pointer type.
    QWidget* content = ready ? m_fileList : static_cast<QWidget*>(m_panel);
    // The page and the focus change only when the page itself changes, so a model change does not
    // pull the focus away from the rows or the search field.
    if (m_stack->currentWidget() != content) {
        m_stack->setCurrentWidget(content);
        // Typing goes to the rows, unless the user is searching. The field
        // may hold the focus only because it was the first to take it.
        if (ready && !(m_search->hasFocus() && !m_search->text().isEmpty()))
            m_table->setFocus();
    }

    // open() shows a dialog window-modal without blocking. Hiding does not clear its flag, so a
    // dialog hidden while the phone was not ready comes back once it is ready again.
    const auto follow = [](QDialog* dialog, bool shown) {
        if (shown && !dialog->isVisible())
            dialog->open();
        else if (!shown && dialog->isVisible())
            dialog->hide();
    };
    follow(m_deleteConfirmation, ready && m_showingDeleteConfirm);
    follow(m_newFolderEntry, ready && m_showingNewFolder);
    follow(m_renameEntry, ready && m_renaming.has_value());
}

void BrowserWindow::open(const Ferrolan::MTPObject& object)
{
    // openTarget gives no location for an object that does not open here, and then nothing
    // happens.
    if (const std::optional<Location> target = openTarget(object, m_model.location()))
        m_model.go(*target, true);
}

void BrowserWindow::askNewFolder()
{
    //: Default name for a new folder, as in the file manager
    m_newFolderEntry->setText(tr("untitled folder"));
    m_showingNewFolder = true;
    showPhaseContent();
}

void BrowserWindow::askDelete()
{
    m_showingDeleteConfirm = true;
    showPhaseContent();
}

void BrowserWindow::askRename(const Ferrolan::MTPObject& object)
{
    m_renameEntry->setText(object.name);
    // The stored object is both what committed renames and the flag that showPhaseContent follows
    // for this dialog.
    m_renaming = object;
    showPhaseContent();
}

} // namespace KAVRO
