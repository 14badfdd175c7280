/*
 * Exercises LinuxOpenPanels::run, which blocks in a modal QFileDialog. A 10 ms timer finds the
 * active modal dialog and calls a step that works it as a user would, until the step answers true.
 * A 20 s guard rejects a dialog still open, so a broken step fails the test instead of hanging it.
 * The fixture folder holds a.txt, b.txt and Photos. The tests check the chosen paths, button and
 * window titles, modality, Return on folders and files, cancelling, and a folder-only panel.
 */
#include "Support/QtPrinters.h"

#include "Platform/OpenPanels/LinuxOpenPanelsWidgets.h"

#include "Support/VirtualFolder.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using Platform::LinuxOpenPanels;
using Platform::OpenPanelRequest;

namespace {

using Step = std::function<bool(QFileDialog&)>;

// Runs the panel while `step` works the dialog from the event loop, polled
// until it answers true. A dialog still open much later is cancelled, so a
// broken step fails the test instead of hanging it.
std::optional<std::vector<std::string>> runWorking(const OpenPanelRequest& request, const Step& step)
{
    // The timers fire inside the event loop run enters, and both live on this stack until run
    // returns.
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // qobject_cast gives null when no modal widget is up or it is not a file dialog, so the
        // step is only ever called with the dialog.
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog && step(*dialog))
            poll.stop();
    });
    poll.start();
    bool gaveUp = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            gaveUp = true;
            dialog->reject();
        }
    });
    guard.start(20000);
    // Blocks until the dialog closes; it returns the chosen paths, or nothing when cancelled.
    std::optional<std::vector<std::string>> chosen = LinuxOpenPanels().run(request);
    EXPECT_FALSE(gaveUp) << "the dialog was never answered";
    return chosen;
}

QAbstractButton* acceptButton(QFileDialog& dialog)
{
    // The first button with the accept role in any button box of the dialog; nullptr before the
    // dialog has built one.
    for (QDialogButtonBox* box : dialog.findChildren<QDialogButtonBox*>()) {
        for (QAbstractButton* button : box->buttons()) {
            if (box->buttonRole(button) == QDialogButtonBox::AcceptRole)
                return button;
        }
    }
    return nullptr;
}

// Selects the named entries of the shown folder in the dialog's list; false
// while the folder has not been read yet.
bool selectInList(QFileDialog& dialog, const QStringList& names)
{
    auto* view = dialog.findChild<QListView*>(QStringLiteral("listView"));
    if (!view || !view->model() || !view->selectionModel())
        return false;
    QAbstractItemModel& model = *view->model();
    QModelIndexList found;
    // Only rows directly under the shown folder, matched by the display text of column 0.
    for (int row = 0; row < model.rowCount(view->rootIndex()); ++row) {
        const QModelIndex index = model.index(row, 0, view->rootIndex());
        if (names.contains(index.data().toString()))
            found.append(index);
    }
    // Fewer matches mean the folder is still being read, so the step returns false and is polled
    // again.
    if (found.size() != names.size())
        return false;
    // The old selection is cleared first, so only the named entries end up selected.
    view->selectionModel()->clear();
    for (const QModelIndex& index : found)
        view->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    return true;
}

std::vector<std::string> sorted(std::vector<std::string> paths)
{
    // Sorted so that paths can be compared without regard to the order the dialog returns them in.
    std::sort(paths.begin(), paths.end());
    return paths;
}

class LinuxOpenPanelsTest : public ::testing::Test {
protected:
    LinuxOpenPanelsTest()
    {
        folder.write(QStringLiteral("a.txt"), QByteArray("a"));
        folder.write(QStringLiteral("b.txt"), QByteArray("b"));
        folder.makeFolder(QStringLiteral("Photos"));
    }

    // Absolute path as the file system's encoded bytes, the form run returns.
    std::string path(const QString& relative) const { return QFile::encodeName(folder.absolute(relative)).toStdString(); }

    // Multiple files and folders together, starting in the fixture folder's own root.
    OpenPanelRequest filesAndFolders() const
    {
        OpenPanelRequest request;
        request.canChooseFiles = true;
        request.canChooseFolders = true;
        request.allowsMultipleSelection = true;
        request.startFolder = path(QString());
        request.prompt = "Copy to Device";
        request.message = "Choose files or folders to copy to Pixel.";
        return request;
    }

    Support::VirtualFolder folder;
};

TEST_F(LinuxOpenPanelsTest, FilesAndFoldersAreChosenTogether)
{
    QString buttonTitle;
    QString windowTitle;
    Qt::WindowModality modality = Qt::NonModal;
    const auto chosen = runWorking(filesAndFolders(), [&](QFileDialog& dialog) {
        if (!selectInList(dialog, {QStringLiteral("Photos"), QStringLiteral("b.txt")}))
            return false;
        QAbstractButton* accept = acceptButton(dialog);
        if (!accept)
            return false;
        // Qt would call it "Open" now that a folder is selected.
        buttonTitle = accept->text();
        windowTitle = dialog.windowTitle();
        modality = dialog.windowModality();
        accept->click();
        return true;
    });
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(sorted(*chosen), sorted({path(QStringLiteral("Photos")), path(QStringLiteral("b.txt"))}));
    EXPECT_EQ(buttonTitle, QStringLiteral("Copy to Device"));
    EXPECT_EQ(windowTitle, QStringLiteral("Choose files or folders to copy to Pixel."));
    // ApplicationModal means the panel blocks the whole app.
    EXPECT_EQ(modality, Qt::ApplicationModal);
}

TEST_F(LinuxOpenPanelsTest, TheMessageIsTheTitleAsItIs)
{
    // Device and file names go into the message; Qt would take "[*]" for its modified mark.
    OpenPanelRequest upload = filesAndFolders();
    upload.message = "Choose files or folders to copy to Phone [*] 2.";
    OpenPanelRequest download;
    download.canChooseFiles = false;
    download.canChooseFolders = true;
    download.message = "Choose where to save \u201Ca[*]b.txt\u201D.";
    for (const OpenPanelRequest& request : {upload, download}) {
        QString shown;
        // Reads the title the window system shows and cancels; the result of run is ignored.
        runWorking(request, [&](QFileDialog& dialog) {
            if (!dialog.windowHandle())
                return false;
            shown = dialog.windowHandle()->title();
            dialog.reject();
            return true;
        });
        // The brackets in the message must appear in the title just as they were given.
        EXPECT_EQ(shown, QString::fromStdString(request.message));
    }
}

TEST_F(LinuxOpenPanelsTest, AFolderAloneIsChosenRatherThanOpened)
{
    const auto chosen = runWorking(filesAndFolders(), [&](QFileDialog& dialog) {
        QAbstractButton* accept = acceptButton(dialog);
        if (!accept || !selectInList(dialog, {QStringLiteral("Photos")}))
            return false;
        accept->click();
        return true;
    });
    ASSERT_TRUE(chosen.has_value());
    // Selecting only a folder and pressing accept chooses it, rather than going into it.
    EXPECT_EQ(*chosen, std::vector<std::string>{path(QStringLiteral("Photos"))});
}

// A typed path shows its completions in a window of their own, which then
// takes the keys: Return is pressed there, as on a real screen.
enum class FolderGiven { typedName, typedPath, typedPathWithCompletions, selected };

class ReturnOnAFolder : public LinuxOpenPanelsTest, public ::testing::WithParamInterface<FolderGiven> {};

// As in every other file dialog: Return goes into the folder; only the
// accept button takes it as the choice.
TEST_P(ReturnOnAFolder, OpensItAndOnlyTheAcceptButtonChooses)
{
    folder.write(QStringLiteral("Photos/c.jpg"), QByteArray("c"));
    int stage = 0;
    QString shownAfterReturn;
    bool stillOpenAfterReturn = false;
    bool completionsLeftOpen = false;
    const auto chosen = runWorking(filesAndFolders(), [&](QFileDialog& dialog) {
        auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        auto* view = dialog.findChild<QListView*>(QStringLiteral("listView"));
        if (!edit || !view || !acceptButton(dialog))
            return false;
        switch (stage) {
        case 0:
            switch (GetParam()) {
            case FolderGiven::typedName:
                edit->setFocus();
                QTest::keyClicks(edit, QStringLiteral("Photos"));
                QTest::keyClick(edit, Qt::Key_Return);
                break;
            case FolderGiven::typedPath:
                edit->setFocus();
                QTest::keyClicks(edit, folder.absolute(QStringLiteral("Photos")));
                QTest::keyClick(edit, Qt::Key_Return);
                break;
            case FolderGiven::typedPathWithCompletions: {
                // Types the path only once; later polls only wait for the completion popup to
                // become the active popup.
                if (edit->text().isEmpty()) {
                    edit->setFocus();
                    QTest::keyClicks(edit, folder.absolute(QStringLiteral("Photos")));
                }
                QWidget* completions = QApplication::activePopupWidget();
                // Return must go to the completer's own popup, which takes the keys while it is
                // shown.
                if (!completions || !edit->completer() || completions != edit->completer()->popup())
                    return false;
                QTest::keyClick(completions, Qt::Key_Return);
                break;
            }
            case FolderGiven::selected:
                if (!selectInList(dialog, {QStringLiteral("Photos")}))
                    return false;
                view->setFocus();
                // Makes Photos the current index, so that Return acts on it.
                view->setCurrentIndex(view->selectionModel()->selectedIndexes().value(0));
                QTest::keyClick(view, Qt::Key_Return);
                break;
            }
            stage = 1;
            return false;
        case 1:
            stillOpenAfterReturn = dialog.isVisible();
            shownAfterReturn = dialog.directory().absolutePath();
            completionsLeftOpen = QApplication::activePopupWidget() != nullptr;
            stage = 2;
            return false;
        default:
            if (!selectInList(dialog, {QStringLiteral("c.jpg")}))
                return false;
            acceptButton(dialog)->click();
            return true;
        }
    });
    EXPECT_TRUE(stillOpenAfterReturn) << "Return took the folder as the choice";
    EXPECT_EQ(shownAfterReturn, folder.absolute(QStringLiteral("Photos")));
    EXPECT_FALSE(completionsLeftOpen) << "a completion list hangs below the emptied field";
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, std::vector<std::string>{path(QStringLiteral("Photos/c.jpg"))});
}

INSTANTIATE_TEST_SUITE_P(Ways, ReturnOnAFolder,
                         ::testing::Values(FolderGiven::typedName, FolderGiven::typedPath,
                                           FolderGiven::typedPathWithCompletions, FolderGiven::selected),
                         [](const ::testing::TestParamInfo<FolderGiven>& info) {
                             // Readable test names for each way the folder is given.
                             switch (info.param) {
                             case FolderGiven::typedName:
                                 return std::string("TypedName");
                             case FolderGiven::typedPath:
                                 return std::string("TypedPath");
                             case FolderGiven::typedPathWithCompletions:
                                 return std::string("TypedPathWithCompletions");
                             case FolderGiven::selected:
                                 return std::string("Selected");
                             }
                             return std::string("Unknown");
                         });

TEST_F(LinuxOpenPanelsTest, ReturnOnFilesChoosesThem)
{
    // Return in the name field with a file name accepts the dialog and chooses that file.
    const auto chosen = runWorking(filesAndFolders(), [&](QFileDialog& dialog) {
        auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!edit)
            return false;
        edit->setFocus();
        QTest::keyClicks(edit, QStringLiteral("a.txt"));
        QTest::keyClick(edit, Qt::Key_Return);
        return true;
    });
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, std::vector<std::string>{path(QStringLiteral("a.txt"))});
}

TEST_F(LinuxOpenPanelsTest, CancellingChoosesNothing)
{
    const auto chosen = runWorking(filesAndFolders(), [&](QFileDialog& dialog) {
        if (!selectInList(dialog, {QStringLiteral("a.txt")}))
            return false;
        // Rejecting the dialog after selecting a file still chooses nothing.
        dialog.reject();
        return true;
    });
    EXPECT_FALSE(chosen.has_value());
}

TEST_F(LinuxOpenPanelsTest, AFolderPanelStartsWhereAskedAndTakesOneFolder)
{
    // Folders only, starting in Photos, with a Save prompt and folder creation allowed.
    OpenPanelRequest request;
    request.canChooseFiles = false;
    request.canChooseFolders = true;
    request.canCreateFolders = true;
    request.startFolder = path(QStringLiteral("Photos"));
    request.prompt = "Save";
    request.message = "Choose where to save 3 items.";
    QString shown;
    QString buttonTitle;
    bool readOnly = true;
    const auto chosen = runWorking(request, [&](QFileDialog& dialog) {
        QAbstractButton* accept = acceptButton(dialog);
        if (!accept)
            return false;
        shown = dialog.directory().absolutePath();
        buttonTitle = accept->text();
        readOnly = dialog.testOption(QFileDialog::ReadOnly);
        accept->click();
        return true;
    });
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, std::vector<std::string>{path(QStringLiteral("Photos"))});
    EXPECT_EQ(shown, folder.absolute(QStringLiteral("Photos")));
    EXPECT_EQ(buttonTitle, QStringLiteral("Save"));
    // ReadOnly must be off, as folder creation was asked for.
    EXPECT_FALSE(readOnly);
}

} // namespace
