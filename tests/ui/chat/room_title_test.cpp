// The chat room's title bar and transfers on a real chat store file: the last-seen line (texts by idle time,
// answers and presences that count only for the contact they come from, also when two rooms share the stream),
// the call buttons (who may be called, and only a plain number or user part on our own domain), and the
// progress of an attachment's transfer reaching its row only.
#include "chat/QVXXmppDomainManager.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/NotificationCenter.h"
#include "foundation/XmlElement.h"
#include "support/TestKit.h"
#include "ui/chat/room/ChatRoom.h"
#include "ui/chat/room/ChatRoomWidgets.h"
#include "ui/chat/room/LastSeen.h"

#include <QAccessible>
#include <QLabel>
#include <QSignalSpy>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chatstore;
using namespace tarnel::test;

namespace {

XmlElement lastActivityAnswer(const QString &from, const QString &seconds)
{
    const QString seconds_ = seconds.isEmpty() ? QString() : QStringLiteral(" seconds='%1'").arg(seconds);
    return *XmlElement::parse(QStringLiteral("<iq xmlns='jabber:client' type='result' id='q1' from='%1'>"
                                             "<query xmlns='jabber:iq:last'%2/></iq>")
                                  .arg(from, seconds_));
}

XmlElement presenceFrom(const QString &from, const QString &type = QString())
{
    XmlElement presence(QStringLiteral("presence"), QStringLiteral("jabber:client"));
    presence.setAttribute(QStringLiteral("from"), from);
    if (!type.isEmpty())
        presence.setAttribute(QStringLiteral("type"), type);
    return presence;
}

class ChatRoomTitleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        // Chat addresses of the local site are built on its domain.
        chat::QVXXmppDomainManager::sharedInstance().setLocalServerDomain(QStringLiteral("title.example.com"));
        database = std::make_shared<QVChatDatabaseManager>(QStringLiteral("title.example.com"), QStringLiteral("1001"));
        ASSERT_TRUE(database->localContact());
    }
    void TearDown() override
    {
        rooms.clear();
        database.reset();
        drainEvents();
        QLocale::setDefault(QLocale::c());
        chat::QVXXmppDomainManager::sharedInstance().clear();
    }

    Context &main() { return *database->persistenceController()->mainContext(); }
    QVConversationPtr person(const QString &userId, const QString &inServer = QString(),
                             const QString &nickname = QStringLiteral("Bea"))
    {
        auto remote = main().insert<QVContact>();
        remote->setUserId(userId);
        remote->setTargetUserIdToSendMsg(userId);
        remote->setNickname(nickname);
        remote->setInServerName(inServer);
        auto c = main().insert<QVConversation>();
        c->setLocalContact(database->localContact().get());
        c->setRemoteContact(remote.get());
        EXPECT_TRUE(main().save());
        return c;
    }
    QVConversationPtr group(const QString &groupId, const QString &roomName, const QString &inServer = QString())
    {
        auto g = main().insert<QVGroupConversation>();
        g->setLocalContact(database->localContact().get());
        g->setGroupId(groupId);
        g->setRoomName(roomName);
        g->setInServerName(inServer);
        g->addParticipant(database->localContact().get());
        EXPECT_TRUE(main().save());
        return g;
    }
    ChatRoom &open(const QVConversationPtr &conversation)
    {
        auto room = std::make_unique<ChatRoom>();
        ChatRoom::Sources sources;
        sources.databaseManager = database;
        sources.isShown = [] { return true; };
        sources.placeCall = [this](const QString &to, const QString &name, bool video) {
            placed
                << QStringLiteral("%1|%2|%3").arg(to, name, video ? QStringLiteral("video") : QStringLiteral("audio"));
            return true;
        };
        room->setSources(sources);
        room->loadConversation(conversation);
        rooms.push_back(std::move(room));
        return *rooms.back();
    }

    std::shared_ptr<QVChatDatabaseManager> database;
    std::vector<std::unique_ptr<ChatRoom>> rooms;
    QStringList placed;
};

TEST_F(ChatRoomTitleTest, TheLastSeenLineSaysOnlineOrTheTimeAndAddsTheDateFromOneWholeDayOn)
{
    const QDateTime now(QDate(2026, 3, 10), QTime(12, 0));
    struct Case {
        qint64 idle;
        QString text;
    };
    for (const Case &c :
         {Case{-1, ""}, Case{0, "Online"}, Case{90, "Last seen 11:58"}, Case{23 * 3600 + 59 * 60, "Last seen 12:01"},
          Case{24 * 3600, "Last seen 09.03.26 12:00"}, Case{3 * 24 * 3600, "Last seen 07.03.26 12:00"},
          // A whole month ago: the date is shown, not a bare time of some earlier day.
          Case{28 * 24 * 3600, "Last seen 10.02.26 12:00"}}) {
        SCOPED_TRACE(c.idle);
        EXPECT_EQ(LastSeenTracker::lastSeenText(c.idle, now), c.text);
    }
}

TEST_F(ChatRoomTitleTest, AnswersAndPresencesCountOnlyForTheContactTheyComeFromAlsoWhenTwoRoomsCross)
{
    ChatRoom &bea = open(person(QStringLiteral("2002")));
    ChatRoom &cid = open(person(QStringLiteral("2003"), QString(), QStringLiteral("Cid")));
    EXPECT_EQ(bea.lastSeen().contact().bare(), "2002@title.example.com");
    EXPECT_EQ(cid.lastSeen().contact().bare(), "2003@title.example.com");

    // One stream, every delegate sees every answer: each answer is handed to both rooms, as the stream does.
    const auto toBoth = [&](const XmlElement &answer) {
        bea.lastSeen().xmppLastActivityDidReceiveResponse(nullptr, answer);
        cid.lastSeen().xmppLastActivityDidReceiveResponse(nullptr, answer);
    };
    const auto presenceToBoth = [&](const XmlElement &presence) {
        bea.lastSeen().xmppStreamDidReceivePresence(nullptr, presence);
        cid.lastSeen().xmppStreamDidReceivePresence(nullptr, presence);
    };
    toBoth(lastActivityAnswer(QStringLiteral("2003@title.example.com"), QStringLiteral("0")));
    EXPECT_EQ(bea.lastSeen().text(), "");
    EXPECT_EQ(cid.lastSeen().text(), "Online");
    // The answer for Bea comes later and carries an idle time: Cid's line keeps what it had.
    toBoth(lastActivityAnswer(QStringLiteral("2002@title.example.com"), QStringLiteral("259200")));
    EXPECT_TRUE(bea.lastSeen().text().startsWith(QStringLiteral("Last seen "))) << bea.lastSeen().text();
    EXPECT_EQ(cid.lastSeen().text(), "Online");
    // An error answer (no seconds) from Cid says nothing: the line stays.
    XmlElement error = lastActivityAnswer(QStringLiteral("2003@title.example.com"), QString());
    error.setAttribute(QStringLiteral("type"), QStringLiteral("error"));
    toBoth(error);
    EXPECT_EQ(cid.lastSeen().text(), "Online");

    // Presences: another resource of Bea counts as Bea; someone else's, a subscription request and a user of
    // the same name on another domain do not.
    const QString beaLine = bea.lastSeen().text();
    presenceToBoth(presenceFrom(QStringLiteral("2002@elsewhere.example.com/r")));
    presenceToBoth(presenceFrom(QStringLiteral("2002@title.example.com/phone"), QStringLiteral("subscribe")));
    EXPECT_EQ(bea.lastSeen().text(), beaLine);
    presenceToBoth(presenceFrom(QStringLiteral("2002@title.example.com/phone")));
    EXPECT_EQ(bea.lastSeen().text(), "Online");
    EXPECT_EQ(cid.lastSeen().text(), "Online");
}

TEST_F(ChatRoomTitleTest, AContactWhoWentAwayIsAskedAgainOnceNotOnEveryRepeatedUnavailable)
{
    ChatRoom &bea = open(person(QStringLiteral("2002")));
    LastSeenTracker &line = bea.lastSeen();
    const XmlElement away = presenceFrom(QStringLiteral("2002@title.example.com/desk"), QStringLiteral("unavailable"));
    // She goes: asked again a moment later.
    line.xmppStreamDidReceivePresence(nullptr, away);
    ASSERT_EVENTUALLY(line.requeryCount(), 1);
    // The server answers each question with her "unavailable" again: nothing more is asked.
    for (int i = 0; i < 2; ++i) {
        line.xmppStreamDidReceivePresence(nullptr, away);
        tarnel::test::nothingHappensFor(LastSeenTracker::kRequeryDelayMs + 300, "another question about her",
                                        [&] { return line.requeryCount(); });
    }
    EXPECT_EQ(line.requeryCount(), 1);
    // Back, then away again: that departure is asked about.
    line.xmppStreamDidReceivePresence(nullptr, presenceFrom(QStringLiteral("2002@title.example.com/desk")));
    EXPECT_EQ(line.text(), "Online");
    line.xmppStreamDidReceivePresence(nullptr, away);
    ASSERT_EVENTUALLY(line.requeryCount(), 2);
}

TEST_F(ChatRoomTitleTest, AnotherContactOrAGroupEmptiesTheLineAndTheScreenShowsItOnlyWhenThereIsText)
{
    QVKChatRoomViewController screen;
    screen.setSources([&] {
        ChatRoom::Sources s;
        s.databaseManager = database;
        s.isShown = [] { return true; };
        return s;
    }());
    screen.loadConversation(person(QStringLiteral("2002")));
    EXPECT_TRUE(screen.lastSeenLabel()->isHidden());
    screen.room().lastSeen().xmppLastActivityDidReceiveResponse(
        nullptr, lastActivityAnswer(QStringLiteral("2002@title.example.com/desk"), QStringLiteral("0")));
    EXPECT_EQ(screen.lastSeenLabel()->text(), "Online");
    EXPECT_FALSE(screen.lastSeenLabel()->isHidden());
    // The title as a screen reader reads it: whom the conversation is with and the last-seen line.
    const auto titleSaid = [&] {
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(screen.conversationDisplayNameLabel());
        return iface ? iface->text(QAccessible::Name) : QString();
    };
    EXPECT_EQ(titleSaid(), "Conversation with Bea, Online");

    // Another person's line is never shown under this one's name while their own answer is awaited.
    screen.loadConversation(person(QStringLiteral("2003")));
    EXPECT_EQ(screen.lastSeenLabel()->text(), "");
    EXPECT_TRUE(screen.lastSeenLabel()->isHidden());
    screen.room().lastSeen().xmppLastActivityDidReceiveResponse(
        nullptr, lastActivityAnswer(QStringLiteral("2003@title.example.com"), QStringLiteral("0")));
    EXPECT_EQ(screen.lastSeenLabel()->text(), "Online");

    screen.loadConversation(group(QStringLiteral("g-1"), QStringLiteral("Team")));
    EXPECT_FALSE(screen.room().lastSeen().contact().isValid());
    EXPECT_EQ(titleSaid(), "Conversation with Team");
    EXPECT_TRUE(screen.lastSeenLabel()->isHidden());
    // A late answer for the person before changes nothing in the group.
    screen.room().lastSeen().xmppLastActivityDidReceiveResponse(
        nullptr, lastActivityAnswer(QStringLiteral("2003@title.example.com"), QStringLiteral("0")));
    EXPECT_TRUE(screen.lastSeenLabel()->isHidden());
}

TEST_F(ChatRoomTitleTest, CallButtonsCallThePeerOrTheGroupConferenceOnlyByAPlainNumberOrUserPart)
{
    struct Case {
        const char *name;
        std::function<QVConversationPtr()> conversation;
        bool audio, video;
        QStringList placed; // after pressing audio, then video
    };
    const Case cases[] = {
        {"person", [&] { return person(QStringLiteral("2002")); }, true, true, {"2002|Bea|audio", "2002|Bea|video"}},
        {"person by user name",
         [&] { return person(QStringLiteral("bea.k")); },
         true,
         true,
         {"bea.k|Bea|audio", "bea.k|Bea|video"}},
        {"person of a linked server",
         [&] { return person(QStringLiteral("2002"), QStringLiteral("branch")); },
         false,
         false,
         {}},
        // Ids that would leave our domain or carry parameters are not dialled at all.
        {"user with a host", [&] { return person(QStringLiteral("2002@evil.example.net")); }, true, true, {}},
        {"sip address", [&] { return person(QStringLiteral("sip:2002@evil.example.net")); }, true, true, {}},
        {"parameters", [&] { return person(QStringLiteral("2002;transport=tcp")); }, true, true, {}},
        {"line break", [&] { return person(QStringLiteral("2002\n3003")); }, true, true, {}},
        // A group: the conference number, audio only, even from the video button (which a group hides).
        {"group",
         [&] { return group(QStringLiteral("g-1"), QStringLiteral("Team")); },
         true,
         false,
         {"IMConference-g-1|Team|audio", "IMConference-g-1|Team|audio"}},
        {"group of a linked server",
         [&] { return group(QStringLiteral("g-2"), QStringLiteral("Far"), "branch"); },
         false,
         false,
         {}},
        {"group id with a host",
         [&] { return group(QStringLiteral("g-3@evil.example.net"), QStringLiteral("X")); },
         true,
         false,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        placed.clear();
        ChatRoom &room = open(c.conversation());
        EXPECT_EQ(room.audioCallAvailable(), c.audio);
        EXPECT_EQ(room.videoCallAvailable(), c.video);
        room.call(false);
        room.call(true);
        EXPECT_EQ(placed, c.placed);
    }

    // The screen shows the buttons the conversation allows, and they call.
    QVKChatRoomViewController screen;
    screen.setSources([&] {
        ChatRoom::Sources s;
        s.databaseManager = database;
        s.placeCall = [this](const QString &to, const QString &, bool video) {
            placed << to + (video ? QStringLiteral("|video") : QStringLiteral("|audio"));
            return true;
        };
        return s;
    }());
    placed.clear();
    screen.loadConversation(person(QStringLiteral("2004")));
    EXPECT_FALSE(screen.audioCallButton()->isHidden());
    EXPECT_FALSE(screen.videoCallButton()->isHidden());
    EXPECT_FALSE(screen.audioCallButton()->accessibleName().isEmpty());
    screen.videoCallButton()->click();
    screen.loadConversation(group(QStringLiteral("g-4"), QStringLiteral("Crew")));
    EXPECT_FALSE(screen.audioCallButton()->isHidden());
    EXPECT_TRUE(screen.videoCallButton()->isHidden());
    screen.audioCallButton()->click();
    EXPECT_EQ(placed, QStringList({"2004|video", "IMConference-g-4|audio"}));
}

TEST_F(ChatRoomTitleTest, TransferProgressReachesTheAttachmentsRowOnlyAndEndsWithTheTransfer)
{
    const QVConversationPtr chat = person(QStringLiteral("2002"));
    QList<QVAttachmentPtr> attachments;
    for (int i = 0; i < 3; ++i) {
        auto m = main().insert<QVMessage>();
        m->setUid(QStringLiteral("f%1").arg(i));
        m->setTime(QDateTime(QDate(2026, 3, 10), QTime(12, i)));
        m->setIsRead(true);
        m->setInConversation(chat.get());
        auto a = QVAttachment::attachmentWithFileName(QStringLiteral("report%1.pdf").arg(i),
                                                      QStringLiteral("application/pdf"), AttachmentType::File, &main());
        m->setAttachment(a.get());
        attachments << a;
    }
    ASSERT_TRUE(main().save());
    ChatRoom &room = open(chat);
    MessageListModel &list = *room.messages();
    ASSERT_EQ(list.rowCount(), 3);
    QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);
    const auto progressOf = [&](int row) { return list.index(row, 0).data(MessageWindowModel::TransferProgressRole); };

    NotificationCenter &center = NotificationCenter::defaultCenter();
    const auto post = [&](const QString &name, int which, const QVariantMap &info) {
        center.post(name, QVariant::fromValue(attachments[which]), info);
    };
    post(kAttachmentDownloadUpdateProgressNotification, 1, AttachmentProgressInfo{0.25}.toUserInfo());
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
    EXPECT_EQ(changed[0][1].toModelIndex().row(), 1);
    EXPECT_EQ(progressOf(1), QVariant(0.25));
    EXPECT_FALSE(progressOf(0).isValid());
    EXPECT_FALSE(progressOf(2).isValid());

    // An upload of the newest; a length the server did not announce shows as just started.
    post(kAttachmentUploadUpdateProgressNotification, 2, AttachmentProgressInfo{-0.0001}.toUserInfo());
    EXPECT_EQ(progressOf(2), QVariant(0.0));
    post(kAttachmentUploadUpdateProgressNotification, 2, AttachmentProgressInfo{0.5}.toUserInfo());
    EXPECT_EQ(progressOf(2), QVariant(0.5));
    EXPECT_EQ(changed.size(), 3);

    // Ends: the download's success names the message by uid; the upload's failure by its attachment.
    post(kAttachmentDownloadDidSuccessNotification, 1, AttachmentDownloadInfo{QStringLiteral("f1")}.toUserInfo());
    post(kAttachmentUploadDidFailNotification, 2, QVariantMap());
    EXPECT_FALSE(progressOf(1).isValid());
    EXPECT_FALSE(progressOf(2).isValid());
    EXPECT_EQ(changed.size(), 5);
}

} // namespace
