/*
 * Wraps the USB access so that each opened interface reports every bulk transfer to the gate
 * before the transfer starts. open() wraps the interface, and the wrapper's pass() lets through
 * only bulk pipes to TransferGate::pass(). TransferGate::pass() counts under the mutex and, at a
 * stop, records the held transfer, wakes the main loop and waits. release() and disarm() end that
 * wait by bumping the generation and notifying.
 */
#include "Faults/TransferGate.h"

#include "Ferrolan/MTPSession.h"
#include "Platform/HandoffWitness.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace Faults {

namespace {

class GatedInterface final : public Platform::USBInterface {
public:
    GatedInterface(std::unique_ptr<Platform::USBInterface> inner, TransferGate& gate) : m_inner(std::move(inner)), m_gate(gate) {}

    std::uint8_t interfaceNumber() const override { return m_inner->interfaceNumber(); }
    std::optional<std::uint8_t> endpointCount() const override { return m_inner->endpointCount(); }
    std::optional<Platform::USBPipeProperties> pipeProperties(std::uint8_t pipeRef) const override
    {
        return m_inner->pipeProperties(pipeRef);
    }
    Platform::USBTransferResult writePipe(std::uint8_t pipeRef, std::span<const std::uint8_t> bytes,
                                          std::uint32_t timeoutMilliseconds) override
    {
        // A write of exactly the library's piece size counts as a whole piece; shorter writes,
        // reads and zero-length packets count only as transfers.
        pass(pipeRef, static_cast<std::int64_t>(bytes.size()) == Ferrolan::MTPSession::ioSize);
        return m_inner->writePipe(pipeRef, bytes, timeoutMilliseconds);
    }
    Platform::USBStatus writeZeroLengthPacket(std::uint8_t pipeRef, std::uint32_t timeoutMilliseconds) override
    {
        pass(pipeRef);
        return m_inner->writeZeroLengthPacket(pipeRef, timeoutMilliseconds);
    }
    Platform::USBTransferResult readPipe(std::uint8_t pipeRef, std::span<std::uint8_t> buffer,
                                         std::uint32_t timeoutMilliseconds) override
    {
        pass(pipeRef);
        return m_inner->readPipe(pipeRef, buffer, timeoutMilliseconds);
    }
    Platform::USBTransferResult controlRequest(const Platform::USBDeviceRequest& request, std::span<std::uint8_t> data,
                                               std::uint32_t timeoutMilliseconds) override
    {
        // Control requests and stall clears pass through uncounted and are never held.
        return m_inner->controlRequest(request, data, timeoutMilliseconds);
    }
    Platform::USBStatus clearPipeStallBothEnds(std::uint8_t pipeRef) override
    {
        return m_inner->clearPipeStallBothEnds(pipeRef);
    }
    void close() override { m_inner->close(); }

private:
    void pass(std::uint8_t pipeRef, bool wholePiece = false)
    {
        const std::optional<Platform::USBPipeProperties> properties = m_inner->pipeProperties(pipeRef);
        // Pipes whose properties are unknown or not bulk are neither counted nor held.
        if (properties && properties->transferType == Platform::USBTransferType::bulk)
            m_gate.pass(wholePiece);
    }

    std::unique_ptr<Platform::USBInterface> m_inner;
    TransferGate& m_gate;
};

} // namespace

Platform::USBInterfaceAccess::Opened TransferGate::open(const Platform::USBEntry& entry, bool seize)
{
    Opened opened = m_inner.open(entry, seize);
    // An open that yields no interface is returned unwrapped.
    if (opened.interface)
        opened.interface = std::make_unique<GatedInterface>(std::move(opened.interface), *this);
    return opened;
}

void TransferGate::arm(std::deque<std::uint64_t> stops, std::deque<std::uint64_t> pieceStops)
{
    std::lock_guard lock(m_mutex);
    m_stops = std::move(stops);
    m_pieceStops = std::move(pieceStops);
    m_count = 0;
    // Leaves m_held and the generation alone, so a thread already held stays held until release()
    // or disarm().
    m_pieces = 0;
}

void TransferGate::disarm()
{
    {
        std::lock_guard lock(m_mutex);
        m_stops.clear();
        m_pieceStops.clear();
        m_held.reset();
        ++m_generation;
    }
    // Notified after the lock is dropped, so the woken thread can take it at once.
    m_released.notify_all();
}

std::optional<TransferGate::Held> TransferGate::held() const
{
    std::lock_guard lock(m_mutex);
    return m_held;
}

void TransferGate::release()
{
    {
        std::lock_guard lock(m_mutex);
        m_held.reset();
        ++m_generation;
    }
    m_released.notify_all();
}

void TransferGate::pass(bool wholePiece)
{
    std::unique_lock lock(m_mutex);
    ++m_count;
    if (wholePiece)
        ++m_pieces;
    // A stop matches only when it equals the count. A front number already passed never matches
    // again and blocks those behind it, which is why each list must ascend.
    const bool atTransfer = !m_stops.empty() && m_stops.front() == m_count;
    const bool atPiece = wholePiece && !m_pieceStops.empty() && m_pieceStops.front() == m_pieces;
    if (!atTransfer && !atPiece)
        return;
    // Pops every equal entry, so a number listed twice holds once: stops {3, 3, 7} hold at
    // transfer 3 and then at 7.
    while (!m_stops.empty() && m_stops.front() == m_count)
        m_stops.pop_front();
    while (wholePiece && !m_pieceStops.empty() && m_pieceStops.front() == m_pieces)
        m_pieceStops.pop_front();
    // piece stays 0 when the held transfer is not a whole piece.
    m_held = Held{m_count, wholePiece ? m_pieces : 0};
    // Captured before unlocking, so a release() that runs between the unlock and the wait still
    // ends the wait; the predicate also absorbs spurious wakeups.
    const std::uint64_t generation = m_generation;
    // Wakes the main thread's loop, which may be waiting for events. The
    // call is made here and freed there: a hand-off the witness shows, posted
    // without the gate's lock, which the main thread takes to release it.
    lock.unlock();
    {
        const Platform::HandoffWitness::Posting posting;
        QMetaObject::invokeMethod(QCoreApplication::instance(), Platform::HandoffWitness::received([] {}),
                                  Qt::QueuedConnection);
    }
    lock.lock();
    m_released.wait(lock, [&] { return m_generation != generation; });
}

} // namespace Faults
