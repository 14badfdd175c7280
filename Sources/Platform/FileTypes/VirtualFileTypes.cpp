/*
 * Keeps an in-memory map from lower-cased extension to file type, so lookups and additions that
 * differ only in ASCII case reach the same entry.
 */
#include "Platform/FileTypes/VirtualFileTypes.h"

#include <algorithm>
#include <cctype>

namespace Platform {

namespace {

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

std::optional<FileType> VirtualFileTypes::dataTypeForExtension(const std::string& extension) const
{
    const auto found = m_types.find(lowered(extension));
    if (found == m_types.end())
        return std::nullopt;
    return found->second;
}

void VirtualFileTypes::add(const std::string& extension, FileType type)
{
    // A second add for the same extension, in any letter case, replaces the first.
    m_types[lowered(extension)] = std::move(type);
}

} // namespace Platform
