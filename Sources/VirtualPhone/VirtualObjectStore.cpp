/*
 * Keeps a two-way map between MTP object handles and paths below each storage's folder, reading
 * the file system on every query instead of caching file details. A handle is made the first time
 * a path is seen (handleFor) and lasts until a scan or lookup finds the entry gone, or moved()
 * carries it to a new path; m_nodes and m_byPath must always change together. A symbolic link
 * counts as a file only when it resolves to a regular file inside its storage's folder; otherwise
 * it is unreadable. Hostile objects from the faults live only in m_nodes, with no path, and scan()
 * lists them under their configured parent.
 */
#include "VirtualPhone/VirtualObjectStore.h"

#include "Ferrolan/MTPCodes.h"

#include <QFile>

#include <algorithm>
#include <ctime>
#include <memory>
#include <set>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

// True only for a strict descendant: "a/b" is below "a", but "ab" and "a" itself are not, because
// the character after the prefix must be a slash.
bool isBelow(const std::string& path, const std::string& folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// "DCIM/a.jpg" gives "a.jpg"; a path without a slash comes back whole.
std::string lastComponent(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "DCIM/a.jpg" gives "DCIM"; a top-level name gives the empty string, which callers treat as the
// storage's root.
std::string parentPath(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

} // namespace

// m_created, in seconds, becomes the modification time of every hostile object.
VirtualObjectStore::VirtualObjectStore(std::vector<VirtualStorage> storages)
    : m_storages(std::move(storages))
    , m_created(static_cast<std::int64_t>(std::time(nullptr)))
{
}

// Linear search over the storages; null for an unknown ID.
const VirtualStorage* VirtualObjectStore::storage(std::uint32_t id) const
{
    for (const VirtualStorage& storage : m_storages) {
        if (storage.id == id)
            return &storage;
    }
    return nullptr;
}

// A nullopt capacity takes the limit away; false leaves every storage unchanged.
bool VirtualObjectStore::setCapacity(std::uint32_t id, std::optional<std::uint64_t> capacity)
{
    for (VirtualStorage& storage : m_storages) {
        if (storage.id == id) {
            storage.capacity = capacity;
            return true;
        }
    }
    return false;
}

// An empty path stands for the storage's own folder; otherwise the path is joined to the encoded
// folder with a slash.
std::string VirtualObjectStore::absolutePath(std::uint32_t storageID, const std::string& path) const
{
    const VirtualStorage* owner = storage(storageID);
    std::string folder = owner ? QFile::encodeName(owner->folder).toStdString() : std::string();
    return path.empty() ? folder : folder + '/' + path;
}

// Both the entry and the storage's root go through realpath, so any failure, such as a dangling
// link, gives none. The result must be strictly below the root and a regular file; since the
// resolved path holds no links, lstat here sees the final target.
std::optional<std::string> VirtualObjectStore::insideTarget(std::uint32_t storageID, const std::string& absolute) const
{
    char resolved[PATH_MAX];
    char root[PATH_MAX];
    if (!::realpath(absolute.c_str(), resolved) || !::realpath(absolutePath(storageID, {}).c_str(), root))
        return std::nullopt;
    const std::string target = resolved;
    const std::string folder = root;
    if (!isBelow(target, folder))
        return std::nullopt;
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return target;
}

// lstat looks at the entry itself, so a link is judged by insideTarget rather than followed
// blindly. Devices, sockets, pipes and links leading elsewhere all become unreadable; none means
// nothing is at the path.
std::optional<VirtualObjectStore::Kind> VirtualObjectStore::kindOf(std::uint32_t storageID, const std::string& path) const
{
    const std::string absolute = absolutePath(storageID, path);
    struct stat info {};
    if (::lstat(absolute.c_str(), &info) != 0)
        return std::nullopt;
    if (S_ISDIR(info.st_mode))
        return Kind::folder;
    if (S_ISREG(info.st_mode))
        return Kind::file;
    if (S_ISLNK(info.st_mode) && insideTarget(storageID, absolute))
        return Kind::file;
    return Kind::unreadable;
}

// Returns a descriptor, or -1 with errno set. Links that leave the storage and entries that are
// not regular files fail with EACCES.
int VirtualObjectStore::openFile(std::uint32_t storageID, const std::string& path, int flags) const
{
    const std::string absolute = absolutePath(storageID, path);
    struct stat info {};
    if (::lstat(absolute.c_str(), &info) != 0)
        return -1;
    std::string target = absolute;
    if (S_ISLNK(info.st_mode)) {
        const std::optional<std::string> inside = insideTarget(storageID, absolute);
        if (!inside) {
            errno = EACCES;
            return -1;
        }
        target = *inside;
    } else if (!S_ISREG(info.st_mode)) {
        errno = EACCES;
        return -1;
    }
    // Not blocking and not following, in case the entry changed since it was looked at.
    const int fd = ::open(target.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // fstat checks what was actually opened, so an entry swapped for something else after the
    // lstat above is still refused.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The root is the empty string, so a child of the root is just its name.
std::string VirtualObjectStore::childPath(const std::string& folder, const std::string& name)
{
    return folder.empty() ? name : folder + '/' + name;
}

std::optional<std::uint32_t> VirtualObjectStore::existingHandle(std::uint32_t storageID, const std::string& path) const
{
    const auto found = m_byPath.find({storageID, path});
    if (found == m_byPath.end())
        return std::nullopt;
    return found->second;
}

// A path seen for the first time gets m_nextHandle, which only ever counts up, and is entered in
// both maps.
std::uint32_t VirtualObjectStore::handleFor(std::uint32_t storageID, const std::string& path)
{
    if (const auto handle = existingHandle(storageID, path))
        return *handle;
    const std::uint32_t handle = m_nextHandle++;
    m_nodes[handle] = Node{storageID, path, false, {}};
    m_byPath[{storageID, path}] = handle;
    return handle;
}

// A top-level entry gets root; a parent folder seen for the first time is given a handle here.
std::uint32_t VirtualObjectStore::parentHandle(std::uint32_t storageID, const std::string& path)
{
    const std::string parent = parentPath(path);
    return parent.empty() ? root : handleFor(storageID, parent);
}

// Hostile objects are answered from their spec: a parent of MTPRootHandle is mapped to root, and
// content points at the spec stored in m_nodes. Real objects are re-read from disk on every call.
std::optional<VirtualObjectStore::Object> VirtualObjectStore::object(std::uint32_t handle)
{
    const auto found = m_nodes.find(handle);
    if (found == m_nodes.end())
        return std::nullopt;
    Object object;
    object.handle = handle;
    object.storageID = found->second.storageID;
    if (found->second.hostile) {
        const VirtualFaults::HostileObject& spec = found->second.spec;
        object.parent = spec.parent == Ferrolan::MTPRootHandle ? root : spec.parent;
        object.name = spec.name;
        object.size = spec.content.size();
        object.modified = m_created;
        object.content = &spec.content;
        return object;
    }
    // A copy, because removed() below erases the map entry that `found` points to.
    const Node node = found->second;
    const std::string absolute = absolutePath(node.storageID, node.path);
    const std::optional<Kind> kind = kindOf(node.storageID, node.path);
    struct stat info {};
    // A link is described by what it leads to, when it is followed at all.
    if (!kind || (kind == Kind::unreadable ? ::lstat(absolute.c_str(), &info) : ::stat(absolute.c_str(), &info)) != 0) {
        // The entry has vanished, so its handle and every handle below it are forgotten.
        removed(node.storageID, node.path);
        return std::nullopt;
    }
    object.parent = parentHandle(node.storageID, node.path);
    object.path = node.path;
    object.name = QString::fromUtf8(lastComponent(node.path));
    object.isFolder = kind == Kind::folder;
    object.isUnreadable = kind == Kind::unreadable;
    // Folders and unreadable entries report a size of 0.
    object.size = kind == Kind::file ? static_cast<std::uint64_t>(info.st_size) : 0;
    object.modified = static_cast<std::int64_t>(info.st_mtime);
    return object;
}

// root stands for the storage's top folder; a handle that is unknown, hostile or on another
// storage gives an empty list.
std::vector<std::uint32_t> VirtualObjectStore::children(std::uint32_t storageID, std::uint32_t folder, bool recursive)
{
    std::string folderPath;
    if (folder != root) {
        const auto found = m_nodes.find(folder);
        if (found == m_nodes.end() || found->second.hostile || found->second.storageID != storageID)
            return {};
        folderPath = found->second.path;
    }
    return scan(storageID, folderPath, recursive);
}

// Lists a folder in sorted name order. When recursive, each subfolder's contents follow it
// directly (depth first). Handles of direct children no longer on disk are dropped first.
std::vector<std::uint32_t> VirtualObjectStore::scan(std::uint32_t storageID, const std::string& folder, bool recursive)
{
    const std::string absolute = absolutePath(storageID, folder);
    std::vector<std::string> names;
    std::set<std::string> folders;
    if (DIR* directory = ::opendir(absolute.c_str())) {
        const std::unique_ptr<DIR, int (*)(DIR*)> closer(directory, ::closedir);
        while (const dirent* entry = ::readdir(directory)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            names.push_back(name);
            // The entry's type spares a stat per file; file systems that
            // don't report it are asked. A link is never a folder.
            bool isFolder = entry->d_type == DT_DIR;
            // Some file systems leave d_type unset; lstat keeps a link to a folder from being
            // walked into.
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info {};
                isFolder = ::lstat((absolute + '/' + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
            }
            if (isFolder)
                folders.insert(name);
        }
    }
    std::sort(names.begin(), names.end());

    // Whatever the folder no longer holds has been removed behind our back.
    const std::set<std::string> present(names.begin(), names.end());
    std::vector<std::string> gone;
    // "" for the root, so lower_bound lands on the storage's first path; "DCIM/" for DCIM.
    const std::string start = folder.empty() ? folder : folder + '/';
    for (auto it = m_byPath.lower_bound({storageID, start}); it != m_byPath.end() && it->first.first == storageID; ++it) {
        const std::string& path = it->first.second;
        // Paths below a folder sort together right after "folder/", so the first path outside ends
        // the run.
        if (!folder.empty() && !isBelow(path, folder))
            break;
        const std::string rest = folder.empty() ? path : path.substr(folder.size() + 1);
        // Only direct children are compared with the listing; deeper paths go with their parent
        // through removed().
        if (rest.empty() || rest.find('/') != std::string::npos)
            continue;
        if (!present.contains(rest))
            gone.push_back(path);
    }
    for (const std::string& path : gone)
        removed(storageID, path);

    std::vector<std::uint32_t> handles;
    for (const std::string& name : names) {
        const std::string path = childPath(folder, name);
        handles.push_back(handleFor(storageID, path));
        if (recursive && folders.contains(name)) {
            const std::vector<std::uint32_t> below = scan(storageID, path, true);
            handles.insert(handles.end(), below.begin(), below.end());
        }
    }
    // At each level the hostile objects whose parent is this folder come after that level's disk
    // entries and their descendants.
    const std::uint32_t folderHandle = folder.empty() ? root : handleFor(storageID, folder);
    for (std::uint32_t handle : m_hostile) {
        const VirtualFaults::HostileObject& spec = m_nodes[handle].spec;
        const std::uint32_t parent = spec.parent == Ferrolan::MTPRootHandle ? root : spec.parent;
        if (spec.storageID == storageID && parent == folderHandle)
            handles.push_back(handle);
    }
    return handles;
}

// Collects `from` and every handle below it, clears whatever is known at `to`, then re-keys each
// one with `to` in place of `from`, keeping its handle. With from "A" and to "B/A", "A/x.jpg"
// becomes "B/A/x.jpg".
void VirtualObjectStore::moved(std::uint32_t fromStorageID, const std::string& from, std::uint32_t toStorageID,
                               const std::string& to)
{
    std::vector<std::pair<std::string, std::uint32_t>> affected;
    if (const auto handle = existingHandle(fromStorageID, from))
        affected.emplace_back(from, *handle);
    for (auto it = m_byPath.lower_bound({fromStorageID, from + '/'});
         it != m_byPath.end() && it->first.first == fromStorageID; ++it) {
        if (!isBelow(it->first.second, from))
            break;
        affected.emplace_back(it->first.second, it->second);
    }
    // A name that was in use at the target belongs to an object that no longer exists.
    removed(toStorageID, to);
    for (const auto& [path, handle] : affected) {
        m_byPath.erase({fromStorageID, path});
        const std::string renamed = to + path.substr(from.size());
        m_byPath[{toStorageID, renamed}] = handle;
        m_nodes[handle].storageID = toStorageID;
        m_nodes[handle].path = renamed;
    }
}

// Forgets the path and every path below it on that storage; their handles are gone from both maps.
void VirtualObjectStore::removed(std::uint32_t storageID, const std::string& path)
{
    if (const auto handle = existingHandle(storageID, path)) {
        m_nodes.erase(*handle);
        m_byPath.erase({storageID, path});
    }
    for (auto it = m_byPath.lower_bound({storageID, path + '/'}); it != m_byPath.end() && it->first.first == storageID;) {
        if (!isBelow(it->first.second, path))
            break;
        m_nodes.erase(it->second);
        // erase returns the next entry, so the loop goes on without using an invalidated iterator.
        it = m_byPath.erase(it);
    }
}

// Erased from both m_nodes and the ordered hostile list, so scan() and hostileHandles() stop
// reporting it.
void VirtualObjectStore::forgetHostile(std::uint32_t handle)
{
    m_nodes.erase(handle);
    std::erase(m_hostile, handle);
}

// A spec equal to a current one keeps its handle. Each old handle matches at most once, so two
// equal specs get two handles. New specs get fresh handles, and old handles left unmatched are
// erased. m_hostile then follows the order of `objects`.
void VirtualObjectStore::setHostileObjects(const std::vector<VirtualFaults::HostileObject>& objects)
{
    std::vector<std::uint32_t> kept;
    std::vector<std::uint32_t> previous = m_hostile;
    for (const VirtualFaults::HostileObject& spec : objects) {
        const auto same = std::find_if(previous.begin(), previous.end(),
                                       [&](std::uint32_t handle) { return m_nodes[handle].spec == spec; });
        if (same != previous.end()) {
            kept.push_back(*same);
            previous.erase(same);
            continue;
        }
        const std::uint32_t handle = m_nextHandle++;
        m_nodes[handle] = Node{spec.storageID, std::string(), true, spec};
        kept.push_back(handle);
    }
    for (std::uint32_t handle : previous)
        m_nodes.erase(handle);
    m_hostile = kept;
}

// Returned in the order of the last list given to setHostileObjects, minus any forgotten.
std::vector<std::uint32_t> VirtualObjectStore::hostileHandles() const { return m_hostile; }

} // namespace Platform
