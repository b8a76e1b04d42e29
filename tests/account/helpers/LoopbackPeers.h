#pragma once

#include "account/QVXServiceMonitor.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

namespace tarnel::test {

// A loopback TCP listener that counts connections and keeps every byte received.
class TcpListener : public QObject
{
public:
    struct NotListening {};
    // Listens on a free port, or on the port given.
    TcpListener() { listen(0); }
    explicit TcpListener(quint16 port) { listen(port); }
    // Listens only when listen() is called.
    explicit TcpListener(NotListening) {}

    bool listen(quint16 port)
    {
        if (!m_server.listen(QHostAddress::LocalHost, port))
            return false;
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
    QTcpServer m_server;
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
