#pragma once

#include <mutex>

namespace KAVRO {

// The cancel flag of one batch. The main thread sets it; the progress
// callbacks read it on the back end's thread. A new one comes with every
// batch, so a late read of an old batch's flag never stops a new batch.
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

private:
    mutable std::mutex m_lock;
    bool m_cancelled = false;
};

} // namespace KAVRO
