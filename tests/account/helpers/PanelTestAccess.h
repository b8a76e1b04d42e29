#pragma once

#include "account/QVXWebSocketManager.h"
#include "foundation/NotificationCenter.h"

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QWebSocket>

namespace tarnel {

// Reaches inside the panel connection where a test has to drive or count what has no outside effect yet:
// the timers, and the current QWebSocket.
class QVXWebSocketManagerTestAccess
{
public:
    static QWebSocket *webSocket(const QVXWebSocketManager *m) { return m->m_webSocket; }
    static bool reconnectScheduled(const QVXWebSocketManager *m) { return m->m_reconnectTimer->isActive(); }
    // The manager's running repeating timers: only a heartbeat repeats.
    static int runningHeartbeatTimers(const QVXWebSocketManager *m)
    {
        int n = 0;
        for (const QTimer *t : m->findChildren<QTimer *>(Qt::FindDirectChildrenOnly))
            if (t->isActive() && !t->isSingleShot())
                ++n;
        return n;
    }
    // Runs the pending reconnection now instead of after its delay.
    static bool fireReconnect(QVXWebSocketManager *m)
    {
        if (!m->m_reconnectTimer->isActive())
            return false;
        m->m_reconnectTimer->stop();
        m->reconnect();
        return true;
    }
    static void fireHeartbeat(QVXWebSocketManager *m) { m->sendHeartbeat(); }
    static QString authUUID(const QVXWebSocketManager *m) { return m->m_authUUID; }
};

namespace test {

// Records the panel connection's announcements in order.
class PanelNotificationRecorder : public QObject
{
public:
    struct Entry {
        QString name;
        QVariant object;
        QVariantMap userInfo;
    };

    PanelNotificationRecorder()
    {
        for (const QString &name : {QVXWebSocketDidOpenNotification, QVXWebSocketDidReceiveMessageNotification,
                                    QVXWebSocketDidAuthenticateNotification, QVXWebSocketDidReceiveCommandNotification,
                                    QVXWebSocketDidFailNotification})
            NotificationCenter::defaultCenter().addObserver(name, this, [this](const Notification &n) {
                entries.append({n.name, n.object, n.userInfo});
            });
    }

    QStringList names() const
    {
        QStringList out;
        for (const Entry &e : entries)
            out << e.name;
        return out;
    }
    int count(const QString &name) const { return int(names().count(name)); }
    QList<Entry> named(const QString &name) const
    {
        QList<Entry> out;
        for (const Entry &e : entries)
            if (e.name == name)
                out << e;
        return out;
    }
    void clear() { entries.clear(); }

    QList<Entry> entries;
};

} // namespace test
} // namespace tarnel
