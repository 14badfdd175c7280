#pragma once

// Pure interface: names no Qt, Ferrolan or Linux type and has no out-of-line code.

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

namespace Platform {

// Small files of what the app was in the middle of, which must outlive the
// process however it ends (a crash, a forced logout, a power cut), by name,
// in a folder of the user's. What they say may lead the app to act, so one
// that another user could have written is not read. Main thread only; each
// call is one small read or write.
class StateFiles {
public:
    // How far a write has gone once the call returns.
    enum class Durability {
        // On the disk: whatever ends the process or the machine, the file
        // holds the old content or the new one, whole. Waits for the disk.
        onDisk,
        // Whole: whatever ends the process, the file holds the old content
        // or the new one, whole; after a power cut too where the file system
        // puts a rename on the disk after the data it names (as ext4 does),
        // elsewhere it may be torn. Waits for no disk.
        whole,
    };

    struct Read {
        // Untrusted: the file, or the folder that holds it, is not the
        // user's own alone, so its content may be another user's word.
        enum class Outcome { absent, read, unreadable, tooLarge, untrusted };
        Outcome outcome = Outcome::absent;
        std::string content;
        // Why the file could not be read or is not trusted, for the log.
        std::string problem;
    };

    virtual ~StateFiles() = default;

    // The file's content while it holds at most `limit` bytes.
    virtual Read read(const std::string& name, std::size_t limit) const = 0;
    // Gives the file that content as one step, as durable as asked. Gives
    // why it could not.
    virtual std::optional<std::string> replace(const std::string& name, const std::string& content,
                                               Durability durability) = 0;
    // Removes the file, as durably as asked; a file that is not there is no failure.
    virtual std::optional<std::string> remove(const std::string& name, Durability durability) = 0;
    // Adds the content at the end of the file, made empty when missing, in
    // one write that waits for no disk: whatever ends the process, the file
    // holds what it held followed by a beginning of the content, all of it
    // unless the end came during the write. Cheaper than a replacement, which
    // makes a new file each time. Gives why it could not; a file that is not
    // the user's alone is never written into.
    virtual std::optional<std::string> append(const std::string& name, const std::string& content) = 0;

    // The state files the process uses, installed by the app or a test;
    // until then ones that hold nothing and forget what is written. Returns
    // the one it replaces; null restores that one. The caller keeps
    // ownership and must outlive its use.
    static StateFiles& current();
    static StateFiles* setCurrent(StateFiles* files);

private:
    class Forgetful;
    static Forgetful& forgetful();
    static inline std::atomic<StateFiles*> s_current{nullptr};
};

class StateFiles::Forgetful final : public StateFiles {
public:
    Read read(const std::string&, std::size_t) const override { return {}; }
    std::optional<std::string> replace(const std::string&, const std::string&, Durability) override
    {
        return std::nullopt;
    }
    std::optional<std::string> remove(const std::string&, Durability) override { return std::nullopt; }
    std::optional<std::string> append(const std::string&, const std::string&) override { return std::nullopt; }
};

inline StateFiles::Forgetful& StateFiles::forgetful()
{
    static Forgetful files;
    return files;
}

inline StateFiles& StateFiles::current()
{
    StateFiles* files = s_current.load(std::memory_order_acquire);
    return files ? *files : forgetful();
}

inline StateFiles* StateFiles::setCurrent(StateFiles* files)
{
    return s_current.exchange(files, std::memory_order_acq_rel);
}

} // namespace Platform
