#include "Platform/OpenPanels/LinuxOpenPanelsWidgets.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

#include <utility>

namespace Platform {

namespace {

// Qt's dialog in a file mode treats a folder in the selection as a place to
// go: its accept() opens the folder instead of closing, and the accept button
// is renamed "Open" while a folder is selected. This one closes with the whole
// selection, files and folders alike, when the accept button is pressed, and
// keeps the button's title. Return, as in every other file dialog, goes into
// a folder that is typed or selected (Qt lets Return press the accept
// button, so it is told apart here).
class FilesAndFoldersDialog final : public QFileDialog {
public:
    FilesAndFoldersDialog(QWidget* parent, const QString& prompt) : QFileDialog(parent), m_prompt(prompt)
    {
        setOption(QFileDialog::DontUseNativeDialog);
        // Return reaches the dialog's default button through whichever child has the focus.
        qApp->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
            const auto* key = static_cast<QKeyEvent*>(event);
            auto* widget = static_cast<QWidget*>(watched);
            const bool onAcceptButton = qobject_cast<QAbstractButton*>(widget) && isAcceptButton(widget);
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !onAcceptButton
                && (widget == this || isAncestorOf(widget) || isCompletionList(widget))) {
                m_byReturn = true;
                // Whatever the key led to happened by the time this runs.
                QMetaObject::invokeMethod(this, [this] { m_byReturn = false; }, Qt::QueuedConnection);
            }
        }
        return QFileDialog::eventFilter(watched, event);
    }

    // Call once the mode and labels are set, when Qt has made its widgets.
    void keepPromptOnFolders()
    {
        if (m_prompt.isEmpty())
            return;
        // Connected after Qt's own handlers, so these run after Qt renamed the button.
        for (QAbstractItemView* view : findChildren<QAbstractItemView*>()) {
            if (QItemSelectionModel* selection = view->selectionModel())
                connect(selection, &QItemSelectionModel::selectionChanged, this, [this] { restorePrompt(); });
        }
        for (QLineEdit* edit : findChildren<QLineEdit*>())
            connect(edit, &QLineEdit::textChanged, this, [this] { restorePrompt(); });
        connect(this, &QFileDialog::currentChanged, this, [this] { restorePrompt(); });
        connect(this, &QFileDialog::directoryEntered, this, [this] { restorePrompt(); });
    }

    // The paths of the accepted selection.
    const QStringList& chosen() const { return m_chosen; }

protected:
    void accept() override
    {
        const QStringList chosen = selectedFiles();
        if (chosen.isEmpty())
            return;
        if (std::exchange(m_byReturn, false)) {
            // A folder typed as a path (Qt then lists each folder on the way
            // in the selection) or typed or selected by name.
            auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            const QString typed = edit ? edit->text().trimmed() : QString();
            QString folder;
            if (!typed.isEmpty() && QFileInfo(directory().absoluteFilePath(typed)).isDir())
                folder = directory().absoluteFilePath(typed);
            else if (chosen.size() == 1 && QFileInfo(chosen.front()).isDir())
                folder = chosen.front();
            if (!folder.isEmpty()) {
                setDirectory(folder);
                if (edit) {
                    edit->clear();
                    // The completions of the path typed are done with.
                    if (QCompleter* completer = edit->completer(); completer && completer->popup())
                        completer->popup()->hide();
                }
                return;
            }
        }
        for (const QString& path : chosen) {
            // A name typed that names nothing: leave the dialog open to correct it.
            if (!QFileInfo::exists(path))
                return;
        }
        m_chosen = chosen;
        QDialog::accept();
    }

private:
    // A typed path's completion list is a window of its own, without a
    // parent: it is known by the completer of one of the dialog's fields.
    bool isCompletionList(QWidget* widget) const
    {
        QWidget* window = widget->window();
        if (window->windowType() != Qt::Popup)
            return false;
        for (QLineEdit* edit : findChildren<QLineEdit*>()) {
            if (const QCompleter* completer = edit->completer(); completer && completer->popup() == window)
                return true;
        }
        return false;
    }

    bool isAcceptButton(QWidget* widget) const
    {
        for (QDialogButtonBox* box : findChildren<QDialogButtonBox*>()) {
            for (QAbstractButton* button : box->buttons()) {
                if (button == widget && box->buttonRole(button) == QDialogButtonBox::AcceptRole)
                    return true;
            }
        }
        return false;
    }

    void restorePrompt()
    {
        for (QDialogButtonBox* box : findChildren<QDialogButtonBox*>()) {
            for (QAbstractButton* button : box->buttons()) {
                if (box->buttonRole(button) == QDialogButtonBox::AcceptRole && button->text() != m_prompt)
                    button->setText(m_prompt);
            }
        }
    }

    QString m_prompt;
    QStringList m_chosen;
    bool m_byReturn = false;
};

std::vector<std::string> encoded(const QStringList& paths)
{
    std::vector<std::string> result;
    result.reserve(static_cast<std::size_t>(paths.size()));
    for (const QString& path : paths)
        result.push_back(QFile::encodeName(path).toStdString());
    return result;
}

// Names in the message must show as written. Qt's own dialog takes "[*]" in
// its title for the place of the modified mark, so the title is doubled there;
// a native dialog shows the title as given. Which one it is, Qt knows only
// once the dialog is shown.
class LiteralTitle final : public QObject {
public:
    LiteralTitle(QFileDialog& dialog, QString title) : QObject(&dialog), m_title(std::move(title))
    {
        dialog.setWindowTitle(m_title);
        dialog.installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            auto* dialog = static_cast<QWidget*>(watched);
            const bool native = dialog->testAttribute(Qt::WA_DontShowOnScreen);
            dialog->setWindowTitle(native ? m_title
                                          : QString(m_title).replace(QStringLiteral("[*]"), QStringLiteral("[*][*]")));
        }
        return false;
    }

private:
    QString m_title;
};

void configure(QFileDialog& dialog, const OpenPanelRequest& request)
{
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // The message names what the choice is for; the dialog has no other
    // place for it that native dialogs show too.
    new LiteralTitle(dialog, QString::fromStdString(request.message));
    if (!request.prompt.empty())
        dialog.setLabelText(QFileDialog::Accept, QString::fromStdString(request.prompt));
    if (request.startFolder)
        dialog.setDirectory(QFile::decodeName(QByteArray::fromStdString(*request.startFolder)));
    dialog.setOption(QFileDialog::ReadOnly, !request.canCreateFolders);
}

std::optional<std::vector<std::string>> runFilesAndFolders(const OpenPanelRequest& request, QWidget* parent)
{
    FilesAndFoldersDialog dialog(parent, QString::fromStdString(request.prompt));
    dialog.setFileMode(request.allowsMultipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    configure(dialog, request);
    dialog.keepPromptOnFolders();
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return encoded(dialog.chosen());
}

std::optional<std::vector<std::string>> runStandard(const OpenPanelRequest& request, QWidget* parent)
{
    QFileDialog dialog(parent);
    if (request.canChooseFolders) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
    } else {
        dialog.setFileMode(request.allowsMultipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    }
    configure(dialog, request);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return encoded(dialog.selectedFiles());
}

} // namespace

std::optional<std::vector<std::string>> LinuxOpenPanels::run(const OpenPanelRequest& request)
{
    if (!request.canChooseFiles && !request.canChooseFolders)
        return std::nullopt;
    QWidget* parent = QApplication::activeWindow();
    if (request.canChooseFiles && request.canChooseFolders)
        return runFilesAndFolders(request, parent);
    return runStandard(request, parent);
}

} // namespace Platform
