/*
 * Exercises a single probe that watches one endpoint over TCP or a websocket, against real
 * loopback peers. A probe carries a failure budget of four: each failed or closed connection uses
 * one, and a successful connection refills it. The failure that empties the budget while the
 * network is reachable turns the verdict unavailable. The delegate hears a connect on every
 * success, and hears unavailable or available only when the verdict changes. Connecting waits for
 * a reachability report, failures while unreachable neither retry nor decide, and an open
 * connection sends CRLF heartbeats; the test access fires retries and reports by hand.
 */
#include "account/QVXServiceMonitor.h"
#include "account/helpers/LoopbackPeers.h"
#include "account/helpers/ProbeTestAccess.h"

#include "support/TestCertificates.h"
#include "support/TestKit.h"

#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <memory>

using namespace tarnel;
using namespace std::chrono_literals;
using tarnel::test::drainEvents;
using tarnel::test::processEventsFor;
using tarnel::test::RecordingProbeDelegate;
using tarnel::test::TcpListener;
using tarnel::test::waitUntil;
using Access = tarnel::QVXServiceMonitorTestAccess;

namespace {

const QString kLoopback = QStringLiteral("127.0.0.1");
constexpr int kProbeWait = tarnel::test::kStateWaitMs;

// Retries come only when a test fires them, so every step of a failure sequence is under the test's control.
QVXServiceMonitor::Timings handDriven()
{
    QVXServiceMonitor::Timings t;
    // Connect and heartbeat-write timeouts of a minute and an hourly heartbeat keep these timers
    // out of the way as well; tests that need a heartbeat or a timeout lower just that value.
    t.connectTimeout = 60s;
    t.heartbeatInterval = 1h;
    t.retryDelay = 1h;
    t.heartbeatWriteTimeout = 60s;
    return t;
}

// Like handDriven, but retries follow on their own after 20 ms, so a refused port empties the
// budget in four quick attempts.
QVXServiceMonitor::Timings fast()
{
    QVXServiceMonitor::Timings t = handDriven();
    t.retryDelay = 20ms;
    return t;
}

// Owns the probe and forwards ->, so tests can write p->...; get() hands the raw pointer to the
// test access.
struct Probe {
    std::unique_ptr<QVXServiceMonitor> monitor;
    QVXServiceMonitor *operator->() const { return monitor.get(); }
    QVXServiceMonitor *get() const { return monitor.get(); }
};

class ServiceMonitorTest : public ::testing::Test
{
protected:
    // Every probe made here shares the fixture's delegate and network, so setting network's status
    // steers it.
    Probe tcp(quint16 port, const QVXServiceMonitor::Timings &t)
    {
        return {std::unique_ptr<QVXServiceMonitor>(
            QVXServiceMonitor::createWithHost(kLoopback, port, &delegate, t, &network))};
    }
    Probe ws(const QUrl &url, const QVXServiceMonitor::Timings &t)
    {
        return {
            std::unique_ptr<QVXServiceMonitor>(QVXServiceMonitor::createWithWebSocketURL(url, &delegate, t, &network))};
    }
    // Waits until the probe's failure budget reaches n.
    testing::AssertionResult budgetReaches(const Probe &p, qint64 n)
    {
        return test::waitFor("the probe's used failure budget", [&] { return p->disconnectCount(); }, n, kProbeWait);
    }

    ManualReachabilitySource network{ReachabilityStatus::ReachableViaWiFi};
    RecordingProbeDelegate delegate;
};

} // namespace

TEST_F(ServiceMonitorTest, TheFirstConnectionWaitsForTheFirstReachabilityReport)
{
    network.setStatus(ReachabilityStatus::NotDetermined);
    TcpListener listener;
    Probe p = tcp(listener.port(), handDriven());
    p->startMonitoring();
    EXPECT_EQ(Access::connection(p.get()), nullptr) << "starting does not connect by itself";
    tarnel::test::nothingHappensFor(100, "Nothing connects meanwhile", [&] { return listener.accepted() == 0; });
    EXPECT_EQ(listener.accepted(), 0) << "an undetermined network is no reason to connect";

    // This report of a reachable network is what starts the first connection.
    network.setStatus(ReachabilityStatus::ReachableViaWiFi);
    ASSERT_EVENTUALLY(listener.accepted() == 1 && delegate.count("connect") == 1, true, kProbeWait);
    EXPECT_TRUE(p->serviceAvailable());
    EXPECT_TRUE(p->isConnected());
    // Four is the full budget, restored by the successful connection.
    EXPECT_EQ(p->disconnectCount(), 4);
    EXPECT_EQ(delegate.events, QStringList{"connect"}) << "an available verdict that stays so is not announced";
}

TEST_F(ServiceMonitorTest, AlreadyReachableStillConnectsOnlyFromTheReport)
{
    TcpListener listener;
    Probe p = tcp(listener.port(), handDriven());
    p->startMonitoring();
    // Even with the network already reachable, start leaves no connection; the connection comes
    // only once the reachability report is delivered.
    EXPECT_EQ(Access::connection(p.get()), nullptr);
    ASSERT_EVENTUALLY(delegate.count("connect"), 1, kProbeWait);
    EXPECT_EQ(listener.accepted(), 1);
}

TEST_F(ServiceMonitorTest, ThreeFailuresThenASuccessStayAvailableWithAFullBudget)
{
    TcpListener listener{TcpListener::NotListening{}}; // every attempt is refused
    const quint16 port = listener.port();
    Probe p = tcp(port, handDriven());
    p->startMonitoring();
    // With a one-hour retry delay each failure waits for fireRetry. The first attempt leaves 3,
    // and the next two leave 2 and then 1.
    ASSERT_TRUE(budgetReaches(p, 3));
    ASSERT_TRUE(Access::fireRetry(p.get()));
    ASSERT_TRUE(budgetReaches(p, 2));
    ASSERT_TRUE(Access::fireRetry(p.get()));
    ASSERT_TRUE(budgetReaches(p, 1));
    // Three failures leave one unit of budget, so the verdict is still available.
    EXPECT_TRUE(p->serviceAvailable());

    ASSERT_TRUE(listener.listen(port));
    // The same port now listens, so the retry connects and refills the budget. No available event
    // follows, because the verdict never changed.
    ASSERT_TRUE(Access::fireRetry(p.get()));
    ASSERT_EVENTUALLY(delegate.count("connect"), 1, kProbeWait);
    EXPECT_EQ(p->disconnectCount(), 4);
    EXPECT_TRUE(p->serviceAvailable());
    EXPECT_EQ(delegate.events, QStringList{"connect"});
}

TEST_F(ServiceMonitorTest, FourFailuresWhileReachableTurnUnavailableOnceAndASuccessTurnsItBack)
{
    TcpListener listener{TcpListener::NotListening{}};
    const quint16 port = listener.port();
    Probe p = tcp(port, fast());
    p->startMonitoring();
    // Four refused attempts 20 ms apart empty the budget, and the fourth failure turns the verdict
    // unavailable.
    ASSERT_EVENTUALLY(delegate.count("unavailable"), 1, kProbeWait);
    EXPECT_FALSE(p->serviceAvailable());
    EXPECT_EQ(p->disconnectCount(), 0);

    tarnel::test::nothingHappensFor(200, "It keeps retrying every few milliseconds; more failures are not news", [&] {
        return delegate.events == QStringList{"unavailable"}
        && (Access::retryScheduled(p.get()) || Access::connection(p.get()));
    });
    EXPECT_EQ(delegate.events, QStringList{"unavailable"});
    EXPECT_TRUE(Access::retryScheduled(p.get()) || Access::connection(p.get()));

    ASSERT_TRUE(listener.listen(port));
    ASSERT_EVENTUALLY(delegate.count("connect"), 1, kProbeWait);
    // The return is told as available, then connect, with the budget refilled.
    EXPECT_EQ(delegate.events, (QStringList{"unavailable", "available", "connect"}));
    EXPECT_TRUE(p->serviceAvailable());
    EXPECT_EQ(p->disconnectCount(), 4);
}

TEST_F(ServiceMonitorTest, FailuresWhileUnreachableNeverTurnUnavailableNorRetry)
{
    network.setStatus(ReachabilityStatus::NotReachable);
    const TcpListener refusing{TcpListener::NotListening{}};
    const quint16 port = refusing.port();
    Probe p = tcp(port, handDriven());
    p->startMonitoring();
    drainEvents();
    // Each direct attempt fails and uses one unit, counting 3 down to 0, yet no retry is scheduled
    // and the verdict stays available.
    for (qint64 left = 3; left >= 0; --left) {
        Access::connectNow(p.get());
        ASSERT_TRUE(budgetReaches(p, left));
        EXPECT_FALSE(Access::retryScheduled(p.get())) << "no retry while the network is down";
    }
    // A fifth failure with an empty budget still changes nothing while unreachable.
    Access::connectNow(p.get());
    // Waits until the fifth attempt's own socket has failed, so the checks below see its outcome
    // rather than an attempt still under way.
    ASSERT_EVENTUALLY(Access::connection(p.get()) && !p->isConnected() && qobject_cast<QTcpSocket *>(Access::connection(p.get()))->state() == QAbstractSocket::UnconnectedState, true, kProbeWait);
    drainEvents();
    EXPECT_TRUE(p->serviceAvailable());
    EXPECT_TRUE(delegate.events.isEmpty());

    // The network comes back with the budget spent: the very next failure decides.
    network.setStatus(ReachabilityStatus::ReachableViaWWAN);
    ASSERT_EVENTUALLY(delegate.count("unavailable"), 1, kProbeWait);
    EXPECT_TRUE(Access::retryScheduled(p.get()));
}

TEST_F(ServiceMonitorTest, AReportFromAReplacedConnectionChangesNothing)
{
    // A listener that accepts but never answers the websocket handshake keeps the attempt under way.
    TcpListener silent;
    Probe p = ws(QUrl(QStringLiteral("ws://127.0.0.1:%1/las-1-12122/").arg(silent.port())), handDriven());
    p->startMonitoring();
    ASSERT_EVENTUALLY(silent.accepted(), 1, kProbeWait);
    QObject *old = Access::connection(p.get());
    ASSERT_NE(old, nullptr);

    // A websocket attempt that is still waiting for its handshake is dropped, and a new one is
    // made.
    Access::connectNow(p.get()); // an attempt under way is replaced
    QObject *current = Access::connection(p.get());
    EXPECT_NE(current, old);
    ASSERT_EVENTUALLY(silent.accepted(), 2, kProbeWait);

    QObject stranger;
    // Neither an unknown object, nor the replaced connection, nor a null one may touch the budget,
    // the verdict, the heartbeat or the current connection.
    for (QObject *stale : {static_cast<QObject *>(&stranger), old}) {
        Access::reportFailure(p.get(), stale);
        Access::reportConnected(p.get(), stale);
    }
    Access::reportFailure(p.get(), nullptr);
    EXPECT_EQ(p->disconnectCount(), 4);
    EXPECT_TRUE(delegate.events.isEmpty());
    EXPECT_FALSE(Access::heartbeatRunning(p.get()));
    EXPECT_EQ(Access::connection(p.get()), current);
}

TEST_F(ServiceMonitorTest, ConnectingWhileATcpAttemptIsUnderWayDoesNothing)
{
    TcpListener listener;
    Probe p = tcp(listener.port(), handDriven());
    p->startMonitoring();
    ASSERT_EVENTUALLY(delegate.count("connect"), 1, kProbeWait);
    QObject *socket = Access::connection(p.get());
    // Asking again while the TCP connection is open keeps the same socket.
    Access::connectNow(p.get());
    EXPECT_EQ(Access::connection(p.get()), socket);
    tarnel::test::nothingHappensFor(50, "No second connection comes of it", [&] { return listener.accepted() == 1; });
    EXPECT_EQ(listener.accepted(), 1);
}

TEST_F(ServiceMonitorTest, NothingHappensAfterStop)
{
    TcpListener listener;
    QVXServiceMonitor::Timings t = fast();
    // A 20 ms heartbeat ensures data is flowing before the stop, so its absence afterwards can be
    // seen.
    t.heartbeatInterval = 20ms;
    Probe p = tcp(listener.port(), t);
    p->startMonitoring();
    ASSERT_EVENTUALLY(delegate.count("connect") == 1 && !listener.received().isEmpty(), true, kProbeWait);

    p->stopMonitoring();
    EXPECT_FALSE(p->isMonitoring());
    ASSERT_EVENTUALLY(listener.openPeers(), 0, kProbeWait) << "the probe connection is closed";
    const QByteArray heard = listener.received();
    const QStringList events = delegate.events;

    // Going unreachable and back would normally lead to a new connection; after a stop it must
    // not.
    network.setStatus(ReachabilityStatus::NotReachable);
    network.setStatus(ReachabilityStatus::ReachableViaWiFi);
    listener.close(); // a connection would now fail and count
    tarnel::test::nothingHappensFor(150, "Nothing happens after the stop: no connection, no heartbeat, no event", [&] {
        return listener.accepted() == 1 && listener.received() == heard && delegate.events == events
            && p->disconnectCount() == 4 && !Access::retryScheduled(p.get()) && !Access::heartbeatRunning(p.get())
            && Access::connection(p.get()) == nullptr;
    });
    EXPECT_EQ(listener.accepted(), 1);
    EXPECT_EQ(listener.received(), heard) << "no heartbeat after stop";
    EXPECT_EQ(delegate.events, events);
    EXPECT_EQ(p->disconnectCount(), 4);
    EXPECT_FALSE(Access::retryScheduled(p.get()));
    EXPECT_FALSE(Access::heartbeatRunning(p.get()));
    EXPECT_EQ(Access::connection(p.get()), nullptr);
}

TEST_F(ServiceMonitorTest, StopDropsAPendingRetryAndARestartKeepsTheBudget)
{
    const TcpListener refusing{TcpListener::NotListening{}};
    const quint16 port = refusing.port();
    Probe p = tcp(port, handDriven());
    p->startMonitoring();
    ASSERT_TRUE(budgetReaches(p, 3));
    ASSERT_TRUE(Access::fireRetry(p.get()));
    ASSERT_TRUE(budgetReaches(p, 2));
    ASSERT_TRUE(Access::retryScheduled(p.get()));

    // Stop cancels the scheduled retry but leaves the budget where it was.
    p->stopMonitoring();
    EXPECT_FALSE(Access::retryScheduled(p.get()));
    EXPECT_EQ(p->disconnectCount(), 2);

    p->startMonitoring();
    EXPECT_EQ(p->disconnectCount(), 2) << "only a successful connection refills the budget";
    EXPECT_TRUE(p->serviceAvailable());
    ASSERT_TRUE(budgetReaches(p, 1)) << "the restart connects again at the next reachability report";
}

TEST_F(ServiceMonitorTest, ARestartedProbeWithNoBudgetLeftTurnsUnavailableAgainAtItsFirstFailure)
{
    const TcpListener refusing{TcpListener::NotListening{}};
    const quint16 port = refusing.port();
    Probe p = tcp(port, fast());
    p->startMonitoring();
    // With fast retries, four refusals empty the budget and the verdict turns unavailable before
    // the stop.
    ASSERT_EVENTUALLY(delegate.count("unavailable"), 1, kProbeWait);
    p->stopMonitoring();

    // Starting sets the verdict back to available silently; the budget stays empty.
    p->startMonitoring();
    EXPECT_TRUE(p->serviceAvailable());
    EXPECT_EQ(p->disconnectCount(), 0);
    ASSERT_EVENTUALLY(delegate.count("unavailable"), 2, kProbeWait)
        << "with no budget left the first failure decides again";
}

TEST_F(ServiceMonitorTest, TcpHeartbeatIsCrLfOnTheOpenConnection)
{
    TcpListener listener;
    QVXServiceMonitor::Timings t = handDriven();
    t.heartbeatInterval = 20ms;
    Probe p = tcp(listener.port(), t);
    p->startMonitoring();
    // At least six bytes means three heartbeats. The comparison below accepts only whole CRLF
    // pairs, so a partial write would fail it.
    ASSERT_EVENTUALLY(listener.received().size(), testing::Ge(6), kProbeWait);
    const QByteArray bytes = listener.received();
    EXPECT_EQ(bytes, QByteArray("\r\n").repeated(bytes.size() / 2));
    EXPECT_EQ(listener.accepted(), 1) << "the heartbeat uses the one probe connection";
    EXPECT_EQ(p->disconnectCount(), 4);
    EXPECT_EQ(delegate.events, QStringList{"connect"});
}

TEST_F(ServiceMonitorTest, APeerThatClosesCountsOneFailureAndTheRetryReconnects)
{
    TcpListener listener;
    Probe p = tcp(listener.port(), handDriven());
    p->startMonitoring();
    ASSERT_EVENTUALLY(delegate.count("connect"), 1, kProbeWait);

    // Closing from the listener's side is one failure: the budget drops to 3, the heartbeat stops
    // and a retry waits to be fired.
    listener.dropPeers();
    ASSERT_EVENTUALLY(Access::retryScheduled(p.get()), true, kProbeWait);
    drainEvents();
    EXPECT_EQ(p->disconnectCount(), 3) << "one closed connection is one failure";
    EXPECT_FALSE(Access::heartbeatRunning(p.get()));

    // Firing the retry reconnects on a second accepted connection, refilling the budget and
    // restarting the heartbeat.
    ASSERT_TRUE(Access::fireRetry(p.get()));
    ASSERT_EVENTUALLY(delegate.count("connect"), 2, kProbeWait);
    EXPECT_EQ(listener.accepted(), 2);
    EXPECT_EQ(p->disconnectCount(), 4);
    EXPECT_TRUE(Access::heartbeatRunning(p.get()));
}

namespace {

// A local websocket server that keeps the connections it accepts and the paths they asked for.
struct WsServer {
    // Listens on a free loopback port. In secure mode it presents the test authority's
    // certificate, which the probe rejects until that authority is trusted.
    explicit WsServer(QWebSocketServer::SslMode mode = QWebSocketServer::NonSecureMode)
        : server(QStringLiteral("probe-test"), mode)
    {
        if (mode == QWebSocketServer::SecureMode)
            server.setSslConfiguration(tarnel::test::TestCertificateAuthority::shared().serverConfiguration());
        server.listen(QHostAddress::LocalHost, 0);
        // Takes every pending socket on each signal, since more than one may be queued.
        QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
            while (QWebSocket *s = server.nextPendingConnection()) {
                // Recording each path lets tests count handshakes and check which path a probe
                // asked for.
                paths << s->requestUrl().path();
                clients.append(s);
            }
        });
    }
    QUrl url(const QString &scheme = QStringLiteral("ws")) const
    {
        // Every URL this server hands out uses the path /las-1-12122/, which the tests check
        // against paths.
        return QUrl(QStringLiteral("%1://127.0.0.1:%2/las-1-12122/").arg(scheme).arg(server.serverPort()));
    }
    QWebSocketServer server;
    QStringList paths;
    // These pointers become null if a socket is deleted, so tests never reach a client through a
    // dangling pointer.
    QList<QPointer<QWebSocket>> clients;
};

} // namespace

TEST_F(ServiceMonitorTest, WebSocketProbeOpensAndPingsWithCrLf)
{
    WsServer server;
    QVXServiceMonitor::Timings t = handDriven();
    t.heartbeatInterval = 20ms;
    Probe p = ws(server.url(), t);
    EXPECT_EQ(p->host(), kLoopback);
    // A websocket probe reports its URL's host but port 0.
    EXPECT_EQ(p->port(), 0);
    p->startMonitoring();
    ASSERT_EVENTUALLY(delegate.count("connect"), 1, kProbeWait);
    EXPECT_EQ(server.paths, QStringList{"/las-1-12122/"});

    // The server answers every ping with a pong that carries the ping's payload.
    QByteArrayList pongs;
    // Listens on the probe's own socket, so it sees the pongs the server sends back for the
    // probe's pings.
    QObject::connect(Access::webSocket(p.get()), &QWebSocket::pong,
                     [&](quint64, const QByteArray &payload) { pongs << payload; });
    ASSERT_EVENTUALLY(pongs.size(), testing::Ge(2), kProbeWait);
    // Every ping payload is CRLF, the same bytes the TCP heartbeat writes.
    for (const QByteArray &payload : pongs)
        EXPECT_EQ(payload, QByteArray("\r\n"));
    EXPECT_EQ(p->disconnectCount(), 4);
}

TEST_F(ServiceMonitorTest, AWebSocketClosedByTheServerIsOneFailureAndTheRetryOpensANewOne)
{
    WsServer server;
    Probe p = ws(server.url(), handDriven());
    p->startMonitoring();
    ASSERT_EVENTUALLY(delegate.count("connect"), 1, kProbeWait);
    QObject *first = Access::connection(p.get());

    // The server closing the socket counts as one failure, just like a TCP peer closing.
    server.clients.first()->close();
    ASSERT_EVENTUALLY(Access::retryScheduled(p.get()), true, kProbeWait);
    drainEvents();
    EXPECT_EQ(p->disconnectCount(), 3);

    ASSERT_TRUE(Access::fireRetry(p.get()));
    // The retry creates a new socket object at once, before that socket connects.
    EXPECT_NE(Access::connection(p.get()), first);
    ASSERT_EVENTUALLY(delegate.count("connect"), 2, kProbeWait);
    EXPECT_EQ(p->disconnectCount(), 4);
    // Two handshakes reached the server, one per connection.
    EXPECT_EQ(server.paths.size(), 2);
}

TEST_F(ServiceMonitorTest, SecureWebSocketTrustsOnlyVerifiedCertificates)
{
    WsServer server(QWebSocketServer::SecureMode);
    Probe p = ws(server.url(QStringLiteral("wss")), handDriven());
    p->startMonitoring();
    // The test CA is not trusted yet: the handshake fails and counts.
    ASSERT_TRUE(budgetReaches(p, 3));
    EXPECT_TRUE(delegate.events.isEmpty());

    // Once the test authority is trusted, the same certificate verifies and the retried handshake
    // succeeds.
    tarnel::test::TestCertificateAuthority::shared().trust();
    ASSERT_TRUE(Access::fireRetry(p.get()));
    ASSERT_EVENTUALLY(delegate.count("connect"), 1, kProbeWait);
    EXPECT_EQ(p->disconnectCount(), 4);
}

TEST_F(ServiceMonitorTest, AWebSocketHandshakeThatNeverAnswersTimesOut)
{
    TcpListener silent;
    QVXServiceMonitor::Timings t = handDriven();
    // A silent TCP listener accepts but never answers the handshake, so only the 100 ms connect
    // timeout ends the attempt, and the timeout counts as a failure.
    t.connectTimeout = 100ms;
    Probe p = ws(QUrl(QStringLiteral("ws://127.0.0.1:%1/las-1-12122/").arg(silent.port())), t);
    p->startMonitoring();
    ASSERT_TRUE(budgetReaches(p, 3));
    EXPECT_TRUE(Access::retryScheduled(p.get()));
    EXPECT_TRUE(delegate.events.isEmpty());
}

TEST(ServiceMonitorBasics, CreationDescriptionsAndStatusNames)
{
    RecordingProbeDelegate d;
    // An empty host or an empty URL yields no probe.
    EXPECT_EQ(QVXServiceMonitor::createWithHost(QString(), 5061, &d), nullptr);
    EXPECT_EQ(QVXServiceMonitor::createWithWebSocketURL(QUrl(), &d), nullptr);

    std::unique_ptr<QVXServiceMonitor> tcp(QVXServiceMonitor::createWithHost(QStringLiteral("pbx.example"), 5061, &d));
    // The description shows host and port; a websocket probe shows port 0.
    EXPECT_EQ(tcp->debugDescription(), QStringLiteral("QVXServiceMonitor on pbx.example:5061"));
    EXPECT_TRUE(tcp->serviceAvailable());
    EXPECT_FALSE(tcp->isMonitoring());
    // A fresh probe is available and idle, and holds the full budget of four.
    EXPECT_EQ(tcp->disconnectCount(), 4);
    EXPECT_FALSE(tcp->webSocketURL().has_value());
    EXPECT_EQ(tcp->delegate(), &d);

    const QUrl url(QStringLiteral("wss://pbx.example:8443/las-1-12122/"));
    std::unique_ptr<QVXServiceMonitor> ws(QVXServiceMonitor::createWithWebSocketURL(url, &d));
    EXPECT_EQ(ws->host(), QStringLiteral("pbx.example"));
    EXPECT_EQ(ws->webSocketURL(), url);
    EXPECT_EQ(ws->debugDescription(), QStringLiteral("QVXServiceMonitor on pbx.example:0"));

    const struct {
        int status;
        const char *name;
    } names[] = {{-1, "Unknown"}, {0, "Not Reachable"}, {1, "WWAN"}, {2, "WiFi"}, {3, nullptr}, {-2, nullptr}};
    for (const auto &n : names)
        EXPECT_EQ(QVXServiceMonitor::stringFromReachabilityStatus(n.status),
                  n.name ? QString::fromLatin1(n.name) : QString())
            << n.status;
}
