#pragma once

#include "KAVRO/Transfers/ConflictDecision.h"
#include "KAVRO/Transfers/ConflictPrompt.h"

#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;

namespace KAVRO {

// Asks whether an item that exists at the destination is to be replaced.
// Each button answers the prompt through ConflictPrompt::respond(), so only
// the first answer counts. Inside the transfer sheet, Return answers Replace
// and Escape Skip.
class ConflictPanel : public QWidget {
    Q_OBJECT

public:
    explicit ConflictPanel(QWidget* parent = nullptr);

    // Null shows nothing to answer; the buttons then do nothing.
    void setPrompt(std::shared_ptr<ConflictPrompt> prompt);
    const std::shared_ptr<ConflictPrompt>& prompt() const { return m_prompt; }

    // What the Skip and Replace buttons do, for the sheet's Escape and Return.
    void skip() { answer(ConflictDecision::skip); }
    void replace() { answer(ConflictDecision::replace); }

private:
    void answer(ConflictDecision decision);

    std::shared_ptr<ConflictPrompt> m_prompt;
    QLabel* m_headline;
    QLabel* m_question;
    QPushButton* m_skip;
    QPushButton* m_replaceAll;
    QPushButton* m_replace;
};

} // namespace KAVRO
