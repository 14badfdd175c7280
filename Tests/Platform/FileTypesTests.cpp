/*
 * Checks how file extensions map to data types. LinuxFileTypes is checked against the system's
 * MIME database through a table of cases, along with its MIME-to-identifier mapping and the fixed
 * folder and data types. VirtualFileTypes knows only the types added to it. FileTypes::current()
 * with nothing installed finds none.
 */
#include "Platform/FileTypes/LinuxFileTypes.h"
#include "Platform/FileTypes/VirtualFileTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

using Platform::FileType;
using Platform::FileTypes;
using Platform::LinuxFileTypes;

namespace {

// One table row. When identifier is none, the lookup must find no type, and preferredExtension is
// not compared.
struct Lookup {
    std::string extension;
    std::optional<std::string> identifier; // none: no data type for it
    std::optional<std::string> preferredExtension;
};

class LinuxFileTypesLookup : public ::testing::TestWithParam<Lookup> {};

} // namespace

TEST_P(LinuxFileTypesLookup, FindsTheDatabasesTypeByExtension)
{
    const Lookup& lookup = GetParam();
    const std::optional<FileType> type = LinuxFileTypes().dataTypeForExtension(lookup.extension);
    // Presence is compared first, so an unexpected missing type stops the test before it is
    // dereferenced. The extension names the failing row.
    ASSERT_EQ(type.has_value(), lookup.identifier.has_value()) << lookup.extension;
    if (type) {
        EXPECT_EQ(type->identifier, *lookup.identifier);
        EXPECT_EQ(type->preferredExtension, lookup.preferredExtension);
    }
}

// The jpeg row shows that the preferred extension is the type's own, which need not be the one
// looked up: "jpeg" expects "jpg".
INSTANTIATE_TEST_SUITE_P(
    Extensions, LinuxFileTypesLookup,
    ::testing::Values(Lookup{"xml", "public.xml", "xml"},
                      // Patterns ignore case; the preferred extension tells the caller.
                      Lookup{"XML", "public.xml", "xml"},
                      Lookup{"jpg", "public.jpeg", "jpg"},
                      Lookup{"jpeg", "public.jpeg", "jpg"},
                      Lookup{"txt", "public.plain-text", "txt"},
                      Lookup{"gz", "org.gnu.gnu-zip-archive", "gz"},
                      // Without a well-known identifier, the MIME name stands in.
                      Lookup{"apk", "application/vnd.android.package-archive", "apk"},
                      Lookup{"", std::nullopt, std::nullopt},
                      Lookup{"no-such-extension-anywhere", std::nullopt, std::nullopt}),
    [](const auto& info) {
        // Googletest wants parameter names that are non-empty and made only of letters, digits and
        // underscores. So the empty extension gets a fixed name, and "no-such-extension-anywhere"
        // becomes Extension_no_such_extension_anywhere.
        if (info.param.extension.empty())
            return std::string("NoExtension");
        std::string name = "Extension_" + info.param.extension;
        std::replace_if(
            name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

TEST(FileTypes, FolderAndDataKeepTheirIdentifiers)
{
    EXPECT_EQ(FileTypes::folder().identifier, "public.folder");
    EXPECT_EQ(FileTypes::folder().preferredExtension, std::nullopt);
    EXPECT_EQ(FileTypes::data().identifier, "public.data");
    EXPECT_EQ(FileTypes::data().mimeType, "application/octet-stream");
    // A known MIME type maps to its identifier, and an unknown one is passed back unchanged, as
    // the apk row expects of lookups.
    EXPECT_EQ(LinuxFileTypes::identifierForMimeType("inode/directory"), "public.folder");
    EXPECT_EQ(LinuxFileTypes::identifierForMimeType("application/x-unknown"), "application/x-unknown");
}

TEST(VirtualFileTypes, MatchesExtensionsIgnoringCase)
{
    Platform::VirtualFileTypes types;
    const FileType jpeg{"public.jpeg", "image/jpeg", "jpeg"};
    // The key is added in upper case, yet lookups in any case find it. "jpg" was never added, so
    // no alias arises.
    types.add("JPEG", jpeg);
    EXPECT_EQ(types.dataTypeForExtension("jpeg"), jpeg);
    EXPECT_EQ(types.dataTypeForExtension("Jpeg"), jpeg);
    EXPECT_EQ(types.dataTypeForExtension("jpg"), std::nullopt);
    EXPECT_EQ(FileTypes::current().dataTypeForExtension("jpeg"), std::nullopt) << "nothing installed: no types";
}
