#pragma once

#include "Platform/FileTypes/FileTypes.h"

namespace Platform {

// The shared MIME database (QMimeDatabase). A MIME type with a well-known
// type identifier is named by it; any other by its MIME name.
class LinuxFileTypes final : public FileTypes {
public:
    // The best match of the database's file name patterns for a file named
    // "x." + extension; the patterns ignore letter case.
    std::optional<FileType> dataTypeForExtension(const std::string& extension) const override;

    // The identifier for a MIME type: "public.xml" for application/xml, the
    // MIME name itself for one without a well-known identifier.
    static std::string identifierForMimeType(const std::string& mimeType);
};

} // namespace Platform
