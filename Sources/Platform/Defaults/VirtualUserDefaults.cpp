/*
 * Holds values in a map and appends every setBool to a log, so tests see repeated writes of the
 * same value that the map alone would hide.
 */
#include "Platform/Defaults/VirtualUserDefaults.h"

namespace Platform {

std::optional<bool> VirtualUserDefaults::boolValue(const std::string& key) const
{
    const auto found = m_values.find(key);
    if (found == m_values.end())
        return std::nullopt;
    return found->second;
}

void VirtualUserDefaults::setBool(const std::string& key, bool value)
{
    m_values[key] = value;
    m_writes.push_back(Write{key, value});
}

} // namespace Platform
