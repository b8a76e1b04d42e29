// The chat room against prosody, the fake platform server and a real store: a text typed in the room reaches
// the peer's client, and a message that arrives while the room is shown is stored, listed, marked read and
// answered with the read sync to the user's other devices; a file's upload progress reaches its row and a
// location chosen in the room reaches the peer as a location message, and so does a voice clip as an audio
// attachment.
#include "chat/MessageStanza.h"
#include "chat/QVChatManager.h"
#include "chat/QVChatStreamManager.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/NotificationCenter.h"
#include "helpers/ChatSiteTest.h"
#include "helpers/XmppTestSupport.h"
#include "support/FakeChatSite.h"
#include "support/FakePlatformServer.h"
#include "support/TestKit.h"
#include "ui/chat/composer/VoiceClips.h"
#include "ui/chat/room/ChatRoom.h"
#include "ui/chat/room/ChatRoomWidgets.h"
#include "ui/chat/room/RoomBubbleActions.h"
#include "ui/chat/gallery/MediaGallery.h"
#include "chatstore/PersistentContainer.h"
#include "ui/chat/pickers/ChatPickerWidgets.h"
#include "ui/chat/common/ChatText.h"
#include "ui/common/ScreenServices.h"
#include "ui/chat/bubbles/BubbleContent.h"
#include "chat/XMPPResendManager.h"

#include "chatstore/QVAttachment.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QAction>
#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;
using namespace tarnel::test;

// Registers the prosody environment with gtest for the whole binary, which then owns it, so every
// test in this file talks to one running server; the static pointer only lets the call run during
// static initialisation.
static auto *const chatRoomProsody = testing::AddGlobalTestEnvironment(new ProsodyEnvironment);

namespace {

// The user's own extension in every test: the site lists it as its only member, the store is
// opened for it, and stanzas meant for the user are addressed to it at the server's domain.
const QString kRoomExtension = QStringLiteral("1001");

// Each test gets a chat site user on prosody, the fake platform answering for that site, and a
// store opened for kRoomExtension; it then goes online, opens a room and drives it.
class ChatRoomSiteTest : public ChatSiteTest
{
protected:
    // The order is needed: the site user must exist before the site is installed on the fake
    // platform, and the store is opened only once the site names its member.
    void SetUp() override
    {
        ProsodyTest::SetUp();
        // ASSERT_NO_FATAL_FAILURE ends SetUp when the helper asserted inside, so no test runs
        // against a half-started site.
        ASSERT_NO_FATAL_FAILURE(startChatSite(server().newUser(QStringLiteral("room"))));
        site.members = {kRoomExtension};
        installChatSite(platform, site);
        ASSERT_NO_FATAL_FAILURE(openStore(kRoomExtension));
        // A static setting on the manager class, so it outlives any one test; it is put back here
        // before each test starts.
        QVChatManager::setStanzaParserFactory(nullptr);
    }
    void TearDown() override
    {
        // The room is released before the base tears down the manager and store it points to, so
        // it never outlives its sources.
        room.reset();
        ChatSiteTest::TearDown();
    }

    // Each call goes online with the same token and hooks a fresh StreamRecorder onto the stream,
    // so readSyncs sees only stanzas sent after that point.
    QVChatManager &online()
    {
        QVChatManager &m = startOnline(QStringLiteral("tok-chat-room"));
        sent = std::make_unique<StreamRecorder>();
        m.streamManager()->addStreamDelegate(sent.get());
        return m;
    }
    Context *context() const { return controller->mainContext(); }
    // Looks up the peer's contact and the conversation between it and the local contact, passing
    // true to both lookups, then saves so the room loads stored objects. EXPECT is used rather
    // than ASSERT because gtest's ASSERT cannot return from a function that returns a value.
    QVConversationPtr conversationWith(const QString &peer)
    {
        auto remote = QVContact::contactWithUserId(peer, QString(), context(), true);
        auto c = QVConversation::conversationWith(database->localContact().get(), remote.get(), context(), true);
        EXPECT_TRUE(context()->save());
        return c;
    }
    // The isShown source always answers true, so the room marks arrivals read and syncs its read
    // position as if the user were looking. Replacing the unique_ptr destroys any room opened
    // before.
    ChatRoom &open(QVChatManager &manager, const QVConversationPtr &conversation)
    {
        room = std::make_unique<ChatRoom>();
        ChatRoom::Sources sources;
        sources.databaseManager = database;
        sources.chatManager = &manager;
        sources.isShown = [] { return true; };
        room->setSources(sources);
        room->loadConversation(conversation);
        return *room;
    }
    // The read syncs sent to the user's own account, by the last message they name.
    QStringList readSyncs() const
    {
        // Only stanzas naming a last viewed message count, in the order the stream sent them, so a
        // repeated sync shows up as a repeated entry.
        QStringList out;
        for (const MessageStanza &m : sent->sent)
            if (!m.viewConversationLastMessageId().isEmpty())
                out << m.viewConversationLastMessageId();
        return out;
    }

    // Replaced on every online(); sent stanzas are read from it by readSyncs.
    std::unique_ptr<StreamRecorder> sent;
    // Held by the fixture so the reference open() returns stays valid until TearDown.
    std::unique_ptr<ChatRoom> room;
};

TEST_F(ChatRoomSiteTest, ATextSentFromTheRoomArrivesAtThePeerAndIsListed)
{
    QVChatManager &manager = online();
    TestClient peer(server().newUser(QStringLiteral("room-peer")));
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    ChatRoom &r = open(manager, conversationWith(peer.jid().user));
    ASSERT_EQ(r.messages()->rowCount(), 0);

    // Leading spaces, markup and a newline: the checks below need them at the peer and in the row
    // unchanged, so neither sending nor listing may trim, escape or strip the text.
    const QString text = QStringLiteral("  hello <b>from</b> the room\nsecond line");
    r.setText(text);
    EXPECT_TRUE(r.send());
    EXPECT_EQ(r.text(), QString());
    // A send clears the composer and the conversation's stored draft alike.
    EXPECT_TRUE(r.conversation()->draftText().isEmpty());

    // Scans everything the peer's client has received so far; EXPECT_EVENTUALLY reruns it until it
    // holds or the long wait runs out.
    const auto arrived = [&] {
        for (const MessageStanza &m : peer.recorder().received)
            if (m.body() == text)
                return true;
        return false;
    };
    EXPECT_EVENTUALLY(arrived(), true, kLongWaitMs);
    // The sent message is listed at the bottom, as typed, outgoing.
    ASSERT_EVENTUALLY(r.messages()->rowCount(), 1, kLongWaitMs);
    const QModelIndex row = r.messages()->index(0, 0);
    EXPECT_EQ(row.data().toString(), text);
    EXPECT_FALSE(row.data(MessageWindowModel::IsIncomingRole).toBool());
}

TEST_F(ChatRoomSiteTest, AMessageArrivingWhileShownIsListedReadAndSyncedToTheOtherDevices)
{
    QVChatManager &manager = online();
    // Peer 2002 has no client here: its message is handed straight to the manager as if the stream
    // had delivered it.
    const QString from = QStringLiteral("2002");
    ChatRoom &r = open(manager, conversationWith(from));
    // Nothing listed: there is no read position to sync yet.
    EXPECT_EQ(readSyncs(), QStringList());

    // To the user's bare jid, from the peer with a resource; the uid is what the row and the read
    // sync must both name.
    auto live = MessageStanza::create(QStringLiteral("chat"), kRoomExtension + QStringLiteral("@") + server().domain(),
                                      QStringLiteral("live-room-1"));
    live.setFrom(from + QStringLiteral("@") + server().domain() + QStringLiteral("/r"));
    live.addBody(QStringLiteral("are you there?"));
    // The manager's own stream is passed as the source, the same path a stanza from the server
    // takes.
    manager.didReceiveMessage(manager.streamManager().get(), live);

    ASSERT_EVENTUALLY(r.messages()->rowCount(), 1, kLongWaitMs);
    EXPECT_EQ(r.messages()->index(0, 0).data(MessageWindowModel::UidRole).toString(), "live-room-1");
    // The row turns read only because the room's isShown source answers true.
    ASSERT_EVENTUALLY(r.messages()->index(0, 0).data(MessageWindowModel::IsReadRole).toBool(), true, kLongWaitMs);
    // Exactly one sync, naming the arrival: the empty room sent none before it.
    ASSERT_EVENTUALLY(readSyncs(), QStringList({"live-room-1"}), kLongWaitMs);
    // The read mark is saved (another push may be taken in meanwhile and saved a moment later).
    EXPECT_EVENTUALLY(context()->hasChanges(), false, kLongWaitMs);
}

TEST_F(ChatRoomSiteTest, OlderPagesComeFromTheServerOnlyFromTheTopAndAFailedPageEndsTheLoading)
{
    QVChatManager &manager = online();
    const QString peer = QStringLiteral("2002");
    const QString peerJid = peer + QStringLiteral("@") + server().domain();
    const QString myJid = kRoomExtension + QStringLiteral("@") + server().domain();
    const QVConversationPtr conversation = conversationWith(peer);
    // Two stored messages one second apart, so local-0 is the older and lists first.
    for (int i = 0; i < 2; ++i) {
        auto m = context()->insert<QVMessage>();
        m->setUid(QStringLiteral("local-%1").arg(i));
        m->setText(QStringLiteral("stored"));
        m->setTime(QDateTime::currentDateTimeUtc().addSecs(i));
        m->setIsIncoming(true);
        m->setIsRead(true);
        m->setInConversation(conversation.get());
    }
    ASSERT_TRUE(context()->save());
    // fetchable 0 marks this as the last page. Its timestamps lie before the stored messages'
    // current times, so its rows must sort above them.
    const QJsonObject page{{"success", true},
                           {"fetchable", 0},
                           {"history",
                            QJsonArray{historyChatMessageJson("old-1", peerJid, myJid, "first ever", 1670000001),
                                       historyChatMessageJson("old-2", peerJid, myJid, "second ever", 1670000002)}}};
    // The first request is answered with a refusal and the second with the page; the order of the
    // asks below follows this sequence.
    platform.restSequence("GET", "v2/get/im/user/*/history",
                          {FakeResponse::json(QJsonObject{{"success", false}}), FakeResponse::json(page)});
    // The fake platform records requests under the full REST path, unlike the short route the
    // answers were registered with.
    const QString historyPath = QStringLiteral("/RESTful/index.php/v2/get/im/user/*/history");

    ChatRoom &r = open(manager, conversation);
    QSignalSpy arrived(&r, &ChatRoom::olderPageArrived);
    ASSERT_EQ(r.messages()->rowCount(), 2);
    // Nothing older stored, the server not asked yet: the loading row shows, as the list's first row.
    EXPECT_TRUE(r.showsLoadingRow());
    ASSERT_EQ(r.rows()->rowCount(), 3);
    EXPECT_TRUE(r.rows()->index(0, 0).data(MessageRowsModel::LoadingRowRole).toBool());
    EXPECT_EQ(r.rows()->index(1, 0).data(MessageWindowModel::UidRole).toString(), "local-0");
    // Away from the top nothing is asked.
    EXPECT_EQ(r.loadOlderMessagesIfNeeded(false), nullptr);
    EXPECT_FALSE(r.isLoadingMessage());
    EXPECT_EQ(platform.requests(historyPath).size(), 0);

    // A failed page ends the loading state.
    EXPECT_EQ(r.loadOlderMessagesIfNeeded(true), nullptr);
    EXPECT_TRUE(r.isLoadingMessage());
    // A second scroll to the top while the page is under way asks nothing more.
    r.loadOlderMessagesIfNeeded(true);
    ASSERT_EVENTUALLY(arrived.size(), 1, kLongWaitMs);
    // The signal's argument is true for this refused page and false for the delivered page further
    // down.
    EXPECT_EQ(arrived[0][0].toBool(), true);
    EXPECT_FALSE(r.isLoadingMessage());
    EXPECT_EQ(platform.requests(historyPath).size(), 1);
    // Nothing is on its way: no loading row says otherwise.
    EXPECT_FALSE(r.showsLoadingRow());
    // Two rows: the loading row has gone along with the loading state.
    EXPECT_EQ(r.rows()->rowCount(), 2);

    // The next page is stored and joins the list above the messages that were there.
    r.loadOlderMessagesIfNeeded(true);
    ASSERT_EVENTUALLY(arrived.size(), 2, kLongWaitMs);
    EXPECT_EQ(arrived[1][0].toBool(), false);
    ASSERT_EVENTUALLY(r.messages()->rowCount(), 4, kLongWaitMs);
    QStringList order;
    for (int row = 0; row < r.messages()->rowCount(); ++row)
        order << r.messages()->index(row, 0).data(MessageWindowModel::UidRole).toString();
    // By time, the server's messages come before the stored ones; they are inserted above rather
    // than appended.
    EXPECT_EQ(order, QStringList({"old-1", "old-2", "local-0", "local-1"}));
    // The server has nothing older: no loading row, no further request.
    EXPECT_FALSE(r.showsLoadingRow());
    EXPECT_EQ(r.rows()->rowCount(), 4);
    EXPECT_FALSE(r.rows()->index(0, 0).data(MessageRowsModel::LoadingRowRole).toBool());
    // The last page was marked as such, so no third request follows.
    EXPECT_EQ(r.loadOlderMessagesIfNeeded(true), nullptr);
    EXPECT_EQ(platform.requests(historyPath).size(), 2);
}

TEST_F(ChatRoomSiteTest, AShownConversationTooShortToScrollAsksTheServerForOlderMessagesByItself)
{
    QVChatManager &manager = online();
    const QString peerJid = QStringLiteral("2002@") + server().domain();
    const QString myJid = kRoomExtension + QStringLiteral("@") + server().domain();
    const QVConversationPtr conversation = conversationWith(QStringLiteral("2002"));
    // platform.rest gives every request the same page, so a second ask would show only in the
    // request count.
    platform.rest("GET", "v2/get/im/user/*/history",
                  FakeResponse::json(
                      QJsonObject{{"success", true},
                                  {"fetchable", 0},
                                  {"history",
                                   QJsonArray{historyChatMessageJson("older-1", peerJid, myJid, "one", 1670000001),
                                              historyChatMessageJson("older-2", peerJid, myJid, "two", 1670000002)}}}));
    // A real screen: at 600x500 two rows leave the list too short to scroll. isShown is left unset
    // in the sources, so whether the room counts as shown is up to the screen.
    QVKChatRoomViewController screen;
    screen.resize(600, 500);
    ChatRoom::Sources sources;
    sources.databaseManager = database;
    sources.chatManager = &manager;
    screen.setSources(sources);
    screen.show();
    screen.loadConversation(conversation);
    // messages() is null until loadConversation has built the window, hence -1 until then.
    ASSERT_EVENTUALLY(screen.room().messages() ? screen.room().messages()->rowCount() : -1, 2, kLongWaitMs);
    // For 200 ms the condition must keep holding: exactly one request and no loading row, the page
    // having held everything older.
    tarnel::test::nothingHappensFor(200, "Nothing older is left: no further request, no loading row", [&] {
        return platform.requests(QStringLiteral("/RESTful/index.php/v2/get/im/user/*/history")).size() == 1
            && !screen.loadingRowShown();
    });
    EXPECT_EQ(platform.requests(QStringLiteral("/RESTful/index.php/v2/get/im/user/*/history")).size(), 1);
    EXPECT_FALSE(screen.loadingRowShown());
}

// The same conversation opened while the room is out of view, or left in the pass it was opened in (before its
// first layout): the list, too short to scroll, asks for the older page once the user sees it, not never; a list
// hidden and shown again once that page is in asks nothing more.
TEST_F(ChatRoomSiteTest, AConversationTooShortToScrollOpenedOutOfViewAsksForOlderMessagesOnceInView)
{
    QVChatManager &manager = online();
    const QString myJid = kRoomExtension + QStringLiteral("@") + server().domain();
    const QString historyPath = QStringLiteral("/RESTful/index.php/v2/get/im/user/*/history");
    // Two ways the list goes out of view before its first layout: hidden before the conversation
    // is loaded, or hidden in the same pass as the load.
    enum class Away { hiddenBefore, leftAtOnce };
    const struct {
        const char *name;
        Away away;
    } cases[] = {
        {"opened while the room was out of view", Away::hiddenBefore},
        {"left in the pass it was opened in", Away::leftAtOnce},
    };
    // Each case has its own peer, 2021 and then 2022, so conversations and history uids never
    // clash.
    int peer = 2020;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString peerJid = QString::number(++peer) + QStringLiteral("@") + server().domain();
        // The server's older page of this conversation: its two first messages.
        platform.rest("GET", "v2/get/im/user/*/history",
                      FakeResponse::json(QJsonObject{
                          {"success", true},
                          {"fetchable", 0},
                          {"history", QJsonArray{historyChatMessageJson("older-1-" + peerJid, peerJid, myJid, "one",
                                                                        1670000001),
                                                 historyChatMessageJson("older-2-" + peerJid, peerJid, myJid, "two",
                                                                        1670000002)}}}));
        const QVConversationPtr conversation = conversationWith(QString::number(peer));
        // Requests from the earlier case stay on the fake platform, so each case counts from here.
        const qsizetype asked = platform.requests(historyPath).size();
        QVKChatRoomViewController screen;
        screen.resize(600, 500);
        ChatRoom::Sources sources;
        sources.databaseManager = database;
        sources.chatManager = &manager;
        screen.setSources(sources);
        screen.show();
        // The window must really be mapped once before it is hidden, or the hidden case would not
        // differ from a screen never shown.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen, kStateWaitMs));
        if (c.away == Away::hiddenBefore)
            screen.hide();
        screen.loadConversation(conversation);
        screen.hide();
        // Two drains give queued events, including those posted while the first drain runs, the
        // chance to ask for a page before the count is checked.
        drainEvents();
        drainEvents();
        EXPECT_EQ(platform.requests(historyPath).size(), asked) << "nobody sees the list yet";

        screen.show();
        // Two rows: the conversation has nothing stored, so both come from the server's page.
        EXPECT_EVENTUALLY(screen.room().messages() ? screen.room().messages()->rowCount() : -1, 2, kLongWaitMs)
            << "the older page asked for once the list is seen";
        EXPECT_EVENTUALLY(screen.loadingRowShown(), false, kLongWaitMs);
        // Hiding and showing again once the page is in must leave the count at one more than
        // before this case.
        screen.hide();
        screen.show();
        tarnel::test::nothingHappensFor(200, "Nothing older is left: no further request, no loading row", [&] {
            return platform.requests(historyPath).size() == (asked + 1) && !screen.loadingRowShown();
        });
        EXPECT_EQ(platform.requests(historyPath).size(), asked + 1);
        EXPECT_FALSE(screen.loadingRowShown());
    }
}

// A message stored the moment the list asks for older ones (it arrived, and joins the window in the next pass):
// the store then counts more messages than the window holds, though none of them is older. The ask goes to the
// server all the same, so the loading row that shows once the message joined has a page on its way.
TEST_F(ChatRoomSiteTest, AMessageStoredAsTheListAsksForOlderOnesDoesNotPassForAnOlderStoredPage)
{
    QVChatManager &manager = online();
    const QString peerJid = QStringLiteral("2031@") + server().domain();
    const QString myJid = kRoomExtension + QStringLiteral("@") + server().domain();
    platform.rest("GET", "v2/get/im/user/*/history",
                  FakeResponse::json(
                      QJsonObject{{"success", true},
                                  {"fetchable", 0},
                                  {"history",
                                   QJsonArray{historyChatMessageJson("older-1", peerJid, myJid, "one", 1670000001),
                                              historyChatMessageJson("older-2", peerJid, myJid, "two", 1670000002)}}}));
    const QString historyPath = QStringLiteral("/RESTful/index.php/v2/get/im/user/*/history");
    const QVConversationPtr conversation = conversationWith(QStringLiteral("2031"));
    // Stores an incoming, read message from the remote contact, its uid doubling as its text, and
    // saves at once.
    const auto store = [&](const QString &uid, const QDateTime &time) {
        auto m = context()->insert<QVMessage>();
        m->setUid(uid);
        m->setText(uid);
        m->setTime(time);
        m->setIsIncoming(true);
        m->setIsRead(true);
        m->setSenderContact(conversation->remoteContact().get());
        m->setInConversation(conversation.get());
        return context()->save();
    };
    // A minute old, so the message stored later is the newer of the two.
    ASSERT_TRUE(store(QStringLiteral("only"), QDateTime::currentDateTimeUtc().addSecs(-60)));
    ChatRoom &r = open(manager, conversation);
    // The bare room from open() asks nothing by itself: after the drain it shows the loading row
    // with no request made.
    drainEvents();
    ASSERT_EQ(r.messages()->rowCount(), 1);
    ASSERT_TRUE(r.showsLoadingRow());
    ASSERT_EQ(platform.requests(historyPath).size(), 0);

    // Newer than the listed message and saved before the window has taken it in: the store now
    // counts two messages, the window one.
    ASSERT_TRUE(store(QStringLiteral("arrived"), QDateTime::currentDateTimeUtc()));
    EXPECT_EQ(r.loadOlderMessagesIfNeeded(true), nullptr) << "no older stored message to keep in place";
    EXPECT_TRUE(r.isLoadingMessage()) << "the server asked for the page before the oldest";
    // Four rows: the stored one, the arrival and the two from the server's page.
    EXPECT_EVENTUALLY(r.messages()->rowCount(), 4, kLongWaitMs) << "the arrival and the server's older page";
    EXPECT_EVENTUALLY(r.showsLoadingRow(), false, kLongWaitMs);
    EXPECT_EQ(platform.requests(historyPath).size(), 1);
}

// A page the server will not give (no such route, a refused token, a refusal in the reply): the list, too short
// to scroll, shows no loading row once the answer is in, and the failure is not asked again by itself.
TEST_F(ChatRoomSiteTest, AFailedPageOfAConversationTooShortToScrollLeavesNoLoadingRow)
{
    QVChatManager &manager = online();
    // A 404 with a JSON body, a 401 with a raw body, and a 200 whose reply says success false.
    const struct {
        const char *answer;
        FakeResponse response;
    } cases[] = {
        {"404", FakeResponse::json(QJsonObject{{"success", false}}, 404)},
        {"401", FakeResponse::status(401, QByteArrayLiteral("{\"success\":false}"))},
        {"success false", FakeResponse::json(QJsonObject{{"success", false}})},
    };
    // Peers 2011 to 2013, one fresh conversation per case.
    int peer = 2010;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        platform.rest("GET", "v2/get/im/user/*/history", c.response);
        const QString historyPath = QStringLiteral("/RESTful/index.php/v2/get/im/user/*/history");
        const qsizetype asked = platform.requests(historyPath).size();
        const QVConversationPtr conversation = conversationWith(QString::number(++peer));
        // One stored message gives the list a row but nothing to scroll, so the screen asks for
        // the older page by itself.
        auto m = context()->insert<QVMessage>();
        m->setUid(QStringLiteral("short-%1").arg(peer));
        m->setText(QStringLiteral("only one"));
        m->setTime(QDateTime::currentDateTimeUtc());
        m->setIsIncoming(true);
        m->setIsRead(true);
        m->setInConversation(conversation.get());
        ASSERT_TRUE(context()->save());
        QVKChatRoomViewController screen;
        screen.resize(600, 500);
        ChatRoom::Sources sources;
        sources.databaseManager = database;
        sources.chatManager = &manager;
        screen.setSources(sources);
        screen.show();
        // The spy exists before loadConversation, so it catches the answer to the screen's own
        // first ask.
        QSignalSpy arrived(&screen.room(), &ChatRoom::olderPageArrived);
        screen.loadConversation(conversation);
        ASSERT_EVENTUALLY(arrived.size(), 1, kLongWaitMs);
        // True, as for the refused page in the paging test above.
        EXPECT_EQ(arrived[0][0].toBool(), true);
        EXPECT_FALSE(screen.room().isLoadingMessage());
        EXPECT_FALSE(screen.loadingRowShown()) << "no loading row once nothing loads";
        tarnel::test::nothingHappensFor(200, "A failed page is not asked again by itself", [&] {
            return platform.requests(historyPath).size() == (asked + 1) && !screen.loadingRowShown();
        });
        EXPECT_EQ(platform.requests(historyPath).size(), asked + 1);
        EXPECT_FALSE(screen.loadingRowShown());
    }
}

TEST_F(ChatRoomSiteTest, AFileSentFromTheRoomShowsItsUploadProgressInItsRowUntilItIsSent)
{
    QVChatManager &manager = online();
    TestClient peer(server().newUser(QStringLiteral("room-file-peer")));
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    // The upload reply names fid F-room, which is what the peer's received attachment is matched
    // by.
    platform.rest("POST", "post/im/attachment/",
                  FakeResponse::json(QJsonObject{{"success", true},
                                                 {"meta",
                                                  QJsonObject{{"fid", "F-room"},
                                                              {"fileSize", 300000},
                                                              {"fileName", "notes.bin"},
                                                              {"fileType", "application/octet-stream"},
                                                              {"thumbnail", false}}}}));
    // 300000 bytes, the size the upload reply reports; the inner block closes the file before the
    // room reads it.
    const QString path = QDir::temp().filePath(QStringLiteral("tarnel-room-notes.bin"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(300000, 'x'));
    }
    ChatRoom &r = open(manager, conversationWith(peer.jid().user));
    QList<double> seen;
    // Gathers every valid progress value the window model announces through dataChanged; the model
    // as context object drops the connection when it goes.
    QObject::connect(r.messages(), &QAbstractItemModel::dataChanged, r.messages(),
                     [&](const QModelIndex &from, const QModelIndex &, const QList<int> &roles) {
                         if (roles.contains(MessageWindowModel::TransferProgressRole)) {
                             const QVariant v = from.data(MessageWindowModel::TransferProgressRole);
                             if (v.isValid())
                                 seen << v.toDouble();
                         }
                     });
    ASSERT_TRUE(r.addAttachments({QUrl::fromLocalFile(path)}));
    ASSERT_TRUE(r.send());

    const auto arrived = [&] {
        for (const MessageStanza &m : peer.recorder().received)
            if (m.attachment() && m.attachment()->fid == QStringLiteral("F-room"))
                return true;
        return false;
    };
    EXPECT_EVENTUALLY(arrived(), true, kLongWaitMs);
    ASSERT_EQ(r.messages()->rowCount(), 1);
    // At least one progress value reached the row while the upload ran, and every value is a
    // fraction between 0 and 1.
    ASSERT_FALSE(seen.isEmpty()) << "the upload's progress reached the row";
    for (double fraction : seen) {
        EXPECT_GE(fraction, 0.0);
        EXPECT_LE(fraction, 1.0);
    }
    // Sent: the row shows no transfer any more.
    ASSERT_EVENTUALLY(r.messages()->index(0, 0).data(MessageWindowModel::TransferProgressRole).isValid(), false,
                      kLongWaitMs);
    QFile::remove(path);
}

TEST_F(ChatRoomSiteTest, ALocationChosenInTheRoomReachesThePeerAsALocationMessageAndSyncsTheReadPosition)
{
    QVChatManager &manager = online();
    TestClient peer(server().newUser(QStringLiteral("room-map-peer")));
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    ChatRoom &r = open(manager, conversationWith(peer.jid().user));

    // The coordinates are only checked for coming back unchanged at the peer.
    r.sendLocation(52.3731, 4.8922);
    // Keeps the last location stanza found, so the checks read the message as the peer got it.
    std::optional<MessageStanza> got;
    const auto arrived = [&] {
        for (const MessageStanza &m : peer.recorder().received)
            if (m.hasLocation())
                got = m;
        return got.has_value();
    };
    ASSERT_EVENTUALLY(arrived(), true, kLongWaitMs);
    // value_or(0) makes a missing coordinate fail the comparison instead of dereferencing an empty
    // optional.
    EXPECT_DOUBLE_EQ(got->latitude().value_or(0), 52.3731);
    EXPECT_DOUBLE_EQ(got->longitude().value_or(0), 4.8922);
    // The site's server is 5.1: before 5.2 a location carries the "[Location]" text.
    EXPECT_EQ(got->body(), "[Location]");
    ASSERT_EVENTUALLY(r.messages()->rowCount(), 1, kLongWaitMs);
    const QModelIndex row = r.messages()->index(0, 0);
    EXPECT_EQ(row.data(MessageWindowModel::KindRole).value<MessageWindowModel::MessageKind>(),
              MessageWindowModel::MessageKind::location);
    EXPECT_FALSE(row.data(MessageWindowModel::IsIncomingRole).toBool());
    // The read position follows the location, as after any sending from the room.
    ASSERT_EVENTUALLY(readSyncs().contains(row.data(MessageWindowModel::UidRole).toString()), true, kLongWaitMs);
}

// Stands in for the microphone (the real recording is the composer's own test): stopping writes a short file.
class RoomClipRecorder : public VoiceRecorder
{
public:
    // Only remembers the path the session chose; nothing is written until stop.
    bool prepare(const QString &path) override
    {
        m_path = path;
        return true;
    }
    void record() override {}
    // Writes 4000 bytes to the remembered path and reports through finished whether the open and
    // the full write both succeeded.
    void stop() override
    {
        QFile f(m_path);
        const bool written = f.open(QIODevice::WriteOnly) && f.write(QByteArray(4000, 'a')) == 4000;
        f.close();
        emit finished(written);
    }
    QString filePath() const override { return m_path; }

private:
    QString m_path;
};

TEST_F(ChatRoomSiteTest, AVoiceClipRecordedInTheRoomReachesThePeerAsAnAudioAttachment)
{
    QVChatManager &manager = online();
    TestClient peer(server().newUser(QStringLiteral("room-clip-peer")));
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    // The reply names fid F-clip and 4000 bytes, the size RoomClipRecorder writes.
    platform.rest("POST", "post/im/attachment/",
                  FakeResponse::json(QJsonObject{{"success", true},
                                                 {"meta",
                                                  QJsonObject{{"fid", "F-clip"},
                                                              {"fileSize", 4000},
                                                              {"fileName", "clip.m4a"},
                                                              {"fileType", "audio/mp4"},
                                                              {"thumbnail", false}}}}));
    const QVConversationPtr conversation = conversationWith(peer.jid().user);
    ChatRoom &r = open(manager, conversation);
    // The session's recording folder; the check at the end needs it empty once the clip is sent.
    const QString folder = QDir::temp().filePath(QStringLiteral("tarnel-room-clips"));
    ASSERT_TRUE(QDir().mkpath(folder));
    VoiceClipSession clips;
    VoiceClipSession::Sources s;
    // Each recorder the session asks for is a RoomClipRecorder, so no microphone is touched.
    s.makeRecorder = []() -> std::unique_ptr<VoiceRecorder> { return std::make_unique<RoomClipRecorder>(); };
    s.mainContext = [this] { return context(); };
    s.localContact = [this] { return database->localContact(); };
    s.conversation = [conversation] { return conversation; };
    // No message is being replied to, so the clip goes out as a plain message.
    s.replyMessage = [] { return QVMessagePtr(); };
    s.replySent = [] {};
    s.folder = folder;
    clips.setSources(std::move(s));
    clips.start();
    ASSERT_TRUE(clips.isRecording());
    // Sent at once after start; the peer's attachment and the emptied folder below show the clip
    // that was recorded.
    clips.send();

    std::optional<MessageStanza> got;
    const auto arrived = [&] {
        for (const MessageStanza &m : peer.recorder().received)
            if (m.attachment() && m.attachment()->fid == QStringLiteral("F-clip"))
                got = m;
        return got.has_value();
    };
    ASSERT_EVENTUALLY(arrived(), true, kLongWaitMs);
    // The clip's message text is the session's fixed kClipText.
    EXPECT_EQ(got->body(), VoiceClipSession::kClipText);
    ASSERT_EVENTUALLY(r.messages()->rowCount(), 1, kLongWaitMs);
    EXPECT_FALSE(r.messages()->index(0, 0).data(MessageWindowModel::IsIncomingRole).toBool());
    // The recording left the private folder when it became the message's file.
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty());
    QDir(folder).removeRecursively();
}

// The bubble of a row as the list shows it.
bubbles::BubbleContent bubbleOf(const QAbstractItemModel &model, int row)
{
    // Reads the row's BubbleRole as BubbleContent; an index with no such data yields a
    // default-constructed BubbleContent.
    return model.index(row, 0).data(MessageWindowModel::BubbleRole).value<bubbles::BubbleContent>();
}

TEST_F(ChatRoomSiteTest, AnOwnMessageShowsSentAsSoonAsTheServerAcknowledgesItAndLeavesTheResendQueue)
{
    QVChatManager &manager = online();
    TestClient peer(server().newUser(QStringLiteral("room-ack-peer")));
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    ChatRoom &r = open(manager, conversationWith(peer.jid().user));
    r.setText(QStringLiteral("acknowledge me"));
    ASSERT_TRUE(r.send());
    ASSERT_EVENTUALLY(r.messages()->rowCount(), 1, kLongWaitMs);
    // The uid the room gave the message, read back from its row.
    const QString uid = r.messages()->index(0, 0).data(MessageWindowModel::UidRole).toString();

    // The store has it as sent: the row says so too, without anything else happening in the room.
    const auto stored = [&] {
        // Null until the message is stored, hence -1; otherwise the stored state as an integer.
        const QVMessagePtr m = QVMessage::messageWithUid(uid, database->localContact().get(), context());
        return m ? int(m->state().integerValue()) : -1;
    };
    // State 1 is the sent state, which the row's StateRole and the bubble's delivery must show
    // too.
    ASSERT_EVENTUALLY(stored(), 1, kLongWaitMs);
    ASSERT_EVENTUALLY(r.messages()->index(0, 0).data(MessageWindowModel::StateRole).toInt(), 1, kLongWaitMs);
    EXPECT_EQ(bubbleOf(*r.messages(), 0).delivery, bubbles::QVKMessageDeliveryState::sent);
    // Acknowledged: nothing of it waits to be sent again.
    XMPPResendManager *resend = manager.streamManager()->xmppResendManager();
    // Once acknowledged, the resend manager no longer tracks the uid.
    ASSERT_EVENTUALLY(resend->isTracking(uid), false, kLongWaitMs);
}

TEST_F(ChatRoomSiteTest, AFinishedDownloadAndAnArrivedThumbnailReachTheirRowsAtOnce)
{
    QVChatManager &manager = online();
    const QVConversationPtr conversation = conversationWith(QStringLiteral("2002"));
    // Stores an incoming, read message with empty text and a 17-byte attachment of the given name,
    // fid and thumbnail flag, typed application/pdf; the caller saves.
    const auto received = [&](const QString &uid, const QString &fid, const QString &name, bool thumbnail) {
        auto m = context()->insert<QVMessage>();
        m->setUid(uid);
        m->setText(QString());
        m->setTime(QDateTime::currentDateTimeUtc());
        m->setIsIncoming(true);
        m->setIsRead(true);
        m->setInConversation(conversation.get());
        auto a = QVAttachment::attachmentWithFileName(name, QStringLiteral("application/pdf"), 0, context());
        a->setFid(fid);
        a->setFileSize(NumberValue(qint64(17)));
        a->setHasThumbnail(thumbnail);
        m->setAttachment(a.get());
        return m;
    };
    received(QStringLiteral("room-pdf"), QStringLiteral("F-pdf"), QStringLiteral("agenda.pdf"), false);
    const QVMessagePtr picture =
        received(QStringLiteral("room-pic"), QStringLiteral("F-pic"), QStringLiteral("view.png"), true);
    // The picture's attachment is retyped as PNG after the shared helper gave it the PDF type.
    picture->attachment()->setMimeType(QStringLiteral("image/png"));
    ASSERT_TRUE(context()->save());
    // The 300 ms delay keeps the room's download under way while the gallery asks for the same
    // file.
    platform.rest("GET", "get/im/attachment/F-pdf",
                  FakeResponse::file("quarterly figures", "application/pdf").withDelay(300));
    // A 20x10 image encoded as PNG in memory serves as the thumbnail body.
    QImage small(20, 10, QImage::Format_RGB32);
    small.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(small.save(&buffer, "PNG"));
    platform.rest("GET", "get/im/attachment/F-pic/thumbnail", FakeResponse::file(png, "image/png"));

    QVKChatRoomViewController screen;
    screen.resize(600, 500);
    ChatRoom::Sources sources;
    sources.databaseManager = database;
    sources.chatManager = &manager;
    screen.setSources(sources);
    screen.show();
    screen.loadConversation(conversation);
    MessageRowsModel &rows = *screen.room().rows();
    // Found by id each time: the loading row above them goes once the server's older page is answered.
    const auto pdfRowNow = [&rows] { return rows.rowOfUid(QStringLiteral("room-pdf")); };
    const auto pictureRowNow = [&rows] { return rows.rowOfUid(QStringLiteral("room-pic")); };
    ASSERT_GE(pdfRowNow(), 0);
    ASSERT_GE(pictureRowNow(), 0);
    EXPECT_FALSE(bubbleOf(rows, pdfRowNow()).downloaded());
    EXPECT_TRUE(bubbleOf(rows, pictureRowNow()).thumbnailPath.isEmpty());

    // The bubble's download button: once the file is on disk the bubble offers it (open, export). The gallery
    // asking for the same file meanwhile waits for that download rather than starting its own.
    ASSERT_TRUE(RoomBubbleActions::of(screen).handle(bubbles::BubbleAction::download, QStringLiteral("room-pdf")));
    MediaGallery gallery(controller->persistentContainer()->sharedViewContext());
    gallery.setConversation(conversation);
    const int galleryRow = gallery.model().rowOfUid(QStringLiteral("room-pdf"));
    ASSERT_GE(galleryRow, 0);
    // Asked while the room's download is still under way; the single request checked below shows
    // the gallery waited for it.
    gallery.download(galleryRow);
    ASSERT_EVENTUALLY(bubbleOf(rows, pdfRowNow()).downloaded(), true, kLongWaitMs);
    EXPECT_TRUE(QFileInfo::exists(bubbleOf(rows, pdfRowNow()).filePath));
    ASSERT_EVENTUALLY(gallery.model().index(galleryRow, 0).data(MediaGalleryModel::DownloadedRole).toBool(), true,
                      kLongWaitMs);
    tarnel::test::nothingHappensFor(100, "The file is not asked for again", [&] {
        return platform.requests(QStringLiteral("/RESTful/index.php/get/im/attachment/F-pdf")).size() == 1;
    });
    EXPECT_EQ(platform.requests(QStringLiteral("/RESTful/index.php/get/im/attachment/F-pdf")).size(), 1);

    // The thumbnail fetched for the picture replaces the placeholder.
    picture->attachment()->fetchThumbnail();
    ASSERT_EVENTUALLY(bubbleOf(rows, pictureRowNow()).thumbnailPath.isEmpty(), false, kLongWaitMs);
    // With only a thumbnail on disk, the bubble shows the thumbnail as its picture.
    EXPECT_EQ(bubbleOf(rows, pictureRowNow()).picturePath(), bubbleOf(rows, pictureRowNow()).thumbnailPath);
}

TEST_F(ChatRoomSiteTest, ForwardFromTheContextMenuSendsTheMessageToTheChosenConversationWhichTheRoomThenShows)
{
    QVChatManager &manager = online();
    TestClient peer(server().newUser(QStringLiteral("room-forward-peer")));
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    const QVConversationPtr source = conversationWith(QStringLiteral("2002"));
    // Not saved here: the next conversationWith call saves the context, this message with it.
    auto m = context()->insert<QVMessage>();
    m->setUid(QStringLiteral("to-forward"));
    m->setText(QStringLiteral("pass this on"));
    m->setTime(QDateTime::currentDateTimeUtc());
    m->setIsIncoming(true);
    m->setIsRead(true);
    m->setInConversation(source.get());
    const QVConversationPtr target = conversationWith(peer.jid().user);

    QVKChatRoomViewController screen;
    screen.resize(600, 500);
    // Here the screen gets SessionServices through receiveServices rather than room sources.
    SessionServices services;
    services.databaseManager = database;
    services.chatManager = &manager;
    screen.receiveServices(services);
    screen.show();
    screen.loadConversation(source);
    QListView *list = screen.messageOutlineView();
    const int row = screen.room().rows()->rowOfUid(QStringLiteral("to-forward"));
    ASSERT_GE(row, 0);
    // The current index picks the row the context menu's actions act on.
    list->setCurrentIndex(screen.room().rows()->index(row, 0));
    QAction *forward = nullptr;
    // Finds the list's forward action by its localized text; if several matched, the last would be
    // used.
    for (QAction *action : list->actions())
        if (action->text() == chatText(QStringLiteral("com.corvanta.chat.room.forward")))
            forward = action;
    ASSERT_TRUE(forward);
    forward->trigger();

    // presentedSheet cast to the forward picker; null if no sheet or a sheet of another type is
    // shown.
    auto *picker = qobject_cast<QVKForwardMessageChatListViewController *>(screen.presentedSheet());
    ASSERT_TRUE(picker) << "Forward… opens the picker";
    int targetRow = -1;
    const auto &rows = picker->picker().rows();
    // Rows without a conversation are skipped; the target is matched by its objectID.
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].conversation && rows[i].conversation->objectID() == target->objectID())
            targetRow = int(i);
    ASSERT_GE(targetRow, 0);
    picker->picker().chooseRow(targetRow);

    const auto arrived = [&] {
        for (const MessageStanza &got : peer.recorder().received)
            if (got.body() == QStringLiteral("pass this on") && got.isForwarded())
                return true;
        return false;
    };
    EXPECT_EVENTUALLY(arrived(), true, kLongWaitMs);
    ASSERT_TRUE(screen.room().conversation());
    // After the forward the screen shows the target conversation, whose one row is the forwarded
    // copy.
    EXPECT_EQ(screen.room().conversation()->objectID(), target->objectID()) << "the room follows the forward";
    ASSERT_EVENTUALLY(screen.room().messages()->rowCount(), 1, kLongWaitMs);
}

// In a room scrolled up, the user's own message (a text, a reply) brings the list to its end, where it joins; a
// peer's message leaves the reader where they were.
TEST_F(ChatRoomSiteTest, TheUsersOwnMessageBringsTheListToItsEndAndAPeersKeepsTheReadersPlace)
{
    QVChatManager &manager = online();
    TestClient peer(server().newUser(QStringLiteral("room-scroll-peer")));
    ASSERT_TRUE(peer.connectAndWait() && peer.goOnline());
    const QVConversationPtr conversation = conversationWith(peer.jid().user);
    auto remote = conversation->remoteContact();
    // Sixty incoming messages an hour old, a second apart; each is set as the conversation's last
    // in turn, so scroll-59 ends as the last.
    for (int i = 0; i < 60; ++i) {
        auto m = context()->insert<QVMessage>();
        m->setUid(QStringLiteral("scroll-%1").arg(i));
        m->setText(QStringLiteral("Earlier note %1").arg(i));
        m->setTime(QDateTime::currentDateTimeUtc().addSecs(-3600 + i));
        m->setIsIncoming(true);
        m->setIsRead(true);
        m->setSenderContact(remote.get());
        m->setInConversation(conversation.get());
        conversation->setLastMessage(m.get());
    }
    ASSERT_TRUE(context()->save());

    QVKChatRoomViewController screen;
    screen.resize(600, 500);
    SessionServices services;
    services.databaseManager = database;
    services.chatManager = &manager;
    screen.receiveServices(services);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen, tarnel::test::kStateWaitMs));
    screen.loadConversation(conversation);
    ASSERT_EVENTUALLY(screen.room().messages()->rowCount(), 60, kLongWaitMs);
    QScrollBar *bar = screen.messageOutlineView()->verticalScrollBar();
    // A scroll range above 1000 leaves room to park the list well away from both ends.
    ASSERT_EVENTUALLY(bar->maximum() > 1000, true, kLongWaitMs);

    enum class Sent { text, reply, peers };
    // The reply case falls through to typing, so it differs from the text case only by the reply
    // set beforehand.
    const std::pair<Sent, const char *> cases[] = {{Sent::text, "a text"}, {Sent::reply, "a reply"},
                                                   {Sent::peers, "a peer's message"}};
    // Counts the listed rows across the cases, and also makes each typed text different.
    int rows = 60;
    for (const auto &[sent, name] : cases) {
        SCOPED_TRACE(name);
        // Scrolled up, well below the top (where older pages are asked for).
        bar->setValue(bar->maximum() / 2);
        tarnel::test::nothingHappensFor(100, "Nothing moves the list from there meanwhile",
                                        [&] { return bar->value(); });
        const int place = bar->value();
        // At least 100 away from the end, so reaching the end is a real move.
        ASSERT_LT(place, bar->maximum() - 100);
        switch (sent) {
        case Sent::reply:
            // scroll-10 is one of the stored messages; the reply is set before typing, then the
            // text case types and sends.
            screen.room().setReplyMessage(screen.room().window()->messageWith(QStringLiteral("scroll-10")));
            [[fallthrough]];
        case Sent::text:
            screen.messageTextView()->setFocus();
            QTest::keyClicks(screen.messageTextView(), QStringLiteral("mine %1").arg(rows));
            // Return in the composer sends the typed text.
            QTest::keyClick(screen.messageTextView(), Qt::Key_Return);
            break;
        case Sent::peers: {
            // The peer's message is handed straight to the manager, as in the earlier arrival
            // test.
            auto live = MessageStanza::create(QStringLiteral("chat"),
                                              kRoomExtension + QStringLiteral("@") + server().domain(),
                                              QStringLiteral("scroll-peer"));
            live.setFrom(peer.jid().user + QStringLiteral("@") + server().domain() + QStringLiteral("/r"));
            live.addBody(QStringLiteral("a new note"));
            manager.didReceiveMessage(manager.streamManager().get(), live);
            break;
        }
        }
        ++rows;
        ASSERT_EVENTUALLY(screen.room().messages()->rowCount(), rows, kLongWaitMs);
        if (sent == Sent::peers) {
            // The reader's place must hold for 300 ms after the row joins, not only at the moment
            // it appears.
            tarnel::test::nothingHappensFor(300, "Nothing moves the list from the reader's place later either",
                                            [&] { return bar->value() == place; });
            EXPECT_EQ(bar->value(), place) << "the reader keeps their place";
        } else {
            // Zero distance to the maximum means the list sits at its end.
            EXPECT_EVENTUALLY(bar->maximum() - bar->value(), 0, kLongWaitMs) << "the user sees their message go out";
        }
        // The composer is empty in every case: cleared by a send, or never typed into when the
        // peer's message arrived.
        EXPECT_EQ(screen.messageTextView()->toPlainText(), QString());
    }
}

} // namespace
