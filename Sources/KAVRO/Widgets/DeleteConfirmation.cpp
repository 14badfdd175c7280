/*
 * Builds the window-modal warning box that asks whether the selected items are to be deleted for
 * good. It emits confirmed() only for a click on Delete, so Cancel, Escape or closing the box emit
 * nothing.
 */
#include "KAVRO/Widgets/DeleteConfirmation.h"

#include "KAVRO/Widgets/DialogPlacement.h"

#include <QCoreApplication>
#include <QPushButton>

namespace KAVRO {

DeleteConfirmation::DeleteConfirmation(QWidget* parent) : QMessageBox(parent)
{
    setWindowModality(Qt::WindowModal);
    // The placement filter centres the box over its window each time it is shown.
    DialogPlacement::keepCentred(this);
    setIcon(QMessageBox::Warning);
    setTextFormat(Qt::PlainText);
    setText(tr("Are you sure you want to permanently delete the selected items?"));
    setInformativeText(tr("You can\u2019t undo this action."));
    m_delete = addButton(tr("Delete"), QMessageBox::DestructiveRole);
    m_delete->setObjectName(QStringLiteral("confirmDelete"));
    QPushButton* cancel = addButton(tr("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelDelete"));
    // Cancel is both the default and the escape button, so neither Return nor Escape alone deletes
    // anything.
    setDefaultButton(cancel);
    setEscapeButton(cancel);
    connect(this, &QMessageBox::buttonClicked, this, [this](QAbstractButton* button) {
        if (button == m_delete)
            emit confirmed();
    });
}

} // namespace KAVRO
