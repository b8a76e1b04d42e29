// The chat stream manager against prosody on loopback: connection, presence, subscriptions, rooms, read
// markers, block list, last activity, resending and host switches.
#include "account/QVXUUID.h"
#include "chat/ChatStanzas.h"
#include "chat/QVChatStreamManager.h"
#include "chat/QVXXmppDomainManager.h"
#include "chat/xmpp/XmppMuc.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "helpers/XmppTestSupport.h"
#include "support/TestCertificates.h"
#include "support/TestKit.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

using namespace tarnel::chat;
using namespace tarnel;
using namespace tarnel::test;
using namespace tarnel::xmpp;
using tarnel::chat::MessageStanza;

// Registers the server environment with gtest during static initialization; the pointer is kept
// only so that the registration runs.
static auto *const streamManagerProsody = testing::AddGlobalTestEnvironment(new ProsodyEnvironment);

namespace {

// Records every delegate callback so that tests can wait on the lists and counters. Each test
// declares it after its manager, so it is destroyed first; that is why tests call
// setDelegate(nullptr) before they return.
struct ManagerRecorder : QVChatStreamManagerDelegate {
    QList<MessageStanza> received, sent, failed;
    QList<Error> disconnects;
    int onlinePresences = 0;
    void didReceiveMessage(QVChatStreamManager *, const MessageStanza &m) override { received << m; }
    void didSendMessage(QVChatStreamManager *, const MessageStanza &m) override { sent << m; }
    void didFailToSendMessage(QVChatStreamManager *, const MessageStanza &m, const Error &) override { failed << m; }
    void onlinePresenceDidSend(QVChatStreamManager *) override { ++onlinePresences; }
    void didDisconnectWithError(QVChatStreamManager *, const Error &e) override { disconnects << e; }
    // A message that is resent is reported each time it goes out, so this count tells how many
    // times it was sent.
    int sentCount(const QString &id) const
    {
        int n = 0;
        for (const auto &m : sent)
            n += m.elementID() == id;
        return n;
    }
    // The ids of the received messages, in order.
    QStringList receivedIds() const
    {
        QStringList ids;
        for (const auto &m : received)
            ids << m.elementID();
        return ids;
    }
    // The subjects of the received group messages that carry one, in order.
    QStringList receivedGroupSubjects() const
    {
        QStringList subjects;
        for (const auto &m : received)
            if (m.isGroupChatMessage())
                if (const auto subject = m.element().firstChild(u"subject", xmpp::kJabberClientNs); !subject.isNull())
                    subjects << subject.text();
        return subjects;
    }
};

// Counts the manager's notifications, and what state the manager reports at each.
struct NotificationWatch {
    QObject context;
    QList<int> connectionStates;
    QList<QVariant> blockObjects;
    // Takes the address of the test's manager pointer, so it follows whichever manager the test
    // currently points it at; a notification that arrives while that pointer is null is recorded
    // as -1.
    explicit NotificationWatch(QVChatStreamManager *const *manager)
    {
        auto &nc = NotificationCenter::defaultCenter();
        nc.addObserver(
            QVChatStreamManager::kConnectionDidUpdateNotification, &context,
            [this, manager](const Notification &) { connectionStates << ((*manager) ? (*manager)->state() : -1); });
        nc.addObserver(QVChatStreamManager::kBlockListDidUpdateNotification, &context,
                       [this](const Notification &n) { blockObjects << n.object; });
    }
};

class StreamManagerTest : public ProsodyTest
{
protected:
    // A null password means the server's known password for the user, and an empty host means the
    // test server's host. The resend interval is cut to 200 ms so that resends happen well within
    // the waits.
    std::unique_ptr<QVChatStreamManager> makeManager(const QString &user,
                                                     const QString &version = QStringLiteral("5.1"),
                                                     const QString &host = QString(),
                                                     const QString &password = QString())
    {
        auto m = std::make_unique<QVChatStreamManager>(
            user, password.isNull() ? ProsodyServer::passwordOf(user) : password, server().domain(),
            host.isEmpty() ? server().host() : host, server().port(), version);
        m->xmppResendManager()->setResendInterval(200);
        return m;
    }
    static testing::AssertionResult connectAndWait(QVChatStreamManager &m)
    {
        if (!m.connect())
            return testing::AssertionFailure() << "the stream manager did not start connecting";
        // Succeeds once the state reaches 4, the value these tests see after the online presence
        // has been sent.
        return waitFor("the stream manager's state", [&] { return m.state(); }, 4, kLongWaitMs);
    }
};

TEST_F(StreamManagerTest, ConnectsAsThisDeviceGoesOnlineAndAnnouncesEveryChange)
{
    const QString user = server().newUser(QStringLiteral("amy"));
    QVChatStreamManager *current = nullptr;
    NotificationWatch watch(&current);
    auto manager = makeManager(user);
    current = manager.get();
    ManagerRecorder rec;
    manager->setDelegate(&rec);
    // A new manager starts in state 1 and reports that it evaluates certificates itself.
    EXPECT_EQ(manager->state(), 1);
    EXPECT_TRUE(manager->customCertEvaluation());

    ASSERT_TRUE(manager->connect());
    // connect announces state 2 before it returns.
    EXPECT_EQ(watch.connectionStates, QList<int>{2});
    EXPECT_FALSE(manager->connect()); // while connecting
    ASSERT_EVENTUALLY(rec.onlinePresences, 1, kLongWaitMs);
    EXPECT_EQ(manager->state(), 4);
    // Exactly two announcements so far: one for connecting and one for being online.
    EXPECT_EQ(watch.connectionStates, (QList<int>{2, 4}));
    // The resource of the full JID is the device UUID.
    EXPECT_EQ(manager->xmppStream()->myJID().full(),
              user + QStringLiteral("@") + server().domain() + QStringLiteral("/") + QVXUUID::UUID());
    EXPECT_FALSE(manager->connect()); // while connected

    manager->disconnect();
    // disconnect sets state 1 at once; the delegate hears of it later, with a null error because
    // the disconnect was asked for.
    EXPECT_EQ(manager->state(), 1);
    ASSERT_EVENTUALLY(rec.disconnects.size(), 1);
    EXPECT_TRUE(rec.disconnects.first().isNull());
    EXPECT_EQ(watch.connectionStates.last(), 1);
    tarnel::test::nothingHappensFor(300, "A disconnect it was told to make is not undone later",
                                    [&] { return manager->state() == 1; });
    EXPECT_EQ(manager->state(), 1); // a disconnect it was told to make is not undone
    // Detached here because rec is destroyed before the manager.
    manager->setDelegate(nullptr);
}

TEST_F(StreamManagerTest, WrongPasswordOrMissingCredentialsFailCleanly)
{
    const QString user = server().newUser(QStringLiteral("ben"));
    QVChatStreamManager *current = nullptr;
    NotificationWatch watch(&current);
    auto manager = makeManager(user, QStringLiteral("5.1"), QString(), QStringLiteral("wrong"));
    current = manager.get();
    ManagerRecorder rec;
    manager->setDelegate(&rec);
    ASSERT_TRUE(manager->connect());
    // The wrong password makes authentication fail, and that ends in a disconnect.
    ASSERT_EVENTUALLY(rec.disconnects.isEmpty(), false, kLongWaitMs);
    EXPECT_EQ(manager->state(), 1);
    EXPECT_GE(watch.connectionStates.size(), 3); // the attempt, the failed authentication, the disconnect
    // After the authentication failure the reconnect helper must stay idle, and exactly one
    // disconnect must be reported.
    tarnel::test::nothingHappensFor(500, "No second disconnect and no reconnection follow", [&] {
        return rec.disconnects.size() == 1 && !manager->xmppReconnect()->isReconnecting();
    });
    EXPECT_EQ(rec.disconnects.size(), 1);
    EXPECT_FALSE(manager->xmppReconnect()->isReconnecting());
    manager->setDelegate(nullptr);

    struct Case {
        const char *name;
        QString account, password, domain, host;
    };
    // Each case leaves out exactly one of host, domain, account or password.
    const Case cases[] = {
        {"no host", user, QStringLiteral("pw"), server().domain(), QString()},
        {"no domain", user, QStringLiteral("pw"), QString(), server().host()},
        {"no account", QString(), QStringLiteral("pw"), server().domain(), server().host()},
        {"no password", user, QString(), server().domain(), server().host()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Built directly rather than through makeManager, which would fill in the missing password
        // and host.
        QVChatStreamManager incomplete(c.account, c.password, c.domain, c.host, server().port(), QStringLiteral("5.1"));
        current = &incomplete;
        const int notes = int(watch.connectionStates.size());
        // connect refuses at once, posts no notification and leaves the state at 1.
        EXPECT_FALSE(incomplete.connect());
        EXPECT_EQ(watch.connectionStates.size(), notes);
        EXPECT_EQ(incomplete.state(), 1);
    }
    // Cleared so that the watch, which lives until the end of the test, never reads a destroyed
    // manager.
    current = nullptr;
}

TEST_F(StreamManagerTest, MessagesFlowAndGroupMessagesWithABodyComeOnlyThroughTheRoom)
{
    auto cleo = makeManager(server().newUser(QStringLiteral("cleo")));
    auto dan = makeManager(server().newUser(QStringLiteral("dan")));
    ManagerRecorder cleoRec, danRec;
    cleo->setDelegate(&cleoRec);
    dan->setDelegate(&danRec);
    ASSERT_TRUE(connectAndWait(*cleo));
    ASSERT_TRUE(connectAndWait(*dan));
    // Waiting for the receiver's online presence makes sure its session is available before the
    // message is sent.
    ASSERT_EVENTUALLY(danRec.onlinePresences, 1, kLongWaitMs);

    auto hello = MessageStanza::create(QStringLiteral("chat"), Jid::make(dan->xmppAccount(), server().domain()).bare(),
                                       QStringLiteral("one-1"));
    hello.addBody(QStringLiteral("hi dan"));
    cleo->xmppStream()->sendMessage(hello);
    ASSERT_EVENTUALLY(danRec.received.isEmpty(), false, kLongWaitMs);
    EXPECT_EQ(danRec.received.first().body(), QStringLiteral("hi dan"));
    // The sender's delegate reports the send once through didSendMessage.
    ASSERT_EVENTUALLY(cleoRec.sentCount(QStringLiteral("one-1")), 1, kLongWaitMs);

    // A room on cleo's stream: her own group message comes back once, through the room only.
    XmppRoom room(Jid::make(QStringLiteral("team-") + cleo->xmppAccount(), server().mucDomain()));
    struct : XmppRoomDelegate {
        QList<MessageStanza> messages;
        void xmppRoomDidReceiveMessage(XmppRoom *, const MessageStanza &m, const Jid &) override { messages << m; }
    } roomRec;
    room.addDelegate(&roomRec);
    room.activate(cleo->xmppStream());
    room.joinRoomUsingNickname(cleo->xmppAccount());
    ASSERT_EVENTUALLY(room.isJoined(), true, kLongWaitMs);
    auto group = MessageStanza::create(QString(), QString(), QStringLiteral("grp-1"));
    group.addBody(QStringLiteral("hello team"));
    room.sendMessage(group);
    // A file without a caption is a user message too: it comes through the room.
    tarnel::chat::UserMessageContent file;
    // An attachment and no body.
    file.attachment = tarnel::chat::AttachmentElement{"fid-9", "plan.pdf", "application/pdf", 10, false, 0};
    cleo->xmppStream()->sendMessage(
        tarnel::chat::userMessage(tarnel::chat::kGroupChat, room.roomJID().bare(), QStringLiteral("grp-2"), file));

    // A group message without a body (a subject) goes to the chat manager.
    auto subject = MessageStanza::create(QStringLiteral("groupchat"), room.roomJID().bare(), QStringLiteral("subj-1"));
    // The lambda builds the subject element, sets its text and returns it, so it can be added in
    // one expression.
    subject.addChild([] {
        XmlElement s(QStringLiteral("subject"), xmpp::kJabberClientNs);
        s.setText(QStringLiteral("Plans"));
        return s;
    }());
    cleo->xmppStream()->sendMessage(subject);
    ASSERT_EVENTUALLY(cleoRec.receivedGroupSubjects(), testing::Contains(QStringLiteral("Plans")), kLongWaitMs);
    // Exactly two messages come through the room, the text and then the file, in the order sent;
    // the subject is not among them.
    ASSERT_EVENTUALLY(roomRec.messages.size(), 2, kLongWaitMs);
    EXPECT_EQ(roomRec.messages[0].elementID(), QStringLiteral("grp-1"));
    EXPECT_EQ(roomRec.messages[1].elementID(), QStringLiteral("grp-2"));
    EXPECT_EQ(roomRec.messages[1].attachment()->fileName, QStringLiteral("plan.pdf"));
    // Neither the room's text message nor its file reaches the manager's delegate.
    for (const auto &m : cleoRec.received) {
        EXPECT_NE(m.body(), QStringLiteral("hello team"));
        EXPECT_NE(m.elementID(), QStringLiteral("grp-2"));
    }
    room.removeDelegate(&roomRec);
    cleo->setDelegate(nullptr);
    dan->setDelegate(nullptr);
}

TEST_F(StreamManagerTest, SubscriptionsAreApprovedOnlyForOurOwnAndLinkedSites)
{
    auto eve = makeManager(server().newUser(QStringLiteral("eve")));
    ManagerRecorder eveRec;
    eve->setDelegate(&eveRec);
    ASSERT_TRUE(connectAndWait(*eve));
    const QString eveBare = Jid::make(eve->xmppAccount(), server().domain()).bare();

    // The asker subscribes, then sends a message on the same stream; eve answers the message, and since
    // her stanzas reach the asker in order, any "subscribed" she sent arrives before that answer.
    auto ask = [&](TestClient &asker) {
        EXPECT_TRUE(asker.goOnline()); // presences reach only available sessions
        asker.stream().sendElement(makePresence(QStringLiteral("subscribe"), eveBare));
        const QString id = XmppStream::generateUUID();
        asker.sendChat(eveBare, QStringLiteral("ping"), id);
        EXPECT_EVENTUALLY(eveRec.receivedIds(), testing::Contains(id), kLongWaitMs);
        auto pong = MessageStanza::create(QStringLiteral("chat"), asker.jid().full(), id + QStringLiteral("-pong"));
        pong.addBody(QStringLiteral("pong"));
        eve->xmppStream()->sendMessage(pong);
        // One message; a slow receipt may have the sender resend it under the same id.
        const auto pongs = [&] {
            QSet<QString> ids;
            for (const auto &m : asker.recorder().received)
                if (m.body() == QLatin1String("pong"))
                    ids.insert(m.elementID());
            return ids.size();
        };
        EXPECT_EVENTUALLY(pongs(), 1, kLongWaitMs);
        // Approved, the asker is told so ("subscribed", to sessions that asked for the roster) and gets eve's
        // presence (to every available session).
        for (const XmlElement &p : asker.recorder().presences) {
            const Jid from = Jid::parse(p.attribute(u"from"));
            const QString type = p.attribute(u"type");
            if (from.bare() == eveBare
                && (type == QLatin1String("subscribed") || (type.isEmpty() && !from.resource.isEmpty())))
                return true;
        }
        return false;
    };

    // A user on the other domain is refused while no linked site is configured.
    TestClient foreign(server().newUser(QStringLiteral("far"), server().otherDomain()), QString(),
                       server().otherDomain());
    ASSERT_TRUE(foreign.connectAndWait());
    EXPECT_FALSE(ask(foreign)) << "a site that is not ours nor linked";

    TestClient sameSite(server().newUser(QStringLiteral("near")));
    ASSERT_TRUE(sameSite.connectAndWait());
    EXPECT_TRUE(ask(sameSite)) << "our own site";

    // Configures the other domain as a linked site, after which users there are approved.
    QVXXmppDomainManager::sharedInstance().configureWithLocalServerDomain(
        server().domain(), QVariantMap{{QStringLiteral("Site B"), server().otherDomain()}});
    TestClient linked(server().newUser(QStringLiteral("link"), server().otherDomain()), QString(),
                      server().otherDomain());
    ASSERT_TRUE(linked.connectAndWait());
    EXPECT_TRUE(ask(linked)) << "a linked site";
    // The domain manager is a shared instance, so it is cleared to keep the linked site out of
    // later tests.
    QVXXmppDomainManager::sharedInstance().clear();
    eve->setDelegate(nullptr);
}

TEST_F(StreamManagerTest, ReadMarkersGoToOurDevicesAndOnNewerServersToThePeer)
{
    struct Case {
        const char *version;
        bool isGroup;
        bool toPeer;
    };
    // For each server version and target kind, whether the read marker also goes to the peer:
    // never on 4.3, on 4.4 only for one-to-one chats, and on 4.5 for both.
    const Case cases[] = {
        {"4.3", false, false}, {"4.3", true, false}, {"4.4", false, true},
        {"4.4", true, false},  {"4.5", false, true}, {"4.5", true, true},
    };
    // A "noack" account: the server does not acknowledge its messages, so only the reflection of the marker
    // can end its tracking.
    const QString user = server().newUser(QStringLiteral("noackfay"));
    const QString ownBare = Jid::make(user, server().domain()).bare();
    // The expected id of the peer's marker: the device UUID, a dash, eight lower-case letters, a
    // dash and 13 digits.
    const QRegularExpression uidForm(QStringLiteral("^") + QRegularExpression::escape(QVXUUID::UUID())
                                     + QStringLiteral("-[a-z]{8}-\\d{13}$"));
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.version) + (c.isGroup ? " group" : " one-to-one"));
        // A new manager for each case, because the server version is given at construction.
        auto manager = makeManager(user, QString::fromLatin1(c.version));
        StreamRecorder sent;
        manager->addStreamDelegate(&sent);
        ASSERT_TRUE(connectAndWait(*manager));
        const Jid target = c.isGroup ? Jid::make(QStringLiteral("grp"), server().mucDomain())
                                     : Jid::make(QStringLiteral("gus"), server().domain());
        const QString markerId = QStringLiteral("mark-%1").arg(++n);
        manager->syncReadStatusForTargetJid(target, c.isGroup, QStringLiteral("last-9"), markerId);
        // One stanza when only our own devices are told, two when the peer is told as well; the
        // one for our devices goes first.
        ASSERT_EVENTUALLY(sent.sent.size(), (c.toPeer ? 2 : 1), kLongWaitMs);

        // The marker for our devices has type normal, goes to our own bare JID, carries the given
        // id, and names the target, the last message id and whether the target is a group.
        const MessageStanza view = sent.sent.first();
        EXPECT_EQ(view.type(), QStringLiteral("normal"));
        EXPECT_EQ(view.to(), ownBare);
        EXPECT_EQ(view.elementID(), markerId);
        EXPECT_EQ(view.viewConversationTarget(), target.bare());
        EXPECT_EQ(view.viewConversationLastMessageId(), QStringLiteral("last-9"));
        EXPECT_EQ(view.viewConversationTargetIsGroup(), c.isGroup);
        if (c.toPeer) {
            const MessageStanza read = sent.sent.last();
            EXPECT_TRUE(read.isReadConversationMessage());
            // To a group the marker goes as groupchat and to a person as normal, in both cases
            // addressed to the target's full JID.
            EXPECT_EQ(read.type(), c.isGroup ? QStringLiteral("groupchat") : QStringLiteral("normal"));
            EXPECT_EQ(read.to(), target.full());
            EXPECT_TRUE(uidForm.match(read.elementID()).hasMatch()) << read.elementID().toStdString();
            EXPECT_EQ(read.readConversationLastMessageId(), QStringLiteral("last-9"));
        }
        // The server reflects the marker to us, which ends its resending and removes its stored id.
        ASSERT_EVENTUALLY(manager->xmppResendManager()->isTracking(markerId), false, kLongWaitMs);
        EXPECT_FALSE(manager->xmppResendManager()->resendingMessagesIdInUserDefaults().contains(markerId));
        manager->removeStreamDelegate(&sent);
        manager->disconnect();
    }
}

TEST_F(StreamManagerTest, BlockListKeepsFirstDatesAndIsStoredPerDomainAndAccount)
{
    QVChatStreamManager *current = nullptr;
    NotificationWatch watch(&current);
    auto hal = makeManager(server().newUser(QStringLiteral("hal")));
    current = hal.get();
    // The key holds both the domain and the account, so each pair keeps its own record.
    EXPECT_EQ(hal->blockingInfoUserDefaultsKey(),
              QStringLiteral("com.corvanta.key.blocking.info.%1.%2").arg(server().domain(), hal->xmppAccount()));
    ASSERT_TRUE(connectAndWait(*hal));
    ASSERT_EVENTUALLY(watch.blockObjects.size(), 1, kLongWaitMs); // the fetched, empty list
    EXPECT_TRUE(hal->blockingInfo().isEmpty());

    const QString ivan = QStringLiteral("ivan@") + server().domain();
    const QString jane = QStringLiteral("jane@") + server().domain();
    hal->blocking()->blockJID(ivan);
    // Waits for the entry and for at least two more notifications after the fetched list.
    ASSERT_EVENTUALLY(hal->blockingInfo().contains(ivan) && watch.blockObjects.size() >= 3, true, kLongWaitMs);
    const QDateTime ivanSince = hal->blockingInfo().value(ivan).toDateTime();
    EXPECT_TRUE(ivanSince.isValid());
    hal->blocking()->blockJID(jane);
    ASSERT_EVENTUALLY(hal->blockingInfo().contains(jane), true, kLongWaitMs);
    // Blocking a second address leaves the first entry's date unchanged.
    EXPECT_EQ(hal->blockingInfo().value(ivan).toDateTime(), ivanSince);
    // The record is also written to the standard defaults under the manager's key.
    EXPECT_EQ(StandardDefaults().dictionary(hal->blockingInfoUserDefaultsKey()), hal->blockingInfo());

    hal->blocking()->unblockJID(ivan);
    ASSERT_EVENTUALLY(hal->blockingInfo().contains(ivan), false, kLongWaitMs);
    EXPECT_TRUE(hal->blockingInfo().contains(jane));

    // A refused change is announced with the error as the object.
    const int before = int(watch.blockObjects.size());
    // A malformed address, which makes the change fail.
    hal->blocking()->blockJID(QStringLiteral("not a@valid@@jid"));
    ASSERT_EVENTUALLY(watch.blockObjects.size() > before, true, kLongWaitMs);
    // The announced object holds an Error.
    EXPECT_TRUE(watch.blockObjects.last().value<Error>());

    // The next manager for the same domain and account starts from the stored record.
    const QVariantMap stored = hal->blockingInfo();
    const QString account = hal->xmppAccount();
    // This manager is disconnected and destroyed, and the watch's pointer is cleared, so the new
    // manager can only start from what was stored.
    hal->disconnect();
    current = nullptr;
    hal.reset();
    const auto reloaded = makeManager(account);
    EXPECT_EQ(reloaded->blockingInfo(), stored);
}

TEST_F(StreamManagerTest, LastActivityQueriesSubscribeFirstAndReachTheObservers)
{
    auto kai = makeManager(server().newUser(QStringLiteral("kai")));
    auto lou = makeManager(server().newUser(QStringLiteral("lou")));
    ASSERT_TRUE(connectAndWait(*kai));
    ASSERT_TRUE(connectAndWait(*lou));
    struct : XmppLastActivityDelegate {
        QList<XmlElement> answers;
        void xmppLastActivityDidReceiveResponse(XmppLastActivity *, const XmlElement &iq) override { answers << iq; }
    } observer;
    kai->addDelegateForLastActivity(&observer);
    const Jid louJid = Jid::make(lou->xmppAccount(), server().domain());
    // lou's manager approves the subscription that comes first; the server answers for lou from then on.
    // The seconds of the last answer; while it is none or an error, asked again and its answer awaited first.
    const auto lastAnswersSeconds = [&]() -> std::optional<qint64> {
        if (observer.answers.isEmpty() || XmppLastActivity::lastActivitySeconds(observer.answers.last()) < 0) {
            const int asked = int(observer.answers.size());
            kai->queryLastActivityOfTarget(louJid);
            waitUntil([&] { return observer.answers.size() > asked; }, kLongWaitMs);
        }
        if (observer.answers.isEmpty())
            return std::nullopt;
        return XmppLastActivity::lastActivitySeconds(observer.answers.last());
    };
    // Keeps asking within the long wait until an answer carries zero or more seconds.
    ASSERT_EVENTUALLY(lastAnswersSeconds(), testing::Optional(testing::Ge(0)), kLongWaitMs);
    // The answer comes from the queried user's address.
    EXPECT_EQ(Jid::parse(observer.answers.last().attribute(u"from")).bare(), louJid.bare());
    kai->removeDelegateForLastActivity(&observer);
}

TEST_F(StreamManagerTest, MessagesAreResentUntilTheServerAcknowledgesThem)
{
    const QString user = server().newUser(QStringLiteral("max"));
    const QString domain = server().domain();
    // Going by the checks below, messages to the first of these users are acknowledged only after
    // a resend, messages to the second are never acknowledged, and the third acknowledges at once.
    const QString late = server().newUser(QStringLiteral("lateacknell"));
    const QString never = server().newUser(QStringLiteral("noacknora"));
    const QString prompt = server().newUser(QStringLiteral("olly"));
    auto chatTo = [&](const QString &to, const QString &id) {
        auto m = MessageStanza::create(QStringLiteral("chat"), Jid::make(to, domain).bare(), id);
        m.addBody(QStringLiteral("are you there?"));
        return m;
    };
    QStringList storedAfterRestart;
    {
        // An inner scope, so this manager and its recorder are destroyed before the restarted
        // manager is built.
        auto max = makeManager(user);
        ManagerRecorder rec;
        max->setDelegate(&rec);
        XMPPResendManager *resend = max->xmppResendManager();

        // Sent while the stream is down: failed, scheduled by that path, sent again once connected.
        max->xmppStream()->sendMessage(chatTo(prompt, QStringLiteral("down-1")));
        // The send fails while the stream is down, yet its id is tracked for resending.
        ASSERT_EVENTUALLY(rec.failed.size(), 1);
        EXPECT_TRUE(resend->isTracking(QStringLiteral("down-1")));
        ASSERT_TRUE(connectAndWait(*max));
        ASSERT_EVENTUALLY(resend->isTracking(QStringLiteral("down-1")), false, kLongWaitMs);
        // Sent exactly once after connecting, and no longer tracked once acknowledged.
        EXPECT_EQ(rec.sentCount(QStringLiteral("down-1")), 1);

        max->xmppStream()->sendMessage(chatTo(prompt, QStringLiteral("prompt-1")));
        max->xmppStream()->sendMessage(chatTo(late, QStringLiteral("late-1")));
        max->xmppStream()->sendMessage(chatTo(never, QStringLiteral("never-1")));
        ASSERT_EVENTUALLY(resend->isTracking(QStringLiteral("prompt-1")), false, kLongWaitMs);
        // Not acknowledged the first time: sent again after the interval, then acknowledged.
        ASSERT_EVENTUALLY(resend->isTracking(QStringLiteral("late-1")), false, kLongWaitMs);
        EXPECT_GE(rec.sentCount(QStringLiteral("late-1")), 2);
        EXPECT_EQ(rec.sentCount(QStringLiteral("prompt-1")), 1);
        // With the 200 ms interval, the message that is never acknowledged goes out at least three
        // times and stays tracked.
        ASSERT_EVENTUALLY(rec.sentCount(QStringLiteral("never-1")), testing::Ge(3), kLongWaitMs);
        EXPECT_TRUE(resend->isTracking(QStringLiteral("never-1")));

        // An acknowledgement from serverAck of another domain does not count.
        server().addUser(QStringLiteral("serverack"), QStringLiteral("ack-pw"), server().otherDomain());
        TestClient impostor(QStringLiteral("serverack"), QStringLiteral("ack-pw"), server().otherDomain());
        ASSERT_TRUE(impostor.connectAndWait());
        // A receipt for never-1, sent directly to this manager's full JID inside a message with
        // its own id so that its arrival can be awaited.
        auto fake = MessageStanza::create(QString(), max->xmppStream()->myJID().full(), QStringLiteral("fake-ack"));
        XmlElement received(QStringLiteral("received"), chat::kReceiptsNamespace);
        received.setAttribute(QStringLiteral("id"), QStringLiteral("never-1"));
        fake.addChild(received);
        impostor.stream().sendMessage(fake);
        // The fake message has arrived, so its receipt was seen; the id still being tracked shows
        // the receipt did not count.
        ASSERT_EVENTUALLY(rec.receivedIds(), testing::Contains(QStringLiteral("fake-ack")), kLongWaitMs);
        EXPECT_TRUE(resend->isTracking(QStringLiteral("never-1")));

        max->disconnect();
        max->setDelegate(nullptr);
    }
    // After a restart only the message never acknowledged is left in the stored list.
    auto restarted = makeManager(user);
    storedAfterRestart = restarted->xmppResendManager()->resendingMessagesIdInUserDefaults();
    EXPECT_EQ(storedAfterRestart, QStringList{QStringLiteral("never-1")});
    // The stored id survives the restart, but the new manager tracks nothing yet.
    EXPECT_EQ(restarted->xmppResendManager()->trackedCount(), 0);
}

// A group message far longer than a TLS record (libstrophe writes one record a turn) reaches the room whole,
// at once and once: the transport keeps writing until its last byte is out with nothing else to wake it, and
// the resend (set beyond the test's waits here) has nothing to send again.
TEST_F(StreamManagerTest, ALongGroupMessageReachesTheRoomOnceAndAtOnce)
{
    auto lola = makeManager(server().newUser(QStringLiteral("lola")));
    lola->xmppResendManager()->setResendInterval(3600 * 1000);
    ManagerRecorder lolaRec;
    lola->setDelegate(&lolaRec);
    ASSERT_TRUE(connectAndWait(*lola));
    TestClient milo(server().newUser(QStringLiteral("milo")));
    ASSERT_TRUE(milo.connectAndWait());

    // Records room messages and counts how many arrived with a given id.
    struct RoomRecorder : XmppRoomDelegate {
        QList<MessageStanza> messages;
        void xmppRoomDidReceiveMessage(XmppRoom *, const MessageStanza &m, const Jid &) override { messages << m; }
        int count(const QString &id) const
        {
            int n = 0;
            for (const auto &m : messages)
                n += m.elementID() == id;
            return n;
        }
    } lolaRoomRec, miloRoomRec;
    const Jid roomJid = Jid::make(QStringLiteral("long-") + lola->xmppAccount(), server().mucDomain());
    XmppRoom lolaRoom(roomJid);
    lolaRoom.addDelegate(&lolaRoomRec);
    lolaRoom.activate(lola->xmppStream());
    lolaRoom.joinRoomUsingNickname(lola->xmppAccount());
    ASSERT_EVENTUALLY(lolaRoom.isJoined(), true, kLongWaitMs);
    XmppRoom miloRoom(roomJid);
    miloRoom.addDelegate(&miloRoomRec);
    miloRoom.activate(&milo.stream());
    miloRoom.joinRoomUsingNickname(milo.jid().user);
    ASSERT_EVENTUALLY(miloRoom.isJoined(), true, kLongWaitMs);
    processEventsFor(300); // the room's presences to lola are in before the message goes

    // 200000 characters, which spans many TLS records.
    const QString text(200000, QLatin1Char('L'));
    auto message = MessageStanza::create(QString(), QString(), QStringLiteral("long-1"));
    message.addBody(text);
    lolaRoom.sendMessage(message);
    // The other member gets the message once; after that, the acknowledgement has to end tracking
    // and the sender's own copy from the room has to arrive once.
    ASSERT_EVENTUALLY(miloRoomRec.count(QStringLiteral("long-1")), 1, kLongWaitMs);
    ASSERT_EVENTUALLY(lola->xmppResendManager()->isTracking(QStringLiteral("long-1")), false, kLongWaitMs);
    ASSERT_EVENTUALLY(lolaRoomRec.count(QStringLiteral("long-1")), 1, kLongWaitMs);
    tarnel::test::nothingHappensFor(500, "No copy arrives twice, and nothing is sent again", [&] {
        return miloRoomRec.count(QStringLiteral("long-1")) == 1 && lolaRoomRec.count(QStringLiteral("long-1")) == 1
            && lolaRec.sentCount(QStringLiteral("long-1")) == 1;
    });
    EXPECT_EQ(miloRoomRec.count(QStringLiteral("long-1")), 1);
    EXPECT_EQ(lolaRoomRec.count(QStringLiteral("long-1")), 1);
    EXPECT_EQ(lolaRec.sentCount(QStringLiteral("long-1")), 1);
    for (const auto &m : miloRoomRec.messages) {
        if (m.elementID() == QLatin1String("long-1")) {
            // The message arrives whole, with not a single character lost.
            EXPECT_EQ(m.body(), text);
        }
    }
    lolaRoom.removeDelegate(&lolaRoomRec);
    miloRoom.removeDelegate(&miloRoomRec);
    lola->setDelegate(nullptr);
}

TEST_F(StreamManagerTest, SwitchingHostsReconnectsOnTheNewHostOnlyWhenItDiffers)
{
    auto pia = makeManager(server().newUser(QStringLiteral("pia")));
    ManagerRecorder rec;
    pia->setDelegate(&rec);
    ASSERT_TRUE(connectAndWait(*pia));
    const XmppStream *first = pia->xmppStream();

    // The host already in use, then an empty host; neither call may reconnect or replace the
    // stream.
    pia->switchToHost(server().host(), server().port());
    pia->switchToHost(QString(), server().port());
    tarnel::test::nothingHappensFor(100, "Switching to the host in use, or to none, changes nothing", [&] {
        return pia->xmppStream() == first && rec.disconnects.isEmpty() && pia->state() == 4;
    });
    EXPECT_EQ(pia->xmppStream(), first);
    EXPECT_TRUE(rec.disconnects.isEmpty());
    EXPECT_EQ(pia->state(), 4);

    // "localhost" reaches the same server under another name.
    pia->switchToHost(QStringLiteral("localhost"), server().port());
    // The switch disconnects before it returns: one disconnect with a null error is already
    // recorded when the call comes back.
    ASSERT_EQ(rec.disconnects.size(), 1);
    EXPECT_TRUE(rec.disconnects.first().isNull());
    EXPECT_EQ(pia->xmppHost(), QStringLiteral("localhost"));
    // The stream now connects under the new host name.
    EXPECT_EQ(pia->xmppStream()->hostName(), QStringLiteral("localhost"));
    ASSERT_EVENTUALLY(pia->state(), 4, kLongWaitMs);
    // After the switch the key carries localhost where it carried the domain before.
    EXPECT_EQ(pia->blockingInfoUserDefaultsKey(),
              QStringLiteral("com.corvanta.key.blocking.info.localhost.") + pia->xmppAccount());
    pia->setDelegate(nullptr);
}

} // namespace
