// The libstrophe stream on the Qt main loop, against prosody on loopback.
#include "chat/xmpp/StropheTransport.h"
#include "chat/xmpp/StropheWatchdog.h"
#include "chat/xmpp/XmppStream.h"
#include "helpers/RawXmppClient.h"
#include "helpers/XmppTestSupport.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/TlsTrust.h"
#include "support/LogCapture.h"
#include "support/OffMainThread.h"
#include "support/TestCertificates.h"
#include "support/TestKit.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;
using tarnel::xmpp::XmppStream;

static auto *const xmppStreamProsody = testing::AddGlobalTestEnvironment(new ProsodyEnvironment);

namespace {

using XmppStreamTest = ProsodyTest;

// Makes what `make` returns with its stream on a StropheTransport, which `transport` then names; the default
// transport is back before it returns.
template<typename Make> auto onStropheTransport(xmpp::StropheTransport *&transport, Make make) -> decltype(make())
{
    struct Restore {
        xmpp::XmppTransportFactory previous;
        ~Restore() { xmpp::setDefaultXmppTransportFactory(std::move(previous)); }
    };
    const Restore restore{xmpp::setDefaultXmppTransportFactory([&transport]() -> std::unique_ptr<xmpp::XmppTransport> {
        auto made = std::make_unique<xmpp::StropheTransport>();
        transport = made.get();
        return made;
    })};
    return make();
}

TEST_F(XmppStreamTest, ConnectsOverTlsAuthenticatesAndExchangesMessages)
{
    TestClient alice(server().newUser(QStringLiteral("alice")));
    TestClient bob(server().newUser(QStringLiteral("bob")));
    ASSERT_TRUE(alice.connectAndWait()) << alice.recorder().disconnectError.toString().toStdString();
    ASSERT_TRUE(bob.connectAndWait());

    EXPECT_EQ(alice.recorder().events, (QStringList{"connect", "socket", "secure", "auth"}));
    EXPECT_TRUE(alice.stream().isSecure());
    EXPECT_EQ(alice.stream().state(), XmppStream::State::Authenticated);
    ASSERT_TRUE(bob.goOnline());

    alice.sendChat(bob.bare(), QStringLiteral("hello bob"), QStringLiteral("m-1"));
    ASSERT_EVENTUALLY(bob.recorder().countBody(QStringLiteral("hello bob")), 1, kLongWaitMs);
    const chat::MessageStanza got = bob.recorder().received.last();
    EXPECT_EQ(got.elementID(), QStringLiteral("m-1"));
    EXPECT_EQ(got.type(), QStringLiteral("chat"));
    EXPECT_EQ(got.fromJid().bare(), alice.bare());
    EXPECT_EQ(got.element().namespaceUri(), xmpp::kJabberClientNs);

    // Reported sent once written, and acknowledged by the server the way the platform does.
    ASSERT_EVENTUALLY(alice.recorder().hasReceiptFrom(QStringLiteral("serverack"), QStringLiteral("m-1")), true,
                      kLongWaitMs);
    ASSERT_EQ(alice.recorder().sent.size(), 1);
    EXPECT_EQ(alice.recorder().sent.first().elementID(), QStringLiteral("m-1"));
    EXPECT_TRUE(alice.recorder().failed.isEmpty());

    // A reply, with extension elements in a namespace of their own, arrives as sent.
    auto reply = chat::MessageStanza::create(QStringLiteral("chat"), alice.bare(), QStringLiteral("m-2"));
    reply.addBody(QStringLiteral("hi <alice> & \"all\""));
    XmlElement ext(QStringLiteral("view-conversation"), imNamespace());
    ext.addChild(QStringLiteral("target"), QStringLiteral("room@conference.localhost"));
    reply.addChild(ext);
    ASSERT_TRUE(alice.goOnline());
    bob.stream().sendMessage(reply);
    ASSERT_EVENTUALLY(alice.recorder().countBody(QStringLiteral("hi <alice> & \"all\"")), 1, kLongWaitMs);
    chat::MessageStanza back;
    for (const auto &m : alice.recorder().received)
        if (m.elementID() == QStringLiteral("m-2"))
            back = m;
    EXPECT_TRUE(back.isViewConversationMessage());
    EXPECT_EQ(back.viewConversationTarget(), QStringLiteral("room@conference.localhost"));

    alice.stream().disconnect();
    EXPECT_TRUE(alice.stream().isDisconnected());
    ASSERT_EVENTUALLY(alice.recorder().disconnects, 1);
    EXPECT_TRUE(alice.recorder().disconnectError.isNull());
    EXPECT_EQ(alice.recorder().events.mid(4), (QStringList{"told", "disconnect"}));
}

TEST_F(XmppStreamTest, WrongPasswordFailsCleanly)
{
    TestClient carol(server().newUser(QStringLiteral("carol")), QStringLiteral("not-the-password"));
    ASSERT_TRUE(carol.connect());
    ASSERT_EVENTUALLY(carol.recorder().disconnects, 1, kLongWaitMs);
    EXPECT_EQ(carol.recorder().events, (QStringList{"connect", "socket", "secure", "notauth", "disconnect"}));
    EXPECT_EQ(carol.recorder().authError.code, xmpp::kXmppErrorAuthentication);
    EXPECT_EQ(carol.recorder().disconnectError.code, xmpp::kXmppErrorAuthentication);
    EXPECT_TRUE(carol.stream().isDisconnected());
    tarnel::test::nothingHappensFor(300, "Nothing is retried by the stream itself",
                                    [&] { return carol.recorder().disconnects == 1; });
    EXPECT_EQ(carol.recorder().disconnects, 1);
}

TEST_F(XmppStreamTest, CertificatesThatDoNotVerifyAreRefused)
{
    struct Case {
        const char *name;
        bool trustTestCa;
        QString domain;
    };
    const Case cases[] = {
        {"issuer not trusted", false, server().domain()},
        {"certificate for another name", true, server().mismatchedDomain()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StandardDefaults().remove(net::kTrustedCAFileKey);
        if (c.trustTestCa)
            TestCertificateAuthority::shared().trust();
        const QString user = server().newUser(QStringLiteral("dave"), c.domain);
        TestClient dave(user, QString(), c.domain);
        ASSERT_TRUE(dave.connect());
        ASSERT_EVENTUALLY(dave.recorder().disconnects, 1, kLongWaitMs);
        EXPECT_FALSE(dave.recorder().events.contains(QStringLiteral("secure")));
        EXPECT_FALSE(dave.recorder().events.contains(QStringLiteral("auth")));
        EXPECT_EQ(dave.recorder().disconnectError.code, xmpp::kXmppErrorCertificate)
            << dave.recorder().disconnectError.toString().toStdString();
    }
}

TEST_F(XmppStreamTest, ConnectWhileConnectingOrConnectedIsRefused)
{
    TestClient erin(server().newUser(QStringLiteral("erin")));
    ASSERT_TRUE(erin.connect());
    Error error;
    EXPECT_FALSE(erin.stream().connect(erin.password(), 15000, &error));
    EXPECT_EQ(error.code, xmpp::kXmppErrorInvalidState);
    ASSERT_EVENTUALLY(erin.stream().isAuthenticated(), true, kLongWaitMs);
    EXPECT_FALSE(erin.stream().connect(erin.password()));
    EXPECT_EQ(erin.recorder().events.count(QStringLiteral("connect")), 1);

    // Missing parameters are refused before anything starts.
    XmppStream bare;
    EXPECT_FALSE(bare.connect(QStringLiteral("pw"), 15000, &error));
    EXPECT_EQ(error.code, xmpp::kXmppErrorInvalidParameter);
}

TEST_F(XmppStreamTest, MessagesSentWhileDisconnectedFailAndUnclaimedQueriesGetAnError)
{
    TestClient frank(server().newUser(QStringLiteral("frank")));
    frank.sendChat(QStringLiteral("nobody@localhost"), QStringLiteral("too early"), QStringLiteral("early-1"));
    ASSERT_EVENTUALLY(frank.recorder().failed.size(), 1);
    EXPECT_EQ(frank.recorder().failError.code, xmpp::kXmppErrorNotConnected);
    EXPECT_EQ(frank.recorder().failed.first().elementID(), QStringLiteral("early-1"));

    TestClient grace(server().newUser(QStringLiteral("grace")));
    ASSERT_TRUE(frank.connectAndWait());
    ASSERT_TRUE(grace.connectAndWait());
    QString answerType;
    QString condition;
    XmlElement query(QStringLiteral("query"), QStringLiteral("urn:example:unknown"));
    grace.stream().sendIQ(xmpp::makeIQ(QStringLiteral("get"), frank.jid().full(), QString(), query), 20000,
                          [&](const XmlElement &answer, const Error &) {
                              answerType = answer.attribute(u"type");
                              condition = xmpp::stanzaErrorCondition(answer);
                          });
    ASSERT_EVENTUALLY(answerType.isEmpty(), false, kLongWaitMs);
    EXPECT_EQ(answerType, QStringLiteral("error"));
    EXPECT_EQ(condition, QStringLiteral("service-unavailable"));
    ASSERT_EQ(frank.recorder().iqs.size(), 1);

    // A claimed query is left to whoever claimed it.
    frank.recorder().claimIQs = true;
    bool answered = false;
    Error timeoutError;
    grace.stream().sendIQ(xmpp::makeIQ(QStringLiteral("get"), frank.jid().full(), QString(), query), 300,
                          [&](const XmlElement &answer, const Error &e) {
                              answered = !answer.isNull();
                              timeoutError = e;
                          });
    ASSERT_EVENTUALLY(bool(timeoutError), true, kLongWaitMs);
    EXPECT_FALSE(answered);
    EXPECT_EQ(timeoutError.code, xmpp::kXmppErrorIqTimeout);
}

// A server that accepts the connection, offers STARTTLS, says "proceed" and then never speaks TLS: libstrophe
// would wait in its handshake for ever; the connect time-out must still end the attempt.
TEST_F(XmppStreamTest, ConnectTimeOutEndsAnAttemptStuckAnywhere)
{
    struct Stage {
        const char *name;
        bool answerStream;
    };
    for (const Stage &stage : {Stage{"silent after accept", false}, Stage{"silent in the TLS handshake", true}}) {
        SCOPED_TRACE(stage.name);
        QTcpServer fake;
        ASSERT_TRUE(fake.listen(QHostAddress::LocalHost, 0));
        QList<QTcpSocket *> peers;
        QObject::connect(&fake, &QTcpServer::newConnection, [&] {
            QTcpSocket *s = fake.nextPendingConnection();
            peers << s;
            if (!stage.answerStream)
                return;
            QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
                const QByteArray in = s->readAll();
                if (in.contains("<stream:stream"))
                    s->write("<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                             "xmlns:stream='http://etherx.jabber.org/streams' id='x' from='localhost' version='1.0'>"
                             "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/>"
                             "</starttls></stream:features>");
                if (in.contains("<starttls"))
                    s->write("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
            });
        });
        XmppStream stream;
        StreamRecorder rec;
        stream.addDelegate(&rec);
        stream.setHostName(QStringLiteral("127.0.0.1"));
        stream.setHostPort(fake.serverPort());
        stream.setMyJID(Jid::make(QStringLiteral("henry"), QStringLiteral("localhost"), QStringLiteral("r")));
        const int firedBefore = xmpp::StropheWatchdog::firedCount();
        ASSERT_TRUE(stream.connect(QStringLiteral("pw"), 1500));
        ASSERT_EVENTUALLY(rec.disconnects, 1, kLongWaitMs);
        EXPECT_TRUE(stream.isDisconnected());
        EXPECT_FALSE(rec.events.contains(QStringLiteral("auth")));
        EXPECT_EQ(rec.disconnectError.code, xmpp::kXmppErrorConnectTimeout)
            << rec.disconnectError.toString().toStdString();
        EXPECT_EQ(rec.events.count(QStringLiteral("timeout")), 1);
        if (stage.answerStream) {
            // The main thread was held in the handshake until the watchdog cut the socket.
            EXPECT_GT(xmpp::StropheWatchdog::firedCount(), firedBefore);
        }
        stream.removeDelegate(&rec);
        qDeleteAll(peers);
    }
}

TEST_F(XmppStreamTest, AHostThatDoesNotResolveOrRefusesEndsTheAttempt)
{
    struct Case {
        const char *name;
        QString host;
        quint16 port;
        int code;
    };
    const Case cases[] = {
        {"unknown host", QStringLiteral("no-such-host.invalid"), 5222, xmpp::kXmppErrorHostLookup},
        {"nothing listens", QStringLiteral("127.0.0.1"), freePort(), xmpp::kXmppErrorSocket},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        XmppStream stream;
        StreamRecorder rec;
        stream.addDelegate(&rec);
        stream.setHostName(c.host);
        stream.setHostPort(c.port);
        stream.setMyJID(Jid::make(QStringLiteral("ivy"), QStringLiteral("localhost"), QStringLiteral("r")));
        ASSERT_TRUE(stream.connect(QStringLiteral("pw")));
        EXPECT_TRUE(stream.isConnecting());
        ASSERT_EVENTUALLY(rec.disconnects, 1, kLongWaitMs);
        EXPECT_EQ(rec.disconnectError.code, c.code) << rec.disconnectError.toString().toStdString();
        stream.removeDelegate(&rec);
    }
}

TEST_F(XmppStreamTest, DeletingTheStreamFromACallbackIsSafe)
{
    struct Deleter : xmpp::XmppStreamDelegate {
        std::unique_ptr<XmppStream> *owner = nullptr;
        void xmppStreamDidAuthenticate(XmppStream *) override { owner->reset(); }
    } deleter;
    const QString user = server().newUser(QStringLiteral("judy"));
    auto stream = std::make_unique<XmppStream>();
    deleter.owner = &stream;
    stream->addDelegate(&deleter);
    stream->setHostName(server().host());
    stream->setHostPort(server().port());
    stream->setMyJID(Jid::make(user, server().domain(), QStringLiteral("r")));
    ASSERT_TRUE(stream->connect(ProsodyServer::passwordOf(user)));
    ASSERT_EVENTUALLY(stream.get(), testing::IsNull(), kLongWaitMs);
    processEventsFor(100);
}

TEST_F(XmppStreamTest, AStanzaNestedTooDeeplyIsDroppedAndTheStreamGoesOn)
{
    TestClient bob(server().newUser(QStringLiteral("bob")));
    ASSERT_TRUE(bob.connectAndWait());
    ASSERT_TRUE(bob.goOnline());
    const QString mallory = server().newUser(QStringLiteral("mallory"));
    LogCapture log;

    // Nested as deep as the server lets one stanza be (its default size limit is 256 KiB), then at the limit
    // of our element type and just beyond it, each followed by an ordinary message.
    auto nested = [&](const char *id, int depth) {
        QByteArray m = "<message type='chat' to='" + bob.bare().toUtf8() + "' id='" + id + "'><body>" + id + "</body>";
        for (int i = 0; i < depth; ++i)
            m += "<x>";
        for (int i = 0; i < depth; ++i)
            m += "</x>";
        return m + "</message>";
    };
    auto plain = [&](const char *id) {
        return "<message type='chat' to='" + bob.bare().toUtf8() + "' id='" + id + "'><body>" + id
            + "</body></message>";
    };
    const int serverLimit = 256 * 1024;
    const int deepest = (serverLimit - int(nested("deepest", 0).size()) - 64) / 7;
    const int atLimit = XmlElement::kMaxDepth - 1; // the message itself is one level
    QString error;
    ASSERT_TRUE(sendRawStanzas(mallory,
                               {nested("deepest", deepest), plain("after-deepest"), nested("at-limit", atLimit),
                                nested("beyond-limit", atLimit + 1), plain("after-beyond")},
                               &error))
        << error.toStdString();

    ASSERT_EVENTUALLY(bob.recorder().countBody(QStringLiteral("after-beyond")), 1, kLongWaitMs);
    EXPECT_EQ(bob.recorder().countBody(QStringLiteral("after-deepest")), 1);
    EXPECT_EQ(bob.recorder().countBody(QStringLiteral("deepest")), 0);
    EXPECT_EQ(bob.recorder().countBody(QStringLiteral("beyond-limit")), 0);
    ASSERT_EQ(bob.recorder().countBody(QStringLiteral("at-limit")), 1);
    XmlElement inner;
    for (const auto &m : bob.recorder().received)
        if (m.body() == QStringLiteral("at-limit"))
            inner = m.element().firstChildNamed(u"x");
    int depth = 1;
    for (; !inner.isNull(); inner = inner.firstChildNamed(u"x"))
        ++depth;
    EXPECT_EQ(depth, XmlElement::kMaxDepth);
    EXPECT_TRUE(bob.stream().isAuthenticated());
    EXPECT_EQ(bob.recorder().disconnects, 0);
    int dropped = 0;
    for (const QString &line : log.lines())
        dropped += line.contains(QLatin1String("nested too deeply"));
    EXPECT_EQ(dropped, 2);
}

// An open stream wakes only for its socket: libstrophe has timers of its own only while a connection is
// negotiated or closes, and only then does the transport run it on a timer.
TEST_F(XmppStreamTest, AnOpenStreamRunsNoTimerAndAClosingOneOnlyUntilItEnds)
{
    xmpp::StropheTransport *transport = nullptr;
    TestClient ivan =
        onStropheTransport(transport, [&] { return TestClient(server().newUser(QStringLiteral("ivan"))); });
    ASSERT_NE(transport, nullptr);
    EXPECT_FALSE(transport->runsLibraryTimer());

    ASSERT_TRUE(ivan.connectAndWait());
    EXPECT_FALSE(transport->runsLibraryTimer());
    ASSERT_TRUE(ivan.goOnline());
    ivan.sendChat(ivan.bare(), QStringLiteral("to myself"), QStringLiteral("self-1"));
    ASSERT_EVENTUALLY(ivan.recorder().countBody(QStringLiteral("to myself")), 1, kLongWaitMs);
    EXPECT_FALSE(transport->runsLibraryTimer());

    // The clean close waits for the server's stream end, with libstrophe's own limit on that wait.
    ivan.stream().disconnect();
    EXPECT_TRUE(transport->runsLibraryTimer());
    ASSERT_EVENTUALLY(transport->runsLibraryTimer(), false, kLongWaitMs);
    EXPECT_TRUE(ivan.recorder().disconnectError.isNull());
}

// The timer only serves libstrophe's own limits: what libstrophe answers of its own while it negotiates (the
// stream restarts after TLS and authentication, the binding) goes out on the input that asked for it, so a
// connection negotiates and talks without a single tick.
TEST_F(XmppStreamTest, NegotiationGoesOnWithoutTheLibraryTimer)
{
    xmpp::StropheTransport *transport = nullptr;
    TestClient judy =
        onStropheTransport(transport, [&] { return TestClient(server().newUser(QStringLiteral("judy"))); });
    ASSERT_NE(transport, nullptr);
    transport->setLibraryTimerIntervalForTesting(3600 * 1000);
    ASSERT_TRUE(judy.connectAndWait());
    EXPECT_TRUE(transport->seesTlsSession());
    ASSERT_TRUE(judy.goOnline());
    judy.sendChat(judy.bare(), QStringLiteral("no tick"), QStringLiteral("tick-1"));
    ASSERT_EVENTUALLY(judy.recorder().countBody(QStringLiteral("no tick")), 1, kLongWaitMs);
}

// A connection let go of while it negotiates leaves no timer running behind it.
TEST_F(XmppStreamTest, AConnectionLetGoOfWhileItNegotiatesLeavesNoTimer)
{
    QTcpServer silent; // accepts, then says nothing: the negotiation never ends on its own
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket *> peers;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] { peers << silent.nextPendingConnection(); });
    xmpp::StropheTransport *transport = nullptr;
    XmppStream stream = onStropheTransport(transport, [] { return XmppStream(); });
    ASSERT_NE(transport, nullptr);
    StreamRecorder rec;
    stream.addDelegate(&rec);
    stream.setHostName(QStringLiteral("127.0.0.1"));
    stream.setHostPort(silent.serverPort());
    stream.setMyJID(Jid::make(QStringLiteral("olga"), QStringLiteral("localhost"), QStringLiteral("r")));
    ASSERT_TRUE(stream.connect(QStringLiteral("pw"), kLongWaitMs));
    ASSERT_EVENTUALLY(rec.events.contains(QStringLiteral("socket")) && !peers.isEmpty(), true, kLongWaitMs);
    EXPECT_TRUE(transport->runsLibraryTimer());

    stream.disconnect();
    EXPECT_FALSE(transport->runsLibraryTimer());
    EXPECT_TRUE(stream.isDisconnected());
    stream.removeDelegate(&rec);
    qDeleteAll(peers);
}

// With no timer in an open stream, input that OpenSSL decrypted but libstrophe did not take yet (invisible to
// the socket's notifier) must be drained by the transport on its own: a burst of stanzas of sizes around
// libstrophe's 4 KiB read and TLS's 16 KiB record, with nothing after it, arrives whole. Also when the
// transport yields to the main loop after every libstrophe turn (by its count of turns or by its clock), so
// that the burst spans many pumps and what a record left inside OpenSSL is owed across them. Both ways of
// telling what OpenSSL holds: asking the TLS session, and (with the session out of sight) the kernel's byte
// counts.
class XmppStreamBurstTest : public ProsodyTest, public testing::WithParamInterface<std::tuple<int, bool>>
{};

TEST_P(XmppStreamBurstTest, ABurstOfStanzasOfEverySizeArrivesWithNothingAfterIt)
{
    xmpp::StropheTransport *transport = nullptr;
    TestClient bob = onStropheTransport(transport, [&] { return TestClient(server().newUser(QStringLiteral("bob"))); });
    ASSERT_NE(transport, nullptr);
    ASSERT_TRUE(bob.connectAndWait());
    ASSERT_TRUE(bob.goOnline());
    const auto [runsPerPump, sessionHidden] = GetParam();
    EXPECT_TRUE(transport->seesTlsSession());
    // A limit of 0 runs stands for a pump whose time is always spent: it yields after every turn by its clock.
    if (runsPerPump == 0)
        transport->setPumpBudget(std::chrono::milliseconds(0));
    else
        transport->setMaxRunsPerPump(runsPerPump);
    transport->setTlsSessionsHiddenForTesting(sessionHidden);
    EXPECT_EQ(transport->seesTlsSession(), !sessionHidden);
    const QString sender = server().newUser(QStringLiteral("trent"));
    // Ending with the biggest, so that the last records are full ones.
    const int sizes[] = {1, 100, 4000, 4096, 4097, 8191, 12000, 16300, 7, 3000, 2, 16384, 16385, 40000, 120000};
    QList<QByteArray> stanzas;
    for (int round = 0; round < 3; ++round)
        for (int size : sizes)
            stanzas << "<message type='chat' to='" + bob.bare().toUtf8() + "' id='burst-"
                    + QByteArray::number(stanzas.size()) + "'><body>" + QByteArray(size, 'b') + "</body></message>";
    QString error;
    ASSERT_TRUE(sendRawStanzas(sender, stanzas, &error)) << error.toStdString();

    auto burstReceived = [&] {
        int n = 0;
        for (const auto &m : bob.recorder().received)
            n += m.elementID().startsWith(QLatin1String("burst-"));
        return n;
    };
    ASSERT_EVENTUALLY(burstReceived(), 45, kLongWaitMs);
    for (int i = 0; i < 45; ++i) {
        const auto &m = bob.recorder().received;
        const auto it = std::find_if(m.begin(), m.end(),
                                     [&](const auto &s) { return s.elementID() == QStringLiteral("burst-%1").arg(i); });
        ASSERT_NE(it, m.end()) << i;
        EXPECT_EQ(it->body().size(), sizes[i % 15]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(RunsPerPump, XmppStreamBurstTest,
                         testing::Combine(testing::Values(64, 1, 2, 0), testing::Bool()));

// What is sent in one turn goes out together: every stanza arrives, in order, and is reported sent on its
// own, also across the size at which a turn's stanzas are handed over early, and also when the stream is
// disconnected in the same turn.
TEST_F(XmppStreamTest, StanzasSentInOneTurnArriveInOrderAndAreEachReportedSent)
{
    TestClient alice(server().newUser(QStringLiteral("alice")));
    TestClient bob(server().newUser(QStringLiteral("bob")));
    ASSERT_TRUE(alice.connectAndWait());
    ASSERT_TRUE(bob.connectAndWait());
    ASSERT_TRUE(bob.goOnline());
    auto ids = [](const QList<chat::MessageStanza> &messages, const QString &prefix) {
        QStringList out;
        for (const auto &m : messages)
            if (m.elementID().startsWith(prefix))
                out << m.elementID();
        return out;
    };
    const int sizes[] = {1, 100, 30000, 40000, 5, 70000, 16384, 2, 65536, 3};
    QStringList expected;
    for (int i = 0; i < int(std::size(sizes)); ++i) {
        expected << QStringLiteral("turn-%1").arg(i);
        alice.sendChat(bob.bare(), QString(sizes[i], QLatin1Char('t')), expected.last());
    }
    ASSERT_EVENTUALLY(ids(bob.recorder().received, QStringLiteral("turn-")).size(), int(std::size(sizes)), kLongWaitMs);
    EXPECT_EQ(ids(bob.recorder().received, QStringLiteral("turn-")), expected);
    for (int i = 0; i < int(std::size(sizes)); ++i)
        EXPECT_EQ(bob.recorder().received.at(i).body().size(), sizes[i]) << i;
    ASSERT_EVENTUALLY(ids(alice.recorder().sent, QStringLiteral("turn-")).size(), int(std::size(sizes)));
    EXPECT_EQ(ids(alice.recorder().sent, QStringLiteral("turn-")), expected);

    QStringList last;
    for (int i = 0; i < 5; ++i) {
        last << QStringLiteral("last-%1").arg(i);
        alice.sendChat(bob.bare(), QStringLiteral("before the end %1").arg(i), last.last());
    }
    alice.stream().disconnect();
    ASSERT_EVENTUALLY(ids(bob.recorder().received, QStringLiteral("last-")).size(), 5, kLongWaitMs);
    EXPECT_EQ(ids(bob.recorder().received, QStringLiteral("last-")), last);
    ASSERT_EVENTUALLY(alice.recorder().disconnects, 1);
    EXPECT_EQ(ids(alice.recorder().sent, QStringLiteral("last-")), last);
    EXPECT_TRUE(alice.recorder().failed.isEmpty());
}

// The stream belongs to the main thread: a call from elsewhere is reported under its tag.
TEST(XmppStreamThreads, ACallFromAnotherThreadIsReported)
{
    XmppStream stream; // no host or JID: connect() refuses before touching anything
    const QString report = QStringLiteral("[XMPPStream] connect called off the main thread");
    EXPECT_TRUE(
        linesLoggedOffMainThread([&] { EXPECT_FALSE(stream.connect(QStringLiteral("secret"))); }).contains(report));
    EXPECT_FALSE(
        linesLoggedOnMainThread([&] { EXPECT_FALSE(stream.connect(QStringLiteral("secret"))); }).contains(report));
}

} // namespace
