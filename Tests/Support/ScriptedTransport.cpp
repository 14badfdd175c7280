/*
 * Plays a scripted MTP pipe for session tests. Reads take chunks or errors from the front of a
 * queue. Writes and pipe operations append events to one ordered log. Started reads wait in a
 * first-in first-out list until they are finished or cancelled. Two flags let a started read take
 * its chunk at start or at cancel instead of at finish. Free functions build MTP containers and
 * byte patterns for the scripts.
 */
#include "Support/ScriptedTransport.h"

#include "Ferrolan/ByteWriter.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

using namespace Ferrolan;

namespace Support {

ScriptedTransport::ScriptedTransport(std::int64_t maxPacketSize)
    : m_maxPacketSize(maxPacketSize)
{
}

void ScriptedTransport::queueRead(Bytes chunk)
{
    m_reads.push_back(Step{std::move(chunk), nullptr});
}

void ScriptedTransport::queueEmptyReads(int count)
{
    for (int i = 0; i < count; ++i)
        queueRead({});
}

void ScriptedTransport::queueReadError(std::exception_ptr error)
{
    m_reads.push_back(Step{{}, error});
}

void ScriptedTransport::failWrite(std::size_t index, std::exception_ptr error)
{
    // The index is matched against the count of earlier writes, so 0 fails the first write; a
    // later call with the same index replaces the error.
    m_writeFailures[index] = error;
}

std::vector<Bytes> ScriptedTransport::writes() const
{
    std::vector<Bytes> result;
    for (const Event& event : m_events)
        if (event.kind == Event::Kind::write)
            result.push_back(event.bytes);
    return result;
}

std::vector<std::uint32_t> ScriptedTransport::resynchronizations() const
{
    std::vector<std::uint32_t> result;
    for (const Event& event : m_events)
        if (event.kind == Event::Kind::resynchronize)
            result.push_back(event.transactionID);
    return result;
}

std::size_t ScriptedTransport::zeroLengthPackets() const
{
    return static_cast<std::size_t>(std::count_if(m_events.begin(), m_events.end(), [](const Event& event) {
        return event.kind == Event::Kind::zeroLengthPacket;
    }));
}

void ScriptedTransport::write(ByteView bytes, double timeout)
{
    // The write is logged before any scripted failure is thrown, so a failed write still appears
    // in writes().
    m_events.push_back(Event{Event::Kind::write, Bytes(bytes.begin(), bytes.end()), timeout, 0});
    const auto failure = m_writeFailures.find(m_writeCount++);
    if (failure != m_writeFailures.end())
        std::rethrow_exception(failure->second);
}

void ScriptedTransport::startRead(std::span<std::uint8_t> buffer, double timeout)
{
    // writesBefore is the number of writes made so far, which places this start among them; for
    // example, a 512-byte read started after one command write records R512@1.
    m_starts.push_back(Start{"R" + std::to_string(buffer.size()), static_cast<std::size_t>(m_writeCount)});
    // The bus may write into a started read's buffer until it ends, so no two may share bytes.
    for (const StartedRead& other : m_startedReads) {
        // Half-open ranges overlap when each starts before the other ends, so buffers [0,512) and
        // [512,1024) touch but do not overlap.
        if (buffer.data() < other.buffer.data() + other.buffer.size()
            && other.buffer.data() < buffer.data() + buffer.size())
            throw std::logic_error("a read was started into the buffer of a read still in flight");
    }
    StartedRead started{buffer, timeout, std::nullopt, nullptr};
    if (m_filledAtOnce) {
        try {
            // The chunk is consumed now; a failure is kept with a count of 0 and thrown only when
            // this read is finished.
            started.got = read(buffer, timeout);
        } catch (...) {
            started.got = 0;
            started.error = std::current_exception();
        }
    }
    m_startedReads.push_back(started);
    m_mostStartedReads = std::max(m_mostStartedReads, m_startedReads.size());
}

std::int64_t ScriptedTransport::finishRead()
{
    if (m_startedReads.empty())
        throw std::runtime_error("a read was finished that was not started");
    // Reads finish in the order they were started; a read not filled at start is served from the
    // script only now.
    const StartedRead started = m_startedReads.front();
    m_startedReads.pop_front();
    if (started.error)
        std::rethrow_exception(started.error);
    if (started.got)
        return *started.got;
    return read(started.buffer, started.timeout);
}

void ScriptedTransport::startWrite(ByteView bytes, double timeout)
{
    // Recorded before the write, so writesBefore does not count this write; if the write throws,
    // it is not counted as started.
    m_starts.push_back(Start{"W" + std::to_string(bytes.size()), static_cast<std::size_t>(m_writeCount)});
    write(bytes, timeout);
    ++m_startedWrites;
}

void ScriptedTransport::finishWrite()
{
    if (m_startedWrites == 0)
        throw std::runtime_error("a write was finished that was not started");
    --m_startedWrites;
    // An F entry only marks the end, because the bytes were already written when the write
    // started.
    m_starts.push_back(Start{"F", static_cast<std::size_t>(m_writeCount)});
}

std::vector<std::int64_t> ScriptedTransport::cancelStarted() noexcept
{
    m_starts.push_back(Start{"C", static_cast<std::size_t>(m_writeCount)});
    std::vector<std::int64_t> got;
    for (const StartedRead& started : m_startedReads) {
        std::int64_t count = started.got.value_or(0);
        // Only reads not yet filled take a chunk, and only while the script has one; a read that
        // fails here counts as 0, so cancelling never throws.
        if (!started.got && m_filledBeforeCancel && !m_reads.empty()) {
            try {
                count = read(started.buffer, started.timeout);
            } catch (...) {
                count = 0;
            }
        }
        got.push_back(count);
    }
    m_startedReads.clear();
    m_startedWrites = 0;
    return got;
}

void ScriptedTransport::writeZeroLengthPacket(double timeout)
{
    m_events.push_back(Event{Event::Kind::zeroLengthPacket, {}, timeout, 0});
}

std::int64_t ScriptedTransport::read(std::span<std::uint8_t> buffer, double timeout)
{
    ++m_readCount;
    if (m_reads.empty()) {
        // A session that never gives up on a silent pipe fails the test instead of hanging it.
        constexpr int endlessReadLimit = 20'000'000;
        // The count includes scripted reads too, so the read that brings the total to 20,000,000
        // throws instead of answering 0.
        if (m_endlessEmptyReads && m_readCount < endlessReadLimit)
            return 0;
        if (m_endlessEmptyReads)
            throw std::runtime_error("the session kept reading an empty pipe");
        // Without endless reads, an exhausted script acts like a device that timed out, and the
        // timeout goes into both timeout lists.
        m_readTimeouts.push_back(timeout);
        m_failedReadTimeouts.push_back(timeout);
        throw MTPError::usb(QStringLiteral("Bulk read failed (timeout)"));
    }
    m_readTimeouts.push_back(timeout);
    m_readSizes.push_back(buffer.size());
    Step& step = m_reads.front();
    // A queued error is consumed by the read it fails, so the next read gets the following step.
    if (step.error) {
        m_failedReadTimeouts.push_back(timeout);
        const auto error = step.error;
        m_reads.pop_front();
        std::rethrow_exception(error);
    }
    // The device's next packet would not fit the rest of the buffer.
    if (step.chunk.size() > buffer.size() && buffer.size() % static_cast<std::size_t>(m_maxPacketSize) != 0)
        throw MTPError::usb(QStringLiteral("Bulk read failed (LIBUSB_ERROR_OVERFLOW)"));
    // A chunk larger than a buffer that holds whole packets is served in pieces. With 512-byte
    // packets, a 2000-byte chunk and a 1024-byte buffer give 1024 bytes now and leave 976 queued.
    // A 100-byte buffer would have thrown the overflow above.
    const std::size_t count = std::min(step.chunk.size(), buffer.size());
    if (count > 0)
        std::memcpy(buffer.data(), step.chunk.data(), count);
    if (count < step.chunk.size())
        step.chunk.erase(step.chunk.begin(), step.chunk.begin() + static_cast<std::ptrdiff_t>(count));
    else
        m_reads.pop_front();
    return static_cast<std::int64_t>(count);
}

void ScriptedTransport::resynchronize(std::uint32_t transactionID) noexcept
{
    m_events.push_back(Event{Event::Kind::resynchronize, {}, 0, transactionID});
}

void ScriptedTransport::resetDevice() noexcept
{
    m_events.push_back(Event{Event::Kind::reset, {}, 0, 0});
}

void ScriptedTransport::clearHalts() noexcept
{
    m_events.push_back(Event{Event::Kind::clearHalts, {}, 0, 0});
}

void ScriptedTransport::drain() noexcept
{
    m_events.push_back(Event{Event::Kind::drain, {}, 0, 0});
}

void ScriptedTransport::close() noexcept
{
    ++m_closeCount;
    m_events.push_back(Event{Event::Kind::close, {}, 0, 0});
}

Bytes container(std::uint16_t type, std::uint16_t code, std::uint32_t transactionID, const Bytes& payload,
                std::optional<std::uint32_t> lengthField)
{
    ByteWriter writer;
    // The length defaults to the 12-byte header plus the payload; a test passes lengthField to put
    // a different value on the wire.
    writer.u32(lengthField.value_or(static_cast<std::uint32_t>(12 + payload.size())));
    writer.u16(type);
    writer.u16(code);
    writer.u32(transactionID);
    writer.raw(payload);
    return std::move(writer).data();
}

namespace {

Bytes u32s(const std::vector<std::uint32_t>& values)
{
    ByteWriter writer;
    for (const std::uint32_t value : values)
        writer.u32(value);
    return std::move(writer).data();
}

} // namespace

Bytes commandContainer(std::uint16_t code, std::uint32_t transactionID, const std::vector<std::uint32_t>& params)
{
    // Each parameter becomes four bytes, so two parameters make a 20-byte container.
    return container(rawValue(MTPContainerType::command), code, transactionID, u32s(params));
}

Bytes responseContainer(std::uint16_t code, std::uint32_t transactionID, const std::vector<std::uint32_t>& params)
{
    return container(rawValue(MTPContainerType::response), code, transactionID, u32s(params));
}

Bytes dataContainer(std::uint16_t code, std::uint32_t transactionID, const Bytes& payload,
                    std::optional<std::uint32_t> lengthField)
{
    return container(rawValue(MTPContainerType::data), code, transactionID, payload, lengthField);
}

Bytes patternBytes(std::size_t n, std::uint8_t first)
{
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes result;
    for (const Bytes& part : parts)
        result.insert(result.end(), part.begin(), part.end());
    return result;
}

} // namespace Support
