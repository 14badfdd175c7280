#include "Ferrolan/MTPSession.h"

#include "Ferrolan/ByteReader.h"
#include "Ferrolan/ByteWriter.h"
#include "Ferrolan/MTPCancelled.h"
#include "Ferrolan/MTPContainer.h"
#include "Ferrolan/MTPError.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cstring>
#include <utility>

namespace Ferrolan {

namespace {

Q_LOGGING_CATEGORY(sessionLog, "MTPSession")

using MTPContainer::unknownLength;
constexpr std::uint32_t openSessionID = 1;
constexpr double openTimeout = 60.0;
constexpr double closeTimeout = 3.0;
// How long a device whose data-out phase failed gets to say why.
constexpr double refusalTimeout = 1.0;

bool failedWith(std::exception_ptr failure, MTPError::USBCause cause)
{
    try {
        std::rethrow_exception(failure);
    } catch (const MTPError& error) {
        return error.kind() == MTPError::Case::usb && error.cause() == cause;
    } catch (...) {
        return false;
    }
}

bool timedOut(std::exception_ptr failure)
{
    return failedWith(failure, MTPError::USBCause::timedOut);
}

// A container as the session's log names it.
QString containerText(std::uint16_t type, std::uint16_t code, std::uint32_t transactionID)
{
    return QStringLiteral("a container of type %1, code 0x%2, transaction %3")
        .arg(type)
        .arg(code, 4, 16, QChar(u'0'))
        .arg(transactionID);
}

} // namespace

MTPSession::MTPSession(std::unique_ptr<MTPTransport> transport)
    : m_transport(std::move(transport))
    , m_readBuffer(static_cast<std::size_t>(readSize))
{
}

MTPSession::~MTPSession() = default;

USBDeviceInfo MTPSession::deviceInfo() const
{
    return m_transport->info();
}

void MTPSession::open()
{
    m_earlierConnectionDrained = false;
    try {
        try {
            openSession();
        } catch (const MTPError& error) {
            // A phone unplugged in the middle of a transaction may still be in
            // it when it comes back, taking our command for that one's data.
            // One that then answered that transaction has ended it and waits
            // for a command; one that sent nothing is reset first.
            if (!timedOut(std::current_exception()))
                throw;
            if (!m_earlierAnswerDropped)
                m_transport->resetDevice();
            // The answer dropped may have been our own, from a device that
            // carries junk or the previous transaction's ID in it.
            m_earlierConnectionDrained = m_earlierAnswerDropped;
            openSession();
        }
    } catch (const MTPError& error) {
        if (error.kind() != MTPError::Case::device || error.response() != MTPResponse::sessionAlreadyOpen)
            throw;
        // The device still holds a session from an earlier connection: end
        // it and start ours. Its CloseSession is waited for no longer than a
        // close waits: a device that does not answer it has nothing to say.
        try {
            transactClearingHalts(MTPOperation::closeSession, {}, closeTimeout);
        } catch (...) {
        }
        openSession();
    }
    m_sessionOpen = true;
}

void MTPSession::openSession()
{
    try {
        transactClearingHalts(MTPOperation::openSession, {openSessionID}, openTimeout);
    } catch (const MTPError& error) {
        if (error.kind() != MTPError::Case::device || error.response() != MTPResponse::invalidTransactionID)
            throw;
        // A device that still counts an earlier connection's transactions
        // may refuse an ID it takes for a used one.
        m_openSessionID = m_transactionID + refusedOpenSessionStep;
        qCInfo(sessionLog).noquote()
            << QStringLiteral("OpenSession refused its transaction ID; asking again with %1").arg(m_openSessionID);
        transactClearingHalts(MTPOperation::openSession, {openSessionID}, openTimeout);
    }
}

void MTPSession::transactClearingHalts(MTPOperation operation, const std::vector<std::uint32_t>& params,
                                       double timeout)
{
    try {
        transact(operation, params, std::nullopt, {}, timeout);
    } catch (const MTPError& error) {
        if (error.kind() != MTPError::Case::usb || error.cause() != MTPError::USBCause::stalled)
            throw;
        qCInfo(sessionLog).noquote()
            << QStringLiteral("cleared the halt of both bulk pipes after operation 0x%1 stalled")
                   .arg(rawValue(operation), 4, 16, QChar(u'0'));
        // A stalled command has had its halts cleared already.
        if (!m_commandStalled)
            m_transport->clearHalts();
        m_transport->drain();
        transact(operation, params, std::nullopt, {}, timeout);
    }
}

void MTPSession::close() noexcept
{
    if (m_sessionOpen) {
        try {
            transact(MTPOperation::closeSession, {}, std::nullopt, {}, closeTimeout);
        } catch (...) {
            // The device may already be gone; the transport is released either way.
        }
        m_sessionOpen = false;
        // A halt left behind would hold up whoever opens the device next.
        m_transport->clearHalts();
    }
    m_transport->close();
}

TransactionResult MTPSession::perform(MTPOperation operation, const std::vector<std::uint32_t>& params,
                                      std::optional<DataSource> send, const DataSink& receive, double timeout,
                                      const ProgressCallback& progress)
{
    m_dataWriteFailed = false;
    m_earlierAnswerDropped = false;
    m_commandStalled = false;
    m_dataEndedOnPacket = false;
    m_operation = operation;
    // A new session numbers from the start: during OpenSession every other
    // ID is an earlier one's anyway.
    if (operation == MTPOperation::openSession)
        m_abandoned.clear();
    m_spillCarried = !m_spill.empty();
    std::uint32_t txid = 0;
    try {
        if (!send && answersWithData(operation))
            startFirstRead(timeout);
        // The command's write is only started, so that the reads behind it
        // and a data phase's pieces are waiting on the bus with it. OpenSession
        // is written whole first: its wait for the command to be taken is
        // shorter than its wait for the answer.
        const bool openSession = operation == MTPOperation::openSession;
        txid = sendCommand(operation, params, openSession ? std::min(timeout, commandTakenWait) : timeout,
                           !openSession);
        // Behind the answer's read, the response's; or the answer's. A read
        // started before the device has anything to send may be put off by
        // the host controller until another transfer is started on the pipe
        // (QEMU's does so), so the first one never stands alone, and the
        // second is started after the command, which such a controller hands
        // to the device as it is started.
        if (!send) {
            startFirstRead(timeout);
            finishCommand();
        }
    } catch (...) {
        endStarted();
        // The device took no command, so there is nothing to cancel; but a
        // pipe it halted stays halted until the host clears it, and every
        // later command would meet the same stall.
        m_commandStalled = failedWith(std::current_exception(), MTPError::USBCause::stalled);
        if (m_commandStalled)
            m_transport->clearHalts();
        throw;
    }

    std::optional<Bytes> data;
    bool dataPhase = false;
    Container response;
    try {
        if (send)
            sendData(operation, txid, *send, timeout, progress);
        Container first = readPacket(txid, timeout, receive, progress);
        dataPhase = first.type == rawValue(MTPContainerType::data);
        if (dataPhase) {
            data = std::move(first.payload);
            response = readPacket(txid, timeout, {}, {});
        } else {
            response = std::move(first);
        }
        endStarted();
    } catch (...) {
        // A read started for the answer may hold the device's reason.
        endStarted();
        const std::optional<Container> refusal = m_dataWriteFailed ? refusalOf(txid) : std::nullopt;
        // Whatever is left on the pipes belongs to the failed transaction.
        m_spill.clear();
        // Its answer may still come, after the recovery or much later.
        if (!refusal && operation != MTPOperation::openSession) {
            if (m_abandoned.size() == abandonedLimit)
                m_abandoned.pop_front();
            m_abandoned.push_back(Abandoned{txid, operation});
        }
        // A device that answered an earlier transaction and then nothing has
        // nothing left to cancel.
        if (!(m_earlierAnswerDropped && timedOut(std::current_exception())))
            m_transport->resynchronize(txid);
        // The device's own reason says more than the stalled pipe that carried it.
        if (refusal)
            throw MTPError::response(refusal->code, operation);
        throw;
    }

    // A device answers in order: what it had for transactions given up on
    // came before this answer, or never comes.
    m_abandoned.clear();
    if (response.type != rawValue(MTPContainerType::response))
        throw MTPError::unexpectedContainer(response.type);
    if (response.code != rawValue(MTPResponse::ok))
        throw MTPError::response(response.code, operation);
    // Nothing empty passes for the data an operation exists to bring.
    if (!dataPhase && answersWithData(operation))
        throw MTPError::missingData(operation);

    TransactionResult result;
    result.data = std::move(data);
    const Bytes& payload = *response.payload;
    result.params.reserve(payload.size() / 4);
    ByteReader reader(payload);
    while (reader.remaining() >= 4)
        result.params.push_back(reader.u32());
    return result;
}

std::optional<MTPSession::Container> MTPSession::refusalOf(std::uint32_t txid)
{
    // A device that will not take a data phase may answer the command at once
    // and stall the rest of the data (QEMU's emulated phone does so for
    // operations it lacks). Its answer waits on the bulk-in pipe, and the
    // recovery that follows would throw it away. Only a response can be the
    // answer: a data phase is not read in.
    const DataSink noData = [](ByteView) {
        throw MTPError::unexpectedContainer(rawValue(MTPContainerType::data));
    };
    try {
        Container answer = readPacket(txid, refusalTimeout, noData, {});
        if (answer.type == rawValue(MTPContainerType::response) && answer.code != rawValue(MTPResponse::ok))
            return answer;
    } catch (...) {
        // Nothing came, or nothing readable: the original failure stands.
    }
    return std::nullopt;
}

std::uint32_t MTPSession::nextTransactionID(MTPOperation operation) const
{
    // The standard reserves ID 0 for OpenSession; the numbering starts again after it.
    if (operation == MTPOperation::openSession)
        return m_openSessionID;
    return m_transactionID == 0xFFFFFFFF ? 1 : m_transactionID + 1;
}

std::uint32_t MTPSession::sendCommand(MTPOperation operation, const std::vector<std::uint32_t>& params,
                                      double timeout, bool started)
{
    // Taken before the write, so that a failed write still uses up its ID.
    m_transactionID = nextTransactionID(operation);

    m_command =
        MTPContainer::withParameters(rawValue(MTPContainerType::command), rawValue(operation), m_transactionID, params);
    if (started) {
        m_transport->startWrite(m_command, timeout);
        ++m_writesStarted;
        m_commandStarted = true;
    } else {
        m_transport->write(m_command, timeout);
    }
    return m_transactionID;
}

void MTPSession::finishCommand()
{
    if (!m_commandStarted)
        return;
    m_commandStarted = false;
    --m_writesStarted;
    m_transport->finishWrite();
}

void MTPSession::sendData(MTPOperation operation, std::uint32_t txid, const DataSource& source, double timeout,
                          const ProgressCallback& progress)
{
    const std::int64_t total = std::max<std::int64_t>(source.totalBytes, 0);
    const std::uint64_t fullLength = static_cast<std::uint64_t>(total) + headerSize;

    // Every write but the last is a whole piece: on USB a short transfer ends
    // the data phase, and a device may keep what it got as the whole object.
    // A source that reads short is therefore asked again until the piece is
    // full; one that gives nothing before the end has run dry, and nothing of
    // the unfinished piece goes out. Pieces are assembled in the session's
    // own buffers, the header in the first, and a source that can read into
    // them does so directly. Up to four pieces are started at once,
    // so that the next is filled while the bus carries the others; progress
    // counts a piece once its write has ended.
    std::int64_t filled = headerSize;
    std::int64_t sent = 0;
    std::int64_t done = 0;
    std::deque<std::int64_t> flying; // the payload bytes of the started pieces, oldest first
    std::size_t slot = 0;
    const auto finishOldest = [&] {
        // The command was started first, so it ends first; its failure is no refused data.
        finishCommand();
        finishDataWrite();
        done += flying.front();
        flying.pop_front();
        if (progress && !progress(done, total))
            throw MTPCancelled();
    };
    bool first = true;
    while (first || sent < total) {
        if (flying.size() == m_writeBuffers.size())
            finishOldest();
        Bytes& buffer = m_writeBuffers[slot];
        slot = (slot + 1) % m_writeBuffers.size();
        if (buffer.size() < static_cast<std::size_t>(ioSize))
            buffer.resize(static_cast<std::size_t>(ioSize));
        if (first) {
            ByteWriter header;
            MTPContainer::writeHeader(header, MTPContainer::lengthField(static_cast<std::uint64_t>(total)),
                                      rawValue(MTPContainerType::data), rawValue(operation), txid);
            std::memcpy(buffer.data(), header.data().data(), static_cast<std::size_t>(headerSize));
        }
        const std::int64_t wanted = std::min(ioSize - filled, total - sent);
        std::int64_t gathered = 0;
        // The first piece asks even when there is nothing to carry, so that the source sees the phase.
        bool ask = first || wanted > 0;
        while (ask) {
            const std::int64_t count = pull(source, std::span<std::uint8_t>(buffer.data() + filled + gathered,
                                                                            static_cast<std::size_t>(wanted - gathered)));
            gathered += count;
            ask = count > 0 && gathered < wanted;
        }
        if (gathered < wanted)
            throw MTPError::usb(
                QStringLiteral("Upload source ran dry at %1/%2 bytes").arg(sent + gathered).arg(total));
        startDataWrite(ByteView(buffer.data(), static_cast<std::size_t>(filled + gathered)), timeout);
        flying.push_back(gathered);
        sent += gathered;
        filled = 0;
        first = false;
    }
    // A transfer that ends on a packet boundary needs a zero-length packet to
    // end it. Else the response's read is started behind the last piece, so
    // that it waits when the device answers; a host controller that hands a
    // write to the device as it is started has the data phase over by then.
    const std::uint64_t packet = packetSize();
    const bool endsOnPacket = fullLength % packet == 0;
    if (!endsOnPacket)
        startFirstRead(timeout);
    while (!flying.empty())
        finishOldest();
    if (endsOnPacket)
        m_transport->writeZeroLengthPacket();
}

std::int64_t MTPSession::pull(const DataSource& source, std::span<std::uint8_t> into)
{
    const auto asked = static_cast<std::int64_t>(into.size());
    std::int64_t count = 0;
    if (source.readInto) {
        count = source.readInto(into);
    } else {
        const Bytes chunk = source.read ? source.read(asked) : Bytes();
        count = static_cast<std::int64_t>(chunk.size());
        if (count <= asked && count > 0)
            std::memcpy(into.data(), chunk.data(), chunk.size());
    }
    // More than asked would either be lost or overrun the size the header declared.
    if (count > asked || count < 0)
        throw MTPError::usb(
            QStringLiteral("Upload source gave %1 bytes when asked for at most %2").arg(count).arg(asked));
    return count;
}

void MTPSession::startDataWrite(ByteView bytes, double timeout)
{
    try {
        m_transport->startWrite(bytes, timeout);
        ++m_writesStarted;
    } catch (...) {
        m_dataWriteFailed = true;
        throw;
    }
}

void MTPSession::finishDataWrite()
{
    try {
        --m_writesStarted;
        m_transport->finishWrite();
    } catch (...) {
        m_dataWriteFailed = true;
        throw;
    }
}

MTPSession::Container MTPSession::readPacket(std::uint32_t txid, double timeout, const DataSink& sink,
                                             const ProgressCallback& progress)
{
    m_emptyReadsSince.reset();
    for (int dropped = 0;; ++dropped) {
        // Bytes that came before the command was sent cannot answer it.
        const bool carried = m_spillCarried && !m_spill.empty();
        Start start = readStart(timeout);
        const bool event = start.type == rawValue(MTPContainerType::event);
        const bool response = start.type == rawValue(MTPContainerType::response);
        if (!event && start.transactionID == txid) {
            if (response)
                noteResponseID(txid, start.transactionID);
            return readPayload(start, timeout, sink, progress);
        }
        // A late answer, an event on the wrong pipe or what came before the
        // command is never this transaction's answer. Anything else is: some
        // devices answer with ID 0, a stale ID, or junk in a data header. Its
        // header is repaired.
        if (!event && !carried && !isLateAnswer(start)) {
            const bool data = start.type == rawValue(MTPContainerType::data);
            if (!data && !response)
                throw MTPError::unexpectedContainer(start.type);
            const QString taken = containerText(start.type, start.code, start.transactionID);
            if (m_operation == MTPOperation::openSession)
                qCInfo(sessionLog).noquote()
                    << QStringLiteral("took %1 as OpenSession's answer: nothing of an earlier connection came in "
                                      "the wait before it")
                           .arg(taken);
            else
                qCInfo(sessionLog).noquote() << QStringLiteral("took %1 as transaction %2's").arg(taken).arg(txid);
            if (response)
                noteResponseID(txid, start.transactionID);
            start.transactionID = txid;
            if (data)
                start.code = rawValue(m_operation);
            return readPayload(start, timeout, sink, progress);
        }
        if (dropped == foreignContainerLimit)
            throw MTPError::foreignTransaction(txid, start.transactionID);
        qCInfo(sessionLog).noquote() << QStringLiteral("dropped %1 during transaction %2")
                                            .arg(containerText(start.type, start.code, start.transactionID))
                                            .arg(txid);
        skipPayload(start, timeout);
        if (!event && m_operation == MTPOperation::openSession) {
            m_earlierAnswerDropped = true;
            timeout = std::min(timeout, answerAfterEarlierWait);
        }
    }
}

bool MTPSession::isLateAnswer(const Start& start)
{
    if (m_operation == MTPOperation::openSession) {
        const bool opened = start.code == rawValue(MTPResponse::ok)
            || start.code == rawValue(MTPResponse::sessionAlreadyOpen);
        return !(m_earlierConnectionDrained && start.type == rawValue(MTPContainerType::response) && opened);
    }
    const auto abandoned = std::find_if(m_abandoned.begin(), m_abandoned.end(), [&](const Abandoned& earlier) {
        return lateAnswerID(earlier.transactionID) == start.transactionID;
    });
    if (abandoned == m_abandoned.end())
        return false;
    // A data container carries its operation's code: one with this
    // operation's code is not another operation's.
    if (start.type == rawValue(MTPContainerType::data)) {
        return start.code != rawValue(m_operation) || abandoned->operation == m_operation;
    }
    if (start.type == rawValue(MTPContainerType::response))
        m_abandoned.erase(abandoned);
    return true;
}

std::uint32_t MTPSession::lateAnswerID(std::uint32_t abandonedID) const
{
    return m_answersCarryTheirID ? abandonedID : abandonedID + m_responseIDShift;
}

void MTPSession::noteResponseID(std::uint32_t txid, std::uint32_t carried)
{
    // Learnt once per session: a device that numbered OpenSession's answer by
    // its command is held to its own numbering for good.
    if (m_operation == MTPOperation::openSession)
        m_answersCarryTheirID = carried == txid;
    m_responseIDShift = carried - txid;
}

MTPSession::Start MTPSession::readStart(double timeout)
{
    // The header usually arrives whole with the first chunk and is read in
    // place; only a header split over chunks is gathered in a buffer of its own.
    Start start;
    m_gathered.clear();
    ByteView buffered;
    bool strayPossible = std::exchange(m_dataEndedOnPacket, false);
    while (buffered.size() < static_cast<std::size_t>(headerSize)) {
        const bool fromPipe = m_spill.empty();
        const ByteView chunk = nextChunk(timeout, firstReadSize);
        start.lastChunkSize = static_cast<std::int64_t>(chunk.size());
        if (chunk.empty())
            continue;
        // A transfer ends at a short packet, and a header fits in any packet:
        // a transfer shorter than a header where the zero-length packet after
        // a data phase belongs is the device's stray byte, not a container.
        if (std::exchange(strayPossible, false) && fromPipe && chunk.size() < static_cast<std::size_t>(headerSize)) {
            qCInfo(sessionLog).noquote()
                << QStringLiteral("dropped a stray packet of %1 bytes after a data phase that filled its last packet")
                       .arg(chunk.size());
            continue;
        }
        if (buffered.empty() && chunk.size() >= static_cast<std::size_t>(headerSize)) {
            buffered = chunk;
        } else {
            m_gathered.insert(m_gathered.end(), chunk.begin(), chunk.end());
            buffered = m_gathered;
        }
    }

    ByteReader header(buffered.first(static_cast<std::size_t>(headerSize)));
    start.length = header.u32();
    start.type = header.u16();
    start.code = header.u16();
    start.transactionID = header.u32();
    if (start.length != unknownLength && start.length < headerSize)
        throw MTPError::truncated(headerSize, start.length);
    start.rest = buffered.subspan(static_cast<std::size_t>(headerSize));
    if (start.length != unknownLength)
        start.expected = start.length - headerSize;
    return start;
}

MTPSession::Container MTPSession::readPayload(const Start& start, double timeout, const DataSink& sink,
                                              const ProgressCallback& progress)
{
    Container container;
    container.type = start.type;
    container.code = start.code;
    container.transactionID = start.transactionID;
    const std::optional<std::uint64_t>& expected = start.expected;
    const ByteView rest = start.rest;

    // Cuts a chunk at the container's end; what lies beyond starts the next container.
    auto cut = [this](ByteView chunk, std::uint64_t left) {
        if (chunk.size() > left) {
            keepSurplus(chunk.subspan(static_cast<std::size_t>(left)));
            chunk = chunk.first(static_cast<std::size_t>(left));
        }
        return chunk;
    };

    if (container.type == rawValue(MTPContainerType::data))
        m_dataEndedOnPacket = start.length != unknownLength && start.length % packetSize() == 0;

    if (sink && container.type == rawValue(MTPContainerType::data)) {
        const std::optional<std::int64_t> total =
            expected ? std::optional<std::int64_t>(static_cast<std::int64_t>(*expected)) : std::nullopt;
        std::int64_t received = 0;
        auto deliver = [&](ByteView chunk) {
            sink(chunk);
            received += static_cast<std::int64_t>(chunk.size());
            if (progress && !progress(received, total))
                throw MTPCancelled();
        };

        if (expected) {
            deliver(cut(rest, *expected));
            while (static_cast<std::uint64_t>(received) < *expected) {
                const std::uint64_t left = *expected - static_cast<std::uint64_t>(received);
                readAhead(left, timeout);
                deliver(cut(nextChunk(timeout, left), left));
            }
        } else {
            // Without a length the data phase ends with a short or empty transfer.
            const auto packet = static_cast<std::int64_t>(packetSize());
            auto endsPhase = [packet](std::int64_t size) { return size == 0 || size % packet != 0; };
            deliver(rest);
            bool over = endsPhase(start.lastChunkSize);
            while (!over) {
                const ByteView chunk = nextChunk(timeout, std::nullopt);
                deliver(chunk);
                over = endsPhase(static_cast<std::int64_t>(chunk.size()));
            }
        }
        return container;
    }

    Bytes payload;
    if (expected) {
        // Refused before anything is held, so that a device cannot make the host hold gigabytes.
        if (*expected > static_cast<std::uint64_t>(collectLimit))
            throw MTPError::dataTooLarge(static_cast<std::int64_t>(*expected), collectLimit);
        payload.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*expected, 4 * ioSize)));
        ByteView part = cut(rest, *expected);
        payload.insert(payload.end(), part.begin(), part.end());
        while (payload.size() < *expected) {
            const std::uint64_t left = *expected - payload.size();
            if (container.type == rawValue(MTPContainerType::data))
                readAhead(left, timeout);
            part = cut(nextChunk(timeout, left), left);
            payload.insert(payload.end(), part.begin(), part.end());
        }
    } else {
        payload.assign(rest.begin(), rest.end());
    }
    container.payload = std::move(payload);
    return container;
}

void MTPSession::skipPayload(const Start& start, double timeout)
{
    // A dropped container may be large: it passes through without being held.
    if (!start.expected) {
        if (start.type == rawValue(MTPContainerType::data))
            readPayload(start, timeout, [](ByteView) {}, {});
        return;
    }
    std::uint64_t left = *start.expected;
    ByteView chunk = start.rest;
    while (true) {
        if (chunk.size() >= left) {
            if (chunk.size() > left)
                keepSurplus(chunk.subspan(static_cast<std::size_t>(left)));
            return;
        }
        left -= chunk.size();
        chunk = nextChunk(timeout, left);
    }
}

ByteView MTPSession::nextChunk(double timeout, std::optional<std::uint64_t> wanted)
{
    if (!m_spill.empty()) {
        m_spillInUse.swap(m_spill);
        m_spill.clear();
        m_emptyReadsSince.reset();
        return m_spillInUse;
    }

    // The spill that came before the command is used up.
    m_spillCarried = false;
    if (!m_startedReads.empty()) {
        const std::span<std::uint8_t> into = m_startedReads.front();
        m_startedReads.pop_front();
        return counted(into, m_transport->finishRead(), timeout);
    }

    // Whole packets, never more than the buffer holds in whole packets.
    const std::uint64_t packet = packetSize();
    const std::uint64_t most = std::max<std::uint64_t>(m_readBuffer.size() / packet * packet, packet);
    std::uint64_t size = most;
    if (wanted)
        size = std::min(most, wholePackets(*wanted));
    const std::span<std::uint8_t> into(m_readBuffer.data(), std::min<std::size_t>(size, m_readBuffer.size()));
    return counted(into, m_transport->read(into, timeout), timeout);
}

ByteView MTPSession::counted(std::span<std::uint8_t> buffer, std::int64_t count, double timeout)
{
    count = std::clamp<std::int64_t>(count, 0, static_cast<std::int64_t>(buffer.size()));
    if (count == 0) {
        // A device that keeps answering with nothing would otherwise hold the
        // session for ever; give it the transaction's timeout, as a silent one gets.
        const auto now = std::chrono::steady_clock::now();
        if (!m_emptyReadsSince)
            m_emptyReadsSince = now;
        else if (now - *m_emptyReadsSince >= std::chrono::duration<double>(timeout))
            throw MTPError::transfer(MTPError::USBCause::timedOut, QStringLiteral("Bulk read"));
        return {};
    }
    m_emptyReadsSince.reset();
    return ByteView(buffer.data(), static_cast<std::size_t>(count));
}

std::uint64_t MTPSession::packetSize() const
{
    return static_cast<std::uint64_t>(std::max<std::int64_t>(m_transport->maxPacketSize(), 1));
}

std::uint64_t MTPSession::wholePackets(std::uint64_t bytes) const
{
    const std::uint64_t packet = packetSize();
    return (std::max<std::uint64_t>(bytes, 1) + packet - 1) / packet * packet;
}

void MTPSession::startFirstRead(double timeout)
{
    Bytes& buffer = m_firstReadBuffers[m_nextFirstRead];
    m_nextFirstRead = (m_nextFirstRead + 1) % m_firstReadBuffers.size();
    buffer.resize(static_cast<std::size_t>(wholePackets(firstReadSize)));
    m_transport->startRead(buffer, timeout);
    m_startedReads.push_back(buffer);
}

bool MTPSession::answersWithData(MTPOperation operation)
{
    switch (operation) {
    case MTPOperation::getDeviceInfo:
    case MTPOperation::getStorageIDs:
    case MTPOperation::getStorageInfo:
    case MTPOperation::getObjectHandles:
    case MTPOperation::getObjectInfo:
    case MTPOperation::getObject:
    case MTPOperation::getPartialObject:
    case MTPOperation::getObjectPropValue:
    case MTPOperation::getObjectPropList:
    case MTPOperation::getPartialObject64:
        return true;
    default:
        return false;
    }
}

void MTPSession::readAhead(std::uint64_t left, double timeout)
{
    if (!m_spill.empty())
        return;
    const std::uint64_t packet = packetSize();
    const std::uint64_t piece = static_cast<std::uint64_t>(readAheadSize) / packet * packet;
    if (piece == 0)
        return;
    // What the reads already started may bring, and whose buffers are taken.
    std::uint64_t covered = 0;
    int inFlight = 0;
    std::size_t firstReadsInFlight = 0;
    for (const std::span<std::uint8_t> started : m_startedReads) {
        covered += started.size();
        if (inReadBuffer(started))
            ++inFlight;
        else
            ++firstReadsInFlight;
    }
    // The parts of the buffer are taken in turn and reads end in the order
    // they began, so with fewer than readsAhead in flight the next part is
    // free: its read ended, and its bytes were handed over before this call.
    while (covered < left && inFlight < readsAhead) {
        const std::uint64_t size = std::min(piece, wholePackets(left - covered));
        const std::span<std::uint8_t> into(m_readBuffer.data() + m_nextReadAhead * readAheadSize,
                                           static_cast<std::size_t>(size));
        m_transport->startRead(into, timeout);
        m_startedReads.push_back(into);
        m_nextReadAhead = (m_nextReadAhead + 1) % readsAhead;
        covered += size;
        ++inFlight;
        // The response follows the data phase, or a packet of nothing that ends it.
        if (covered >= left && firstReadsInFlight < m_firstReadBuffers.size())
            startFirstRead(timeout);
    }
}

bool MTPSession::inReadBuffer(std::span<std::uint8_t> started) const
{
    return started.data() >= m_readBuffer.data() && started.data() < m_readBuffer.data() + m_readBuffer.size();
}

void MTPSession::endStarted() noexcept
{
    if (m_startedReads.empty() && m_writesStarted == 0)
        return;
    m_writesStarted = 0;
    m_commandStarted = false;
    const std::vector<std::int64_t> got = m_transport->cancelStarted();
    try {
        for (std::size_t i = 0; i < got.size() && i < m_startedReads.size(); ++i) {
            const auto count = static_cast<std::size_t>(std::clamp<std::int64_t>(
                got[i], 0, static_cast<std::int64_t>(m_startedReads[i].size())));
            m_spill.insert(m_spill.end(), m_startedReads[i].begin(), m_startedReads[i].begin() + count);
        }
    } catch (...) {
        // Out of memory for bytes nobody asked for: they are dropped.
    }
    m_startedReads.clear();
}

void MTPSession::keepSurplus(ByteView surplus)
{
    m_spill.assign(surplus.begin(), surplus.end());
}

} // namespace Ferrolan
