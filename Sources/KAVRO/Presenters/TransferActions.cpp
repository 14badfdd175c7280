/*
 * Starts uploads and downloads from the window's commands. upload works out the target folder and
 * the storage name and queues the files with the model's transfer engine. The two panel functions
 * ask the user through the platform open panel, then pass the choice to upload or to a detached
 * download task. Paths cross to the panel as std::string in the file system's encoding and come
 * back decoded into QString.
 */
#include "KAVRO/Presenters/TransferActions.h"

#include "KAVRO/App/Task.h"
#include "KAVRO/Device/DeviceModel.h"
#include "KAVRO/Device/Location.h"
#include "KAVRO/Presenters/Formatting.h"
#include "KAVRO/Transfers/TransferManager.h"

#include "Platform/OpenPanels/OpenPanels.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QStandardPaths>

#include <string>

namespace KAVRO {

using Ferrolan::MTPObject;

namespace {

QString tr(const char* english)
{
    return QCoreApplication::translate("TransferActions", english);
}

std::string encodedPath(const QString& path)
{
    // QFile::encodeName gives the path in the local file-system encoding, so non-ASCII names reach
    // the panel as they are stored on disk; decodedPath does the reverse.
    return QFile::encodeName(path).toStdString();
}

QString decodedPath(const std::string& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path));
}

std::optional<std::string> downloadsFolder()
{
    const QStringList folders = QStandardPaths::standardLocations(QStandardPaths::DownloadLocation);
    // Without a usable download location, the panel gets no start folder.
    if (folders.isEmpty() || folders.front().isEmpty())
        return std::nullopt;
    return encodedPath(folders.front());
}

// Planning a download lists folders on the device, so it runs on its own
// while the action returns. The storage is the one shown when it starts.
Task<void> download(QPointer<DeviceModel> model, std::vector<MTPObject> items, QString folder)
{
    // Suspends at once so the caller gets control back before the device is asked anything. The
    // QPointer then shows whether the model was destroyed in the meantime.
    co_await Delay(0);
    if (!model)
        co_return;
    // Named before the co_await: GCC 12 mishandles temporaries inside a co_await expression.
    Task<void> request = model->transfers().enqueueDownload(std::move(items), model->location().storageID,
                                                            std::move(folder));
    co_await request;
}

} // namespace

namespace TransferActions {

void upload(const QList<QUrl>& urls, std::optional<MTPObject> into, DeviceModel& model)
{
    Location to = model.location();
    // A drop on a folder row targets that folder, one level below the shown folder; otherwise the
    // target is the shown folder itself.
    if (into)
        to = to.child(*into);
    const std::optional<Ferrolan::MTPStorage> storage = model.currentStorage();
    // When there is no current storage, the engine gets an empty storage name.
    model.transfers().enqueueUpload(urls, to, storage ? displayName(*storage) : QString());
}

void chooseFilesToUpload(DeviceModel& model)
{
    Platform::OpenPanelRequest request;
    request.canChooseFiles = true;
    request.canChooseFolders = true;
    request.allowsMultipleSelection = true;
    request.prompt = tr("Copy to Device").toStdString();
    request.message = uploadMessage(model.deviceName()).toStdString();
    const std::optional<std::vector<std::string>> chosen = Platform::OpenPanels::current().run(request);
    // A cancelled panel or an empty choice queues nothing.
    if (!chosen || chosen->empty())
        return;
    QList<QUrl> urls;
    urls.reserve(static_cast<qsizetype>(chosen->size()));
    for (const std::string& path : *chosen)
        urls.append(QUrl::fromLocalFile(decodedPath(path)));
    upload(urls, std::nullopt, model);
}

void chooseDestinationForDownload(DeviceModel& model)
{
    std::vector<MTPObject> items = selectedItems(model);
    // With nothing selected, no panel is shown.
    if (items.empty())
        return;
    Platform::OpenPanelRequest request;
    request.canChooseFiles = false;
    request.canChooseFolders = true;
    request.allowsMultipleSelection = false;
    request.canCreateFolders = true;
    request.startFolder = downloadsFolder();
    request.prompt = tr("Save").toStdString();
    request.message = downloadMessage(items).toStdString();
    const std::optional<std::vector<std::string>> chosen = Platform::OpenPanels::current().run(request);
    if (!chosen || chosen->empty())
        return;
    // The items were read before the panel ran, so later changes to the selection do not change
    // this download. Only the first chosen folder is used.
    download(QPointer<DeviceModel>(&model), std::move(items), decodedPath(chosen->front())).detach();
}

std::vector<MTPObject> selectedItems(const DeviceModel& model)
{
    return model.listedItems(model.selection());
}

QString uploadMessage(const QString& deviceName)
{
    return tr("Choose files or folders to copy to %1.").arg(deviceName);
}

QString downloadMessage(const std::vector<MTPObject>& items)
{
    if (items.size() == 1)
        return tr("Choose where to save \u201C%1\u201D.").arg(items.front().name);
    // The count is widened to qulonglong for QString::number.
    return tr("Choose where to save %1 items.").arg(QString::number(static_cast<qulonglong>(items.size())));
}

} // namespace TransferActions

} // namespace KAVRO
