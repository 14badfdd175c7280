#include "KAVRO/Transfers/DeviceFolders.h"

#include "KAVRO/App/ClockDelay.h"
#include "KAVRO/Transfers/UploadRecord.h"

#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"

#include <algorithm>
#include <chrono>

namespace KAVRO {

using Ferrolan::MTPError;
using Ferrolan::MTPObject;

namespace {

// A folder just made may not be listable yet: some phones take it into their
// tree only when they notice it on their own disk, and until then answer
// InvalidObjectHandle to a listing of it. When `retry`, a listing (or what
// begins with one) of such a folder is asked again every 100 ms for about
// 2 s before that answer stands.
template <typename Ask>
auto askWhileNewFolderSettles(bool retry, Ask ask) -> decltype(ask())
{
    constexpr std::chrono::milliseconds interval{100};
    constexpr int attempts = 21;
    for (int attempt = 1;; ++attempt) {
        try {
            co_return co_await ask();
        } catch (const MTPError& error) {
            const bool unlisted = error.kind() == MTPError::Case::device
                && error.response() == Ferrolan::MTPResponse::invalidObjectHandle;
            if (!retry || !unlisted || attempt >= attempts)
                throw;
        }
        co_await ClockDelay(interval);
    }
}

QString composed(const QString& name)
{
    return name.normalized(QString::NormalizationForm_C);
}

DeviceFolders::NameMap nameMap(const std::vector<MTPObject>& listing)
{
    DeviceFolders::NameMap names;
    for (const MTPObject& object : listing)
        names[composed(object.name)].push_back(object);
    return names;
}

// The object a file of that name would clash with: the one of exactly that
// name, else the first canonically equivalent one. A twin under the other
// normalization is a different object and is never taken for this one.
std::optional<MTPObject> clashingObject(const DeviceFolders::NameMap& listing, const QString& name)
{
    const auto found = listing.find(composed(name));
    if (found == listing.end() || found->second.empty())
        return std::nullopt;
    for (const MTPObject& object : found->second) {
        if (object.name == name)
            return object;
    }
    return found->second.front();
}

} // namespace

DeviceFolders::DeviceFolders(std::shared_ptr<DeviceBackend> backend, std::uint32_t storageID, SessionBinding session,
                             std::uint32_t destination, QString destinationLabel)
    : m_backend(std::move(backend)), m_storageID(storageID), m_session(session),
      m_destinationLabel(std::move(destinationLabel))
{
    m_folders.emplace(QString(), destination);
}

bool DeviceFolders::isObjectHandle(std::uint32_t handle)
{
    return handle != 0 && handle != Ferrolan::MTPRootHandle;
}

bool DeviceFolders::resolvedByRun(std::uint32_t folder) const
{
    return std::ranges::any_of(m_folders, [&](const auto& resolved) {
        return !resolved.first.isEmpty() && resolved.second == folder;
    });
}

Task<std::optional<MTPObject>> DeviceFolders::clashing(std::uint32_t folder, QString name)
{
    const NameMap* listing = co_await contents(folder);
    std::optional<MTPObject> existing = clashingObject(*listing, name);
    if (existing && m_sent.contains({folder, composed(name)})) {
        // Some devices answer an upload with a handle the object does not
        // keep: what is replaced is the object a fresh listing shows.
        m_listings.erase(folder);
        m_sent.erase({folder, composed(name)});
        listing = co_await contents(folder);
        existing = clashingObject(*listing, name);
    }
    co_return existing;
}

void DeviceFolders::noteSent(std::uint32_t folder, MTPObject object)
{
    const auto cached = m_listings.find(folder);
    if (cached == m_listings.end())
        return;
    // A later item of that name clashes with it. Without a handle it could
    // not be replaced, so the folder is listed again instead.
    if (!isObjectHandle(object.handle)) {
        m_listings.erase(cached);
        return;
    }
    m_sent.emplace(folder, composed(object.name));
    cached->second[composed(object.name)].push_back(std::move(object));
}

void DeviceFolders::forgetObject(std::uint32_t folder, const MTPObject& old)
{
    if (auto cached = m_listings.find(folder); cached != m_listings.end())
        std::erase_if(cached->second[composed(old.name)],
                      [&](const MTPObject& object) { return object.handle == old.handle; });
}

void DeviceFolders::forgetListing(std::uint32_t folder)
{
    m_listings.erase(folder);
}

void DeviceFolders::noteRenamed(std::uint32_t folder, const std::vector<MTPObject>& fresh, const QString& temporary,
                                MTPObject renamed)
{
    NameMap updated = nameMap(fresh);
    updated.erase(composed(temporary));
    updated[composed(renamed.name)].push_back(std::move(renamed));
    m_listings[folder] = std::move(updated);
}

Task<const DeviceFolders::NameMap*> DeviceFolders::contents(std::uint32_t folder)
{
    if (const auto cached = m_listings.find(folder); cached != m_listings.end())
        co_return &cached->second;
    const std::vector<MTPObject> listing = co_await askWhileNewFolderSettles(
        resolvedByRun(folder), [&] { return m_backend->list(m_storageID, folder, m_session); });
    NameMap names = nameMap(listing);
    co_await removeStaleTemporaries(names);
    co_return &(m_listings[folder] = std::move(names));
}

Task<void> DeviceFolders::removeStaleTemporaries(NameMap& names)
{
    // Temporary objects of a replace cut by a crash: nobody else names them so.
    std::vector<MTPObject> stale;
    for (const auto& [name, objects] : names) {
        for (const MTPObject& object : objects) {
            if (UploadRecord::isTemporaryName(object.name) && !object.isDirectory() && isObjectHandle(object.handle))
                stale.push_back(object);
        }
    }
    for (const MTPObject& object : stale) {
        try {
            co_await m_backend->deleteObject(object.handle, m_session);
        } catch (...) {
            continue; // it stays listed, and clashes as any object would
        }
        std::erase_if(names[composed(object.name)],
                      [&](const MTPObject& listed) { return listed.handle == object.handle; });
    }
    std::erase_if(names, [](const auto& pair) { return pair.second.empty(); });
}

Task<std::uint32_t> DeviceFolders::resolve(const QStringList& path)
{
    std::uint32_t current = m_folders.at(QString());
    QString key;
    for (qsizetype k = 0; k < path.size(); ++k) {
        key = k == 0 ? path[k] : key + u'/' + path[k];
        if (const auto cached = m_folders.find(key); cached != m_folders.end()) {
            current = cached->second;
            continue;
        }
        if (current == 0)
            throw MTPError::notFound(k == 0 ? m_destinationLabel : path[k - 1]);
        // Finding or making the folder begins with listing its parent.
        std::uint32_t handle = co_await askWhileNewFolderSettles(resolvedByRun(current), [&] {
            return m_backend->ensureFolder(m_storageID, current, path[k], m_session);
        });
        if (!isObjectHandle(handle))
            handle = co_await findNewFolder(current, path[k]);
        m_folders.emplace(key, handle);
        current = handle;
    }
    // Parent 0 would name every object of the storage.
    if (current == 0)
        throw MTPError::notFound(path.isEmpty() ? m_destinationLabel : path.back());
    co_return current;
}

Task<std::uint32_t> DeviceFolders::findNewFolder(std::uint32_t parent, QString name)
{
    // The device made the folder without telling its handle: look it up.
    const std::vector<MTPObject> listing = co_await m_backend->list(m_storageID, parent, m_session);
    const QString wanted = composed(name);
    for (const MTPObject& object : listing) {
        if (object.isDirectory() && isObjectHandle(object.handle) && composed(object.name) == wanted)
            co_return object.handle;
    }
    throw MTPError::notFound(name);
}

} // namespace KAVRO
