#pragma once

#include "KAVRO/Transfers/ConflictDecision.h"

#include <QString>
#include <QUuid>

#include <functional>

namespace KAVRO {

// The name-clash question a running batch publishes while it waits. Whoever
// answers (the conflict panel, cancel(), the self-test) goes through
// respond(), which hands the answer out once: a second answer does nothing.
// Main thread only.
class ConflictPrompt {
public:
    using Answer = std::function<void(ConflictDecision)>;

    ConflictPrompt(QString name, Answer answer);

    const QUuid& id() const { return m_id; }
    // The name of the item that already exists at the destination.
    const QString& name() const { return m_name; }

    void respond(ConflictDecision decision);

private:
    QUuid m_id;
    QString m_name;
    Answer m_answer;
};

} // namespace KAVRO
