#pragma once

// Pure interface: names no Qt, Ferrolan or Linux type and has no out-of-line code.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

// What an open panel offers the user. Paths are in the file system's own
// encoding, as the kernel takes them.
struct OpenPanelRequest {
    bool canChooseFiles = true;
    bool canChooseFolders = false;
    bool allowsMultipleSelection = false;
    bool canCreateFolders = false;
    // The folder shown first; the platform's choice when none.
    std::optional<std::string> startFolder;
    // The title of the button that confirms the choice; the platform's when empty.
    std::string prompt;
    // Tells the user what the choice is for (UTF-8).
    std::string message;

    friend bool operator==(const OpenPanelRequest&, const OpenPanelRequest&) = default;
};

// The desktop's panel for choosing existing files and folders. Main thread only.
class OpenPanels {
public:
    virtual ~OpenPanels() = default;

    // Shows a panel modal to the whole application and returns once the user
    // has closed it: the chosen paths, or none when the user cancelled.
    virtual std::optional<std::vector<std::string>> run(const OpenPanelRequest& request) = 0;

    // The panels the process uses, installed by the app or a test; until then
    // one that chooses nothing, as if the user had cancelled at once. Returns
    // the one it replaces; null restores that one. The caller keeps ownership
    // and must outlive its use.
    static OpenPanels& current();
    static OpenPanels* setCurrent(OpenPanels* panels);

private:
    class Declining;
    static Declining& declining();
    static inline std::atomic<OpenPanels*> s_current{nullptr};
};

class OpenPanels::Declining final : public OpenPanels {
public:
    std::optional<std::vector<std::string>> run(const OpenPanelRequest&) override { return std::nullopt; }
};

inline OpenPanels::Declining& OpenPanels::declining()
{
    static Declining panels;
    return panels;
}

inline OpenPanels& OpenPanels::current()
{
    OpenPanels* panels = s_current.load(std::memory_order_acquire);
    return panels ? *panels : declining();
}

inline OpenPanels* OpenPanels::setCurrent(OpenPanels* panels)
{
    return s_current.exchange(panels, std::memory_order_acq_rel);
}

} // namespace Platform
