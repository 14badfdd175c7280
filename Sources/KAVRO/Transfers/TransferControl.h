#pragma once

#include <mutex>

namespace KAVRO {

// The stop flags of one batch: cancelled by the user, or its device gone
// (the model forgot it or took another). The main thread sets them; the
// progress callbacks read them on the back end's thread. A new one comes with
// every batch, so a late read of an old batch's flags never stops a new batch.
class TransferControl {
public:
    void cancel()
    {
        std::lock_guard guard(m_lock);
        m_cancelled = true;
    }

    bool isCancelled() const
    {
        std::lock_guard guard(m_lock);
        return m_cancelled;
    }

    void loseDevice()
    {
        std::lock_guard guard(m_lock);
        m_deviceLost = true;
    }

    bool isDeviceLost() const
    {
        std::lock_guard guard(m_lock);
        return m_deviceLost;
    }

    // Whether a transfer in flight should stop after its piece.
    bool shouldStop() const
    {
        std::lock_guard guard(m_lock);
        return m_cancelled || m_deviceLost;
    }

private:
    mutable std::mutex m_lock;
    bool m_cancelled = false;
    bool m_deviceLost = false;
};

} // namespace KAVRO
