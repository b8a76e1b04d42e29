// Which live chat messages are announced on the desktop, what the notification says, and what the user's
// answer does, over a real chat store.
#include "account/QVXUserProfile.h"
#include "chatstore/EntityEnvironment.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "support/TestKit.h"
#include "ui/common/ScreenEvents.h"
#include "ui/desktop/ChatNotifications.h"

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chatstore;
using Decision = ChatNotifications::Decision;

namespace {

// Reports a fixed signed-in profile to the store code; SetUp installs it before the controller is
// built, and TearDown removes it by installing nullptr.
class SignedIn : public EntityEnvironment
{
public:
    explicit SignedIn(std::shared_ptr<const QVXUserProfile> profile) : m_profile(std::move(profile)) {}
    std::shared_ptr<const QVXUserProfile> userProfile() const override { return m_profile; }

private:
    std::shared_ptr<const QVXUserProfile> m_profile;
};

class ChatNotificationsTest : public testing::Test
{
protected:
    // Builds a store for extension 1001 on pbx.example.com with two one-to-one conversations, with
    // contacts 1002 and 1003. The assertions stop a test early if the local contact or either
    // conversation is missing, because every test dereferences them.
    void SetUp() override
    {
        auto profile = std::make_shared<QVXUserProfile>();
        profile->setServer(QStringLiteral("pbx.example.com"));
        profile->setExtension(QStringLiteral("1001"));
        profile->setXmppUsername(QStringLiteral("u1001"));
        EntityEnvironment::install(std::make_shared<SignedIn>(profile));
        controller = std::make_shared<QVXPersistenceController>(QStringLiteral("pbx.example.com"));
        ASSERT_TRUE(controller->isLoaded());
        database = std::make_shared<QVChatDatabaseManager>(controller, QStringLiteral("1001"));
        ASSERT_TRUE(database->localContact());
        alice = QVContact::contactWithUserId(QStringLiteral("1002"), QString(), context(), true);
        bob = QVContact::contactWithUserId(QStringLiteral("1003"), QString(), context(), true);
        withAlice = QVConversation::conversationWith(local().get(), alice.get(), context(), true);
        withBob = QVConversation::conversationWith(local().get(), bob.get(), context(), true);
        ASSERT_TRUE(withAlice && withBob);
    }
    // The environment is uninstalled and the store released first. Draining events afterwards runs
    // any work the store queued, so none of it spills into the next test.
    void TearDown() override
    {
        EntityEnvironment::install(nullptr);
        database.reset();
        controller.reset();
        test::drainEvents();
    }

    Context *context() const { return controller->mainContext(); }
    QVContactPtr local() const { return database->localContact(); }
    // Creates a message in the main context and saves it at once, so the hub's lookups by uid find
    // it in the store. EXPECT is used rather than ASSERT because gtest's ASSERT cannot appear in a
    // function that returns a value.
    QVMessagePtr message(const QVConversationPtr &conversation, const QVContactPtr &sender, bool incoming,
                         const QString &text = QStringLiteral("see you at ten"))
    {
        auto m = QVMessage::newMessageWithUid(QString(), text, nullptr, sender.get(), incoming,
                                              QDateTime::currentDateTimeUtc(), false, 1, QString(), conversation.get(),
                                              context(), false);
        EXPECT_TRUE(context()->save());
        return m;
    }

    // Each test picks whether the program is active and which conversation is open. The hooks that
    // open a conversation or send a reply record their arguments in shown and replies; a null
    // conversation is recorded as an empty ObjectId.
    ChatNotifications::Hooks hooks(bool active, QVConversationPtr open)
    {
        ChatNotifications::Hooks h;
        h.applicationActive = [active] { return active; };
        h.openConversation = [open] { return open; };
        h.localContact = [this] { return local(); };
        h.mainContext = [this] { return context(); };
        h.showConversation = [this](const QVConversationPtr &c) { shown.append(c ? c->objectID() : ObjectId()); };
        h.sendReply = [this](const QVConversationPtr &c, const QString &text, const QString &replyTo) {
            replies.append({c->objectID(), text, replyTo});
        };
        return h;
    }

    // One recorded call of the sendReply hook.
    struct Reply {
        ObjectId conversation;
        QString text;
        QString replyTo;
    };
    std::shared_ptr<QVXPersistenceController> controller;
    std::shared_ptr<QVChatDatabaseManager> database;
    QVContactPtr alice, bob;
    QVConversationPtr withAlice, withBob;
    // The conversations passed to showConversation, in call order.
    QList<ObjectId> shown;
    QList<Reply> replies;
};

TEST_F(ChatNotificationsTest, DecisionTable)
{
    const auto fromAlice = message(withAlice, alice, true);
    const auto mineElsewhere = message(withAlice, local(), false);
    // This is an outgoing message from the user whose direction is then cleared. Without a known
    // direction, decide cannot treat it as sent by the user, and the table expects it to be
    // announced.
    auto unknownDirection = message(withAlice, local(), false);
    unknownDirection->setIsIncoming(NumberValue::none());
    struct Case {
        const char *what;
        QVMessagePtr message;
        bool active;
        QVConversationPtr open;
        Decision decision;
    };
    // An open conversation silences only when the program is active and that conversation is the
    // message's own. In the background, the same open conversation still announces.
    const Case cases[] = {
        {"no message", nullptr, true, nullptr, Decision::NotAMessage},
        {"active, its conversation open", fromAlice, true, withAlice, Decision::UserInConversation},
        {"in the background, its conversation open", fromAlice, false, withAlice, Decision::Announce},
        {"active, another conversation open", fromAlice, true, withBob, Decision::Announce},
        {"active, no chat room", fromAlice, true, nullptr, Decision::Announce},
        {"sent by the user from another device", mineElsewhere, false, nullptr, Decision::SentByUser},
        {"own contact, direction unknown", unknownDirection, false, nullptr, Decision::Announce},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ChatNotifications::decide(c.message, c.active, c.open.get(), local().get()), c.decision) << c.what;
    // Without a running chat engine nothing is taken for the user's own.
    EXPECT_EQ(ChatNotifications::decide(mineElsewhere, false, nullptr, nullptr), Decision::Announce);
}

// The switched-off state is read from a per-conversation key in the secure store. The key must not
// be empty, or the setting would have nowhere to live.
TEST_F(ChatNotificationsTest, SwitchedOffConversationsAreNotAnnouncedNorCounted)
{
    const auto fromAlice = message(withAlice, alice, true);
    const QString key = withAlice->notificationOffKey();
    ASSERT_FALSE(key.isEmpty());
    SecureSuite().setBool(key, true);
    EXPECT_EQ(ChatNotifications::decide(fromAlice, false, nullptr, local().get()), Decision::SwitchedOff);

    // The hub has no desktop notifications here. Each announced message still emits
    // chatDataDidUpdate, so the count of updates shows whether a message got past decide.
    ChatNotifications hub(nullptr);
    hub.setHooks(hooks(false, nullptr));
    int updates = 0;
    // Used as the connection's context, so the connection is dropped when this object goes out of
    // scope and the lambda never touches updates after the test ends.
    QObject context;
    QObject::connect(&ScreenEvents::shared(), &ScreenEvents::chatDataDidUpdate, &context, [&] { ++updates; });
    hub.messageParsed(QVariant::fromValue(fromAlice));
    EXPECT_EQ(updates, 0);
    SecureSuite().setBool(key, false);
    // With the switch cleared, the same message counts once, which shows that the switch was the
    // only thing holding it back.
    hub.messageParsed(QVariant::fromValue(fromAlice));
    EXPECT_EQ(updates, 1);
    // Another object than a message is ignored.
    hub.messageParsed(QStringLiteral("not a message"));
    EXPECT_EQ(updates, 1);
}

TEST_F(ChatNotificationsTest, NotificationNamesTheSenderAndCarriesTheMessageUid)
{
    const auto fromAlice = message(withAlice, alice, true);
    // The identifier is the message uid, so a later answer can be traced back to its message. The
    // title is the sender's display name, and the subtitle is the conversation's detail text.
    const auto n = ChatNotifications::notificationFor(*fromAlice);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->identifier, fromAlice->uid());
    EXPECT_EQ(n->title, alice->displayName());
    EXPECT_EQ(n->subtitle, withAlice->detailText());
    EXPECT_EQ(n->category, QStringLiteral("allreply.action"));
}

// The messages of a burst may share their time (a batch parsed within one millisecond, a server that stamps whole
// seconds), and the conversation keeps the first of them as its last: the notification previews the message it
// announces, the last one received. A message that arrives older than the conversation's last previews the last.
TEST_F(ChatNotificationsTest, ThePreviewIsTheLastMessageReceivedAlsoWhenTimesTie)
{
    // A group conversation of the user and 1002. In the group, the expected preview is prefixed
    // with the sender, shown as "1002: ".
    auto team = context()->insert<QVGroupConversation>();
    team->setLocalContact(local().get());
    team->setGroupId(QStringLiteral("team"));
    team->setRoomName(QStringLiteral("Team"));
    team->setParticipants({local(), alice});
    // Every message below shares this one second, except "newest", which is five seconds later.
    // "late" carries the shared second but goes into withBob after "newest", so it is older than
    // that conversation's last message.
    const QDateTime second = QDateTime::fromString(QStringLiteral("2026-03-02T10:00:00Z"), Qt::ISODate);
    auto at = [&](const QVConversationPtr &in, const QString &text, const QDateTime &when) {
        return QVMessage::newMessageWithUid(QString(), text, nullptr, alice.get(), true, when, false, 1, QString(),
                                            in.get(), context(), false);
    };
    at(withAlice, QStringLiteral("burst 1"), second);
    at(withAlice, QStringLiteral("burst 2"), second);
    const auto lastOfBurst = at(withAlice, QStringLiteral("burst 3"), second);
    at(team, QStringLiteral("team 1"), second);
    const auto lastInTeam = at(team, QStringLiteral("team 2"), second);
    at(withBob, QStringLiteral("newest"), second.addSecs(5));
    const auto late = QVMessage::newMessageWithUid(QString(), QStringLiteral("late"), nullptr, bob.get(), true, second,
                                                   false, 1, QString(), withBob.get(), context(), false);
    // Everything is saved in one go, so the conversations see all the messages when the
    // notifications are built.
    ASSERT_TRUE(context()->save());
    const struct {
        const char *what;
        QVMessagePtr announced;
        QString preview;
    } cases[] = {
        {"one-to-one, three in one second", lastOfBurst, QStringLiteral("burst 3")},
        {"group, two in one second", lastInTeam, QStringLiteral("1002: team 2")},
        {"one that arrives older than the last", late, QStringLiteral("newest")},
    };
    for (const auto &c : cases) {
        const auto n = ChatNotifications::notificationFor(*c.announced);
        ASSERT_TRUE(n) << c.what;
        EXPECT_EQ(n->subtitle, c.preview) << c.what;
        // The identifier stays the announced message's uid even when the preview comes from
        // another message.
        EXPECT_EQ(n->identifier, c.announced->uid()) << c.what;
    }
}

TEST_F(ChatNotificationsTest, AnAnswerOpensTheConversationAtTheMessageItWasAbout)
{
    const auto first = message(withAlice, alice, true);
    const auto second = message(withAlice, alice, true);
    ChatNotifications hub(nullptr);
    ChatNotifications::Hooks h = hooks(false, nullptr);
    QStringList opened;
    // When showMessage is set, the default action opens the conversation at the answered message.
    // The answers are given out of order to show that each one finds its own message.
    h.showMessage = [&](const QVConversationPtr &c, const QVMessagePtr &m) {
        opened << (c->objectID() == withAlice->objectID() ? QStringLiteral("alice:") : QStringLiteral("?:"))
                + (m ? m->uid() : QString());
    };
    hub.setHooks(std::move(h));
    hub.respond({second->uid(), DesktopNotifications::kDefaultAction, QString(), QString()});
    hub.respond({first->uid(), DesktopNotifications::kDefaultAction, QString(), QString()});
    EXPECT_EQ(opened, QStringList({"alice:" + second->uid(), "alice:" + first->uid()}));
    // showConversation is not called when showMessage handles the answer.
    EXPECT_TRUE(shown.isEmpty());
}

TEST_F(ChatNotificationsTest, AnswersOpenTheConversationAndReplyToTheMessage)
{
    const auto fromAlice = message(withAlice, alice, true);
    ChatNotifications hub(nullptr);
    hub.setHooks(hooks(false, nullptr));

    // With no showMessage hook, the default action falls back to showConversation and sends
    // nothing.
    hub.respond({fromAlice->uid(), DesktopNotifications::kDefaultAction, QString(), QString()});
    EXPECT_EQ(shown, QList<ObjectId>{withAlice->objectID()});
    EXPECT_TRUE(replies.isEmpty());

    // The reply action sends the typed text with the answered message's uid as replyTo. It also
    // opens the conversation, which is why shown grows to 2.
    hub.respond({fromAlice->uid(), ChatNotifications::kReplyAction, QStringLiteral("on my way"), QString()});
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies[0].conversation, withAlice->objectID());
    EXPECT_EQ(replies[0].text, QStringLiteral("on my way"));
    EXPECT_EQ(replies[0].replyTo, fromAlice->uid());
    EXPECT_EQ(shown.size(), 2);

    // A notification of no stored message (a voicemail, a message gone since) does nothing.
    hub.respond({QStringLiteral("no-such-uid"), ChatNotifications::kReplyAction, QStringLiteral("hello"), QString()});
    // An unknown uid neither opens nor sends anything.
    EXPECT_EQ(shown.size(), 2);
    EXPECT_EQ(replies.size(), 1);
    // After sign-out answers are ignored.
    hub.stop();
    hub.respond({fromAlice->uid(), ChatNotifications::kReplyAction, QStringLiteral("late"), QString()});
    EXPECT_EQ(replies.size(), 1);
}

} // namespace
