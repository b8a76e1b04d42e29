#pragma once

#include "account/QVXServiceMonitor.h"

#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

namespace tarnel {

// Reaches inside a probe where a test has to drive it by hand: fire a pending retry at once, report from a
// connection that is no longer current, or set a verdict without a network behind it.
class QVXServiceMonitorTestAccess
{
public:
    static bool retryScheduled(const QVXServiceMonitor *m) { return m->m_retryTimer->isActive(); }
    static bool heartbeatRunning(const QVXServiceMonitor *m) { return m->m_heartbeatTimer->isActive(); }
    // Runs the pending retry now instead of after its delay.
    static bool fireRetry(QVXServiceMonitor *m)
    {
        if (!m->m_retryTimer->isActive())
            return false;
        m->m_retryTimer->stop();
        m->connectServices();
        return true;
    }
    static void connectNow(QVXServiceMonitor *m) { m->connectServices(); }
    static QObject *connection(const QVXServiceMonitor *m)
    {
        return m->m_webSocketURL ? static_cast<QObject *>(m->m_webSocket) : static_cast<QObject *>(m->m_socket);
    }
    static QWebSocket *webSocket(const QVXServiceMonitor *m) { return m->m_webSocket; }
    static void reportConnected(QVXServiceMonitor *m, QObject *connection) { m->connectionDidConnect(connection); }
    static void reportFailure(QVXServiceMonitor *m, QObject *connection) { m->connectionDidFail(connection); }
    static void setServiceAvailable(QVXServiceMonitor *m, bool available) { m->setServiceAvailable(available); }
};

} // namespace tarnel
