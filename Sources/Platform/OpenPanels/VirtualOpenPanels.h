#pragma once

#include "Platform/OpenPanels/OpenPanels.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

// Panels that a test answers in advance. Each run records its request and
// takes the next queued answer; with none queued the user cancels.
class VirtualOpenPanels final : public OpenPanels {
public:
    std::optional<std::vector<std::string>> run(const OpenPanelRequest& request) override;

    // The next panel confirms these paths (perhaps none).
    void chooseNext(std::vector<std::string> paths);
    // The next panel is cancelled.
    void cancelNext();
    // Every request, in order.
    std::vector<OpenPanelRequest> requests() const;

private:
    struct Answer {
        bool confirmed = false;
        std::vector<std::string> paths;
    };

    mutable std::mutex m_mutex;
    std::deque<Answer> m_answers;
    std::vector<OpenPanelRequest> m_requests;
};

} // namespace Platform
