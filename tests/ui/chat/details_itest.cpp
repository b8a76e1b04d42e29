// The group details against the fake platform site and prosody: a rename and a new member reach the
// room's other occupants and the store only after the server agreed, leaving closes the room's input with
// the leave notice, make-admin finds a linked group's member on that group's site, and a message forwarded
// through the chat layer reaches its new conversation's partner.
#include "account/QVXUserProfile.h"
#include "chat/MessageStanza.h"
#include "chat/QVChatManager.h"
#include "chat/QVChatStreamManager.h"
#include "chat/xmpp/XmppMuc.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "helpers/XmppTestSupport.h"
#include "support/FakeChatSite.h"
#include "support/FakePlatformServer.h"
#include "support/TestKit.h"
#include "ui/chat/details/ChatDetailsWidgets.h"
#include "ui/common/ScreenEvents.h"
#include "ui/chat/details/RoomSheets.h"
#include "ui/chat/list/GroupCreationFlow.h"
#include "ui/chat/room/ChatRoomWidgets.h"

#include <QMessageBox>
#include <QMutex>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QThreadPool>

#include <optional>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;
using namespace tarnel::test;

static auto *const detailsProsody = testing::AddGlobalTestEnvironment(new ProsodyEnvironment);

namespace {

const QString kDetailsOwner = QStringLiteral("1001");

QVXPhonebookRecordPtr detailsMember(const QString &imUser, const QString &first)
{
    auto r = QVXPhonebookRecord::create();
    r->setRecordId(imUser);
    r->setFirstName(first);
    r->setImUser(imUser);
    return r;
}

class ChatDetailsSiteTest : public ProsodyTest
{
protected:
    void SetUp() override
    {
        ProsodyTest::SetUp();
        ASSERT_TRUE(platform.start());
        platform.useAsSharedAgentSite();
        for (const QString &user :
             {kDetailsOwner, QStringLiteral("2002"), QStringLiteral("2003"), QStringLiteral("2005")})
            server().addUser(user, ProsodyServer::passwordOf(user));
        site.xmppDomain = server().domain();
        site.xmppUsername = kDetailsOwner;
        site.xmppPin = ProsodyServer::passwordOf(kDetailsOwner);
        site.members = {kDetailsOwner, QStringLiteral("2002"), QStringLiteral("2003")};
        installChatSite(platform, site);
        auto profile = std::make_shared<QVXUserProfile>();
        profile->setServer("pbx.example.com");
        profile->setExtension(kDetailsOwner);
        phonebook = std::make_unique<QVXPhonebookManager>(profile);
        own = detailsMember(kDetailsOwner, "Me");
        bea = detailsMember("2002", "Bea");
        cai = detailsMember("2003", "Cai");
        dan = detailsMember("2005", "Dan");
        for (const auto &r : {own, bea, cai, dan})
            phonebook->addRecord(r, false);
        controller = std::make_shared<QVXPersistenceController>(QStringLiteral("pbx.example.com"));
        ASSERT_TRUE(controller->isLoaded());
        database = std::make_shared<QVChatDatabaseManager>(controller, kDetailsOwner);
        ASSERT_TRUE(database->localContact());
        QVChatManager::setStanzaParserFactory(nullptr);
    }
    void TearDown() override
    {
        room.reset();
        flow.reset();
        QVChatManager::resetSharedForTesting();
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
        database.reset();
        controller.reset();
        phonebook.reset();
        drainEvents();
    }

    QVChatManager &online()
    {
        QVChatManager &m = QVChatManager::sharedManager();
        m.start(database, chatStreamOf(kDetailsOwner), phonebook.get(), chatProfile(QStringLiteral("tok-details")));
        m.sendInitRequest();
        EXPECT_EVENTUALLY(m.isInitSuccess(), true, kLongWaitMs);
        EXPECT_EVENTUALLY(m.streamManager()->state(), 4, kLongWaitMs);
        return m;
    }
    SessionServices services(QVChatManager &manager) const
    {
        SessionServices s;
        s.chatManager = &manager;
        s.phonebookManager = phonebook.get();
        s.databaseManager = database;
        return s;
    }
    // A group made on the site with Bea and Cai, its room created and its members invited.
    QVGroupConversationPtr makeGroup(QVChatManager &manager)
    {
        flow = std::make_unique<GroupCreationFlow>();
        flow->setSources({&manager, phonebook.get()});
        QSignalSpy ready(flow.get(), &GroupCreationFlow::groupReady);
        EXPECT_TRUE(flow->createGroup(QStringLiteral("Launch crew"), QByteArray(), {bea, cai}));
        EXPECT_EVENTUALLY(ready.isEmpty(), false, kLongWaitMs);
        if (ready.isEmpty())
            return nullptr;
        const auto group = ready[0][0].value<QVGroupConversationPtr>();
        // The room's echo of the invitation lists the members it added: a change made before it arrives would
        // meet it afterwards, as no user who sees the new group can.
        const auto echoed = [&group] {
            for (const auto &message : group->messages())
                if (message->text().contains(QStringLiteral(" added ")))
                    return true;
            return false;
        };
        EXPECT_EVENTUALLY(group && echoed(), true, kLongWaitMs);
        return group;
    }
    static bool mentions(TestClient &peer, const QString &text)
    {
        for (const MessageStanza &m : peer.recorder().received)
            if (m.toString().contains(text))
                return true;
        return false;
    }

    FakePlatformServer platform;
    FakeChatSite site;
    std::unique_ptr<QVXPhonebookManager> phonebook;
    QVXPhonebookRecordPtr own, bea, cai, dan;
    std::shared_ptr<QVXPersistenceController> controller;
    std::shared_ptr<QVChatDatabaseManager> database;
    std::unique_ptr<GroupCreationFlow> flow;
    std::unique_ptr<QVKChatRoomViewController> room;
};

} // namespace

TEST_F(ChatDetailsSiteTest, ARenameAndANewMemberReachTheOtherOccupantsOnceTheServerAgreed)
{
    QVChatManager &manager = online();
    TestClient b(QStringLiteral("2002"));
    TestClient d(QStringLiteral("2005"));
    ASSERT_TRUE(b.connectAndWait() && b.goOnline());
    ASSERT_TRUE(d.connectAndWait() && d.goOnline());
    const QVGroupConversationPtr group = makeGroup(manager);
    ASSERT_TRUE(group);
    const QString roomJid = group->groupId() + QLatin1Char('@') + server().mucDomain();
    // Bea takes her seat in the room.
    xmpp::XmppRoom seat(Jid::parse(roomJid));
    seat.activate(&b.stream());
    seat.joinRoomUsingNickname(QStringLiteral("2002"));
    ASSERT_EVENTUALLY(seat.isJoined(), true, kLongWaitMs);

    ChatDetails details;
    // The group's picture as the server serves it after a change.
    const QImage served(4, 4, QImage::Format_RGB32);
    details.setSources({database, &manager, phonebook.get(),
                        [served](const QString &, std::function<void(const QImage &)> done) { done(served); },
                        {}});
    details.setConversation(group);
    ASSERT_TRUE(details.allowModifyGroupInfo());
    // The members are read off the main thread (the candidates to add leave them out).
    ASSERT_EVENTUALLY(details.participants().size(), size_t(3), kLongWaitMs);

    // A refused rename changes nothing.
    site.refusedGroups = {group->groupId()};
    installChatSite(platform, site);
    QSignalSpy failed(&details, &ChatDetails::requestFailed);
    ASSERT_TRUE(details.rename(QStringLiteral("Nope")));
    ASSERT_EVENTUALLY(failed.size(), 1, kLongWaitMs);
    EXPECT_EQ(group->roomName(), "Launch crew");
    EXPECT_EQ(details.groupName(), "Launch crew");

    site.refusedGroups.clear();
    installChatSite(platform, site);
    ASSERT_TRUE(details.rename(QStringLiteral("Renamed crew")));
    ASSERT_EVENTUALLY(details.groupName(), QStringLiteral("Renamed crew"), kLongWaitMs);
    const auto renamed = platform.requests(FakePlatformServer::restPath("put/im/group/" + group->groupId() + "/"));
    ASSERT_EQ(renamed.size(), 2);
    EXPECT_EQ(renamed[1].parameter("name"), "Renamed crew");
    EXPECT_EQ(group->roomName(), "Renamed crew");
    // The occupant hears the new title through the room.
    EXPECT_EVENTUALLY(std::any_of(b.recorder().received.begin(), b.recorder().received.end(),
                                  [](const MessageStanza &m) { return m.groupTitle() == "Renamed crew"; }),
                      true, kLongWaitMs);

    // A new picture goes with its own type; the sheet shows it once the server took it.
    QSignalSpy accepted(&details, &ChatDetails::pictureAccepted);
    const QByteArray png("\x89PNG\r\n\x1a\npicture", 15);
    QSignalSpy told(&ScreenEvents::shared(), &ScreenEvents::groupPictureDidChange);
    ASSERT_TRUE(details.changePicture(png));
    ASSERT_EVENTUALLY(accepted.size(), 1, kLongWaitMs);
    // Once downloaded, the chat list hears of it (its rows draw the group's picture).
    ASSERT_EVENTUALLY(told.size(), 1, kLongWaitMs);
    EXPECT_EQ(told[0][0].toString(), group->groupId());
    const auto pictures =
        platform.requests(FakePlatformServer::restPath("put/im/group/" + group->groupId() + "/avatar"));
    ASSERT_EQ(pictures.size(), 1);
    ASSERT_EQ(pictures[0].parts.size(), 1);
    EXPECT_EQ(pictures[0].parts[0].contentType, "image/png");
    EXPECT_EQ(pictures[0].parts[0].data, png);

    // Dan is offered (the members show as added), chosen and asked to join.
    QList<QVXPhonebookRecordPtr> records, excluded;
    QVXPhonebookRecordPtr ownRecord;
    details.addMemberCandidates(records, excluded, ownRecord);
    EXPECT_EQ(ownRecord, own);
    EXPECT_EQ(excluded.size(), 3);
    EXPECT_TRUE(records.contains(dan));
    // Dan never wrote to the user: his chat contact is made for him.
    ASSERT_FALSE(QVContact::contactWithUserId(QStringLiteral("2005"), QString(), controller->mainContext(), false));
    ASSERT_TRUE(details.addMember({dan, bea})); // one at a time: the first
    ASSERT_EVENTUALLY(details.participants().size(), size_t(4), kLongWaitMs);
    const auto added = platform.requests(FakePlatformServer::restPath("post/im/group/" + group->groupId() + "/member"));
    ASSERT_EQ(added.size(), 1);
    EXPECT_EQ(added[0].parameter("username"), "2005");
    EXPECT_EVENTUALLY(mentions(d, group->groupId()), true, kLongWaitMs);
}

TEST_F(ChatDetailsSiteTest, LeavingFromTheRoomsDetailsClosesItsInputWithTheLeaveNotice)
{
    QVChatManager &manager = online();
    const QVGroupConversationPtr group = makeGroup(manager);
    ASSERT_TRUE(group);
    room = std::make_unique<QVKChatRoomViewController>();
    room->receiveServices(services(manager));
    room->resize(900, 700);
    room->show();
    room->loadConversation(group);
    ASSERT_FALSE(room->room().noMessageInput());

    room->presentDetails();
    auto *sheet = qobject_cast<QVKChatDetailsViewController *>(room->presentedSheet());
    ASSERT_TRUE(sheet);
    ASSERT_FALSE(sheet->exitGroupButton()->isHidden());
    // The user says no first: nothing is asked of the server. The question blocks no other window.
    sheet->exitGroupButton()->click();
    QMessageBox *question = sheet->leaveQuestion();
    ASSERT_TRUE(question && question->isVisible());
    EXPECT_EQ(question->windowModality(), Qt::NonModal);
    question->button(QMessageBox::Cancel)->click();
    drainEvents();
    EXPECT_FALSE(room->room().noMessageInput());
    sheet->exitGroupButton()->click();
    question = sheet->leaveQuestion();
    ASSERT_TRUE(question && question->isVisible());
    question->button(QMessageBox::Yes)->click();

    ASSERT_EVENTUALLY(room->room().noMessageInput(), true, kLongWaitMs);
    const auto removed = platform.requests(
        FakePlatformServer::restPath("delete/im/group/" + group->groupId() + "/member/" + kDetailsOwner));
    EXPECT_EQ(removed.size(), 1);
    EXPECT_EVENTUALLY(room->presentedSheet() == nullptr, true, kLongWaitMs);
    const auto left = QVGroupConversation::groupConversationWithGroupId(
        group->groupId(), QString(), database->localContact().get(), controller->mainContext(), false);
    ASSERT_TRUE(left && left->lastMessage());
    EXPECT_EQ(left->lastMessage()->text(), "You left the group");
    // The composer is gone.
    EXPECT_FALSE(room->messageTextView()->isVisibleTo(room.get()));
}

TEST_F(ChatDetailsSiteTest, AKickedMemberLeavesTheListOnceTheServerAgreed)
{
    QVChatManager &manager = online();
    const QVGroupConversationPtr group = makeGroup(manager);
    ASSERT_TRUE(group);
    ChatDetails details;
    details.setSources({database, &manager, phonebook.get(), {}, {}});
    details.setConversation(group);
    ASSERT_EVENTUALLY(details.participants().size(), size_t(3), kLongWaitMs);
    std::optional<ChatDetails::Member> caiRow;
    for (const ChatDetails::Member &member : details.participants())
        if (member.userId == "2003")
            caiRow = member;
    ASSERT_TRUE(caiRow);
    ASSERT_TRUE(details.menuFor(*caiRow).remove);
    QSignalSpy failed(&details, &ChatDetails::requestFailed);
    QSignalSpy left(&details, &ChatDetails::leftGroup);

    // A refused kick keeps the member.
    site.refusedGroups = {group->groupId()};
    installChatSite(platform, site);
    ASSERT_TRUE(details.removeMember(*caiRow));
    ASSERT_EVENTUALLY(failed.size(), 1, kLongWaitMs);
    EXPECT_EQ(details.participants().size(), size_t(3));

    site.refusedGroups.clear();
    installChatSite(platform, site);
    ASSERT_TRUE(details.removeMember(*caiRow));
    ASSERT_EVENTUALLY(details.participants().size(), size_t(2), kLongWaitMs);
    EXPECT_EQ(
        platform.requests(FakePlatformServer::restPath("delete/im/group/" + group->groupId() + "/member/2003")).size(),
        2);
    // Someone else's removal is not the user leaving.
    EXPECT_TRUE(left.isEmpty());
    EXPECT_TRUE(details.allowLeave());
    EXPECT_EQ(failed.size(), 1);
}

TEST_F(ChatDetailsSiteTest, MakeAdminFindsALinkedGroupsMemberOnThatGroupsSite)
{
    QVChatManager &manager = online();
    Context *main = controller->mainContext();
    const QVContactPtr me = database->localContact();
    const auto linkedDan = QVContact::contactWithUserId(QStringLiteral("2005"), QStringLiteral("site-b"), main, true);
    // A member of the same id on the user's own site: not the one meant.
    const auto localDan = QVContact::contactWithUserId(QStringLiteral("2005"), QString(), main, true);
    const auto group = QVGroupConversation::groupConversationWithGroupId(
        QStringLiteral("g-linked"), QStringLiteral("site-b"), me.get(), main, true);
    group->setGroupType(GroupType::IM);
    group->setParticipants({me, linkedDan});
    group->setAdmins({me});
    controller->save();

    ChatDetails details;
    details.setSources({database, &manager, phonebook.get(), {}, {}});
    details.setConversation(group);
    ASSERT_EVENTUALLY(details.participants().size(), size_t(2), kLongWaitMs);
    const auto shownDan = [&details] {
        const auto &rows = details.participants();
        return rows.size() == 2 && rows[0].userId == "2005" ? rows[0] : rows.back();
    };
    const ChatDetails::Member danRow = shownDan();
    ASSERT_EQ(danRow.userId, "2005");
    ASSERT_TRUE(details.menuFor(danRow).makeAdmin);
    ASSERT_TRUE(details.makeAdmin(danRow));
    ASSERT_EVENTUALLY(details.memberName(shownDan()).endsWith(" (Admin)"), true, kLongWaitMs);
    EXPECT_EQ(platform.requests(FakePlatformServer::restPath("put/im/group/g-linked/member/2005")).size(), 1);
    const auto admins = group->admins();
    EXPECT_TRUE(std::any_of(admins.begin(), admins.end(),
                            [&](const QVContactPtr &a) { return a->objectID() == linkedDan->objectID(); }));
    EXPECT_FALSE(std::any_of(admins.begin(), admins.end(),
                             [&](const QVContactPtr &a) { return a->objectID() == localDan->objectID(); }));
}

TEST_F(ChatDetailsSiteTest, AForwardedTextReachesTheChosenConversationsPartner)
{
    QVChatManager &manager = online();
    TestClient b(QStringLiteral("2002"));
    ASSERT_TRUE(b.connectAndWait() && b.goOnline());
    Context *main = controller->mainContext();
    const auto cai = QVContact::contactWithUserId(QStringLiteral("2003"), QString(), main, true);
    const auto bea = QVContact::contactWithUserId(QStringLiteral("2002"), QString(), main, true);
    const auto withCai = QVConversation::conversationWith(database->localContact().get(), cai.get(), main, true);
    const auto withBea = QVConversation::conversationWith(database->localContact().get(), bea.get(), main, true);
    const auto original =
        QVMessage::newMessageWithUid(QStringLiteral("fw-1"), QStringLiteral("pass this on"), nullptr, cai.get(), true,
                                     QDateTime::currentDateTimeUtc(), true, 1, QString(), withCai.get(), main, false);
    controller->save();
    ASSERT_TRUE(manager.isInitSuccess());

    ASSERT_TRUE(roomsheets::forwardMessage(*original, withBea));
    ASSERT_EVENTUALLY(b.recorder().countBody(QStringLiteral("pass this on")), 1, kLongWaitMs);
    for (const MessageStanza &m : b.recorder().received) {
        if (m.body() == QLatin1String("pass this on")) {
            EXPECT_TRUE(m.isForwarded());
        }
    }
    // Stored in the new conversation as a forward of the user's own.
    ASSERT_EVENTUALLY(withBea->lastMessage() ? withBea->lastMessage()->text() : QString(),
                      QStringLiteral("pass this on"), kLongWaitMs);
    EXPECT_TRUE(withBea->lastMessage()->isForwarded().boolValue());
}

TEST_F(ChatDetailsSiteTest, ARefreshAskedBeforeAChangeMadeHereNeverUndoesIt)
{
    QVChatManager &manager = online();
    const QVGroupConversationPtr group = makeGroup(manager);
    ASSERT_TRUE(group);
    const QString roomJid = group->groupId() + QLatin1Char('@') + server().mucDomain();
    ChatDetails details;
    details.setSources(
        {database, &manager, phonebook.get(), [](const QString &, std::function<void(const QImage &)>) {}, {}});
    details.setConversation(group);
    // From now on the site's group, made when asked (with the name the site holds then), waits until the test
    // lets it go.
    struct SiteName {
        QMutex mutex;
        QString name = QStringLiteral("Launch crew");
    };
    auto siteName = std::make_shared<SiteName>();
    HeldReplies refreshes;
    platform.rest("GET", "get/im/group/*/",
                  refreshes.holding([siteName, members = site.members](const RecordedRequest &r) {
                      QMutexLocker lock(&siteName->mutex);
                      return FakeResponse::json(groupJson(r.captures.value(0), siteName->name, members, "IM"));
                  }));
    // The room says the group changed, so it is asked for; the user renames it while the answer is on its way.
    manager.didReceiveUpdateGroupCommand(roomJid);
    ASSERT_EVENTUALLY(refreshes.count(), 1, kLongWaitMs) << "the group was not asked";
    ASSERT_TRUE(details.rename(QStringLiteral("Renamed crew")));
    ASSERT_EVENTUALLY(group->roomName(), QStringLiteral("Renamed crew"), kLongWaitMs);
    {
        // The site took the rename, and another member renamed the group again there since.
        QMutexLocker lock(&siteName->mutex);
        siteName->name = QStringLiteral("Crew of the site");
    }
    refreshes.release(0);
    ASSERT_EVENTUALLY(refreshes.count() == 2 || group->roomName() != "Renamed crew", true, kLongWaitMs);
    EXPECT_EQ(group->roomName(), "Renamed crew") << "the refresh asked before the rename gave the old name back";
    ASSERT_EQ(refreshes.count(), 2) << "the group was not asked again after the change";
    // The group asked after the change is the site's word.
    refreshes.release(1);
    EXPECT_EVENTUALLY(group->roomName(), QStringLiteral("Crew of the site"), kLongWaitMs);
}
