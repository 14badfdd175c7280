#pragma once

namespace Support {

// Installs an implementation as the process-wide current one of a platform
// facility (Platform::USBRegistry, Platform::ProcessTable) for one scope and
// puts the previous one back after.
template <typename Facility>
class ScopedCurrent {
public:
    explicit ScopedCurrent(Facility& implementation)
        : m_previous(Facility::setCurrent(&implementation))
    {
    }
    ~ScopedCurrent() { Facility::setCurrent(m_previous); }
    ScopedCurrent(const ScopedCurrent&) = delete;
    ScopedCurrent& operator=(const ScopedCurrent&) = delete;

private:
    Facility* m_previous;
};

} // namespace Support
