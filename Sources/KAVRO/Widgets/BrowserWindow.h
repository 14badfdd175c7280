#pragma once

#include "Ferrolan/MTPObject.h"
#include "Ferrolan/MTPStorage.h"
#include "Ferrolan/USBDeviceInfo.h"

#include <QList>
#include <QMainWindow>
#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QStackedWidget;
class QToolButton;

namespace KAVRO {

struct BrowserState;
struct EditRefusal;
struct CutCopy;
class ConnectionPanel;
class DeleteConfirmation;
class DeviceModel;
class FileTable;
class NameEntry;
class TransferManager;
class TransferSheet;

// The app's one window: the current device folder as a table with a status
// line under it while a device is ready, the connection panel otherwise;
// around it the title, the breadcrumb, the toolbar with the search field,
// the delete confirmation and the New Folder and Rename dialogs, the message
// that tells of a command the device refused, the drop target for local
// files, and the transfer sheet. It keeps no device data:
// it shows the device model and its transfer engine and hands every action
// to them. The only place that ties the two together: when a batch ends it
// lists the shown folder again.
class BrowserWindow : public QMainWindow {
    Q_OBJECT

public:
    static constexpr int minimumContentWidth = 680;
    static constexpr int minimumContentHeight = 420;

    explicit BrowserWindow(DeviceModel& model, QWidget* parent = nullptr);
    ~BrowserWindow() override;

    // Files dropped on the list area (no folder: the shown one) or on a
    // folder's row: uploads the file URLs among them; false, refusing the
    // drop, when there are none or a batch runs.
    bool accept(const QList<QUrl>& urls, std::optional<Ferrolan::MTPObject> into);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildToolbar();
    QWidget* buildFileList();
    void buildDialogs();

    void modelChanged();
    void transfersChanged();
    void updateControls(const BrowserState& state);
    void updatePickers();
    void updateSubtitle();
    void showPhaseContent();

    void open(const Ferrolan::MTPObject& object);
    void askNewFolder();
    void askDelete();
    void askRename(const Ferrolan::MTPObject& object);
    void showDragFailure(const QString& name, const QString& reason);
    void showRefusal(const EditRefusal& refusal);
    void showCutCopies(const std::vector<CutCopy>& copies);

    DeviceModel& m_model;
    TransferManager& m_transfers;
    bool m_wasRunning = false;

    QToolButton* m_back = nullptr;
    QToolButton* m_forward = nullptr;
    QToolButton* m_enclosingFolder = nullptr;
    QLabel* m_subtitle = nullptr;
    QString m_subtitleText;
    QComboBox* m_devicePicker = nullptr;
    QAction* m_devicePickerItem = nullptr;
    std::vector<Ferrolan::USBDeviceInfo> m_pickedDevices;
    QComboBox* m_storagePicker = nullptr;
    std::vector<Ferrolan::MTPStorage> m_pickedStorages;
    QAction* m_storagePickerItem = nullptr;
    QToolButton* m_newFolder = nullptr;
    QToolButton* m_delete = nullptr;
    QToolButton* m_copyToComputer = nullptr;
    QToolButton* m_copyToDevice = nullptr;
    QLineEdit* m_search = nullptr;

    QStackedWidget* m_stack = nullptr;
    ConnectionPanel* m_panel = nullptr;
    QWidget* m_fileList = nullptr;
    FileTable* m_table = nullptr;
    QLabel* m_status = nullptr;

    // The dialogs belong to the file list: they leave the screen with it and
    // come back with it, still asking.
    DeleteConfirmation* m_deleteConfirmation = nullptr;
    NameEntry* m_newFolderEntry = nullptr;
    NameEntry* m_renameEntry = nullptr;
    bool m_showingDeleteConfirm = false;
    bool m_showingNewFolder = false;
    std::optional<Ferrolan::MTPObject> m_renaming;

    TransferSheet* m_sheet = nullptr;
};

} // namespace KAVRO
