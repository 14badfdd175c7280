#pragma once

#include "KAVRO/App/Task.h"
#include "KAVRO/Transfers/OpenFile.h"

#include "Ferrolan/DataSource.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPObject.h"
#include "Ferrolan/MTPStorage.h"
#include "Ferrolan/USBDeviceInfo.h"

#include <QDateTime>
#include <QList>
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
// folder down to the file's own. With a problem, an item the walk could not
// take (an object that cannot be read, a folder it skipped), with the reason;
// its object holds what is known of it.
struct FlattenedObject {
    Ferrolan::MTPObject object;
    QStringList relativePath;
    std::optional<QString> problem;
    // The modification dates the device gives the folders of relativePath,
    // in the same order; empty where the walk does not tell them.
    QList<std::optional<QDateTime>> folderDates;

    friend bool operator==(const FlattenedObject&, const FlattenedObject&) = default;
};

// The device the back end has open, and which opening of it this is: the
// number is new each time a device is opened or adopted, and 0 while none is.
struct DeviceSession {
    std::uint64_t number = 0;
    Ferrolan::USBDeviceInfo device;

    // The same phone, whatever port or enumeration it came back on.
    static bool samePhone(const Ferrolan::USBDeviceInfo& a, const Ferrolan::USBDeviceInfo& b);
};

// Given to an operation, binds it to one device session: it fails with
// MTPError::noDevice unless that session's device is still the open one when
// the operation runs, so that a handle never reaches another device.
using SessionBinding = std::optional<std::uint64_t>;

// An upload that may have left an object of ours behind: one cut short, or
// one sent under a temporary name and not yet given its final name.
struct LeftoverUpload {
    std::uint32_t storage = 0;
    std::uint32_t parent = 0;
    QString name;
    std::uint64_t declaredSize = 0;
    // Sent under a temporary name: the object is ours whatever its size.
    bool temporary = false;
    // Set: the folders from the storage's root down to the object's, by
    // name. The parent is then found again by them, its handle being an
    // earlier session's, which may name another folder now.
    std::optional<QStringList> folderPath;

    // Whether an object listed in the upload's folder is what the upload
    // left: never a folder; a file of exactly its name (a twin under the
    // other Unicode normalization is another object), whatever its size when
    // sent under a temporary name, else only while it is shorter than
    // declared. A complete file under its own name is the user's now.
    bool isLeftover(const Ferrolan::MTPObject& object) const;

    friend bool operator==(const LeftoverUpload&, const LeftoverUpload&) = default;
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
    // No operation is queued or running off the main thread, and every
    // finished one has handed its outcome to the main thread; any thread,
    // true for that moment only.
    virtual bool isIdle() const = 0;
    // The open device's session as the back end last left it; any thread.
    virtual DeviceSession session() const = 0;
    virtual Task<DeviceConnection> connect(std::optional<std::uint32_t> locationID) = 0;
    virtual Task<DeviceConnection> connectThroughImageCapture(std::uint32_t locationID, double wait) = 0;
    virtual Task<void> disconnect() = 0;
    virtual Task<void> forget() = 0;

    virtual Task<std::vector<Ferrolan::MTPStorage>> storages() = 0;
    // The storage as the device describes it at this moment, its free space
    // read afresh.
    virtual Task<Ferrolan::MTPStorage> storage(std::uint32_t storage, SessionBinding session = {}) = 0;
    virtual Task<std::vector<Ferrolan::MTPObject>> list(std::uint32_t storage, std::uint32_t parent,
                                                        SessionBinding session = {}) = 0;
    virtual Task<std::uint32_t> createFolder(std::uint32_t storage, std::uint32_t parent, QString name) = 0;
    virtual Task<std::uint32_t> ensureFolder(std::uint32_t storage, std::uint32_t parent, QString name,
                                             SessionBinding session = {}) = 0;
    virtual Task<std::vector<FlattenedObject>> flatten(Ferrolan::MTPObject object, std::uint32_t storage,
                                                       SessionBinding session = {}) = 0;
    virtual Task<void> deleteObject(std::uint32_t handle, SessionBinding session = {}) = 0;
    virtual Task<void> rename(std::uint32_t handle, QString newName, SessionBinding session = {}) = 0;
    // Writes the object's bytes through `file`, emptied first, never by its
    // path; `size`, the object's size when known, is what a data phase
    // without a length must bring. The file is the back end's from the call
    // on: it closes it once the operation has ended, before its caller
    // resumes, or once it drops the operation unrun.
    virtual Task<void> download(std::uint32_t handle, OpenFile file, Ferrolan::ProgressCallback progress,
                                SessionBinding session = {}, std::optional<std::uint64_t> size = std::nullopt) = 0;
    // Sends the local file as a new object, under `name` when given; gives
    // the new object's handle, 0 when the device reported none.
    virtual Task<std::uint32_t> upload(QString localPath, std::uint32_t storage, std::uint32_t parent,
                                       std::optional<QString> name, Ferrolan::ProgressCallback progress,
                                       SessionBinding session = {}) = 0;
    // Whether the open device lists the operation among those it carries out.
    virtual Task<bool> supports(Ferrolan::MTPOperation operation, SessionBinding session = {}) = 0;
    // Removes what the upload left in its folder: the object of its name when
    // it is shorter than declared, or whatever size when it was temporary.
    // Never a folder. True when something was removed.
    virtual Task<bool> removeLeftover(LeftoverUpload upload, SessionBinding session = {}) = 0;
    // The object that removeLeftover() would remove, without removing it:
    // none when there is none, or when a folder of folderPath is missing or
    // there twice.
    virtual Task<std::optional<Ferrolan::MTPObject>> findLeftover(LeftoverUpload upload,
                                                                  SessionBinding session = {}) = 0;
    // Up to `length` bytes of the object from `offset`, read back without
    // the rest (GetPartialObject64 or GetPartialObject). Fails with
    // MTPError::device(operationNotSupported) on a device that offers neither.
    virtual Task<QByteArray> readPart(std::uint32_t handle, std::uint64_t offset, std::uint32_t length,
                                      SessionBinding session = {}) = 0;
};

inline bool LeftoverUpload::isLeftover(const Ferrolan::MTPObject& object) const
{
    if (object.isDirectory() || object.name != name)
        return false;
    if (object.handle == 0 || object.handle == Ferrolan::MTPRootHandle)
        return false;
    return temporary || object.size < declaredSize;
}

inline bool DeviceSession::samePhone(const Ferrolan::USBDeviceInfo& a, const Ferrolan::USBDeviceInfo& b)
{
    if (a.vendorID != b.vendorID || a.productID != b.productID)
        return false;
    if (!a.serialNumber.isEmpty() || !b.serialNumber.isEmpty())
        return a.serialNumber == b.serialNumber;
    // Without a serial number only the port tells two phones of a kind apart.
    return a.locationID == b.locationID;
}

} // namespace KAVRO
