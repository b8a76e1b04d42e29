// One-to-one conversations: the two look-ups, the list row (preview, unread count), attachments, drafts
// under their stored keys, the notification switch and the picture.
#include "helpers/EntityFixture.h"

#include "chatstore/QVAttachment.h"
#include "foundation/UserDefaults.h"

#include <QTimeZone>

using namespace tarnel::chatstore;

namespace tarnel::test {

class ConversationEntitiesTest : public EntityTest
{
public:
    QVGroupConversationPtr group(const QString &id, const QString &server = {})
    {
        auto g = main().insert<QVGroupConversation>();
        g->setLocalContact(local.get());
        g->setGroupId(id);
        g->setInServerName(server);
        return g;
    }
};

// The one-to-one look-ups on a single context: duplicates made before a save, conversations the
// user deleted, pairs with no conversation yet, and missing arguments.
TEST_F(ConversationEntitiesTest, LookUpsByThePairOfContacts)
{
    LogCapture log;
    auto ann = contact(main(), "2001");
    auto bob = contact(main(), "2002");
    auto deleted = conversation(main(), local, ann);
    // The deleted flag is what the two look-ups treat differently below.
    deleted->setDeletedByUser(true);
    auto twice1 = conversation(main(), local, bob);
    auto twice2 = conversation(main(), local, bob);
    // Each copy gets one message, so the merge on save can be checked by counting messages on
    // disk.
    message(main(), twice1, "b1", 1000);
    message(main(), twice2, "b2", 2000);
    // Made twice in one context: the store keeps one, the older, with the messages of both.
    ASSERT_TRUE(main().save());
    // The save merged the two: twice2, the newer copy, is gone; twice1 keeps its own row and now
    // holds both messages.
    EXPECT_TRUE(twice2->isGone());
    EXPECT_EQ(
        rowsOnDisk(
            QStringLiteral("SELECT count(*) FROM QVConversation WHERE remoteContact = %1").arg(bob->objectID().row)),
        1);
    EXPECT_EQ(
        rowsOnDisk(
            QStringLiteral("SELECT count(*) FROM QVMessage WHERE inConversation = %1").arg(twice1->objectID().row)),
        2);
    // After the merge both look-ups answer the kept copy.
    EXPECT_EQ(QVConversation::conversationWith(local.get(), bob.get(), &main(), false), twice1);
    EXPECT_EQ(QVConversation::conversationWithLocalContact(local.get(), bob.get(), &main()), twice1);
    // b2 came from the merged-away copy and, at 2000, is newer than b1, so it becomes the kept
    // conversation's last message.
    EXPECT_EQ(twice1->lastMessage()->uid(), "b2");

    // The only conversation with ann was deleted by the user: the look-up passes over it, the older one not;
    // asked to create, the look-up brings the deleted one back, as the store keeps one per pair.
    EXPECT_FALSE(QVConversation::conversationWith(local.get(), ann.get(), &main(), false));
    // The older look-up ignores deletedByUser and returns the deleted conversation as is.
    EXPECT_EQ(QVConversation::conversationWithLocalContact(local.get(), ann.get(), &main()), deleted);
    // With create set to true, the existing row for the pair is reused and revived rather than a
    // second one inserted.
    const QVConversationPtr again = QVConversation::conversationWith(local.get(), ann.get(), &main(), true);
    EXPECT_EQ(again, deleted);
    // Reviving clears the flag, so from here on both look-ups return the same object.
    EXPECT_FALSE(again->deletedByUser().boolValue());
    EXPECT_EQ(QVConversation::conversationWith(local.get(), ann.get(), &main(), false), deleted);
    EXPECT_EQ(QVConversation::conversationWithLocalContact(local.get(), ann.get(), &main()), deleted);

    // A pair without any conversation gets a new one, not saved.
    auto carl = contact(main(), "2004");
    const QVConversationPtr fresh = QVConversation::conversationWith(local.get(), carl.get(), &main(), true);
    ASSERT_TRUE(fresh);
    // The new conversation is only inserted into the context; nothing reaches the file until a
    // save.
    EXPECT_TRUE(fresh->isInserted());
    EXPECT_EQ(fresh->localContact(), local);
    EXPECT_EQ(fresh->remoteContact(), carl);
    // A newly made conversation starts with overview on and deletedByUser off.
    EXPECT_TRUE(fresh->overview().boolValue());
    EXPECT_FALSE(fresh->deletedByUser().boolValue());

    // Missing input.
    EXPECT_FALSE(QVConversation::conversationWith(nullptr, ann.get(), &main(), true));
    EXPECT_FALSE(QVConversation::conversationWith(local.get(), nullptr, &main(), true));
    EXPECT_FALSE(QVConversation::conversationWith(local.get(), ann.get(), nullptr, true));
    EXPECT_FALSE(QVConversation::conversationWithLocalContact(local.get(), nullptr, &main()));
    // At least one of these null returns writes this line to the log.
    EXPECT_TRUE(log.contains("Empty local contact or remote contact"));

    // A new pair: created by the older look-up too.
    auto cid = contact(main(), "2003");
    // On a pair with no conversation the older look-up creates one too, without a create argument.
    const QVConversationPtr made = QVConversation::conversationWithLocalContact(local.get(), cid.get(), &main());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->remoteContact(), cid);
}

// Contacts fetched in the main context still find the conversation from a child context, matched
// by object id.
TEST_F(ConversationEntitiesTest, ContactsOfAnotherContextAreTakenById)
{
    auto ann = contact(main(), "2001");
    auto existing = conversation(main(), local, ann);
    ASSERT_TRUE(main().save());
    auto child = Context::createChild(main(), "child");
    // The look-up runs inside performAndWait so that it uses the child context on that context's
    // own queue.
    child->performAndWait([&] {
        const QVConversationPtr found = QVConversation::conversationWith(local.get(), ann.get(), child.get(), false);
        ASSERT_TRUE(found);
        // Same stored row as the main context's conversation, but the object belongs to the child
        // context.
        EXPECT_EQ(found->objectID(), existing->objectID());
        EXPECT_EQ(found->managedObjectContext(), child.get());
    });
}

// The list row's texts: the title taken from the phonebook record, and the preview worked out from
// the kind of the last message.
TEST_F(ConversationEntitiesTest, ListPreviewOfTheLastMessage)
{
    auto ann = contact(main(), "2001");
    addRecord("1", "2001", "Ann", "Lee");
    auto conv = conversation(main(), local, ann);
    // With no messages the preview is a null string, not an empty one.
    EXPECT_TRUE(conv->detailText().isNull());
    // The title is the phonebook record's first and last name, joined by a space.
    EXPECT_EQ(conv->mainText(), "Ann Lee");

    enum Kind { Plain, File, Audio, Location, LatitudeOnly };
    struct Case {
        const char *name;
        Kind kind;
        QString text;
        QString expected;
    };
    // The rules the cases check: a file shows its caption after a paperclip, or "File" without
    // one; an audio clip ignores its text; a location needs both latitude and longitude and shows
    // its caption, or "Location" when the text is empty or "[Location]"; with latitude alone the
    // plain text is shown.
    const Case cases[] = {
        {"text", Plain, "hi", "hi"},
        {"file without caption", File, "", "File"},
        {"file with caption", File, "report.pdf", "📎report.pdf"},
        {"audio clip", Audio, "ignored", "Audio clip"},
        {"location body", Location, "[Location]", "📍Location"},
        {"location without text", Location, "", "📍Location"},
        {"location with caption", Location, "Here", "📍Here"},
        {"half a location", LatitudeOnly, "Here", "Here"},
    };
    // Each message is one millisecond newer than the one before it, so every new one becomes the
    // last message.
    qint64 t = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = message(main(), conv, QString::number(t), t);
        ++t;
        m->setText(c.text);
        // Only File and Audio cases get an attachment; its type picks the caption rule.
        if (c.kind == File || c.kind == Audio) {
            auto a = main().insert<QVAttachment>();
            a->setAttachmentType(c.kind == File ? AttachmentType::File : AttachmentType::AudioClip);
            m->setAttachment(a.get());
        }
        // LatitudeOnly sets just this coordinate, which leaves the message an ordinary text.
        if (c.kind == Location || c.kind == LatitudeOnly)
            m->setLatitude(22.3);
        if (c.kind == Location)
            m->setLongitude(114.2);
        ASSERT_EQ(conv->lastMessage(), m);
        EXPECT_EQ(conv->detailText(), c.expected);
    }
    EXPECT_EQ(conv->serverInfoText(), QString());
    // After the eight cases t is 1008, so the last message's time is 1007.
    EXPECT_EQ(conv->lastMessageTime().toMSecsSinceEpoch(), t - 1);
}

// Messages a and c are passed false (unread) and b true. The count takes the two unread ones,
// saved or not, and adds messageInitCount: 2 + 5 = 7.
TEST_F(ConversationEntitiesTest, UnreadCountAddsTheServersCount)
{
    auto ann = contact(main(), "2001");
    auto conv = conversation(main(), local, ann);
    message(main(), conv, "a", 1000, false);
    message(main(), conv, "b", 2000, true);
    ASSERT_TRUE(main().save());
    message(main(), conv, "c", 3000, false); // not saved yet, counted all the same
    conv->setMessageInitCount(5);
    EXPECT_EQ(conv->unreadMessageCount(), 7);
    auto other = conversation(main(), local, contact(main(), "2002"));
    // A conversation with no messages and no init count set reports 0.
    EXPECT_EQ(other->unreadMessageCount(), 0);
}

// Attachments across the conversation's messages come back in message time order; messages without
// one are skipped.
TEST_F(ConversationEntitiesTest, AttachmentsOldestMessageFirst)
{
    auto conv = conversation(main(), local, contact(main(), "2001"));
    // The times are deliberately out of order, so the result shows a sort by time rather than
    // insertion order.
    const qint64 times[] = {3000, 1000, 2000};
    for (qint64 t : times) {
        auto m = message(main(), conv, QString::number(t), t);
        auto a = main().insert<QVAttachment>();
        a->setFileName(QString::number(t));
        m->setAttachment(a.get());
    }
    message(main(), conv, "no file", 1500);
    ASSERT_TRUE(main().save());
    // This attachment has no file name and belongs to an unsaved message at 500, so it comes first
    // as "", which shows unsaved messages are included.
    message(main(), conv, "unsaved", 500)->setAttachment(main().insert<QVAttachment>().get());
    QStringList names;
    for (const auto &a : conv->fetchAllAttachments())
        names << a->fileName();
    EXPECT_EQ(names, QStringList({"", "1000", "2000", "3000"}));
}

// Drafts live in UserDefaults under one of these prefixes plus the conversation key.
TEST_F(ConversationEntitiesTest, DraftsUnderTheirStoredKeys)
{
    const QString textPrefix = "com.corvanta.conversion.message.draft.text.";
    const QString replyPrefix = "com.corvanta.conversion.message.draft.replyTo.";
    struct Case {
        const char *name;
        QVConversationPtr conversation;
        QString key;
    };
    // Key forms seen here: local userId, then the remote userId written as Optional("…") or the
    // group id, then "@" and the server name, empty for the own server; no remote contact gives
    // "nil".
    const Case cases[] = {
        {"own server", conversation(main(), local, contact(main(), "2001")), "1001.Optional(\"2001\")@"},
        {"linked server", conversation(main(), local, contact(main(), "2001", "site-b")),
         "1001.Optional(\"2001\")@site-b"},
        {"group of a linked server", group("8", "site-b"), "1001.8@site-b"},
        {"group of the own server", group("8"), "1001.8@"},
        {"no remote contact", conversation(main(), local, nullptr), "1001.nil@"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.conversation->conversationKey(), c.key);
        EXPECT_TRUE(c.conversation->draftText().isNull());
        c.conversation->setDraftText("half a sentence");
        c.conversation->setDraftReplyToMessageUid("uid-1");
        EXPECT_EQ(UserDefaults::standard().string(textPrefix + c.key), "half a sentence");
        EXPECT_EQ(UserDefaults::standard().string(replyPrefix + c.key), "uid-1");
        EXPECT_EQ(c.conversation->draftText(), "half a sentence");
        EXPECT_EQ(c.conversation->draftReplyToMessageUid(), "uid-1");
        // Setting an empty value removes the stored key rather than storing "", and reading it
        // back gives null.
        c.conversation->setDraftText(QString());
        c.conversation->setDraftReplyToMessageUid(QString());
        EXPECT_FALSE(UserDefaults::standard().has(textPrefix + c.key));
        EXPECT_FALSE(UserDefaults::standard().has(replyPrefix + c.key));
        EXPECT_TRUE(c.conversation->draftText().isNull());
    }

    // No key, no draft: without a local user, or with a remote contact that has no userId.
    auto orphan = main().insert<QVConversation>();
    orphan->setRemoteContact(contact(main(), "2001").get());
    auto nameless = conversation(main(), local, main().insert<QVContact>());
    for (const auto &c : {orphan, nameless}) {
        EXPECT_TRUE(c->conversationKey().isNull());
        c->setDraftText("lost");
        c->setDraftReplyToMessageUid("lost");
        EXPECT_TRUE(c->draftText().isNull());
        EXPECT_TRUE(c->draftReplyToMessageUid().isNull());
    }
    // The older conversation kinds keep a reply target but no draft text.
    auto hotline = std::static_pointer_cast<QVConversation>(main().insertObject(Entity::HotlineAgentConversation));
    hotline->setLocalContact(local.get());
    hotline->setRemoteContact(contact(main(), "2009").get());
    hotline->setDraftText("text");
    hotline->setDraftReplyToMessageUid("uid-9");
    // Draft text is dropped for this kind, while the reply target is stored as usual.
    EXPECT_TRUE(hotline->draftText().isNull());
    EXPECT_EQ(hotline->draftReplyToMessageUid(), "uid-9");
}

// The "notification off" switch is stored as a bool in the secure suite under a key built from the
// conversation and the signed-in profile.
TEST_F(ConversationEntitiesTest, NotificationSwitchInTheSecureSuite)
{
    struct Case {
        const char *name;
        QVConversationPtr conversation;
        QString key;
    };
    // Key form: kind, remote userId or group id, server name ("(null)" for the own server, empty
    // for a server the profile does not know), then the local userId and the host.
    const Case cases[] = {
        {"own server", conversation(main(), local, contact(main(), "2001")),
         "SINGLE.CHAT.NOTIF.2001.(null).1001.pbx.example.com"},
        {"linked server", conversation(main(), local, contact(main(), "2001", "site-b")),
         "SINGLE.CHAT.NOTIF.2001.site-b.1001.pbx.example.com"},
        {"group", group("8"), "GROUP.CHAT.NOTIF.8.(null).1001.pbx.example.com"},
        {"group of a linked server", group("8", "site-b"), "GROUP.CHAT.NOTIF.8.site-b.1001.pbx.example.com"},
        {"group of an unknown server", group("8", "site-x"), "GROUP.CHAT.NOTIF.8..1001.pbx.example.com"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.conversation->notificationOffKey(), c.key);
        EXPECT_FALSE(c.conversation->isNotificationOff());
        c.conversation->setNotificationOff(true);
        EXPECT_TRUE(c.conversation->isNotificationOff());
        EXPECT_TRUE(UserDefaults::secureSuite().boolValue(c.key));
        // The value lives only in the secure suite, never in the standard defaults.
        EXPECT_FALSE(UserDefaults::standard().has(c.key));
        c.conversation->setNotificationOff(false);
        // Turning it back off removes the key rather than storing false.
        EXPECT_FALSE(UserDefaults::secureSuite().has(c.key));
    }

    // With no remote contact, or a group with an empty id, there is no key.
    EXPECT_TRUE(conversation(main(), local, nullptr)->notificationOffKey().isNull());
    EXPECT_TRUE(group("")->notificationOffKey().isNull());
    // The host part of the key comes from the profile; with no profile no key can be built, and
    // setting the switch has no effect.
    environment->profile.reset();
    const auto plain = conversation(main(), local, contact(main(), "2001"));
    EXPECT_TRUE(plain->notificationOffKey().isNull());
    plain->setNotificationOff(true);
    EXPECT_FALSE(plain->isNotificationOff());
}

TEST_F(ConversationEntitiesTest, AvatarFromTheCacheOrDownloaded)
{
    auto conv = conversation(main(), local, contact(main(), "2001"));
    auto room = group("8");
    QImage red(4, 4, QImage::Format_RGB32);
    red.fill(Qt::red);
    QImage blue(4, 4, QImage::Format_RGB32);
    blue.fill(Qt::blue);

    // Cached: returned at once, no download, the completion never runs.
    avatars.cache.insert(avatars.avatarURL("2001", false, false).toString(QUrl::FullyEncoded), red);
    int completions = 0;
    // A cache hit returns the image synchronously and drops the completion.
    EXPECT_EQ(conv->avatarImage([&](const QImage &) { ++completions; }), red);
    EXPECT_TRUE(avatars.downloads.empty());

    // Not cached: the default picture now, the downloaded one through the completion.
    QImage received;
    // On a miss the default picture is returned at once (the group variant here) and a single
    // download is queued.
    EXPECT_EQ(room->avatarImage([&](const QImage &image) { received = image; }),
              QVConversation::defaultAvatarImage(true));
    ASSERT_EQ(avatars.downloads.size(), 1u);
    EXPECT_EQ(avatars.downloads[0].identifier, "8");
    EXPECT_TRUE(avatars.downloads[0].isGroup);
    EXPECT_FALSE(avatars.downloads[0].fullSize);
    // The fixture's fake manager only records the request; calling its completion stands in for
    // the finished download.
    avatars.downloads[0].completion(blue);
    EXPECT_EQ(received, blue);
    EXPECT_EQ(completions, 0);

    // Without the avatar manager of a signed-in session: the default picture, nothing requested.
    environment->avatars = nullptr;
    EXPECT_EQ(conv->avatarImage(), QVConversation::defaultAvatarImage(false));
    EXPECT_EQ(avatars.downloads.size(), 1u);
}

TEST_F(ConversationEntitiesTest, SmsHelpers)
{
    // A remote userId starting with "sms_" is what marks a conversation as an SMS chat in these
    // checks.
    auto sms = conversation(main(), local, contact(main(), "sms_15550100"));
    auto chat = conversation(main(), local, contact(main(), "2001"));
    auto room = group("8");
    room->addParticipant(contact(main(), "2002").get());
    EXPECT_TRUE(sms->isSMSChatSelected());
    EXPECT_FALSE(chat->isSMSChatSelected());
    EXPECT_FALSE(room->isSMSChatSelected());
    // An SMS chat counts as SMS even with no messages; an ordinary chat does only once its last
    // message is marked as SMS.
    EXPECT_TRUE(sms->isLastMessageSMSType());
    EXPECT_FALSE(chat->isLastMessageSMSType());
    message(main(), chat, "m", 1000)->setIsSMS(true);
    EXPECT_TRUE(chat->isLastMessageSMSType());
    // A group becomes an SMS chat as soon as any participant has an "sms_" userId.
    room->addParticipant(contact(main(), "sms_15550101").get());
    EXPECT_TRUE(room->isSMSChatSelected());
    EXPECT_TRUE(room->isLastMessageSMSType());

    // Several numbers to chat with: only for a phonebook record, and only with SMS chat on.
    auto record = addRecord("5", "2005", "Eve", "Ng");
    // A mobile number on the record is one more way to reach Eve besides the chat.
    record->setMobileNumber("+1 (650) 253-0001");
    auto eve = contact(main(), "2005");
    // This external identifier links the contact to phonebook record 5; with "native_5" below, the
    // link is gone and so is the multi-type chat.
    eve->setExternalIdentifier("system_5");
    auto withEve = conversation(main(), local, eve);
    EXPECT_FALSE(withEve->hasSupportMultiTypeChat());
    // smsOn switches SMS chat on; until then multi-type chat stays off even for a linked record.
    smsOn();
    EXPECT_TRUE(withEve->hasSupportMultiTypeChat());
    eve->setExternalIdentifier("native_5");
    EXPECT_FALSE(withEve->hasSupportMultiTypeChat());
    EXPECT_FALSE(chat->hasSupportMultiTypeChat());
}

} // namespace tarnel::test
