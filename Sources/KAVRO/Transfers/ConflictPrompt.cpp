#include "KAVRO/Transfers/ConflictPrompt.h"

#include <utility>

namespace KAVRO {

ConflictPrompt::ConflictPrompt(QString name, Answer answer, ClashingItem existing)
    : m_id(QUuid::createUuid()), m_name(std::move(name)), m_existing(existing), m_answer(std::move(answer))
{
}

void ConflictPrompt::respond(ConflictDecision decision)
{
    // Taken out before the call, so an answer given from inside the callback
    // (or any later one) finds nothing to call.
    Answer answer = std::exchange(m_answer, nullptr);
    if (answer)
        answer(decision);
}

} // namespace KAVRO
