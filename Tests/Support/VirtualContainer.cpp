/*
 * Builds MTP containers and datasets as bytes with ByteWriter, and parses the datasets a session
 * sends back into plain structs with ByteReader. Builders compute the container length from their
 * content unless one is given. Parsers read fields in dataset order and skip those the structs do
 * not hold.
 */
#include "Support/VirtualContainer.h"

#include "Ferrolan/ByteReader.h"
#include "Ferrolan/ByteWriter.h"

namespace Support::VirtualContainer {

using Ferrolan::ByteReader;
using Ferrolan::Bytes;
using Ferrolan::ByteView;
using Ferrolan::ByteWriter;

Bytes command(std::uint16_t operation, std::uint32_t transactionID, const std::vector<std::uint32_t>& params)
{
    ByteWriter writer;
    // A 12-byte header plus four bytes per parameter; for example, three parameters give 24.
    writer.u32(static_cast<std::uint32_t>(12 + 4 * params.size()));
    writer.u16(Ferrolan::rawValue(Ferrolan::MTPContainerType::command));
    writer.u16(operation);
    writer.u32(transactionID);
    for (std::uint32_t param : params)
        writer.u32(param);
    return std::move(writer).data();
}

Bytes command(Ferrolan::MTPOperation operation, std::uint32_t transactionID, const std::vector<std::uint32_t>& params)
{
    return command(Ferrolan::rawValue(operation), transactionID, params);
}

Bytes data(std::uint16_t operation, std::uint32_t transactionID, ByteView payload, std::optional<std::uint32_t> length)
{
    ByteWriter writer;
    // An explicit length overrides the computed one, so a test can state a length that differs
    // from the bytes sent.
    writer.u32(length.value_or(static_cast<std::uint32_t>(12 + payload.size())));
    writer.u16(Ferrolan::rawValue(Ferrolan::MTPContainerType::data));
    writer.u16(operation);
    writer.u32(transactionID);
    writer.raw(payload);
    return std::move(writer).data();
}

Header header(ByteView bytes)
{
    // Reads only the 12-byte header; any bytes after it are ignored.
    ByteReader reader(bytes);
    Header result;
    result.length = reader.u32();
    result.type = reader.u16();
    result.code = reader.u16();
    result.transactionID = reader.u32();
    return result;
}

Bytes string(const QString& text)
{
    ByteWriter writer;
    writer.string(text);
    return std::move(writer).data();
}

Bytes objectInfo(std::uint32_t storageID, std::uint32_t parent, const QString& name, std::uint16_t format,
                 std::uint32_t size, const QString& modified)
{
    // A folder gets size 0 and association type 1, whatever size is passed.
    const bool folder = format == Ferrolan::MTPFormat::association;
    ByteWriter writer;
    writer.u32(storageID);
    writer.u16(format);
    writer.u16(0);
    writer.u32(folder ? 0 : size);
    writer.u16(0);
    // Six zeroed 32-bit fields come between the size and the parent.
    for (int field = 0; field < 6; ++field)
        writer.u32(0);
    writer.u32(parent);
    writer.u16(folder ? 1 : 0);
    writer.u32(0);
    writer.u32(0);
    writer.string(name);
    // The strings go in the order name, an empty one, the modification text, an empty one; the
    // parser reads the second as captureDate.
    writer.string(QString());
    writer.string(modified);
    writer.string(QString());
    return std::move(writer).data();
}

DeviceInfo deviceInfo(ByteView dataset)
{
    ByteReader reader(dataset);
    DeviceInfo info;
    // Fields that are not kept are still read, so the reader stays aligned with the dataset.
    reader.u16();
    reader.u32();
    reader.u16();
    info.extension = reader.string();
    reader.u16();
    info.operations = reader.u16Array();
    // The three arrays between the operations and the playback formats are skipped.
    reader.u16Array();
    reader.u16Array();
    reader.u16Array();
    info.playbackFormats = reader.u16Array();
    info.manufacturer = reader.string();
    info.model = reader.string();
    info.version = reader.string();
    info.serial = reader.string();
    return info;
}

StorageInfo storageInfo(ByteView dataset)
{
    ByteReader reader(dataset);
    StorageInfo info;
    info.storageType = reader.u16();
    info.filesystemType = reader.u16();
    info.access = reader.u16();
    info.capacity = reader.u64();
    info.freeSpace = reader.u64();
    // Skips one 32-bit field between the free space and the description.
    reader.u32();
    info.description = reader.string();
    info.volumeIdentifier = reader.string();
    return info;
}

ObjectInfo objectInfo(ByteView dataset)
{
    ByteReader reader(dataset);
    ObjectInfo info;
    info.storageID = reader.u32();
    info.format = reader.u16();
    reader.u16();
    info.size = reader.u32();
    reader.u16();
    for (int field = 0; field < 6; ++field)
        reader.u32();
    info.parent = reader.u32();
    info.associationType = reader.u16();
    reader.u32();
    reader.u32();
    info.name = reader.string();
    // The parser stops after the modification date; any later strings in the dataset are not read.
    info.captureDate = reader.string();
    info.modificationDate = reader.string();
    return info;
}

std::vector<std::uint32_t> handles(ByteView dataset)
{
    ByteReader reader(dataset);
    return reader.u32Array();
}

} // namespace Support::VirtualContainer
