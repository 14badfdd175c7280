/*
 * Keeps text defaults in a map guarded by one mutex; each setText updates the map and appends to a
 * write log, and values() and writes() return copies taken under that lock.
 */
#include "KAVRO/App/MemoryTextDefaults.h"

namespace KAVRO {

std::optional<QString> MemoryTextDefaults::text(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_values.find(key);
    if (found == m_values.end())
        return std::nullopt;
    return found->second;
}

void MemoryTextDefaults::setText(const QString& key, const QString& value)
{
    std::lock_guard lock(m_mutex);
    m_values[key] = value;
    // Logged even when the value repeats, so writes() lists every call in order.
    m_writes.emplace_back(key, value);
}

std::map<QString, QString> MemoryTextDefaults::values() const
{
    std::lock_guard lock(m_mutex);
    return m_values;
}

std::vector<MemoryTextDefaults::Write> MemoryTextDefaults::writes() const
{
    std::lock_guard lock(m_mutex);
    return m_writes;
}

} // namespace KAVRO
