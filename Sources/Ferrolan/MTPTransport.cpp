/*
 * Fallback started transfers for blocking transports. A started read is only queued with its
 * buffer and timeout, and made by read() when finished, oldest first. A started write is made at
 * once and only counted, so finishWrite can pair with it.
 */
#include "Ferrolan/MTPTransport.h"

#include "Ferrolan/MTPError.h"

namespace Ferrolan {

void MTPTransport::startRead(std::span<std::uint8_t> buffer, double timeout)
{
    m_deferredReads.push_back({buffer, timeout});
}

std::int64_t MTPTransport::finishRead()
{
    if (m_deferredReads.empty())
        throw MTPError::usb(QStringLiteral("Bulk read failed (none started)"));
    const DeferredRead started = m_deferredReads.front();
    m_deferredReads.pop_front();
    // The transfer itself runs only now, so both its byte count and its errors come out of
    // finishRead.
    return read(started.buffer, started.timeout);
}

void MTPTransport::startWrite(ByteView bytes, double timeout)
{
    write(bytes, timeout);
    ++m_writesMade;
}

void MTPTransport::finishWrite()
{
    if (m_writesMade == 0)
        throw MTPError::usb(QStringLiteral("Bulk write failed (none started)"));
    --m_writesMade;
}

std::vector<std::int64_t> MTPTransport::cancelStarted() noexcept
{
    // A read not made yet got nothing.
    std::vector<std::int64_t> got(m_deferredReads.size(), 0);
    m_deferredReads.clear();
    m_writesMade = 0;
    return got;
}

} // namespace Ferrolan
