#include "KAVRO/Widgets/SingleInstance.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

namespace KAVRO {

namespace {

const QByteArray raiseRequest = QByteArrayLiteral("raise\n");
const QByteArray raiseAnswer = QByteArrayLiteral("ok\n");
constexpr int waitMilliseconds = 1000;

} // namespace

QString SingleInstance::defaultName()
{
    return QStringLiteral("kavro-%1").arg(::getuid());
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), m_name(std::move(name)) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::handOver() const
{
    QLocalSocket socket;
    socket.connectToServer(m_name);
    if (!socket.waitForConnected(waitMilliseconds))
        return false;
    socket.write(raiseRequest);
    if (!socket.waitForBytesWritten(waitMilliseconds))
        return false;
    // The answer tells a live instance from a socket that merely accepts.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(waitMilliseconds))
            return false;
    }
    return socket.readLine() == raiseAnswer;
}

bool SingleInstance::listen()
{
    if (m_server)
        return m_server->isListening();
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_name)) {
        // Nobody answered handOver(), so the socket is one a crashed instance left.
        QLocalServer::removeServer(m_name);
        if (!m_server->listen(m_name))
            return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                while (socket->canReadLine()) {
                    if (socket->readLine() != raiseRequest)
                        continue;
                    socket->write(raiseAnswer);
                    socket->flush();
                    emit raiseRequested();
                }
            });
        }
    });
    return true;
}

} // namespace KAVRO
