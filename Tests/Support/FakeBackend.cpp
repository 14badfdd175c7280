/*
 * Implements the device back end over a tree of nodes held in memory and keyed by handle. Each
 * operation first passes through arrive, which yields once, logs a line, refuses when unplugged or
 * bound to another session, and throws the first matching armed fault. Then comes pause, which
 * suspends on the first matching hold until the test releases or fails it. Only after both does
 * the operation read or change the tree, so a test can change the tree, unplug or inspect the log
 * while an operation waits. Handles come from a rising counter and are not given out twice.
 */
#include "Support/FakeBackend.h"

#include "Ferrolan/MTPCancelled.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"

#include <QFile>

#include <algorithm>
#include <set>
#include <utility>

#include <unistd.h>

namespace Support {

using Ferrolan::MTPError;
using Ferrolan::MTPObject;
using Ferrolan::MTPResponse;
using KAVRO::Task;

namespace {

bool sameName(const QString& a, const QString& b)
{
    // Compares after NFC normalisation, so a precomposed "é" and an "e" followed by a combining
    // accent count as the same name.
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

QString lastComponent(const QString& path)
{
    // Everything after the last slash. A path with no slash comes back whole, because lastIndexOf
    // gives -1 and mid(0) is the full string.
    return path.mid(path.lastIndexOf(u'/') + 1);
}

} // namespace

bool FakeBackend::Hold::report(std::int64_t bytes)
{
    // Passes a count to the held operation's progress callback, with no total. Without a callback
    // (the hold not yet reached, or already passed) it answers true, meaning carry on.
    return m_progress ? m_progress(bytes, std::nullopt) : true;
}

void FakeBackend::Hold::release()
{
    // Resolving the gate resumes the operation suspended in pause.
    m_gate.resolve();
}

void FakeBackend::Hold::fail(std::exception_ptr error)
{
    // The operation's co_await on the gate then throws `error`.
    m_gate.fail(std::move(error));
}

FakeBackend::FakeBackend()
{
    // The root is a folder with handle `root`, parent 0, no name and no content; every other node
    // hangs below it.
    m_nodes[root] = Node{MTPObject(root, storageID, Ferrolan::MTPFormat::association, 0, 0, QString(), {}), {}, {}};
    Ferrolan::MTPStorage storage;
    storage.id = storageID;
    storage.description = QString::fromUtf8("Internal storage");
    // Room for any batch a test makes, unless it sets storages of its own.
    storage.capacity = 32ull << 30;
    // With 32 GiB of capacity and 16 GiB free, since n << 30 is n × 2^30.
    storage.freeSpace = 16ull << 30;
    m_storages.push_back(storage);
}

// The tree

std::uint32_t FakeBackend::insert(std::uint32_t parent, const QString& name, std::uint16_t format,
                                  const QByteArray& content)
{
    // Taken from an ever-rising counter, so a deleted object's handle keeps failing lookups and is
    // never reused for a new one.
    const std::uint32_t handle = m_nextHandle++;
    m_nodes[handle] = Node{MTPObject(handle, storageID, format, static_cast<std::uint64_t>(content.size()), parent,
                                     name, std::nullopt),
                           content, {}};
    // New children go at the end, so a folder's listing keeps insertion order.
    m_nodes.at(parent).children.push_back(handle);
    return handle;
}

void FakeBackend::erase(std::uint32_t handle)
{
    // Copied rather than referenced, because erasing each child removes it from this node's
    // children in m_nodes while the loop walks them.
    const Node gone = m_nodes.at(handle);
    for (std::uint32_t child : gone.children)
        erase(child);
    // The root's parent is 0, which has no node, hence find rather than at.
    if (auto parent = m_nodes.find(gone.object.parent); parent != m_nodes.end())
        std::erase(parent->second.children, handle);
    m_nodes.erase(handle);
}

std::uint32_t FakeBackend::addFolder(std::uint32_t parent, const QString& name)
{
    return insert(parent, name, Ferrolan::MTPFormat::association, QByteArray());
}

std::uint32_t FakeBackend::addFile(std::uint32_t parent, const QString& name, const QByteArray& content)
{
    return insert(parent, name, Ferrolan::MTPFormat::undefined, content);
}

std::uint32_t FakeBackend::addFile(const QString& path, const QByteArray& content)
{
    // Walks the folders of a slash path, making each one that does not exist yet:
    // "/DCIM/Camera/a.jpg" on an empty tree adds DCIM, then Camera, then the file. Empty parts are
    // skipped, so "a//b" means "a/b".
    QStringList names = path.split(u'/', Qt::SkipEmptyParts);
    const QString name = names.takeLast();
    std::uint32_t parent = root;
    QString walked;
    for (const QString& folder : names) {
        walked += u'/' + folder;
        // find matches names exactly, unlike ensureFolder's normalised match.
        const std::optional<std::uint32_t> existing = find(walked);
        parent = existing ? *existing : addFolder(parent, folder);
    }
    return addFile(parent, name, content);
}

std::optional<std::uint32_t> FakeBackend::find(const QString& path) const
{
    std::uint32_t current = root;
    // Follows one name per level from the root, taking the first child with that name; an empty
    // path or "/" gives the root.
    for (const QString& name : path.split(u'/', Qt::SkipEmptyParts)) {
        const auto& children = m_nodes.at(current).children;
        const auto child = std::find_if(children.begin(), children.end(),
                                        [&](std::uint32_t handle) { return m_nodes.at(handle).object.name == name; });
        if (child == children.end())
            return std::nullopt;
        current = *child;
    }
    return current;
}

MTPObject FakeBackend::object(std::uint32_t handle) const
{
    return node(handle).object;
}

QByteArray FakeBackend::content(std::uint32_t handle) const
{
    return node(handle).content;
}

QStringList FakeBackend::paths() const
{
    QStringList result;
    // Depth first, each folder before its contents and marked with a trailing slash: /DCIM/,
    // /DCIM/Camera/, /DCIM/Camera/a.jpg. Going through std::function lets the lambda call itself.
    std::function<void(std::uint32_t)> walk = [&](std::uint32_t folder) {
        for (std::uint32_t handle : m_nodes.at(folder).children) {
            const MTPObject& object = m_nodes.at(handle).object;
            result.append(pathOf(handle) + (object.isDirectory() ? QStringLiteral("/") : QString()));
            walk(handle);
        }
    };
    walk(root);
    return result;
}

const FakeBackend::Node& FakeBackend::node(std::uint32_t handle) const
{
    const auto found = m_nodes.find(handle);
    if (found == m_nodes.end())
        throw MTPError::device(MTPResponse::invalidObjectHandle);
    return found->second;
}

QString FakeBackend::pathOf(std::uint32_t handle) const
{
    if (handle == root)
        return QStringLiteral("/");
    QStringList names;
    std::uint32_t current = handle;
    while (current != root) {
        const auto found = m_nodes.find(current);
        if (found == m_nodes.end())
            return QStringLiteral("#%1").arg(handle);
        names.prepend(found->second.object.name);
        current = found->second.object.parent;
    }
    return u'/' + names.join(u'/');
}

QString FakeBackend::childPath(std::uint32_t parent, const QString& name) const
{
    const QString folder = pathOf(parent);
    // The root's path "/" already ends in a slash, so its child is "/name", not "//name".
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

std::vector<MTPObject> FakeBackend::listing(std::uint32_t parent) const
{
    std::vector<MTPObject> objects;
    // A name that starts with any prefix in m_hidden is left out of every listing, but stays in
    // the tree and in paths().
    const auto visible = [&](const MTPObject& object) {
        return std::none_of(m_hidden.begin(), m_hidden.end(),
                            [&](const QString& prefix) { return object.name.startsWith(prefix); });
    };
    if (parent == 0) {
        // What a device answers for parent 0: every object of the storage.
        for (const auto& [handle, node] : m_nodes) {
            if (handle != root && visible(node.object))
                objects.push_back(node.object);
        }
        return objects;
    }
    // node() throws invalidObjectHandle for a parent that is not in the tree.
    for (std::uint32_t handle : node(parent).children) {
        if (visible(m_nodes.at(handle).object))
            objects.push_back(m_nodes.at(handle).object);
    }
    return objects;
}

// Faults and holds

void FakeBackend::failOn(Operation operation, std::exception_ptr error, std::optional<QString> name, int times)
{
    // `times` is how often the fault fires: each match lowers it, 0 disarms it, and a negative
    // count never runs out. With no name the fault matches any subject.
    m_faults.push_back(Fault{operation, std::move(name), std::nullopt, std::move(error), times});
}

void FakeBackend::failOnHandle(Operation operation, std::uint32_t handle, std::exception_ptr error, int times)
{
    m_faults.push_back(Fault{operation, std::nullopt, handle, std::move(error), times});
}

std::shared_ptr<FakeBackend::Hold> FakeBackend::holdOn(Operation operation, std::optional<QString> name)
{
    auto hold = std::make_shared<Hold>();
    // Holds are single-use: pause removes the first matching one when an operation reaches it, so
    // two holds on one operation catch two successive calls.
    m_holds.push_back(Pending{operation, std::move(name), hold});
    return hold;
}

Task<void> FakeBackend::arrive(Operation operation, QString logLine, QStringList names, std::uint32_t handle,
                               KAVRO::SessionBinding session)
{
    // Like a real back end, never done before the caller has suspended.
    co_await KAVRO::Delay(0);
    m_log.append(logLine);
    // A binding to a session other than m_session answers like an unplugged device; an empty
    // binding skips the check.
    if (m_unplugged || (session && *session != m_session))
        throw MTPError::noDevice();
    // Faults are tried in the order added, and the first match throws. The line is already logged
    // by then, so a failed call still appears in the log.
    for (Fault& fault : m_faults) {
        if (fault.operation != operation || fault.times == 0)
            continue;
        if (fault.name && !names.contains(*fault.name))
            continue;
        if (fault.handle && *fault.handle != handle)
            continue;
        if (fault.times > 0)
            --fault.times;
        std::rethrow_exception(fault.error);
    }
}

Task<void> FakeBackend::pause(Operation operation, QStringList names, Ferrolan::ProgressCallback progress)
{
    // A hold without a name matches any call of its operation.
    const auto pending = std::find_if(m_holds.begin(), m_holds.end(), [&](const Pending& candidate) {
        return candidate.operation == operation && (!candidate.name || names.contains(*candidate.name));
    });
    if (pending == m_holds.end())
        co_return;
    const std::shared_ptr<Hold> hold = pending->hold;
    m_holds.erase(pending);
    // While the operation waits, the hold carries its progress callback for the test to report
    // through; m_waiting is true exactly while it is suspended here.
    hold->m_progress = std::move(progress);
    hold->m_waiting = true;
    co_await hold->m_gate;
    hold->m_waiting = false;
    hold->m_progress = nullptr;
    // Unplugging during a hold shows up, once the hold is released, as a USB disconnection error
    // rather than noDevice.
    if (m_unplugged)
        throw MTPError::usb(QStringLiteral("The device was disconnected"));
}

Task<void> FakeBackend::enter(Operation operation, QString logLine, QStringList names, std::uint32_t handle,
                              KAVRO::SessionBinding session)
{
    co_await arrive(operation, std::move(logLine), names, handle, session);
    // Operations that go through enter wait on a hold without a progress callback, so report() on
    // such a hold just answers true.
    co_await pause(operation, names);
}

void FakeBackend::streamProgress(const Ferrolan::ProgressCallback& progress, std::int64_t total,
                                 const std::function<void(std::int64_t, std::int64_t)>& piece)
{
    // Pieces are m_pieceSize bytes, or the whole total at once when that is 0 or less: a total of
    // 10 with pieces of 4 reports 4, 8, then 10. max(total, 1) keeps the step above zero, and the
    // do-while makes one call even for a total of 0, reporting 0 of 0.
    const std::int64_t step = m_pieceSize > 0 ? m_pieceSize : std::max<std::int64_t>(total, 1);
    std::int64_t done = 0;
    do {
        const std::int64_t count = std::min(step, total - done);
        if (piece)
            piece(done, count);
        done += count;
        // A callback that answers false cancels with MTPCancelled after that piece was already
        // handed to `piece`.
        if (progress && !progress(done, total))
            throw Ferrolan::MTPCancelled();
    } while (done < total);
}

// Operations

// The names to match go into a named list before the first co_await: GCC
// cannot keep the array of a braced list alive across a suspension.

Task<KAVRO::DeviceConnection> FakeBackend::connect(std::optional<std::uint32_t>)
{
    co_await KAVRO::Delay(0);
    // The location is ignored; storages() then checks for an unplugged device again.
    if (m_unplugged)
        throw MTPError::noDevice();
    // Built in steps: GCC 12 frees the temporaries of a braced initializer
    // that holds a co_await too early.
    KAVRO::DeviceConnection connection;
    connection.storages = co_await storages();
    co_return connection;
}

Task<KAVRO::DeviceConnection> FakeBackend::connectThroughImageCapture(std::uint32_t locationID, double)
{
    // Goes the same way as connect; the last argument is ignored.
    co_return co_await connect(locationID);
}

Task<void> FakeBackend::disconnect()
{
    // Disconnecting and forgetting only yield once: they change nothing and log nothing.
    co_await KAVRO::Delay(0);
}

Task<void> FakeBackend::forget()
{
    co_await KAVRO::Delay(0);
}

Task<std::vector<Ferrolan::MTPStorage>> FakeBackend::storages()
{
    co_await KAVRO::Delay(0);
    if (m_unplugged)
        throw MTPError::noDevice();
    co_return m_storages;
}

Task<Ferrolan::MTPStorage> FakeBackend::storage(std::uint32_t storage, KAVRO::SessionBinding session)
{
    co_await KAVRO::Delay(0);
    if (m_unplugged || (session && *session != m_session))
        throw MTPError::noDevice();
    // A storage ID not in m_storages answers invalidStorageID for GetStorageInfo.
    for (const Ferrolan::MTPStorage& known : m_storages) {
        if (known.id == storage)
            co_return known;
    }
    throw MTPError::device(Ferrolan::MTPResponse::invalidStorageID, Ferrolan::MTPOperation::getStorageInfo);
}

KAVRO::DeviceSession FakeBackend::session() const
{
    KAVRO::DeviceSession session;
    session.number = m_session;
    session.device = m_device;
    return session;
}

Task<std::vector<MTPObject>> FakeBackend::list(std::uint32_t, std::uint32_t parent, KAVRO::SessionBinding session)
{
    // Faults and holds are matched on the folder's own name, which is empty for the root or an
    // unknown handle. Parent 0 lists every object.
    const QString name = parent == root || !m_nodes.contains(parent) ? QString() : m_nodes.at(parent).object.name;
    const QStringList subjects{name};
    co_await enter(Operation::list, QString::fromUtf8("list ") + pathOf(parent), subjects, parent, session);
    co_return listing(parent);
}

Task<std::uint32_t> FakeBackend::createFolder(std::uint32_t, std::uint32_t parent, QString name)
{
    const QStringList subjects{name};
    co_await enter(Operation::createFolder, QString::fromUtf8("createFolder ") + childPath(parent, name), subjects,
                   parent);
    // Checked after the hold, so a test that deletes the parent while createFolder waits gets
    // invalidParentObject.
    if (!m_nodes.contains(parent) || !node(parent).object.isDirectory())
        throw MTPError::device(MTPResponse::invalidParentObject);
    // No look for an existing folder: two calls with one name give two siblings of that name.
    const std::uint32_t handle = addFolder(parent, name);
    // Answers 0 instead of the new handle when m_reportsNewHandles is false; the folder is made
    // either way.
    co_return m_reportsNewHandles ? handle : 0;
}

Task<std::uint32_t> FakeBackend::ensureFolder(std::uint32_t, std::uint32_t parent, QString name,
                                              KAVRO::SessionBinding session)
{
    const QStringList subjects{name};
    co_await enter(Operation::ensureFolder, QString::fromUtf8("ensureFolder ") + childPath(parent, name), subjects,
                   parent, session);
    if (!m_nodes.contains(parent) || !node(parent).object.isDirectory())
        throw MTPError::device(MTPResponse::invalidParentObject);
    // Searches the visible listing, so a hidden folder with that name is not found and a second
    // one is made.
    for (const MTPObject& child : listing(parent)) {
        if (child.isDirectory() && sameName(child.name, name))
            co_return child.handle;
    }
    const std::uint32_t handle = addFolder(parent, name);
    co_return m_reportsNewHandles ? handle : 0;
}

Task<std::vector<KAVRO::FlattenedObject>> FakeBackend::flatten(MTPObject object, std::uint32_t,
                                                              KAVRO::SessionBinding session)
{
    const QStringList subjects{object.name};
    co_await enter(Operation::flatten, QString::fromUtf8("flatten ") + pathOf(object.handle), subjects,
                   object.handle, session);
    std::vector<KAVRO::FlattenedObject> files;
    // An iterative depth-first walk. Each file comes with the names of the folders from the
    // starting one down to it, starting folder included. A plain file passed in comes back alone
    // with an empty path.
    std::vector<KAVRO::FlattenedObject> stack{{object, {}}};
    std::set<std::uint32_t> seen;
    while (!stack.empty()) {
        KAVRO::FlattenedObject item = std::move(stack.back());
        stack.pop_back();
        if (!item.object.isDirectory()) {
            files.push_back(std::move(item));
            continue;
        }
        // A folder met before, or one already 64 levels down, is not entered, so loops and runaway
        // depth come to an end; files below it are left out.
        if (!seen.insert(item.object.handle).second || item.relativePath.size() >= 64)
            continue;
        const QStringList inner = item.relativePath + QStringList{item.object.name};
        for (const MTPObject& child : listing(item.object.handle))
            stack.push_back({child, inner});
    }
    co_return files;
}

Task<void> FakeBackend::deleteObject(std::uint32_t handle, KAVRO::SessionBinding session)
{
    // The name is taken before the call can suspend; existence is checked after the hold, so the
    // object can vanish while the call waits.
    const QString name = m_nodes.contains(handle) ? m_nodes.at(handle).object.name : QString();
    const QStringList subjects{name};
    co_await enter(Operation::deleteObject, QString::fromUtf8("delete ") + pathOf(handle), subjects, handle,
                   session);
    // The root itself cannot be deleted.
    if (handle == root || !m_nodes.contains(handle))
        throw MTPError::device(MTPResponse::invalidObjectHandle);
    erase(handle);
}

Task<void> FakeBackend::rename(std::uint32_t handle, QString newName, KAVRO::SessionBinding session)
{
    const QString name = m_nodes.contains(handle) ? m_nodes.at(handle).object.name : QString();
    const QStringList subjects{name, newName};
    co_await enter(Operation::rename, QString::fromUtf8("rename %1 %2").arg(pathOf(handle), newName), subjects,
                   handle, session);
    if (handle == root || !m_nodes.contains(handle))
        throw MTPError::device(MTPResponse::invalidObjectHandle);
    // Only the name changes: handle, parent and size stay, and no sibling of the same name is
    // looked for.
    m_nodes.at(handle).object.name = newName;
}

Task<void> FakeBackend::download(std::uint32_t handle, KAVRO::OpenFile file, Ferrolan::ProgressCallback progress,
                                 KAVRO::SessionBinding session, std::optional<std::uint64_t>)
{
    const QString name = m_nodes.contains(handle) ? m_nodes.at(handle).object.name : QString();
    const QStringList subjects{name};
    // Uses arrive and pause separately so the file can be emptied between them: a hold sees a
    // destination that is already empty.
    co_await arrive(Operation::download, QString::fromUtf8("download ") + pathOf(handle), subjects, handle, session);
    if (handle == root || !m_nodes.contains(handle) || node(handle).object.isDirectory())
        throw MTPError::device(MTPResponse::invalidObjectHandle);
    // As the real back end: the file is emptied first, written through its
    // descriptor only, and a failure later leaves what was written.
    const auto cannotWrite = [&] {
        return MTPError::usb(QString::fromUtf8("Can't write \u201C%1\u201D").arg(file.path()));
    };
    // Truncating and then seeking to 0 makes the writes start at the beginning, even on a
    // descriptor written before.
    if (::ftruncate(file.descriptor(), 0) != 0 || ::lseek(file.descriptor(), 0, SEEK_SET) != 0)
        throw cannotWrite();
    co_await pause(Operation::download, subjects, progress);
    // The object may have been erased during the hold.
    if (!m_nodes.contains(handle))
        throw MTPError::device(MTPResponse::invalidObjectHandle);
    const QByteArray data = m_nodes.at(handle).content;
    streamProgress(progress, data.size(), [&](std::int64_t from, std::int64_t count) {
        // A short write counts as a failure and leaves the bytes already written.
        if (::write(file.descriptor(), data.constData() + from, static_cast<std::size_t>(count)) != count)
            throw cannotWrite();
    });
}

Task<std::uint32_t> FakeBackend::upload(QString localPath, std::uint32_t, std::uint32_t parent,
                                        std::optional<QString> name, Ferrolan::ProgressCallback progress,
                                        KAVRO::SessionBinding session)
{
    // Without an explicit name the object takes the local file's last path component.
    const QString finalName = name.value_or(lastComponent(localPath));
    const QStringList subjects{finalName};
    co_await arrive(Operation::upload, QString::fromUtf8("upload ") + childPath(parent, finalName), subjects,
                    parent, session);
    if (!m_nodes.contains(parent) || !node(parent).object.isDirectory())
        throw MTPError::device(MTPResponse::invalidParentObject);
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly))
        throw MTPError::usb(QString::fromUtf8("Can't read \u201C%1\u201D").arg(localPath));
    // The whole local file is read before the hold, so changing it during the hold does not change
    // what reaches the tree.
    const QByteArray data = file.readAll();
    co_await pause(Operation::upload, subjects, progress);
    // Only progress is reported. The node is added after the last piece, so a cancelled upload
    // leaves nothing in the tree.
    streamProgress(progress, data.size());
    if (!m_nodes.contains(parent))
        throw MTPError::device(MTPResponse::invalidParentObject);
    const std::uint32_t handle = addFile(parent, finalName, data);
    // When m_uploadAnswer is set it replaces the handle returned, though the file is still stored
    // under its real handle.
    co_return m_uploadAnswer.value_or(handle);
}

Task<bool> FakeBackend::supports(Ferrolan::MTPOperation operation, KAVRO::SessionBinding session)
{
    // Asks nothing of the tree, so it is not logged.
    co_await KAVRO::Delay(0);
    if (m_unplugged || (session && *session != m_session))
        throw MTPError::noDevice();
    // Every operation counts as supported except SetObjectPropValue, which follows
    // m_supportsRename.
    co_return operation != Ferrolan::MTPOperation::setObjectPropValue || m_supportsRename;
}

Task<bool> FakeBackend::removeLeftover(KAVRO::LeftoverUpload upload, KAVRO::SessionBinding session)
{
    const QStringList subjects{upload.name};
    co_await arrive(Operation::removeLeftover,
                    QString::fromUtf8("removeLeftover ") + childPath(upload.parent, upload.name), subjects,
                    upload.parent, session);
    // A vanished parent answers false rather than an error.
    if (!m_nodes.contains(upload.parent))
        co_return false;
    for (const MTPObject& object : listing(upload.parent)) {
        // Only the first visible child that upload.isLeftover accepts is erased.
        if (upload.isLeftover(object)) {
            erase(object.handle);
            co_return true;
        }
    }
    co_return false;
}

Task<std::optional<MTPObject>> FakeBackend::findLeftover(KAVRO::LeftoverUpload upload, KAVRO::SessionBinding session)
{
    std::uint32_t parent = upload.parent;
    if (upload.folderPath) {
        // With a folderPath, the parent is found afresh from the root by exact names, and
        // upload.parent is not used. Among folders sharing a name, the last one listed wins.
        parent = root;
        for (const QString& name : *upload.folderPath) {
            std::optional<std::uint32_t> next;
            for (const MTPObject& object : listing(parent)) {
                if (object.isDirectory() && object.name == name)
                    next = object.handle;
            }
            if (!next) {
                // A missing step leaves parent 0, which has no node, so the call answers nullopt
                // after logging.
                parent = 0;
                break;
            }
            parent = *next;
        }
    }
    QString where = childPath(upload.parent, upload.name);
    if (upload.folderPath)
        where = QStringLiteral("/") + (*upload.folderPath + QStringList{upload.name}).join(QStringLiteral("/"));
    const QStringList subjects{upload.name};
    co_await arrive(Operation::findLeftover, QString::fromUtf8("findLeftover ") + where, subjects, parent, session);
    if (!m_nodes.contains(parent))
        co_return std::nullopt;
    for (const MTPObject& object : listing(parent)) {
        if (upload.isLeftover(object))
            co_return object;
    }
    co_return std::nullopt;
}

Task<QByteArray> FakeBackend::readPart(std::uint32_t handle, std::uint64_t offset, std::uint32_t length,
                                       KAVRO::SessionBinding session)
{
    // Logged as path, offset and length, such as "readPart /notes.txt 0+512".
    const QString line = QString::fromUtf8("readPart %1 %2+%3").arg(pathOf(handle)).arg(offset).arg(length);
    const QStringList subjects{node(handle).object.name};
    co_await arrive(Operation::readPart, line, subjects, handle, session);
    // With m_readsParts false the call answers operationNotSupported for GetPartialObject, after
    // having been logged.
    if (!m_readsParts)
        throw MTPError::device(MTPResponse::operationNotSupported, Ferrolan::MTPOperation::getPartialObject);
    const QByteArray& content = node(handle).content;
    // An offset equal to the size is allowed and gives no bytes. mid clips a length that runs past
    // the end: 10 bytes from offset 8 of 12 gives 4.
    if (offset > static_cast<std::uint64_t>(content.size()))
        throw MTPError::device(MTPResponse::invalidParameter);
    co_return content.mid(static_cast<qsizetype>(offset), length);
}

} // namespace Support
