/*
 * Keeps each state file as an entry in a map from name to content, with a set of names whose reads
 * fail, and appends every replacement, removal and addition to a list in call order so a test can
 * compare it with the writes it expects. `set` and `makeUnreadable` change what reads see without
 * adding to that list.
 */
#include "Platform/StateFiles/VirtualStateFiles.h"

namespace Platform {

StateFiles::Read VirtualStateFiles::read(const std::string& name, std::size_t limit) const
{
    Read result;
    // Checked before the map, so a name made unreadable reads as unreadable even when it has no
    // content.
    if (m_unreadable.contains(name)) {
        result.outcome = Read::Outcome::unreadable;
        result.problem = "open: Permission denied";
        return result;
    }
    const auto found = m_files.find(name);
    if (found == m_files.end())
        return result;
    // A content of exactly `limit` bytes is read; one byte more is too large.
    if (found->second.size() > limit) {
        result.outcome = Read::Outcome::tooLarge;
        result.problem = "larger than " + std::to_string(limit) + " bytes";
        return result;
    }
    result.outcome = Read::Outcome::read;
    result.content = found->second;
    return result;
}

std::optional<std::string> VirtualStateFiles::replace(const std::string& name, const std::string& content,
                                                      Durability durability)
{
    m_files[name] = content;
    // Any write makes the name readable again, as a new file put in its place would be.
    m_unreadable.erase(name);
    m_writes.push_back({name, content, durability});
    return std::nullopt;
}

std::optional<std::string> VirtualStateFiles::remove(const std::string& name, Durability durability)
{
    m_files.erase(name);
    m_unreadable.erase(name);
    m_writes.push_back({name, std::nullopt, durability});
    return std::nullopt;
}

std::optional<std::string> VirtualStateFiles::append(const std::string& name, const std::string& content)
{
    // `operator[]` gives a missing name an empty content, so an addition to an absent file starts
    // from nothing.
    std::string& file = m_files[name];
    file += content;
    m_unreadable.erase(name);
    // The whole content after the addition is recorded, not only the added part.
    m_writes.push_back({name, file, Durability::whole});
    return std::nullopt;
}

void VirtualStateFiles::set(const std::string& name, std::string content)
{
    m_files[name] = std::move(content);
}

void VirtualStateFiles::makeUnreadable(const std::string& name)
{
    m_unreadable.insert(name);
}

std::optional<std::string> VirtualStateFiles::content(const std::string& name) const
{
    const auto found = m_files.find(name);
    if (found == m_files.end())
        return std::nullopt;
    return found->second;
}

} // namespace Platform
