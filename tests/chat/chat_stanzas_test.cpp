#include "chat/ChatStanzas.h"
#include "chat/QVXXmppDomainManager.h"

#include "chat/helpers/TwoSites.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace tarnel::chat;
using tarnel::XmlElement;

namespace {

MessageStanza throughClientText(const MessageStanza &m)
{
    const std::optional<MessageStanza> back = MessageStanza::parse(m.toString(kJabberClientNamespace));
    EXPECT_TRUE(back.has_value()) << m.toString().toStdString();
    return back.value_or(MessageStanza());
}

QStringList childNames(const MessageStanza &m)
{
    QStringList names;
    for (const XmlElement &c : m.element().children())
        names << c.name();
    return names;
}

const qint64 kTime = 1680000000123;

} // namespace

TEST(ChatStanzas, UserMessageChildrenInTheirFixedOrder)
{
    UserMessageContent c;
    c.text = "see this";
    c.isForwarded = true;
    c.attachment = AttachmentElement{"fid-1", "photo.jpg", "image/jpeg", 12345, true, 1};
    c.latitude = 52.52;
    c.longitude = 13.405;
    c.replyTo = "dev-aaaaaaaa-1";
    const MessageStanza m = throughClientText(userMessage(kChat, "2002@xmpp.local", "dev-bbbbbbbb-2", c));
    EXPECT_EQ(childNames(m), QStringList({"body", "isForwarded", "attachment", "location", "reply-to"}));
    EXPECT_EQ(m.type(), "chat");
    EXPECT_EQ(m.to(), "2002@xmpp.local");
    EXPECT_EQ(m.elementID(), "dev-bbbbbbbb-2");
    EXPECT_EQ(m.body(), "see this");
    EXPECT_TRUE(m.isForwarded());
    EXPECT_EQ(m.attachment(), std::optional<AttachmentElement>(c.attachment));
    EXPECT_DOUBLE_EQ(m.latitude().value_or(0), 52.52);
    EXPECT_EQ(m.element().childInIM(u"location").attribute(u"isLive"), "0");
    EXPECT_EQ(m.replyToMessageId(), "dev-aaaaaaaa-1");
    // The attachment's children are written in their order, without a namespace of their own.
    const XmlElement a = m.element().childInIM(u"attachment");
    QStringList names;
    for (const XmlElement &ch : a.children())
        names << ch.name();
    EXPECT_EQ(names, QStringList({"fid", "fileName", "fileType", "fileSize", "thumbnail", "attachmentType"}));
    EXPECT_TRUE(userMessage(kChat, "x@y", "1", c)
                    .toString(kJabberClientNamespace)
                    .contains("<attachment xmlns=\"http://www.corvanta.com/im\"><fid>fid-1</fid>"));
}

TEST(ChatStanzas, OptionalPartsOfAUserMessage)
{
    const struct {
        std::optional<double> lat, lon;
        const char *reply;
        const char *text;
        QStringList children;
    } cases[] = {
        {52.5, std::nullopt, "", "t", {"body", "isForwarded"}},
        {std::nullopt, 13.4, nullptr, "t", {"body", "isForwarded"}},
        {0.0, 0.0, "r", "", {"body", "isForwarded", "location", "reply-to"}},
        {std::nullopt, std::nullopt, nullptr, "", {"body", "isForwarded"}},
    };
    for (const auto &c : cases) {
        UserMessageContent content;
        content.text = QString::fromUtf8(c.text);
        content.latitude = c.lat;
        content.longitude = c.lon;
        content.replyTo = c.reply ? QString::fromUtf8(c.reply) : QString();
        const MessageStanza m = throughClientText(userMessage(kChat, "a@b", "1", content));
        EXPECT_EQ(childNames(m), c.children);
        EXPECT_FALSE(m.isForwarded());
        // Without text the body is there and empty, so a room message is still a user message.
        EXPECT_FALSE(m.body().isNull());
        EXPECT_EQ(m.body(), content.text);
    }
}

TEST(ChatStanzas, ChatMessagesGoOutAfterTheirOwnAccountCopy)
{
    UserMessageContent c;
    c.text = "hi";
    const QList<MessageStanza> out =
        userMessageStanzas(kChat, "2002@xmpp.local/dev2", "id-1", c, "2001@xmpp.local", false);
    ASSERT_EQ(out.size(), 2);
    const MessageStanza copy = throughClientText(out[0]);
    const MessageStanza message = throughClientText(out[1]);
    EXPECT_EQ(copy.to(), "2001@xmpp.local");
    EXPECT_EQ(copy.type(), "chat");
    EXPECT_EQ(copy.elementID(), "id-1");
    EXPECT_EQ(copy.outgoingMessageValue(), "2002@xmpp.local") << "the recipient's bare JID";
    EXPECT_EQ(childNames(copy), QStringList({"body", "isForwarded", "outgoing"}));
    EXPECT_FALSE(copy.hasReceiptRequest()) << "the copy never asks for a receipt";
    EXPECT_EQ(message.to(), "2002@xmpp.local/dev2");
    EXPECT_TRUE(message.hasReceiptRequest());
    EXPECT_FALSE(message.isOutgoingMessage());

    for (bool groupReceipts : {false, true}) {
        const QList<MessageStanza> group =
            userMessageStanzas(kGroupChat, "g1@conference.xmpp.local", "id-2", c, "2001@xmpp.local", groupReceipts);
        ASSERT_EQ(group.size(), 1) << "rooms get no copy";
        EXPECT_EQ(throughClientText(group[0]).hasReceiptRequest(), groupReceipts);
    }
}

TEST(ChatStanzas, GroupInvitationsWithAndWithoutLinkedServers)
{
    const QList<InvitedMember> members{{"2002@xmpp.local", QString()}, {"3001@xmpp.b", "site-b"}};

    // No linked servers: no serverName attributes and no from-server name.
    EXPECT_TRUE(linkedFromServerName().isNull());
    MessageStanza plain =
        throughClientText(groupInvitation("g1@conference.xmpp.local", "inv-1", members, linkedFromServerName(), kTime));
    EXPECT_EQ(plain.type(), "groupchat");
    EXPECT_EQ(plain.groupActionString(), "invite");
    EXPECT_EQ(plain.element().childInIM(u"group").attribute(u"time"), "1680000000123");
    EXPECT_FALSE(plain.hasFromServerName());
    for (const XmlElement &jid : plain.element().childByName(u"group").childrenNamed(u"jid"))
        EXPECT_FALSE(jid.hasAttribute(u"serverName"));

    configureTwoSites();
    EXPECT_EQ(linkedFromServerName(), "site-a");
    const MessageStanza linked =
        throughClientText(groupInvitation("g1@conference.xmpp.local", "inv-1", members, linkedFromServerName(), kTime));
    const QList<XmlElement> jids = linked.element().childByName(u"group").childrenNamed(u"jid");
    ASSERT_EQ(jids.size(), 2);
    EXPECT_EQ(jids[0].text(), "2002@xmpp.local");
    EXPECT_EQ(jids[0].attribute(u"serverName"), "site-a") << "a member without a server is on the local one";
    EXPECT_EQ(jids[1].attribute(u"serverName"), "site-b");
    EXPECT_EQ(linked.fromServerName(), "site-a");
    EXPECT_TRUE(senderServerName(linked).isNull()) << "our own server's name reads as no server name";

    const MessageStanza personal =
        throughClientText(personalInvitation("3001@xmpp.b", "inv-2", "g1@conference.xmpp.local", "inv-1", kTime));
    EXPECT_EQ(personal.type(), "normal");
    EXPECT_EQ(personal.to(), "3001@xmpp.b");
    EXPECT_EQ(personal.groupActionRoomToJoin(), "g1@conference.xmpp.local");
    EXPECT_EQ(personal.groupActionMsgId(), "inv-1");
    EXPECT_DOUBLE_EQ(personal.groupActionTimestamp(), 1680000000.123);
    EXPECT_FALSE(personal.hasFromServerName());

    const MessageStanza note =
        throughClientText(mucNote("2001@xmpp.local", "n-1", "join", "g1@conference.xmpp.local", "inv-1"));
    EXPECT_EQ(note.type(), "normal");
    EXPECT_EQ(note.to(), "2001@xmpp.local");
    EXPECT_EQ(note.mucAction(), "join");
    EXPECT_EQ(note.mucActionJid(), "g1@conference.xmpp.local");
    EXPECT_EQ(note.mucActionMessageId(), "inv-1");
    EXPECT_TRUE(throughClientText(mucNote("a@b", "n-2", "leave", "g@conference.b", "")).mucActionMessageId().isNull());
}

TEST(ChatStanzas, RoomChangesCarryTheirTimeAndTheSenderServer)
{
    configureTwoSites();
    const MessageStanza leave = throughClientText(
        groupActionMessage("g1@conference.xmpp.local", "sys-1", "leave", linkedFromServerName(), kTime));
    EXPECT_EQ(leave.type(), "groupchat");
    EXPECT_EQ(leave.elementID(), "sys-1");
    EXPECT_EQ(leave.groupActionString(), "leave");
    EXPECT_TRUE(leave.element().childByName(u"group").children().isEmpty());
    EXPECT_EQ(leave.fromServerName(), "site-a");

    const MessageStanza title =
        throughClientText(titleChange("g1@conference.xmpp.local", "t-1", "Team", QString(), kTime));
    EXPECT_EQ(title.groupTitle(), "Team");
    EXPECT_DOUBLE_EQ(title.groupTitleChangedTimestamp(), 1680000000.123);
    EXPECT_FALSE(title.hasFromServerName());

    const MessageStanza avatar = throughClientText(avatarChange("g1@conference.xmpp.local", "a-1", "site-a", kTime));
    EXPECT_TRUE(avatar.isGroupChangeAvatar());
    EXPECT_EQ(avatar.element().childInIM(u"avatar").text(), "1");
    EXPECT_DOUBLE_EQ(avatar.avatarChangedTimestamp(), 1680000000.123);
}

TEST(ChatStanzas, CommandsAndTheirStanzaTypes)
{
    for (int n = 1; n <= 10; ++n) {
        const MessageStanza m = throughClientText(commandMessage(CommandType(n), "x@y", "c-1", n == 7 ? "extra" : ""));
        EXPECT_EQ(m.type(), n == 1 ? "groupchat" : "normal") << n;
        EXPECT_EQ(int(m.commandType()), n);
        EXPECT_EQ(m.element().childInIM(u"command").text(), n == 7 ? "extra" : "") << "text only when given";
    }
}

TEST(ChatStanzas, ReadMarkers)
{
    const MessageStanza view =
        throughClientText(viewConversation("2001@xmpp.local", "m-5", "g1@conference.x", "m-4", true));
    EXPECT_EQ(view.type(), "normal");
    EXPECT_EQ(view.to(), "2001@xmpp.local");
    EXPECT_EQ(view.elementID(), "m-5");
    EXPECT_EQ(view.viewConversationTarget(), "g1@conference.x");
    EXPECT_EQ(view.viewConversationLastMessageId(), "m-4");
    EXPECT_TRUE(view.viewConversationTargetIsGroup());

    const MessageStanza group = throughClientText(readConversation("g1@conference.x", "r-1", "m-4", true));
    EXPECT_EQ(group.type(), "groupchat");
    EXPECT_EQ(group.to(), "g1@conference.x");
    EXPECT_TRUE(group.readConversationTargetIsGroup());
    const MessageStanza single = throughClientText(readConversation("2002@x", "r-2", "m-3", false));
    EXPECT_EQ(single.type(), "normal");
    EXPECT_FALSE(single.readConversationTargetIsGroup());
    EXPECT_EQ(single.readConversationLastMessageId(), "m-3");
}

TEST(ChatStanzas, ReceiptsAcknowledgeTheIdWithoutTheDuplicatePrefix)
{
    const struct {
        const char *request;
        const char *to;
        const char *type;
        const char *ackedId;
    } cases[] = {
        {"<message type='chat' id='abc' from='2002@x/dev'><request xmlns='urn:xmpp:receipts'/></message>", "2002@x",
         nullptr, "abc"},
        {"<message type='chat' id='DUPLICATE-abc' from='2002@x'/>", "2002@x", nullptr, "abc"},
        {"<message type='groupchat' id='g' from='r@conference.x/2002@x/dev'/>", "r@conference.x", "groupchat", "g"},
        {"<message id='DUPLICATE-DUPLICATE-z'/>", nullptr, nullptr, "DUPLICATE-z"},
        {"<message type='chat' from='2002@x'/>", "2002@x", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        const MessageStanza request = MessageStanza::parse(QByteArrayView(c.request)).value();
        const MessageStanza r = throughClientText(receiptFor(request, "new-id"));
        EXPECT_EQ(r.elementID(), "new-id");
        EXPECT_EQ(r.to(), c.to ? QString::fromUtf8(c.to) : QString()) << c.request;
        EXPECT_EQ(r.type(), c.type ? QString::fromUtf8(c.type) : QString()) << c.request;
        EXPECT_TRUE(r.hasReceiptResponse());
        EXPECT_EQ(r.receiptResponseID(), c.ackedId ? QString::fromUtf8(c.ackedId) : QString()) << c.request;
    }
    EXPECT_EQ(duplicateId("abc"), "DUPLICATE-abc");
    EXPECT_EQ(withoutDuplicatePrefix("DUPLICATE-abc"), "abc");
    EXPECT_EQ(withoutDuplicatePrefix("abc"), "abc");
}

TEST(ChatStanzas, ServerAcknowledgementsComeFromServerAckAtThePartnersSite)
{
    const struct {
        const char *from;
        const char *domain;
        bool group;
        bool ack;
    } cases[] = {
        {"serverAck@xmpp.b", "xmpp.b", false, true},
        {"SERVERACK@xmpp.b/x", "xmpp.b", false, true},
        {"serverack@xmpp.b", "xmpp.b", true, true},
        {"serverAck@conference.xmpp.b", "xmpp.b", true, true},
        {"serverAck@conference.xmpp.b", "xmpp.b", false, false},
        {"serverAck@xmpp.other", "xmpp.b", false, false},
        {"2002@xmpp.b", "xmpp.b", false, false},
        {"xmpp.b", "xmpp.b", false, false},
    };
    for (const auto &c : cases) {
        const QString xml = QStringLiteral("<message from='%1'><received xmlns='urn:xmpp:receipts' id='m'/></message>")
                                .arg(QString::fromUtf8(c.from));
        const MessageStanza receipt = MessageStanza::parse(xml).value();
        EXPECT_EQ(isServerAcknowledgement(receipt, c.domain, c.group), c.ack) << c.from << " group " << c.group;
    }
    const MessageStanza noReceipt = MessageStanza::parse(QStringLiteral("<message from='serverAck@xmpp.b'/>")).value();
    EXPECT_FALSE(isServerAcknowledgement(noReceipt, "xmpp.b", false));
}

TEST(ChatStanzas, CallAndScreenSharingElements)
{
    MessageStanza m = MessageStanza::create(kNormal, "a@b", "c");
    m.addChild(callElement("dialing", "audio"));
    m.addChild(screenSharingElement("rejected", "share-9"));
    const MessageStanza back = throughClientText(m);
    EXPECT_TRUE(back.isCallMessage());
    EXPECT_TRUE(back.isCallMessageWithStateDialing());
    EXPECT_EQ(back.element().childInIM(u"call").attribute(u"type"), "audio");
    EXPECT_EQ(back.screenSharingState(), "rejected");
    EXPECT_EQ(back.screenSharingId(), "share-9");
}
