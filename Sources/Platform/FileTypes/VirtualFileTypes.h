#pragma once

#include "Platform/FileTypes/FileTypes.h"

#include <map>

namespace Platform {

// A table of file types that a test fills in. Extensions match ignoring
// ASCII letter case, as the desktop's file name patterns do.
class VirtualFileTypes final : public FileTypes {
public:
    std::optional<FileType> dataTypeForExtension(const std::string& extension) const override;

    // Files ending in "." + extension are of `type` from now on.
    void add(const std::string& extension, FileType type);

private:
    std::map<std::string, FileType> m_types; // by lower-case extension
};

} // namespace Platform
