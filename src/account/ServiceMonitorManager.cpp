/*
 * Turns the verdicts of per-endpoint probes into switch requests for the platform services, which
 * a delegate carries out. createForAccount() or addMonitoringServiceType() fill m_services, and
 * startMonitoring() builds and starts one probe per watched endpoint; each service keeps its
 * probes in monitors, with the matching identifier indexes alongside. Each probe reports through
 * serviceDidBecomeAvailable/Unavailable into decide(), which either moves every service between
 * the primary and backup host through notifyChangeAllService() or moves one service to another
 * identifier's URL through switchTo(). A host change also rebuilds and restarts all probes for the
 * new current host, and serviceDidConnect() brings services back once the primary host's SIP and
 * HTTP probes all hold connections.
 */
#include "account/ServiceMonitorManager.h"

#include "account/QVXUserProfile.h"
#include "account/ServiceUrls.h"
#include "foundation/Log.h"

namespace tarnel {
namespace {

const Logger kServiceMonitorManagerLog("ServiceMonitorManager");

} // namespace

// Accepts exactly the five enumerator values: 3 gives eventDispatcher, while -1 or 5 give none.
std::optional<MonitoringServiceType> monitoringServiceTypeFromRawValue(int raw)
{
    if (raw < 0 || raw > 4)
        return std::nullopt;
    return MonitoringServiceType(raw);
}

// The switch names every enumerator, so the empty text is reached only for a value cast from
// outside 0 to 4.
QString monitoringServiceTypeName(MonitoringServiceType type)
{
    switch (type) {
    case MonitoringServiceType::sip: return QStringLiteral("SIP");
    case MonitoringServiceType::http: return QStringLiteral("HTTP");
    case MonitoringServiceType::pushToTalk: return QStringLiteral("PushToTalk");
    case MonitoringServiceType::eventDispatcher: return QStringLiteral("Event Dispatcher");
    case MonitoringServiceType::im: return QStringLiteral("IM");
    }
    return QString();
}

// An empty backup server or identifier list leaves the optional unset, so later checks such as
// hasBackup() treat it as absent.
ServiceMonitorAccount ServiceMonitorAccount::fromProfile(const QVXUserProfile &profile)
{
    ServiceMonitorAccount a;
    a.server = profile.server();
    if (!profile.backupServer().isEmpty())
        a.backupServer = profile.backupServer();
    if (!profile.cmsServerIds().isEmpty())
        a.serverIds = profile.cmsServerIds();
    a.allowConference = profile.allowConference();
    a.allowChat = profile.allowChat();
    return a;
}

// ---- MonitoringService ----

MonitoringService MonitoringService::sip()
{
    MonitoringService s;
    s.type = MonitoringServiceType::sip;
    s.port = ServiceMonitorManager::kSipPort;
    return s;
}

MonitoringService MonitoringService::http()
{
    MonitoringService s;
    s.type = MonitoringServiceType::http;
    s.port = ServiceMonitorManager::kHttpPort;
    return s;
}

// Text for log lines only: an unset port or URL list prints "nil", and a probe already deleted
// prints "(gone)" because monitors holds QPointers.
QString MonitoringService::description() const
{
    QStringList urlTexts;
    if (urls)
        for (const QUrl &u : *urls)
            urlTexts << u.toString();
    QStringList monitorTexts;
    for (const auto &m : monitors)
        monitorTexts << (m ? m->debugDescription() : QStringLiteral("(gone)"));
    return QStringLiteral("MonitoringService(type: %1, port: %2, urls: %3, monitors: [%4])")
        .arg(monitoringServiceTypeName(type), port ? QString::number(*port) : QStringLiteral("nil"),
             urls ? QLatin1Char('[') + urlTexts.join(QStringLiteral(", ")) + QLatin1Char(']') : QStringLiteral("nil"),
             monitorTexts.join(QStringLiteral(", ")));
}

// ---- ServiceMonitorManager ----

ServiceMonitorManager::ServiceMonitorManager(const QString &primaryHost, const std::optional<QString> &backupHost,
                                             const std::optional<QStringList> &serverIds, Options options,
                                             QObject *parent)
    : QObject(parent), m_primaryHost(primaryHost),
      m_backupHost(backupHost && !backupHost->isEmpty() ? backupHost : std::nullopt), m_currentHost(primaryHost),
      m_serverIds(serverIds), m_options(std::move(options))
{}

// Each probe loses its delegate before it stops, so no verdict it gives while stopping reaches
// this manager during destruction.
ServiceMonitorManager::~ServiceMonitorManager()
{
    kServiceMonitorManagerLog.debug("| ServiceMonitorManager | deinit");
    for (MonitoringService &s : m_services)
        for (const auto &m : s.monitors)
            if (m) {
                m->setDelegate(nullptr);
                m->stopMonitoring();
            }
}

// The order of these calls fixes the order of m_services, which is the order in which
// notifyChangeAllService() announces host changes and re-adds the kinds.
ServiceMonitorManager *ServiceMonitorManager::createForAccount(const ServiceMonitorAccount &account, Options options,
                                                               QObject *parent)
{
    auto *manager =
        new ServiceMonitorManager(account.server, account.backupServer, account.serverIds, std::move(options), parent);
    manager->addMonitoringServiceType(MonitoringServiceType::sip);
    manager->addMonitoringServiceType(MonitoringServiceType::http);
    if (account.allowConference)
        manager->addMonitoringServiceType(MonitoringServiceType::eventDispatcher);
    if (account.allowChat)
        manager->addMonitoringServiceType(MonitoringServiceType::im);
    return manager;
}

std::optional<QUrl> ServiceMonitorManager::url(MonitoringServiceType type, const QString &host, const QString &serverId)
{
    QUrl u;
    switch (type) {
    case MonitoringServiceType::pushToTalk:
    case MonitoringServiceType::eventDispatcher: {
        if (!isPlainServerIdentifier(serverId))
            return std::nullopt;
        const int port = type == MonitoringServiceType::pushToTalk ? kPushToTalkPort : kEventDispatcherPort;
        u = makeServiceUrl(QStringLiteral("wss"), host, 8443, QStringLiteral("/las-%1-%2/").arg(serverId).arg(port));
        break;
    }
    case MonitoringServiceType::im: {
        // The chat port is the digits 120 followed by the identifier.
        const QString portText = QStringLiteral("120") + serverId;
        bool ok = false;
        // Base 10 with the ok flag rejects any identifier holding a character that is not a digit.
        const uint port = portText.toUInt(&ok, 10);
        if (!ok || port == 0 || port > 65535)
            return std::nullopt;
        u = makeServiceUrl(QStringLiteral("im"), host, int(port));
        break;
    }
    case MonitoringServiceType::sip:
    case MonitoringServiceType::http:
        kServiceMonitorManagerLog.error("| ServiceMonitorManager | Service {} does not support URL with serverId",
                                        monitoringServiceTypeName(type));
        return std::nullopt;
    }
    // All three URL-building kinds end here, so a malformed host also yields no URL.
    if (!isUsableServiceUrl(u))
        return std::nullopt;
    return u;
}

// The URL used for a service watched by port when the site has no server identifiers; decide()
// calls it with the primary or backup host and the service's own port.
std::optional<QUrl> ServiceMonitorManager::hostAndPortURL(MonitoringServiceType type, const QString &host,
                                                          int port) const
{
    QUrl u;
    switch (type) {
    case MonitoringServiceType::im: u = makeServiceUrl(QStringLiteral("im"), host, port); break;
    case MonitoringServiceType::eventDispatcher:
        // The panel server's address on a site without server identifiers.
        u = makeServiceUrl(QStringLiteral("wss"), host, port, QStringLiteral("/sockjs/websocket"));
        break;
    case MonitoringServiceType::pushToTalk:
        u = makeServiceUrl(QStringLiteral("wss"), host, port, QStringLiteral("/"));
        break;
    case MonitoringServiceType::sip:
    case MonitoringServiceType::http: return std::nullopt;
    }
    if (!isUsableServiceUrl(u))
        return std::nullopt;
    return u;
}

// urls is set even when every identifier fails, so the service still counts as identifier-based.
// With identifiers ["a","bad","c"] where "bad" builds no URL, urls has two entries and
// urlServerIdIndexes is [0, 2].
MonitoringService ServiceMonitorManager::lasService(MonitoringServiceType type, const QStringList &serverIds) const
{
    MonitoringService s;
    s.type = type;
    s.urls = QList<QUrl>();
    for (int i = 0; i < serverIds.size(); ++i) {
        const std::optional<QUrl> u = url(type, m_currentHost, serverIds[i]);
        if (!u) {
            kServiceMonitorManagerLog.error(
                "| ServiceMonitorManager | Invalid url when constructing MonitoringService with type: {}, "
                "host:{} and serverId:{}",
                monitoringServiceTypeName(type), m_currentHost, serverIds[i]);
            continue;
        }
        s.urls->append(*u);
        s.urlServerIdIndexes.append(i);
    }
    return s;
}

// SIP and HTTP are watched only when a backup host exists, since their verdicts only ever move
// services between primary and backup.
void ServiceMonitorManager::addMonitoringServiceType(MonitoringServiceType type)
{
    kServiceMonitorManagerLog.info("| ServiceMonitorManager | Adding MonitoringServiceType {}",
                                   monitoringServiceTypeName(type));
    switch (type) {
    case MonitoringServiceType::sip:
        if (hasBackup())
            m_services.append(MonitoringService::sip());
        return;
    case MonitoringServiceType::http:
        if (hasBackup())
            m_services.append(MonitoringService::http());
        return;
    case MonitoringServiceType::pushToTalk:
    case MonitoringServiceType::eventDispatcher:
    case MonitoringServiceType::im: break;
    }
    // Identifiers take precedence: with any, the service follows URLs per identifier; without
    // them, it needs a backup host to be watched by port at all.
    if (m_serverIds && !m_serverIds->isEmpty()) {
        m_services.append(lasService(type, *m_serverIds));
        return;
    }
    if (!hasBackup())
        return;
    MonitoringService s;
    s.type = type;
    // The fixed port of the kind, which hostAndPortURL() later combines with the chosen host.
    s.port = type == MonitoringServiceType::pushToTalk   ? kPushToTalkPort
        : type == MonitoringServiceType::eventDispatcher ? kEventDispatcherPort
                                                         : kImPort;
    m_services.append(s);
}

// A factory from the options, if set, replaces the real probe; either way this manager is the
// probe's delegate and parent.
QVXServiceMonitor *ServiceMonitorManager::makeTcpProbe(const QString &host, quint16 port)
{
    if (m_options.makeTcpProbe)
        return m_options.makeTcpProbe(host, port, this, this);
    return QVXServiceMonitor::createWithHost(host, port, this, m_options.probeTimings, m_options.reachability, this);
}

QVXServiceMonitor *ServiceMonitorManager::makeWebSocketProbe(const QUrl &url)
{
    if (m_options.makeWebSocketProbe)
        return m_options.makeWebSocketProbe(url, this, this);
    return QVXServiceMonitor::createWithWebSocketURL(url, this, m_options.probeTimings, m_options.reachability, this);
}

// The argument is ignored. A second call while active, or a call with no services, changes
// nothing.
void ServiceMonitorManager::startMonitoring(bool)
{
    kServiceMonitorManagerLog.info("| ServiceMonitorManager | startMonitoring(checkState:)");
    if (m_services.isEmpty()) {
        kServiceMonitorManagerLog.info(
            "| ServiceMonitorManager | Attempt to start monitoring when no service added. Ignore and return.");
        return;
    }
    if (m_isActive) {
        kServiceMonitorManagerLog.info(
            "| ServiceMonitorManager | monitoring already started. Ignore attempt to start again.");
        return;
    }

    // A null probe is skipped, so monitors and monitorServerIdIndexes always grow together and
    // stay the same length.
    auto append = [](MonitoringService &s, QVXServiceMonitor *m, int serverIdIndex) {
        if (!m)
            return;
        s.monitors.append(m);
        s.monitorServerIdIndexes.append(serverIdIndex);
    };
    for (MonitoringService &s : m_services) {
        const QString name = monitoringServiceTypeName(s.type);
        // SIP and HTTP always use a port, and so does any other service without a URL list but
        // with a port. For example, an event dispatcher on a site without identifiers gets a TCP
        // probe on port 12122.
        const bool hostAndPort =
            s.type == MonitoringServiceType::sip || s.type == MonitoringServiceType::http || (!s.urls && s.port);
        if (hostAndPort) {
            if (!s.port)
                continue;
            // Port probes always watch the primary host, even after a fail-over to the backup,
            // which is what lets serviceDidConnect() notice the primary's return.
            QVXServiceMonitor *m = makeTcpProbe(m_primaryHost, quint16(*s.port));
            kServiceMonitorManagerLog.info(
                "| ServiceMonitorManager | {} service appending monitor {} with host: {}, port: {}", name,
                m ? m->debugDescription() : QStringLiteral("nil"), m_primaryHost, *s.port);
            append(s, m, -1);
            continue;
        }
        if (!s.urls || s.urls->isEmpty())
            continue;
        // The last identifier has no probe: it is where everything ends up when all others fail.
        const QUrl last = s.urls->last();
        for (int i = 0; i < s.urls->size(); ++i) {
            const QUrl &u = s.urls->at(i);
            if (u == last)
                continue;
            // Falls back to the position itself when no index was recorded for it.
            const int serverIdIndex = s.urlServerIdIndexes.value(i, i);
            if (s.type == MonitoringServiceType::im) {
                // The chat endpoint is probed as a plain TCP connection to the host and port of
                // its im URL.
                if (u.host().isEmpty() || u.port() <= 0)
                    continue;
                QVXServiceMonitor *m = makeTcpProbe(u.host(), quint16(u.port()));
                kServiceMonitorManagerLog.info(
                    "| ServiceMonitorManager | IM service appending monitor {} with host: {}, port: {}",
                    m ? m->debugDescription() : QStringLiteral("nil"), u.host(), u.port());
                append(s, m, serverIdIndex);
            } else {
                QVXServiceMonitor *m = makeWebSocketProbe(u);
                kServiceMonitorManagerLog.info(
                    "| ServiceMonitorManager | {} service appending monitor {} with web socket url: {}", name,
                    m ? m->debugDescription() : QStringLiteral("nil"), u.toString());
                append(s, m, serverIdIndex);
            }
        }
    }

    kServiceMonitorManagerLog.info("| ServiceMonitorManager | Services in startMonitoring: {}", servicesDescription());
    // The flag is set before the probes start, so a verdict reported during startMonitoring()
    // already sees an active manager.
    m_isActive = true;
    for (const MonitoringService &s : std::as_const(m_services))
        for (const auto &m : s.monitors)
            if (m)
                m->startMonitoring();
}

// Probes are stopped, detached and deleted later, and their lists are emptied, but the services
// themselves remain for the next startMonitoring().
void ServiceMonitorManager::stopMonitoring()
{
    for (MonitoringService &s : m_services) {
        for (const auto &m : s.monitors) {
            if (!m)
                continue;
            m->stopMonitoring();
            m->setDelegate(nullptr);
            m->deleteLater();
        }
        s.monitors.clear();
        s.monitorServerIdIndexes.clear();
    }
    kServiceMonitorManagerLog.info("| ServiceMonitorManager | Services after stopMonitoring: {}",
                                   servicesDescription());
    m_isActive = false;
}

void ServiceMonitorManager::removeAllMonitoringService()
{
    kServiceMonitorManagerLog.info("| ServiceMonitorManager | removeAllMonitoringService()");
    // Does not stop probes; notifyChangeAllService() calls stopMonitoring() first.
    m_services.clear();
}

QString ServiceMonitorManager::servicesDescription() const
{
    QStringList parts;
    for (const MonitoringService &s : m_services)
        parts << s.description();
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Positions are indexes into m_services and into that service's monitors; a null monitor never
// matches.
std::optional<ServiceMonitorManager::Position> ServiceMonitorManager::find(QVXServiceMonitor *monitor) const
{
    for (int i = 0; i < m_services.size(); ++i) {
        const auto &monitors = m_services[i].monitors;
        for (int j = 0; j < monitors.size(); ++j)
            if (monitor && monitors[j].data() == monitor)
                return Position{i, j};
    }
    return std::nullopt;
}

std::optional<ServiceMonitorManager::Position> ServiceMonitorManager::locate(QVXServiceMonitor *monitor,
                                                                             bool available) const
{
    kServiceMonitorManagerLog.info("| ServiceMonitorManager | {}",
                                   available ? "serviceDidBecomeAvailable(_:)" : "serviceDidBecomeUnavailable(_:)");
    const std::optional<Position> at = find(monitor);
    if (!at) {
        kServiceMonitorManagerLog.error("| ServiceMonitorManager | Cannot find service for monitor {}",
                                        monitor ? monitor->debugDescription() : QStringLiteral("nil"));
        return std::nullopt;
    }
    kServiceMonitorManagerLog.info("| ServiceMonitorManager | {} monitoring service become {}",
                                   monitoringServiceTypeName(m_services[at->service].type),
                                   available ? "available" : "unavailable");
    return at;
}

// Compares probe positions, not identifier indexes; a deleted probe counts as not available.
bool ServiceMonitorManager::lowerPositionAvailable(const MonitoringService &service, int position) const
{
    for (int j = 0; j < position && j < service.monitors.size(); ++j)
        if (service.monitors[j] && service.monitors[j]->serviceAvailable())
            return true;
    return false;
}

void ServiceMonitorManager::switchTo(MonitoringServiceType type, const QUrl &url)
{
    if (m_delegate)
        m_delegate->serviceMonitorManager(this, type, url);
}

void ServiceMonitorManager::serviceDidBecomeUnavailable(QVXServiceMonitor *monitor) { decide(monitor, false); }

void ServiceMonitorManager::serviceDidBecomeAvailable(QVXServiceMonitor *monitor) { decide(monitor, true); }

// Example with identifiers [a, b, c] and probes on a (position 0) and b (position 1): when b goes
// down while a's probe is not available, the search starts after b and switches to c's URL. When b
// comes back, it switches to b itself. Any verdict from b is ignored while a's probe is available.
void ServiceMonitorManager::decide(QVXServiceMonitor *monitor, bool available)
{
    const std::optional<Position> at = locate(monitor, available);
    if (!at)
        return;
    // A copy: the switch below may rebuild the service list.
    const MonitoringService service = m_services[at->service];

    switch (service.type) {
    case MonitoringServiceType::sip:
    case MonitoringServiceType::http:
        // SIP and HTTP speak for the whole site.
        if (available)
            notifyChangeAllService(m_primaryHost);
        else if (m_backupHost)
            notifyChangeAllService(*m_backupHost);
        return;
    case MonitoringServiceType::pushToTalk:
    case MonitoringServiceType::eventDispatcher:
    case MonitoringServiceType::im: break;
    }

    if (service.urls) {
        // The lowest identifier that answers wins.
        if (lowerPositionAvailable(service, at->monitor)) {
            kServiceMonitorManagerLog.info("| ServiceMonitorManager | Lower index of monitor is available. Ignore");
            return;
        }
        // Back to the probe's own identifier, or on to the first usable one after it.
        const int own = service.monitorServerIdIndexes.value(at->monitor, at->monitor);
        // When available, only the probe's own identifier is tried; if its URL cannot be built,
        // the loop returns without switching. When unavailable, it moves on to the first later
        // identifier whose URL builds.
        for (int i = available ? own : own + 1; m_serverIds && i >= 0 && i < m_serverIds->size(); ++i) {
            if (const std::optional<QUrl> u = url(service.type, m_currentHost, m_serverIds->at(i))) {
                switchTo(service.type, *u);
                return;
            }
            if (available)
                return;
        }
        return;
    }
    // A service watched by host and port moves on its own; the all-service host stays what it is.
    const std::optional<QString> host = available ? std::optional<QString>(m_primaryHost) : m_backupHost;
    if (host && service.port)
        if (const std::optional<QUrl> u = hostAndPortURL(service.type, *host, *service.port))
            switchTo(service.type, *u);
}

void ServiceMonitorManager::serviceDidConnect(QVXServiceMonitor *monitor)
{
    // After a fail-over the rebuilt probes on the primary host start out "available", so a primary that
    // recovers before they have used up their budget would never be announced. Come back as soon as every
    // SIP and HTTP probe of the primary host holds a connection again.
    if (m_currentHost == m_primaryHost)
        return;
    // Any connection counts only from a SIP or HTTP probe; other kinds never bring services back.
    const std::optional<Position> at = find(monitor);
    if (!at)
        return;
    const MonitoringServiceType type = m_services[at->service].type;
    if (type != MonitoringServiceType::sip && type != MonitoringServiceType::http)
        return;
    // One missing or unconnected SIP or HTTP probe on the primary host is enough to stay on the
    // backup.
    for (const MonitoringService &s : std::as_const(m_services)) {
        if (s.type != MonitoringServiceType::sip && s.type != MonitoringServiceType::http)
            continue;
        for (const auto &m : s.monitors)
            if (!m || !m->isConnected())
                return;
    }
    kServiceMonitorManagerLog.info("| ServiceMonitorManager | Primary host {} answers again. Moving services back",
                                   m_primaryHost);
    notifyChangeAllService(m_primaryHost);
}

// Each service kind is announced to the delegate, even when the host has not changed. The kinds
// are copied first because the rebuild below clears m_services.
void ServiceMonitorManager::notifyChangeAllService(const QString &host)
{
    kServiceMonitorManagerLog.info("| ServiceMonitorManager | notifyChangeAllService(to:) | host: {} | currentHost: {}",
                                   host, m_currentHost);
    QList<MonitoringServiceType> kinds;
    for (const MonitoringService &s : std::as_const(m_services))
        kinds << s.type;
    const QPointer<ServiceMonitorManager> self(this);
    for (MonitoringServiceType kind : std::as_const(kinds)) {
        if (m_delegate)
            m_delegate->serviceMonitorManager(this, kind, host);
        // The delegate may destroy this manager from inside the call; the QPointer turns that into
        // an early return.
        if (!self)
            return;
    }
    // The same host only repeats the announcements; the running probes are kept.
    if (host == m_currentHost)
        return;

    kServiceMonitorManagerLog.info(
        "| ServiceMonitorManager | Readding all monitoring services because host change to {}", host);
    // Set before the rebuild so that lasService() builds the identifier URLs on the new host.
    m_currentHost = host;
    stopMonitoring();
    removeAllMonitoringService();
    for (MonitoringServiceType kind : std::as_const(kinds))
        addMonitoringServiceType(kind);
    startMonitoring(false);
}

} // namespace tarnel
