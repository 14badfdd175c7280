#pragma once

#include "KAVRO/Presenters/ConnectionPanels.h"

#include <QWidget>

class QLabel;
class QPushButton;

namespace KAVRO {

class DeviceModel;

// What the window shows in place of the file list while no folder can be
// listed: the state of the connection and what the user can do about it.
// Follows the model's phase; in `ready` it shows nothing useful and the
// window hides it.
class ConnectionPanel : public QWidget {
    Q_OBJECT

public:
    explicit ConnectionPanel(DeviceModel& model, QWidget* parent = nullptr);

private:
    void refresh();
    void showSymbol(const QString& symbol);

    DeviceModel& m_model;
    QString m_shownSymbol;

    QLabel* m_symbol;
    QLabel* m_title;
    QLabel* m_message;
    QWidget* m_progress;
    QLabel* m_progressLabel = nullptr;
    QPushButton* m_tryAgain;
    QWidget* m_photoImport;
    QPushButton* m_connectAnyway;
    QLabel* m_problem;
};

} // namespace KAVRO
