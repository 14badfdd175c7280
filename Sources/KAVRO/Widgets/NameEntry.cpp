/*
 * Asks for one name in a modal dialog that stays centred over its parent. Each change to the field
 * goes through judge(), which asks nameProblem whether the text would be refused; the answer
 * enables or disables the commit button and shows or hides the reason under the field. Accepting
 * emits committed with the field's text and then closes the dialog. When the dialog appears, the
 * field's whole text is selected, so typing replaces any name given through setText.
 */
#include "KAVRO/Widgets/NameEntry.h"

#include "KAVRO/Presenters/BrowserPresenter.h"
#include "KAVRO/Widgets/DialogPlacement.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace KAVRO {

NameEntry::NameEntry(const QString& title, const QString& action, QWidget* parent)
    : QDialog(parent), m_title(new QLabel(title, this)), m_field(new QLineEdit(this)), m_problem(new QLabel(this))
{
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    DialogPlacement::keepCentred(this);
    setSizeGripEnabled(false);

    m_title->setObjectName(QStringLiteral("nameTitle"));
    m_title->setTextFormat(Qt::PlainText);
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);

    m_field->setObjectName(QStringLiteral("nameField"));
    m_field->setPlaceholderText(tr("Name"));
    m_field->setMinimumWidth(260);

    // Why the name would be refused, while it is typed.
    m_problem->setObjectName(QStringLiteral("nameProblem"));
    m_problem->setTextFormat(Qt::PlainText);
    m_problem->setWordWrap(true);
    QPalette warning = m_problem->palette();
    warning.setColor(QPalette::WindowText, QColor(0xc0, 0x1c, 0x28));
    m_problem->setPalette(warning);
    m_problem->hide();

    auto* buttons = new QDialogButtonBox(this);
    m_commit = buttons->addButton(action, QDialogButtonBox::AcceptRole);
    m_commit->setObjectName(QStringLiteral("commit"));
    m_commit->setDefault(true);
    QPushButton* cancel = buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelName"));
    // Handed on before the dialog closes, so that whoever listens to its
    // closing still finds what the text was meant for.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        // A text judged unacceptable never leaves the dialog, even if the accepted signal arrives
        // some other way.
        if (!m_commit->isEnabled())
            return;
        emit committed(m_field->text());
        accept();
    });
    connect(m_field, &QLineEdit::textChanged, this, &NameEntry::judge);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_title);
    layout->addWidget(m_field);
    layout->addWidget(m_problem);
    layout->addWidget(buttons);
    // Judged once here, because textChanged has not fired yet; without this the button would start
    // enabled for an empty field that nameProblem may refuse.
    judge(m_field->text());
}

void NameEntry::judge(const QString& text)
{
    const std::optional<QString> problem = nameProblem(text);
    // No problem leaves the optional empty: the button is enabled and the reason is cleared and
    // hidden.
    m_commit->setEnabled(!problem);
    m_problem->setText(problem.value_or(QString()));
    m_problem->setVisible(problem.has_value());
}

void NameEntry::setText(const QString& text)
{
    // This goes through textChanged when the text differs, so judge() runs again for the preset
    // name.
    m_field->setText(text);
}

void NameEntry::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    m_field->selectAll();
    m_field->setFocus();
}

QString NameEntry::text() const
{
    return m_field->text();
}

} // namespace KAVRO
