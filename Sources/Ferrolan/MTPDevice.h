#pragma once

#include "Ferrolan/Bytes.h"
#include "Ferrolan/DataSource.h"
#include "Ferrolan/MTPObject.h"
#include "Ferrolan/MTPStorage.h"
#include "Ferrolan/MTPTransacting.h"
#include "Ferrolan/USBDeviceInfo.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace Ferrolan {

// One open device: lists, downloads, uploads, creates folders, renames and
// deletes through its one transaction channel. Calls block the caller's thread
// and must not overlap; besides the channel, the device keeps only the
// operations the device offers and which way of listing works on it.
// Errors of the channel, of data sources and of sinks pass through unchanged.
class MTPDevice {
public:
    // The USB access path used to open a device.
    enum class Transport { ioKit, ioUSBHost };

    // Where a device path leads.
    struct Location {
        MTPStorage storage;
        std::optional<MTPObject> object; // none for the storage's root

        // The handle to list or create in: the object's, or the root's.
        std::uint32_t parentHandle() const;

        friend bool operator==(const Location&, const Location&) = default;
    };

    // A storage chosen by a path's first component, and the components after it.
    struct StorageSelection {
        MTPStorage storage;
        QStringList remainder;

        friend bool operator==(const StorageSelection&, const StorageSelection&) = default;
    };

    // How listDirectory describes the objects of a folder.
    enum class Listing {
        propertyList, // one GetObjectPropList for the whole folder
        objectInfo,   // one GetObjectInfo per object
    };

    // Given to every transaction, in seconds.
    static constexpr double operationTimeout = 60.0;

    // Opens the first MTP interface that passes the filters and shows at least
    // one storage, over a session on the chosen transport. Every interface
    // tried and not kept is closed again. Throws the first error met while
    // opening an interface; else noStorage naming the first device that opened
    // without a storage; else noDevice.
    static std::unique_ptr<MTPDevice> connect(const std::optional<QString>& serialNumber,
                                              std::optional<std::uint32_t> locationID, bool seize,
                                              Transport transport);
    // The attached MTP devices, one per USB location (its first interface's
    // record), in discovery order. Opens nothing and never fails.
    static std::vector<USBDeviceInfo> availableDevices();

    // Takes sole ownership of the channel. Destroying the device releases the
    // channel without closing it; closing is disconnect().
    explicit MTPDevice(std::unique_ptr<MTPTransacting> session);

    MTPDevice(const MTPDevice&) = delete;
    MTPDevice& operator=(const MTPDevice&) = delete;

    MTPTransacting& session() const { return *m_session; }
    USBDeviceInfo info() const;

    // Storages that cannot be described are left out.
    std::vector<MTPStorage> storages();
    // One storage as the device describes it now (GetStorageInfo).
    MTPStorage storage(std::uint32_t storageID);
    // The objects whose parent is `parent` (MTPRootHandle for the root), in the
    // device's order. One object that cannot be described fails the whole listing.
    // GetObjectHandles, then one GetObjectPropList for the folder when the
    // device offers it; what that describes besides the folder's children
    // (the folder itself, other storages' roots) is left out. When it is
    // refused, malformed or describes other children than the handles name,
    // the objects are described one by one with GetObjectInfo, from then on
    // for good; when that happens with the roots, only the roots are listed
    // by GetObjectInfo from then on.
    std::vector<MTPObject> listDirectory(std::uint32_t storageID, std::uint32_t parent);
    // The way the next listing takes, by the operations the device offers
    // (operationsSupported); a device that does not say lists by ObjectInfo.
    Listing listing();
    // Lists by ObjectInfo from now on.
    void listByObjectInfo() { m_listing = Listing::objectInfo; }
    // The handles of a folder's children, none of them described.
    std::vector<std::uint32_t> childHandles(std::uint32_t storageID, std::uint32_t parent);
    MTPObject objectInfo(std::uint32_t handle);
    // The ObjectSize property.
    std::uint64_t objectSize(std::uint32_t handle);
    // The operation codes the device lists in its DeviceInfo: the channel's
    // when it read them, else asked for once (GetDeviceInfo) and kept.
    std::set<std::uint16_t> operationsSupported();

    // `size`, the object's size when the caller knows it, is what a data
    // phase that announces no length (one of 4 GiB or more) must bring.
    void download(std::uint32_t handle, const DataSink& into, const ProgressCallback& progress = {},
                  std::optional<std::uint64_t> size = std::nullopt);
    // Up to `length` bytes of the object from `offset`, with
    // GetPartialObject64 where the device offers it, else GetPartialObject
    // while the range lies within the first 4 GiB. Throws
    // MTPError::device(operationNotSupported) when neither can, and
    // wrongDataLength when the device sends more than asked.
    Bytes readPartial(std::uint32_t handle, std::uint64_t offset, std::uint32_t length);
    // Returns the new object's handle, or 0 when the device reported none.
    // `size` only fills the dataset; the data phase carries source.totalBytes.
    // `announced` hears the handle as soon as the device has answered the
    // object's description, before any data: a data phase that then fails may
    // leave that object behind.
    std::uint32_t upload(std::uint32_t storageID, std::uint32_t parent, const QString& name, std::int64_t size,
                         const std::optional<QDateTime>& modified, DataSource source,
                         const ProgressCallback& progress = {},
                         const std::function<void(std::uint32_t)>& announced = {});
    // Returns the new folder's handle, or 0 when the device reported none.
    std::uint32_t createFolder(std::uint32_t storageID, std::uint32_t parent, const QString& name);
    void deleteObject(std::uint32_t handle);
    void rename(std::uint32_t handle, const QString& newName);
    // Closes the channel; never fails.
    void disconnect() noexcept;

    // The ObjectInfo dataset announcing an object to be created. A negative size counts as 0.
    static Bytes objectInfoDataset(std::uint32_t storageID, std::uint32_t parent, const QString& name,
                                   std::int64_t size, bool isDirectory, const std::optional<QDateTime>& modified);

    // Device paths: a first component naming a storage, then folders, and last
    // a folder or file. "/" and "\" both separate.
    static QStringList components(const QString& path);
    static std::optional<StorageSelection> selectStorage(const QString& path, const std::vector<MTPStorage>& storages);
    // Without storages, asks the device for them. Throws notFound or notADirectory.
    Location resolve(const QString& path, const std::optional<std::vector<MTPStorage>>& storages = std::nullopt);
    // As resolve, but the result must be a folder or a storage root.
    Location resolveDirectory(const QString& path,
                              const std::optional<std::vector<MTPStorage>>& storages = std::nullopt);

private:
    TransactionResult transact(MTPOperation operation, const std::vector<std::uint32_t>& params = {},
                               std::optional<DataSource> send = std::nullopt, const DataSink& receive = {},
                               const ProgressCallback& progress = {});
    // Reads one ObjectInfo, with the ObjectSize fallback for large files.
    MTPObject describe(std::uint32_t handle);
    // The objects of the handles, in their order, from one GetObjectPropList;
    // none when the device's answer cannot stand for them.
    std::optional<std::vector<MTPObject>> describeByPropertyList(std::uint32_t storageID, std::uint32_t parent,
                                                                 const std::vector<std::uint32_t>& handles);
    // Deletes the object; a folder the device deletes only in part is emptied
    // and deleted again. `path` holds the folders above it being deleted.
    void deleteTree(std::uint32_t handle, std::vector<std::uint32_t>& path);

    std::unique_ptr<MTPTransacting> m_session;
    std::optional<Listing> m_listing; // none until the device was asked
    bool m_rootsByObjectInfo = false;  // after a property list that could not stand for the roots
    std::optional<std::set<std::uint16_t>> m_operations;
};

} // namespace Ferrolan
