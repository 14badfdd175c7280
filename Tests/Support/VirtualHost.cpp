/*
 * Drives raw MTP transactions over a transport. sendCommand numbers and writes a command
 * container, sendData writes an optional data phase, and readReply collects an optional data
 * container and then the container in the response position. The transaction ID counter is shared
 * state, so sendData must follow the sendCommand it belongs to. readContainer rebuilds containers
 * from transport reads and keeps bytes that belong to the next container in m_spill, which
 * readChunk hands out before it reads again. The named shortcuts wrap transact, and all but rename
 * go through expectOK.
 */
#include "Support/VirtualHost.h"

#include "Ferrolan/ByteReader.h"

#include <stdexcept>
#include <string>

namespace Support {

using Ferrolan::Bytes;
using Ferrolan::ByteView;
using Ferrolan::MTPOperation;

bool VirtualHost::Reply::ok() const
{
    // The type is checked as well because readReply stores whatever container arrives in the
    // response position, so a container that is not a response must not pass as OK.
    return response.type == Ferrolan::rawValue(Ferrolan::MTPContainerType::response)
        && response.code == Ferrolan::rawValue(Ferrolan::MTPResponse::ok);
}

VirtualHost::Reply VirtualHost::transact(std::uint16_t operation, const std::vector<std::uint32_t>& params,
                                         const std::optional<Bytes>& data)
{
    sendCommand(operation, params);
    // The data phase reuses the operation code and the transaction ID that sendCommand has just
    // assigned.
    if (data)
        sendData(operation, *data);
    return readReply();
}

VirtualHost::Reply VirtualHost::transact(MTPOperation operation, const std::vector<std::uint32_t>& params,
                                         const std::optional<Bytes>& data)
{
    return transact(Ferrolan::rawValue(operation), params, data);
}

std::uint32_t VirtualHost::sendCommand(std::uint16_t operation, const std::vector<std::uint32_t>& params)
{
    // IDs run 1, 2, 3 and so on, and wrap from 0xFFFFFFFF back to 1, skipping 0.
    // setLastTransactionID sets where the count resumes.
    m_transactionID = m_transactionID == 0xFFFFFFFF ? 1 : m_transactionID + 1;
    m_transport.write(VirtualContainer::command(operation, m_transactionID, params));
    return m_transactionID;
}

void VirtualHost::sendData(std::uint16_t operation, ByteView payload, std::optional<std::uint32_t> length)
{
    const Bytes container = VirtualContainer::data(operation, m_transactionID, payload, length);
    // Writes go out in pieces of at most ioSize bytes: a 600,000-byte container goes as 262,144 +
    // 262,144 + 75,712.
    for (std::size_t at = 0; at < container.size(); at += ioSize)
        m_transport.write(ByteView(container).subspan(at, std::min(ioSize, container.size() - at)));
    // A container that ends exactly on a packet boundary is followed by a zero-length packet. With
    // 512-byte packets, 12 + 500 = 512 gets one and 12 + 1000 = 1012 does not.
    if (container.size() % static_cast<std::size_t>(m_transport.maxPacketSize()) == 0)
        m_transport.writeZeroLengthPacket();
}

Bytes VirtualHost::readChunk()
{
    // Bytes held over from the previous container are returned whole before any new read.
    if (!m_spill.empty())
        return std::exchange(m_spill, {});
    Bytes chunk(ioSize);
    // The buffer is shrunk to the count the transport reports, which is zero for a zero-length
    // packet.
    chunk.resize(static_cast<std::size_t>(m_transport.read(chunk)));
    return chunk;
}

std::pair<VirtualContainer::Header, Bytes> VirtualHost::readContainer()
{
    Bytes bytes;
    std::size_t lastChunk = 0;
    // Reads until the 12-byte header is complete. The count of empty reads is never reset by
    // non-empty ones, so more than 100 in total while waiting for a header throws.
    for (int empty = 0; bytes.size() < 12;) {
        const Bytes chunk = readChunk();
        if (chunk.empty() && ++empty > 100)
            throw std::runtime_error("the device sends nothing but zero-length packets");
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        lastChunk = chunk.size();
    }
    const VirtualContainer::Header header = VirtualContainer::header(bytes);
    const auto packet = static_cast<std::size_t>(m_transport.maxPacketSize());
    // Length 0xFFFFFFFF means unknown. Reading continues while the last read filled whole packets
    // and stops after a short or zero-length read. Everything past the header becomes payload, and
    // nothing is spilled.
    if (header.length == 0xFFFFFFFF) {
        while (lastChunk != 0 && lastChunk % packet == 0) {
            const Bytes chunk = readChunk();
            bytes.insert(bytes.end(), chunk.begin(), chunk.end());
            lastChunk = chunk.size();
        }
        return {header, Bytes(bytes.begin() + 12, bytes.end())};
    }
    // A length below the header size cannot bound the payload, so whatever followed the header in
    // the reads so far is returned and nothing is spilled.
    if (header.length < 12)
        return {header, Bytes(bytes.begin() + 12, bytes.end())};
    while (bytes.size() < header.length) {
        const Bytes chunk = readChunk();
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    }
    // Bytes beyond the declared length belong to the next container. For example, a 524-byte read
    // that holds a 512-byte data container leaves 12 bytes in m_spill for the response.
    m_spill.assign(bytes.begin() + header.length, bytes.end());
    return {header, Bytes(bytes.begin() + 12, bytes.begin() + header.length)};
}

VirtualHost::Reply VirtualHost::readReply()
{
    Reply reply;
    auto [header, payload] = readContainer();
    // Only a container of type data is taken as the data phase; the container after it then fills
    // the response position.
    if (header.type == Ferrolan::rawValue(Ferrolan::MTPContainerType::data)) {
        reply.dataHeader = header;
        reply.data = std::move(payload);
        std::tie(header, payload) = readContainer();
    }
    reply.response = header;
    // Response parameters are the payload's 32-bit words read at offsets 0, 4, 8 and so on;
    // trailing bytes short of a full word are ignored.
    for (std::size_t at = 0; at + 4 <= payload.size(); at += 4)
        reply.params.push_back(Ferrolan::ByteReader(payload, static_cast<std::int64_t>(at)).u32());
    return reply;
}

VirtualHost::Reply VirtualHost::expectOK(Reply reply, const char* what)
{
    if (!reply.ok())
        throw std::runtime_error(std::string(what) + " answered 0x" + QString::number(reply.code(), 16).toStdString());
    return reply;
}

void VirtualHost::openSession()
{
    expectOK(transact(MTPOperation::openSession, {1}), "OpenSession");
}

std::vector<std::uint32_t> VirtualHost::list(std::uint32_t storageID, std::uint32_t parent)
{
    // The middle parameter is a format filter left at 0, which MTP takes as all formats.
    const Reply reply = expectOK(transact(MTPOperation::getObjectHandles, {storageID, 0, parent}), "GetObjectHandles");
    // A reply without a data phase is parsed as an empty dataset.
    return VirtualContainer::handles(reply.data.value_or(Bytes()));
}

VirtualContainer::ObjectInfo VirtualHost::objectInfo(std::uint32_t handle)
{
    const Reply reply = expectOK(transact(MTPOperation::getObjectInfo, {handle}), "GetObjectInfo");
    return VirtualContainer::objectInfo(reply.data.value_or(Bytes()));
}

Bytes VirtualHost::download(std::uint32_t handle)
{
    return expectOK(transact(MTPOperation::getObject, {handle}), "GetObject").data.value_or(Bytes());
}

std::uint32_t VirtualHost::upload(std::uint32_t storageID, std::uint32_t parent, const QString& name,
                                  const Bytes& content)
{
    // The ObjectInfo declares the content size that the following SendObject then carries.
    const Reply info = expectOK(
        transact(MTPOperation::sendObjectInfo, {storageID, parent},
                 VirtualContainer::objectInfo(storageID, parent, name, Ferrolan::MTPFormat::undefined,
                                              static_cast<std::uint32_t>(content.size()))),
        "SendObjectInfo");
    expectOK(transact(MTPOperation::sendObject, {}, content), "SendObject");
    // The new object's handle is the third parameter of the SendObjectInfo response; 0 is returned
    // when the device sent fewer parameters.
    return info.params.size() > 2 ? info.params[2] : 0;
}

std::uint32_t VirtualHost::makeFolder(std::uint32_t storageID, std::uint32_t parent, const QString& name)
{
    const Reply reply = expectOK(
        transact(MTPOperation::sendObjectInfo, {storageID, parent},
                 VirtualContainer::objectInfo(storageID, parent, name, Ferrolan::MTPFormat::association)),
        "SendObjectInfo");
    return reply.params.size() > 2 ? reply.params[2] : 0;
}

VirtualHost::Reply VirtualHost::rename(std::uint32_t handle, const QString& name)
{
    // Not passed through expectOK, so a test can inspect a refusal itself.
    return transact(MTPOperation::setObjectPropValue, {handle, Ferrolan::MTPProperty::objectFileName},
                    VirtualContainer::string(name));
}

std::optional<std::uint32_t> VirtualHost::find(std::uint32_t storageID, std::uint32_t parent, const QString& name)
{
    // A linear search that issues one GetObjectInfo per handle. The first match wins, and a non-OK
    // answer to any call throws.
    for (std::uint32_t handle : list(storageID, parent)) {
        if (objectInfo(handle).name == name)
            return handle;
    }
    return std::nullopt;
}

} // namespace Support
