#pragma once

#include "Ferrolan/MTPObject.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

namespace KAVRO {

class DeviceModel;

// The user's ways to start a copy: files dropped on the window, and the two
// panels behind "Copy to Device…" and "Copy to Computer…". Each reads the model's
// state, hands a request to its transfer engine and returns; the transfer
// sheet shows what becomes of it. Main thread only; nothing is kept between
// calls.
namespace TransferActions {

// Uploads into the dropped-on folder, or into the shown folder without one.
void upload(const QList<QUrl>& urls, std::optional<Ferrolan::MTPObject> into, DeviceModel& model);
// Asks for files and folders (Platform::OpenPanels) and uploads them into the shown folder.
void chooseFilesToUpload(DeviceModel& model);
// Asks for a local folder and downloads the selected items into it. Returns
// before the download is planned, which waits for the device.
void chooseDestinationForDownload(DeviceModel& model);

// The selected items of the shown folder in listing order, those the search hides included.
std::vector<Ferrolan::MTPObject> selectedItems(const DeviceModel& model);
QString uploadMessage(const QString& deviceName);
QString downloadMessage(const std::vector<Ferrolan::MTPObject>& items);

} // namespace TransferActions

} // namespace KAVRO
