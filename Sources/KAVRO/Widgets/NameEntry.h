#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

namespace KAVRO {

// The dialog that asks for one name: a title, one field with the placeholder
// "Name", a button that takes the text and "Cancel". While the user types,
// the text is judged (nameProblem): a name the device would refuse shows why
// under the field, and the button stays disabled. An
// acceptable text is handed on exactly as typed.
class NameEntry : public QDialog {
    Q_OBJECT

public:
    // `title` and `action` are shown as they are given (already translated).
    NameEntry(const QString& title, const QString& action, QWidget* parent);

    QString text() const;
    void setText(const QString& text);

signals:
    // The accepting button was pressed with this text in the field.
    void committed(const QString& text);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void judge(const QString& text);

    QLabel* m_title;
    QLineEdit* m_field;
    QLabel* m_problem;
    QPushButton* m_commit;
};

} // namespace KAVRO
