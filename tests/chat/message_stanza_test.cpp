/*
 * Tests how MessageStanza writers add attributes and child elements to a message element and how
 * its readers find them again. Most checks run both on the stanza as built and on the result of
 * serializing it with toString and parsing it back. The cases cover the IM namespace rules for
 * looking up elements, source names, action timestamps, command names, call readers that depend on
 * the stanza type, and the control elements. They also cover group members under a two-site
 * configuration, receipts, and the coordinate bounds of isPlaceOnEarth.
 */
#include "chat/MessageStanza.h"
#include "chat/QVXXmppDomainManager.h"

#include "chat/helpers/TwoSites.h"
#include "support/QtPrinters.h"

#include <QDateTime>

#include <limits>

#include <gtest/gtest.h>

using namespace tarnel::chat;
using tarnel::XmlElement;

namespace {

// Every check runs on the stanza as built and on the stanza after a trip through its text form.
MessageStanza throughText(const MessageStanza &m)
{
    // If parsing fails, the error and the serialized text are reported and an empty default stanza
    // is returned, so the remaining checks fail instead of dereferencing an empty optional.
    QString error;
    const std::optional<MessageStanza> back = MessageStanza::parse(m.toString(), &error);
    EXPECT_TRUE(back.has_value()) << error.toStdString() << "\n" << m.toString().toStdString();
    return back.value_or(MessageStanza());
}

MessageStanza stanza(const char *xml)
{
    // Parses a literal test document. On failure it records the XML and returns a default stanza,
    // so a bad fixture shows up as failed expectations.
    const std::optional<MessageStanza> m = MessageStanza::parse(QByteArrayView(xml));
    EXPECT_TRUE(m.has_value()) << xml;
    return m.value_or(MessageStanza());
}

// The IM namespace URI, used below to place command elements in that namespace.
const char kIM[] = "http://www.corvanta.com/im";

} // namespace

TEST(MessageStanza, WritersAndReadersRoundTripThroughText)
{
    MessageStanza m = MessageStanza::create("chat", "2002@xmpp.local", "dev-abcdefgh-1");
    // The ampersand and angle brackets check that escaping survives the trip through text.
    m.addBody("hello & <bye>");
    m.addSourceWithType(MessageSourceType::Old);
    m.addFromServerName("site-b");
    m.addLocationWithLatitude(52.52, 13.405, true);
    m.addIsReadElsewhere(true);
    m.addReceivedByServerTime("1680000000.123");
    // The entry holding a null QVariant is dropped on writing, so the map read back holds only the
    // other two users.
    m.addReceivedByUserTimeDic({{"2002", "1680000001.5"}, {"2003@site-b", "1680000002"}, {"gone", QVariant()}});
    m.addReadByRemoteTimeString("1680000003.25");

    for (const MessageStanza &s : {m, throughText(m)}) {
        EXPECT_EQ(s.type(), "chat");
        EXPECT_EQ(s.to(), "2002@xmpp.local");
        EXPECT_EQ(s.elementID(), "dev-abcdefgh-1");
        EXPECT_EQ(s.body(), "hello & <bye>");
        EXPECT_EQ(s.source(), MessageSourceType::Old);
        EXPECT_TRUE(s.hasFromServerName());
        EXPECT_EQ(s.fromServerName(), "site-b");
        EXPECT_TRUE(s.hasLocation());
        // value_or(0) turns a missing coordinate into a mismatch rather than an exception.
        EXPECT_DOUBLE_EQ(s.latitude().value_or(0), 52.52);
        EXPECT_DOUBLE_EQ(s.longitude().value_or(0), 13.405);
        // The location is written with the live flag true, yet the element stores isLive as "0"
        // and the reader reports false.
        EXPECT_FALSE(s.isLiveLocation()) << "live locations are never shared";
        EXPECT_EQ(s.element().childInIM(u"location").attribute(u"isLive"), "0");
        EXPECT_TRUE(s.isReadElsewhere());
        EXPECT_EQ(s.receivedByServerTimeString(), "1680000000.123");
        const QVariantMap received{{"2002", "1680000001.5"}, {"2003@site-b", "1680000002"}};
        EXPECT_EQ(s.receivedByUserTimeDic().value_or(QVariantMap()), received);
        EXPECT_EQ(s.readByRemoteTimeString(), "1680000003.25");
        // The read-by-remote time was written as a string, so the dictionary reader finds the
        // element and returns a present but empty map.
        EXPECT_EQ(s.readByRemoteTimeDic(), std::optional<QVariantMap>(QVariantMap())) << "a text form has no children";
        EXPECT_FALSE(s.isForwarded());
        EXPECT_TRUE(s.replyToMessageId().isNull());
    }
}

TEST(MessageStanza, EmptyValuesWriteNothingButAnEmptyDictionaryWritesItsElement)
{
    // Empty and null strings add nothing: after these four calls the stanza still has no child
    // elements.
    MessageStanza m = MessageStanza::create("chat");
    m.addReceivedByServerTime("");
    m.addReceivedByServerTime(QString());
    m.addReceivedByUserTimeString("");
    m.addReadByRemoteTimeString("");
    EXPECT_TRUE(m.element().children().isEmpty());

    // An empty dictionary does write its element. After the round trip it reads back as an empty
    // map and as an empty but non-null string. The read-by-remote element, never written, reads as
    // nullopt and as a null string.
    m.addReceivedByUserTimeDic({});
    const MessageStanza back = throughText(m);
    ASSERT_EQ(back.element().children().size(), 1);
    EXPECT_EQ(back.receivedByUserTimeDic(), std::optional<QVariantMap>(QVariantMap()));
    EXPECT_EQ(back.receivedByUserTimeString(), "") << "present and empty";
    EXPECT_FALSE(back.readByRemoteTimeDic().has_value()) << "missing";
    EXPECT_TRUE(back.readByRemoteTimeString().isNull());
}

TEST(MessageStanza, SourceAttributeNamesAndUnknownValues)
{
    // Types 1 to 3 are written as their names. Type 0, type 4 and type 99 are all written as
    // "unknown", and each reads back as Unknown.
    const struct {
        unsigned type;
        const char *text;
        MessageSourceType readBack;
    } cases[] = {
        {0, "unknown", MessageSourceType::Unknown}, {1, "socket", MessageSourceType::Socket},
        {2, "old", MessageSourceType::Old},         {3, "new", MessageSourceType::New},
        {4, "unknown", MessageSourceType::Unknown}, {99, "unknown", MessageSourceType::Unknown},
    };
    for (const auto &c : cases) {
        MessageStanza m = MessageStanza::create("chat");
        m.addSourceWithType(c.type);
        EXPECT_EQ(m.element().attribute(u"source"), c.text);
        EXPECT_EQ(throughText(m).source(), c.readBack);
    }
    // A missing source attribute reads as Unknown. So does "SOCKET", since names are matched with
    // their letter case.
    EXPECT_EQ(stanza("<message/>").source(), MessageSourceType::Unknown);
    EXPECT_EQ(stanza("<message source='SOCKET'/>").source(), MessageSourceType::Unknown);
}

TEST(MessageStanza, ImElementsAreOnlySeenInTheImNamespaceOthersByName)
{
    // These children are in no namespace. receivedByServerTime and outgoing are still found by
    // name, while fromServerName, isForwarded and location are ignored and their readers report
    // absent or null.
    const MessageStanza m = stanza("<message>"
                                   "<receivedByServerTime>1680000000</receivedByServerTime>"
                                   "<fromServerName>site-b</fromServerName>"
                                   "<isForwarded>1</isForwarded>"
                                   "<location latitude='1' longitude='2'/>"
                                   "<outgoing>2002@x</outgoing>"
                                   "</message>");
    EXPECT_EQ(m.receivedByServerTimeString(), "1680000000");
    EXPECT_FALSE(m.hasFromServerName());
    EXPECT_TRUE(m.fromServerName().isNull());
    EXPECT_FALSE(m.isForwarded());
    EXPECT_FALSE(m.hasLocation());
    EXPECT_FALSE(m.latitude().has_value());
    EXPECT_TRUE(m.isOutgoingMessage());
    EXPECT_EQ(m.outgoingMessageValue(), "2002@x");

    // A prefix bound to the IM URI counts as the IM namespace. The first fromServerName is the one
    // read, not the empty one that follows it.
    const MessageStanza prefixed = stanza("<message xmlns:i='http://www.corvanta.com/im'>"
                                          "<i:fromServerName>site-b</i:fromServerName>"
                                          "<i:outgoing>2002@x</i:outgoing>"
                                          "<i:fromServerName/></message>");
    EXPECT_EQ(prefixed.fromServerName(), "site-b");
    EXPECT_EQ(prefixed.outgoingMessageValue(), "2002@x") << "the by-name look-up falls back to IM";

    // A present but empty element makes hasFromServerName false, while fromServerName returns an
    // empty string rather than a null one.
    const MessageStanza empty = stanza("<message><fromServerName xmlns='http://www.corvanta.com/im'/></message>");
    EXPECT_FALSE(empty.hasFromServerName()) << "present but empty";
    EXPECT_EQ(empty.fromServerName(), "");
}

TEST(MessageStanza, ActionTimesReadAsSecondsAndMissingTimesAsNow)
{
    // Each time attribute is divided by 1000 to give seconds, so "250" gives 0.25 and
    // "1680000000123" gives 1680000000.123. An empty or missing time gives the current time
    // instead.
    const MessageStanza m = stanza("<message><group action='leave' time='250'/><avatar time='1680000000123'>1</avatar>"
                                   "<title time=''>T</title></message>");
    EXPECT_DOUBLE_EQ(m.groupActionTimestamp(), 0.25);
    EXPECT_DOUBLE_EQ(m.avatarChangedTimestamp(), 1680000000.123);
    // The lower bound is taken before the readers run and the upper bound after, so a reading of
    // "now" must fall between them.
    const double before = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    EXPECT_GE(m.groupTitleChangedTimestamp(), before);
    EXPECT_GE(stanza("<message><group action='x'/></message>").groupActionTimestamp(), before);
    EXPECT_LE(m.groupTitleChangedTimestamp(), QDateTime::currentMSecsSinceEpoch() / 1000.0);
}

TEST(MessageStanza, CommandNamesMapExactly)
{
    // Command types 1 to 10 each need a non-empty name. A command element in the IM namespace
    // carrying that name must parse back to the same number, with "x" as its value.
    for (int n = 1; n <= 10; ++n) {
        const QString name = qv_stringFromCommandType(CommandType(n));
        ASSERT_FALSE(name.isEmpty());
        const MessageStanza m = stanza(QStringLiteral("<message><command xmlns='%1' type='%2'>x</command></message>")
                                           .arg(kIM, name)
                                           .toUtf8()
                                           .constData());
        EXPECT_TRUE(m.isCommandMessage());
        EXPECT_EQ(int(m.commandType()), n) << name.toStdString();
        EXPECT_EQ(m.commandStringValue(), "x");
    }
    EXPECT_EQ(qv_stringFromCommandType(CommandType::UpdateGroup), "updateGroup");
    EXPECT_EQ(qv_stringFromCommandType(CommandType::UpdateAvatar), "updateAvatar");
    // Type 11 and None have no name, and come back as null strings rather than empty ones.
    EXPECT_TRUE(qv_stringFromCommandType(CommandType(11)).isNull());
    EXPECT_TRUE(qv_stringFromCommandType(CommandType::None).isNull());
    EXPECT_EQ(stanza("<message><command type='UpdateGroup'/></message>").commandType(), CommandType::None)
        << "letter case counts";
    // An unknown name reads as None, and so does a message with no command element.
    EXPECT_EQ(stanza("<message><command type='reboot'/></message>").commandType(), CommandType::None);
    EXPECT_EQ(stanza("<message/>").commandType(), CommandType::None);
}

TEST(MessageStanza, CallReadersDependOnTheStanzaType)
{
    // The same call element reads differently by stanza type. In groupchat it counts as a group
    // call and as dialing but not as a call message. In a normal stanza it counts only as a call
    // message.
    const MessageStanza group = stanza("<message type='groupchat'><call state='dialing' type='audio'/></message>");
    EXPECT_FALSE(group.isCallMessage());
    EXPECT_TRUE(group.isCallMessageWithStateDialing());
    EXPECT_TRUE(group.isGroupCallMessage());
    EXPECT_EQ(group.groupCallState(), "dialing");
    const MessageStanza single = stanza("<message type='normal'><call state='canceled'/></message>");
    EXPECT_TRUE(single.isCallMessage());
    EXPECT_FALSE(single.isCallMessageWithStateDialing());
    EXPECT_FALSE(single.isGroupCallMessage());
}

TEST(MessageStanza, ReadersOfTheControlElements)
{
    // A single stanza carries every control element. Some are in the IM namespace and some, such
    // as kicked, block, kick and hotline, are not. Each reader must find its element both in this
    // stanza and in its round-tripped copy.
    const MessageStanza m =
        stanza("<message xmlns='jabber:client' type='normal'><x xmlns='http://www.corvanta.com/im'>"
               "</x>"
               "<view-conversation xmlns='http://www.corvanta.com/im'><target>r@conference.x</target>"
               "<lastMsgId>m1</lastMsgId><isGroup>1</isGroup></view-conversation>"
               "<read-conversation xmlns='http://www.corvanta.com/im'><target>2002@x</target>"
               "<lastMsgId>m2</lastMsgId><isGroup>0</isGroup></read-conversation>"
               "<kicked>r@conference.x</kicked>"
               "<group xmlns='http://www.corvanta.com/im' action='invite' "
               "time='5'><jid>r@conference.x</jid><msgId>inv</msgId></group>"
               "<title xmlns='http://www.corvanta.com/im' time='1'>New</title>"
               "<block blockedmid='m9'>Away</block>"
               "<kick>2003@x</kick>"
               "<muc xmlns='http://www.corvanta.com/im' action='leave'><jid>r@conference.x</jid><msgId>n1</msgId></muc>"
               "<hotline hotlineid='h1'><flag>3</flag><student>s</student></hotline>"
               "<screensharing xmlns='http://www.corvanta.com/im' state='accepted'>share-1</screensharing>"
               "<reply-to xmlns='http://www.corvanta.com/im'>m0</reply-to>"
               "<isForwarded xmlns='http://www.corvanta.com/im'>1</isForwarded>"
               "<attachment xmlns='http://www.corvanta.com/im'><fid>f1</fid><fileName>a.png</fileName>"
               "<fileType>image/png</fileType><fileSize>2048</fileSize><thumbnail>1</thumbnail>"
               "<attachmentType>2</attachmentType></attachment>"
               "</message>");
    for (const MessageStanza &s : {m, throughText(m)}) {
        EXPECT_TRUE(s.isViewConversationMessage());
        EXPECT_EQ(s.viewConversationTarget(), "r@conference.x");
        EXPECT_TRUE(s.viewConversationTargetIsGroup());
        EXPECT_EQ(s.viewConversationLastMessageId(), "m1");
        EXPECT_TRUE(s.isReadConversationMessage());
        EXPECT_EQ(s.readConversationTarget(), "2002@x");
        EXPECT_FALSE(s.readConversationTargetIsGroup());
        EXPECT_EQ(s.readConversationLastMessageId(), "m2");
        EXPECT_TRUE(s.isKickedMessage());
        EXPECT_EQ(s.kickedFrom(), "r@conference.x");
        EXPECT_TRUE(s.isGroupAction());
        EXPECT_EQ(s.groupActionString(), "invite");
        EXPECT_EQ(s.groupActionRoomToJoin(), "r@conference.x");
        EXPECT_EQ(s.groupActionMsgId(), "inv");
        EXPECT_TRUE(s.isGroupChangeTitle());
        EXPECT_EQ(s.groupTitle(), "New");
        EXPECT_FALSE(s.isGroupChangeAvatar());
        EXPECT_TRUE(s.isBlockAutoReply());
        EXPECT_EQ(s.autoReplyToMessageID(), "m9");
        EXPECT_EQ(s.autoReplyMessage(), "Away");
        EXPECT_TRUE(s.isGroupKickMessage());
        EXPECT_EQ(s.kickedUserJID(), "2003@x");
        EXPECT_TRUE(s.isMUCMessage());
        EXPECT_EQ(s.mucAction(), "leave");
        EXPECT_EQ(s.mucActionJid(), "r@conference.x");
        EXPECT_EQ(s.mucActionMessageId(), "n1");
        EXPECT_TRUE(s.isHotlineMessage());
        EXPECT_EQ(s.hotlineFlag(), 3);
        EXPECT_EQ(s.hotlineStudent(), "s");
        EXPECT_EQ(s.hotlineID(), "h1");
        EXPECT_TRUE(s.isScreenSharingMessage());
        EXPECT_EQ(s.screenSharingState(), "accepted");
        EXPECT_EQ(s.screenSharingId(), "share-1");
        EXPECT_EQ(s.replyToMessageId(), "m0");
        EXPECT_TRUE(s.isForwarded());
        const AttachmentElement a = s.attachment().value_or(AttachmentElement());
        // The fields compare in this order: file id, name, type, size 2048, thumbnail read as true
        // from "1", and attachment type 2.
        EXPECT_EQ(a, (AttachmentElement{"f1", "a.png", "image/png", 2048, true, 2}));
        EXPECT_FALSE(s.isOutgoingMessage());
        EXPECT_FALSE(s.isCommandMessage());
    }

    // On a bare message the string readers return null strings rather than empty ones, and the
    // optional readers return nullopt.
    const MessageStanza bare = stanza("<message/>");
    EXPECT_TRUE(bare.groupActionRoomToJoin().isNull());
    EXPECT_TRUE(bare.groupTitle().isNull());
    EXPECT_TRUE(bare.autoReplyToMessageID().isNull());
    EXPECT_TRUE(bare.autoReplyMessage().isNull());
    EXPECT_TRUE(bare.kickedUserJID().isNull());
    EXPECT_TRUE(bare.mucAction().isNull());
    EXPECT_FALSE(bare.attachment().has_value());
    EXPECT_FALSE(bare.groupActionContacts().has_value());
}

TEST(MessageStanza, GroupActionMembersSkipBadJidsAndReadTheLocalServerAsNone)
{
    // After the two sites are configured, "site-a" is read as the local server, which is why its
    // member gets a null server name.
    configureTwoSites();
    const MessageStanza m = stanza("<message><group action='invite'>"
                                   "<jid serverName='site-b'>2001@xmpp.b</jid>"
                                   "<jid serverName='site-a'>2002@xmpp.local</jid>"
                                   "<jid serverName=''>2003@xmpp.local</jid>"
                                   "<jid>@broken</jid>"
                                   "<jid>2004@xmpp.local/res</jid>"
                                   "<msgId>x</msgId></group></message>");
    const QList<GroupActionMember> members = m.groupActionContacts().value_or(QList<GroupActionMember>());
    ASSERT_EQ(members.size(), 4);
    EXPECT_EQ(members[0].userId, "2001");
    EXPECT_EQ(members[0].serverName, "site-b");
    EXPECT_EQ(members[1].userId, "2002");
    EXPECT_TRUE(members[1].serverName.isNull()) << "the local server's name means the local server";
    EXPECT_TRUE(members[2].serverName.isNull());
    EXPECT_EQ(members[3].userId, "2004");
    // A group action without jid elements yields a present but empty list, not nullopt, so
    // dereferencing the optional here is well defined.
    EXPECT_EQ(stanza("<message><group action='invite'/></message>").groupActionContacts()->size(), 0);
}

TEST(MessageStanza, ReceiptRequestAndResponse)
{
    MessageStanza m = MessageStanza::create("chat", "a@b", "id1");
    EXPECT_FALSE(m.hasReceiptRequest());
    // Adding a request twice still leaves a single request element, as the child count after the
    // round trip shows.
    m.addReceiptRequest();
    m.addReceiptRequest();
    const MessageStanza back = throughText(m);
    EXPECT_TRUE(back.hasReceiptRequest());
    EXPECT_EQ(back.element().children().size(), 1) << "one request only";
    // The response is read from a received element in the urn:xmpp:receipts namespace, and its id
    // attribute gives the acknowledged message id.
    const MessageStanza r =
        stanza("<message from='serverAck@b'><received xmlns='urn:xmpp:receipts' id='id1'/></message>");
    EXPECT_TRUE(r.hasReceiptResponse());
    EXPECT_EQ(r.receiptResponseID(), "id1");
    EXPECT_FALSE(stanza("<message><received id='id1'/></message>").hasReceiptResponse()) << "namespace matters";
}

TEST(PlaceOnEarth, FiniteCoordinatesWithinTheirRangesOnly)
{
    // Coordinates must be finite, with latitude in -90 to 90 and longitude in -180 to 180, bounds
    // included. The smallest overshoot, NaN and both infinities are rejected.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double latitude;
        double longitude;
        bool place;
    };
    const Case cases[] = {
        {52.3731, 4.8922, true}, {90, 180, true},  {-90, -180, true},  {0, 0, true},
        {90.0000001, 0, false},  {91, 0, false},   {-91, 0, false},    {0, 181, false},
        {0, -180.5, false},      {nan, 0, false},  {0, nan, false},    {nan, nan, false},
        {inf, 0, false},         {0, -inf, false}, {-inf, inf, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isPlaceOnEarth(c.latitude, c.longitude), c.place) << c.latitude << ", " << c.longitude;
}
