/*
 * Stores Information per program path in a map under one mutex; set replaces any earlier entry,
 * and a path never set or since removed reads as unreadable.
 */
#include "Platform/CodeSigning/VirtualCodeSigning.h"

namespace Platform {

std::optional<CodeSigning::Information> VirtualCodeSigning::information(const std::string& program) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_programs.find(program);
    if (found == m_programs.end())
        return std::nullopt;
    // Returns a copy made under the lock.
    return found->second;
}

void VirtualCodeSigning::set(const std::string& program, Information information)
{
    std::lock_guard lock(m_mutex);
    m_programs[program] = std::move(information);
}

void VirtualCodeSigning::remove(const std::string& program)
{
    std::lock_guard lock(m_mutex);
    m_programs.erase(program);
}

} // namespace Platform
