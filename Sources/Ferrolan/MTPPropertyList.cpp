/*
 * Turns a GetObjectPropList dataset into MTPObject values. Each element carries a handle, a
 * property code, a data type and a value. Through `index`, the element goes to the Gathered record
 * for its handle, and records stay in the order their handles first appear. Needed properties are
 * read as unsigned numbers or strings, and the rest are stepped over by their data type using
 * widthOf and skip. Any bad type, truncation thrown by ByteReader, leftover byte or object missing
 * a required field makes the result none.
 */
#include "Ferrolan/MTPPropertyList.h"

#include "Ferrolan/ByteReader.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"

#include <unordered_map>

namespace Ferrolan {

namespace {

constexpr std::uint16_t storageIDProperty = 0xDC01;
constexpr std::uint16_t formatProperty = 0xDC02;
constexpr std::uint16_t modifiedProperty = 0xDC09;
constexpr std::uint16_t parentProperty = 0xDC0B;

// An array type is its element's simple type with this bit set, so 0x4004 is an array of UINT16.
// stringType has this bit set too, which is why skip tests for strings first.
constexpr std::uint16_t arrayFlag = 0x4000;
constexpr std::uint16_t stringType = 0xFFFF;

// The width of a value of a simple data type (INT8 to UINT128); 0 for any other code.
std::int64_t widthOf(std::uint16_t type)
{
    switch (type) {
    case 0x0001: // INT8
    case 0x0002: // UINT8
        return 1;
    case 0x0003: // INT16
    case 0x0004: // UINT16
        return 2;
    case 0x0005: // INT32
    case 0x0006: // UINT32
        return 4;
    case 0x0007: // INT64
    case 0x0008: // UINT64
        return 8;
    case 0x0009: // INT128
    case 0x000A: // UINT128
        return 16;
    default:
        return 0;
    }
}

// An unsigned value of any simple type up to 64 bits; none for other types.
std::optional<std::uint64_t> unsignedValue(ByteReader& reader, std::uint16_t type)
{
    // Signed types come back as their raw unsigned bits. 128-bit types fall to nullopt, which
    // makes the caller reject the whole dataset.
    switch (widthOf(type)) {
    case 1:
        return reader.u8();
    case 2:
        return reader.u16();
    case 4:
        return reader.u32();
    case 8:
        return reader.u64();
    default:
        return std::nullopt;
    }
}

void skipBytes(ByteReader& reader, std::int64_t count)
{
    if (reader.remaining() < count)
        throw MTPError::truncated(count, reader.remaining());
    // Rebuilds the reader at the advanced offset. The check above keeps that offset within the
    // data.
    reader = ByteReader(reader.data(), reader.offset() + count);
}

// Steps over a value; false for a data type that cannot be read.
bool skip(ByteReader& reader, std::uint16_t type)
{
    if (type == stringType) {
        reader.string();
        return true;
    }
    if (type & arrayFlag) {
        // Example: type 0x4004 with count 3 strips the flag to UINT16, width 2, reads the count
        // and steps over 6 bytes. Even 16 × 0xFFFFFFFF fits in int64.
        const std::int64_t width = widthOf(static_cast<std::uint16_t>(type & ~arrayFlag));
        if (width == 0)
            return false;
        const std::uint32_t count = reader.u32();
        skipBytes(reader, width * static_cast<std::int64_t>(count));
        return true;
    }
    const std::int64_t width = widthOf(type);
    if (width == 0)
        return false;
    skipBytes(reader, width);
    return true;
}

// One object's fields as gathered so far, with a flag for each required field. The modification
// date has no flag because an object may lack one.
struct Gathered {
    MTPObject object;
    bool hasStorage = false;
    bool hasFormat = false;
    bool hasSize = false;
    bool hasParent = false;
    bool hasName = false;

    bool complete() const { return hasStorage && hasFormat && hasSize && hasParent && hasName; }
};

} // namespace

std::optional<std::vector<MTPObject>> objectsFromPropertyList(ByteView dataset)
{
    std::vector<Gathered> objects;
    std::unordered_map<std::uint32_t, std::size_t> index;
    try {
        ByteReader reader(dataset);
        const std::uint32_t count = reader.u32();
        // Each element takes at least 9 bytes: a count beyond that is a lie.
        if (count > static_cast<std::uint64_t>(reader.remaining()) / 9)
            return std::nullopt;
        for (std::uint32_t element = 0; element < count; ++element) {
            const std::uint32_t handle = reader.u32();
            const std::uint16_t property = reader.u16();
            const std::uint16_t type = reader.u16();
            // The new position is objects.size() before the emplace_back, so it points at the
            // record added below. When a handle repeats a property, the later value overwrites the
            // earlier one.
            auto [at, fresh] = index.try_emplace(handle, objects.size());
            if (fresh) {
                objects.emplace_back();
                objects.back().object.handle = handle;
            }
            Gathered& gathered = objects[at->second];
            MTPObject& object = gathered.object;

            std::optional<std::uint64_t> number;
            // This switch only checks the data type and reads numbers. Unneeded properties are
            // skipped and `continue` bypasses the second switch. String values are read in the
            // second switch, so a type mismatch is caught before any string is consumed.
            switch (property) {
            case storageIDProperty:
            case formatProperty:
            case MTPProperty::objectSize:
            case parentProperty:
                number = unsignedValue(reader, type);
                if (!number)
                    return std::nullopt;
                break;
            case MTPProperty::objectFileName:
            case modifiedProperty:
                if (type != stringType)
                    return std::nullopt;
                break;
            default:
                if (!skip(reader, type))
                    return std::nullopt;
                continue;
            }

            switch (property) {
            case storageIDProperty:
                // The casts truncate wider values: a UINT64 storage ID keeps its low 32 bits.
                object.storageID = static_cast<std::uint32_t>(*number);
                gathered.hasStorage = true;
                break;
            case formatProperty:
                object.format = static_cast<std::uint16_t>(*number);
                gathered.hasFormat = true;
                break;
            case MTPProperty::objectSize:
                object.size = *number;
                gathered.hasSize = true;
                break;
            case parentProperty:
                object.parent = static_cast<std::uint32_t>(*number);
                gathered.hasParent = true;
                break;
            case MTPProperty::objectFileName:
                object.name = reader.string();
                gathered.hasName = true;
                break;
            case modifiedProperty:
                // An unparseable date leaves modified empty instead of rejecting the object.
                object.modified = MTPObject::parseDate(reader.string());
                break;
            }
        }
        // Bytes left after the declared count of elements mean the count or the data is wrong.
        if (reader.remaining() != 0)
            return std::nullopt;
    } catch (const MTPError&) {
        return std::nullopt;
    }

    std::vector<MTPObject> result;
    result.reserve(objects.size());
    for (Gathered& gathered : objects) {
        // A single incomplete object rejects the whole listing instead of being left out.
        if (!gathered.complete())
            return std::nullopt;
        result.push_back(std::move(gathered.object));
    }
    return result;
}

} // namespace Ferrolan
