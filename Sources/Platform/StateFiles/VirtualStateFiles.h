#pragma once

#include "Platform/StateFiles/StateFiles.h"

#include <map>
#include <set>
#include <vector>

namespace Platform {

// State files held in memory, for tests: they start empty, can be given any
// content (or be made unreadable), and record every write and removal.
class VirtualStateFiles final : public StateFiles {
public:
    struct Write {
        std::string name;
        // None for a removal.
        std::optional<std::string> content;
        Durability durability = Durability::onDisk;
        friend bool operator==(const Write&, const Write&) = default;
    };

    Read read(const std::string& name, std::size_t limit) const override;
    std::optional<std::string> replace(const std::string& name, const std::string& content,
                                       Durability durability) override;
    std::optional<std::string> remove(const std::string& name, Durability durability) override;
    // Recorded as a write of the whole new content, durable as a replacement that is whole.
    std::optional<std::string> append(const std::string& name, const std::string& content) override;

    // Sets the content without recording a write.
    void set(const std::string& name, std::string content);
    // Reads of the file fail as for a file the user may not read.
    void makeUnreadable(const std::string& name);
    std::optional<std::string> content(const std::string& name) const;
    const std::vector<Write>& writes() const { return m_writes; }

private:
    std::map<std::string, std::string> m_files;
    std::set<std::string> m_unreadable;
    std::vector<Write> m_writes;
};

} // namespace Platform
