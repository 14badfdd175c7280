#pragma once

#include "Ferrolan/Bytes.h"
#include "Ferrolan/DataSource.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPObject.h"
#include "Ferrolan/MTPStorage.h"
#include "Ferrolan/MTPTransacting.h"
#include "Ferrolan/USBDeviceInfo.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace Support {

// One transaction as the channel saw it.
struct FakeTransaction {
    Ferrolan::MTPOperation operation;
    std::vector<std::uint32_t> params;
    std::optional<Ferrolan::Bytes> sent; // the whole data-out phase, read from the source
    double timeout = 0;
    bool toSink = false;       // a data sink was given
    bool withProgress = false; // a progress callback was given
};

// What the device answers to one transaction.
struct FakeReply {
    std::optional<Ferrolan::Bytes> data;
    std::vector<std::uint32_t> params;
    std::exception_ptr error; // thrown instead of answering

    static FakeReply withData(Ferrolan::Bytes data, std::vector<std::uint32_t> params = {})
    {
        return FakeReply{std::move(data), std::move(params), nullptr};
    }
    static FakeReply withParams(std::vector<std::uint32_t> params) { return FakeReply{std::nullopt, std::move(params), nullptr}; }
    template <typename E>
    static FakeReply failing(E error)
    {
        return FakeReply{std::nullopt, {}, std::make_exception_ptr(std::move(error))};
    }
};

// A transaction channel that records every transaction and answers from
// handlers set per operation. An operation without a handler fails with
// operationNotSupported, as a device would.
class FakeChannel : public Ferrolan::MTPTransacting {
public:
    using Handler = std::function<FakeReply(const FakeTransaction&)>;

    explicit FakeChannel(Ferrolan::USBDeviceInfo info = {});

    void on(Ferrolan::MTPOperation operation, Handler handler);
    // The same reply every time.
    void answer(Ferrolan::MTPOperation operation, FakeReply reply);

    // Serves GetStorageIDs, GetStorageInfo, GetObjectHandles and GetObjectInfo
    // from these records; objects are listed under their parent, in order.
    void serve(std::vector<Ferrolan::MTPStorage> storages, std::vector<Ferrolan::MTPObject> objects);

    const std::vector<FakeTransaction>& log() const { return m_log; }
    std::vector<Ferrolan::MTPOperation> operations() const;
    bool isClosed() const { return m_closed; }
    // Data-in phases go to a sink in pieces of at most this many bytes.
    void setSinkPieceSize(std::size_t bytes) { m_sinkPieceSize = bytes; }

    Ferrolan::USBDeviceInfo deviceInfo() const override { return m_info; }
    Ferrolan::TransactionResult perform(Ferrolan::MTPOperation operation, const std::vector<std::uint32_t>& params,
                                        std::optional<Ferrolan::DataSource> send, const Ferrolan::DataSink& receive,
                                        double timeout, const Ferrolan::ProgressCallback& progress) override;
    void close() noexcept override { m_closed = true; }

private:
    Ferrolan::USBDeviceInfo m_info;
    std::map<Ferrolan::MTPOperation, Handler> m_handlers;
    std::vector<FakeTransaction> m_log;
    std::size_t m_sinkPieceSize = 4;
    bool m_closed = false;
};

// Datasets as a device writes them, with every field that the readers skip
// filled with a recognizable value.
namespace Datasets {

Ferrolan::Bytes storageInfo(std::uint64_t capacity, std::uint64_t freeSpace, const QString& description,
                            const QString& volumeIdentifier);

struct ObjectFields {
    std::uint32_t storageID = 0x00010001;
    std::uint16_t format = 0x3000;
    std::uint32_t compressedSize = 0;
    std::uint32_t parent = 0;
    QString name{};
    QString captureDate{};
    QString modificationDate{};
    QString keywords{};
};
Ferrolan::Bytes objectInfo(const ObjectFields& fields);
// A device's answer for the record: its date written as local time, no fraction.
Ferrolan::Bytes objectInfo(const Ferrolan::MTPObject& object);

Ferrolan::Bytes u32Array(const std::vector<std::uint32_t>& values);
Ferrolan::Bytes u64(std::uint64_t value);

} // namespace Datasets

} // namespace Support
