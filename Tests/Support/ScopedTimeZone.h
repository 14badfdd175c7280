#pragma once

#include <QByteArray>

namespace Support {

// Sets the process's local time zone (a TZ value such as "KVR-3") for the
// lifetime of the object, so that local and UTC times differ in every run.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz);
    ~ScopedTimeZone();

    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    QByteArray m_previous;
    bool m_hadPrevious;
};

} // namespace Support
