#pragma once

// Pure interface: names no Qt, Ferrolan or Linux type and has no out-of-line code.

#include <atomic>
#include <optional>
#include <string>

namespace Platform {

// A kind of file as the desktop knows it, named by a type identifier in the
// reverse-DNS form that drop targets and the self-test see ("public.xml",
// "public.jpeg", "public.folder", "public.data"; a type without a well-known
// identifier is named by its MIME type), with the MIME type under which its
// data is offered and the file name extension it prefers.
struct FileType {
    std::string identifier;
    std::string mimeType;
    std::optional<std::string> preferredExtension;

    friend bool operator==(const FileType&, const FileType&) = default;
};

// The platform's table of file types, by file name extension. Main thread only.
class FileTypes {
public:
    virtual ~FileTypes() = default;

    // The type of files whose name ends in "." + extension, when the platform
    // knows one and it is a kind of data (not a folder); matching may ignore
    // letter case, so callers compare the preferred extension themselves.
    virtual std::optional<FileType> dataTypeForExtension(const std::string& extension) const = 0;

    // The type of folders.
    static FileType folder() { return {"public.folder", "inode/directory", std::nullopt}; }
    // Any data, the type every file conforms to.
    static FileType data() { return {"public.data", "application/octet-stream", std::nullopt}; }

    // The table the process uses, installed by the app or a test; until then
    // one that knows no extension. Returns the one it replaces; null restores
    // that one. The caller keeps ownership and must outlive its use.
    static FileTypes& current();
    static FileTypes* setCurrent(FileTypes* types);

private:
    class Empty;
    static Empty& empty();
    static inline std::atomic<FileTypes*> s_current{nullptr};
};

class FileTypes::Empty final : public FileTypes {
public:
    std::optional<FileType> dataTypeForExtension(const std::string&) const override { return std::nullopt; }
};

inline FileTypes::Empty& FileTypes::empty()
{
    static Empty types;
    return types;
}

inline FileTypes& FileTypes::current()
{
    FileTypes* types = s_current.load(std::memory_order_acquire);
    return types ? *types : empty();
}

inline FileTypes* FileTypes::setCurrent(FileTypes* types)
{
    return s_current.exchange(types, std::memory_order_acq_rel);
}

} // namespace Platform
