/*
 * Builds the chat stanzas and elements the program sends: user messages with their extras,
 * own-account copies, group invitations and actions, kicks, commands, read markers, call and
 * screen-sharing elements, and receipts. It also decides whether a receipt is the server's
 * acknowledgement. Private helpers make an element in the program's namespace, stamp it with an
 * action time, or wrap a room change in a "groupchat" message, so each public builder only adds
 * its own children. The builders keep no state of their own. Only the server-name helpers and the
 * room builders' callers consult the shared domain manager.
 */
#include "chat/ChatStanzas.h"

#include "chat/QVXXmppDomainManager.h"

namespace tarnel::chat {
namespace {

// Every custom element here is made in the namespace that imNamespace() gives.
XmlElement imElement(const QString &name) { return XmlElement(name, imNamespace()); }

XmlElement timedElement(const QString &name, qint64 timeMs)
{
    XmlElement e = imElement(name);
    // The time is written through actionTimeText from the caller's milliseconds, which the header
    // defaults to the current time.
    e.setAttribute(QStringLiteral("time"), actionTimeText(timeMs));
    return e;
}

XmlElement groupElement(const QString &action, qint64 timeMs)
{
    XmlElement g = timedElement(QStringLiteral("group"), timeMs);
    g.setAttribute(QStringLiteral("action"), action);
    return g;
}

// A change of a room, told to the room, naming the sender's server when servers are linked.
MessageStanza roomChange(const QString &roomJid, const QString &id, const XmlElement &change,
                         const QString &fromServerName)
{
    MessageStanza m = MessageStanza::create(kGroupChat, roomJid, id);
    m.addChild(change);
    // A null name means no linked servers. linkedFromServerName gives an empty, non-null name when
    // servers are linked but the local name is missing, and the element is still added then.
    if (!fromServerName.isNull())
        m.addFromServerName(fromServerName);
    return m;
}

} // namespace

MessageStanza userMessage(const QString &type, const QString &to, const QString &id, const UserMessageContent &c)
{
    MessageStanza m = MessageStanza::create(type, to, id);
    // Always a body, also an empty one (an attachment without a caption, a location): receivers tell a
    // user message in a room from a room notice by it.
    m.addBody(c.text);
    // isForwarded is written on every message, false included, in the form boolText gives.
    XmlElement forwarded = imElement(QStringLiteral("isForwarded"));
    forwarded.setText(boolText(c.isForwarded));
    m.addChild(forwarded);
    if (c.attachment)
        m.addChild(c.attachment->toElement());
    // A location needs both coordinates; with only one, no location is written.
    if (c.latitude && c.longitude)
        m.addLocationWithLatitude(*c.latitude, *c.longitude, false);
    if (!c.replyTo.isEmpty()) {
        XmlElement reply = imElement(QStringLiteral("reply-to"));
        reply.setText(c.replyTo);
        m.addChild(reply);
    }
    return m;
}

MessageStanza ownAccountCopy(const MessageStanza &message, const QString &ownBareJid, const QString &recipientBareJid)
{
    // The copy keeps the message's type and element id but is addressed to the own bare JID.
    MessageStanza copy = MessageStanza::create(message.type(), ownBareJid, message.elementID());
    // Only receipt requests in the receipts namespace are skipped. Every other child, body and
    // attachment included, is copied in its order.
    for (const XmlElement &child : message.element().children())
        if (!(child.name() == QLatin1String("request") && child.namespaceUri() == kReceiptsNamespace))
            copy.addChild(child);
    XmlElement outgoing = imElement(QStringLiteral("outgoing"));
    outgoing.setText(recipientBareJid);
    copy.addChild(outgoing);
    return copy;
}

QList<MessageStanza> userMessageStanzas(const QString &type, const QString &to, const QString &id,
                                        const UserMessageContent &content, const QString &ownBareJid,
                                        bool groupReceiptRequests)
{
    QList<MessageStanza> out;
    MessageStanza message = userMessage(type, to, id, content);
    const bool isGroup = type == kGroupChat;
    // For a one-to-one message, the copy is built before the receipt request is added below. The
    // recipient's bare JID goes into the copy's outgoing element.
    if (!isGroup)
        out.append(ownAccountCopy(message, ownBareJid, Jid::parse(to).bare()));
    // Example: "chat" gives [own copy, message with request]. "groupchat" with
    // groupReceiptRequests false gives [message], with no request.
    if (!isGroup || groupReceiptRequests)
        message.addReceiptRequest();
    out.append(message);
    return out;
}

QString linkedFromServerName()
{
    QVXXmppDomainManager &domains = QVXXmppDomainManager::sharedInstance();
    // Without linked servers the result is null, which the room builders read as "add no
    // from-server name".
    if (!domains.hasLinkedServers())
        return QString();
    const QString name = domains.localServerName();
    // A missing local name becomes an empty but non-null text, so callers still treat the servers
    // as linked.
    return name.isNull() ? QStringLiteral("") : name;
}

QString senderServerName(const MessageStanza &message)
{
    const QString name = message.fromServerName();
    // A name equal to the local server's counts as none, so a stanza from the own server reads the
    // same with or without the attribute.
    if (name.isEmpty() || name == QVXXmppDomainManager::sharedInstance().localServerName())
        return QString();
    return name;
}

MessageStanza groupInvitation(const QString &roomJid, const QString &id, const QList<InvitedMember> &members,
                              const QString &fromServerName, qint64 timeMs)
{
    // Being linked is carried by nullness alone: an empty, non-null fromServerName still counts as
    // linked.
    const bool linked = !fromServerName.isNull();
    XmlElement group = groupElement(QStringLiteral("invite"), timeMs);
    for (const InvitedMember &member : members) {
        // Each jid child takes the group element's namespace.
        XmlElement jid(QStringLiteral("jid"), group.namespaceUri());
        jid.setText(member.bareJid);
        if (linked)
            jid.setAttribute(QStringLiteral("serverName"),
                             member.serverName.isEmpty() ? fromServerName : member.serverName);
        group.appendChild(jid);
    }
    return roomChange(roomJid, id, group, fromServerName);
}

MessageStanza personalInvitation(const QString &memberJid, const QString &id, const QString &roomJid,
                                 const QString &invitationId, qint64 timeMs)
{
    // Unlike the room invitation, this one goes straight to the member as "normal". It names the
    // room and the room invitation's id as child texts.
    MessageStanza m = MessageStanza::create(kNormal, memberJid, id);
    XmlElement group = groupElement(QStringLiteral("invite"), timeMs);
    group.addChild(QStringLiteral("jid"), roomJid);
    group.addChild(QStringLiteral("msgId"), invitationId);
    m.addChild(group);
    return m;
}

MessageStanza groupActionMessage(const QString &roomJid, const QString &id, const QString &action,
                                 const QString &fromServerName, qint64 timeMs)
{
    return roomChange(roomJid, id, groupElement(action, timeMs), fromServerName);
}

MessageStanza mucNote(const QString &ownBareJid, const QString &id, const QString &action, const QString &roomJid,
                      const QString &msgId)
{
    MessageStanza m = MessageStanza::create(kNormal, ownBareJid, id);
    XmlElement muc = imElement(QStringLiteral("muc"));
    muc.setAttribute(QStringLiteral("action"), action);
    muc.addChild(QStringLiteral("jid"), roomJid);
    if (!msgId.isEmpty())
        muc.addChild(QStringLiteral("msgId"), msgId);
    m.addChild(muc);
    return m;
}

MessageStanza titleChange(const QString &roomJid, const QString &id, const QString &title,
                          const QString &fromServerName, qint64 timeMs)
{
    XmlElement t = timedElement(QStringLiteral("title"), timeMs);
    t.setText(title);
    return roomChange(roomJid, id, t, fromServerName);
}

MessageStanza avatarChange(const QString &roomJid, const QString &id, const QString &fromServerName, qint64 timeMs)
{
    XmlElement a = timedElement(QStringLiteral("avatar"), timeMs);
    // The avatar change carries only the fixed text "1" and the time, not the image.
    a.setText(QStringLiteral("1"));
    return roomChange(roomJid, id, a, fromServerName);
}

MessageStanza kickMessage(const QString &roomJid, const QString &id, const QString &memberBareJid,
                          const QString &memberServerName)
{
    MessageStanza m = MessageStanza::create(kGroupChat, roomJid, id);
    XmlElement k = imElement(QStringLiteral("kick"));
    // A member of the local server has no server name; receivers read a missing attribute as the local one.
    if (!memberServerName.isEmpty())
        k.setAttribute(QStringLiteral("serverName"), memberServerName);
    k.setText(memberBareJid);
    m.addChild(k);
    return m;
}

MessageStanza kickedMessage(const QString &memberJid, const QString &id, const QString &roomJid)
{
    MessageStanza m = MessageStanza::create(kNormal, memberJid, id);
    XmlElement k = imElement(QStringLiteral("kicked"));
    k.setText(roomJid);
    m.addChild(k);
    return m;
}

MessageStanza commandMessage(CommandType type, const QString &to, const QString &id, const QString &text)
{
    // Only UpdateGroup goes as "groupchat"; every other command type is "normal", whatever address
    // it goes to.
    MessageStanza m = MessageStanza::create(type == CommandType::UpdateGroup ? kGroupChat : kNormal, to, id);
    XmlElement c = imElement(QStringLiteral("command"));
    // The type attribute is the text that qv_stringFromCommandType gives for the command type.
    c.setAttribute(QStringLiteral("type"), qv_stringFromCommandType(type));
    if (!text.isEmpty())
        c.setText(text);
    m.addChild(c);
    return m;
}

namespace {

MessageStanza marker(const QString &name, const QString &type, const QString &to, const QString &id,
                     const QString &target, const QString &lastMsgId, bool isGroup)
{
    MessageStanza m = MessageStanza::create(type, to, id);
    XmlElement e = imElement(name);
    // All three children are written on every marker, even when lastMsgId is empty.
    e.addChild(QStringLiteral("target"), target);
    e.addChild(QStringLiteral("lastMsgId"), lastMsgId);
    e.addChild(QStringLiteral("isGroup"), boolText(isGroup));
    m.addChild(e);
    return m;
}

} // namespace

MessageStanza viewConversation(const QString &ownBareJid, const QString &id, const QString &targetBareJid,
                               const QString &lastMsgId, bool isGroup)
{
    // view-conversation goes to the own account but names the conversation as its target.
    return marker(QStringLiteral("view-conversation"), kNormal, ownBareJid, id, targetBareJid, lastMsgId, isGroup);
}

MessageStanza readConversation(const QString &targetBareJid, const QString &id, const QString &lastMsgId, bool isGroup)
{
    // read-conversation goes to the conversation itself, which is also its target.
    return marker(QStringLiteral("read-conversation"), isGroup ? kGroupChat : kNormal, targetBareJid, id, targetBareJid,
                  lastMsgId, isGroup);
}

XmlElement callElement(const QString &state, const QString &callType)
{
    XmlElement c = imElement(QStringLiteral("call"));
    c.setAttribute(QStringLiteral("state"), state);
    c.setAttribute(QStringLiteral("type"), callType);
    return c;
}

XmlElement screenSharingElement(const QString &state, const QString &screenSharingId)
{
    XmlElement s = imElement(QStringLiteral("screensharing"));
    s.setAttribute(QStringLiteral("state"), state);
    s.setText(screenSharingId);
    return s;
}

QString withoutDuplicatePrefix(const QString &id)
{
    // Strips at most one prefix: "DUPLICATE-DUPLICATE-x" becomes "DUPLICATE-x". An id without the
    // prefix is returned as is.
    return id.startsWith(kDuplicatePrefix) ? id.mid(kDuplicatePrefix.size()) : id;
}

MessageStanza receiptFor(const MessageStanza &request, const QString &id)
{
    const QString sender = request.from();
    // A non-group request gets a null type. An empty sender gives a null recipient instead of a
    // parse of an empty JID.
    MessageStanza m = MessageStanza::create(request.isGroupChatMessage() ? kGroupChat : QString(),
                                            sender.isEmpty() ? QString() : Jid::parse(sender).bare(), id);
    XmlElement received(QStringLiteral("received"), kReceiptsNamespace);
    const QString requestId = request.elementID();
    // A request with a null id yields a receipt without an id attribute. A duplicate's id is
    // acknowledged under the id it was stored without the prefix.
    if (!requestId.isNull())
        received.setAttribute(QStringLiteral("id"), withoutDuplicatePrefix(requestId));
    m.addChild(received);
    return m;
}

bool isServerAcknowledgement(const MessageStanza &receipt, const QString &siteDomain, bool isGroup)
{
    // Without a receipt response or a known site domain, nothing counts as an acknowledgement.
    if (!receipt.hasReceiptResponse() || siteDomain.isEmpty())
        return false;
    const Jid sender = receipt.fromJid();
    // The user part is compared without regard to case, so "SERVERACK" matches too.
    if (sender.user.compare(kServerAckUser, Qt::CaseInsensitive) != 0)
        return false;
    if (sender.domain == siteDomain)
        return true;
    return isGroup && sender.domain == QLatin1String("conference.") + siteDomain;
}

} // namespace tarnel::chat
