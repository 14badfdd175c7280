/*
 * Gates progress reports with a single timestamp guarded by a mutex.
 */
#include "KAVRO/Transfers/ThrottleBox.h"

#include <utility>

namespace KAVRO {

ThrottleBox::ThrottleBox(TransferClock clock) : m_clock(std::move(clock)) {}

bool ThrottleBox::shouldEmit()
{
    std::lock_guard guard(m_lock);
    const std::chrono::nanoseconds now = m_clock();
    // The test is strictly greater: after a pass at 0 ms, a report at 50 ms is held and one at 51
    // ms passes.
    const bool emit = !m_last || now - *m_last > interval;
    if (emit)
        m_last = now;
    return emit;
}

} // namespace KAVRO
