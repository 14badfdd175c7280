/*
 * Sets TZ for a scope, then restores or unsets it; tzset after each change makes the C library
 * reread it.
 */
#include "Support/ScopedTimeZone.h"

#include <QtGlobal>

#include <ctime>

namespace Support {

ScopedTimeZone::ScopedTimeZone(const char* tz)
    : m_previous(qgetenv("TZ"))
    , m_hadPrevious(qEnvironmentVariableIsSet("TZ"))
{
    qputenv("TZ", tz);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone()
{
    if (m_hadPrevious)
        qputenv("TZ", m_previous);
    else
        qunsetenv("TZ");
    tzset();
}

} // namespace Support
