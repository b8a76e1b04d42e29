/*
 * Checks how the manager turns one account into a set of monitored services, each with its probes,
 * and tells its delegate which host or URL each service should use. An account (primary, optional
 * backup, optional server identifiers, conference and chat flags) goes into createForAccount
 * together with Options whose factories build the probes and record what was built.
 * startMonitoring creates the probes and stopMonitoring releases them. The probes report to the
 * manager, which answers with host switches that move the whole site or URL switches that move one
 * service. Table tests check the shapes, hand-set verdicts given through the test access drive the
 * decisions, and loopback listeners exercise real fail-over.
 */
#include "account/QVXUserProfile.h"
#include "account/ServiceMonitorManager.h"
#include "account/helpers/LoopbackPeers.h"
#include "account/helpers/ProbeTestAccess.h"

#include "support/TestKit.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMap>

#include <functional>
#include <memory>

using namespace tarnel;
using namespace std::chrono_literals;
using tarnel::test::drainEvents;
using tarnel::test::processEventsFor;
using tarnel::test::TcpListener;
using tarnel::test::waitUntil;
using Access = tarnel::QVXServiceMonitorTestAccess;

namespace {

// In the tests with idle probes these hosts are only written into URLs and probe requests; nothing
// ever connects to them.
const QString kPrimary = QStringLiteral("pbx.example");
const QString kBackup = QStringLiteral("backup.example");
constexpr int kWait = tarnel::test::kStateWaitMs;

// Records every switch, e.g. "host SIP backup.example" or "url IM im://pbx.example:1202".
class RecordingManagerDelegate : public ServiceMonitorManagerDelegate
{
public:
    // Reports a URL switch, used by services that list URLs or watch a fixed port. Each call
    // becomes one line, so whole sequences of calls compare as lists.
    void serviceMonitorManager(ServiceMonitorManager *, MonitoringServiceType type, const QUrl &url) override
    {
        calls << QStringLiteral("url %1 %2").arg(monitoringServiceTypeName(type), url.toString());
    }
    void serviceMonitorManager(ServiceMonitorManager *, MonitoringServiceType type, const QString &host) override
    {
        calls << QStringLiteral("host %1 %2").arg(monitoringServiceTypeName(type), host);
        // The hook runs inside the switch, after it is recorded, so a test can change its peers at
        // the exact moment the manager leaves a host.
        if (onHost)
            onHost(type, host);
    }
    // Returns the calls made since the last take and clears them, so each step of a test sees only
    // what that step caused.
    QStringList take()
    {
        QStringList c = calls;
        calls.clear();
        return c;
    }
    QStringList calls;
    std::function<void(MonitoringServiceType, const QString &)> onHost;
};

// Builds the expected host switches for the kinds, in the given order. For example
// ("backup.example", {"SIP","HTTP"}) gives "host SIP backup.example" followed by "host HTTP
// backup.example".
QStringList hostSwitches(const QString &host, const QStringList &kinds)
{
    QStringList out;
    for (const QString &k : kinds)
        out << QStringLiteral("host %1 %2").arg(k, host);
    return out;
}

QString describe(const MonitoringService &s)
{
    QString text = monitoringServiceTypeName(s.type);
    if (s.port)
        text += QStringLiteral(" port=%1").arg(*s.port);
    if (s.urls) {
        QStringList urls;
        for (const QUrl &u : *s.urls)
            urls << u.toString();
        text += QStringLiteral(" urls=[%1]").arg(urls.join(QLatin1Char(',')));
    }
    return text;
}

QStringList describe(const QList<MonitoringService> &services)
{
    QStringList out;
    for (const MonitoringService &s : services)
        out << describe(s);
    return out;
}

// Makes real probes that never connect (the network stays undetermined) and notes what was asked for; the
// tests set the verdicts by hand.
struct IdleProbes {
    // An undetermined network keeps every probe from connecting, so verdicts change only when a
    // test sets them.
    ManualReachabilitySource network{ReachabilityStatus::NotDetermined};
    // Kept in creation order. Tests compare the whole list, or slice it with mid to see exactly
    // what a rebuild made.
    QStringList made;

    ServiceMonitorManager::Options options()
    {
        ServiceMonitorManager::Options o;
        o.reachability = &network;
        // Each factory logs its request, then creates a real probe with the delegate and parent
        // the manager passes in.
        o.makeTcpProbe = [this](const QString &host, quint16 port, QVXServiceMonitorDelegate *d, QObject *parent) {
            made << QStringLiteral("tcp %1:%2").arg(host).arg(port);
            return QVXServiceMonitor::createWithHost(host, port, d, {}, &network, parent);
        };
        o.makeWebSocketProbe = [this](const QUrl &url, QVXServiceMonitorDelegate *d, QObject *parent) {
            made << QStringLiteral("ws %1").arg(url.toString());
            return QVXServiceMonitor::createWithWebSocketURL(url, d, {}, &network, parent);
        };
        return o;
    }
};

std::unique_ptr<ServiceMonitorManager> startedManager(const ServiceMonitorAccount &account, IdleProbes &probes,
                                                      RecordingManagerDelegate &d)
{
    std::unique_ptr<ServiceMonitorManager> m(ServiceMonitorManager::createForAccount(account, probes.options()));
    m->setDelegate(&d);
    m->startMonitoring();
    return m;
}

// Returns the probes of one kind in the manager's order; the decision tests rely on index 0
// watching the lowest usable identifier.
QList<QVXServiceMonitor *> probesOf(const ServiceMonitorManager &m, MonitoringServiceType type)
{
    QList<QVXServiceMonitor *> out;
    for (const MonitoringService &s : m.services())
        if (s.type == type)
            for (const auto &p : s.monitors)
                out << p.data();
    return out;
}

// Returns every probe of every service; tests compare these lists to tell whether a restart or a
// decision replaced the probes.
QList<QVXServiceMonitor *> allProbes(const ServiceMonitorManager &m)
{
    QList<QVXServiceMonitor *> out;
    for (const MonitoringService &s : m.services())
        for (const auto &p : s.monitors)
            out << p.data();
    return out;
}

} // namespace

TEST(ServiceMonitorManagerTable, WhichServicesAndProbesEachAccountShapeGets)
{
    const QString las = QStringLiteral("wss://pbx.example:8443/las-%1-12122/");
    // Read together, the rows show the rules. SIP and HTTP exist only with a backup. The event
    // dispatcher needs conference and IM needs chat. Without identifiers these two watch fixed
    // ports and exist only with a backup; with identifiers they list one URL per identifier.
    // Identifiers that give no URL are dropped, and the last identifier left gets no probe because
    // it is the fall-back.
    const struct Case {
        const char *name;
        std::optional<QString> backup;
        std::optional<QStringList> ids;
        bool conference, chat;
        QStringList services;
        QStringList probes;
    } cases[] = {
        {"no backup, two identifiers, chat",
         std::nullopt,
         QStringList{"1", "2"},
         false,
         true,
         {"IM urls=[im://pbx.example:1201,im://pbx.example:1202]"},
         {"tcp pbx.example:1201"}},
        {"backup, no identifiers, everything",
         kBackup,
         std::nullopt,
         true,
         true,
         {"SIP port=5061", "HTTP port=443", "Event Dispatcher port=12122", "IM port=5222"},
         {"tcp pbx.example:5061", "tcp pbx.example:443", "tcp pbx.example:12122", "tcp pbx.example:5222"}},
        {"backup, three identifiers, everything",
         kBackup,
         QStringList{"7", "8", "9"},
         true,
         true,
         {"SIP port=5061", "HTTP port=443",
          QStringLiteral("Event Dispatcher urls=[%1,%2,%3]").arg(las.arg(7), las.arg(8), las.arg(9)),
          "IM urls=[im://pbx.example:1207,im://pbx.example:1208,im://pbx.example:1209]"},
         {"tcp pbx.example:5061", "tcp pbx.example:443", QStringLiteral("ws %1").arg(las.arg(7)),
          QStringLiteral("ws %1").arg(las.arg(8)), "tcp pbx.example:1207", "tcp pbx.example:1208"}},
        {"no backup, one identifier",
         std::nullopt,
         QStringList{"1"},
         true,
         true,
         {QStringLiteral("Event Dispatcher urls=[%1]").arg(las.arg(1)), "IM urls=[im://pbx.example:1201]"},
         {}},
        {"no backup, no identifiers", std::nullopt, std::nullopt, true, true, {}, {}},
        {"empty backup and empty identifiers count as none", QString(), QStringList{}, true, true, {}, {}},
        {"backup, neither conference nor chat",
         kBackup,
         QStringList{"1", "2"},
         false,
         false,
         {"SIP port=5061", "HTTP port=443"},
         {"tcp pbx.example:5061", "tcp pbx.example:443"}},
        {"identifiers that make no sound URL are left out",
         std::nullopt,
         QStringList{"1", "a/b", "99999", "x@evil.example", "3"},
         true,
         true,
         {QStringLiteral("Event Dispatcher urls=[%1,%2,%3]").arg(las.arg(1), las.arg(99999), las.arg(3)),
          "IM urls=[im://pbx.example:1201,im://pbx.example:1203]"},
         {QStringLiteral("ws %1").arg(las.arg(1)), QStringLiteral("ws %1").arg(las.arg(99999)),
          "tcp pbx.example:1201"}},
    };
    // In the last row, "99999" still fits the event dispatcher's path but would make the IM port
    // 12099999, which is out of range, so the two URL lists differ. "3", last in both lists, gets
    // no probe.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IdleProbes probes;
        std::unique_ptr<ServiceMonitorManager> m(ServiceMonitorManager::createForAccount(
            {kPrimary, c.backup, c.ids, c.conference, c.chat}, probes.options()));
        EXPECT_EQ(describe(m->services()), c.services);
        m->startMonitoring(true);
        // Probes are made even though the network is undetermined; only connecting waits for
        // reachability.
        EXPECT_EQ(probes.made, c.probes);
        // The manager counts as active exactly when it has at least one service.
        EXPECT_EQ(m->isActive(), !c.services.isEmpty());
        for (QVXServiceMonitor *p : allProbes(*m))
            EXPECT_TRUE(p->isMonitoring());
    }
}

TEST(ServiceMonitorManagerTable, TheAccountRecordDecidesHostsIdentifiersAndOptionalServices)
{
    QVXUserProfile profile;
    profile.setServer(kPrimary);
    profile.setServerVersion(QStringLiteral("5.1"));
    profile.setHasIMModule(true);
    // Default permissions with the IM module present allow both conference and chat.
    ServiceMonitorAccount a = ServiceMonitorAccount::fromProfile(profile);
    EXPECT_EQ(a.server, kPrimary);
    EXPECT_FALSE(a.backupServer.has_value()) << "an empty backup server is none";
    EXPECT_FALSE(a.serverIds.has_value()) << "no identifiers is none";
    EXPECT_TRUE(a.allowConference);
    EXPECT_TRUE(a.allowChat);

    profile.setBackupServer(kBackup);
    profile.setCmsServerIds({QStringLiteral("1"), QStringLiteral("2")});
    // A Conference permission of "0" removes the event dispatcher: the services below have no
    // Event Dispatcher entry, while IM keeps its identifier URLs.
    profile.setAclPermission({{QStringLiteral("Conference"), QStringLiteral("0")}});
    a = ServiceMonitorAccount::fromProfile(profile);
    EXPECT_EQ(a.backupServer, kBackup);
    EXPECT_EQ(a.serverIds, (QStringList{"1", "2"}));
    EXPECT_FALSE(a.allowConference) << "refused by the permissions";

    IdleProbes probes;
    std::unique_ptr<ServiceMonitorManager> m(ServiceMonitorManager::createForAccount(a, probes.options()));
    EXPECT_EQ(describe(m->services()),
              (QStringList{"SIP port=5061", "HTTP port=443", "IM urls=[im://pbx.example:1201,im://pbx.example:1202]"}));
}

TEST(ServiceMonitorManagerTable, ProbeUrlsPerKind)
{
    using T = MonitoringServiceType;
    // An IM port is 120 followed by the identifier as text: "1" gives 1201, "45" gives 12045 and
    // an empty identifier gives 120; "654" would give 120654, above 65535, so no URL. The event
    // dispatcher and push-to-talk put the identifier in a path and refuse an empty one. SIP and
    // HTTP have no URL form.
    const struct {
        T type;
        const char *host, *id, *url;
    } cases[] = {
        {T::eventDispatcher, "pbx.example", "1", "wss://pbx.example:8443/las-1-12122/"},
        {T::pushToTalk, "pbx.example", "1", "wss://pbx.example:8443/las-1-12124/"},
        {T::im, "pbx.example", "1", "im://pbx.example:1201"},
        {T::im, "10.0.0.5", "45", "im://10.0.0.5:12045"},
        {T::im, "pbx.example", "", "im://pbx.example:120"},
        {T::im, "pbx.example", "654", nullptr},    // 120654 is no port
        {T::im, "pbx.example", "0@evil", nullptr}, // would move the host
        {T::eventDispatcher, "pbx.example", "1/../x", nullptr},
        {T::eventDispatcher, "pbx.example", "", nullptr},
        {T::eventDispatcher, "bad host", "1", nullptr},
        {T::sip, "pbx.example", "1", nullptr},
        {T::http, "pbx.example", "1", nullptr},
    };
    for (const auto &c : cases) {
        const std::optional<QUrl> u =
            ServiceMonitorManager::url(c.type, QString::fromLatin1(c.host), QString::fromLatin1(c.id));
        SCOPED_TRACE(std::string(c.host) + " / " + c.id);
        if (c.url) {
            ASSERT_TRUE(u.has_value());
            EXPECT_EQ(u->toString(), QString::fromLatin1(c.url));
        } else {
            EXPECT_FALSE(u.has_value());
        }
    }
    // Raw value 3 maps to the event dispatcher. 5 and -1 map to nothing, so callers get nullopt
    // rather than an invented type.
    EXPECT_EQ(monitoringServiceTypeFromRawValue(3), MonitoringServiceType::eventDispatcher);
    EXPECT_FALSE(monitoringServiceTypeFromRawValue(5).has_value());
    EXPECT_FALSE(monitoringServiceTypeFromRawValue(-1).has_value());
}

TEST(ServiceMonitorManagerLifecycle, StartingTwiceMakesOneSetAndARestartAFreshOne)
{
    IdleProbes probes;
    // A backup, two identifiers and both options give four services and four probes: SIP, HTTP,
    // identifier 1 of the event dispatcher and identifier 1 of IM. Identifier 2 is the fall-back.
    std::unique_ptr<ServiceMonitorManager> m(ServiceMonitorManager::createForAccount(
        {kPrimary, kBackup, QStringList{"1", "2"}, true, true}, probes.options()));
    m->startMonitoring();
    const QList<QVXServiceMonitor *> first = allProbes(*m);
    ASSERT_EQ(first.size(), 4);
    // A second start while running keeps the same probes and calls no factory.
    m->startMonitoring();
    EXPECT_EQ(allProbes(*m), first);
    EXPECT_EQ(probes.made.size(), 4);

    // Guarded pointers let the test see the stopped probes deleted without touching freed memory.
    QList<QPointer<QVXServiceMonitor>> watched;
    for (QVXServiceMonitor *p : first)
        watched << p;
    m->stopMonitoring();
    EXPECT_FALSE(m->isActive());
    EXPECT_EQ(m->services().size(), 4) << "stopping keeps the services";
    EXPECT_TRUE(allProbes(*m).isEmpty());
    // Stopped probes are released by deferred deletion, so the posted deletes are run before the
    // check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (const auto &p : watched)
        EXPECT_TRUE(p.isNull()) << "stopped probes are released";

    m->startMonitoring();
    EXPECT_EQ(allProbes(*m).size(), 4);
    // A restart after a stop builds a fresh set through the factories, adding four more to the
    // record.
    EXPECT_EQ(probes.made.size(), 8);

    m->stopMonitoring();
    // With its services removed a start has nothing to watch, so the manager stays inactive.
    m->removeAllMonitoringService();
    EXPECT_TRUE(m->services().isEmpty());
    m->startMonitoring();
    EXPECT_FALSE(m->isActive());
}

TEST(ServiceMonitorManagerDecisions, ASipOrHttpVerdictMovesEveryServiceAndRebuildsOnTheNewHost)
{
    IdleProbes probes;
    RecordingManagerDelegate d;
    std::unique_ptr<ServiceMonitorManager> m =
        startedManager({kPrimary, kBackup, QStringList{"1", "2"}, true, true}, probes, d);
    const QStringList all{"SIP", "HTTP", "Event Dispatcher", "IM"};

    // A failed SIP probe, with a backup configured, moves the whole site: one host switch per
    // service, in the services' order.
    Access::setServiceAvailable(probesOf(*m, MonitoringServiceType::sip).value(0), false);
    EXPECT_EQ(d.take(), hostSwitches(kBackup, all));
    EXPECT_EQ(m->currentHost(), kBackup);
    EXPECT_EQ(m->primaryHost(), kPrimary);
    EXPECT_TRUE(m->isActive());
    // Rebuilt: the identifier services now live on the backup host; SIP and HTTP still watch the primary.
    EXPECT_EQ(describe(m->services()),
              (QStringList{"SIP port=5061", "HTTP port=443",
                           "Event Dispatcher urls=[wss://backup.example:8443/las-1-12122/,"
                           "wss://backup.example:8443/las-2-12122/]",
                           "IM urls=[im://backup.example:1201,im://backup.example:1202]"}));
    // The rebuild keeps SIP and HTTP probing the primary so its recovery can be seen, and moves
    // the identifier probes to the backup. Again the last identifier gets no probe.
    EXPECT_EQ(probes.made.mid(4),
              (QStringList{"tcp pbx.example:5061", "tcp pbx.example:443", "ws wss://backup.example:8443/las-1-12122/",
                           "tcp backup.example:1201"}));

    // While the primary stays down the rebuilt probe's verdict is told again, without another rebuild.
    const QList<QVXServiceMonitor *> rebuilt = allProbes(*m);
    QVXServiceMonitor *http = probesOf(*m, MonitoringServiceType::http).value(0);
    Access::setServiceAvailable(http, false);
    EXPECT_EQ(d.take(), hostSwitches(kBackup, all));
    EXPECT_EQ(allProbes(*m), rebuilt);

    // Recovery of the primary brings everything back and rebuilds there.
    Access::setServiceAvailable(http, true);
    // One recovering HTTP probe on the primary is enough to move every service back.
    EXPECT_EQ(d.take(), hostSwitches(kPrimary, all));
    EXPECT_EQ(m->currentHost(), kPrimary);
    // Twelve probes made in all: four at the start, four for the move and four for the return. The
    // last one, tcp pbx.example:1201, is the primary's IM probe.
    EXPECT_EQ(probes.made.size(), 12);
    EXPECT_EQ(probes.made.last(), QStringLiteral("tcp pbx.example:1201"));
}

TEST(ServiceMonitorManagerDecisions, TheLowestAvailableIdentifierWins)
{
    IdleProbes probes;
    RecordingManagerDelegate d;
    // No backup and chat only: IM lists ports 1201 to 1203, with probes on identifiers 1 and 2;
    // identifier 3 is the fall-back.
    std::unique_ptr<ServiceMonitorManager> m(ServiceMonitorManager::createForAccount(
        {kPrimary, std::nullopt, QStringList{"1", "2", "3"}, false, true}, probes.options()));
    m->setDelegate(&d);
    m->startMonitoring();
    const QList<QVXServiceMonitor *> im = probesOf(*m, MonitoringServiceType::im);
    ASSERT_EQ(im.size(), 2);

    // The first probe going unavailable moves IM to the next identifier's URL, not to another
    // host.
    Access::setServiceAvailable(im[0], false);
    EXPECT_EQ(d.take(), QStringList{"url IM im://pbx.example:1202"});
    Access::setServiceAvailable(im[1], false);
    EXPECT_EQ(d.take(), QStringList{"url IM im://pbx.example:1203"}) << "the last identifier is the fall-back";
    Access::setServiceAvailable(im[1], true);
    EXPECT_EQ(d.take(), QStringList{"url IM im://pbx.example:1202"});
    Access::setServiceAvailable(im[0], true);
    EXPECT_EQ(d.take(), QStringList{"url IM im://pbx.example:1201"});
    // With a lower identifier available, a higher one's verdicts change nothing.
    Access::setServiceAvailable(im[1], false);
    Access::setServiceAvailable(im[1], true);
    EXPECT_TRUE(d.take().isEmpty());
    EXPECT_EQ(m->currentHost(), kPrimary);
}

TEST(ServiceMonitorManagerDecisions, AProbeKeepsTheIdentifierItWatchesWhenOthersAreLeftOut)
{
    IdleProbes probes;
    RecordingManagerDelegate d;
    std::unique_ptr<ServiceMonitorManager> m(ServiceMonitorManager::createForAccount(
        {kPrimary, std::nullopt, QStringList{"1", "a/b", "3", "4"}, true, true}, probes.options()));
    m->setDelegate(&d);
    m->startMonitoring();
    const QList<QVXServiceMonitor *> im = probesOf(*m, MonitoringServiceType::im);
    const QList<QVXServiceMonitor *> ed = probesOf(*m, MonitoringServiceType::eventDispatcher);
    ASSERT_EQ(im.size(), 2); // identifiers 1 and 3; 4 is the fall-back
    ASSERT_EQ(ed.size(), 2);
    // The second probe carries port 1203: it watches identifier 3, although it sits where "a/b"
    // stood in the original list.
    EXPECT_EQ(im[1]->port(), 1203);

    // The unusable identifier is passed over on the way down.
    Access::setServiceAvailable(im[0], false);
    EXPECT_EQ(d.take(), QStringList{"url IM im://pbx.example:1203"});
    Access::setServiceAvailable(im[1], false);
    EXPECT_EQ(d.take(), QStringList{"url IM im://pbx.example:1204"});
    Access::setServiceAvailable(im[1], true);
    EXPECT_EQ(d.take(), QStringList{"url IM im://pbx.example:1203"}) << "its own identifier, not its position";

    // The event dispatcher decides on its own: its first probe failing moves it to identifier 3,
    // while IM stays where it was last told.
    Access::setServiceAvailable(ed[0], false);
    EXPECT_EQ(d.take(), QStringList{"url Event Dispatcher wss://pbx.example:8443/las-3-12122/"});
}

TEST(ServiceMonitorManagerDecisions, HostAndPortServicesMoveAloneToAUsableAddress)
{
    IdleProbes probes;
    RecordingManagerDelegate d;
    // Without identifiers the event dispatcher and IM watch fixed ports: IM uses 5222 and the
    // event dispatcher uses 12122, whose URL takes the /sockjs/websocket path.
    std::unique_ptr<ServiceMonitorManager> m = startedManager({kPrimary, kBackup, std::nullopt, true, true}, probes, d);
    QVXServiceMonitor *im = probesOf(*m, MonitoringServiceType::im).value(0);
    QVXServiceMonitor *ed = probesOf(*m, MonitoringServiceType::eventDispatcher).value(0);

    // Each of these two services moves to the backup through a URL switch of its own. No host
    // switch comes, so the site stays on the primary.
    Access::setServiceAvailable(im, false);
    Access::setServiceAvailable(ed, false);
    EXPECT_EQ(d.take(),
              (QStringList{"url IM im://backup.example:5222",
                           "url Event Dispatcher wss://backup.example:12122/sockjs/websocket"}));
    EXPECT_EQ(m->currentHost(), kPrimary) << "one service moving is not a move of the site";

    Access::setServiceAvailable(im, true);
    Access::setServiceAvailable(ed, true);
    EXPECT_EQ(
        d.take(),
        (QStringList{"url IM im://pbx.example:5222", "url Event Dispatcher wss://pbx.example:12122/sockjs/websocket"}));
    EXPECT_EQ(allProbes(*m).size(), 4) << "no rebuild";
}

TEST(ServiceMonitorManagerDecisions, AReportFromAProbeNoServiceHoldsChangesNothing)
{
    IdleProbes probes;
    RecordingManagerDelegate d;
    std::unique_ptr<ServiceMonitorManager> m = startedManager({kPrimary, kBackup, std::nullopt, true, true}, probes, d);
    // A probe that has the manager as its delegate but belongs to none of its services.
    std::unique_ptr<QVXServiceMonitor> stranger(QVXServiceMonitor::createWithHost(kPrimary, 5061, m.get()));
    const QStringList before = describe(m->services());

    m->serviceDidBecomeUnavailable(stranger.get());
    m->serviceDidBecomeAvailable(stranger.get());
    m->serviceDidConnect(stranger.get());
    // A null reporter is ignored in the same way.
    m->serviceDidBecomeUnavailable(nullptr);
    EXPECT_TRUE(d.calls.isEmpty());
    EXPECT_EQ(describe(m->services()), before);
    EXPECT_EQ(m->currentHost(), kPrimary);
}

// ---- with real probes on loopback ----

namespace {

// Points the fixed service ports at loopback listeners of the test.
struct LoopbackProbes {
    // Reachable from the start, so probes connect as soon as the report arrives.
    ManualReachabilitySource network{ReachabilityStatus::ReachableViaWiFi};
    // Maps a service's fixed port to a listener's port. A port not in the map is used unchanged,
    // through value's default argument.
    QMap<quint16, quint16> portMap;

    ServiceMonitorManager::Options options()
    {
        ServiceMonitorManager::Options o;
        // Short retries, for the manager's own probe timings and for each TCP probe, so a failure
        // budget runs out well within the wait.
        o.probeTimings.retryDelay = 20ms;
        o.reachability = &network;
        // Only a TCP factory is given. These tests use accounts without identifiers, and such
        // services probe by host and port.
        o.makeTcpProbe = [this](const QString &host, quint16 port, QVXServiceMonitorDelegate *d, QObject *parent) {
            QVXServiceMonitor::Timings t;
            t.retryDelay = 20ms;
            return QVXServiceMonitor::createWithHost(host, portMap.value(port, port), d, t, &network, parent);
        };
        return o;
    }
};

} // namespace

TEST(ServiceMonitorManagerLoopback, FailsOverToTheBackupAndBackAsSoonAsThePrimaryAnswers)
{
    LoopbackProbes probes;
    TcpListener http, im;
    TcpListener sip{TcpListener::NotListening{}}; // SIP refuses at first
    const quint16 sipPort = sip.port();
    probes.portMap = {{5061, sipPort}, {443, http.port()}, {5222, im.port()}};

    RecordingManagerDelegate d;
    // The primary's SIP comes back the moment the services leave it, long before the rebuilt probe could use
    // up its budget: its first successful connection must bring everything back.
    d.onHost = [&](MonitoringServiceType type, const QString &host) {
        if (type == MonitoringServiceType::sip && host == kBackup) {
            ASSERT_TRUE(sip.listen(sipPort));
        }
    };
    // No identifiers and chat only: SIP, HTTP and IM on fixed ports, each mapped to a loopback
    // listener.
    std::unique_ptr<ServiceMonitorManager> m(ServiceMonitorManager::createForAccount(
        {QStringLiteral("127.0.0.1"), kBackup, std::nullopt, false, true}, probes.options()));
    m->setDelegate(&d);
    m->startMonitoring();

    const QStringList kinds{"SIP", "HTTP", "IM"};
    const QStringList expected = hostSwitches(kBackup, kinds) + hostSwitches(QStringLiteral("127.0.0.1"), kinds);
    // Waits for at least six calls: three to the backup when SIP runs out of budget, then three
    // back when the rebuilt SIP probe connects.
    ASSERT_EVENTUALLY(d.calls.size(), testing::Ge(6), kWait) << d.calls.join('\n').toStdString();
    EXPECT_EQ(d.calls, expected);
    EXPECT_EQ(m->currentHost(), QStringLiteral("127.0.0.1"));
    // Holds for 100 ms that neither further switches nor further SIP connections follow.
    tarnel::test::nothingHappensFor(100,
                                    "Nothing more follows: no other host is tried once it has settled on the primary",
                                    [&] { return d.calls == expected && sip.accepted() == 2; });
    EXPECT_EQ(d.calls, expected) << "settled on the primary";
    EXPECT_EQ(sip.accepted(), 2) << "one connection before, one after the return";
}

TEST(ServiceMonitorManagerLoopback, ASipConnectionAloneDoesNotBringBackServicesWhoseHttpIsDown)
{
    LoopbackProbes probes;
    TcpListener sip;
    TcpListener http{TcpListener::NotListening{}}; // HTTP refuses
    const quint16 httpPort = http.port();
    probes.portMap = {{5061, sip.port()}, {443, httpPort}};

    RecordingManagerDelegate d;
    std::unique_ptr<ServiceMonitorManager> m(ServiceMonitorManager::createForAccount(
        {QStringLiteral("127.0.0.1"), kBackup, std::nullopt, false, false}, probes.options()));
    m->setDelegate(&d);
    m->startMonitoring();

    const QStringList kinds{"SIP", "HTTP"};
    // The first fail-over, then the rebuilt HTTP probe's own verdict while SIP on the primary is connected.
    ASSERT_EVENTUALLY(d.calls.size(), testing::Ge(4), kWait);
    EXPECT_EQ(d.calls, hostSwitches(kBackup, kinds) + hostSwitches(kBackup, kinds));
    EXPECT_EQ(m->currentHost(), kBackup);
    // SIP on the primary stays connected throughout, yet the site stays on the backup while HTTP
    // there is down.
    EXPECT_TRUE(probesOf(*m, MonitoringServiceType::sip).value(0)->isConnected());

    // Once HTTP listens, the rebuilt probe's retry connects, and both services come back to the
    // primary.
    ASSERT_TRUE(http.listen(httpPort));
    ASSERT_EVENTUALLY(d.calls.size(), testing::Ge(6), kWait);
    EXPECT_EQ(d.calls.mid(4), hostSwitches(QStringLiteral("127.0.0.1"), kinds));
    EXPECT_EQ(m->currentHost(), QStringLiteral("127.0.0.1"));
}

TEST(ServiceMonitorManagerLoopback, NothingReachesTheDelegateAfterStop)
{
    LoopbackProbes probes;
    const TcpListener refusing{TcpListener::NotListening{}};
    const quint16 sipPort = refusing.port();
    TcpListener http;
    probes.portMap = {{5061, sipPort}, {443, http.port()}};
    RecordingManagerDelegate d;
    std::unique_ptr<ServiceMonitorManager> m(ServiceMonitorManager::createForAccount(
        {QStringLiteral("127.0.0.1"), kBackup, std::nullopt, false, false}, probes.options()));
    m->setDelegate(&d);
    m->startMonitoring();
    // Waits until HTTP has connected once, so the probes are known to be running before the stop.
    ASSERT_EVENTUALLY(http.accepted(), 1, kWait);
    // SIP keeps refusing at the short retry delay, so only the stop can explain the silence that
    // follows.
    m->stopMonitoring();
    tarnel::test::nothingHappensFor(300, "nothing fails over after the stop (SIP would have many times by now)",
                                    [&] { return d.calls.isEmpty() && http.accepted() == 1; });
    EXPECT_TRUE(d.calls.isEmpty());
    EXPECT_EQ(http.accepted(), 1);
}
