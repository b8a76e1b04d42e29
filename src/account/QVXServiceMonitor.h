#pragma once

#include "foundation/Reachability.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

class QTcpSocket;
class QTimer;
class QWebSocket;

namespace tarnel {

class QVXServiceMonitor;

// How long a probe waits for things. The defaults are the product's; tests shorten them.
struct ServiceProbeTimings {
    std::chrono::milliseconds connectTimeout{15000};
    std::chrono::milliseconds heartbeatInterval{15000};
    std::chrono::milliseconds retryDelay{5000};
    std::chrono::milliseconds heartbeatWriteTimeout{5000};
};

// Told when a probe's verdict changes. Every member is optional.
class QVXServiceMonitorDelegate
{
public:
    virtual ~QVXServiceMonitorDelegate() = default;
    virtual void serviceDidBecomeAvailable(QVXServiceMonitor *) {}
    virtual void serviceDidBecomeUnavailable(QVXServiceMonitor *) {}
    // Every successful connection, after the verdict was updated. The fail-over manager uses it to come back
    // to a primary host whose probe never reached an "unavailable" verdict.
    virtual void serviceDidConnect(QVXServiceMonitor *) {}
};

// Watches whether one service of the platform can be reached: a TCP endpoint (host and port), kept connected
// with a CR LF heartbeat, or a websocket URL, kept open with CR LF pings. It connects when the network is
// reported reachable, retries a failed connection while the network stays reachable, and turns its verdict
// to unavailable only after a run of failures (the failure budget) while the network was reachable.
// Everything runs on the main thread.
class QVXServiceMonitor : public QObject
{
    Q_OBJECT
public:
    using Timings = ServiceProbeTimings;

    static constexpr qint64 kFailureBudget = 4;
    static const QByteArray kHeartbeatPayload; // CR LF

    // A TCP probe; none when the host is empty or fails the service host rule (tarnel::serviceHost).
    // reachability: nullptr means the shared source.
    static QVXServiceMonitor *createWithHost(const QString &host, quint16 servicePort,
                                             QVXServiceMonitorDelegate *delegate, const Timings &timings = {},
                                             ReachabilitySource *reachability = nullptr, QObject *parent = nullptr);
    // A websocket probe; the URL must be valid (callers pass only URLs they built successfully).
    static QVXServiceMonitor *createWithWebSocketURL(const QUrl &url, QVXServiceMonitorDelegate *delegate,
                                                     const Timings &timings = {},
                                                     ReachabilitySource *reachability = nullptr,
                                                     QObject *parent = nullptr);
    ~QVXServiceMonitor() override;

    void startMonitoring();
    void stopMonitoring();
    bool isMonitoring() const { return m_monitoring; }

    bool serviceAvailable() const { return m_serviceAvailable; }
    // The probe connection is open right now.
    bool isConnected() const;
    const QString &host() const { return m_host; }
    quint16 port() const { return m_port; }
    const std::optional<QUrl> &webSocketURL() const { return m_webSocketURL; }
    qint64 disconnectCount() const { return m_disconnectCount; }
    QVXServiceMonitorDelegate *delegate() const { return m_delegate; }
    void setDelegate(QVXServiceMonitorDelegate *delegate) { m_delegate = delegate; }
    const Timings &timings() const { return m_timings; }

    QString debugDescription() const;
    // "Unknown", "Not Reachable", "WWAN", "WiFi"; a null string for any other value.
    static QString stringFromReachabilityStatus(int status);

private:
    friend class QVXServiceMonitorTestAccess;

    QVXServiceMonitor(const Timings &timings, QObject *parent);
    void commonInit(QVXServiceMonitorDelegate *delegate, ReachabilitySource *reachability);
    QString target() const;

    void networkStatusChanged(ReachabilityStatus status);
    void connectServices();
    void connectTcp();
    void connectWebSocket();

    // Reports of a connection; ignored unless they come from the probe's current one.
    void connectionDidConnect(QObject *connection);
    void connectionDidFail(QObject *connection);

    void setServiceAvailable(bool available);
    void startHeartbeat();
    void stopHeartbeat();
    void heartbeat();
    void scheduleRetry();
    void dropSocket();
    void dropWebSocket();

    Timings m_timings;
    QString m_host;
    quint16 m_port = 0;
    std::optional<QUrl> m_webSocketURL;
    QVXServiceMonitorDelegate *m_delegate = nullptr;
    bool m_serviceAvailable = true;
    bool m_monitoring = false;
    qint64 m_disconnectCount = kFailureBudget;

    Reachability *m_reachability = nullptr;
    QTcpSocket *m_socket = nullptr;
    QWebSocket *m_webSocket = nullptr;
    // The current attempt has not ended yet (a connection reports its end through more than one signal).
    bool m_attemptOpen = false;
    QTimer *m_connectTimer = nullptr;
    QTimer *m_retryTimer = nullptr;
    QTimer *m_heartbeatTimer = nullptr;
    QTimer *m_writeTimer = nullptr;
    qint64 m_pendingHeartbeatBytes = 0;
};

} // namespace tarnel
