/*
 * Builds a storage record either from given values or by reading a StorageInfo dataset in its
 * field order, names it for display with fallbacks, and hashes every field so that storages equal
 * under the defaulted == hash alike.
 */
#include "Ferrolan/MTPStorage.h"

#include "Ferrolan/ByteReader.h"

#include <QHash>

namespace Ferrolan {

MTPStorage::MTPStorage(std::uint32_t id, std::uint64_t capacity, std::uint64_t freeSpace, QString description,
                       QString volumeIdentifier)
    : id(id)
    , capacity(capacity)
    , freeSpace(freeSpace)
    , description(std::move(description))
    , volumeIdentifier(std::move(volumeIdentifier))
{
}

MTPStorage::MTPStorage(std::uint32_t id, ByteReader& reader)
    : id(id)
{
    // The dataset's fields come in a fixed order, so the fields not kept are still read to move
    // the reader past them.
    reader.u16(); // StorageType
    reader.u16(); // FilesystemType
    reader.u16(); // AccessCapability
    capacity = reader.u64();
    freeSpace = reader.u64();
    reader.u32(); // FreeSpaceInObjects
    description = reader.string();
    volumeIdentifier = reader.string();
}

QString MTPStorage::name() const
{
    if (!description.isEmpty())
        return description;
    if (!volumeIdentifier.isEmpty())
        return volumeIdentifier;
    // For example, id 65537 with both strings empty gives "Storage 00010001".
    return QString::asprintf("Storage %08X", static_cast<unsigned>(id));
}

} // namespace Ferrolan

std::size_t std::hash<Ferrolan::MTPStorage>::operator()(const Ferrolan::MTPStorage& storage) const noexcept
{
    // Hashes the same five fields that == compares, with seed 0.
    return qHashMulti(0, storage.id, storage.capacity, storage.freeSpace, storage.description,
                      storage.volumeIdentifier);
}
