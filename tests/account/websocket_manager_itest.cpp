// The panel connection against a real secure websocket server on loopback (the fake panel server).
#include "account/QVXWebSocketManager.h"
#include "account/helpers/PanelTestAccess.h"

#include "foundation/Log.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/SizeLimits.h"
#include "support/FakePanelServer.h"
#include "support/OffMainThread.h"
#include "support/TestCertificates.h"
#include "support/TestKit.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QWebSocket>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

using namespace tarnel;
using namespace std::chrono_literals;
using tarnel::test::drainEvents;
using tarnel::test::FakePanelServer;
using tarnel::test::freePort;
using tarnel::test::PanelNotificationRecorder;
using tarnel::test::processEventsFor;
using tarnel::test::waitFor;
using tarnel::test::waitUntil;
using SocketAccess = tarnel::QVXWebSocketManagerTestAccess;

namespace {

// Upper bound in milliseconds for each eventual wait; the checks poll until their condition holds
// or this time has passed.
constexpr int kSocketWait = tarnel::test::kStateWaitMs;
// A recognisable token, so the log test can search the captured output for it.
const QString kSocketToken = QStringLiteral("NETWORK-TOKEN-5f3a");
// Sent as the subscribeOnly member of the authentication frame.
const QStringList kEvents{QStringLiteral("Meetme")};

// Short aliases for the notification names that the recorder entries are compared against.
const QString &kOpen = QVXWebSocketDidOpenNotification;
const QString &kMessage = QVXWebSocketDidReceiveMessageNotification;
const QString &kAuth = QVXWebSocketDidAuthenticateNotification;
const QString &kCommand = QVXWebSocketDidReceiveCommandNotification;
const QString &kFail = QVXWebSocketDidFailNotification;

// Reconnections come only when a test fires them, so every step is under the test's control.
WebSocketTimings handDrivenSocket()
{
    // One-hour heartbeat and reconnection intervals mean that neither timer fires during a test;
    // tests fire them through SocketAccess instead.
    WebSocketTimings t;
    t.heartbeatInterval = 1h;
    t.reconnectDelay = 1h;
    return t;
}

WebSocketTimings fastReconnect()
{
    WebSocketTimings t = handDrivenSocket();
    // 20 ms lets reconnections happen by themselves, for tests in which the server goes away and
    // comes back.
    t.reconnectDelay = 20ms;
    return t;
}

QJsonArray commands(const QVariantMap &userInfo)
{
    // Turns the command list that a command notification carries in its userInfo into a JSON
    // array, so it can be compared directly.
    return QJsonArray::fromVariantList(WebSocketCommandInfo::fromUserInfo(userInfo).commands);
}

class PanelConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Trusting the fake panel's authority lets managers connect to it over TLS; the impostor
        // test uses a second authority that is never trusted.
        ASSERT_TRUE(panel.start());
        panel.trustCA();
    }

    std::unique_ptr<QVXWebSocketManager> manager(const QUrl &endpoint, const WebSocketTimings &t = handDrivenSocket())
    {
        QVXWebSocketManager::Options o;
        o.timings = t;
        // Every manager watches the fixture's manual reachability source, so a test changes the
        // network state through network.setStatus.
        o.reachability = &network;
        o.endpoint = endpoint;
        return std::make_unique<QVXWebSocketManager>(panel.host(), QStringLiteral("7"), o);
    }

    // Opens and waits until the server has accepted the authentication.
    std::unique_ptr<QVXWebSocketManager> signedIn(const WebSocketTimings &t = handDrivenSocket())
    {
        auto m = manager(panel.url(QStringLiteral("7")), t);
        m->openAndAuthenticateWithToken(kSocketToken, kEvents);
        // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in
        // functions that return void.
        EXPECT_EVENTUALLY(m->isAuthenticated(), true, kSocketWait);
        return m;
    }

    static testing::AssertionResult authenticatedAgain(QVXWebSocketManager *m, int times,
                                                       const PanelNotificationRecorder &notes)
    {
        // Counts are cumulative from the start of the test, so the first sign-in already counts as
        // one and a reconnection is checked with times = 2.
        return waitFor(
            "(authentications announced, authenticated now)",
            [&] { return std::pair{notes.count(kAuth), m->isAuthenticated()}; },
            testing::Pair(testing::Ge(times), true), kSocketWait);
    }

    // Starts reachable over WiFi, so an open is allowed straight away.
    ManualReachabilitySource network{ReachabilityStatus::ReachableViaWiFi};
    FakePanelServer panel;
    PanelNotificationRecorder notes;
};

} // namespace

TEST_F(PanelConnectionTest, ANormalSessionSendsTheAuthenticationAndAnnouncesInOrder)
{
    panel.setExpectedToken(kSocketToken);
    panel.setAuthenticationCommands(QJsonArray{QJsonObject{{"Phonebook", "1"}}, QJsonObject{{"AppHoldCall", "c-9"}}});
    auto m = manager(panel.url(QStringLiteral("7")));
    EXPECT_FALSE(m->isConnected());
    // A 50 ms quiet period shows that constructing the manager opens nothing.
    tarnel::test::nothingHappensFor(50, "Nothing connects by itself meanwhile",
                                    [&] { return panel.connectionCount() == 0; });
    EXPECT_EQ(panel.connectionCount(), 0) << "nothing connects before the open";

    // Seconds before and after the open bracket the disconnectTime that is sent, because nothing
    // is stored yet.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    m->openAndAuthenticateWithToken(kSocketToken, kEvents);
    ASSERT_EVENTUALLY(notes.count(kCommand), 1, kSocketWait);
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    EXPECT_TRUE(m->isConnected());
    EXPECT_TRUE(m->isAuthenticated());
    EXPECT_EQ(panel.requestPath(1), "/las-7-12122/");

    // Exactly one frame, the authentication, with exactly these members.
    ASSERT_EQ(panel.frames().size(), 1);
    const QJsonObject auth = panel.frames().first().json();
    // QJsonObject::keys returns its keys sorted, so this alphabetical list also proves that no
    // extra member is present.
    EXPECT_EQ(auth.keys(), (QStringList{"cmd", "disconnectTime", "subscribeOnly", "token", "uuid"}));
    EXPECT_EQ(auth.value("cmd"), "appAuth");
    EXPECT_EQ(auth.value("token"), kSocketToken);
    EXPECT_EQ(auth.value("subscribeOnly"), QJsonArray{"Meetme"});
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                    .match(auth.value("uuid").toString())
                    .hasMatch())
        << auth.value("uuid").toString().toStdString();
    // The timestamp must be a JSON string, not a number.
    ASSERT_TRUE(auth.value("disconnectTime").isString()) << "always text";
    const qint64 disconnectTime = auth.value("disconnectTime").toString().toLongLong();
    EXPECT_GE(disconnectTime, before) << "nothing stored: the current time";
    EXPECT_LE(disconnectTime, after);
    EXPECT_FALSE(panel.frames().first().text.contains(' ')) << "compact JSON";

    // Then a reload, a meet-me event and a reply to somebody else's request.
    ASSERT_TRUE(panel.sendReload("Phonebook", "1"));
    ASSERT_TRUE(panel.sendMeetMeEvent("6000", "MeetmeJoin", {{"Usernum", "3"}}));
    // A reply carrying another request's uuid must still be announced as a message, with no effect
    // on authentication.
    ASSERT_TRUE(panel.sendJson({{"uuid", "AAAAAAAA-0000-0000-0000-000000000000"}, {"success", true}}));
    // Four messages: the authentication reply plus the three texts sent above.
    ASSERT_EVENTUALLY(notes.count(kMessage), 4, kSocketWait);

    // The authentication reply is announced as a message before the authenticated notification and
    // its command list; each later text is a message, and a reload is followed by a command
    // notification.
    EXPECT_EQ(notes.names(), (QStringList{kOpen, kMessage, kAuth, kCommand, kMessage, kCommand, kMessage, kMessage}));
    const auto &e = notes.entries;
    // The open notification carries the QWebSocket itself, while the later ones carry the manager.
    EXPECT_EQ(e[0].object.value<QWebSocket *>(), SocketAccess::webSocket(m.get())) << "opened: the connection";
    EXPECT_EQ(QJsonDocument::fromJson(e[1].object.toString().toUtf8()).object().value("uuid"), auth.value("uuid"))
        << "every text is announced, the reply too";
    EXPECT_EQ(e[2].object.value<QVXWebSocketManager *>(), m.get());
    EXPECT_EQ(e[3].object.value<QVXWebSocketManager *>(), m.get());
    EXPECT_EQ(commands(e[3].userInfo),
              (QJsonArray{QJsonObject{{"Phonebook", "1"}}, QJsonObject{{"AppHoldCall", "c-9"}}}));
    // The reload becomes a one-element command list with its name and value.
    EXPECT_EQ(commands(e[5].userInfo), (QJsonArray{QJsonObject{{"Phonebook", "1"}}}));
    EXPECT_EQ(QJsonDocument::fromJson(e[6].object.toString().toUtf8()).object().value("Event"), "MeetmeJoin");
    // Only command notifications carry userInfo.
    for (const auto &entry : e)
        EXPECT_TRUE(entry.name == kCommand || entry.userInfo.isEmpty()) << entry.name.toStdString();

    // Texts of the meet-me manager go out once authenticated.
    m->send(QStringLiteral(R"({"cmd":"getMeetme","uuid":"B"})"));
    // Two frames: the authentication and this text.
    ASSERT_TRUE(panel.waitForFrames(2));
    EXPECT_EQ(panel.frames().last().text, R"({"cmd":"getMeetme","uuid":"B"})");
}

TEST_F(PanelConnectionTest, ASuccessfulReplyWithoutDataAuthenticatesWithoutCommands)
{
    auto m = signedIn();
    drainEvents();
    // The default panel accepts without commands, so no command notification follows the
    // authentication.
    EXPECT_EQ(notes.names(), (QStringList{kOpen, kMessage, kAuth}));
}

TEST_F(PanelConnectionTest, TheSockJsEndpointIsUsedWithoutAServerIdentifier)
{
    // A URL without a server identifier leads to the SockJS websocket path.
    auto m = manager(panel.url());
    m->openAndAuthenticateWithToken(kSocketToken, kEvents);
    ASSERT_EVENTUALLY(m->isAuthenticated(), true, kSocketWait);
    EXPECT_EQ(panel.requestPath(1), "/sockjs/websocket");
}

TEST_F(PanelConnectionTest, TheStoredDisconnectTimeGoesWithTheAuthentication)
{
    struct Case {
        QString stored;   // null: nothing stored
        QString expected; // null: the current time
    };
    // Only plain, non-negative decimal text is sent as stored; anything else falls back to the
    // current time. 4102444800 needs more than 32 bits.
    const Case cases[] = {
        {QString(), QString()},
        {"4102444800", "4102444800"}, // beyond 2038: no 32-bit overflow anywhere
        {"1700000000", "1700000000"},
        {"17000x", QString()}, // not decimal digits: the current time
        {"-5", QString()},
    };
    // One manager is reopened for every case, and connection counts the authentications so the
    // wait below targets the newest one.
    auto m = manager(panel.url(QStringLiteral("7")));
    int connection = 0;
    for (const Case &c : cases) {
        StandardDefaults().setString(QVXWebSocketManager::kDisconnectTimestampKey, c.stored);
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        m->openAndAuthenticateWithToken(kSocketToken, kEvents);
        ++connection;
        ASSERT_TRUE(panel.waitForAuthentications(connection));
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        const QJsonValue sent = panel.authentications().last().value("disconnectTime");
        ASSERT_TRUE(sent.isString()) << c.stored.toStdString();
        if (c.expected.isNull()) {
            EXPECT_GE(sent.toString().toLongLong(), before) << c.stored.toStdString();
            EXPECT_LE(sent.toString().toLongLong(), after) << c.stored.toStdString();
        } else {
            EXPECT_EQ(sent.toString(), c.expected);
        }
    }

    // Ending the connection stores the moment, and the next authentication sends it.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    // Closing stores the current time under the disconnect key.
    m->close();
    const QString stored = StandardDefaults().string(QVXWebSocketManager::kDisconnectTimestampKey);
    EXPECT_GE(stored.toLongLong(), before);
    EXPECT_LE(stored.toLongLong(), QDateTime::currentSecsSinceEpoch());
    // Overwriting after the close shows that the next authentication reads the store instead of a
    // value kept in memory.
    StandardDefaults().setString(QVXWebSocketManager::kDisconnectTimestampKey, "1234567890");
    m->openAndAuthenticateWithToken(kSocketToken, kEvents);
    ASSERT_TRUE(panel.waitForAuthentications(connection + 1));
    EXPECT_EQ(panel.authentications().last().value("disconnectTime"), "1234567890");
}

TEST_F(PanelConnectionTest, NothingIsSentBeforeTheServerAcceptsTheAuthentication)
{
    // In Hold mode the panel leaves the authentication unanswered until answerAuthentication is
    // called.
    panel.setAuthMode(FakePanelServer::AuthMode::Hold);
    auto m = manager(panel.url(QStringLiteral("7")));
    // Text sent before any open is dropped.
    m->send(QStringLiteral("before open"));
    m->openAndAuthenticateWithToken(kSocketToken, kEvents);
    ASSERT_TRUE(panel.waitForAuthentications(1));
    ASSERT_EVENTUALLY(m->isConnected(), true, kSocketWait);
    QWebSocket *ws = SocketAccess::webSocket(m.get());
    QList<QByteArray> pongs;
    // Pongs come back on the same connection, so they show whether and when a ping was sent.
    QObject::connect(ws, &QWebSocket::pong, ws, [&](quint64, const QByteArray &payload) { pongs << payload; });

    m->send(QStringLiteral("too early"));
    // Fired while unauthenticated, this heartbeat must send no ping.
    SocketAccess::fireHeartbeat(m.get()); // no ping while unauthenticated
    EXPECT_FALSE(m->isAuthenticated());

    ASSERT_TRUE(panel.answerAuthentication(true));
    ASSERT_EVENTUALLY(m->isAuthenticated(), true, kSocketWait);
    m->send(QStringLiteral("in time"));
    SocketAccess::fireHeartbeat(m.get());
    ASSERT_TRUE(panel.waitForFrames(2));
    // Frames and pongs keep their order on one connection: anything sent early would have come first.
    ASSERT_EVENTUALLY(pongs.isEmpty(), false, kSocketWait);
    drainEvents();
    // Exactly one pong, so the earlier heartbeat sent nothing.
    EXPECT_EQ(pongs, QList<QByteArray>{QByteArray("\r\n")}) << "one ping, after the authentication, CR LF";
    const auto frames = panel.frames();
    ASSERT_EQ(frames.size(), 2);
    EXPECT_EQ(frames[0].json().value("cmd"), "appAuth");
    EXPECT_EQ(frames[1].text, "in time");
}

TEST_F(PanelConnectionTest, CommandsBeforeTheAuthenticationAreNotAnnounced)
{
    panel.setAuthMode(FakePanelServer::AuthMode::Hold);
    auto m = manager(panel.url(QStringLiteral("7")));
    m->openAndAuthenticateWithToken(kSocketToken, kEvents);
    ASSERT_TRUE(panel.waitForAuthentications(1));

    // A reload that arrives before the server accepts the authentication is announced only as a
    // message.
    ASSERT_TRUE(panel.sendReload("AppLogoutWipe", "x"));
    ASSERT_EVENTUALLY(notes.count(kMessage), 1, kSocketWait);
    drainEvents();
    EXPECT_EQ(notes.names(), (QStringList{kOpen, kMessage})) << "received, but not acted on";

    ASSERT_TRUE(panel.answerAuthentication(true, QJsonArray{QJsonObject{{"AppLogout", "D-1"}}}));
    ASSERT_TRUE(panel.sendReload("Phonebook", "1"));
    ASSERT_EVENTUALLY(notes.count(kCommand), 2, kSocketWait);
    // The early reload stays a bare message even after the authentication; only the accepted
    // reply's commands and later reloads become command notifications.
    EXPECT_EQ(notes.names(), (QStringList{kOpen, kMessage, kMessage, kAuth, kCommand, kMessage, kCommand}));
    const auto announced = notes.named(kCommand);
    EXPECT_EQ(commands(announced[0].userInfo), (QJsonArray{QJsonObject{{"AppLogout", "D-1"}}}));
    EXPECT_EQ(commands(announced[1].userInfo), (QJsonArray{QJsonObject{{"Phonebook", "1"}}}));
}

TEST_F(PanelConnectionTest, ARefusedAuthenticationStaysSilent)
{
    // The manager sends kSocketToken, so this panel refuses the authentication.
    panel.setExpectedToken(QStringLiteral("another token"));
    panel.setAuthenticationCommands(QJsonArray{QJsonObject{{"Phonebook", "1"}}});
    auto m = manager(panel.url(QStringLiteral("7")));
    m->openAndAuthenticateWithToken(kSocketToken, kEvents);
    // The refusal reply is still announced as a message.
    ASSERT_EVENTUALLY(notes.count(kMessage), 1, kSocketWait);
    ASSERT_TRUE(panel.sendReload("AppLogoutWipe", "x"));
    ASSERT_EVENTUALLY(notes.count(kMessage), 2, kSocketWait);
    m->send(QStringLiteral("dropped"));
    SocketAccess::fireHeartbeat(m.get());
    drainEvents();
    EXPECT_TRUE(m->isConnected()) << "the connection stays open";
    EXPECT_FALSE(m->isAuthenticated());
    EXPECT_EQ(notes.names(), (QStringList{kOpen, kMessage, kMessage}));
    // Only the authentication frame arrived: the refused manager dropped the text and sent no
    // ping.
    EXPECT_EQ(panel.frames().size(), 1);
}

TEST_F(PanelConnectionTest, AServerRestartBringsTheConnectionBack)
{
    auto m = signedIn(fastReconnect());
    // The port is kept so the server can restart where the manager keeps retrying.
    const quint16 port = panel.port();
    const QString firstUuid = panel.authentications().first().value("uuid").toString();

    panel.stop(); // closes cleanly, then listens no more
    ASSERT_EVENTUALLY(m->isConnected(), false, kSocketWait);
    EXPECT_FALSE(m->isAuthenticated());
    // Losing the connection stores a disconnect timestamp, as close does.
    EXPECT_FALSE(StandardDefaults().string(QVXWebSocketManager::kDisconnectTimestampKey).isEmpty());
    tarnel::test::nothingHappensFor(100,
                                    "not a wait: a few reconnections are refused meanwhile, while the server is down",
                                    [&] { return !m->isConnected() && !m->isAuthenticated(); });
    ASSERT_TRUE(panel.start(port));
    ASSERT_TRUE(authenticatedAgain(m.get(), 2, notes));
    // One open connection: the refused retries left no extra connections behind.
    EXPECT_EQ(panel.openConnections(), 1);
    EXPECT_EQ(panel.authentications().last().value("token"), kSocketToken);
    EXPECT_NE(panel.authentications().last().value("uuid").toString(), firstUuid) << "a fresh uuid per authentication";
    // The reconnection leaves exactly one heartbeat timer running.
    EXPECT_EQ(SocketAccess::runningHeartbeatTimers(m.get()), 1);
}

TEST_F(PanelConnectionTest, ACleanCloseByTheServerIsNotAFailureButComesBack)
{
    auto m = signedIn();
    panel.closeConnections(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("maintenance"));
    // With hand-driven timings the reconnection stays pending until the test fires it.
    ASSERT_EVENTUALLY(SocketAccess::reconnectScheduled(m.get()), true, kSocketWait);
    EXPECT_FALSE(m->isAuthenticated());
    EXPECT_EQ(notes.count(kFail), 0) << "a closing handshake is no failure";
    // The heartbeat timer stops while the connection is down.
    EXPECT_EQ(SocketAccess::runningHeartbeatTimers(m.get()), 0);
    // fireReconnect is true only when a reconnection was pending.
    ASSERT_TRUE(SocketAccess::fireReconnect(m.get()));
    ASSERT_TRUE(authenticatedAgain(m.get(), 2, notes));
    // connectionCount is cumulative: the first connection and the reconnection.
    EXPECT_EQ(panel.connectionCount(), 2);
}

TEST_F(PanelConnectionTest, AnAbruptDropIsOneFailureAndComesBack)
{
    auto m = signedIn();
    panel.dropConnections();
    ASSERT_EVENTUALLY(notes.count(kFail), 1, kSocketWait);
    EXPECT_FALSE(m->isAuthenticated());
    EXPECT_TRUE(SocketAccess::reconnectScheduled(m.get()));
    EXPECT_EQ(notes.named(kFail).first().object.value<QVXWebSocketManager *>(), m.get());
    // An error followed by the socket's close must produce one failure, not two.
    tarnel::test::nothingHappensFor(100, "No second failure is announced for the close that follows the error",
                                    [&] { return notes.count(kFail) == 1; });
    EXPECT_EQ(notes.count(kFail), 1) << "the error and the close after it are one event";

    ASSERT_TRUE(SocketAccess::fireReconnect(m.get()));
    ASSERT_TRUE(authenticatedAgain(m.get(), 2, notes));
    EXPECT_EQ(notes.count(kFail), 1);
}

TEST_F(PanelConnectionTest, AMessageBeyondTheSizeLimitClosesTheConnectionUnread)
{
    // The 64 KiB limit is stored before signedIn so that the new socket uses it.
    const int limit = 64 * 1024;
    ASSERT_TRUE(StandardDefaults().setInteger(net::kLargestPanelMessageKey, limit));
    auto m = signedIn();
    const int before = notes.count(kMessage);
    // A meet-me event of exactly n bytes.
    auto event = [](int n) {
        const QString head = QStringLiteral(R"({"Event":"MeetmeJoin","Meetme":")");
        return head + QString(n - head.size() - 2, QLatin1Char('6')) + QStringLiteral("\"}");
    };
    ASSERT_TRUE(panel.sendText(event(limit)));
    ASSERT_EVENTUALLY(notes.count(kMessage), before + 1, kSocketWait);
    // A message of exactly the limit is delivered whole.
    EXPECT_EQ(notes.named(kMessage).last().object.toString().size(), limit);

    // One byte over the limit closes the connection without announcing the message.
    ASSERT_TRUE(panel.sendText(event(limit + 1)));
    ASSERT_EVENTUALLY(SocketAccess::reconnectScheduled(m.get()), true, kSocketWait);
    EXPECT_FALSE(m->isAuthenticated());
    EXPECT_EQ(notes.count(kMessage), before + 1) << "the message is never announced";

    ASSERT_TRUE(SocketAccess::fireReconnect(m.get()));
    ASSERT_TRUE(authenticatedAgain(m.get(), 2, notes));
    ASSERT_TRUE(panel.sendMeetMeEvent("6000", "MeetmeLeave"));
    // After the reconnection, messages flow again.
    ASSERT_EVENTUALLY(notes.named(kMessage).last().object.toString().contains("MeetmeLeave"), true, kSocketWait);
}

TEST_F(PanelConnectionTest, WithoutASettingTheMessageLimitIsTheDefault)
{
    auto m = signedIn();
    // Without a stored limit, the socket gets the library's default maximum.
    EXPECT_EQ(SocketAccess::webSocket(m.get())->maxAllowedIncomingMessageSize(),
              quint64(net::kLargestPanelMessageDefault));
}

TEST_F(PanelConnectionTest, EveryRefusedAttemptIsExactlyOneFailure)
{
    // A refused connection reports its state change before its error; still one failure per attempt.
    auto m = manager(QUrl(QStringLiteral("wss://127.0.0.1:%1/las-7-12122/").arg(freePort())));
    m->openAndAuthenticateWithToken(kSocketToken, kEvents);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_EVENTUALLY(notes.count(kFail), attempt, kSocketWait);
        tarnel::test::nothingHappensFor(50, "No second failure and no open follow meanwhile",
                                        [&] { return notes.count(kFail) == attempt && notes.count(kOpen) == 0; });
        EXPECT_EQ(notes.count(kFail), attempt);
        EXPECT_EQ(notes.count(kOpen), 0);
        // The network is reachable, so each failure leaves a reconnection pending for the test to
        // fire.
        ASSERT_TRUE(SocketAccess::fireReconnect(m.get())) << "reachable: a reconnection waits";
    }
}

TEST_F(PanelConnectionTest, AFailureWhileUnreachableWaitsForTheNetwork)
{
    auto m = signedIn();
    // NotDetermined leaves the open connection alone; only a drop while not reachable holds back
    // the reconnection.
    network.setStatus(ReachabilityStatus::NotDetermined); // not known to be reachable: nothing changes yet
    drainEvents();
    EXPECT_TRUE(m->isConnected());
    panel.dropConnections();
    ASSERT_EVENTUALLY(notes.count(kFail), 1, kSocketWait);
    EXPECT_FALSE(SocketAccess::reconnectScheduled(m.get())) << "no reconnection while the network is not reachable";

    network.setStatus(ReachabilityStatus::ReachableViaWWAN);
    // The reachable report reopens the connection without the test firing any reconnection.
    ASSERT_TRUE(authenticatedAgain(m.get(), 2, notes)) << "the reachable report reopens it";
    EXPECT_EQ(panel.connectionCount(), 2);
}

TEST_F(PanelConnectionTest, AnUnreachableNetworkClosesAndAReachableOneReopens)
{
    auto m = signedIn();
    // NotReachable makes the manager close the connection itself: no failure is announced and no
    // reconnection is scheduled.
    network.setStatus(ReachabilityStatus::NotReachable);
    ASSERT_TRUE(panel.waitForOpenConnections(0));
    ASSERT_EVENTUALLY(!m->isConnected() && !m->isAuthenticated(), true, kSocketWait);
    drainEvents();
    EXPECT_FALSE(SocketAccess::reconnectScheduled(m.get())) << "we closed it ourselves";
    EXPECT_EQ(notes.count(kFail), 0);
    EXPECT_EQ(SocketAccess::runningHeartbeatTimers(m.get()), 0);

    network.setStatus(ReachabilityStatus::ReachableViaWiFi);
    ASSERT_TRUE(authenticatedAgain(m.get(), 2, notes));
    EXPECT_EQ(panel.connectionCount(), 2);
}

TEST_F(PanelConnectionTest, ExactlyOneHeartbeatTimerAfterAnySequenceOfReconnects)
{
    auto m = signedIn();
    ASSERT_EQ(SocketAccess::runningHeartbeatTimers(m.get()), 1);
    int authentications = 1;
    // Each call expects one more authentication and a single open connection, so leftover
    // connections from earlier steps would fail it.
    const auto settled = [&] {
        ++authentications;
        return authenticatedAgain(m.get(), authentications, notes) && panel.waitForOpenConnections(1);
    };

    // Switching while connected reconnects at once to the new URL.
    m->switchToWebSocketURL(panel.url()); // while connected
    ASSERT_TRUE(settled());
    EXPECT_EQ(panel.requestPath(0), "/sockjs/websocket");
    EXPECT_EQ(SocketAccess::runningHeartbeatTimers(m.get()), 1);

    // Opening again over a live connection must not add a second heartbeat timer.
    m->openAndAuthenticateWithToken(kSocketToken, kEvents); // a second open over a live connection
    ASSERT_TRUE(settled());
    EXPECT_EQ(SocketAccess::runningHeartbeatTimers(m.get()), 1);

    panel.dropConnections();
    ASSERT_EVENTUALLY(SocketAccess::reconnectScheduled(m.get()), true, kSocketWait);
    // A switch while a reconnection is pending cancels it and connects to the new URL at once.
    m->switchToWebSocketURL(panel.url(QStringLiteral("7"))); // while a reconnection is pending
    EXPECT_FALSE(SocketAccess::reconnectScheduled(m.get())) << "the switch made the pending reconnection pointless";
    ASSERT_TRUE(settled());
    EXPECT_EQ(SocketAccess::runningHeartbeatTimers(m.get()), 1);

    // Two switches before the first one has even opened.
    m->switchToWebSocketURL(panel.url());
    m->switchToWebSocketURL(panel.url(QStringLiteral("7")));
    ASSERT_TRUE(settled());
    // The two quick switches end in one connection, one timer and one more authentication.
    tarnel::test::nothingHappensFor(100, "Nothing more opens or authenticates meanwhile", [&] {
        return panel.openConnections() == 1 && SocketAccess::runningHeartbeatTimers(m.get()) == 1
            && notes.count(kAuth) == authentications;
    });
    EXPECT_EQ(panel.openConnections(), 1);
    EXPECT_EQ(SocketAccess::runningHeartbeatTimers(m.get()), 1);
    EXPECT_EQ(notes.count(kAuth), authentications);

    // The heartbeat pings the connection in use.
    QWebSocket *ws = SocketAccess::webSocket(m.get());
    int pongs = 0;
    QObject::connect(ws, &QWebSocket::pong, ws, [&] { ++pongs; });
    SocketAccess::fireHeartbeat(m.get());
    ASSERT_EVENTUALLY(pongs, 1, kSocketWait);
}

TEST_F(PanelConnectionTest, TheHeartbeatTimerPingsWhileAuthenticated)
{
    WebSocketTimings t = handDrivenSocket();
    t.heartbeatInterval = 20ms;
    auto m = signedIn(t);
    QWebSocket *ws = SocketAccess::webSocket(m.get());
    QList<QByteArray> payloads;
    QObject::connect(ws, &QWebSocket::pong, ws, [&](quint64, const QByteArray &p) { payloads << p; });
    // At least two pongs show that the timer keeps repeating, not just firing once.
    ASSERT_EVENTUALLY(payloads.size(), testing::Ge(2), kSocketWait);
    EXPECT_EQ(payloads.first(), QByteArray("\r\n"));
}

TEST_F(PanelConnectionTest, SwitchingToTheSameUrlOrBeforeOpeningOnlyRemembers)
{
    auto m = manager(panel.url(QStringLiteral("7")));
    // Before any open, a switch only records the URL.
    m->switchToWebSocketURL(panel.url());
    EXPECT_EQ(m->currentWebSocketURL(), panel.url());
    tarnel::test::nothingHappensFor(50, "Nothing connects meanwhile", [&] { return panel.connectionCount() == 0; });
    EXPECT_EQ(panel.connectionCount(), 0) << "a fail-over never opens a connection nobody asked for";

    m->openAndAuthenticateWithToken(kSocketToken, kEvents);
    ASSERT_EVENTUALLY(m->isAuthenticated(), true, kSocketWait);
    EXPECT_EQ(panel.requestPath(1), "/sockjs/websocket");
    // Switching to the URL already in use, or to an empty QUrl, leaves the connection and the
    // recorded URL unchanged.
    m->switchToWebSocketURL(panel.url());
    m->switchToWebSocketURL(QUrl());
    tarnel::test::nothingHappensFor(50, "Nothing reconnects meanwhile", [&] {
        return panel.connectionCount() == 1 && m->isAuthenticated() && m->currentWebSocketURL() == panel.url();
    });
    EXPECT_EQ(panel.connectionCount(), 1);
    EXPECT_TRUE(m->isAuthenticated());
    EXPECT_EQ(m->currentWebSocketURL(), panel.url());
}

TEST_F(PanelConnectionTest, NoReconnectionAfterClose)
{
    auto m = signedIn(fastReconnect());
    // Cleared so that the later check can require that no notification at all follows the close.
    notes.clear();
    m->close();
    EXPECT_FALSE(m->isConnected());
    EXPECT_FALSE(m->isAuthenticated());
    EXPECT_FALSE(StandardDefaults().string(QVXWebSocketManager::kDisconnectTimestampKey).isEmpty());
    ASSERT_TRUE(panel.waitForOpenConnections(0)) << "closed with a closing handshake";

    // Nothing brings it back: not the network, not a fail-over, not a server that comes and goes.
    network.setStatus(ReachabilityStatus::NotReachable);
    network.setStatus(ReachabilityStatus::ReachableViaWiFi);
    m->switchToWebSocketURL(panel.url());
    m->send(QStringLiteral("after close"));
    SocketAccess::fireHeartbeat(m.get());
    // 200 ms is ten of the 20 ms reconnection delays, which is plenty of time for a reconnection
    // that should never come.
    tarnel::test::nothingHappensFor(200, "many reconnection delays pass: no reconnection comes", [&] {
        return panel.connectionCount() == 1 && !SocketAccess::reconnectScheduled(m.get())
            && SocketAccess::runningHeartbeatTimers(m.get()) == 0 && notes.entries.isEmpty()
            && panel.frames().size() == 1;
    });
    EXPECT_EQ(panel.connectionCount(), 1);
    EXPECT_FALSE(SocketAccess::reconnectScheduled(m.get()));
    EXPECT_EQ(SocketAccess::runningHeartbeatTimers(m.get()), 0);
    EXPECT_TRUE(notes.entries.isEmpty());
    EXPECT_EQ(panel.frames().size(), 1);
}

TEST_F(PanelConnectionTest, CloseCancelsAPendingReconnection)
{
    auto m = signedIn();
    panel.dropConnections();
    ASSERT_EVENTUALLY(SocketAccess::reconnectScheduled(m.get()), true, kSocketWait);
    m->close();
    EXPECT_FALSE(SocketAccess::reconnectScheduled(m.get()));
    // false: nothing is pending after the close.
    EXPECT_FALSE(SocketAccess::fireReconnect(m.get()));
    network.setStatus(ReachabilityStatus::NotReachable);
    network.setStatus(ReachabilityStatus::ReachableViaWiFi);
    tarnel::test::nothingHappensFor(100, "No reconnection comes of the network's return",
                                    [&] { return panel.connectionCount() == 1; });
    EXPECT_EQ(panel.connectionCount(), 1);

    // A new open starts it all again.
    m->openAndAuthenticateWithToken(kSocketToken, kEvents);
    ASSERT_TRUE(authenticatedAgain(m.get(), 2, notes));
    EXPECT_EQ(SocketAccess::runningHeartbeatTimers(m.get()), 1);
}

TEST_F(PanelConnectionTest, AnUntrustedCertificateIsRefused)
{
    const tarnel::test::TestCertificateAuthority stranger(QStringLiteral("Unknown CA"));
    // The impostor's certificate comes from an authority that SetUp never trusted.
    FakePanelServer impostor(stranger);
    ASSERT_TRUE(impostor.start());
    auto m = manager(impostor.url(QStringLiteral("7")));
    m->openAndAuthenticateWithToken(kSocketToken, kEvents);
    ASSERT_EVENTUALLY(notes.count(kFail), 1, kSocketWait);
    tarnel::test::nothingHappensFor(50, "Nothing more happens: no open, no connection to the impostor", [&] {
        return notes.names() == QStringList{kFail} && !m->isConnected() && impostor.connectionCount() == 0
            && impostor.frames().isEmpty();
    });
    EXPECT_EQ(notes.names(), QStringList{kFail});
    EXPECT_FALSE(m->isConnected());
    EXPECT_EQ(impostor.connectionCount(), 0);
    // The TLS handshake fails before any frame, so the authentication carrying the token is never
    // sent.
    EXPECT_TRUE(impostor.frames().isEmpty()) << "the token never reaches a server we cannot verify";
}

TEST_F(PanelConnectionTest, TheTokenAndTheAuthenticationNeverReachTheLog)
{
    std::ostringstream captured;
    // An extra sink captures every log line, and the trace level makes sure nothing is filtered
    // out.
    logging::addSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
    const auto oldLevel = logging::sharedLogger().level();
    logging::setLevel(spdlog::level::trace);
    {
        auto m = signedIn();
        m->send(QStringLiteral("visible text"));
        panel.sendReload("Phonebook", "1");
        waitUntil([&] { return notes.count(kCommand) == 1; }, kSocketWait);
        panel.dropConnections();
        waitUntil([&] { return notes.count(kFail) == 1; }, kSocketWait);
        SocketAccess::fireReconnect(m.get());
        authenticatedAgain(m.get(), 2, notes);
        m->close();
    }
    logging::setLevel(oldLevel);
    // Restoring replaces every sink, the capture included, with a single stderr sink.
    logging::setSinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
    const std::string text = captured.str();
    // The sent text is logged, which shows that the capture works and that the checks below are
    // meaningful.
    EXPECT_NE(text.find("send to websocket: visible text"), std::string::npos) << "the capture works";
    EXPECT_EQ(text.find(kSocketToken.toStdString()), std::string::npos);
    // No "appAuth" means the authentication frame is never logged, on the first connection or on
    // the reconnection.
    EXPECT_EQ(text.find("appAuth"), std::string::npos);
}

TEST_F(PanelConnectionTest, DestroyingTheManagerEndsEverything)
{
    auto m = signedIn();
    panel.dropConnections();
    ASSERT_EVENTUALLY(SocketAccess::reconnectScheduled(m.get()), true, kSocketWait);
    // The manager is destroyed with a reconnection still pending.
    m.reset();
    network.setStatus(ReachabilityStatus::NotReachable);
    network.setStatus(ReachabilityStatus::ReachableViaWiFi);
    // A later change in reachability must not reach the destroyed manager: no new connection
    // appears.
    tarnel::test::nothingHappensFor(200, "No reconnection comes of the dropped manager's network watch",
                                    [&] { return panel.connectionCount() == 1; });
    EXPECT_EQ(panel.connectionCount(), 1);
}

// The panel connection belongs to the main thread: a call from elsewhere is reported under its tag.
TEST_F(PanelConnectionTest, ACallFromAnotherThreadIsReported)
{
    auto m = manager(panel.url(QStringLiteral("7"))); // never opened: the calls below change nothing
    const QString report = QStringLiteral("[QVXWebSocketManager] isConnected called off the main thread");
    EXPECT_TRUE(test::linesLoggedOffMainThread([&] { EXPECT_FALSE(m->isConnected()); }).contains(report));
    // The same call on the main thread produces no report.
    EXPECT_FALSE(test::linesLoggedOnMainThread([&] { EXPECT_FALSE(m->isConnected()); }).contains(report));
    EXPECT_TRUE(test::linesLoggedOffMainThread([&] {
                    m->send(QStringLiteral("{}"));
                }).contains(QStringLiteral("[QVXWebSocketManager] send called off the main thread")));
    // The calls from another thread opened nothing on the panel.
    EXPECT_EQ(panel.connectionCount(), 0);
}
