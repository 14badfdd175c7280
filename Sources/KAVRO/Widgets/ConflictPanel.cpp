/*
 * Builds the panel that asks whether an item already at the destination is to be replaced: a
 * warning icon, a bold headline naming the item, a question under it, and Skip, Replace All and
 * Replace buttons. setPrompt() fills the texts from a shared prompt and keeps it. Each button, and
 * the sheet's skip() and replace() calls, goes through answer(), which passes the decision to that
 * prompt's respond().
 */
#include "KAVRO/Widgets/ConflictPanel.h"

#include "KAVRO/Presenters/TransferSheetText.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace KAVRO {

namespace {

QPushButton* button(const QString& title, const char* name, QWidget* parent)
{
    auto* result = new QPushButton(title, parent);
    result->setObjectName(QString::fromLatin1(name));
    // Return goes to the default button only, never to the one that has focus.
    result->setAutoDefault(false);
    return result;
}

} // namespace

ConflictPanel::ConflictPanel(QWidget* parent) : QWidget(parent)
{
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("warningIcon"));
    // The icon takes the style's message-box icon size, so it matches the warning icon of a
    // standard message box.
    const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this).pixmap(iconSize, iconSize));
    icon->setAlignment(Qt::AlignTop);

    m_headline = new QLabel(this);
    m_headline->setObjectName(QStringLiteral("headline"));
    // The name comes from the device or the disk: never markup.
    m_headline->setTextFormat(Qt::PlainText);
    m_headline->setWordWrap(true);
    QFont headline = m_headline->font();
    headline.setBold(true);
    m_headline->setFont(headline);

    // The question starts out worded for a file, so the panel reads sensibly before any prompt is
    // set; setPrompt() rewords it for the item that clashes.
    m_question = new QLabel(TransferSheetText::conflictQuestion(ClashingItem::file), this);
    m_question->setObjectName(QStringLiteral("question"));
    m_question->setTextFormat(Qt::PlainText);
    m_question->setWordWrap(true);
    // The placeholder colour marks the question as secondary to the bold headline.
    m_question->setForegroundRole(QPalette::PlaceholderText);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(m_headline);
    texts->addWidget(m_question);

    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addLayout(texts, 1);

    m_skip = button(tr("Skip"), "skip", this);
    m_replaceAll = button(tr("Replace All"), "replaceAll", this);
    m_replace = button(tr("Replace"), "replace", this);
    // Replace is the default button, and with auto-default off on all three, Return answers
    // Replace even while Skip has focus.
    m_replace->setDefault(true);
    connect(m_skip, &QPushButton::clicked, this, [this] { answer(ConflictDecision::skip); });
    connect(m_replaceAll, &QPushButton::clicked, this, [this] { answer(ConflictDecision::replaceAll); });
    connect(m_replace, &QPushButton::clicked, this, [this] { answer(ConflictDecision::replace); });

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_skip);
    // The stretch sets Skip apart on the left, away from the two buttons that replace.
    buttons->addStretch(1);
    buttons->addWidget(m_replaceAll);
    buttons->addWidget(m_replace);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    layout->addLayout(top);
    layout->addLayout(buttons);
}

void ConflictPanel::setPrompt(std::shared_ptr<ConflictPrompt> prompt)
{
    m_prompt = std::move(prompt);
    // With no prompt the headline is emptied and the question falls back to the file wording.
    const ClashingItem existing = m_prompt ? m_prompt->existing() : ClashingItem::file;
    m_headline->setText(m_prompt ? TransferSheetText::conflictHeadline(m_prompt->name(), existing) : QString());
    m_question->setText(TransferSheetText::conflictQuestion(existing));
}

// The local copy keeps the prompt alive through respond() even if m_prompt is replaced meanwhile;
// with no prompt set, a click does nothing.
void ConflictPanel::answer(ConflictDecision decision)
{
    // The prompt hands its answer out once; later clicks reach nobody.
    if (const std::shared_ptr<ConflictPrompt> prompt = m_prompt)
        prompt->respond(decision);
}

} // namespace KAVRO
