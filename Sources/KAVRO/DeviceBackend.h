#pragma once

#include "KAVRO/Task.h"

#include "Ferrolan/DataSource.h"
#include "Ferrolan/MTPObject.h"
#include "Ferrolan/MTPStorage.h"
#include "Ferrolan/USBDeviceInfo.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace KAVRO {

// What a connection attempt found.
struct DeviceConnection {
    Ferrolan::USBDeviceInfo info;
    std::vector<Ferrolan::MTPStorage> storages;
};

// A file at or below a device folder, with the names of the folders from that
// folder down to the file's own.
struct FlattenedObject {
    Ferrolan::MTPObject object;
    QStringList relativePath;

    friend bool operator==(const FlattenedObject&, const FlattenedObject&) = default;
};

// The operations the app runs on the open device, one at a time, off the main
// thread. Awaited from the main thread; errors arrive unchanged (MTPError,
// MTPCancelled, the photo-import link's failures). Every device operation
// fails with MTPError::noDevice when no device is open. Progress callbacks
// run on the back end's thread.
class DeviceBackend {
public:
    virtual ~DeviceBackend() = default;

    virtual bool isConnected() const = 0;
    virtual Task<DeviceConnection> connect(std::optional<std::uint32_t> locationID) = 0;
    virtual Task<DeviceConnection> connectThroughImageCapture(std::uint32_t locationID, double wait) = 0;
    virtual Task<void> disconnect() = 0;
    virtual Task<void> forget() = 0;

    virtual Task<std::vector<Ferrolan::MTPStorage>> storages() = 0;
    virtual Task<std::vector<Ferrolan::MTPObject>> list(std::uint32_t storage, std::uint32_t parent) = 0;
    virtual Task<std::uint32_t> createFolder(std::uint32_t storage, std::uint32_t parent, QString name) = 0;
    virtual Task<std::uint32_t> ensureFolder(std::uint32_t storage, std::uint32_t parent, QString name) = 0;
    virtual Task<std::vector<FlattenedObject>> flatten(Ferrolan::MTPObject object, std::uint32_t storage) = 0;
    virtual Task<void> deleteObject(std::uint32_t handle) = 0;
    virtual Task<void> rename(std::uint32_t handle, QString newName) = 0;
    // Writes the object's bytes into the local file at `localPath`.
    virtual Task<void> download(std::uint32_t handle, QString localPath, Ferrolan::ProgressCallback progress) = 0;
    // Sends the local file as a new object, under `name` when given.
    virtual Task<void> upload(QString localPath, std::uint32_t storage, std::uint32_t parent,
                              std::optional<QString> name, Ferrolan::ProgressCallback progress) = 0;
};

} // namespace KAVRO
