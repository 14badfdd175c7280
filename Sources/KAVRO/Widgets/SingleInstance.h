#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace KAVRO {

// Keeps the app to one process per user: the first one listens on a local
// socket in a folder only the user can enter; a later one finds it there,
// asks it to bring its window forward and ends. Both ends talk only to a
// peer of the same user: the kernel's word on who is at the other end
// (SO_PEERCRED) decides, not the socket's place.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    // The user's runtime folder ($XDG_RUNTIME_DIR) when it is a folder of
    // this user's that nobody else can enter; otherwise "kavro-runtime-" and
    // the user ID in the temporary folder, made with mode 0700. Empty when
    // neither can be had (someone else owns the fallback).
    static QString runtimeFolder();
    // The path of the user's instance socket: "kavro.socket" in
    // runtimeFolder(); empty when there is no folder for it.
    static QString defaultName();

    explicit SingleInstance(QString name = defaultName(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Asks a running instance of this user to raise its window; true when
    // one answered, and this process should end. Waits at most about a second.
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
