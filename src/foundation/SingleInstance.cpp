#include "foundation/SingleInstance.h"

#include "foundation/Log.h"
#include "foundation/Paths.h"

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

namespace tarnel {

namespace {

const tarnel::Logger kSingleInstanceLog("SingleInstance");

// One message per line; a line longer than this ends the connection (nothing we send comes near it).
constexpr qint64 kMaxLine = 64 * 1024;
const QByteArray kActivate = QByteArrayLiteral("activate");
const QByteArray kUrlPrefix = QByteArrayLiteral("url ");

} // namespace

QString SingleInstance::serverName()
{
    const QByteArray home = QCryptographicHash::hash(Paths::configDir().toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("tarnel-%1-%2").arg(::getuid()).arg(QString::fromLatin1(home.left(16)));
}

SingleInstance::SingleInstance(QObject *parent) : QObject(parent) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::sendToRunning(const QStringList &messages, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(serverName());
    if (!socket.waitForConnected(timeoutMs))
        return false;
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
    delete m_server;
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // Listening with access options replaces whatever file holds the name, so a live first instance has to be
    // asked first. A refused or missing socket answers at once; only a live one connects.
    {
        QLocalSocket probe;
        probe.connectToServer(serverName());
        if (probe.waitForConnected(500))
            return false;
    }
    QLocalServer::removeServer(serverName());
    if (!m_server->listen(serverName())) {
        kSingleInstanceLog.error("Cannot listen for later instances: {}", m_server->errorString());
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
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
