#include "foundation/SingleInstance.h"

#include "foundation/Log.h"
#include "foundation/Paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnel {

namespace {

const tarnel::Logger kSingleInstanceLog("SingleInstance");

// One message per line; a line longer than this ends the connection (nothing we send comes near it).
constexpr qint64 kMaxLine = 64 * 1024;
const QByteArray kActivate = QByteArrayLiteral("activate");
const QByteArray kUrlPrefix = QByteArrayLiteral("url ");

// A folder only this user can enter: a real folder (not a link), ours, with no access for anybody else.
bool isPrivateFolder(const QByteArray &path, bool tightenOurs)
{
    struct stat st = {};
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return false;
    if ((st.st_mode & 077) == 0)
        return true;
    return tightenOurs && ::chmod(path.constData(), 0700) == 0;
}

QString socketFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && isPrivateFolder(runtime, false))
        return QFile::decodeName(runtime);
    // The temporary folder is shared: the name may be taken by another user, or be a link, and is then refused.
    const QByteArray own = QFile::encodeName(QDir::tempPath() + QStringLiteral("/tarnel-%1").arg(::getuid()));
    if (::mkdir(own.constData(), 0700) != 0 && errno != EEXIST)
        return {};
    if (!isPrivateFolder(own, true))
        return {};
    return QFile::decodeName(own);
}

// The user id of the process at the other end of a connected local socket, from the kernel.
bool peerIsThisUser(qintptr descriptor)
{
    struct ucred credentials = {};
    socklen_t length = sizeof credentials;
    return descriptor >= 0 && ::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0
        && credentials.uid == ::getuid();
}

// The socket file a client may talk to: a socket of this user.
bool socketFileIsThisUsers(const QString &path)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid();
}

} // namespace

QString SingleInstance::socketPath()
{
    const QString folder = socketFolder();
    if (folder.isEmpty())
        return {};
    const QByteArray home = QCryptographicHash::hash(Paths::configDir().toUtf8(), QCryptographicHash::Sha256).toHex();
    return folder + QStringLiteral("/tarnel-") + QString::fromLatin1(home.left(16));
}

SingleInstance::SingleInstance(QObject *parent) : QObject(parent) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::sendToRunning(const QStringList &messages, int timeoutMs)
{
    const QString path = socketPath();
    if (path.isEmpty() || !socketFileIsThisUsers(path))
        return false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    if (!peerIsThisUser(socket.socketDescriptor())) {
        kSingleInstanceLog.warn("The program answering on the local socket is another user's; not handed over");
        socket.abort();
        return false;
    }
    QByteArray payload;
    if (messages.isEmpty())
        payload = kActivate + '\n';
    for (const QString &m : messages) {
        QString line = m;
        line.remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
        payload += kUrlPrefix + line.toUtf8() + '\n';
    }
    socket.write(payload);
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(timeoutMs))
            return false;
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(timeoutMs);
    return true;
}

bool SingleInstance::listen()
{
    if (m_server && m_server->isListening())
        return true;
    const QString path = socketPath();
    if (path.isEmpty()) {
        kSingleInstanceLog.error("Cannot listen for later instances: no folder private to the user");
        return false;
    }
    delete m_server;
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // Listening with access options replaces whatever file holds the name, so a live first instance has to be
    // asked first. A refused or missing socket answers at once; only a live one connects.
    {
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(500))
            return false;
    }
    QLocalServer::removeServer(path);
    if (!m_server->listen(path)) {
        kSingleInstanceLog.error("Cannot listen for later instances: {}", m_server->errorString());
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            if (!peerIsThisUser(socket->socketDescriptor())) {
                kSingleInstanceLog.warn("Refused a connection of another user on the local socket");
                socket->abort();
                socket->deleteLater();
                continue;
            }
            const auto drain = [this, socket] {
                while (socket->canReadLine()) {
                    const QByteArray line = socket->readLine(kMaxLine).trimmed();
                    if (line == kActivate)
                        emit activationRequested();
                    else if (line.startsWith(kUrlPrefix))
                        emit messageReceived(QString::fromUtf8(line.mid(kUrlPrefix.size())));
                }
                if (socket->bytesAvailable() > kMaxLine)
                    socket->abort();
            };
            connect(socket, &QLocalSocket::readyRead, this, drain);
            drain();
            // What arrived just before the other end hung up is still read.
            connect(socket, &QLocalSocket::disconnected, this, [socket, drain] {
                drain();
                socket->deleteLater();
            });
        }
    });
    return true;
}

bool SingleInstance::isListening() const { return m_server && m_server->isListening(); }

} // namespace tarnel
