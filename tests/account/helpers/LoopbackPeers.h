#pragma once

#include "account/QVXServiceMonitor.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnel::test {

// A loopback TCP listener that counts connections and keeps every byte received.
class TcpListener : public QObject
{
public:
    struct NotListening {};
    // Listens on a free port, or on the port given.
    TcpListener() { listen(0); }
    explicit TcpListener(quint16 port) { listen(port); }
    // Holds a free port (port()) where every connection is refused until listen() is called. Held, not only
    // picked: on a machine running other test programs a port merely found free is soon another's, which then
    // answers the connections meant to be refused and keeps listen() from taking it.
    explicit TcpListener(NotListening)
    {
        m_held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_held < 0 || ::bind(m_held, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::getsockname(m_held, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            release();
            return;
        }
        m_port = ntohs(address.sin_port);
    }
    ~TcpListener() override { release(); }
    TcpListener(const TcpListener &) = delete;
    TcpListener &operator=(const TcpListener &) = delete;

    // Listens on the port given (0: any free one); a held port is listened on where it is held.
    bool listen(quint16 port)
    {
        if (m_held >= 0 && (port == 0 || port == m_port)) {
            if (::listen(m_held, SOMAXCONN) != 0 || !m_server.setSocketDescriptor(m_held))
                return false;
            m_held = -1;
        } else if (!m_server.listen(QHostAddress::LocalHost, port)) {
            return false;
        }
        m_port = m_server.serverPort();
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                ++m_accepted;
                m_peers.append(s);
                QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { m_received += s->readAll(); });
            }
        });
        return true;
    }
    // Stops accepting (later connects are refused) and drops the connections made so far.
    void close()
    {
        m_server.close();
        for (const auto &p : m_peers)
            if (p)
                p->abort();
        m_peers.clear();
    }
    void dropPeers()
    {
        for (const auto &p : m_peers)
            if (p)
                p->disconnectFromHost();
    }

    quint16 port() const { return m_port; }
    int accepted() const { return m_accepted; }
    const QByteArray &received() const { return m_received; }
    int openPeers() const
    {
        int n = 0;
        for (const auto &p : m_peers)
            if (p && p->state() == QAbstractSocket::ConnectedState)
                ++n;
        return n;
    }

private:
    void release()
    {
        if (m_held >= 0)
            ::close(m_held);
        m_held = -1;
    }

    QTcpServer m_server;
    int m_held = -1; // the port's socket while it is held (bound, not listening)
    quint16 m_port = 0;
    int m_accepted = 0;
    QList<QPointer<QTcpSocket>> m_peers;
    QByteArray m_received;
};

// Records what a probe tells its delegate, in order: "available", "unavailable", "connect".
class RecordingProbeDelegate : public QVXServiceMonitorDelegate
{
public:
    void serviceDidBecomeAvailable(QVXServiceMonitor *) override { events << QStringLiteral("available"); }
    void serviceDidBecomeUnavailable(QVXServiceMonitor *) override { events << QStringLiteral("unavailable"); }
    void serviceDidConnect(QVXServiceMonitor *) override { events << QStringLiteral("connect"); }

    int count(const QString &e) const { return int(events.count(e)); }
    QStringList events;
};

} // namespace tarnel::test
