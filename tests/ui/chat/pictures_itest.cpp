// The conversations' pictures against the fake platform site: the chat list's rows, its search results, the
// forward picker and the room's title bar show the person's or the group's picture, read from the avatar
// cache off the main thread or fetched from the site when the cache has none, and fetched once.
#include "account/QVXUserProfile.h"
#include "chat/QVChatManager.h"
#include "chat/QVChatStreamManager.h"
#include "chatstore/EntityEnvironment.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVXPersistenceController.h"
#include "directory/AvatarCache.h"
#include "directory/QVKAvatarManager.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "support/FakeDirectorySite.h"
#include "support/FakePlatformServer.h"
#include "support/TestKit.h"
#include "ui/chat/common/ConversationPictures.h"
#include "ui/chat/list/ChatListWidgets.h"
#include "ui/chat/pickers/ChatPickerWidgets.h"
#include "ui/chat/pickers/ForwardTargetPicker.h"
#include "ui/chat/room/ChatRoomWidgets.h"
#include "ui/common/SharedViews.h"

#include <QBuffer>
#include <QScopeGuard>
#include <QListView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chatstore;
using namespace tarnel::test;

namespace {

// Encodes a 20 by 20 picture filled with one colour as PNG bytes. The same bytes serve as a cache
// entry and as a site avatar, so a colour seen on screen shows which source the picture came from.
QByteArray solidPicture(const QColor &colour)
{
    // PNG is lossless and RGB32 carries no alpha, so the decoded pixels equal the fill colour
    // exactly and compare equal to QColor(Qt::green) or QColor(Qt::blue).
    QImage image(20, 20, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// Samples pixel (10, 10), the centre of the 20 by 20 picture, so a solid picture yields its fill
// colour.
QColor middleOf(const QVariant &picture) { return picture.value<QImage>().pixelColor(10, 10); }

// Each test gets a fake platform site, an avatar manager over an empty temporary cache holding
// only Milo's picture, and a store with one group conversation and one one-to-one conversation,
// each with a last message.
class ConversationPicturesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The shared network agent is pointed at the fake server, so any picture fetch reaches
        // this site; TearDown resets the agent so the next test starts from a new one.
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
        installDirectorySite(server, site);
        ASSERT_TRUE(cacheFolder.isValid());
        // The scale is fixed before the manager is made, so the URL built for "2002" below, and
        // its cache key, match what the manager later asks for; TearDown sets it back to 0.
        QVKAvatarManager::setScreenScaleForTesting(1);
        avatars = std::make_unique<QVKAvatarManager>(nullptr, server.restBaseUrl(),
                                                     std::make_shared<AvatarCache>(cacheFolder.path()));
        // Milo's picture is cached; the group's is only on the site.
        ASSERT_TRUE(avatars->cache().store(QVKAvatarManager::cacheKey(avatars->avatarURL("2002", false, false)),
                                           solidPicture(Qt::green)));
        // The group's picture is never put in the cache, so showing it blue takes exactly one
        // fetch from the site.
        site->setAvatar(QStringLiteral("group"), QStringLiteral("demo-team"), solidPicture(Qt::blue));

        database =
            std::make_shared<QVChatDatabaseManager>(QStringLiteral("pictures.example.com"), QStringLiteral("1001"));
        ASSERT_TRUE(database->localContact());
        Context &main = *database->persistenceController()->mainContext();
        // The group is inserted directly into the main context, with the local contact as its only
        // participant.
        group = main.insert<QVGroupConversation>();
        group->setLocalContact(database->localContact().get());
        group->setGroupId(QStringLiteral("demo-team"));
        group->setRoomName(QStringLiteral("Demo team"));
        group->addParticipant(database->localContact().get());
        auto milo = QVContact::contactWithUserId(QStringLiteral("2002"), QString(), &main, true);
        milo->setNickname(QStringLiteral("Milo Brandt"));
        person = QVConversation::conversationWith(database->localContact().get(), milo.get(), &main, true);
        // Gives each conversation a distinct message. Because n is read before the increment for
        // the uid and after it for the time, Milo's message is "p0" at 1700000010 and the group's
        // is "p1" at 1700000020, which makes the group the newer one.
        int n = 0;
        for (const QVConversationPtr &c : {QVConversationPtr(person), QVConversationPtr(group)}) {
            auto m = main.insert<QVMessage>();
            m->setUid(QStringLiteral("p%1").arg(n));
            m->setText(QStringLiteral("hello"));
            m->setTime(QDateTime::fromSecsSinceEpoch(1700000000 + 10 * ++n, QTimeZone::utc()));
            m->setIsIncoming(true);
            m->setIsRead(true);
            m->setInConversation(c.get());
            c->setLastMessage(m.get());
        }
        // The store is saved before the services hand it out, so the list and pickers read both
        // conversations from it.
        ASSERT_TRUE(main.save());
        services.databaseManager = database;
        services.avatarManager = avatars.get();
    }
    // The avatar manager is released before the conversations and the store, and the events are
    // drained last, so late picture replies land after everything is gone.
    void TearDown() override
    {
        avatars.reset();
        group.reset();
        person.reset();
        database.reset();
        QVKAvatarManager::setScreenScaleForTesting(0);
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }
    // The picture requests the site answered.
    int pictureRequests() const { return site->avatarBodiesSent() + site->avatarsUnchanged(); }

    FakePlatformServer server;
    std::shared_ptr<FakeDirectorySite> site = std::make_shared<FakeDirectorySite>();
    QTemporaryDir cacheFolder;
    std::unique_ptr<QVKAvatarManager> avatars;
    std::shared_ptr<QVChatDatabaseManager> database;
    QVGroupConversationPtr group;
    QVConversationPtr person;
    SessionServices services;
};

} // namespace

// Cached and fetched pictures both reach the rows after the first paint, and neither is fetched
// twice.
TEST_F(ConversationPicturesTest, ListRowsShowTheCachedPictureReadLaterAndAFetchedOneOnce)
{
    ChatList list;
    list.setSources(QVKChatRootViewController::listSourcesOf(services));
    ConversationListModel &rows = *list.conversations();
    ASSERT_EQ(rows.rowCount(), 2);
    // Newest first: the group, then Milo. Neither picture is decoded on the main thread: both rows start with
    // the default picture.
    const QImage defaultGroup = QVConversation::defaultAvatarImage(true);
    const QImage defaultPerson = QVConversation::defaultAvatarImage(false);
    EXPECT_EQ(rows.index(0).data(ConversationListModel::AvatarRole).value<QImage>(), defaultGroup);
    EXPECT_EQ(rows.index(1).data(ConversationListModel::AvatarRole).value<QImage>(), defaultPerson);
    // The spy is attached after the default pictures are checked, so it counts only the updates
    // that bring the real pictures, at least one per row.
    QSignalSpy changed(&rows, &QAbstractItemModel::dataChanged);
    ASSERT_EVENTUALLY(middleOf(rows.index(1).data(ConversationListModel::AvatarRole)), QColor(Qt::green));
    // The group's comes from the site.
    ASSERT_EVENTUALLY(middleOf(rows.index(0).data(ConversationListModel::AvatarRole)), QColor(Qt::blue));
    // One request in all: the group's. Milo's picture came from the cache without asking the site.
    EXPECT_EQ(pictureRequests(), 1);
    EXPECT_GE(changed.size(), 2);

    // Reloads ask again: the pictures are known, nothing is fetched again.
    list.reloadConversations();
    EXPECT_EQ(middleOf(rows.index(0).data(ConversationListModel::AvatarRole)), QColor(Qt::blue));
    EXPECT_EQ(middleOf(rows.index(1).data(ConversationListModel::AvatarRole)), QColor(Qt::green));
    // Polls for 200 ms and requires the count to stay at 1, so a fetch started late by the reload
    // would still be caught.
    tarnel::test::nothingHappensFor(200, "Nothing is fetched again meanwhile", [&] { return pictureRequests() == 1; });
    EXPECT_EQ(pictureRequests(), 1);

    // The search's rows too.
    list.search(QStringLiteral("o"));
    ChatSearchResultModel &results = *list.searchResults();
    ASSERT_EVENTUALLY(results.rowCount() >= 3, true);
    // Only conversation rows are checked, because kindAt tells them apart from the other rows the
    // search returns.
    bool sawGreen = false, sawBlue = false;
    for (int row = 0; row < results.rowCount(); ++row) {
        if (results.kindAt(row) != ChatSearchResultModel::RowKind::conversation)
            continue;
        const QColor c = middleOf(results.index(row).data(ChatSearchResultModel::AvatarRole));
        sawGreen = sawGreen || c == QColor(Qt::green);
        sawBlue = sawBlue || c == QColor(Qt::blue);
    }
    EXPECT_TRUE(sawGreen);
    EXPECT_TRUE(sawBlue);
}

// A new list in a fresh session starts its search row with the default picture and replaces it
// once the cached picture has been read.
TEST_F(ConversationPicturesTest, AFreshSessionsSearchRowTakesThePictureWhenItComes)
{
    ChatList list;
    list.setSources(QVKChatRootViewController::listSourcesOf(services));
    list.search(QStringLiteral("Milo"));
    ChatSearchResultModel &results = *list.searchResults();
    ASSERT_EVENTUALLY(results.rowCount() >= 2, true);
    int row = -1;
    for (int r = 0; r < results.rowCount(); ++r)
        if (results.kindAt(r) == ChatSearchResultModel::RowKind::conversation)
            row = r;
    ASSERT_GE(row, 0);
    EXPECT_EQ(results.index(row).data(ChatSearchResultModel::AvatarRole).value<QImage>(),
              QVConversation::defaultAvatarImage(false));
    ASSERT_EVENTUALLY(middleOf(results.index(row).data(ChatSearchResultModel::AvatarRole)), QColor(Qt::green));
}

// The forward picker and the room's title bar take their pictures from the same avatar manager.
TEST_F(ConversationPicturesTest, TheForwardPickerAndTheRoomsTitleBarShowThePictures)
{
    QVKForwardMessageChatListViewController picker;
    picker.receiveServices(services);
    QAbstractItemModel *rows = picker.findChild<QListView *>()->model();
    ASSERT_TRUE(rows);
    auto colourOf = [&](const QString &name) {
        for (int row = 0; row < rows->rowCount(); ++row)
            if (rows->index(row, 0).data().toString() == name)
                return middleOf(rows->index(row, 0).data(ForwardTargetModel::AvatarRole));
        return QColor();
    };
    // The first read of the row starts the picture load. Its result is discarded, because it can
    // still be the default picture.
    colourOf("Milo Brandt"); // asks
    ASSERT_EVENTUALLY(colourOf("Milo Brandt"), QColor(Qt::green));

    QVKChatRoomViewController room;
    room.receiveServices(services);
    room.loadConversation(group);
    ASSERT_TRUE(room.chatRoomAvatrView());
    // Loading the group and then the person shows each one's picture in turn, blue from the site
    // and green from the cache.
    ASSERT_EVENTUALLY(room.chatRoomAvatrView()->image().pixelColor(10, 10), QColor(Qt::blue));
    room.loadConversation(person);
    ASSERT_EVENTUALLY(room.chatRoomAvatrView()->image().pixelColor(10, 10), QColor(Qt::green));
    // Loading no conversation hides the title bar's picture instead of keeping the last one.
    room.loadConversation(nullptr);
    EXPECT_TRUE(room.chatRoomAvatrView()->isHidden());
}

TEST_F(ConversationPicturesTest, TheStoresConversationsTakeThePicturesOfTheChatManagersAvatarManager)
{
    chat::QVChatManager &manager = chat::QVChatManager::sharedManager();
    // The scope guard resets the shared manager even when an ASSERT below returns early, so later
    // tests do not inherit a started manager.
    const auto reset = qScopeGuard([] { chat::QVChatManager::resetSharedForTesting(); });
    manager.setAvatarManager(avatars.get());
    auto profile = std::make_shared<QVXUserProfile>();
    profile->setServer(QStringLiteral("pictures.example.com"));
    profile->setExtension(QStringLiteral("1001"));
    // Started with this fixture's store and a chat stream for extension "1001". The null argument
    // is passed through as it stands.
    manager.start(database,
                  std::make_shared<chat::QVChatStreamManager>(QStringLiteral("1001"), QStringLiteral("pw"),
                                                              QStringLiteral("chat.pictures.example.com"),
                                                              QStringLiteral("pictures.example.com"), 5222,
                                                              QStringLiteral("5.2")),
                  nullptr, profile);
    ASSERT_TRUE(manager.isRunning());
    // Starting the manager installs its avatar manager as the one the store's entities use, which
    // is why the conversation below resolves its picture without a list or picker.
    EXPECT_EQ(EntityEnvironment::current()->avatarManager(), avatars.get());
    // The conversation's own picture is the cached one, no longer the default.
    EXPECT_EQ(person->avatarImage().pixelColor(10, 10), QColor(Qt::green));
    manager.stop();
    // The manager going (a new sign-in makes another) leaves nothing dangling.
    manager.setAvatarManager(avatars.get());
    avatars.reset();
    EXPECT_EQ(manager.avatarManager(), nullptr);
}
