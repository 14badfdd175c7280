#pragma once

#include "Platform/StateFiles/StateFiles.h"

#include <QString>

namespace Platform {

// State files in a folder of their own: kavro in $XDG_STATE_HOME, or in
// ~/.local/state when that is not set to an absolute path; or a given
// folder. The folder is made (for the user alone) at the first write.
class LinuxStateFiles final : public StateFiles {
public:
    LinuxStateFiles();
    explicit LinuxStateFiles(const QString& folder);

    const QString& folder() const { return m_folder; }
    // The folder the user's environment names.
    static QString defaultFolder();

    Read read(const std::string& name, std::size_t limit) const override;
    // Written beside it as ".<name>.new" and renamed over it; on the disk,
    // the new file is flushed before the rename and the folder after it. A
    // write cut before the rename leaves only that file, which the next
    // write replaces.
    std::optional<std::string> replace(const std::string& name, const std::string& content,
                                       Durability durability) override;
    std::optional<std::string> remove(const std::string& name, Durability durability) override;

private:
    QString m_folder;
};

} // namespace Platform
