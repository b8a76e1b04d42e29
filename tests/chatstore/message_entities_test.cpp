// Messages and system messages: uids, the constructors and the last-message rule, look-ups by uid and by
// stanza, what the bubbles read, per-reader times, receipts still to ask for, and the group delivery record.
#include "helpers/EntityFixture.h"

#include "account/QVXUUID.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVSystemMessage.h"
#include "foundation/UserDefaults.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QTimeZone>

using namespace tarnel::chatstore;

namespace tarnel::test {

namespace {

// Epoch milliseconds are read as UTC, so test times do not depend on the machine's zone.
QDateTime entitiesAt(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()); }

// A message stanza as the chat engine's stanza type offers it: an id and a body (null without one).
struct Stanza {
    // A null bodyText stands for a stanza without a body.
    QString id;
    QString bodyText;
    QString elementID() const { return id; }
    QString body() const { return bodyText; }
};

} // namespace

class MessageEntitiesTest : public EntityTest
{
public:
    void SetUp() override
    {
        EntityTest::SetUp();
        // Every test gets remote contact "2001" and a one-to-one conversation between it and the
        // local contact.
        ann = contact(main(), "2001");
        conv = conversation(main(), local, ann);
    }
    QVMessagePtr make(const QString &uid, qint64 ms)
    {
        // The message is incoming from "2001", unread, in state New, with no reply target and not
        // forwarded, in the fixture conversation.
        return QVMessage::newMessageWithUid(uid, "text", nullptr, ann.get(), true, entitiesAt(ms), false, MessageState::New, {},
                                            conv.get(), &main(), false);
    }

    QVContactPtr ann;
    QVConversationPtr conv;
};

TEST_F(MessageEntitiesTest, NewUidIsDeviceLettersAndMilliseconds)
{
    const QString uid = QVMessage::newMessageUID();
    // The uid is made of three parts: the device id, eight lowercase letters and 13 digits of
    // epoch milliseconds.
    const QRegularExpression form(QStringLiteral("^(.+)-([a-z]{8})-(\\d{13})$"));
    const QRegularExpressionMatch m = form.match(uid);
    ASSERT_TRUE(m.hasMatch()) << uid.toStdString();
    EXPECT_EQ(m.captured(1), QVXUUID::UUID());
    EXPECT_EQ(QVMessage::udid(), QVXUUID::UUID());
    // The millisecond part must lie within one minute of now.
    EXPECT_LE(qAbs(m.captured(3).toLongLong() - QDateTime::currentMSecsSinceEpoch()), 60'000);
    // Two uids made in a row differ, even within the same millisecond, because of the random
    // letters.
    EXPECT_NE(QVMessage::newMessageUID(), uid);
    EXPECT_EQ(QVMessage::randomStringWithLength(0), "");
    EXPECT_TRUE(QRegularExpression("^[a-z]{40}$").match(QVMessage::randomStringWithLength(40)).hasMatch());
}

TEST_F(MessageEntitiesTest, ConstructorSetsEveryValue)
{
    auto attachment = main().insert<QVAttachment>();
    const QVMessagePtr m = QVMessage::newMessageWithUid("u1", "hello", attachment.get(), local.get(), false, entitiesAt(5000),
                                                        true, MessageState::Sent, "u0", conv.get(), &main(), true);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->isInserted());
    EXPECT_EQ(m->uid(), "u1");
    EXPECT_EQ(m->text(), "hello");
    EXPECT_EQ(m->attachment(), attachment);
    EXPECT_EQ(m->senderContact(), local);
    EXPECT_FALSE(m->isIncoming().boolValue());
    EXPECT_TRUE(m->isIncoming().hasValue());
    EXPECT_EQ(m->time(), entitiesAt(5000));
    EXPECT_TRUE(m->isRead().boolValue());
    EXPECT_EQ(m->state().integerValue(), MessageState::Sent);
    EXPECT_EQ(m->replyTo(), "u0");
    EXPECT_TRUE(m->isForwarded().boolValue());
    EXPECT_FALSE(m->isBroadcastMessage().boolValue());
    EXPECT_TRUE(m->isBroadcastMessage().hasValue());
    EXPECT_EQ(m->inConversation(), conv);
    EXPECT_EQ(conv->lastMessage(), m);

    // An empty uid makes the constructor generate one with the device id as prefix.
    const QVMessagePtr generated = make(QString(), 6000);
    EXPECT_TRUE(generated->uid().startsWith(QVXUUID::UUID() + "-"));
    // A null conversation makes the constructor return null, and so does a null context in the
    // next call.
    EXPECT_FALSE(QVMessage::newMessageWithUid("u2", "x", nullptr, ann.get(), true, entitiesAt(1), false, 0, {}, nullptr,
                                              &main(), false));
    EXPECT_FALSE(QVMessage::newMessageWithUid("u2", "x", nullptr, ann.get(), true, entitiesAt(1), false, 0, {}, conv.get(),
                                              nullptr, false));
}

// A message as new as the last one or newer becomes the last: times tie at the millisecond in a burst, and of two at
// the same time the one that came later is the last (the room lists it below the other).
TEST_F(MessageEntitiesTest, AMessageAsNewAsTheLastOrNewerBecomesTheLastMessage)
{
    const QVMessagePtr first = make("first", 5000);
    ASSERT_EQ(conv->lastMessage(), first);
    struct Case {
        const char *name;
        qint64 ms;
        bool becomesLast;
    };
    // The cases run in order, and each compares against the last message the previous case left.
    // After "newer" at 5001, an older 5000 no longer wins, even though it tied the first message's
    // time.
    const Case cases[] = {
        {"older", 4000, false},
        {"same time", 5000, true},
        {"newer", 5001, true},
        {"same time as the new last", 5001, true},
        {"older again", 5000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QVMessagePtr before = conv->lastMessage();
        const QVMessagePtr m = make(c.name, c.ms);
        EXPECT_EQ(conv->lastMessage(), c.becomesLast ? m : before);
    }
    // System messages follow the same rule.
    const auto older = QVSystemMessage::newSystemMessageWithUid({}, "notice", entitiesAt(5000), true, conv.get(), &main());
    EXPECT_NE(conv->lastMessage(), older);
    const auto same = QVSystemMessage::newSystemMessageWithUid({}, "notice", entitiesAt(5001), true, conv.get(), &main());
    EXPECT_EQ(conv->lastMessage(), same);
    const auto newer = QVSystemMessage::newSystemMessageWithUid({}, "notice", entitiesAt(5002), true, conv.get(), &main());
    EXPECT_EQ(conv->lastMessage(), newer);
}

// A burst stamped with one millisecond: the last to come is the conversation's last, as the list previews it.
TEST_F(MessageEntitiesTest, TheLastOfABurstAtOneMillisecondIsTheLastMessage)
{
    QVMessagePtr m;
    // All 30 messages share 7000 ms. Each one ties and replaces the previous last, so the 30th
    // remains the last.
    for (int i = 1; i <= 30; ++i)
        m = make(QStringLiteral("%1 of 30").arg(i), 7000);
    EXPECT_EQ(conv->lastMessage(), m);
    EXPECT_EQ(conv->lastMessage()->uid(), "30 of 30");
}

// The rule holds for messages without a time and for times far from today alike: a message without a time never
// takes the place of the last one, any timed one takes the place of a last one without a time, and times tens of
// thousands of years away compare as times.
TEST_F(MessageEntitiesTest, TimelessAndFarOffMessagesAgainstTheLastMessage)
{
    auto makeAt = [&](const QString &uid, const QDateTime &time) {
        return QVMessage::newMessageWithUid(uid, "text", nullptr, ann.get(), true, time, false, MessageState::New, {},
                                            conv.get(), &main(), false);
    };
    const qint64 farMs = qint64(1) << 51; // about the year 73,000
    struct Case {
        const char *name;
        QDateTime time;
        bool becomesLast;
    };
    // The cases are applied in order starting from a timeless first message. "after the far
    // future" wins at farMs + 1, and a tie at farMs also wins.
    const Case cases[] = {
        {"no time while the last has none", QDateTime(), false},
        {"a time after none", entitiesAt(3000), true},
        {"no time after a timed one", QDateTime(), false},
        {"far in the past", entitiesAt(-farMs), false},
        {"far in the future", entitiesAt(farMs), true},
        {"just before the far future", entitiesAt(farMs - 1), false},
        {"the far future again", entitiesAt(farMs), true},
        {"after the far future", entitiesAt(farMs + 1), true},
    };
    const QVMessagePtr first = makeAt("timeless", QDateTime());
    ASSERT_EQ(conv->lastMessage(), first);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QVMessagePtr before = conv->lastMessage();
        const QVMessagePtr m = makeAt(c.name, c.time);
        EXPECT_EQ(conv->lastMessage(), c.becomesLast ? m : before);
    }
}

TEST_F(MessageEntitiesTest, SystemMessagesComeFromTheSystemContact)
{
    LogCapture log;
    // A public group is used so that inserting the system message writes the alert checked below.
    auto group = main().insert<QVGroupConversation>();
    group->setLocalContact(local.get());
    group->setGroupId("8");
    group->setGroupType(GroupType::Public);
    const QVSystemMessagePtr m =
        QVSystemMessage::newSystemMessageWithUid("s1", "Ann joined", entitiesAt(1000), false, group.get(), &main());
    ASSERT_TRUE(m);
    EXPECT_TRUE(log.contains("Alert: inserting system message to public group"));
    EXPECT_EQ(m->uid(), "s1");
    EXPECT_EQ(m->text(), "Ann joined");
    EXPECT_TRUE(m->senderContact()->isSystemContact());
    // A system message leaves the incoming flag and the state without a value, and it is not read.
    EXPECT_FALSE(m->isIncoming().hasValue());
    EXPECT_FALSE(m->state().hasValue());
    EXPECT_FALSE(m->isRead().boolValue());
    EXPECT_FALSE(m->isBroadcastMessage().boolValue());
    EXPECT_EQ(group->lastMessage(), m);
    const auto second = QVSystemMessage::newSystemMessageWithUid({}, "again", entitiesAt(2000), true, group.get(), &main());
    // Both system messages point at the same system contact, so no second one is created.
    EXPECT_EQ(second->senderContact(), m->senderContact());
    EXPECT_FALSE(second->uid().isEmpty());
    // Without a conversation, no system message is made.
    EXPECT_FALSE(QVSystemMessage::newSystemMessageWithUid({}, "x", entitiesAt(1), true, nullptr, &main()));
}

TEST_F(MessageEntitiesTest, LookUpByUidWithinTheLocalContactsConversations)
{
    const QVMessagePtr mine = make("u1", 1000);
    auto otherLocal = contact(main(), "1002");
    auto otherConv = conversation(main(), otherLocal, ann);
    // "u2" lives in a conversation of a different local contact, so a look-up through the
    // fixture's local contact must miss it.
    message(main(), otherConv, "u2", 1000);
    const auto notice = QVSystemMessage::newSystemMessageWithUid("u3", "x", entitiesAt(1), true, conv.get(), &main());
    ASSERT_TRUE(main().save());
    // "u4" is inserted after the save, but it is still found, so the look-up covers unsaved
    // inserts in the context.
    const QVMessagePtr unsaved = make("u4", 2000);

    EXPECT_EQ(QVMessage::messageWithUid("u1", local.get(), &main()), mine);
    EXPECT_FALSE(QVMessage::messageWithUid("u2", local.get(), &main()));
    // A system message is found by messageWithUid like any other message.
    EXPECT_EQ(QVMessage::messageWithUid("u3", local.get(), &main()), notice);
    EXPECT_EQ(QVMessage::messageWithUid("u4", local.get(), &main()), unsaved);
    EXPECT_FALSE(QVMessage::messageWithUid("", local.get(), &main()));
    // An empty uid or a null local contact gives no result.
    EXPECT_FALSE(QVMessage::messageWithUid("u1", nullptr, &main()));

    LogCapture log;
    EXPECT_EQ(QVMessage::messageWithXMPPMessage(Stanza{"u1", "hello"}, &main()), mine);
    // A stanza without a body matches nothing, even when its id is a known uid.
    EXPECT_FALSE(QVMessage::messageWithXMPPMessage(Stanza{"u1", QString()}, &main()));
    EXPECT_FALSE(QVMessage::messageWithXMPPMessage(Stanza{"nope", "hello"}, &main()));
    // A second "u1" makes the stanza id ambiguous. The look-up then returns null and logs the
    // error checked below.
    make("u1", 3000);
    EXPECT_FALSE(QVMessage::messageWithXMPPMessage(Stanza{"u1", "hello"}, &main()));
    EXPECT_TRUE(log.contains("Not handled error"));
}

TEST_F(MessageEntitiesTest, DataTypeAndDeliveryState)
{
    struct TypeCase {
        const char *name;
        bool attachment;
        QString mime;
        bool thumbnail;
        int attachmentType;
        bool latitude, longitude;
        int expected;
    };
    // A location needs both latitude and longitude. An image needs an image mime type and a
    // thumbnail, and otherwise counts as a file. An audio clip is recognised by the attachment
    // type, not the mime type.
    const TypeCase types[] = {
        {"text", false, {}, false, 0, false, false, MessageDataType::Text},
        {"location", false, {}, false, 0, true, true, MessageDataType::Location},
        {"latitude only", false, {}, false, 0, true, false, MessageDataType::Text},
        {"image with thumbnail", true, "image/png", true, 0, false, false, MessageDataType::Image},
        {"image without thumbnail", true, "image/png", false, 0, false, false, MessageDataType::File},
        {"audio clip", true, "audio/mp4", false, AttachmentType::AudioClip, false, false, MessageDataType::AudioClip},
        {"file", true, "application/pdf", true, 0, false, false, MessageDataType::File},
        {"no type", true, {}, true, 0, false, false, MessageDataType::File},
    };
    for (const TypeCase &c : types) {
        SCOPED_TRACE(c.name);
        const QVMessagePtr m = make(c.name, 1000);
        if (c.attachment) {
            auto a = main().insert<QVAttachment>();
            a->setMimeType(c.mime);
            a->setHasThumbnail(c.thumbnail);
            a->setAttachmentType(c.attachmentType);
            a->setFileName("f.bin");
            a->setFileSize(1234);
            m->setAttachment(a.get());
            EXPECT_EQ(m->fileName(), "f.bin");
            EXPECT_EQ(m->fileSize(), 1234);
            // The attachment's own file locations; asking makes no folder.
            const QString media = m->localMediaURL();
            // Computing the media path must not create its folder on disk.
            EXPECT_FALSE(QFileInfo::exists(QFileInfo(media).path()));
            EXPECT_EQ(media, a->localFileURL());
            if (c.thumbnail)
                EXPECT_EQ(m->thumbnailURL(), a->thumbnailFileURL());
            else
                EXPECT_TRUE(m->thumbnailURL().isNull());
        } else {
            EXPECT_TRUE(m->localMediaURL().isNull());
            EXPECT_TRUE(m->thumbnailURL().isNull());
        }
        if (c.latitude)
            m->setLatitude(1.5);
        if (c.longitude)
            m->setLongitude(2.5);
        EXPECT_EQ(m->dataType(), c.expected);
    }

    struct StateCase {
        NumberValue delivered;
        NumberValue state;
        int expected;
    };
    // A true delivered flag gives Delivered even when the state is Failed. With neither value set,
    // the message counts as Sending.
    const StateCase states[] = {
        {NumberValue::none(), NumberValue::none(), DeliveryState::Sending},
        {false, MessageState::New, DeliveryState::Sending},
        {false, MessageState::Sent, DeliveryState::Sent},
        {false, MessageState::Failed, DeliveryState::Failed},
        {true, MessageState::Failed, DeliveryState::Delivered},
        {true, MessageState::New, DeliveryState::Delivered},
    };
    for (const StateCase &c : states) {
        const QVMessagePtr m = make("s", 1000);
        m->setIsDelivered(c.delivered);
        m->setState(c.state);
        EXPECT_EQ(m->messageState(), c.expected);
    }

    const QVMessagePtr m = make("marks", 1000);
    m->markAsSentInManagedObjectContext(&main());
    EXPECT_EQ(m->state().integerValue(), MessageState::Sent);
    m->markAsFailInManagedObjectContext();
    EXPECT_EQ(m->state().integerValue(), MessageState::Failed);
    m->readInManagedObjectContext();
    EXPECT_TRUE(m->isRead().boolValue());
    // The record's chat user matches the remote contact's user id, so sender() uses the record's
    // first and last name.
    addRecord("1", "2001", "Ann", "Lee");
    EXPECT_EQ(m->sender(), "Ann Lee");
    EXPECT_EQ(m->date(), entitiesAt(1000));
    // Without an attachment, the file size reads as 0 and the file name as null.
    EXPECT_EQ(m->fileSize(), 0);
    EXPECT_TRUE(m->fileName().isNull());
}

TEST_F(MessageEntitiesTest, PerReaderTimesOnlyGrow)
{
    const QVMessagePtr m = make("u", 1000);
    EXPECT_TRUE(m->storedReadTime().isEmpty());
    m->setStoredReadTime({{"a", "t0"}, {"b", "t2"}});
    // Setting a map merges it into the stored one: "a" is updated and "b" is kept.
    m->setStoredReadTime({{"a", "t1"}});
    EXPECT_EQ(m->storedReadTime(), (QVariantMap{{"a", "t1"}, {"b", "t2"}}));
    ASSERT_TRUE(main().save());
    // After saving and reopening, the merged map is read back from the file, not from the earlier
    // objects.
    reopen();
    const QVMessagePtr again = QVMessage::messageWithUid("u", local.get(), &main());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->storedReadTime(), (QVariantMap{{"a", "t1"}, {"b", "t2"}}));

    // A stored value that is not a dictionary of texts reads as empty and is replaced as a whole.
    again->setReceivedTimeDict(QVariantMap{{"a", 5}});
    // A value that is not a map of strings reads as empty. The next set then replaces it instead
    // of merging into it.
    EXPECT_TRUE(again->storedReceivedTime().isEmpty());
    again->setStoredReceivedTime({{"b", "t3"}});
    EXPECT_EQ(again->storedReceivedTime(), (QVariantMap{{"b", "t3"}}));
    // A list reads as empty too.
    again->setReceivedTimeDict(QVariantList{"x"});
    EXPECT_TRUE(again->storedReceivedTime().isEmpty());
}

TEST_F(MessageEntitiesTest, ReceiptsStillToAskFor)
{
    auto times = [](int n) {
        QVariantMap map;
        // Each of n readers gets its own key (r0, r1, and so on) with the same time text.
        for (int i = 0; i < n; ++i)
            map.insert(QStringLiteral("r%1").arg(i), QStringLiteral("1700000000.5"));
        return map;
    };
    struct Case {
        const char *name;
        int recipients;
        bool delivered;
        NumberValue readByRemote;
        int received, read;
        bool expected;
    };
    // For groups, 4 of 5 received with 4 read means a request is needed, while 4 received with 5
    // read means none is. In one-to-one chats, an undelivered message needs no request, a
    // delivered one without a received time does, and a read one needs a request only until it has
    // a read time.
    const Case cases[] = {
        {"group: 4 of 5 received, 4 read", 5, false, {}, 4, 4, true},
        {"group: 4 of 5 received, 5 read", 5, false, {}, 4, 5, false},
        {"group: 3 of 5 received", 5, false, {}, 3, 5, true},
        {"one-to-one, not delivered", 1, false, 1, 0, 0, false},
        {"delivered, no received time", 1, true, {}, 0, 0, true},
        {"delivered and received, read state unset", 1, true, {}, 1, 0, false},
        {"delivered and received, not read", 1, true, 0, 1, 0, false},
        {"read, no read time", 1, true, 1, 1, 0, true},
        {"read with read time", 1, true, 1, 1, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QVMessagePtr m = make("r", 1000);
        m->setIsDelivered(c.delivered);
        m->setIsReadByRemote(c.readByRemote);
        if (c.received)
            m->setStoredReceivedTime(times(c.received));
        if (c.read)
            m->setStoredReadTime(times(c.read));
        EXPECT_EQ(m->needSendNetworkRequestWith(c.recipients), c.expected);
    }
}

TEST_F(MessageEntitiesTest, GroupDeliveryRecordAndLocationTexts)
{
    const QVMessagePtr m = make("u9", 1000);
    // No delivery record and no time dictionary exist before anything is stored.
    EXPECT_FALSE(m->getDeliveredInfoForGroupChat());
    EXPECT_FALSE(m->isTimeDictAvailable());
    m->storeDeliveredInfoForGroupChatWith("2001", entitiesAt(1000));
    m->storeDeliveredInfoForGroupChatWith("2002", entitiesAt(2000));
    const auto info = m->getDeliveredInfoForGroupChat();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->value("2001").toDateTime(), entitiesAt(1000));
    EXPECT_EQ(info->value("2002").toDateTime(), entitiesAt(2000));
    // Each stored delivery adds to one defaults entry whose key is built from the message uid.
    EXPECT_TRUE(UserDefaults::standard().has("com.corvanta.messageStatus.groupChat.messageId:u9.deliveredInfo"));
    // isTimeDictAvailable reads a separate defaults key built from the uid, so writing that key is
    // enough to turn it on.
    UserDefaults::standard().setDictionary("com.corvanta.messageStatus.messageId:u9", {{"x", 1}});
    EXPECT_TRUE(m->isTimeDictAvailable());

    EXPECT_EQ(QVMessage::locationBodyText(), "[Location]");
    EXPECT_EQ(m->locationImageCacheKeyWith("k1"), "com.corvanta.map.bubble.cell.k1");
}

} // namespace tarnel::test
