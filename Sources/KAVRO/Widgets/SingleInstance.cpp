#include "KAVRO/Widgets/SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KAVRO {

namespace {

const QByteArray raiseRequest = QByteArrayLiteral("raise\n");
const QByteArray raiseAnswer = QByteArrayLiteral("ok\n");
constexpr int waitMilliseconds = 1000;
// The running instance answers from its event loop, which may be busy for a
// while (starting up, drawing a large folder, a loaded machine); a listener
// that has taken the connection is waited for this long before it is taken
// for one that merely accepts.
constexpr int answerMilliseconds = 15000;
const QString socketName = QStringLiteral("kavro.socket");

// A folder of this user's that nobody else can enter (a link does not count).
bool isPrivateFolder(const QString& path)
{
    struct stat attributes {};
    if (::lstat(QFile::encodeName(path).constData(), &attributes) != 0)
        return false;
    return S_ISDIR(attributes.st_mode) && attributes.st_uid == ::getuid() && (attributes.st_mode & 0077) == 0;
}

// Made when missing, narrowed when widened; refused when it is someone else's.
QString ownFolder(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    ::mkdir(encoded.constData(), 0700);
    struct stat attributes {};
    if (::lstat(encoded.constData(), &attributes) != 0 || !S_ISDIR(attributes.st_mode)
        || attributes.st_uid != ::getuid())
        return {};
    if ((attributes.st_mode & 0077) != 0 && ::chmod(encoded.constData(), 0700) != 0)
        return {};
    return path;
}

// The user at the other end of a connected local socket, as the kernel knows it.
bool peerIsThisUser(qintptr descriptor)
{
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return length == sizeof credentials && credentials.uid == ::getuid();
}

} // namespace

QString SingleInstance::runtimeFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime) && isPrivateFolder(runtime))
        return QDir::cleanPath(runtime);
    return ownFolder(QDir::tempPath() + QStringLiteral("/kavro-runtime-%1").arg(::getuid()));
}

QString SingleInstance::defaultName()
{
    const QString folder = runtimeFolder();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + socketName;
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), m_name(std::move(name)) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::handOver() const
{
    if (m_name.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(m_name);
    if (!socket.waitForConnected(waitMilliseconds))
        return false;
    // Someone else listening there would take the request and keep this
    // start from showing a window.
    if (!peerIsThisUser(socket.socketDescriptor()))
        return false;
    socket.write(raiseRequest);
    if (!socket.waitForBytesWritten(waitMilliseconds))
        return false;
    // The answer tells a live instance from a socket that merely accepts.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(answerMilliseconds))
            return false;
    }
    return socket.readLine() == raiseAnswer;
}

bool SingleInstance::listen()
{
    if (m_server)
        return m_server->isListening();
    if (m_name.isEmpty())
        return false;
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
            if (!peerIsThisUser(socket->socketDescriptor())) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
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
