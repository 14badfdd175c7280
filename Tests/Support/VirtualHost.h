#pragma once

#include "Ferrolan/Bytes.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPTransport.h"
#include "Support/VirtualContainer.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace Support {

// A bare MTP host for tests below the session: it frames containers by hand,
// writes them through any transport and reads the answers back, with no
// recovery of its own. Transport errors pass through.
class VirtualHost {
public:
    struct Reply {
        VirtualContainer::Header response; // the container in the response position
        std::vector<std::uint32_t> params;
        std::optional<VirtualContainer::Header> dataHeader;
        std::optional<Ferrolan::Bytes> data;

        std::uint16_t code() const { return response.code; }
        bool ok() const;
    };

    static constexpr std::size_t ioSize = 262'144;

    explicit VirtualHost(Ferrolan::MTPTransport& transport) : m_transport(transport) {}

    std::uint32_t lastTransactionID() const { return m_transactionID; }
    void setLastTransactionID(std::uint32_t id) { m_transactionID = id; }

    // One transaction: the command, a data phase when given, then the answer.
    Reply transact(std::uint16_t operation, const std::vector<std::uint32_t>& params = {},
                   const std::optional<Ferrolan::Bytes>& data = std::nullopt);
    Reply transact(Ferrolan::MTPOperation operation, const std::vector<std::uint32_t>& params = {},
                   const std::optional<Ferrolan::Bytes>& data = std::nullopt);

    // The steps of a transaction, for tests that stop in between.
    std::uint32_t sendCommand(std::uint16_t operation, const std::vector<std::uint32_t>& params = {});
    // The data container in writes of 256 KiB, and a zero-length packet when it fills its last packet.
    void sendData(std::uint16_t operation, Ferrolan::ByteView payload, std::optional<std::uint32_t> length = std::nullopt);
    Reply readReply();
    // One container with its payload; one of unknown length runs to the first short read.
    std::pair<VirtualContainer::Header, Ferrolan::Bytes> readContainer();
    // Drops bytes read ahead of the next container.
    void forgetSpill() { m_spill.clear(); }

    // Shortcuts that throw std::runtime_error on any answer but OK.
    void openSession();
    std::vector<std::uint32_t> list(std::uint32_t storageID, std::uint32_t parent = Ferrolan::MTPRootHandle);
    VirtualContainer::ObjectInfo objectInfo(std::uint32_t handle);
    Ferrolan::Bytes download(std::uint32_t handle);
    std::uint32_t upload(std::uint32_t storageID, std::uint32_t parent, const QString& name, const Ferrolan::Bytes& content);
    std::uint32_t makeFolder(std::uint32_t storageID, std::uint32_t parent, const QString& name);
    Reply rename(std::uint32_t handle, const QString& name);
    // The handle of the object of that name in a folder, or none.
    std::optional<std::uint32_t> find(std::uint32_t storageID, std::uint32_t parent, const QString& name);

private:
    Ferrolan::Bytes readChunk();
    static Reply expectOK(Reply reply, const char* what);

    Ferrolan::MTPTransport& m_transport;
    std::uint32_t m_transactionID = 0;
    Ferrolan::Bytes m_spill;
};

} // namespace Support
