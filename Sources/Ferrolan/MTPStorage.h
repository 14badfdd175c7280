#pragma once

#include <QString>

#include <cstdint>
#include <functional>

namespace Ferrolan {

class ByteReader;

// One storage of a device (internal memory, a memory card).
struct MTPStorage {
    std::uint32_t id = 0;
    std::uint64_t capacity = 0;  // bytes
    std::uint64_t freeSpace = 0; // bytes
    QString description;         // may be empty
    QString volumeIdentifier;    // may be empty

    MTPStorage() = default;
    MTPStorage(std::uint32_t id, std::uint64_t capacity, std::uint64_t freeSpace, QString description,
               QString volumeIdentifier);
    // Reads a StorageInfo dataset fetched for `id`; throws MTPError::truncated.
    MTPStorage(std::uint32_t id, ByteReader& reader);

    // The description, else the volume identifier, else "Storage %08X".
    QString name() const;

    friend bool operator==(const MTPStorage&, const MTPStorage&) = default;
};

} // namespace Ferrolan

template <>
struct std::hash<Ferrolan::MTPStorage> {
    std::size_t operator()(const Ferrolan::MTPStorage& storage) const noexcept;
};
