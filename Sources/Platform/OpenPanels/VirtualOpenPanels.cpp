/*
 * Records every panel request under one mutex and answers each from a queue of answers that tests
 * fill in advance.
 */
#include "Platform/OpenPanels/VirtualOpenPanels.h"

namespace Platform {

std::optional<std::vector<std::string>> VirtualOpenPanels::run(const OpenPanelRequest& request)
{
    std::lock_guard lock(m_mutex);
    // Recorded before an answer is looked for, so requests() also lists runs that were cancelled.
    m_requests.push_back(request);
    if (m_answers.empty())
        return std::nullopt;
    Answer answer = std::move(m_answers.front());
    m_answers.pop_front();
    // cancelNext() queues a default Answer, whose confirmed flag is false.
    if (!answer.confirmed)
        return std::nullopt;
    // A confirmed empty choice gives an empty vector, not nullopt.
    return std::move(answer.paths);
}

void VirtualOpenPanels::chooseNext(std::vector<std::string> paths)
{
    std::lock_guard lock(m_mutex);
    m_answers.push_back(Answer{true, std::move(paths)});
}

void VirtualOpenPanels::cancelNext()
{
    std::lock_guard lock(m_mutex);
    m_answers.push_back(Answer{});
}

std::vector<OpenPanelRequest> VirtualOpenPanels::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

} // namespace Platform
