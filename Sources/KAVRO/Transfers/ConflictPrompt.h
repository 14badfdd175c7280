#pragma once

#include "KAVRO/Transfers/ConflictDecision.h"

#include <QString>
#include <QUuid>

#include <functional>

namespace KAVRO {

// What stands at the destination under the name: a folder goes with all it
// holds when it is replaced.
enum class ClashingItem { file, folder };

// The name-clash question a running batch publishes while it waits. Whoever
// answers (the conflict panel, cancel(), the self-test) goes through
// respond(), which hands the answer out once: a second answer does nothing.
// Main thread only.
class ConflictPrompt {
public:
    using Answer = std::function<void(ConflictDecision)>;

    ConflictPrompt(QString name, Answer answer, ClashingItem existing = ClashingItem::file);

    const QUuid& id() const { return m_id; }
    // The name of the item that already exists at the destination.
    const QString& name() const { return m_name; }
    // What that item is. The item being copied is a file: folders being
    // copied are merged into folders of the same name, never asked about.
    ClashingItem existing() const { return m_existing; }

    void respond(ConflictDecision decision);

private:
    QUuid m_id;
    QString m_name;
    ClashingItem m_existing;
    Answer m_answer;
};

} // namespace KAVRO
