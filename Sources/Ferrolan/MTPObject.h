#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace Ferrolan {

class ByteReader;

// One file or folder on a storage.
struct MTPObject {
    std::uint32_t handle = 0;
    std::uint32_t storageID = 0;
    std::uint16_t format = 0; // MTP object format code
    // In bytes. 0xFFFFFFFF from a dataset means 4 GiB or more; the listing
    // replaces it with the ObjectSize property when it can.
    std::uint64_t size = 0;
    std::uint32_t parent = 0; // exactly as the device reports it
    QString name;
    std::optional<QDateTime> modified;

    MTPObject() = default;
    MTPObject(std::uint32_t handle, std::uint32_t storageID, std::uint16_t format, std::uint64_t size,
              std::uint32_t parent, QString name, std::optional<QDateTime> modified);
    // Reads an ObjectInfo dataset fetched for `handle` up to its ModificationDate;
    // throws MTPError::truncated.
    MTPObject(std::uint32_t handle, ByteReader& reader);

    // Only the association format counts: a folder reported as anything else is a file.
    bool isDirectory() const;

    // An MTP date text ("yyyyMMddTHHmmss" and whatever follows) to a date: only the
    // first 15 characters are read, in UTC when the whole text ends with "Z",
    // else in local time, which the result carries as a fixed offset from UTC.
    // None when the text is shorter or not a valid date.
    static std::optional<QDateTime> parseDate(const QString& text);
    // The date in local time as "yyyyMMddTHHmmss", without suffix.
    static QString formatDate(const QDateTime& date);

    friend bool operator==(const MTPObject&, const MTPObject&) = default;
};

} // namespace Ferrolan

template <>
struct std::hash<Ferrolan::MTPObject> {
    std::size_t operator()(const Ferrolan::MTPObject& object) const noexcept;
};
