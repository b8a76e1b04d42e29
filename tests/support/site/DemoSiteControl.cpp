/*
 * Turns each line read from a local socket, a word and an extension such as "call 1102", into an
 * action on that played extension of the site, and writes one answer line back; the server must be
 * listening before any command arrives.
 */
#include "support/site/DemoSiteControl.h"

#include "support/site/DemoSite.h"
#include "support/site/PlayedExtension.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace tarnel::test {

namespace {

// A command is a word and an extension: nothing longer is read as one.
constexpr qsizetype kMaxLine = 256;

} // namespace

DemoSiteControl::DemoSiteControl(DemoSite &site) : m_site(site), m_server(std::make_unique<QLocalServer>()) {}

DemoSiteControl::~DemoSiteControl() = default;

bool DemoSiteControl::listen(const QString &path)
{
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // Removes a socket file left by an earlier run, without which listen fails on that path.
    QLocalServer::removeServer(path);
    if (!m_server->listen(path))
        return false;
    connect(m_server.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                while (socket->canReadLine())
                    socket->write(answer(socket->readLine(kMaxLine).trimmed()) + '\n');
                // Bytes left over with no line break and more than kMaxLine of them are no
                // command, so the client is cut off.
                if (socket->bytesAvailable() > kMaxLine)
                    socket->disconnectFromServer();
            });
        }
    });
    return true;
}

QByteArray DemoSiteControl::answer(const QByteArray &line)
{
    const QList<QByteArray> words = line.split(' ');
    if (words.size() != 2)
        return "unknown command";
    // The extension is looked up before the verb is read: "foo 9999" answers "no such extension".
    PlayedExtension *played = m_site.playedExtension(QString::fromLatin1(words[1]));
    if (!played)
        return "no such extension";
    if (words[0] == "call") {
        played->callDemoUser();
        return "ok";
    }
    if (words[0] == "hangup") {
        played->hangUp();
        return "ok";
    }
    if (words[0] == "state")
        return played->callStates().toLatin1();
    return "unknown command";
}

} // namespace tarnel::test
