#pragma once

#include "chat/MessageStanza.h"
#include "chat/xmpp/XmppMuc.h"
#include "chat/xmpp/XmppStream.h"
#include "foundation/Error.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace tarnel::chat {

class QVChatRoomManager;
class QVChatStreamManager;

// The chat manager's side of the room manager; every call comes on the main thread.
class QVChatRoomManagerDelegate
{
public:
    virtual ~QVChatRoomManagerDelegate() = default;
    // roomManager:didReceiveMessage:fromRoom: — a group message with a body that a joined room delivered.
    virtual void didReceiveMessage(QVChatRoomManager *manager, const tarnel::chat::MessageStanza &message,
                                   tarnel::xmpp::XmppRoom *room) = 0;
    // Every room of a join-all is joined (or refused), or the join-all had no rooms at all.
    virtual void roomManagerDidJoinAllExistingGroup(QVChatRoomManager *manager) = 0;
};

// The group rooms of the signed-in user: one room object per room address, kept until the stream
// disconnects. After each connection the chat manager has every stored group joined at once
// (joinExistingGroupChat); that join-all has a deadline which every successful join pushes back, and when it
// passes with rooms still missing, every room is dropped and the stream disconnected. Rooms are joined with
// the user's own full JID as nickname and without history (the history comes from the REST requests).
//
// Announcements, posted synchronously with the room (tarnel::xmpp::XmppRoom *) as object and no user info:
// kRoomDidJoinNotification when a room was joined (not when it was joined again by a rejoin),
// kRoomDidCreateNotification when a room the join created has been configured, and kRoomDidLeaveNotification
// when a room was left and is not to be joined again.
//
// Main thread only.
class QVChatRoomManager : public QObject, public tarnel::xmpp::XmppStreamDelegate, public tarnel::xmpp::XmppRoomDelegate
{
    Q_OBJECT
public:
    static inline const QString kRoomDidJoinNotification = QStringLiteral("com.corvanta.notification.room.did.join");
    static inline const QString kRoomDidCreateNotification =
        QStringLiteral("com.corvanta.notification.room.did.create");
    static inline const QString kRoomDidLeaveNotification = QStringLiteral("com.corvanta.notification.room.did.leave");
    static constexpr int kDefaultJoinRoomTimeoutMs = 30000;

    // initWithStreamManager: — listens to the stream manager's current stream (none: rooms are made but never
    // attached to a stream). The stream manager is not owned.
    explicit QVChatRoomManager(QVChatStreamManager *streamManager, QObject *parent = nullptr);
    ~QVChatRoomManager() override;

    // Not owned; the owner clears it before it goes.
    QVChatRoomManagerDelegate *delegate() const { return m_delegate; }
    void setDelegate(QVChatRoomManagerDelegate *delegate) { m_delegate = delegate; }
    QVChatStreamManager *streamManager() const;
    // The stream manager's stream; none when the stream manager is gone.
    tarnel::xmpp::XmppStream *xmppStream() const;

    // Joins every room of the list (bare room JIDs) and tells the delegate once all of them are in; with an
    // empty list it tells the delegate at once. A room the server refuses counts as done.
    void joinExistingGroupChat(const QStringList &roomJids);
    // Leaves each room of the list and joins it again, without announcing either.
    void rejoinGroupChat(const QStringList &roomJids);
    // The room object of a room address, made (and attached to the stream) on first use; none for text that
    // is no room address.
    tarnel::xmpp::XmppRoom *XMPPRoomWithJIDString(const QString &roomJid);
    // Joins the room (which the server creates when it does not exist yet).
    void createOrJoinXmppRoomWithJID(const QString &roomJid);
    // Drops every room and stops the join deadline. The stream's disconnection does this too.
    void cleanup();

    void startJoinRoomTimer();
    void stopJoinRoomTimer();
    void refreshJoinRoomTimer();
    void doJoinRoomTimeout();

    // roomJIDDic: room JID text → room object.
    QHash<QString, tarnel::xmpp::XmppRoom *> roomJIDDic() const { return m_rooms; }
    // The rooms of the current join-all still to be joined, and the rooms being left to be joined again.
    QStringList joiningGroupChatJIDs() const { return m_joiningGroupChatJIDs; }
    QStringList rejoinGroupChatJIDs() const { return m_rejoinGroupChatJIDs; }
    // The running join deadline, or none.
    QTimer *joinRoomTimer() { return m_joinRoomTimer.isActive() ? &m_joinRoomTimer : nullptr; }
    // The join deadline (kDefaultJoinRoomTimeoutMs unless changed; tests shorten it).
    void setJoinRoomTimeout(int ms) { m_joinRoomTimeoutMs = ms; }

    // XmppStreamDelegate
    void xmppStreamDidDisconnect(tarnel::xmpp::XmppStream *, const tarnel::Error &error) override;

    // XmppRoomDelegate
    void xmppRoomDidCreate(tarnel::xmpp::XmppRoom *room) override;
    void xmppRoomDidJoin(tarnel::xmpp::XmppRoom *room) override;
    void xmppRoomDidNotJoin(tarnel::xmpp::XmppRoom *room, const tarnel::Error &error) override;
    void xmppRoomDidLeave(tarnel::xmpp::XmppRoom *room) override;
    void xmppRoomDidConfigure(tarnel::xmpp::XmppRoom *room) override;
    void xmppRoomDidNotConfigure(tarnel::xmpp::XmppRoom *room, const tarnel::Error &error) override;
    void xmppRoomDidReceiveMessage(tarnel::xmpp::XmppRoom *room, const tarnel::chat::MessageStanza &message,
                                   const tarnel::Jid &occupant) override;

private:
    void listenToCurrentStream();
    // A room of the join-all is done (joined or refused): the join-all ends with the last one.
    void finishJoiningRoom(const QString &bareJid);
    void post(const QString &name, tarnel::xmpp::XmppRoom *room);
    void dropRoom(tarnel::xmpp::XmppRoom *room);

    QPointer<QVChatStreamManager> m_streamManager;
    QPointer<tarnel::xmpp::XmppStream> m_listenedStream; // the stream this manager listens to
    QVChatRoomManagerDelegate *m_delegate = nullptr;
    QHash<QString, tarnel::xmpp::XmppRoom *> m_rooms; // children of this manager
    QStringList m_joiningGroupChatJIDs;
    QStringList m_rejoinGroupChatJIDs;
    QTimer m_joinRoomTimer;
    int m_joinRoomTimeoutMs = kDefaultJoinRoomTimeoutMs;
};

} // namespace tarnel::chat
