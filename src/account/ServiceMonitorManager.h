#pragma once

#include "account/QVXServiceMonitor.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

namespace tarnel {

class QVXUserProfile;

// The kinds of platform service that can move between hosts. The values are fixed; the names appear in log
// lines.
enum class MonitoringServiceType : int {
    sip = 0,
    http = 1,
    pushToTalk = 2,
    eventDispatcher = 3,
    im = 4,
};

std::optional<MonitoringServiceType> monitoringServiceTypeFromRawValue(int raw);
QString monitoringServiceTypeName(MonitoringServiceType type); // "SIP", "HTTP", "PushToTalk", "Event Dispatcher", "IM"

// One watched service: either a port on the primary host, or one URL per server identifier.
struct MonitoringService {
    MonitoringServiceType type = MonitoringServiceType::sip;
    std::optional<int> port;
    std::optional<QList<QUrl>> urls;
    // The index in the server identifiers of each entry of urls (identifiers whose URL cannot be built are
    // left out, so positions and indexes can differ).
    QList<int> urlServerIdIndexes;
    // The probes while monitoring is active, and the identifier index each one watches (-1: host and port).
    QList<QPointer<QVXServiceMonitor>> monitors;
    QList<int> monitorServerIdIndexes;

    static MonitoringService sip();  // port 5061
    static MonitoringService http(); // port 443
    QString description() const;
};

class ServiceMonitorManager;

// Told which service to move where. The host form moves every service to another host; the URL form moves one.
class ServiceMonitorManagerDelegate
{
public:
    virtual ~ServiceMonitorManagerDelegate() = default;
    virtual void serviceMonitorManager(ServiceMonitorManager *manager, MonitoringServiceType switchServiceType,
                                       const QUrl &toURL) = 0;
    virtual void serviceMonitorManager(ServiceMonitorManager *manager, MonitoringServiceType switchServiceType,
                                       const QString &toHost) = 0;
};

// The account fields the fail-over needs, and which optional services the account uses.
struct ServiceMonitorAccount {
    QString server;
    std::optional<QString> backupServer;
    std::optional<QStringList> serverIds;
    bool allowConference = false; // watch the event dispatcher
    bool allowChat = false;       // watch the chat service

    // server, backupServer and cmsServerIds of the record (empty ones count as none), allowConference and
    // allowChat of its permissions.
    static ServiceMonitorAccount fromProfile(const QVXUserProfile &profile);
};

struct ServiceMonitorManagerOptions {
    using TcpProbeFactory = std::function<QVXServiceMonitor *(const QString &host, quint16 port,
                                                              QVXServiceMonitorDelegate *delegate, QObject *parent)>;
    using WebSocketProbeFactory =
        std::function<QVXServiceMonitor *(const QUrl &url, QVXServiceMonitorDelegate *delegate, QObject *parent)>;

    ServiceProbeTimings probeTimings;
    ReachabilitySource *reachability = nullptr; // nullptr: the shared source
    // Make the probes; empty means real probes with the timings above. Tests point them at loopback.
    TcpProbeFactory makeTcpProbe;
    WebSocketProbeFactory makeWebSocketProbe;
};

// Decides which host and which server endpoint each platform service should use. It owns one probe per
// watched endpoint and turns their verdicts into switches: a verdict on SIP or HTTP moves every service
// between the primary and the backup host; a verdict on the chat or event-dispatcher endpoints moves that one
// service along the site's server identifiers (the last identifier has no probe: it is the final fall-back).
// It never switches anything itself; its delegate does. Main thread only.
class ServiceMonitorManager : public QObject, public QVXServiceMonitorDelegate
{
    Q_OBJECT
public:
    using Options = ServiceMonitorManagerOptions;

    static constexpr int kSipPort = 5061;
    static constexpr int kHttpPort = 443;
    static constexpr int kPushToTalkPort = 12124;
    static constexpr int kEventDispatcherPort = 12122;
    static constexpr int kImPort = 5222;

    // An empty backup host counts as none, as does an empty list of identifiers.
    ServiceMonitorManager(const QString &primaryHost, const std::optional<QString> &backupHost,
                          const std::optional<QStringList> &serverIds, Options options = {}, QObject *parent = nullptr);
    ~ServiceMonitorManager() override;

    // A stopped manager for an account, with SIP, HTTP, the event dispatcher when conferencing is allowed and
    // the chat service when chat is allowed, in that order.
    static ServiceMonitorManager *createForAccount(const ServiceMonitorAccount &account, Options options = {},
                                                   QObject *parent = nullptr);

    const QString &primaryHost() const { return m_primaryHost; }
    const std::optional<QString> &backupHost() const { return m_backupHost; }
    const QString &currentHost() const { return m_currentHost; }
    const std::optional<QStringList> &serverIds() const { return m_serverIds; }
    const QList<MonitoringService> &services() const { return m_services; }
    bool isActive() const { return m_isActive; }
    ServiceMonitorManagerDelegate *delegate() const { return m_delegate; }
    void setDelegate(ServiceMonitorManagerDelegate *delegate) { m_delegate = delegate; }

    void addMonitoringServiceType(MonitoringServiceType type);
    MonitoringService lasService(MonitoringServiceType type, const QStringList &serverIds) const;
    // The probe URL of a service kind on a host for one identifier; none for SIP and HTTP and for anything
    // that does not make a sound URL.
    static std::optional<QUrl> url(MonitoringServiceType type, const QString &host, const QString &serverId);

    void startMonitoring(bool checkState = false);
    void stopMonitoring();
    void removeAllMonitoringService();
    void notifyChangeAllService(const QString &host);

    // QVXServiceMonitorDelegate
    void serviceDidBecomeAvailable(QVXServiceMonitor *monitor) override;
    void serviceDidBecomeUnavailable(QVXServiceMonitor *monitor) override;
    void serviceDidConnect(QVXServiceMonitor *monitor) override;

    QString servicesDescription() const;

private:
    struct Position {
        int service = -1;
        int monitor = -1;
    };
    std::optional<Position> find(QVXServiceMonitor *monitor) const;
    // find() for a verdict report, with its log lines.
    std::optional<Position> locate(QVXServiceMonitor *monitor, bool available) const;
    void decide(QVXServiceMonitor *monitor, bool available);
    bool lowerPositionAvailable(const MonitoringService &service, int position) const;
    std::optional<QUrl> hostAndPortURL(MonitoringServiceType type, const QString &host, int port) const;
    QVXServiceMonitor *makeTcpProbe(const QString &host, quint16 port);
    QVXServiceMonitor *makeWebSocketProbe(const QUrl &url);
    void switchTo(MonitoringServiceType type, const QUrl &url);
    bool hasBackup() const { return m_backupHost.has_value(); }

    const QString m_primaryHost;
    const std::optional<QString> m_backupHost;
    QString m_currentHost;
    const std::optional<QStringList> m_serverIds;
    QList<MonitoringService> m_services;
    bool m_isActive = false;
    ServiceMonitorManagerDelegate *m_delegate = nullptr;
    Options m_options;
};

} // namespace tarnel
