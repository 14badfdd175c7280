#pragma once

#include "Ferrolan/Bytes.h"
#include "VirtualPhone/VirtualFaults.h"
#include "VirtualPhone/VirtualStorage.h"

#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Platform {

// The folders behind the storages of a virtual device and the object handles
// handed out for what is in them. A handle names one path for the store's
// life; it follows its object through renames and dies with it. Paths are
// relative to the storage folder, '/'-separated, in the bytes the file system
// uses. Not thread-safe: the device calls it under its lock.
class VirtualObjectStore {
public:
    // The parent of objects in the root of a storage.
    static constexpr std::uint32_t root = 0;

    struct Object {
        std::uint32_t handle = 0;
        std::uint32_t storageID = 0;
        std::uint32_t parent = root;
        std::string path; // empty for hostile objects
        QString name;
        bool isFolder = false;
        // A FIFO, socket, device node, or a link to anything but a regular
        // file inside the storage: listed, but never opened, followed or read.
        bool isUnreadable = false;
        std::uint64_t size = 0;
        std::int64_t modified = 0; // seconds since the epoch
        const Ferrolan::Bytes* content = nullptr; // hostile objects only; valid until the store changes

        bool isHostile() const { return content != nullptr; }
    };

    explicit VirtualObjectStore(std::vector<VirtualStorage> storages);

    const std::vector<VirtualStorage>& storages() const { return m_storages; }
    const VirtualStorage* storage(std::uint32_t id) const;
    // False when there is no storage of that ID.
    bool setCapacity(std::uint32_t id, std::optional<std::uint64_t> capacity);

    // The object as the disk holds it now; none when the handle is unknown or
    // its file has gone (the handle is then forgotten).
    std::optional<Object> object(std::uint32_t handle);
    // The objects in a folder (root for the storage's root), read again from
    // disk, so that files added or removed behind the device's back show.
    // With recursive, the whole subtree.
    std::vector<std::uint32_t> children(std::uint32_t storageID, std::uint32_t folder, bool recursive);

    // The handle of a path, made when the path has none yet.
    std::uint32_t handleFor(std::uint32_t storageID, const std::string& path);
    std::optional<std::uint32_t> existingHandle(std::uint32_t storageID, const std::string& path) const;

    std::string absolutePath(std::uint32_t storageID, const std::string& path) const;
    // Opens a regular file of the storage, following a link only to a regular
    // file inside the storage's folder; -1 with errno set otherwise.
    int openFile(std::uint32_t storageID, const std::string& path, int flags) const;
    static std::string childPath(const std::string& folder, const std::string& name);

    // Keeps the handles of a path and of everything below it under the new
    // path, which may be on another storage.
    void moved(std::uint32_t storageID, const std::string& from, const std::string& to)
    {
        moved(storageID, from, storageID, to);
    }
    void moved(std::uint32_t fromStorageID, const std::string& from, std::uint32_t toStorageID, const std::string& to);
    // Forgets the handles of a path and of everything below it.
    void removed(std::uint32_t storageID, const std::string& path);
    void forgetHostile(std::uint32_t handle);

    // Hostile objects keep their handles while they stay in the list.
    void setHostileObjects(const std::vector<VirtualFaults::HostileObject>& objects);
    std::vector<std::uint32_t> hostileHandles() const;

private:
    struct Node {
        std::uint32_t storageID = 0;
        std::string path;
        bool hostile = false;
        VirtualFaults::HostileObject spec; // hostile only
    };

    enum class Kind { file, folder, unreadable };
    // What a path is to the device; none when nothing is there.
    std::optional<Kind> kindOf(std::uint32_t storageID, const std::string& path) const;
    // Where a link inside the storage leads, when that is a regular file inside it.
    std::optional<std::string> insideTarget(std::uint32_t storageID, const std::string& absolute) const;
    std::vector<std::uint32_t> scan(std::uint32_t storageID, const std::string& folder, bool recursive);
    std::uint32_t parentHandle(std::uint32_t storageID, const std::string& path);

    std::vector<VirtualStorage> m_storages;
    std::map<std::uint32_t, Node> m_nodes;
    std::map<std::pair<std::uint32_t, std::string>, std::uint32_t> m_byPath;
    std::vector<std::uint32_t> m_hostile;
    std::uint32_t m_nextHandle = 1;
    std::int64_t m_created = 0;
};

} // namespace Platform
