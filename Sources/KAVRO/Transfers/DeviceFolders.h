#pragma once

#include "KAVRO/App/Task.h"
#include "KAVRO/Device/DeviceBackend.h"

#include "Ferrolan/MTPObject.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace KAVRO {

// The device side of one upload batch's folders: the folders below its
// destination found or made on the phone, and what the batch knows they
// hold, listed once and kept as its own uploads and replaces change them.
// Device names compare under canonical equivalence, case-sensitive.
class DeviceFolders {
public:
    // Composed name -> the objects of that name, in listing order.
    using NameMap = std::map<QString, std::vector<Ferrolan::MTPObject>>;

    // `destination` is the folder the batch uploads into, named
    // `destinationLabel` when it cannot be found.
    DeviceFolders(std::shared_ptr<DeviceBackend> backend, std::uint32_t storageID, SessionBinding session,
                  std::uint32_t destination, QString destinationLabel);

    // 0 is what a device gives when it did not report a handle, and the root
    // handle stands for the whole storage: neither may be used as an object.
    static bool isObjectHandle(std::uint32_t handle);

    // The folder at `path` below the destination, found or made.
    Task<std::uint32_t> resolve(const QStringList& path);
    // The object a file of that name sent into the folder would clash with.
    Task<std::optional<Ferrolan::MTPObject>> clashing(std::uint32_t folder, QString name);
    // A file sent under its own name joins the folder's listing, if the batch has it.
    void noteSent(std::uint32_t folder, Ferrolan::MTPObject object);
    // The replaced object is gone from the folder.
    void forgetObject(std::uint32_t folder, const Ferrolan::MTPObject& old);
    // The folder is listed again when next asked.
    void forgetListing(std::uint32_t folder);
    // The folder now holds what `fresh` lists, but for the object of the
    // `temporary` name, which is `renamed` now.
    void noteRenamed(std::uint32_t folder, const std::vector<Ferrolan::MTPObject>& fresh, const QString& temporary,
                     Ferrolan::MTPObject renamed);

private:
    Task<const NameMap*> contents(std::uint32_t folder);
    Task<void> removeStaleTemporaries(NameMap& names);
    Task<std::uint32_t> findNewFolder(std::uint32_t parent, QString name);
    // Whether this batch found or made the folder (the destination, under
    // the empty path, was chosen, not resolved).
    bool resolvedByRun(std::uint32_t folder) const;

    std::shared_ptr<DeviceBackend> m_backend;
    std::uint32_t m_storageID = 0;
    SessionBinding m_session;
    QString m_destinationLabel;
    // Folders by their path below the destination ("" is the destination).
    std::map<QString, std::uint32_t> m_folders;
    // Device folders listed in this batch.
    std::map<std::uint32_t, NameMap> m_listings;
    // Files this batch sent under their own names, by folder and composed
    // name, known in `m_listings` by the handle their upload was answered with.
    std::set<std::pair<std::uint32_t, QString>> m_sent;
};

} // namespace KAVRO
