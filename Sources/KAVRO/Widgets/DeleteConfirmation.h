#pragma once

#include <QMessageBox>

class QPushButton;

namespace KAVRO {

// Asks, over its window, whether the selected items are to be deleted for
// good: "Delete" confirms, "Cancel" does nothing.
class DeleteConfirmation : public QMessageBox {
    Q_OBJECT

public:
    explicit DeleteConfirmation(QWidget* parent);

signals:
    void confirmed();

private:
    QPushButton* m_delete;
};

} // namespace KAVRO
