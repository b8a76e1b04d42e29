// A peer's burst from end to end: ten thousand messages sent at once over prosody reach the running chat engine,
// which parses and saves them in batches in the store's child context (not one parse and save per message on the
// main thread), keeps every one, and announces the conversation on a notification server of the test's own as
// one notification that each newer message replaces, with one sound. A live message of a megabyte is receipted
// and announced only once the file has it.
#include "chat/QVChatManager.h"
#include "chat/QVChatStreamManager.h"
#include "chat/QVXParseXmppOperation.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "chatstore/SqliteStore.h"
#include "foundation/NotificationCenter.h"
#include "helpers/ChatSiteTest.h"
#include "helpers/XmppTestSupport.h"
#include "support/FakeChatSite.h"
#include "support/FakePlatformServer.h"
#include "support/HeldWriter.h"
#include "support/RecordingNotificationServer.h"
#include "support/SecretServiceSession.h"
#include "support/TestKit.h"
#include "ui/desktop/ChatNotifications.h"
#include "ui/desktop/DesktopNotifications.h"

#include <QDBusConnection>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <set>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;
using namespace tarnel::test;

static auto *const burstProsody = testing::AddGlobalTestEnvironment(new ProsodyEnvironment);

namespace {

const QString kBurstExtension = QStringLiteral("1001");
const QString kBurstPeer = QStringLiteral("2002");
const QString kQuietPeer = QStringLiteral("2003");

struct BurstSoundPlayer final : AlertSoundPlayer {
    std::vector<AlertSound> played;
    void play(AlertSound sound) override { played.push_back(sound); }
};

class ChatBurstTest : public ChatSiteTest
{
protected:
    void SetUp() override
    {
        ProsodyTest::SetUp();
        TARNEL_REQUIRE_PEER(SecretServiceSession::isAvailable(), "dbus-daemon");
        ASSERT_TRUE(session.start(SecretServiceSession::Mode::BusOnly)) << session.log().toStdString();
        connectionName = QStringLiteral("tarnel-burst-%1").arg(quintptr(this));
        bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(session.busAddress(), connectionName));
        ASSERT_TRUE(bus->isConnected());

        for (const QString &u : {kBurstExtension, kBurstPeer, kQuietPeer})
            server().addUser(u, ProsodyServer::passwordOf(u));
        ASSERT_NO_FATAL_FAILURE(startChatSite(kBurstExtension));
        site.linkedServers = QJsonArray{QJsonObject{{"name", "site-a"}, {"xmpp_domain", server().domain()}}};
        site.members = {kBurstExtension, kBurstPeer, kQuietPeer};
        installChatSite(platform, site);
        ASSERT_NO_FATAL_FAILURE(openStore(kBurstExtension));
        QVChatManager::setStanzaParserFactory(nullptr);

        NotificationCenter::defaultCenter().addObserver(
            QVXParseXmppOperation::kMessageBatchParsedNotification, &observer, [this](const Notification &n) {
                const auto stanzas = n.userInfo.value(QVXParseXmppOperation::kParsedMessageBatchKey)
                                         .value<QList<MessageStanza>>();
                ++batches;
                announcedStanzas += int(stanzas.size());
            });
    }
    void TearDown() override
    {
        ChatSiteTest::TearDown();
        bus.reset();
        QDBusConnection::disconnectFromBus(connectionName);
    }

    Context *context() const { return controller->mainContext(); }
    QVContactPtr local() const { return database->localContact(); }
    QString ownBare() const { return user + QLatin1Char('@') + server().domain(); }

    ChatNotifications::Hooks hooks()
    {
        ChatNotifications::Hooks h;
        h.applicationActive = [] { return false; };
        h.openConversation = [] { return QVConversationPtr(); };
        h.localContact = [] { return QVChatManager::sharedManager().localContact(); };
        h.mainContext = [this] { return context(); };
        h.showMessage = [this](const QVConversationPtr &, const QVMessagePtr &m) {
            shownMessages.append(m ? m->uid() : QString());
        };
        return h;
    }

    // Messages from this user in the file, counted by a context of its own.
    qint64 storedFrom(const QString &userId)
    {
        auto reader = controller->persistentContainer()->newBackgroundContext();
        qint64 n = -1;
        reader->performAndWait([&] {
            FetchRequest r = QVMessage::fetchRequest();
            r.where(QStringLiteral("t.\"senderContact\" IN (SELECT id FROM QVContact WHERE userId = ?)"), {userId},
                    [](const ManagedObject &) { return true; });
            n = reader->count(r);
        });
        return n;
    }

    SecretServiceSession session;
    QString connectionName;
    std::unique_ptr<QDBusConnection> bus;
    QObject observer;
    int batches = 0;
    int announcedStanzas = 0;
    QStringList shownMessages; // the messages the notifications' answers opened
};

TEST_F(ChatBurstTest, TenThousandMessagesAtOnceAreSavedInBatchesAndAnnouncedAsOneNotificationWithOneSound)
{
    // This server plays sounds itself: what the program asks of it shows in the hints.
    RecordingNotificationServer desktop(session.busAddress(),
                                        {QStringLiteral("body"), QStringLiteral("actions"), QStringLiteral("sound")});
    ASSERT_TRUE(desktop.isServing());
    DesktopNotifications notifications(*bus);
    notifications.setApplicationActive([] { return false; });
    // The burst is one quiet period, however long it takes here (under a sanitizer on a busy machine it outlasts
    // the default ten seconds, and a sound per ten seconds is what the program means then).
    notifications.setTagQuietMs(3600 * 1000);
    auto speakers = std::make_shared<BurstSoundPlayer>();
    notifications.setSoundPlayer(speakers);
    ChatNotifications hub(&notifications);
    hub.setHooks(hooks());
    QVChatManager &manager = startOnline(QStringLiteral("tok-burst"));
    ASSERT_TRUE(manager.isRunning());
    // A settling pause: the batches of the stream's start pass before the count starts.
    tarnel::test::processEventsFor(500);
    batches = 0;
    announcedStanzas = 0;

    TestClient peer(kBurstPeer);
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    TestClient quiet(kQuietPeer);
    ASSERT_TRUE(quiet.connectAndWait() && quiet.goOnline());
    constexpr int kBurst = 10000;
    for (int i = 0; i < kBurst; ++i)
        peer.sendChat(ownBare(), QStringLiteral("burst %1").arg(i), QStringLiteral("burst-%1").arg(i));
    // Another conversation in the middle of it has a notification of its own.
    quiet.sendChat(ownBare(), QStringLiteral("meanwhile"), QStringLiteral("quiet-1"));

    ASSERT_EVENTUALLY(announcedStanzas >= kBurst + 1, true, 240000);
    // Every message is kept, and the desktop shows the newest of the burst.
    EXPECT_EVENTUALLY(storedFrom(kBurstPeer), kBurst, kLongWaitMs);
    EXPECT_EVENTUALLY(storedFrom(kQuietPeer), 1, kLongWaitMs);
    const auto shownWith = [&](const QString &body) {
        return std::count_if(desktop.shown().cbegin(), desktop.shown().cend(),
                             [&](const auto &s) { return s.body == body; });
    };
    ASSERT_EVENTUALLY(shownWith(QStringLiteral("burst 9999")) > 0, true, kLongWaitMs);
    tarnel::test::nothingHappensFor(1000, "Nothing more is shown or played after the burst",
                                    [&] { return batches < (kBurst / 10); });

    // Parsed and saved in batches, far fewer than the messages.
    EXPECT_LT(batches, kBurst / 10) << batches << " batches";

    // One notification per conversation on the desktop: the burst's later ones replace the first.
    std::set<uint> ids;
    int chimes = 0;
    int replacing = 0;
    for (const auto &shown : desktop.shown()) {
        ids.insert(shown.id);
        chimes += shown.hints.contains(QStringLiteral("sound-name")) ? 1 : 0;
        replacing += shown.replacesId != 0 ? 1 : 0;
    }
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(replacing, int(desktop.shown().size()) - 2);
    // One sound per conversation, played by the server; the replacements are silent.
    EXPECT_EQ(chimes, 2);
    EXPECT_TRUE(speakers->played.empty());
    for (const auto &shown : desktop.shown())
        if (shown.replacesId != 0) {
            EXPECT_TRUE(shown.hints.value(QStringLiteral("suppress-sound")).toBool());
        }
    // Batches announce the last message of each conversation, not every message.
    EXPECT_LE(int(desktop.shown().size()), batches + 2);
    EXPECT_EQ(std::count_if(desktop.shown().cbegin(), desktop.shown().cend(),
                            [](const auto &s) { return s.body == QStringLiteral("meanwhile"); }),
              1);

    // The notification left on the desktop is about the newest message, and previews it (messages parsed in the
    // same millisecond share their time): a click opens the conversation there.
    const auto burstShown = std::find_if(desktop.shown().cbegin(), desktop.shown().cend(),
                                         [](const auto &s) { return s.body.startsWith(QLatin1String("burst ")); });
    ASSERT_NE(burstShown, desktop.shown().cend());
    const auto lastShown = std::find_if(desktop.shown().crbegin(), desktop.shown().crend(),
                                        [](const auto &s) { return s.body.startsWith(QLatin1String("burst ")); });
    EXPECT_EQ(lastShown->body, QStringLiteral("burst 9999"));
    desktop.invokeAction(burstShown->id, DesktopNotifications::kDefaultAction);
    ASSERT_EVENTUALLY(shownMessages.size(), 1, kLongWaitMs);
    EXPECT_EQ(shownMessages.first(), QStringLiteral("burst-9999"));
}

// A live message large enough that writing it takes a while is written on the store's writer thread: the peer
// gets its receipt, and the user its notification, only once the file has it. (Both came at once, while the write
// was still to come.)
TEST_F(ChatBurstTest, AMegabyteLiveMessageIsReceiptedAndNotifiedOnlyOnceOnDisk)
{
    RecordingNotificationServer desktop(session.busAddress());
    ASSERT_TRUE(desktop.isServing());
    DesktopNotifications notifications(*bus);
    notifications.setApplicationActive([] { return false; });
    notifications.setSoundPlayer(std::make_shared<BurstSoundPlayer>());
    ChatNotifications hub(&notifications);
    hub.setHooks(hooks());
    QVChatManager &manager = startOnline(QStringLiteral("tok-burst-big"));
    ASSERT_TRUE(manager.isRunning());
    // A settling pause: the batches of the stream's start pass before the count starts.
    tarnel::test::processEventsFor(500);
    batches = 0;

    TestClient peer(kBurstPeer);
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    const QString body(600000, QLatin1Char('m')); // 1.2 MB as the store counts a text
    auto big = MessageStanza::create(QStringLiteral("chat"), ownBare(), QStringLiteral("big-1"));
    big.setFrom(peer.jid().full());
    big.addBody(body);
    big.addReceiptRequest();
    {
        HeldWriter writer(*controller->persistentContainer()->store());
        // As the stream hands it over (the peer's client is not what is tried here); the receipt goes back over
        // prosody.
        manager.didReceiveMessage(manager.streamManager().get(), big);
        // Parsed and held by the main context, while its write waits for the writer.
        ASSERT_EVENTUALLY(QVMessage::messageWithUid(QStringLiteral("big-1"), local().get(), context()) != nullptr,
                          true, kLongWaitMs);
        tarnel::test::nothingHappensFor(500, "Nothing is acknowledged or shown while the write waits", [&] {
            return !peer.recorder().hasReceiptFrom(user, QStringLiteral("big-1")) && desktop.shown().empty()
                && batches == 0;
        });
        EXPECT_FALSE(peer.recorder().hasReceiptFrom(user, QStringLiteral("big-1")));
        EXPECT_TRUE(desktop.shown().empty());
        EXPECT_EQ(batches, 0);
    }
    ASSERT_EVENTUALLY(peer.recorder().hasReceiptFrom(user, QStringLiteral("big-1")), true, kLongWaitMs);
    ASSERT_EVENTUALLY(desktop.shown().size(), 1u, kLongWaitMs);
    EXPECT_EQ(storedFrom(kBurstPeer), 1);
    const QVMessagePtr stored = QVMessage::messageWithUid(QStringLiteral("big-1"), local().get(), context());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->text().size(), body.size());
}

} // namespace
