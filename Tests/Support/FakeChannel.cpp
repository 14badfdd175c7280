/*
 * Stands in for a device's transaction channel. `perform` reads any data-out phase from its source
 * in full, logs the transaction, then answers through the handler set for the operation, passing a
 * data-in phase to the sink in small pieces with a progress report after each. `serve` sets
 * handlers that answer storage and object queries from in-memory records indexed by handle and by
 * (storage, parent). The `Datasets` functions build the byte layouts those handlers return. A
 * later `on` for the same operation replaces the earlier handler.
 */
#include "Support/FakeChannel.h"

#include "Ferrolan/ByteWriter.h"
#include "Ferrolan/MTPCancelled.h"
#include "Ferrolan/MTPError.h"

#include <algorithm>
#include <memory>

using namespace Ferrolan;

namespace Support {

FakeChannel::FakeChannel(USBDeviceInfo info)
    : m_info(std::move(info))
{
}

void FakeChannel::on(MTPOperation operation, Handler handler)
{
    m_handlers[operation] = std::move(handler);
}

void FakeChannel::answer(MTPOperation operation, FakeReply reply)
{
    // The reply is captured by copy, so every call returns the same data, params and error.
    on(operation, [reply](const FakeTransaction&) { return reply; });
}

std::vector<MTPOperation> FakeChannel::operations() const
{
    std::vector<MTPOperation> result;
    for (const FakeTransaction& transaction : m_log)
        result.push_back(transaction.operation);
    return result;
}

TransactionResult FakeChannel::perform(MTPOperation operation, const std::vector<std::uint32_t>& params,
                                       std::optional<DataSource> send, const DataSink& receive, double timeout,
                                       const ProgressCallback& progress)
{
    // Whether a sink and a progress callback were given is recorded, so tests can check what the
    // caller passed.
    FakeTransaction transaction{operation, params, std::nullopt, timeout, bool(receive), bool(progress)};
    if (send) {
        Bytes sent;
        // Reads until `totalBytes` are gathered; an empty piece ends the loop early, so a short
        // source logs fewer bytes instead of looping forever. Example: 10 bytes read as 4, 4, 2
        // gives progress 4, 8, 10.
        while (static_cast<std::int64_t>(sent.size()) < send->totalBytes) {
            const Bytes piece = send->read(send->totalBytes - static_cast<std::int64_t>(sent.size()));
            if (piece.empty())
                break;
            sent.insert(sent.end(), piece.begin(), piece.end());
            // A cancelled send throws before the transaction reaches the log.
            if (progress && !progress(static_cast<std::int64_t>(sent.size()), send->totalBytes))
                throw MTPCancelled();
        }
        transaction.sent = std::move(sent);
    }
    // Logged before the handler lookup, so an unsupported operation still appears in the log and
    // in `operations()`.
    m_log.push_back(transaction);

    const auto handler = m_handlers.find(operation);
    if (handler == m_handlers.end())
        throw MTPError::device(MTPResponse::operationNotSupported, operation);
    FakeReply reply = handler->second(transaction);
    if (reply.error)
        std::rethrow_exception(reply.error);

    if (receive && reply.data) {
        const Bytes& data = *reply.data;
        const auto total = static_cast<std::int64_t>(data.size());
        // Example: 10 bytes with the default piece size of 4 go to the sink as 4, 4 and 2 bytes,
        // with progress 4/10, 8/10 and 10/10.
        for (std::size_t at = 0; at < data.size(); at += m_sinkPieceSize) {
            const std::size_t count = std::min(m_sinkPieceSize, data.size() - at);
            receive(ByteView(data).subspan(at, count));
            if (progress && !progress(static_cast<std::int64_t>(at + count), total))
                throw MTPCancelled();
        }
        // Data given to a sink is not returned as well; without a sink it is returned in the
        // result.
        reply.data.reset();
    }
    return TransactionResult{std::move(reply.data), std::move(reply.params)};
}

void FakeChannel::serve(std::vector<MTPStorage> storages, std::vector<MTPObject> objects)
{
    std::vector<std::uint32_t> ids;
    for (const MTPStorage& storage : storages)
        ids.push_back(storage.id);
    answer(MTPOperation::getStorageIDs, FakeReply::withData(Datasets::u32Array(ids)));
    on(MTPOperation::getStorageInfo, [storages](const FakeTransaction& t) {
        for (const MTPStorage& s : storages) {
            // `at(0)` throws `std::out_of_range` when the transaction has no parameters; an
            // unknown ID fails with invalidStorageID.
            if (s.id == t.params.at(0))
                return FakeReply::withData(
                    Datasets::storageInfo(s.capacity, s.freeSpace, s.description, s.volumeIdentifier));
        }
        return FakeReply::failing(MTPError::device(MTPResponse::invalidStorageID, MTPOperation::getStorageInfo));
    });
    // Indexed, so that folders of many thousand objects are served quickly.
    auto byHandle = std::make_shared<std::map<std::uint32_t, MTPObject>>();
    // Keyed by (storage, parent), and each list keeps the order of `objects`, which becomes the
    // listing order.
    auto children = std::make_shared<std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint32_t>>>();
    for (const MTPObject& o : objects) {
        byHandle->emplace(o.handle, o);
        (*children)[{o.storageID, o.parent}].push_back(o.handle);
    }
    on(MTPOperation::getObjectHandles, [children](const FakeTransaction& t) {
        // Only parameters 0 and 2 select the listing; a pair with no children answers an empty
        // array.
        const auto found = children->find({t.params.at(0), t.params.at(2)});
        return FakeReply::withData(Datasets::u32Array(found == children->end() ? std::vector<std::uint32_t>()
                                                                                : found->second));
    });
    on(MTPOperation::getObjectInfo, [byHandle](const FakeTransaction& t) {
        const auto found = byHandle->find(t.params.at(0));
        if (found == byHandle->end())
            return FakeReply::failing(MTPError::device(MTPResponse::invalidObjectHandle, MTPOperation::getObjectInfo));
        return FakeReply::withData(Datasets::objectInfo(found->second));
    });
}

namespace Datasets {

Bytes storageInfo(std::uint64_t capacity, std::uint64_t freeSpace, const QString& description,
                  const QString& volumeIdentifier)
{
    ByteWriter w;
    w.u16(0x0003); // fixed RAM
    w.u16(0x0002); // generic hierarchical
    w.u16(0x0000); // read-write
    w.u64(capacity);
    w.u64(freeSpace);
    w.u32(0xFFFFFFFF);
    w.string(description);
    w.string(volumeIdentifier);
    // Moving the writer hands over its buffer.
    return std::move(w).data();
}

Bytes objectInfo(const ObjectFields& f)
{
    ByteWriter w;
    w.u32(f.storageID);
    w.u16(f.format);
    w.u16(0x0001); // read-only protection, skipped by the reader
    w.u32(f.compressedSize);
    w.u16(0x3801);
    for (std::uint32_t skipped : {111u, 222u, 333u, 444u, 555u, 24u})
        w.u32(skipped);
    w.u32(f.parent);
    w.u16(f.format == 0x3001 ? 1 : 0);
    w.u32(0xAAAAAAAA);
    w.u32(7);
    w.string(f.name);
    w.string(f.captureDate);
    w.string(f.modificationDate);
    w.string(f.keywords);
    return std::move(w).data();
}

Bytes objectInfo(const MTPObject& o)
{
    // Sizes that do not fit in 32 bits are written as 0xFFFFFFFF; for example, a 5 GiB object is
    // written as 0xFFFFFFFF.
    const std::uint32_t size = o.size >= 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(o.size);
    // Capture date and keywords stay empty; the modification date is empty when the object has
    // none.
    return objectInfo(ObjectFields{.storageID = o.storageID,
                                   .format = o.format,
                                   .compressedSize = size,
                                   .parent = o.parent,
                                   .name = o.name,
                                   .modificationDate = o.modified ? MTPObject::formatDate(*o.modified) : QString()});
}

Bytes u32Array(const std::vector<std::uint32_t>& values)
{
    ByteWriter w;
    // A count comes first, then the values: {7, 9} gives 2, 7, 9, which is 12 bytes.
    w.u32(static_cast<std::uint32_t>(values.size()));
    for (std::uint32_t v : values)
        w.u32(v);
    return std::move(w).data();
}

Bytes u64(std::uint64_t value)
{
    ByteWriter w;
    w.u64(value);
    return std::move(w).data();
}

} // namespace Datasets

} // namespace Support
