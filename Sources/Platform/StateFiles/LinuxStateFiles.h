#pragma once

#include "Platform/StateFiles/StateFiles.h"

#include <QString>

#include <set>
#include <string>

#include <sys/types.h>

namespace Platform {

// State files in a folder of their own: kavro in $XDG_STATE_HOME, or in
// ~/.local/state when that is not set to an absolute path; or a given
// folder. The folder is made (for the user alone, with the folders above it
// that are missing) at the first write.
//
// As ssh does with its own files, a file is trusted only while it and the
// folder are the user's alone: they belong to the user, neither is writable
// by its group or others, and neither is a symbolic link; otherwise it reads
// as untrusted, saying why. Both are opened without following a link and
// judged by what the open descriptors describe, so nothing can be swapped in
// between. The folders above are followed as the environment names them (a
// user may keep state on another disk by a link): whoever controls one of
// them can put there only a folder that is theirs, never one of the user's.
// A write never goes into a folder that is not the user's, and makes the
// user's own one theirs alone first.
class LinuxStateFiles final : public StateFiles {
public:
    LinuxStateFiles();
    explicit LinuxStateFiles(const QString& folder);
    // How a new content is written before it is renamed over the file.
    enum class NewFile {
        // Unnamed until whole (O_TMPFILE) where the file system offers it,
        // else as a named one.
        unnamedWhereOffered,
        // Under a new name no one can guess, made exclusively.
        named,
    };
    // Trusting what belongs to `owner` rather than to the process's user.
    LinuxStateFiles(const QString& folder, uid_t owner, NewFile newFile = NewFile::unnamedWhereOffered);
    ~LinuxStateFiles() override;
    LinuxStateFiles(const LinuxStateFiles&) = delete;
    LinuxStateFiles& operator=(const LinuxStateFiles&) = delete;

    const QString& folder() const { return m_folder; }
    // The folder the user's environment names.
    static QString defaultFolder();

    Read read(const std::string& name, std::size_t limit) const override;
    // Written into a new file that no one else can have opened, which is
    // then named ".<name>.<sixteen random hexadecimal digits>" beside it and
    // renamed over it; whatever was at its name or at any other (a link, a
    // file of another user) is never written through. On the disk, the new
    // file is flushed before the rename and the folder after it. A write cut
    // before the rename leaves nothing where the file is unnamed until whole,
    // else that new file, which the next process's first write removes.
    std::optional<std::string> replace(const std::string& name, const std::string& content,
                                       Durability durability) override;
    std::optional<std::string> remove(const std::string& name, Durability durability) override;
    // Written into the file itself, made for the user alone when missing;
    // one that is a link, not a regular file, or not the user's alone is
    // refused, and a replacement puts a file of the user's in its place. The
    // file stays open for the next addition while its name still holds it.
    std::optional<std::string> append(const std::string& name, const std::string& content) override;

private:
    QString m_folder;
    uid_t m_owner;
    NewFile m_newFile;
    // The files whose new files cut before were looked for.
    std::set<std::string> m_swept;
    // The file added to last, open, and what it is, to tell that its name still holds it.
    struct Appending {
        std::string name;
        std::string path;
        int fd = -1;
        dev_t device = 0;
        ino_t inode = 0;
    };
    Appending m_appending;
    void stopAppending();
};

} // namespace Platform
