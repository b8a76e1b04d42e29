// The stream and the modules on it over the tests' recording transport: the exact stanzas they send, what
// they make of unexpected input, and connections that end half-way — what a real server does not let a test
// arrange or see. The end-to-end behaviour over libstrophe and prosody is in the *_itest programs.
#include "chat/QVChatStreamManager.h"
#include "chat/XMPPResendManager.h"
#include "chat/xmpp/XmppBlocking.h"
#include "chat/xmpp/XmppMuc.h"
#include "chat/xmpp/XmppReconnect.h"
#include "chat/xmpp/XmppStream.h"
#include "foundation/Console.h"
#include "foundation/Reachability.h"
#include "helpers/XmppTestSupport.h"
#include "support/FakeXmppTransport.h"
#include "support/QtPrinters.h"
#include "support/TestKit.h"

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;
using namespace tarnel::xmpp;
using tarnel::chat::MessageStanza;
using tarnel::chat::QVChatStreamManager;

namespace {

const Jid kOwn = Jid::make(QStringLiteral("alice"), QStringLiteral("xmpp.example"), QStringLiteral("desk"));

MessageStanza chatMessage(const QString &id)
{
    auto m = MessageStanza::create(QStringLiteral("chat"), QStringLiteral("bob@xmpp.example"), id);
    m.addBody(QStringLiteral("hello"));
    return m;
}

QStringList ids(const QList<MessageStanza> &messages)
{
    QStringList out;
    for (const auto &m : messages)
        out << m.elementID();
    return out;
}

// A stream over a fake transport, with a recorder, ready to connect as alice.
class FakeStreamTest : public testing::Test
{
protected:
    FakeStreamTest()
    {
        auto owned = std::make_unique<FakeXmppTransport>();
        transport = owned.get();
        stream = std::make_unique<XmppStream>(std::move(owned));
        stream->setHostName(QStringLiteral("chat.example"));
        stream->setHostPort(5223);
        stream->setMyJID(kOwn);
        stream->addDelegate(&recorder);
    }
    ~FakeStreamTest() override
    {
        if (stream)
            stream->removeDelegate(&recorder);
    }

    void signIn()
    {
        ASSERT_TRUE(stream->connect(QStringLiteral("pw")));
        transport->signIn();
        ASSERT_TRUE(stream->isAuthenticated());
    }

    // How many times a message with this id went out.
    int messagesSent(const QString &id) const
    {
        int n = 0;
        for (const XmlElement &e : transport->sent())
            n += e.name() == QLatin1String("message") && e.attribute(u"id") == id;
        return n;
    }

    FakeXmppTransport *transport = nullptr;
    std::unique_ptr<XmppStream> stream;
    StreamRecorder recorder;
};

TEST_F(FakeStreamTest, EachConnectionStepMovesTheStateAndIsReportedOnce)
{
    ASSERT_TRUE(stream->connect(QStringLiteral("pw"), 4000));
    EXPECT_EQ(transport->openCount(), 1);
    EXPECT_EQ(transport->lastTarget().hostName, QStringLiteral("chat.example"));
    EXPECT_EQ(transport->lastTarget().port, 5223);
    EXPECT_EQ(transport->lastTarget().jid, kOwn);
    EXPECT_EQ(transport->lastTarget().password, QStringLiteral("pw"));
    EXPECT_TRUE(stream->isConnecting());

    transport->connectSocket(QStringLiteral("192.0.2.7"));
    EXPECT_EQ(stream->state(), XmppStream::State::Negotiating);
    EXPECT_EQ(stream->connectedHost(), QStringLiteral("192.0.2.7"));
    EXPECT_FALSE(stream->isSecure());
    transport->secure();
    EXPECT_EQ(stream->state(), XmppStream::State::Authenticating);
    EXPECT_TRUE(stream->isSecure());
    transport->authenticate();
    EXPECT_EQ(stream->state(), XmppStream::State::Authenticated);
    EXPECT_EQ(recorder.events, (QStringList{"connect", "socket", "secure", "auth"}));
    EXPECT_TRUE(transport->sentNothingMore());

    // Connecting again while connected is refused without touching the transport.
    Error error;
    EXPECT_FALSE(stream->connect(QStringLiteral("pw"), 4000, &error));
    EXPECT_EQ(error.code, kXmppErrorInvalidState);
    EXPECT_EQ(transport->openCount(), 1);
}

// The ways a connection can end before it was authenticated, each told to the listeners the way it is told
// over libstrophe, and each leaving the stream disconnected with the transport's reason.
TEST_F(FakeStreamTest, AConnectionEndingOnTheWayInIsReportedByItsReason)
{
    struct Case {
        const char *name;
        int code;
        QStringList events;
    };
    const Case cases[] = {
        {"refused credentials", kXmppErrorAuthentication, {"connect", "socket", "secure", "notauth", "disconnect"}},
        {"certificate refused", kXmppErrorCertificate, {"connect", "socket", "disconnect"}},
        {"cut at the deadline", kXmppErrorConnectTimeout, {"connect", "socket", "timeout", "disconnect"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        recorder = StreamRecorder();
        ASSERT_TRUE(stream->connect(QStringLiteral("pw")));
        transport->connectSocket();
        if (c.code == kXmppErrorAuthentication)
            transport->secure();
        transport->end(Error(kXmppErrorDomain, c.code, QStringLiteral("why")));
        EXPECT_TRUE(stream->isDisconnected());
        drainEvents();
        EXPECT_EQ(recorder.events, c.events);
        EXPECT_EQ(recorder.disconnectError.code, c.code);
        EXPECT_EQ(recorder.disconnects, 1);
    }
}

// Sent means written: a message handed over is reported sent only once the transport wrote it, and what the
// connection takes with it when it breaks — unwritten messages, a query waiting for its answer — fails with
// the reason of the break.
TEST_F(FakeStreamTest, WhatAConnectionBreakingHalfWayTakesWithItFails)
{
    signIn();
    stream->sendMessage(chatMessage(QStringLiteral("m-1")));
    EXPECT_TRUE(recorder.sent.isEmpty()); // handed over, not written yet
    drainEvents();
    EXPECT_EQ(ids(recorder.sent), QStringList{"m-1"});

    transport->holdWrites(true);
    stream->sendMessage(chatMessage(QStringLiteral("m-2")));
    stream->sendMessage(chatMessage(QStringLiteral("m-3")));
    Error queryError;
    bool answered = false;
    stream->sendIQ(makeIQ(QStringLiteral("get"), QStringLiteral("xmpp.example"), QStringLiteral("q-1"),
                          XmlElement(QStringLiteral("query"), QStringLiteral("jabber:iq:version"))),
                   30000, [&](const XmlElement &answer, const Error &e) {
                       answered = !answer.isNull();
                       queryError = e;
                   });
    drainEvents();
    EXPECT_EQ(ids(recorder.sent), QStringList{"m-1"});
    EXPECT_EQ(transport->unwrittenCount(), 3);
    EXPECT_TRUE(transport->sentNext({
        "<message type='chat' to='bob@xmpp.example' id='m-1'><body>hello</body></message>",
        "<message type='chat' to='bob@xmpp.example' id='m-2'><body>hello</body></message>",
        "<message type='chat' to='bob@xmpp.example' id='m-3'><body>hello</body></message>",
        "<iq to='xmpp.example' type='get' id='q-1'><query xmlns='jabber:iq:version'/></iq>",
    }));

    // The peer resets the connection.
    const Error reset(kXmppErrorDomain, kXmppErrorSocket, QStringLiteral("Connection reset by peer"));
    transport->end(reset);
    EXPECT_TRUE(stream->isDisconnected());
    drainEvents();
    EXPECT_EQ(ids(recorder.sent), QStringList{"m-1"});
    EXPECT_EQ(ids(recorder.failed), (QStringList{"m-2", "m-3"}));
    EXPECT_EQ(recorder.failError, reset);
    EXPECT_FALSE(answered);
    EXPECT_EQ(queryError.code, kXmppErrorDisconnected);
    EXPECT_EQ(recorder.disconnectError, reset);
    EXPECT_EQ(recorder.events.mid(4), QStringList{"disconnect"});

    // Nothing of the old connection reaches the next one.
    ASSERT_TRUE(stream->connect(QStringLiteral("pw")));
    EXPECT_EQ(transport->openCount(), 2);
    transport->holdWrites(false);
    transport->signIn();
    drainEvents();
    EXPECT_EQ(recorder.sent.size() + recorder.failed.size(), 3);
}

// Told to disconnect, the stream lets the transport write what the socket takes before the stream end, and
// reports it sent; what could not be written fails as disconnected.
TEST_F(FakeStreamTest, DisconnectReportsWhatWasWrittenBeforeTheEndAndFailsTheRest)
{
    signIn();
    stream->sendMessage(chatMessage(QStringLiteral("m-1")));
    transport->holdWrites(true);
    stream->sendMessage(chatMessage(QStringLiteral("m-2")));
    stream->disconnect();
    EXPECT_TRUE(stream->isDisconnected());
    EXPECT_EQ(transport->closeCount(), 1);
    EXPECT_FALSE(transport->isOpen());
    drainEvents();
    EXPECT_EQ(ids(recorder.sent), QStringList{"m-1"});
    EXPECT_EQ(ids(recorder.failed), QStringList{"m-2"});
    EXPECT_EQ(recorder.failError.code, kXmppErrorDisconnected);
    EXPECT_TRUE(recorder.disconnectError.isNull());
    EXPECT_EQ(recorder.events.mid(4), (QStringList{"told", "disconnect"}));

    // Disconnected, a message fails at once and nothing reaches the transport.
    stream->sendMessage(chatMessage(QStringLiteral("m-3")));
    drainEvents();
    EXPECT_EQ(ids(recorder.failed), (QStringList{"m-2", "m-3"}));
    EXPECT_EQ(recorder.failError.code, kXmppErrorNotConnected);
    EXPECT_EQ(transport->sent().size(), 2);
}

// Input a server would hardly produce on purpose: answers from the wrong address, queries nobody serves,
// stanzas of no known kind or type. None of it is taken for what it imitates, and the stream goes on.
TEST_F(FakeStreamTest, UnexpectedInputIsNeitherTakenForAnAnswerNorFatal)
{
    signIn();
    recorder.claimIQs = false;
    XmlElement answer;
    stream->sendIQ(makeIQ(QStringLiteral("get"), QStringLiteral("bob@xmpp.example/phone"), QStringLiteral("q-7"),
                          XmlElement(QStringLiteral("query"), QStringLiteral("jabber:iq:last"))),
                   30000, [&](const XmlElement &a, const Error &) { answer = a; });
    ASSERT_TRUE(transport->sentNext(
        {"<iq to='bob@xmpp.example/phone' type='get' id='q-7'><query xmlns='jabber:iq:last'/></iq>"}));

    transport->receiveAll({
        // Someone else answering our query, and an answer without an id.
        "<iq from='mallory@evil.example/x' to='alice@xmpp.example/desk' type='result' id='q-7'/>",
        "<iq from='bob@xmpp.example/phone' type='result'/>",
        // A query of a type that does not exist, an element that is no stanza, a query nobody serves.
        "<iq from='bob@xmpp.example/phone' type='bogus' id='b-1'><query xmlns='jabber:iq:last'/></iq>",
        "<handshake>00</handshake>",
        "<iq from='bob@xmpp.example/phone' type='get' id='v-1'><query xmlns='urn:example:unknown'/></iq>",
    });
    EXPECT_TRUE(answer.isNull());
    EXPECT_EQ(recorder.iqs.size(), 3); // the two stray results and the unserved query; not the bogus type
    EXPECT_TRUE(
        transport->sentNext({"<iq to='bob@xmpp.example/phone' type='error' id='v-1'><error type='cancel'>"
                             "<service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"}));

    // The real answer still ends the query.
    transport->receive("<iq from='bob@xmpp.example/phone' type='result' id='q-7'>"
                       "<query xmlns='jabber:iq:last' seconds='5'/></iq>");
    EXPECT_EQ(answer.firstChild(u"query", u"jabber:iq:last").attribute(u"seconds"), QStringLiteral("5"));
    EXPECT_TRUE(stream->isAuthenticated());
    EXPECT_EQ(recorder.disconnects, 0);
}

struct BlockListRecorder : XmppBlockingDelegate {
    QList<QStringList> lists;
    void xmppBlockingDidReceiveBlockingList(XmppBlocking *, const QStringList &jids) override { lists << jids; }
};

// The blocking module's exchange, stanza by stanza: the list fetched on authentication, a push from our own
// server answered and applied, one from anyone else refused and ignored.
TEST_F(FakeStreamTest, BlockListIsFetchedOnSignInAndPushesAreTakenOnlyFromOurServer)
{
    XmppBlocking blocking;
    BlockListRecorder lists;
    blocking.addDelegate(&lists);
    blocking.activate(stream.get());
    signIn();
    ASSERT_TRUE(transport->sentNext({"<iq type='get' id='*'><blocklist xmlns='urn:xmpp:blocking'/></iq>"}));
    const QString fetchId = transport->lastSent().attribute(u"id");
    transport->receive(QStringLiteral("<iq type='result' id='%1'><blocklist xmlns='urn:xmpp:blocking'>"
                                      "<item jid='spam@xmpp.example'/></blocklist></iq>")
                           .arg(fetchId));
    ASSERT_EQ(lists.lists, (QList<QStringList>{{"spam@xmpp.example"}}));

    transport->receiveAll({
        "<iq from='mallory@evil.example/x' type='set' id='push-1'><unblock xmlns='urn:xmpp:blocking'/></iq>",
        "<iq from='xmpp.example' type='set' id='push-2'><block xmlns='urn:xmpp:blocking'>"
        "<item jid='troll@xmpp.example'/></block></iq>",
    });
    EXPECT_TRUE(transport->sentNext({
        "<iq to='mallory@evil.example/x' type='error' id='push-1'><error type='auth'>"
        "<forbidden xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
        "<iq to='xmpp.example' type='result' id='push-2'/>",
    }));
    EXPECT_EQ(lists.lists.last(), (QStringList{"spam@xmpp.example", "troll@xmpp.example"}));
    EXPECT_EQ(lists.lists.size(), 2);
    blocking.removeDelegate(&lists);
}

// After a connection broke the module tries again; after the server ended the stream because another login
// took our resource it does not, or the two would throw each other out for ever.
TEST_F(FakeStreamTest, ReconnectFollowsABreakButNotAConflict)
{
    ManualReachabilitySource reachability(ReachabilityStatus::ReachableViaWiFi);
    ScopedReachabilityOverride useIt(&reachability);
    XmppReconnect reconnect;
    reconnect.setReconnectDelay(10);
    reconnect.setReconnectTimerInterval(10);
    reconnect.activate(stream.get());

    signIn();
    transport->end(Error(kXmppErrorDomain, kXmppErrorSocket, QStringLiteral("Broken pipe")));
    ASSERT_EVENTUALLY(transport->openCount(), 2);
    EXPECT_TRUE(stream->isConnecting());
    transport->signIn();
    EXPECT_FALSE(reconnect.isReconnecting());

    transport->endWithStreamError(QStringLiteral("conflict"));
    EXPECT_TRUE(stream->isDisconnected());
    tarnel::test::nothingHappensFor(200, "A conflict is not reconnected: nothing more opens", [&] {
        return transport->openCount() == 2 && !reconnect.isReconnecting()
            && recorder.disconnectError.code == kXmppErrorStreamError;
    });
    EXPECT_EQ(transport->openCount(), 2);
    EXPECT_FALSE(reconnect.isReconnecting());
    EXPECT_EQ(recorder.disconnectError.code, kXmppErrorStreamError);
}

// The resend module keeps one timer for all its messages: a message is sent again each interval until its
// acknowledgement, whichever messages around it were acknowledged (the earliest due first among them).
TEST_F(FakeStreamTest, TheResendModuleSendsAgainOnlyWhatIsNotYetAcknowledged)
{
    console::setOutputForTesting([](const QString &) {});
    chat::XMPPResendManager resend;
    resend.setResendInterval(60);
    resend.activate(stream.get());
    signIn();
    auto sends = [&](const QString &id) { return messagesSent(id); };
    auto acknowledge = [&](const QString &id) {
        transport->receive(QStringLiteral("<message from='serverAck@xmpp.example' to='alice@xmpp.example/desk'>"
                                          "<received xmlns='urn:xmpp:receipts' id='%1'/></message>")
                               .arg(id));
    };
    for (const char *id : {"m1", "m2", "m3"})
        stream->sendMessage(chatMessage(QLatin1String(id)));
    EXPECT_EQ(resend.trackedCount(), 3);
    acknowledge(QStringLiteral("m1")); // the one the timer is set for
    acknowledge(QStringLiteral("m3"));
    ASSERT_EVENTUALLY(sends(QStringLiteral("m2")), testing::Ge(3));
    EXPECT_EQ(sends(QStringLiteral("m1")), 1);
    EXPECT_EQ(sends(QStringLiteral("m3")), 1);

    acknowledge(QStringLiteral("m2"));
    const int m2Sends = sends(QStringLiteral("m2"));
    stream->sendMessage(chatMessage(QStringLiteral("m4")));
    ASSERT_EVENTUALLY(sends(QStringLiteral("m4")), testing::Ge(2));
    EXPECT_EQ(sends(QStringLiteral("m2")), m2Sends);
    EXPECT_FALSE(resend.isTracking(QStringLiteral("m2")));
    EXPECT_TRUE(resend.isTracking(QStringLiteral("m4")));

    // Taken off the stream, it sends nothing more and tracks nothing.
    resend.deactivate();
    EXPECT_EQ(resend.trackedCount(), 0);
    console::setOutputForTesting({});
}

// A message scheduled after the interval was shortened is due before the ones scheduled earlier with the longer
// one: it is sent again on its own time, not held behind them.
TEST_F(FakeStreamTest, TheResendModuleKeepsItsScheduleInDueOrderWhenTheIntervalChanges)
{
    console::setOutputForTesting([](const QString &) {});
    chat::XMPPResendManager resend;
    resend.setResendInterval(600000);
    resend.activate(stream.get());
    signIn();
    auto sends = [&](const QString &id) { return messagesSent(id); };
    stream->sendMessage(chatMessage(QStringLiteral("slow")));
    resend.setResendInterval(40);
    stream->sendMessage(chatMessage(QStringLiteral("quick")));
    ASSERT_EVENTUALLY(sends(QStringLiteral("quick")), testing::Ge(3));
    EXPECT_EQ(sends(QStringLiteral("slow")), 1);
    EXPECT_TRUE(resend.isTracking(QStringLiteral("slow")));
    resend.deactivate();
    console::setOutputForTesting({});
}

// The rooms module tells invitations (through the room, or direct) and declines from every other message, as
// the stream delivers them.
TEST_F(FakeStreamTest, TheRoomsModuleTellsInvitationsAndDeclines)
{
    struct Recorder : XmppMucDelegate {
        QStringList heard;
        void xmppMucDidReceiveRoomInvitation(XmppMuc *, const MessageStanza &m) override
        {
            heard << QStringLiteral("invitation ") + m.elementID();
        }
        void xmppMucDidReceiveRoomInvitationDecline(XmppMuc *, const MessageStanza &m) override
        {
            heard << QStringLiteral("decline ") + m.elementID();
        }
    } recorder;
    XmppMuc muc;
    muc.addDelegate(&recorder);
    muc.activate(stream.get());
    signIn();
    const char *const stanzas[] = {
        "<message from='room@conference.xmpp.example' id='i1'><x xmlns='http://jabber.org/protocol/muc#user'>"
        "<invite from='bob@xmpp.example'/></x></message>",
        "<message from='bob@xmpp.example/phone' id='i2'><x xmlns='jabber:x:conference' "
        "jid='room@conference.xmpp.example'/></message>",
        "<message from='room@conference.xmpp.example' id='d1'><x xmlns='http://jabber.org/protocol/muc#user'>"
        "<decline from='bob@xmpp.example'/></x></message>",
        "<message from='bob@xmpp.example/phone' id='p1' type='chat'><body>x</body></message>",
        "<message from='room@conference.xmpp.example' id='p2'><x xmlns='urn:other'><invite/></x></message>",
        "<message from='room@conference.xmpp.example' id='i3'><m:x xmlns:m='http://jabber.org/protocol/muc#user'>"
        "<m:invite from='bob@xmpp.example'/></m:x></message>",
    };
    for (const char *stanza : stanzas)
        transport->receive(QString::fromUtf8(stanza));
    ASSERT_EVENTUALLY(recorder.heard.size(), 4);
    tarnel::test::nothingHappensFor(50, "Nothing more is heard", [&] {
        return recorder.heard == (QStringList{"invitation i1", "invitation i2", "decline d1", "invitation i3"});
    });
    EXPECT_EQ(recorder.heard,
              (QStringList{"invitation i1", "invitation i2", "decline d1", "invitation i3"}));
    muc.removeDelegate(&recorder);
    muc.deactivate();
}

// The stream manager over a fake transport (it makes its stream itself): the order of what it sends on sign-in
// and on the way out, and which subscription requests it answers.
TEST(FakeStreamManager, SignsInAndOutWithItsStanzasInOrder)
{
    ScopedFakeXmppTransports transports;
    QVChatStreamManager manager(QStringLiteral("alice"), QStringLiteral("pw"), QStringLiteral("xmpp.example"),
                                QStringLiteral("chat.example"), 5222, QStringLiteral("5.1"));
    ASSERT_EQ(transports.count(), 1);
    FakeXmppTransport *transport = transports.last();
    ASSERT_TRUE(manager.connect());
    EXPECT_EQ(transport->lastTarget().jid.bare(), QStringLiteral("alice@xmpp.example"));
    transport->signIn();
    // Modules hear the authentication first: the block list query goes out before the presence.
    EXPECT_TRUE(transport->sentNext({
        "<iq type='get' id='*'><blocklist xmlns='urn:xmpp:blocking'/></iq>",
        "<presence/>",
    }));

    transport->receiveAll({
        "<presence from='carol@elsewhere.example' to='alice@xmpp.example' type='subscribe'/>",
        "<presence from='dave@xmpp.example' to='alice@xmpp.example' type='subscribe'/>",
    });
    EXPECT_TRUE(transport->sentNext({"<presence to='dave@xmpp.example' type='subscribed'/>"}));

    manager.disconnect();
    EXPECT_TRUE(transport->sentNext({"<presence type='unavailable'/>"}));
    EXPECT_EQ(transport->closeCount(), 1);
    EXPECT_EQ(manager.state(), 1);
}

} // namespace
