/*
 * Two modules. XmppMuc sorts incoming messages into room invitations and declines. XmppRoom
 * follows one room through presence: joinRoomUsingNickname sets joining, the room's reflection of
 * our own presence sets joined, and an error presence while joining, our own unavailable presence
 * or a disconnect clears the state. Room messages and configuration go out through the stream, and
 * every outcome reaches the room's delegates.
 */
#include "chat/xmpp/XmppMuc.h"

#include "foundation/Log.h"

#include <algorithm>

namespace tarnel::xmpp {
namespace {

const Logger kXmppMucLog("XMPPRoom");

// True when any status child has this code; the room uses "110" to mark our own presence and "201"
// to mark a room just created.
bool hasStatus(const XmlElement &mucUser, QStringView code)
{
    for (const XmlElement &s : mucUser.childrenNamed(u"status"))
        if (s.attribute(u"code") == code)
            return true;
    return false;
}

} // namespace

// A mediated invitation is an invite inside the muc#user x; a direct one is the conference x. A
// message with an invite and a decline counts as an invitation.
bool XmppMuc::isInvitation(const chat::MessageStanza &message)
{
    const XmlElement x = message.element().firstChild(u"x", kMucUserNs);
    if (!x.isNull() && !x.firstChild(u"invite", kMucUserNs).isNull())
        return true;
    return !message.element().firstChild(u"x", kDirectInviteNs).isNull();
}

bool XmppMuc::isInvitationDecline(const chat::MessageStanza &message)
{
    const XmlElement x = message.element().firstChild(u"x", kMucUserNs);
    return !x.isNull() && !x.firstChild(u"decline", kMucUserNs).isNull();
}

void XmppMuc::xmppStreamDidReceiveMessage(XmppStream *, const chat::MessageStanza &message)
{
    // Every message received comes here, and nearly none has an "x" child: one look before the questions.
    const QList<XmlElement> &children = message.element().children();
    // Quick check for any child named x, whatever its namespace, before the namespace lookups.
    if (std::none_of(children.begin(), children.end(),
                     [](const XmlElement &c) { return c.name() == QLatin1String("x"); }))
        return;
    if (isInvitation(message))
        m_delegates.forEach([&](XmppMucDelegate *d) { d->xmppMucDidReceiveRoomInvitation(this, message); });
    else if (isInvitationDecline(message))
        m_delegates.forEach([&](XmppMucDelegate *d) { d->xmppMucDidReceiveRoomInvitationDecline(this, message); });
}

// ---------------------------------------------------------------------------------------------------------

XmppRoom::XmppRoom(const Jid &roomJid, QObject *parent) : XmppModule(parent), m_roomJid(roomJid.bareJid()) {}

XmppRoom::~XmppRoom() = default;

void XmppRoom::joinRoomUsingNickname(const QString &nickname, int maxHistoryStanzas, const QString &password)
{
    XmlElement history;
    // A negative count leaves out the history element; the default 0 asks for maxstanzas="0",
    // meaning no history.
    if (maxHistoryStanzas >= 0) {
        history = XmlElement(QStringLiteral("history"), kMucNs);
        history.setAttribute(QStringLiteral("maxstanzas"), QString::number(maxHistoryStanzas));
    }
    joinRoomUsingNickname(nickname, history, password);
}

void XmppRoom::joinRoomUsingNickname(const QString &nickname, const XmlElement &history, const QString &password)
{
    if (!xmppStream() || nickname.isEmpty())
        return;
    // The nickname is stored before sending, so myRoomJID targets room@domain/nickname and the
    // reflected presence from that address is recognised as ours.
    m_nickname = nickname;
    m_joining = true;
    XmlElement presence = makePresence(QString(), myRoomJID().full());
    XmlElement x(QStringLiteral("x"), kMucNs);
    if (!history.isNull())
        x.appendChild(history);
    if (!password.isEmpty())
        x.addChild(QStringLiteral("password"), password);
    presence.appendChild(x);
    xmppStream()->sendElement(presence);
}

void XmppRoom::leaveRoom()
{
    if (!xmppStream() || m_nickname.isEmpty())
        return;
    // Only joining is cleared; joined stays true until the room reflects our unavailable presence,
    // which then reports xmppRoomDidLeave.
    m_joining = false;
    xmppStream()->sendElement(makePresence(QStringLiteral("unavailable"), myRoomJID().full()));
}

void XmppRoom::configureAsInstantRoom()
{
    if (!xmppStream())
        return;
    XmlElement query(QStringLiteral("query"), kMucOwnerNs);
    XmlElement form(QStringLiteral("x"), kDataFormsNs);
    form.setAttribute(QStringLiteral("type"), QStringLiteral("submit"));
    query.appendChild(form);
    QPointer<XmppRoom> self(this);
    // A set to the bare room JID with an empty submitted data form accepts the room's default
    // configuration.
    xmppStream()->sendIQ(makeIQ(QStringLiteral("set"), m_roomJid.bare(), QString(), query), 30000,
                         [self](const XmlElement &answer, const Error &error) {
                             if (!self)
                                 return;
                             if (!error && answer.attribute(u"type") == QLatin1String("result")) {
                                 self->m_delegates.forEach([&](XmppRoomDelegate *d) { d->xmppRoomDidConfigure(self); });
                                 return;
                             }
                             const Error why = answerError(answer, error);
                             kXmppMucLog.warn("room {} not configured: {}", self->m_roomJid.bare(), why.toString());
                             self->m_delegates.forEach(
                                 [&](XmppRoomDelegate *d) { d->xmppRoomDidNotConfigure(self, why); });
                         });
}

void XmppRoom::sendMessage(chat::MessageStanza message)
{
    if (!xmppStream())
        return;
    // to and type overwrite whatever the message carried.
    message.setTo(m_roomJid.bare());
    message.setType(QStringLiteral("groupchat"));
    xmppStream()->sendMessage(message);
}

void XmppRoom::xmppStreamDidReceivePresence(XmppStream *, const XmlElement &presence)
{
    const Jid from = Jid::parse(presence.attribute(u"from"));
    if (!isFromRoom(from))
        return;
    const QString type = presence.attribute(u"type");
    const XmlElement mucUser = presence.firstChild(u"x", kMucUserNs);
    // Ours when the resource matches our nickname, or when status 110 marks it ours even under
    // another nickname.
    const bool self = (!m_nickname.isEmpty() && from.resource == m_nickname) || hasStatus(mucUser, u"110");

    if (type == QLatin1String("error")) {
        // Error presences count only while joining and only from our occupant address or the bare
        // room; others are ignored.
        if (!m_joining || (from.resource != m_nickname && !from.resource.isEmpty()))
            return;
        m_joining = false;
        const QString condition = stanzaErrorCondition(presence);
        // Example: condition "conflict" gives "The room refused to let us in (conflict)."; a
        // missing condition gives "unknown".
        const Error error(kXmppErrorDomain, kXmppErrorIqError,
                          QStringLiteral("The room refused to let us in (%1).")
                              .arg(condition.isEmpty() ? QStringLiteral("unknown") : condition));
        kXmppMucLog.warn("cannot join {}: {}", m_roomJid.bare(), error.toString());
        m_delegates.forEach([&](XmppRoomDelegate *d) { d->xmppRoomDidNotJoin(this, error); });
        return;
    }

    if (!self) {
        if (type == QLatin1String("unavailable"))
            m_delegates.forEach([&](XmppRoomDelegate *d) { d->xmppRoomOccupantDidLeave(this, from, presence); });
        else
            m_delegates.forEach([&](XmppRoomDelegate *d) { d->xmppRoomOccupantDidJoin(this, from, presence); });
        return;
    }

    if (type == QLatin1String("unavailable")) {
        const bool wasJoined = m_joined;
        m_joined = false;
        m_joining = false;
        if (wasJoined)
            m_delegates.forEach([&](XmppRoomDelegate *d) { d->xmppRoomDidLeave(this); });
        return;
    }
    if (m_joined)
        return; // a later change of our own presence
    m_joined = true;
    m_joining = false;
    // A delegate may destroy the room inside xmppRoomDidCreate; the guard stops the code from
    // touching it afterwards.
    QPointer<XmppRoom> guard(this);
    // Status 201 means this join created the room; the configuration IQ is sent before
    // xmppRoomDidJoin, but its answer comes later.
    if (hasStatus(mucUser, u"201")) {
        m_delegates.forEach([&](XmppRoomDelegate *d) { d->xmppRoomDidCreate(this); });
        if (!guard)
            return;
        if (m_autoInstant)
            configureAsInstantRoom();
    }
    m_delegates.forEach([&](XmppRoomDelegate *d) { d->xmppRoomDidJoin(this); });
}

void XmppRoom::xmppStreamDidReceiveMessage(XmppStream *, const chat::MessageStanza &message)
{
    // Only groupchat messages with a body count, so a subject change without a body is skipped.
    if (!message.isGroupChatMessage() || message.body().isNull())
        return;
    const Jid from = message.fromJid();
    if (!isFromRoom(from))
        return;
    m_delegates.forEach([&](XmppRoomDelegate *d) { d->xmppRoomDidReceiveMessage(this, message, from); });
}

void XmppRoom::xmppStreamDidDisconnect(XmppStream *, const Error &)
{
    // Only a joined room reports xmppRoomDidLeave; a join still pending is dropped without
    // xmppRoomDidNotJoin.
    const bool wasJoined = m_joined;
    m_joined = false;
    m_joining = false;
    if (wasJoined)
        m_delegates.forEach([&](XmppRoomDelegate *d) { d->xmppRoomDidLeave(this); });
}

} // namespace tarnel::xmpp
