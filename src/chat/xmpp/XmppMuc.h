#pragma once

#include "chat/xmpp/XmppModule.h"

namespace tarnel::xmpp {

inline const QString kMucNs = QStringLiteral("http://jabber.org/protocol/muc");
inline const QString kMucUserNs = QStringLiteral("http://jabber.org/protocol/muc#user");
inline const QString kMucOwnerNs = QStringLiteral("http://jabber.org/protocol/muc#owner");
inline const QString kDataFormsNs = QStringLiteral("jabber:x:data");
inline const QString kDirectInviteNs = QStringLiteral("jabber:x:conference");

class XmppMuc;
class XmppRoom;

class XmppMucDelegate
{
public:
    virtual ~XmppMucDelegate() = default;
    // A room invitation (mediated through the room, or direct) and a declined invitation.
    virtual void xmppMucDidReceiveRoomInvitation(XmppMuc *, const chat::MessageStanza &) {}
    virtual void xmppMucDidReceiveRoomInvitationDecline(XmppMuc *, const chat::MessageStanza &) {}
};

// Multi-user chat on a stream: recognises room invitations and declines. The rooms themselves are XmppRoom.
class XmppMuc : public XmppModule
{
    Q_OBJECT
public:
    using XmppModule::XmppModule;

    void addDelegate(XmppMucDelegate *d) { m_delegates.add(d); }
    void removeDelegate(XmppMucDelegate *d) { m_delegates.remove(d); }

    static bool isInvitation(const chat::MessageStanza &message);
    static bool isInvitationDecline(const chat::MessageStanza &message);

    void xmppStreamDidReceiveMessage(XmppStream *, const chat::MessageStanza &message) override;

private:
    DelegateList<XmppMucDelegate> m_delegates;
};

class XmppRoomDelegate
{
public:
    virtual ~XmppRoomDelegate() = default;
    virtual void xmppRoomDidCreate(XmppRoom *) {}
    virtual void xmppRoomDidJoin(XmppRoom *) {}
    virtual void xmppRoomDidNotJoin(XmppRoom *, const Error &) {}
    virtual void xmppRoomDidLeave(XmppRoom *) {}
    virtual void xmppRoomDidConfigure(XmppRoom *) {}
    virtual void xmppRoomDidNotConfigure(XmppRoom *, const Error &) {}
    // A group message with a body, from an occupant (our own messages come back this way too, once).
    virtual void xmppRoomDidReceiveMessage(XmppRoom *, const chat::MessageStanza &, const Jid & /*occupant*/) {}
    virtual void xmppRoomOccupantDidJoin(XmppRoom *, const Jid & /*occupant*/, const XmlElement & /*presence*/) {}
    virtual void xmppRoomOccupantDidLeave(XmppRoom *, const Jid & /*occupant*/, const XmlElement & /*presence*/) {}
};

// One group-chat room. Joining asks for no history (the chat engine fetches history itself); the room is
// joined when the server reflects our own presence. A room we create is made an instant room (the default
// configuration accepted) unless autoConfigureInstantRoom is off. Group messages with a body from the room
// go to the room's delegates; everything reaches the stream's delegates as well, as usual.
class XmppRoom : public XmppModule
{
    Q_OBJECT
public:
    explicit XmppRoom(const Jid &roomJid, QObject *parent = nullptr);
    ~XmppRoom() override;

    Jid roomJID() const { return m_roomJid; }
    Jid myRoomJID() const { return Jid::make(m_roomJid.user, m_roomJid.domain, m_nickname); }
    QString myNickname() const { return m_nickname; }
    bool isJoined() const { return m_joined; }
    bool isJoining() const { return m_joining; }

    void setAutoConfigureInstantRoom(bool on) { m_autoInstant = on; }

    // maxHistoryStanzas < 0 leaves the history to the server's default.
    void joinRoomUsingNickname(const QString &nickname, int maxHistoryStanzas = 0, const QString &password = QString());
    // Joins with this history request (a "history" element of the group-chat namespace; null: the server's
    // default).
    void joinRoomUsingNickname(const QString &nickname, const XmlElement &history, const QString &password = QString());
    void leaveRoom();
    // Accepts the server's default configuration (the instant room of the group-chat protocol).
    void configureAsInstantRoom();
    // Sends a group message to the room (to and type are set here).
    void sendMessage(chat::MessageStanza message);

    void addDelegate(XmppRoomDelegate *d) { m_delegates.add(d); }
    void removeDelegate(XmppRoomDelegate *d) { m_delegates.remove(d); }

    void xmppStreamDidReceivePresence(XmppStream *, const XmlElement &presence) override;
    void xmppStreamDidReceiveMessage(XmppStream *, const chat::MessageStanza &message) override;
    void xmppStreamDidDisconnect(XmppStream *, const Error &) override;

private:
    bool isFromRoom(const Jid &from) const { return from.user == m_roomJid.user && from.domain == m_roomJid.domain; }

    Jid m_roomJid;
    QString m_nickname;
    bool m_joined = false;
    bool m_joining = false;
    bool m_autoInstant = true;
    DelegateList<XmppRoomDelegate> m_delegates;
};

} // namespace tarnel::xmpp
