/*
 * Watches whether one service endpoint can be reached, over either a plain TCP socket or a
 * WebSocket, chosen by which factory built it. A reachability report starts each connect. A
 * successful connect starts a heartbeat (a ping over WebSocket, or a timed two-byte write over
 * TCP). Every failure of the current connection spends one unit of a failure budget and schedules
 * a retry while the network is reachable. When the budget reaches zero, the delegate hears that
 * the service became unavailable. A successful connect refills the budget and reports availability
 * only when it changes. m_attemptOpen makes one attempt end once, however many socket signals
 * announce the failure.
 */
#include "account/QVXServiceMonitor.h"

#include "account/ServiceUrls.h"
#include "foundation/Log.h"
#include "foundation/net/TlsTrust.h"

#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

namespace tarnel {
namespace {

const Logger kQVXServiceMonitorLog("QVXServiceMonitor");

QTimer *makeTimer(QObject *parent, bool singleShot)
{
    // Precise timers keep the connect, retry, heartbeat and write timeouts close to the configured
    // milliseconds.
    auto *t = new QTimer(parent);
    t->setSingleShot(singleShot);
    t->setTimerType(Qt::PreciseTimer);
    return t;
}

} // namespace

// Two bytes, CR and LF. They are the WebSocket ping payload and the TCP heartbeat write.
const QByteArray QVXServiceMonitor::kHeartbeatPayload = QByteArrayLiteral("\r\n");

QVXServiceMonitor *QVXServiceMonitor::createWithHost(const QString &host, quint16 servicePort,
                                                     QVXServiceMonitorDelegate *delegate, const Timings &timings,
                                                     ReachabilitySource *reachability, QObject *parent)
{
    // Returns null, and builds nothing, when isServiceHost rejects the host.
    if (!isServiceHost(host))
        return nullptr;
    auto *m = new QVXServiceMonitor(timings, parent);
    m->m_host = host;
    m->m_port = servicePort;
    m->commonInit(delegate, reachability);
    return m;
}

QVXServiceMonitor *QVXServiceMonitor::createWithWebSocketURL(const QUrl &url, QVXServiceMonitorDelegate *delegate,
                                                             const Timings &timings, ReachabilitySource *reachability,
                                                             QObject *parent)
{
    if (!url.isValid())
        return nullptr;
    auto *m = new QVXServiceMonitor(timings, parent);
    m->m_webSocketURL = url;
    // The host is also set in WebSocket mode, for the reachability watcher that commonInit builds.
    m->m_host = url.host();
    m->commonInit(delegate, reachability);
    return m;
}

QVXServiceMonitor::QVXServiceMonitor(const Timings &timings, QObject *parent) : QObject(parent), m_timings(timings) {}

void QVXServiceMonitor::commonInit(QVXServiceMonitorDelegate *delegate, ReachabilitySource *reachability)
{
    m_delegate = delegate;
    // Starts as available, so the first successful connect tells the delegate nothing about
    // availability.
    m_serviceAvailable = true;
    m_disconnectCount = kFailureBudget;
    m_reachability = new Reachability(m_host, reachability, this);
    m_reachability->setStatusHandler([this](ReachabilityStatus s) { networkStatusChanged(s); });

    m_connectTimer = makeTimer(this, true);
    // Aborts only the connection of the current mode. The abort may itself report the failure
    // through stateChanged; the explicit call that follows is then absorbed because the attempt is
    // already closed.
    connect(m_connectTimer, &QTimer::timeout, this, [this] {
        kQVXServiceMonitorLog.info("[{}] Connection attempt to {} timed out", debugDescription(), target());
        if (m_webSocketURL) {
            if (QWebSocket *ws = m_webSocket) {
                ws->abort();
                connectionDidFail(ws);
            }
        } else if (QTcpSocket *s = m_socket) {
            s->abort();
            connectionDidFail(s);
        }
    });
    m_retryTimer = makeTimer(this, true);
    // A retry that fires after stopMonitoring connects nothing.
    connect(m_retryTimer, &QTimer::timeout, this, [this] {
        if (m_monitoring)
            connectServices();
    });
    m_heartbeatTimer = makeTimer(this, false);
    connect(m_heartbeatTimer, &QTimer::timeout, this, &QVXServiceMonitor::heartbeat);
    m_writeTimer = makeTimer(this, true);
    // Fires when a TCP heartbeat write has not drained within heartbeatWriteTimeout. It treats the
    // connection as failed.
    connect(m_writeTimer, &QTimer::timeout, this, [this] {
        if (QTcpSocket *s = m_socket) {
            kQVXServiceMonitorLog.info("[{}] Heartbeat write to {} timed out", debugDescription(), target());
            s->abort();
            connectionDidFail(s);
        }
    });
}

QVXServiceMonitor::~QVXServiceMonitor()
{
    kQVXServiceMonitorLog.debug("~QVXServiceMonitor {}", debugDescription());
    // Cleared first, so that nothing run during teardown reaches the delegate.
    m_delegate = nullptr;
    m_monitoring = false;
    if (m_reachability) {
        m_reachability->setStatusHandler({});
        m_reachability->stop();
    }
    // The connections are children and die with us; they must not call back into a half-destroyed probe.
    if (m_socket)
        m_socket->disconnect(this);
    if (m_webSocket)
        m_webSocket->disconnect(this);
}

QString QVXServiceMonitor::debugDescription() const
{
    // The host is checked first, and the WebSocket factory sets it from the URL. The URL form
    // therefore appears only for a URL without a host.
    if (!m_host.isEmpty())
        return QStringLiteral("QVXServiceMonitor on %1:%2").arg(m_host).arg(m_port);
    if (m_webSocketURL)
        return QStringLiteral("QVXServiceMonitor on %1").arg(m_webSocketURL->toString());
    return QStringLiteral("QVXServiceMonitor with no host and no websocket url. Should be error.");
}

// Maps -1 to 2 onto their names; any other value gives an empty string.
QString QVXServiceMonitor::stringFromReachabilityStatus(int status)
{
    switch (status) {
    case -1: return QStringLiteral("Unknown");
    case 0: return QStringLiteral("Not Reachable");
    case 1: return QStringLiteral("WWAN");
    case 2: return QStringLiteral("WiFi");
    default: return QString();
    }
}

bool QVXServiceMonitor::isConnected() const
{
    if (m_webSocketURL)
        return m_webSocket && m_webSocket->state() == QAbstractSocket::ConnectedState;
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

QString QVXServiceMonitor::target() const
{
    if (m_webSocketURL)
        return m_webSocketURL->toString();
    return QStringLiteral("%1:%2").arg(m_host).arg(m_port);
}

// ---- lifecycle ----

void QVXServiceMonitor::startMonitoring()
{
    // Starting twice is a no-op.
    if (m_monitoring)
        return;
    m_monitoring = true;
    // A restart keeps the failure budget: only a successful connection refills it.
    m_serviceAvailable = true;
    // The first attempt waits for the first reachability report.
    m_reachability->start();
}

void QVXServiceMonitor::stopMonitoring()
{
    if (!m_monitoring)
        return;
    // Cleared before the sockets are dropped, so any failure they still report is ignored.
    m_monitoring = false;
    m_reachability->stop();
    dropSocket();
    dropWebSocket();
    m_connectTimer->stop();
    m_retryTimer->stop();
    m_writeTimer->stop();
    stopHeartbeat();
}

void QVXServiceMonitor::dropSocket()
{
    if (!m_socket)
        return;
    QTcpSocket *s = m_socket;
    // The member is cleared and the signals are cut before the abort. The abort's own state change
    // then cannot count as a failure. deleteLater is used because this may run inside one of the
    // socket's own signal handlers.
    m_socket = nullptr;
    m_attemptOpen = false;
    m_pendingHeartbeatBytes = 0;
    s->disconnect(this);
    s->abort();
    s->deleteLater();
}

void QVXServiceMonitor::dropWebSocket()
{
    if (!m_webSocket)
        return;
    // Same order as dropSocket, for the same reason.
    QWebSocket *ws = m_webSocket;
    m_webSocket = nullptr;
    m_attemptOpen = false;
    ws->disconnect(this);
    ws->abort();
    ws->deleteLater();
}

// ---- network status ----

void QVXServiceMonitor::networkStatusChanged(ReachabilityStatus status)
{
    switch (status) {
    case ReachabilityStatus::ReachableViaWWAN:
    case ReachabilityStatus::ReachableViaWiFi:
        kQVXServiceMonitorLog.info("Monitor: Network reachable on {}",
                                   status == ReachabilityStatus::ReachableViaWWAN ? "WWAN" : "WIFI");
        // Only a reachable report connects. A lost network only logs: an open connection is left
        // alone, and its failures are counted in connectionDidFail.
        if (m_monitoring)
            connectServices();
        break;
    case ReachabilityStatus::NotReachable: kQVXServiceMonitorLog.info("Monitor: Network unreachable"); break;
    case ReachabilityStatus::NotDetermined: break;
    }
}

// ---- connecting ----

void QVXServiceMonitor::connectServices()
{
    if (m_webSocketURL)
        connectWebSocket();
    else
        connectTcp();
}

void QVXServiceMonitor::connectWebSocket()
{
    kQVXServiceMonitorLog.info("[{}] Connecting to {}", debugDescription(), m_webSocketURL->toString());
    // Only a connected WebSocket is kept. A WebSocket that is still connecting or closing is
    // dropped and replaced.
    if (m_webSocket) {
        if (m_webSocket->state() == QAbstractSocket::ConnectedState) {
            kQVXServiceMonitorLog.info(
                "[{}] Existing connected web socket when trying to conenct the service. Do nothing",
                debugDescription());
            return;
        }
        kQVXServiceMonitorLog.info("[{}] Existing websocket instance when connecting. Destroying", debugDescription());
        dropWebSocket();
    }

    auto *ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    ws->setSslConfiguration(net::trustedSslConfiguration());
    // Each handler captures its own socket, so reports from a replaced WebSocket fail the identity
    // check in connectionDidConnect and connectionDidFail. The disconnected, error and
    // stateChanged signals can all report one failure; they are reduced to one failure through
    // m_attemptOpen.
    connect(ws, &QWebSocket::connected, this, [this, ws] { connectionDidConnect(ws); });
    connect(ws, &QWebSocket::disconnected, this, [this, ws] { connectionDidFail(ws); });
    connect(ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this, ws](QAbstractSocket::SocketError e) {
                kQVXServiceMonitorLog.info("[{}] Web socket error {}: {}", debugDescription(), int(e),
                                           ws->errorString());
                connectionDidFail(ws);
            });
    connect(ws, &QWebSocket::stateChanged, this, [this, ws](QAbstractSocket::SocketState s) {
        if (s == QAbstractSocket::UnconnectedState)
            connectionDidFail(ws);
    });
    connect(ws, &QWebSocket::textMessageReceived, this, [this](const QString &message) {
        kQVXServiceMonitorLog.debug("{}: {}  in service monitor for URL: {}", "webSocket:didReceiveMessage:", message,
                                    target());
    });
    m_webSocket = ws;
    m_attemptOpen = true;
    // The connect timer is started before open(), so even an open that never reports back ends in
    // a failure.
    m_connectTimer->start(m_timings.connectTimeout);
    ws->open(*m_webSocketURL);
}

void QVXServiceMonitor::connectTcp()
{
    kQVXServiceMonitorLog.info("[{}] Connecting to {}:{}", debugDescription(), m_host, m_port);
    if (m_socket) {
        // Unlike the WebSocket path, any state other than unconnected counts as busy, so a socket
        // that is still connecting is left alone.
        if (m_socket->state() != QAbstractSocket::UnconnectedState) {
            kQVXServiceMonitorLog.info("[{}] Existing connected socket when trying to conenct the service. Do nothing",
                                       debugDescription());
            return;
        }
        kQVXServiceMonitorLog.info("[{}] Using existing disconnected socket instance when connecting",
                                   debugDescription());
    } else {
        kQVXServiceMonitorLog.info("[{}] Creating new instance of socket when connecting", debugDescription());
        auto *s = new QTcpSocket(this);
        connect(s, &QTcpSocket::connected, this, [this, s] { connectionDidConnect(s); });
        connect(s, &QTcpSocket::errorOccurred, this, [this, s](QAbstractSocket::SocketError e) {
            kQVXServiceMonitorLog.info("[{}] Socket error {}: {}", debugDescription(), int(e), s->errorString());
            connectionDidFail(s);
        });
        connect(s, &QTcpSocket::stateChanged, this, [this, s](QAbstractSocket::SocketState st) {
            if (st == QAbstractSocket::UnconnectedState)
                connectionDidFail(s);
        });
        connect(s, &QTcpSocket::bytesWritten, this, [this, s](qint64 n) {
            // Counts down only the heartbeat bytes of the current socket. The write timer stops
            // once they have all been written; a negative count is reset to zero.
            if (s != m_socket)
                return;
            m_pendingHeartbeatBytes -= n;
            if (m_pendingHeartbeatBytes <= 0) {
                m_pendingHeartbeatBytes = 0;
                m_writeTimer->stop();
            }
        });
        // Replies to the heartbeat are not read; throw them away so they never pile up.
        connect(s, &QTcpSocket::readyRead, s, [s] { s->readAll(); });
        m_socket = s;
    }
    m_attemptOpen = true;
    // Any heartbeat bytes pending from the previous connection are forgotten.
    m_pendingHeartbeatBytes = 0;
    m_connectTimer->start(m_timings.connectTimeout);
    m_socket->connectToHost(m_host, m_port);
}

// ---- connection reports ----

void QVXServiceMonitor::connectionDidConnect(QObject *connection)
{
    QObject *current = m_webSocketURL ? static_cast<QObject *>(m_webSocket) : static_cast<QObject *>(m_socket);
    if (!connection || connection != current) {
        kQVXServiceMonitorLog.info("[{}] didConnect from a connection that is not the current one. Ignore.",
                                   debugDescription());
        return;
    }
    // m_attemptOpen stays true after a connect. A later disconnect therefore still ends this
    // attempt and spends budget.
    if (!m_monitoring || !m_attemptOpen)
        return;
    m_connectTimer->stop();
    // Refills the budget, and may call the delegate, before the identity is checked again below.
    setServiceAvailable(true);
    // The delegate may have stopped or rebuilt us while it heard about it.
    if (!m_monitoring
        || connection != (m_webSocketURL ? static_cast<QObject *>(m_webSocket) : static_cast<QObject *>(m_socket)))
        return;
    startHeartbeat();
    if (m_delegate)
        m_delegate->serviceDidConnect(this);
}

void QVXServiceMonitor::connectionDidFail(QObject *connection)
{
    if (!connection) {
        kQVXServiceMonitorLog.info("[{}] Failure reported without a connection. Ignore.", debugDescription());
        return;
    }
    QObject *current = m_webSocketURL ? static_cast<QObject *>(m_webSocket) : static_cast<QObject *>(m_socket);
    if (connection != current) {
        kQVXServiceMonitorLog.info("[{}] Failure reported by a connection that is not the current one. Ignore.",
                                   debugDescription());
        return;
    }
    // One attempt ends once, however many signals announce it.
    if (!m_attemptOpen || !m_monitoring)
        return;
    // Closed first, so any further signal for this same attempt returns above.
    m_attemptOpen = false;
    m_connectTimer->stop();
    m_writeTimer->stop();
    stopHeartbeat();

    // The budget never goes below zero. With a budget of 3, the third failure in a row while the
    // network is reachable reaches zero and marks the service unavailable. Later failures keep
    // retrying without repeating the notice.
    if (m_disconnectCount > 0) {
        --m_disconnectCount;
        if (m_webSocketURL)
            kQVXServiceMonitorLog.info("[{}] remaining retryCount: {}", debugDescription(), m_disconnectCount);
        else
            kQVXServiceMonitorLog.info("[{}] remaining retryCount: {}", target(), m_disconnectCount);
    }
    // While the network is down failures only spend budget; the next reachable report reconnects.
    if (!m_reachability->isReachable())
        return;
    if (m_disconnectCount == 0) {
        kQVXServiceMonitorLog.info("[{}] self.reachabilityManager is reachable. Mark service unavailable.",
                                   debugDescription());
        setServiceAvailable(false);
        // The delegate may have stopped us; a stopped probe schedules nothing.
        if (!m_monitoring)
            return;
    }
    // Retries continue every retryDelay for as long as failures occur, even after the service is
    // marked unavailable.
    scheduleRetry();
}

void QVXServiceMonitor::scheduleRetry() { m_retryTimer->start(m_timings.retryDelay); }

void QVXServiceMonitor::setServiceAvailable(bool available)
{
    // Every success refills the budget, including one that changes nothing the delegate would hear
    // about.
    if (available)
        m_disconnectCount = kFailureBudget;
    if (available == m_serviceAvailable)
        return;
    kQVXServiceMonitorLog.info("Set service monitor connected to {} to {}", target(),
                               available ? "available" : "unavailable");
    m_serviceAvailable = available;
    if (!m_delegate)
        return;
    if (available)
        m_delegate->serviceDidBecomeAvailable(this);
    else
        m_delegate->serviceDidBecomeUnavailable(this);
}

// ---- heartbeat ----

void QVXServiceMonitor::startHeartbeat()
{
    // Stopping first restarts the interval from now, so a fresh connection waits a full interval
    // before its first heartbeat.
    m_heartbeatTimer->stop();
    m_heartbeatTimer->start(m_timings.heartbeatInterval);
}

void QVXServiceMonitor::stopHeartbeat() { m_heartbeatTimer->stop(); }

void QVXServiceMonitor::heartbeat()
{
    kQVXServiceMonitorLog.debug("Heartbeat in service monitor to  {}", target());
    if (m_webSocketURL) {
        if (m_webSocket && m_webSocket->state() == QAbstractSocket::ConnectedState) {
            kQVXServiceMonitorLog.debug("Send ping to {} in heartbeat", target());
            // The WebSocket ping gets no write timeout. A dead WebSocket is detected only through
            // its own signals.
            m_webSocket->ping(kHeartbeatPayload);
        } else {
            kQVXServiceMonitorLog.debug("Trying to send ping to {} in heartbeat while it's disconnected", target());
        }
        return;
    }
    if (!m_socket) {
        kQVXServiceMonitorLog.debug("Both websocket and socket are nil. Nothing to heartbeat.");
        return;
    }
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        kQVXServiceMonitorLog.debug("Trying to send ping to {} in heartbeat while it's not connected.", target());
        return;
    }
    kQVXServiceMonitorLog.debug("Send ping to {} in heartbeat", target());
    // The pending count grows by two bytes for each heartbeat, and every heartbeat restarts the
    // write timer. A backlog therefore fails the connection only if no write completes within one
    // timeout.
    m_pendingHeartbeatBytes += kHeartbeatPayload.size();
    m_writeTimer->start(m_timings.heartbeatWriteTimeout);
    m_socket->write(kHeartbeatPayload);
}

} // namespace tarnel
