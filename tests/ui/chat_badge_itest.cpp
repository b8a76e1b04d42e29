// The side menu's chat badge across sign-ins, against prosody, the fake platform site and a real store with the
// engine's own parser: the first sign-in takes the partners' last messages and the init reply's counts of the
// messages before them, the next one fetches those messages themselves; the badge counts each unread message once.
#include "account/QVXUserProfile.h"
#include "chat/QVChatManager.h"
#include "chat/QVConnectionTimer.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "helpers/ChatSiteTest.h"
#include "helpers/XmppTestSupport.h"
#include "support/FakeChatSite.h"
#include "support/FakePlatformServer.h"
#include "support/TestKit.h"
#include "ui/main/SideMenuState.h"
#include "ui/chat/room/ChatRoom.h"
#include "chatstore/QVConversation.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;
using namespace tarnel::test;

static auto *const chatBadgeProsody = testing::AddGlobalTestEnvironment(new ProsodyEnvironment);

namespace {

const QString kBadgeExtension = QStringLiteral("1001");

class ChatBadgeTest : public ChatSiteTest
{
protected:
    void SetUp() override
    {
        ProsodyTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(startChatSite(server().newUser(QStringLiteral("badge"))));
        ASSERT_NO_FATAL_FAILURE(openStore(kBadgeExtension));
        QVChatManager::setStanzaParserFactory(nullptr);
    }

    QString jidOf(const QString &userId) const { return userId + QLatin1Char('@') + server().domain(); }
    QJsonObject from(const QString &peer, const QString &id, double time) const
    {
        return historyChatMessageJson(id, jidOf(peer), jidOf(kBadgeExtension), QStringLiteral("text of ") + id, time);
    }
    bool stored(const QString &uid) const
    {
        return QVMessage::messageWithUid(uid, database->localContact().get(), controller->mainContext()) != nullptr;
    }

    // A sign-in's chat: started, init reply processed, connected, and the fetch after connect parsed.
    void signIn()
    {
        QVChatManager &m = QVChatManager::sharedManager();
        m.start(database, chatStreamOf(user, QStringLiteral("5.1")), nullptr,
                chatProfile(QStringLiteral("tok-badge"), QStringLiteral("5.1")));
        m.sendInitRequest();
        ASSERT_EVENTUALLY(m.fetchMessageState(), 4, kLongWaitMs);
        // The alive clock starts once the rooms are joined; the next sign-in fetches from it.
        ASSERT_EVENTUALLY(QVConnectionTimer::hasTimestampForUser(kBadgeExtension), true, kLongWaitMs);
    }
    void signOut()
    {
        QVChatManager::sharedManager().stop();
        drainEvents();
    }

    // What the side menu shows after asking the store afresh.
    qint64 badge(SideMenuState &state)
    {
        QSignalSpy changed(&state, &SideMenuState::badgeChanged);
        state.refreshChatBadge();
        EXPECT_EVENTUALLY(changed.isEmpty(), false, kLongWaitMs);
        return state.badge(SideMenuState::MenuItem::chat);
    }
};

} // namespace

TEST_F(ChatBadgeTest, FiveUnreadMessagesShowAsFiveAtEverySignIn)
{
    // Five unread messages from two partners. The init reply carries each partner's last one and counts the
    // unread ones before it; the unread request answers all five.
    const QJsonObject a1 = from(QStringLiteral("2002"), QStringLiteral("badge-a1"), 1680000001);
    const QJsonObject a2 = from(QStringLiteral("2002"), QStringLiteral("badge-a2"), 1680000002);
    const QJsonObject a3 = from(QStringLiteral("2002"), QStringLiteral("badge-a3"), 1680000003);
    const QJsonObject b1 = from(QStringLiteral("2003"), QStringLiteral("badge-b1"), 1680000004);
    const QJsonObject b2 = from(QStringLiteral("2003"), QStringLiteral("badge-b2"), 1680000005);
    site.contacts =
        QJsonArray{initContactJson(QStringLiteral("2002"), a3, 2), initContactJson(QStringLiteral("2003"), b2, 1)};
    site.unreadMessages = QJsonArray{a1, a2, a3, b1, b2};
    installChatSite(platform, site);

    auto account = std::make_shared<QVXUserProfile>();
    account->setServer(QStringLiteral("pbx.example.com"));
    account->setExtension(kBadgeExtension);
    account->setHasIMModule(true);
    SideMenuState state;
    state.setUserProfile(account);
    SideMenuState::Sources sources;
    sources.unreadChats = [this](std::function<void(qint64)> done) {
        database->getUnreadMessagesCountWithCompletion(std::move(done));
    };
    state.setSources(sources);

    signIn();
    EXPECT_TRUE(stored(QStringLiteral("badge-a3")));
    EXPECT_FALSE(stored(QStringLiteral("badge-a1"))) << "the first sign-in takes only the last messages";
    EXPECT_EQ(badge(state), 5);
    signOut();

    for (int again = 1; again <= 2; ++again) {
        SCOPED_TRACE(again);
        signIn();
        EXPECT_TRUE(stored(QStringLiteral("badge-a1")));
        EXPECT_TRUE(stored(QStringLiteral("badge-b1")));
        EXPECT_EQ(badge(state), 5);
        signOut();
    }
}

TEST_F(ChatBadgeTest, EveryCountedMessageIsInTheRoomWhenItOpensAndAReadRoomStaysReadAcrossSignIns)
{
    const QString peer = QStringLiteral("2002");
    const QJsonObject a1 = from(peer, QStringLiteral("read-a1"), 1680000001);
    const QJsonObject a2 = from(peer, QStringLiteral("read-a2"), 1680000002);
    const QJsonObject a3 = from(peer, QStringLiteral("read-a3"), 1680000003);
    const QJsonObject a4 = from(peer, QStringLiteral("read-a4"), 1680000004);
    // The room's older page: what the store lacks of what the init reply counted.
    platform.rest("GET", "v2/get/im/user/*/history",
                  FakeResponse::json(QJsonObject{{"success", true}, {"fetchable", 0}, {"history", QJsonArray{a1, a2}}}));
    auto account = std::make_shared<QVXUserProfile>();
    account->setServer(QStringLiteral("pbx.example.com"));
    account->setExtension(kBadgeExtension);
    account->setHasIMModule(true);
    SideMenuState state;
    state.setUserProfile(account);
    SideMenuState::Sources sources;
    sources.unreadChats = [this](std::function<void(qint64)> done) {
        database->getUnreadMessagesCountWithCompletion(std::move(done));
    };
    state.setSources(sources);

    struct Step {
        const char *what;
        QJsonObject last; // the init reply's last message of the conversation
        int unreadBefore; // and its count of the unread ones before it (the server may lag behind this device)
        QJsonArray unread;
        qint64 badge;    // after the sign-in
        bool open;       // the user opens the conversation
        QStringList shown; // what the room lists then
    };
    const Step steps[] = {
        {"first sign-in: the last message, two counted before it", a3, 2, {a1, a2, a3}, 3, true,
         {"read-a1", "read-a2", "read-a3"}},
        {"again, the server still counting the two", a3, 2, {a1, a2, a3}, 0, false, {}},
        {"a new message while away", a4, 0, {a1, a2, a3, a4}, 1, true, {"read-a1", "read-a2", "read-a3", "read-a4"}},
        {"again after reading it", a4, 3, {a1, a2, a3, a4}, 0, false, {}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        site.contacts = QJsonArray{initContactJson(peer, step.last, step.unreadBefore)};
        site.unreadMessages = step.unread;
        installChatSite(platform, site);
        signIn();
        EXPECT_EQ(badge(state), step.badge);
        if (step.open) {
            auto remote = QVContact::contactWithUserId(peer, QString(), controller->mainContext(), false);
            ASSERT_TRUE(remote);
            const QVConversationPtr conversation = QVConversation::conversationWith(
                database->localContact().get(), remote.get(), controller->mainContext(), false);
            ASSERT_TRUE(conversation);
            ChatRoom room;
            ChatRoom::Sources roomSources;
            roomSources.databaseManager = database;
            roomSources.chatManager = &QVChatManager::sharedManager();
            roomSources.isShown = [] { return true; };
            room.setSources(roomSources);
            room.loadConversation(conversation);
            const auto listed = [&] {
                QStringList uids;
                for (int row = 0; row < room.messages()->rowCount(); ++row)
                    uids << room.messages()->index(row, 0).data(MessageWindowModel::UidRole).toString();
                return uids;
            };
            ASSERT_EVENTUALLY(listed(), step.shown, kLongWaitMs);
            EXPECT_EVENTUALLY(badge(state), 0, kLongWaitMs);
        }
        signOut();
    }
}
