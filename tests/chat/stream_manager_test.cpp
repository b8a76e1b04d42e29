// Without a server: the resend module's bookkeeping, the stream manager's set-up, resend decision and own
// presence, the connection-alive record and the background-task counter.
#include "account/QVXUserProfile.h"
#include "chat/ChatStanzas.h"
#include "chat/QVChatStreamManager.h"
#include "chat/QVConnectionTimer.h"
#include "chat/XMPPBackgroundTaskManager.h"
#include "chat/XMPPResendManager.h"
#include "foundation/Console.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "support/TestKit.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace tarnel::chat;
using namespace tarnel;
using namespace tarnel::test;
using tarnel::chat::MessageStanza;

namespace {

// Builds a message stanza with the given type, addressee and id, plus a fixed body, so the resend
// module sees a message with content. Tests vary only the type, the recipient and the id.
MessageStanza message(const QString &type, const QString &to, const QString &id)
{
    auto m = MessageStanza::create(type, to, id);
    m.addBody(QStringLiteral("text"));
    return m;
}

// Turns m into the copy addressed to our own account (ownBare), passing the original recipient's
// bare JID along. The resend module keeps such copies in a table apart from the messages
// themselves.
MessageStanza outgoingCopy(const MessageStanza &m, const QString &ownBare)
{
    return chat::ownAccountCopy(m, ownBare, m.toJid().bare());
}

// Builds an acknowledgement: a typeless stanza to our device carrying a received element in the
// receipts namespace, whose id names the acknowledged message. Only the from address varies, and
// that is what the resend and background-task modules judge.
MessageStanza ack(const QString &from, const QString &id)
{
    auto a = MessageStanza::create(QString(), QStringLiteral("me@site.example/dev"));
    a.setFrom(from);
    XmlElement received(QStringLiteral("received"), chat::kReceiptsNamespace);
    received.setAttribute(QStringLiteral("id"), id);
    a.addChild(received);
    return a;
}

// Captures every console line into printed, so tests can check what the resend module logs. The
// hook is reset in TearDown so that later tests print normally again.
class ResendTest : public testing::Test
{
protected:
    void SetUp() override
    {
        console::setOutputForTesting([this](const QString &line) { printed << line; });
    }
    void TearDown() override { console::setOutputForTesting({}); }

    // What the module does just before the stream sends, and just after it received.
    void willSend(const MessageStanza &m) { resend.xmppStreamWillSendMessage(nullptr, m); }
    // Feeds a stanza as if it had just been received, with no stream. Acknowledgements reach the
    // module only through this hook in these tests.
    void received(const MessageStanza &m) { resend.xmppStreamWillReceiveMessage(nullptr, m); }
    // Returns the ids the module has written to the user defaults. This list can differ from what
    // it tracks in memory, as the write-window test shows.
    QStringList stored() { return resend.resendingMessagesIdInUserDefaults(); }

    // Each test gets a fresh module. Stored ids live in the shared user defaults, though, so tests
    // remove or clear what they leave behind.
    XMPPResendManager resend;
    QStringList printed;
};

TEST_F(ResendTest, AcknowledgementsCountOnlyFromServerAckOfTheRecipientsDomain)
{
    struct Case {
        const char *name;
        QString to;
        QString ackFrom;
        bool ends;
    };
    const Case cases[] = {
        {"serverAck of the recipient's domain", "bob@site.example", "serverAck@site.example", true},
        {"written in capitals", "bob@site.example", "SERVERACK@site.example", true},
        {"bare server ack resource", "bob@site.example", "serverack@site.example/any", true},
        {"another domain", "bob@site.example", "serverAck@other.example", false},
        {"the peer's own receipt", "bob@site.example", "bob@site.example/phone", false},
        {"group message, room domain without conference.", "room@conference.site.example", "serverAck@site.example",
         true},
        {"group message, ack from the room domain itself", "room@conference.site.example",
         "serverAck@conference.site.example", false},
    };
    // Numbers the ids id-1, id-2, … so no case sees an ack or a tracked entry from an earlier one.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QStringLiteral("id-%1").arg(++n);
        // Addresses containing "conference." are sent as groupchat and all others as chat, so room
        // cases use a room message type.
        const auto m =
            message(c.to.contains(QLatin1String("conference.")) ? QStringLiteral("groupchat") : QStringLiteral("chat"),
                    c.to, id);
        willSend(m);
        // ASSERT rather than EXPECT: if the message was never tracked, the check after the ack
        // would pass vacuously whenever ends is true.
        ASSERT_TRUE(resend.isTracking(id));
        received(ack(c.ackFrom, id));
        // Negated because ends means tracking stopped. The stored list is checked separately since
        // memory and defaults could disagree.
        EXPECT_EQ(!resend.isTracking(id), c.ends);
        EXPECT_EQ(!stored().contains(id), c.ends);
    }
}

// The same id can be tracked twice, once in the message table and once in the copy table. A
// repeated send of either adds no second entry.
TEST_F(ResendTest, MessageAndItsOutgoingCopyAreTrackedSideBySide)
{
    const auto m = message(QStringLiteral("chat"), QStringLiteral("bob@site.example"), QStringLiteral("shared"));
    // The copy shares the id "shared" with m, so both tables use the same key.
    const auto copy = outgoingCopy(m, QStringLiteral("me@site.example"));
    willSend(copy);
    willSend(m);
    // Seen again (a resend), neither is scheduled a second time.
    willSend(copy);
    willSend(m);
    EXPECT_TRUE(resend.isTracking(QStringLiteral("shared")));
    EXPECT_TRUE(resend.isTrackingOutgoing(QStringLiteral("shared")));
    // The stored list holds the id once per table, giving two entries, and the repeated sends
    // added none.
    EXPECT_EQ(stored(), (QStringList{"shared", "shared"}));

    // An acknowledgement for an id only the copy table holds is not valid.
    const auto onlyCopy =
        outgoingCopy(message(QStringLiteral("chat"), QStringLiteral("bob@site.example"), QStringLiteral("lonely")),
                     QStringLiteral("me@site.example"));
    // "lonely" exists only in the copy table.
    willSend(onlyCopy);
    received(ack(QStringLiteral("serverAck@site.example"), QStringLiteral("lonely")));
    // The copy stays tracked, and its stored id stays too, as the final list check shows.
    EXPECT_TRUE(resend.isTrackingOutgoing(QStringLiteral("lonely")));

    // The first valid acknowledgement ends the copy, the stored id stays; the second ends the message.
    received(ack(QStringLiteral("serverAck@site.example"), QStringLiteral("shared")));
    EXPECT_FALSE(resend.isTrackingOutgoing(QStringLiteral("shared")));
    EXPECT_TRUE(resend.isTracking(QStringLiteral("shared")));
    EXPECT_TRUE(stored().contains(QStringLiteral("shared")));
    // The same ack again now ends the message entry. Afterwards "shared" is gone from the stored
    // list entirely, and only the copy-only "lonely" remains.
    received(ack(QStringLiteral("serverAck@site.example"), QStringLiteral("shared")));
    EXPECT_FALSE(resend.isTracking(QStringLiteral("shared")));
    EXPECT_EQ(stored(), QStringList{QStringLiteral("lonely")});
}

// A view-conversation marker is ended by its reflection from our own account. Senders that count:
// our other device, our bare JID in any letter case, our server, and an empty from. Senders that
// don't: other users, our name on another domain, a room occupant whose resource imitates our JID,
// and another site's server.
TEST_F(ResendTest, ViewConversationIsTrackedUntilOurOwnAccountReflectsIt)
{
    // A real stream is needed here, unlike the other resend tests, because the reflection's sender
    // is compared with the stream's own JID.
    xmpp::XmppStream stream;
    stream.setMyJID(Jid::make(QStringLiteral("me"), QStringLiteral("site.example"), QStringLiteral("dev")));
    // activate must succeed before sends are tied to this stream. deactivate at the end detaches
    // the module again.
    ASSERT_TRUE(resend.activate(&stream));
    struct Case {
        const char *name;
        QString from;
        bool ends;
    };
    const Case cases[] = {
        {"another user", "bob@site.example/phone", false},
        {"another user's bare JID", "bob@site.example", false},
        {"our name on another site", "me@other.example/dev", false},
        {"a room occupant named like us", "team@conference.site.example/me@site.example/dev", false},
        {"a server of another site", "other.example", false},
        {"our other device", "me@site.example/other-device", true},
        {"our bare JID, other letter case", "Me@Site.example", true},
        {"our server", "site.example", true},
        {"no sender: the server for our account", "", true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QStringLiteral("view-%1").arg(++n);
        const auto marker = chat::viewConversation(QStringLiteral("me@site.example"), id,
                                                   QStringLiteral("bob@site.example"), QStringLiteral("last"), false);
        resend.xmppStreamWillSendMessage(&stream, marker);
        ASSERT_TRUE(resend.isTracking(id));
        // The reflection is the marker itself with only from changed, so its id and content match
        // exactly.
        auto reflection = marker;
        reflection.setFrom(c.from);
        resend.xmppStreamWillReceiveMessage(&stream, reflection);
        EXPECT_EQ(!resend.isTracking(id), c.ends);
        EXPECT_EQ(!stored().contains(id), c.ends);
    }
    resend.deactivate();
}

// What the module prints of a tracked message is its id and kind, never its text.
TEST_F(ResendTest, PrintsIdsNeverTheContent)
{
    // Body and location carry content that must not appear in the log. The coordinates are checked
    // by their leading digits.
    auto m =
        MessageStanza::create(QStringLiteral("chat"), QStringLiteral("bob@site.example"), QStringLiteral("printed-1"));
    m.addBody(QStringLiteral("secret words"));
    m.addLocationWithLatitude(52.123456, 13.654321, false);
    willSend(m);
    ASSERT_TRUE(resend.isTracking(QStringLiteral("printed-1")));
    // For a tracked message, the log carries the id followed by the type in parentheses.
    EXPECT_TRUE(printed.join('\n').contains(QStringLiteral("printed-1 (chat)")));
    // Each captured line is checked on its own rather than the joined text, so a failure prints
    // the offending line.
    for (const QString &line : std::as_const(printed))
        for (const char *secret : {"secret", "52.12", "13.65"})
            EXPECT_FALSE(line.contains(QLatin1String(secret))) << line.toStdString();
}

// A message without an id cannot be tracked, and unscheduling an id never seen changes nothing.
// Both cases only log; the second logs the method name and the id.
TEST_F(ResendTest, UntrackedAndIdlessMessagesOnlyLog)
{
    // No id argument, so the stanza carries no id.
    willSend(MessageStanza::create(QStringLiteral("chat"), QStringLiteral("bob@site.example")));
    EXPECT_EQ(resend.trackedCount(), 0);
    resend.qv_unscheduleMessageWithElementID(QStringLiteral("never-seen"));
    EXPECT_TRUE(stored().isEmpty());
    EXPECT_TRUE(
        printed.contains(QStringLiteral("-[XMPPResendManager qv_unscheduleMessageWithElementID:] : never-seen")));
}

// The stream manager is the resend module's delegate, and its shouldResendMessage decides what is
// tracked. Chat, groupchat and view-conversation are tracked. Plain normal messages and
// receipt-carrying ones are not. A normal message with a kicked child is tracked only from server
// version 4.4 on. The 4.10 case shows versions compare part by part as numbers, since as text
// "4.10" sorts before "4.4".
TEST_F(ResendTest, DelegateDecidesWhatIsTracked)
{
    struct Case {
        const char *name;
        QString version;
        MessageStanza message;
        bool tracked;
    };
    // Builds a normal message whose kicked child, in the IM namespace, names the room.
    auto kicked = [](const QString &id) {
        auto m = MessageStanza::create(QStringLiteral("normal"), QStringLiteral("bob@site.example"), id);
        XmlElement k(QStringLiteral("kicked"), imNamespace());
        k.setText(QStringLiteral("room@conference.site.example"));
        m.addChild(k);
        return m;
    };
    // Reuses ack to get a received element, then makes it a chat message to bob with its own id.
    // That way only the receipt child can exclude it.
    auto withReceipt = [] {
        auto m = ack(QStringLiteral("me@site.example"), QStringLiteral("x"));
        m.setType(QStringLiteral("chat"));
        m.setElementID(QStringLiteral("receipt-1"));
        m.setTo(QStringLiteral("bob@site.example"));
        return m;
    };
    const Case cases[] = {
        {"chat", "4.3", message(QStringLiteral("chat"), QStringLiteral("bob@site.example"), QStringLiteral("c1")),
         true},
        {"groupchat", "4.3",
         message(QStringLiteral("groupchat"), QStringLiteral("r@conference.site.example"), QStringLiteral("g1")), true},
        {"view-conversation", "4.3",
         chat::viewConversation(QStringLiteral("me@site.example"), QStringLiteral("v1"),
                                QStringLiteral("b@site.example"), QStringLiteral("l"), false),
         true},
        {"plain normal", "5.1",
         message(QStringLiteral("normal"), QStringLiteral("bob@site.example"), QStringLiteral("n1")), false},
        {"kicked on 4.3", "4.3", kicked(QStringLiteral("k1")), false},
        {"kicked on 4.4", "4.4", kicked(QStringLiteral("k2")), true},
        {"kicked on 4.10", "4.10", kicked(QStringLiteral("k3")), true},
        {"carries a receipt", "5.1", withReceipt(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh manager per case, so trackedCount starts at 0. The arguments are account,
        // password, domain, host, port and server version.
        QVChatStreamManager manager(QStringLiteral("me"), QStringLiteral("pw"), QStringLiteral("site.example"),
                                    QStringLiteral("127.0.0.1"), 5222, c.version);
        // Asks the delegate directly, then checks that the module, sending the same message,
        // follows that answer.
        EXPECT_EQ(manager.shouldResendMessage(manager.xmppResendManager(), c.message), c.tracked);
        manager.xmppResendManager()->xmppStreamWillSendMessage(nullptr, c.message);
        EXPECT_EQ(manager.xmppResendManager()->trackedCount(), c.tracked ? 1 : 0);
        if (!c.tracked) {
            EXPECT_TRUE(printed.contains(QStringLiteral("delegate returns NO for shouldResendMessage. Return.")));
        }
        // Clears printed and the stored ids so the next case starts empty, since every manager
        // shares the user defaults.
        printed.clear();
        manager.xmppResendManager()->clearResendingMessagesIdInUserDefaults();
    }
}

// Ids are written to the defaults at most once a second; a message acknowledged before its id was written
// leaves nothing behind, and also takes an earlier stored copy of its id with it.
TEST_F(ResendTest, AMessageAcknowledgedBeforeItsIdWasWrittenLeavesNoTrace)
{
    // Seeds the defaults as if an earlier run had stored "earlier" and "again".
    StandardDefaults().setArray(XMPPResendManager::kResendMessagesKey,
                                QVariantList{QStringLiteral("earlier"), QStringLiteral("again")});
    const QString to = QStringLiteral("bob@site.example");
    // All four are sent inside one write window, and "again" duplicates a seeded id.
    for (const char *id : {"quick", "again", "slow", "quick-2"})
        willSend(message(QStringLiteral("chat"), to, QLatin1String(id)));
    // These three are acknowledged before the write, so none of them reaches the defaults. The
    // seeded "again" goes too, leaving "earlier" and the pending "slow".
    for (const char *id : {"quick", "again", "quick-2"})
        received(ack(QStringLiteral("serverAck@site.example"), QLatin1String(id)));
    EXPECT_EQ(stored(), (QStringList{QStringLiteral("earlier"), QStringLiteral("slow")}));
    // Sent and acknowledged again in the next window: the same outcome as the first time.
    willSend(message(QStringLiteral("chat"), to, QStringLiteral("quick")));
    received(ack(QStringLiteral("serverAck@site.example"), QStringLiteral("quick")));
    EXPECT_EQ(stored(), (QStringList{QStringLiteral("earlier"), QStringLiteral("slow")}));
    // "slow" was written, so its acknowledgement removes it from the stored list, leaving only the
    // seeded entry.
    received(ack(QStringLiteral("serverAck@site.example"), QStringLiteral("slow")));
    EXPECT_EQ(stored(), QStringList{QStringLiteral("earlier")});
    // Removes the seeded key so later tests start with no stored list.
    StandardDefaults().remove(XMPPResendManager::kResendMessagesKey);
}

// Stored ids outlive the module. One destroyed with "kept" pending and "acked" acknowledged leaves
// only "kept", and a new module tracks nothing from that list by itself.
TEST_F(ResendTest, StoredIdsSurviveTheModuleAndAreClearedOnRequest)
{
    {
        XMPPResendManager first;
        first.xmppStreamWillSendMessage(
            nullptr, message(QStringLiteral("chat"), QStringLiteral("a@s.example"), QStringLiteral("kept")));
        first.xmppStreamWillSendMessage(
            nullptr, message(QStringLiteral("chat"), QStringLiteral("a@s.example"), QStringLiteral("acked")));
        first.xmppStreamWillReceiveMessage(nullptr,
                                           ack(QStringLiteral("serverAck@s.example"), QStringLiteral("acked")));
        // Deactivation and destruction stop the timers and keep the list.
    }
    // Runs queued events after the first module is gone, so any work it queued is done before the
    // second module reads the list.
    drainEvents();
    XMPPResendManager second;
    EXPECT_EQ(second.resendingMessagesIdInUserDefaults(), QStringList{QStringLiteral("kept")});
    EXPECT_EQ(second.trackedCount(), 0);
    second.clearResendingMessagesIdInUserDefaults();
    EXPECT_TRUE(second.resendingMessagesIdInUserDefaults().isEmpty());
    // Clearing removes the key itself, not just the entries under it.
    EXPECT_FALSE(StandardDefaults().has(XMPPResendManager::kResendMessagesKey));
}

// withUserProfile copies the profile's XMPP username, password, domain, server host and server
// version into the manager without connecting. The port is 5222 when the profile lists no server
// identifiers and 1207 when it lists some, and the stream gets the same port.
TEST(StreamManagerSetUp, TakesTheAccountsXmppValuesAndDoesNotConnect)
{
    struct Case {
        const char *name;
        QStringList serverIds;
        quint16 port;
    };
    for (const Case &c : {Case{"no server identifier", {}, 5222}, Case{"first server identifier", {"7", "9"}, 1207}}) {
        SCOPED_TRACE(c.name);
        QVXUserProfile profile;
        profile.setXmppUsername(QStringLiteral("2001"));
        profile.setXmppPassword(QStringLiteral("xmpp-secret"));
        profile.setXmppDomain(QStringLiteral("site.example"));
        profile.setServer(QStringLiteral("pbx.site.example"));
        profile.setServerVersion(QStringLiteral("5.2"));
        profile.setCmsServerIds(c.serverIds);
        const auto manager = QVChatStreamManager::withUserProfile(profile);
        EXPECT_EQ(manager->xmppAccount(), QStringLiteral("2001"));
        EXPECT_EQ(manager->xmppPassword(), QStringLiteral("xmpp-secret"));
        EXPECT_EQ(manager->xmppDomain(), QStringLiteral("site.example"));
        EXPECT_EQ(manager->xmppHost(), QStringLiteral("pbx.site.example"));
        EXPECT_EQ(manager->port(), c.port);
        EXPECT_EQ(manager->xmppStream()->hostPort(), c.port);
        EXPECT_EQ(manager->serverVersion(), QStringLiteral("5.2"));
        // Right after set-up the state reads 1 and the block list is empty.
        EXPECT_EQ(manager->state(), 1);
        EXPECT_TRUE(manager->blockingInfo().isEmpty());
    }
}

// The block list is the account's on its XMPP domain: a fail-over to another host finds the same record,
// and a record an earlier version kept under the host is taken over once.
TEST(StreamManagerBlockList, KeptPerDomainAndAccountWhateverTheHost)
{
    // The block list lives in the user defaults under a fixed prefix, then the host or domain,
    // then the account name, as hostKey and domainKey show.
    auto &defaults = StandardDefaults();
    const QString hostKey = QStringLiteral("com.corvanta.key.blocking.info.pbx-a.site.example.hal");
    const QString domainKey = QStringLiteral("com.corvanta.key.blocking.info.site.example.hal");
    // Two one-entry maps from a JID to a UTC time, distinct so the test can tell which record was
    // read.
    const QVariantMap older{
        {QStringLiteral("ivan@site.example"), QDateTime::fromSecsSinceEpoch(1000, QTimeZone::utc())}};
    const QVariantMap newer{
        {QStringLiteral("jane@site.example"), QDateTime::fromSecsSinceEpoch(2000, QTimeZone::utc())}};
    // Before the first manager is built, only the host-keyed record exists.
    defaults.setDictionary(hostKey, older);
    // Builds a manager for account hal on site.example; only the host varies.
    auto manager = [](const QString &host) {
        return std::make_unique<QVChatStreamManager>(QStringLiteral("hal"), QStringLiteral("pw"),
                                                     QStringLiteral("site.example"), host, 5222, QStringLiteral("5.2"));
    };
    {
        const auto primary = manager(QStringLiteral("pbx-a.site.example"));
        EXPECT_EQ(primary->blockingInfoUserDefaultsKey(), domainKey);
        EXPECT_EQ(primary->blockingInfo(), older) << "the host's record taken over";
        // Migration deletes the host key, so no later manager can take it over again.
        EXPECT_FALSE(defaults.object(hostKey).isValid()) << "only once";
        EXPECT_EQ(defaults.dictionary(domainKey), older);
    }
    // Saved while on the backup host, found again on the primary (and an older host record stays unused).
    defaults.setDictionary(domainKey, newer);
    defaults.setDictionary(hostKey, older);
    EXPECT_EQ(manager(QStringLiteral("pbx-b.site.example"))->blockingInfo(), newer);
    EXPECT_EQ(manager(QStringLiteral("pbx-a.site.example"))->blockingInfo(), newer);
    // A host named like the domain: one key, nothing to take over.
    defaults.remove(domainKey);
    EXPECT_TRUE(manager(QStringLiteral("site.example"))->blockingInfo().isEmpty());
}

// onlinePresenceDidSend is reported only for a presence from exactly our full JID that is not of
// type unavailable, addressed to us or to no one. Another resource of our account, or another
// user, does not count.
TEST(StreamManagerPresence, OnlyOurOwnAvailablePresenceCountsAsOnline)
{
    // A delegate that counts only onlinePresenceDidSend; every other callback does nothing.
    struct Counter : QVChatStreamManagerDelegate {
        int online = 0;
        void didReceiveMessage(QVChatStreamManager *, const MessageStanza &) override {}
        void didSendMessage(QVChatStreamManager *, const MessageStanza &) override {}
        void didFailToSendMessage(QVChatStreamManager *, const MessageStanza &, const Error &) override {}
        void onlinePresenceDidSend(QVChatStreamManager *) override { ++online; }
        void didDisconnectWithError(QVChatStreamManager *, const Error &) override {}
    } counter;
    QVChatStreamManager manager(QStringLiteral("me"), QStringLiteral("pw"), QStringLiteral("site.example"),
                                QStringLiteral("127.0.0.1"), 5222, QStringLiteral("5.1"));
    manager.setDelegate(&counter);
    const QString own = QStringLiteral("me@site.example/device");
    // Presence senders are judged against the stream's own JID, so it is set before any presence
    // arrives.
    manager.xmppStream()->setMyJID(Jid::parse(own));
    struct Case {
        const char *name;
        QString from, to, type;
        bool online;
    };
    const Case cases[] = {
        {"reflected to us", own, own, QString(), true},
        {"reflected without an addressee", own, QString(), QString(), true},
        {"our own going away", own, own, QStringLiteral("unavailable"), false},
        {"another device of ours", QStringLiteral("me@site.example/phone"), own, QString(), false},
        {"someone else", QStringLiteral("bob@site.example/x"), own, QString(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case so each case expects either 0 or exactly 1.
        counter.online = 0;
        XmlElement presence = xmpp::makePresence(c.type, c.to);
        // makePresence takes the type and the addressee; the sender is added afterwards.
        presence.setAttribute(QStringLiteral("from"), c.from);
        manager.xmppStreamDidReceivePresence(manager.xmppStream(), presence);
        EXPECT_EQ(counter.online, c.online ? 1 : 0);
    }
    // Clears the delegate so the manager no longer points at the local counter.
    manager.setDelegate(nullptr);
}

// The connection timer keeps one user-defaults dictionary per user, holding the last alive time in
// seconds. A user with no record reads as the current time, and a record without the time entry
// reads as 0.
TEST(ConnectionTimer, RecordsTheAliveTimePerUser)
{
    const QString user = QStringLiteral("2001");
    // Seconds since the epoch as a double, the same unit the timer reads back; reads of "now" must
    // not be earlier than this.
    const double before = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    EXPECT_FALSE(QVConnectionTimer::hasTimestampForUser(user));
    EXPECT_GE(QVConnectionTimer::timestampForUser(user), before); // never recorded: now

    QVConnectionTimer::saveTimestamp(1234.5, user);
    EXPECT_TRUE(QVConnectionTimer::hasTimestampForUser(user));
    EXPECT_DOUBLE_EQ(QVConnectionTimer::timestampForUser(user), 1234.5);
    EXPECT_DOUBLE_EQ(QVConnectionTimer::latestTimestampForUser(user), 1234.5);
    // The user name itself is the defaults key, and the dictionary holds only the alive-time
    // entry.
    EXPECT_EQ(StandardDefaults().dictionary(user), (QVariantMap{{QVConnectionTimer::kAliveTimeKey, 1234.5}}));

    // A record without the time reads as 0; an empty user stores nothing and reads as now.
    StandardDefaults().setDictionary(QStringLiteral("2002"), QVariantMap{{QStringLiteral("other"), 1}});
    EXPECT_EQ(QVConnectionTimer::timestampForUser(QStringLiteral("2002")), 0.0);
    EXPECT_FALSE(QVConnectionTimer::hasTimestampForUser(QStringLiteral("2002")));
    // A save for the empty user is ignored, so no record exists under the empty key.
    QVConnectionTimer::saveTimestamp(99.0, QString());
    EXPECT_FALSE(StandardDefaults().has(QString()));
    EXPECT_GE(QVConnectionTimer::timestampForUser(QString()), before);

    // Running, the timer keeps the record current; a second start replaces the first.
    QVConnectionTimer::setIntervalForTesting(20);
    QVConnectionTimer::startTimerForUser(QStringLiteral("2003"));
    // Starting for user replaces the run for 2003, so 2003 never gets a record.
    QVConnectionTimer::startTimerForUser(user);
    // Waits until the timer has overwritten the saved 1234.5 with a time no earlier than before.
    ASSERT_EVENTUALLY(QVConnectionTimer::timestampForUser(user), testing::Ge(before));
    EXPECT_FALSE(QVConnectionTimer::hasTimestampForUser(QStringLiteral("2003")));
    // After stopping, the timer reports that it is not running.
    QVConnectionTimer::stopTimer();
    EXPECT_FALSE(QVConnectionTimer::isRunning());
    QVConnectionTimer::setIntervalForTesting(0);
}

// Per message id, the counter adds one for each send and subtracts one for each server
// acknowledgement. It counts only once a task was begun for that id, by the attachment
// notification or by beginBackgroundTaskForMessageId. An acknowledgement that finds 1 ends the
// entry, which then reads as false; earlier ones push the count down, even below zero.
TEST(BackgroundTaskCounter, CountsSendsAndServerAcknowledgementsOfUploads)
{
    XMPPBackgroundTaskManager counter;
    // Feeds a chat message with the given id through the did-send hook.
    const auto sent = [&](const QString &id) {
        counter.xmppStreamDidSendMessage(nullptr, message(QStringLiteral("chat"), QStringLiteral("b@s.example"), id));
    };
    // Feeds an acknowledgement from the given sender through the did-receive hook.
    const auto acked = [&](const QString &from, const QString &id) {
        counter.xmppStreamDidReceiveMessage(nullptr, ack(from, id));
    };

    // Never started: nothing is counted.
    sent(QStringLiteral("plain"));
    acked(QStringLiteral("serverAck@s.example"), QStringLiteral("plain"));
    EXPECT_FALSE(counter.countForMessageId(QStringLiteral("plain")));

    // Started by the upload notification: 0, 1, then gone.
    NotificationCenter::defaultCenter().post(XMPPBackgroundTaskManager::kAttachmentSelectionNotification,
                                             QStringLiteral("up-1"));
    EXPECT_EQ(counter.countForMessageId(QStringLiteral("up-1")), 0);
    sent(QStringLiteral("up-1"));
    EXPECT_EQ(counter.countForMessageId(QStringLiteral("up-1")), 1);
    acked(QStringLiteral("bob@s.example"), QStringLiteral("up-1")); // the peer's receipt does not count
    EXPECT_EQ(counter.countForMessageId(QStringLiteral("up-1")), 1);
    // The server sender matches in any letter case. The count was 1, so this ends the entry.
    acked(QStringLiteral("SERVERACK@s.example"), QStringLiteral("up-1"));
    EXPECT_FALSE(counter.countForMessageId(QStringLiteral("up-1")));

    // An acknowledgement before any send goes to -1 and the count ends only at the one that finds 1.
    counter.beginBackgroundTaskForMessageId(QStringLiteral("up-2"));
    acked(QStringLiteral("serverAck@s.example"), QStringLiteral("up-2"));
    EXPECT_EQ(counter.countForMessageId(QStringLiteral("up-2")), -1);
    sent(QStringLiteral("up-2"));
    sent(QStringLiteral("up-2"));
    acked(QStringLiteral("serverAck@s.example"), QStringLiteral("up-2"));
    EXPECT_FALSE(counter.countForMessageId(QStringLiteral("up-2")));

    // Starting again resets the count.
    counter.beginBackgroundTaskForMessageId(QStringLiteral("up-3"));
    sent(QStringLiteral("up-3"));
    // Beginning again while the count is 1 sets it back to 0.
    counter.beginBackgroundTaskForMessageId(QStringLiteral("up-3"));
    EXPECT_EQ(counter.countForMessageId(QStringLiteral("up-3")), 0);
    // Ending removes the entry whatever its count.
    counter.endBackgroundTaskForMessageId(QStringLiteral("up-3"));
    EXPECT_FALSE(counter.countForMessageId(QStringLiteral("up-3")));
}

} // namespace
