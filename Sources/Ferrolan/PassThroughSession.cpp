/*
 * Turns each MTP transaction into calls of a borrowed exchange function and splits large object
 * data into chunk-sized pieces. perform() routes by operation. When the device lists partial send
 * and edit operations, SendObjectInfo announces at most one chunk and remembers the new handle;
 * the following SendObject then sends that chunk and appends the rest inside an edit. GetObject
 * into a sink streams with GetPartialObject64, and everything else goes through generic() as one
 * whole exchange. call() numbers, sends and checks every command, and supports() loads the
 * operation list through it on first use.
 */
#include "Ferrolan/PassThroughSession.h"

#include "Ferrolan/ByteReader.h"
#include "Ferrolan/ByteWriter.h"
#include "Ferrolan/MTPCancelled.h"
#include "Ferrolan/MTPContainer.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/SupportedOperations.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace Ferrolan {

namespace {

using MTPContainer::headerSize;
using MTPContainer::unknownLength;
// Largest single read asked of an upload source while gathering, so even a whole-object gather
// reads in bounded steps.
constexpr std::int64_t gatherReadSize = 1'048'576;
// Limit that means the source's whole totalBytes, since gather clamps to it.
constexpr std::int64_t wholeSource = std::numeric_limits<std::int64_t>::max();
// ObjectCompressedSize in an ObjectInfo dataset.
constexpr std::size_t compressedSizeOffset = 8;

// MTP passes 64-bit offsets and sizes as two 32-bit parameters; e.g. 0x100000010 gives low 0x10
// and high 1.
std::uint32_t low(std::uint64_t value)
{
    return static_cast<std::uint32_t>(value);
}

std::uint32_t high(std::uint64_t value)
{
    return static_cast<std::uint32_t>(value >> 32);
}

void report(const ProgressCallback& progress, std::int64_t done, std::optional<std::int64_t> total)
{
    // A callback answering false cancels by throwing MTPCancelled, which unwinds through whatever
    // transfer reported.
    if (progress && !progress(done, total))
        throw MTPCancelled();
}

} // namespace

PassThroughSession::PassThroughSession(USBDeviceInfo info, std::uint32_t chunkSize, Exchange exchange,
                                       std::function<void()> onClose)
    : m_deviceInfo(std::move(info))
    , m_exchange(std::move(exchange))
    , m_onClose(std::move(onClose))
    , m_chunkSize(chunkSize)
{
    if (chunkSize == 0)
        throw std::invalid_argument("PassThroughSession needs a chunk size above 0");
}

USBDeviceInfo PassThroughSession::deviceInfo() const
{
    return m_deviceInfo;
}

void PassThroughSession::close() noexcept
{
    if (!m_onClose)
        return;
    try {
        m_onClose();
    } catch (...) {
        // Closing never fails; whoever lent the device cleans up on its own terms.
    }
}

TransactionResult PassThroughSession::perform(MTPOperation operation, const std::vector<std::uint32_t>& params,
                                              std::optional<DataSource> send, const DataSink& receive,
                                              double timeout, const ProgressCallback& progress)
{
    // The upload operations are handled first because they must see m_trimmedUpload before the
    // reset below clears it.
    switch (operation) {
    case MTPOperation::sendObjectInfo:
        if (send && supports(MTPOperation::sendPartialObject) && supports(MTPOperation::beginEditObject)
            && supports(MTPOperation::endEditObject))
            return sendObjectInfo(params, gather(*send, wholeSource), timeout);
        return generic(operation, params, send, receive, timeout, progress);

    case MTPOperation::sendObject:
        // Only a SendObject right after a trimmed announcement goes piecewise; std::exchange
        // clears the handle first, so a failed upload cannot be resumed by a later SendObject.
        if (send && m_trimmedUpload) {
            const std::uint32_t handle = *std::exchange(m_trimmedUpload, std::nullopt);
            sendInPieces(handle, *send, timeout, progress);
            return {};
        }
        return generic(operation, params, send, receive, timeout, progress);

    default:
        break;
    }

    // Only SendObject may follow the announcement of a trimmed object.
    m_trimmedUpload.reset();

    switch (operation) {
    // No command is sent, because the lender owns the session; an empty result counts as success.
    case MTPOperation::openSession:
    case MTPOperation::closeSession:
        return {};
    case MTPOperation::getObject:
        // Only a one-parameter GetObject with a sink streams; without a sink the caller wants the
        // data collected whole.
        if (receive && params.size() == 1 && supports(MTPOperation::getPartialObject64)) {
            stream(params.front(), receive, timeout, progress);
            return {};
        }
        break;
    default:
        break;
    }
    return generic(operation, params, send, receive, timeout, progress);
}

PassThroughSession::Called PassThroughSession::call(MTPOperation operation, const std::vector<std::uint32_t>& params,
                                                    std::optional<Bytes> out, double timeout)
{
    // IDs run from 1 to 0xFFFFFFFF and then wrap to 1, skipping 0, which transactionID() reports
    // before the first command.
    m_transactionID = m_transactionID == 0xFFFFFFFF ? 1 : m_transactionID + 1;

    Answer answer = m_exchange(
        MTPContainer::withParameters(rawValue(MTPContainerType::command), rawValue(operation), m_transactionID, params),
        std::move(out), timeout);

    // A response shorter than the container header cannot carry a type and a code.
    if (answer.response.size() < static_cast<std::size_t>(headerSize))
        throw MTPError::truncated(headerSize, static_cast<std::int64_t>(answer.response.size()));
    ByteReader reader(answer.response);
    reader.u32(); // length: the bytes at hand are what counts
    const std::uint16_t type = reader.u16();
    const std::uint16_t code = reader.u16();
    reader.u32(); // transaction ID: whoever lends the device may renumber
    if (type != rawValue(MTPContainerType::response))
        throw MTPError::unexpectedContainer(type);
    if (code != rawValue(MTPResponse::ok))
        throw MTPError::response(code, operation);

    Called called;
    called.params.reserve(static_cast<std::size_t>(reader.remaining() / 4));
    // Parameters fill the rest of the response four bytes at a time; a trailing fragment shorter
    // than four bytes is ignored.
    while (reader.remaining() >= 4)
        called.params.push_back(reader.u32());
    called.data = payload(std::move(answer.data));
    return called;
}

std::optional<std::set<std::uint16_t>> PassThroughSession::operationsOffered()
{
    // Called for its side effect of loading the list; after a failed read the result is an empty
    // set rather than none.
    supports(MTPOperation::getDeviceInfo);
    return m_operations;
}

bool PassThroughSession::supports(MTPOperation operation)
{
    if (!m_operations) {
        try {
            // The fetch goes through call(), so it uses up a transaction ID like any other
            // command.
            const Called info = call(MTPOperation::getDeviceInfo, {}, std::nullopt, deviceInfoTimeout);
            m_operations = supportedOperations(info.data);
        } catch (...) {
            // Without the list the session still works, one whole object per exchange.
            m_operations.emplace();
        }
    }
    return m_operations->contains(rawValue(operation));
}

TransactionResult PassThroughSession::generic(MTPOperation operation, const std::vector<std::uint32_t>& params,
                                              const std::optional<DataSource>& send, const DataSink& receive,
                                              double timeout, const ProgressCallback& progress)
{
    std::optional<Bytes> out;
    if (send) {
        // The whole data-out phase is held in memory for the one exchange, so progress can only be
        // reported before and after it.
        out = gather(*send, wholeSource);
        report(progress, 0, send->totalBytes);
    }

    Called called = call(operation, params, std::move(out), timeout);

    if (send)
        report(progress, send->totalBytes, send->totalBytes);

    TransactionResult result;
    result.params = std::move(called.params);
    if (receive) {
        // The sink gets the whole payload in one call, even when it is empty.
        receive(called.data);
        const auto received = static_cast<std::int64_t>(called.data.size());
        report(progress, received, received);
    } else {
        result.data = std::move(called.data);
    }
    return result;
}

void PassThroughSession::stream(std::uint32_t handle, const DataSink& into, double timeout,
                                const ProgressCallback& progress)
{
    streamFrom(0, handle, into, timeout, progress);
}

void PassThroughSession::streamFrom(std::uint64_t offset, std::uint32_t handle, const DataSink& into, double timeout,
                                    const ProgressCallback& progress)
{
    for (;;) {
        // E.g. with a chunk of 8 MiB, a 20 MiB object comes back as pieces of 8, 8 and 4 MiB, and
        // the short last piece ends the loop.
        const Called piece = call(MTPOperation::getPartialObject64, {handle, low(offset), high(offset), m_chunkSize},
                                  std::nullopt, timeout);
        if (!piece.data.empty())
            into(piece.data);
        offset += piece.data.size();
        // The object's total size is not known here, so progress gets none.
        report(progress, static_cast<std::int64_t>(offset), std::nullopt);
        // An object that ends on a piece boundary costs one more, short answer.
        if (piece.data.size() < m_chunkSize)
            return;
    }
}

TransactionResult PassThroughSession::sendObjectInfo(const std::vector<std::uint32_t>& params, Bytes dataset,
                                                     double timeout)
{
    // A new announcement replaces whatever the last one left unsent.
    m_trimmedUpload.reset();

    // The device first creates an object of one piece; the rest is appended inside an edit.
    bool trimmed = false;
    if (dataset.size() >= static_cast<std::size_t>(headerSize)
        && u32(dataset, compressedSizeOffset) > m_chunkSize) {
        ByteWriter size;
        size.u32(m_chunkSize);
        // The encoded chunk size overwrites the original size field in place.
        std::copy(size.data().begin(), size.data().end(), dataset.begin() + compressedSizeOffset);
        trimmed = true;
    }

    Called called = call(MTPOperation::sendObjectInfo, params, std::move(dataset), timeout);
    if (trimmed) {
        // Without the new object's handle the rest could not be appended, and
        // a whole SendObject would overrun the announced size.
        constexpr std::size_t handleIndex = 2;
        // The handle is the third response parameter; fewer parameters are reported as a response
        // truncated before it.
        if (called.params.size() <= handleIndex)
            throw MTPError::truncated(headerSize + 4 * (handleIndex + 1),
                                      headerSize + 4 * static_cast<std::int64_t>(called.params.size()));
        m_trimmedUpload = called.params[handleIndex];
    }

    TransactionResult result;
    result.params = std::move(called.params);
    return result;
}

void PassThroughSession::sendInPieces(std::uint32_t handle, const DataSource& source, double timeout,
                                      const ProgressCallback& progress)
{
    const std::int64_t total = source.totalBytes;
    try {
        // The first piece is at most one chunk, which matches the size announced in the trimmed
        // dataset.
        Bytes first = gather(source, m_chunkSize);
        const auto sent = static_cast<std::int64_t>(first.size());
        call(MTPOperation::sendObject, {}, std::move(first), timeout);
        report(progress, sent, total);
        // E.g. total 20 MiB with an 8 MiB chunk: SendObject carries 8 MiB and append() covers the
        // range from 8 to 20 MiB.
        if (sent < total)
            append(handle, static_cast<std::uint64_t>(sent), static_cast<std::uint64_t>(total), source, timeout,
                   progress);
    } catch (...) {
        // A half-sent object must not stay behind on the device under its final name.
        try {
            // A failed delete is swallowed so that the original error, MTPCancelled included, is
            // the one that propagates.
            call(MTPOperation::deleteObject, {handle, 0}, std::nullopt, timeout);
        } catch (...) {
        }
        throw;
    }
}

void PassThroughSession::append(std::uint32_t handle, std::uint64_t from, std::uint64_t total,
                                const DataSource& source, double timeout, const ProgressCallback& progress)
{
    // The edit is opened before any piece is sent; every path out of append then ends it, and on
    // failure it ends before the error is rethrown.
    call(MTPOperation::beginEditObject, {handle}, std::nullopt, timeout);

    auto endEdit = [&] {
        try {
            call(MTPOperation::endEditObject, {handle}, std::nullopt, timeout);
        } catch (...) {
            // The data is in place; a device that fumbles the end of the edit keeps it.
        }
    };

    try {
        std::uint64_t offset = from;
        while (offset < total) {
            // The last piece is the remainder; e.g. at offset 16 MiB of 20 MiB it is 4 MiB.
            const std::uint64_t want = std::min<std::uint64_t>(total - offset, m_chunkSize);
            Bytes piece = gather(source, static_cast<std::int64_t>(want));
            const std::uint64_t length = piece.size();
            // The length always fits 32 bits because it is at most the chunk size.
            call(MTPOperation::sendPartialObject,
                 {handle, low(offset), high(offset), static_cast<std::uint32_t>(length)}, std::move(piece), timeout);
            offset += length;
            report(progress, static_cast<std::int64_t>(offset), static_cast<std::int64_t>(total));
        }
        // The object was created one piece long; a device may keep a longer size from elsewhere.
        if (supports(MTPOperation::truncateObject))
            call(MTPOperation::truncateObject, {handle, low(total), high(total)}, std::nullopt, timeout);
    } catch (...) {
        endEdit();
        throw;
    }
    endEdit();
}

Bytes PassThroughSession::gather(const DataSource& source, std::int64_t limit)
{
    // wanted is the smaller of the limit and totalBytes, and never negative; e.g. a limit of 8 MiB
    // on a 3 MiB source gathers 3 MiB in three 1 MiB reads.
    const std::int64_t wanted = std::max<std::int64_t>(std::min(limit, source.totalBytes), 0);
    Bytes buffer;
    buffer.reserve(static_cast<std::size_t>(wanted));
    while (static_cast<std::int64_t>(buffer.size()) < wanted) {
        const auto held = static_cast<std::int64_t>(buffer.size());
        const std::int64_t asked = std::min(wanted - held, gatherReadSize);
        // A source without a read function counts as dry at once, unless nothing is wanted.
        const Bytes piece = source.read ? source.read(asked) : Bytes();
        if (piece.empty())
            throw MTPError::usb(QStringLiteral("Upload source ran dry at %1/%2 bytes").arg(held).arg(wanted));
        // More than asked would overrun the piece, or the size the device was told.
        if (static_cast<std::int64_t>(piece.size()) > asked)
            throw MTPError::usb(
                QStringLiteral("Upload source gave %1 bytes when asked for at most %2").arg(piece.size()).arg(asked));
        buffer.insert(buffer.end(), piece.begin(), piece.end());
    }
    return buffer;
}

Bytes PassThroughSession::payload(Bytes data)
{
    // Data shorter than a header is taken as bare payload.
    if (data.size() < static_cast<std::size_t>(headerSize))
        return data;
    const std::uint32_t length = u32(data, 0);
    // The type field is read little-endian from offset 4.
    const std::uint16_t type = static_cast<std::uint16_t>(data[4] | (data[5] << 8));
    // The header is stripped only when the type is data and the length is unknown or matches
    // exactly, so a bare payload that merely begins like a header is left intact.
    const bool wholeContainer = type == rawValue(MTPContainerType::data)
        && (length == unknownLength || length == data.size());
    if (!wholeContainer)
        return data;
    data.erase(data.begin(), data.begin() + headerSize);
    return data;
}

std::uint32_t PassThroughSession::u32(ByteView bytes, std::size_t offset)
{
    return ByteReader(bytes, static_cast<std::int64_t>(offset)).u32();
}

} // namespace Ferrolan
