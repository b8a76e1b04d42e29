// The chat store's entities with the chat engine's own pieces: the XMPP domain mapping, the address helpers
// and the message stanza type. The entities form the same addresses and keys the engine does.
#include "account/QVXUserProfile.h"
#include "chat/JidHelpers.h"
#include "chat/MessageStanza.h"
#include "chat/QVXXmppDomainManager.h"
#include "chatstore/EntityEnvironment.h"
#include "chatstore/PersistentContainer.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "foundation/QVSettingsKey.h"
#include "support/TestKit.h"

#include "chat/helpers/TwoSites.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace tarnel::chatstore;
using namespace tarnel;

namespace {

// Supplies the profile that entities read for the local account. SetUp installs it globally and
// TearDown removes it, so no other test sees it.
class Environment final : public EntityEnvironment
{
public:
    std::shared_ptr<const QVXUserProfile> userProfile() const override { return profile; }
    std::shared_ptr<const QVXUserProfile> profile;
};

class StoreEntitiesWithEngine : public testing::Test
{
public:
    void SetUp() override
    {
        // The addresses expected below, such as xmpp.b for site-b and xmpp.local for the local
        // site, depend on this two-site setup.
        configureTwoSites();
        QString error;
        // A new store file under the test home; if opening fails, the reason is written to error
        // and shown by the assertion.
        container = PersistentContainer::open("test", QDir(tarnel::test::home()).filePath("store.sqlite"), &error);
        ASSERT_TRUE(container) << error.toStdString();
        c = container->viewContext();
        // The local user is created first, because it owns the conversations and groups in each
        // test and is the contact expected for its own JID in an invite.
        local = QVContact::contactWithUserId("1001", {}, c, true);
        auto env = std::make_shared<Environment>();
        auto p = std::make_shared<QVXUserProfile>();
        p->setXmppUsername("1001");
        p->setServer("pbx.example.com");
        env->profile = p;
        profile = p;
        EntityEnvironment::install(env);
    }
    void TearDown() override
    {
        // The environment is removed first, then the contact is dropped before the container that
        // owns its context, and then queued events are run so that nothing pending spills into the
        // next test.
        EntityEnvironment::install(nullptr);
        local.reset();
        container.reset();
        tarnel::test::drainEvents();
    }

    std::shared_ptr<PersistentContainer> container;
    Context *c = nullptr;
    QVContactPtr local;
    std::shared_ptr<const QVXUserProfile> profile;
};

} // namespace

TEST_F(StoreEntitiesWithEngine, AddressesAndNotificationKeysAgree)
{
    // The keys are derived from the account's user and server, the same pair as the profile
    // installed in SetUp.
    const QVSettingsKeyProfile keyProfile{"1001", "pbx.example.com", {}, {}};
    // A null server stands for the local site and "site-b" for the linked one, so every check runs
    // once for each site.
    for (const QString &server : {QString(), QStringLiteral("site-b")}) {
        SCOPED_TRACE(server.toStdString());
        const QVContactPtr ann = QVContact::contactWithUserId("2001", server, c, true);
        const QVGroupConversationPtr group =
            QVGroupConversation::groupConversationWithGroupId("8", server, local.get(), c, true);
        const QString contactJid = tarnel::chat::jidWithContact(*ann).bare();
        const QString roomJid = tarnel::chat::jidWithGroup(*group).bare();
        EXPECT_EQ(contactJid, server.isNull() ? "2001@xmpp.local" : "2001@xmpp.b");
        EXPECT_EQ(roomJid, server.isNull() ? "8@conference.xmpp.local" : "8@conference.xmpp.b");

        // The engine reads the switch under the key of the address; the screens write it through the entity.
        auto conv = QVConversation::conversationWith(local.get(), ann.get(), c, true);
        EXPECT_EQ(conv->notificationOffKey(),
                  QVSettingsKey::singleChatNotificationOffKeyForRemoteUserBareJid(contactJid, keyProfile));
        EXPECT_EQ(group->notificationOffKey(),
                  QVSettingsKey::groupChatNotificationOffKeyForGroupBareJid(roomJid, keyProfile));

        // A room address leads back to its group.
        EXPECT_EQ(QVGroupConversation::groupConversationWithRoomJIDString(roomJid, local.get(), c, false), group);
    }
    // The server name comes from the domain in unique_id: xmpp.b maps back to site-b.
    const QVGroupConversationPtr linked =
        QVGroupConversation::groupConversationFromJSON({{"unique_id", "42@xmpp.b"}, {"name", "B"}}, local.get(), c);
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->inServerName(), "site-b");
}

TEST_F(StoreEntitiesWithEngine, MessageOfAStanza)
{
    auto ann = QVContact::contactWithUserId("2001", {}, c, true);
    auto conv = QVConversation::conversationWith(local.get(), ann.get(), c, true);
    // Stored under the uid u1, which is the id both stanzas carry.
    const QVMessagePtr stored = QVMessage::newMessageWithUid(
        "u1", "hi", nullptr, ann.get(), true, QDateTime::currentDateTimeUtc(), false, 0, {}, conv.get(), c, false);
    const auto withBody = tarnel::chat::MessageStanza::parse(
        QStringLiteral("<message xmlns='jabber:client' type='chat' id='u1'><body>hi</body></message>"));
    const auto withoutBody =
        tarnel::chat::MessageStanza::parse(QStringLiteral("<message xmlns='jabber:client' type='chat' id='u1'/>"));
    ASSERT_TRUE(withBody && withoutBody);
    EXPECT_EQ(QVMessage::messageWithXMPPMessage(*withBody, c), stored);
    // Without a body the stanza yields no message, even though its id matches the stored one.
    EXPECT_FALSE(QVMessage::messageWithXMPPMessage(*withoutBody, c));
}

TEST_F(StoreEntitiesWithEngine, GroupActionMembersBecomeChatContacts)
{
    // Saved first so that reading the group action finds this contact in the store.
    const QVContactPtr known = QVContact::contactWithUserId("2001", "site-b", c, true);
    ASSERT_TRUE(c->save());
    // Four entries: a known contact on site-b, a new contact tagged with the local site's name, an
    // address with no user part, and the local user with an empty server name. The entry with no
    // user part is dropped, which leaves three.
    const auto invite = tarnel::chat::MessageStanza::parse(QStringLiteral(
        "<message xmlns='jabber:client' type='groupchat'><group xmlns='http://www.corvanta.com/im' action='invite'>"
        "<jid serverName='site-b'>2001@xmpp.b</jid>"
        "<jid serverName='site-a'>2002@xmpp.local</jid>"
        "<jid>@broken</jid>"
        "<jid serverName=''>1001@xmpp.local</jid>"
        "</group></message>"));
    ASSERT_TRUE(invite);
    const auto contacts = invite->groupActionContactsInContext(c);
    ASSERT_TRUE(contacts.has_value());
    ASSERT_EQ(contacts->size(), 3u);
    EXPECT_EQ((*contacts)[0], known) << "an existing contact is found, on its server";
    EXPECT_EQ((*contacts)[1]->userId(), "2002");
    EXPECT_TRUE((*contacts)[1]->inServerName().isNull()) << "the local server's name means the local server";
    EXPECT_TRUE((*contacts)[1]->isInserted());
    // The local user's own JID resolves to the contact object created in SetUp.
    EXPECT_EQ((*contacts)[2], local);
    for (const auto &contact : *contacts)
        EXPECT_EQ(contact->managedObjectContext(), c);

    // Without a group element: nothing at all; without a context: no contacts.
    const auto plain = tarnel::chat::MessageStanza::parse(QStringLiteral("<message xmlns='jabber:client'/>"));
    EXPECT_FALSE(plain->groupActionContactsInContext(c).has_value());
    // With no context the group element is still there, so the result is an empty list rather than
    // no value.
    EXPECT_TRUE(invite->groupActionContactsInContext(nullptr)->empty());
}
