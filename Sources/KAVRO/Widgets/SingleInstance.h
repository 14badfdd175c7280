#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace KAVRO {

// Keeps the app to one process per user: the first one listens on a local
// socket named for the user; a later one finds it there, asks it to bring its
// window forward and ends.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    // The socket name of the user's instance: "kavro-" and the user ID.
    static QString defaultName();

    explicit SingleInstance(QString name = defaultName(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Asks a running instance to raise its window; true when one answered,
    // and this process should end. Waits at most about a second.
    bool handOver() const;
    // Becomes the running instance. A socket left behind by an instance that
    // is gone is taken over. False when listening is not possible.
    bool listen();

    const QString& name() const { return m_name; }

signals:
    // Another start of the app asked for the window.
    void raiseRequested();

private:
    QString m_name;
    QLocalServer* m_server = nullptr;
};

} // namespace KAVRO
