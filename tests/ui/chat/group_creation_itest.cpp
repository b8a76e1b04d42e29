// A new group from the chat tab from end to end: the platform (the fake site) makes it, the picture follows
// at once, the room is created on prosody, the members are invited over the chat stream, and the tab lists
// and shows the group. A refused creation shows nothing and changes nothing.
#include "account/QVXUserProfile.h"
#include "chat/MessageStanza.h"
#include "chat/QVChatManager.h"
#include "chat/QVChatStreamManager.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVXPersistenceController.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "helpers/XmppTestSupport.h"
#include "support/FakeChatSite.h"
#include "support/FakePlatformServer.h"
#include "support/TestKit.h"
#include "ui/chat/list/ChatListWidgets.h"

#include <QItemSelectionModel>
#include <QListView>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;
using namespace tarnel::test;

static auto *const groupCreationProsody = testing::AddGlobalTestEnvironment(new ProsodyEnvironment);

namespace {

const QString kGroupOwner = QStringLiteral("1001");

QVXPhonebookRecordPtr groupMemberRecord(const QString &imUser, const QString &first)
{
    auto r = QVXPhonebookRecord::create();
    r->setRecordId(imUser);
    r->setFirstName(first);
    r->setImUser(imUser);
    return r;
}

class GroupCreationTest : public ProsodyTest
{
protected:
    void SetUp() override
    {
        ProsodyTest::SetUp();
        ASSERT_TRUE(platform.start());
        platform.useAsSharedAgentSite();
        for (const QString &user : {kGroupOwner, QStringLiteral("2002"), QStringLiteral("2003")})
            server().addUser(user, ProsodyServer::passwordOf(user));
        site.xmppDomain = server().domain();
        site.xmppUsername = kGroupOwner;
        site.xmppPin = ProsodyServer::passwordOf(kGroupOwner);
        installChatSite(platform, site);
        auto profile = std::make_shared<QVXUserProfile>();
        profile->setServer("pbx.example.com");
        profile->setExtension(kGroupOwner);
        phonebook = std::make_unique<QVXPhonebookManager>(profile);
        own = groupMemberRecord(kGroupOwner, "Me");
        bea = groupMemberRecord("2002", "Bea");
        cai = groupMemberRecord("2003", "Cai");
        for (const auto &r : {own, bea, cai})
            phonebook->addRecord(r, false);
        controller = std::make_shared<QVXPersistenceController>(QStringLiteral("pbx.example.com"));
        ASSERT_TRUE(controller->isLoaded());
        database = std::make_shared<QVChatDatabaseManager>(controller, kGroupOwner);
        ASSERT_TRUE(database->localContact());
        QVChatManager::setStanzaParserFactory(nullptr);
    }
    void TearDown() override
    {
        root.reset();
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
        m.start(database, chatStreamOf(kGroupOwner), phonebook.get(), chatProfile(QStringLiteral("tok-group")));
        m.sendInitRequest();
        EXPECT_EVENTUALLY(m.isInitSuccess(), true, kLongWaitMs);
        EXPECT_EVENTUALLY(m.streamManager()->state(), 4, kLongWaitMs);
        return m;
    }
    QVKChatRootViewController &tab(QVChatManager &manager)
    {
        root = std::make_unique<QVKChatRootViewController>();
        SessionServices services;
        services.chatManager = &manager;
        services.phonebookManager = phonebook.get();
        services.databaseManager = database;
        root->receiveServices(services);
        return *root;
    }
    // The invitations a peer received for a group: the personal notes pointing at the room's invitation.
    static int invitationsFor(TestClient &peer)
    {
        int n = 0;
        for (const MessageStanza &m : peer.recorder().received)
            if (!m.groupActionMsgId().isEmpty())
                ++n;
        return n;
    }

    FakePlatformServer platform;
    FakeChatSite site;
    std::unique_ptr<QVXPhonebookManager> phonebook;
    QVXPhonebookRecordPtr own, bea, cai;
    std::shared_ptr<QVXPersistenceController> controller;
    std::shared_ptr<QVChatDatabaseManager> database;
    std::unique_ptr<QVKChatRootViewController> root;
};

TEST_F(GroupCreationTest, TheServerMakesItThePictureFollowsTheRoomIsMadeTheMembersInvitedAndItIsListed)
{
    QVChatManager &manager = online();
    TestClient b(QStringLiteral("2002"));
    TestClient c(QStringLiteral("2003"));
    ASSERT_TRUE(b.connectAndWait() && b.goOnline());
    ASSERT_TRUE(c.connectAndWait() && c.goOnline());
    QVKChatRootViewController &chat = tab(manager);
    QSignalSpy ready(&chat.groupCreation(), &GroupCreationFlow::groupReady);

    // The sheet already lists the user: the user is still one member among the others.
    const QByteArray picture("\xFF\xD8\xFF\xE0 picture", 13);
    ASSERT_TRUE(chat.groupCreation().createGroup(QStringLiteral("Launch crew"), picture, {bea, own, cai}));

    ASSERT_EVENTUALLY(ready.size(), 1, kLongWaitMs);
    // Shown at once, with nothing older to load: the server holds nothing before a group made just now.
    EXPECT_FALSE(chat.chatSplitVC()->chatRoomVC()->loadingRowShown());
    const auto created = platform.requests(FakePlatformServer::restPath("post/im/group/"));
    ASSERT_EQ(created.size(), 1);
    EXPECT_EQ(created[0].parameter("name"), "Launch crew");
    EXPECT_EQ(created[0].parameter("owner"), kGroupOwner);
    // The user's own entry is not added a second time.
    EXPECT_EQ(created[0].parameter("member"), R"(["2002","1001","2003"])");
    const QString groupId = created[0].parameter("unique_id");
    // The picture goes to the new group. It is sent as the group is made, beside the room's creation on the chat
    // server, so the site may see it only after the room is ready.
    EXPECT_EVENTUALLY(platform.requests(FakePlatformServer::restPath("put/im/group/" + groupId + "/avatar")).size(), 1,
                      kLongWaitMs);
    EXPECT_EQ(chat.groupCreation().pendingGroupAvatarData(), picture);

    const auto group = ready[0][0].value<QVGroupConversationPtr>();
    ASSERT_TRUE(group);
    EXPECT_EQ(group->groupId(), groupId);
    EXPECT_EQ(group->roomName(), "Launch crew");
    EXPECT_EQ(chat.groupCreation().waitingRooms(), 0);
    // Each member hears of it over the chat stream.
    EXPECT_EVENTUALLY(invitationsFor(b), 1, kLongWaitMs);
    EXPECT_EVENTUALLY(invitationsFor(c), 1, kLongWaitMs);

    // Listed, shown and selected in the tab.
    EXPECT_EQ(chat.shownConversation()->objectID(), group->objectID());
    QListView *list = chat.chatSplitVC()->chatListVC()->outlineView();
    ASSERT_EQ(list->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(list->selectionModel()->selectedRows()[0].data().toString(), QStringLiteral("Launch crew"));
}

TEST_F(GroupCreationTest, ARefusedCreationShowsNothingAndSendsNoPicture)
{
    QVChatManager &manager = online();
    QVKChatRootViewController &chat = tab(manager);
    platform.rest("POST", "post/im/group/", FakeResponse::json(QJsonObject{{"success", false}}));
    QSignalSpy ready(&chat.groupCreation(), &GroupCreationFlow::groupReady);
    QSignalSpy failed(&chat.groupCreation(), &GroupCreationFlow::creationFailed);

    ASSERT_TRUE(chat.groupCreation().createGroup(QStringLiteral("Nope"), QByteArray("pic"), {bea}));
    ASSERT_EVENTUALLY(failed.size(), 1, kLongWaitMs);
    EXPECT_EQ(ready.size(), 0);
    // The user was added to a sheet that did not list them.
    const auto asked = platform.requests(FakePlatformServer::restPath("post/im/group/"));
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].parameter("member"), R"(["2002","1001"])");
    EXPECT_TRUE(platform.requests(FakePlatformServer::restPath("put/im/group/*/avatar")).isEmpty());
    EXPECT_EQ(chat.shownConversation(), nullptr);
    EXPECT_TRUE(database->allConversations().empty());
}

} // namespace
