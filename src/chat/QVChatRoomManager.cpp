#include "chat/QVChatRoomManager.h"

#include "chat/QVChatStreamManager.h"
#include "foundation/Jid.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

#include <utility>

namespace tarnel::chat {

using tarnel::Jid;
using tarnel::xmpp::XmppRoom;
using tarnel::xmpp::XmppStream;

namespace {

const tarnel::Logger kQVChatRoomManagerLog("QVChatRoomManager");

// The chat's history comes from the REST requests, so the server replays none on joining.
tarnel::XmlElement noHistory()
{
    tarnel::XmlElement history(QStringLiteral("history"), tarnel::xmpp::kMucNs);
    history.setAttribute(QStringLiteral("maxchars"), QStringLiteral("0"));
    return history;
}

} // namespace

QVChatRoomManager::QVChatRoomManager(QVChatStreamManager *streamManager, QObject *parent)
    : QObject(parent), m_streamManager(streamManager)
{
    m_joinRoomTimer.setSingleShot(true);
    QObject::connect(&m_joinRoomTimer, &QTimer::timeout, this, &QVChatRoomManager::doJoinRoomTimeout);
    listenToCurrentStream();
}

void QVChatRoomManager::listenToCurrentStream()
{
    // The stream manager makes a new stream when it moves to another host; its disconnections matter too.
    XmppStream *stream = xmppStream();
    if (stream == m_listenedStream)
        return;
    if (m_listenedStream)
        m_listenedStream->removeDelegate(this);
    m_listenedStream = stream;
    if (stream)
        stream->addDelegate(this);
}

QVChatRoomManager::~QVChatRoomManager()
{
    m_joinRoomTimer.stop();
    if (m_listenedStream)
        m_listenedStream->removeDelegate(this);
    for (XmppRoom *room : std::as_const(m_rooms)) {
        room->removeDelegate(this);
        room->deactivate();
    }
    // The rooms are children and go with the manager.
}

QVChatStreamManager *QVChatRoomManager::streamManager() const { return m_streamManager; }

XmppStream *QVChatRoomManager::xmppStream() const { return m_streamManager ? m_streamManager->xmppStream() : nullptr; }

// ---- rooms

XmppRoom *QVChatRoomManager::XMPPRoomWithJIDString(const QString &roomJid)
{
    if (XmppRoom *room = m_rooms.value(roomJid))
        return room;
    const std::optional<Jid> jid = Jid::fromString(roomJid);
    if (!jid || jid->user.isEmpty()) {
        kQVChatRoomManagerLog.error("not a room address: {}", roomJid);
        return nullptr;
    }
    listenToCurrentStream();
    auto *room = new XmppRoom(*jid, this);
    // Configured here when the join creates the room (xmppRoomDidCreate), not by the room itself.
    room->setAutoConfigureInstantRoom(false);
    if (XmppStream *stream = xmppStream())
        room->activate(stream);
    room->addDelegate(this);
    m_rooms.insert(roomJid, room);
    return room;
}

void QVChatRoomManager::createOrJoinXmppRoomWithJID(const QString &roomJid)
{
    XmppRoom *room = XMPPRoomWithJIDString(roomJid);
    if (!room)
        return;
    XmppStream *stream = room->xmppStream();
    if (!stream)
        return;
    room->joinRoomUsingNickname(stream->myJID().full(), noHistory());
}

void QVChatRoomManager::joinExistingGroupChat(const QStringList &roomJids)
{
    kQVChatRoomManagerLog.info("Joining existing group chats: {}", roomJids.join(QStringLiteral(", ")));
    if (roomJids.isEmpty()) {
        if (m_delegate)
            m_delegate->roomManagerDidJoinAllExistingGroup(this);
        return;
    }
    m_joiningGroupChatJIDs = roomJids;
    startJoinRoomTimer();
    QStringList unusable;
    for (const QString &jid : roomJids) {
        if (XMPPRoomWithJIDString(jid))
            createOrJoinXmppRoomWithJID(jid);
        else
            unusable << jid;
    }
    // A text that is no room address can never be joined; it must not hold up the others either.
    QPointer<QVChatRoomManager> self(this);
    for (const QString &jid : std::as_const(unusable)) {
        if (!self)
            return;
        if (m_joiningGroupChatJIDs.contains(jid))
            finishJoiningRoom(jid);
    }
}

void QVChatRoomManager::rejoinGroupChat(const QStringList &roomJids)
{
    m_rejoinGroupChatJIDs = roomJids;
    for (const QString &jid : roomJids) {
        if (XmppRoom *room = XMPPRoomWithJIDString(jid))
            room->leaveRoom();
    }
}

void QVChatRoomManager::cleanup()
{
    stopJoinRoomTimer();
    const QHash<QString, XmppRoom *> rooms = std::exchange(m_rooms, {});
    for (XmppRoom *room : rooms)
        dropRoom(room);
}

void QVChatRoomManager::dropRoom(XmppRoom *room)
{
    room->removeDelegate(this);
    room->deactivate();
    // Later, not now: this may run inside one of the room's own reports, and observers of a notification
    // about it may still hold it during the current event.
    room->deleteLater();
}

// ---- the join deadline

void QVChatRoomManager::startJoinRoomTimer()
{
    // A deadline of an earlier join-all must never fire later and tear down a stream whose rooms all joined.
    m_joinRoomTimer.stop();
    m_joinRoomTimer.start(m_joinRoomTimeoutMs);
}

void QVChatRoomManager::stopJoinRoomTimer() { m_joinRoomTimer.stop(); }

void QVChatRoomManager::refreshJoinRoomTimer() { startJoinRoomTimer(); }

void QVChatRoomManager::doJoinRoomTimeout()
{
    kQVChatRoomManagerLog.warn("rooms not joined in time, disconnecting: {}",
                               m_joiningGroupChatJIDs.join(QStringLiteral(", ")));
    cleanup();
    if (XmppStream *stream = xmppStream())
        stream->disconnect();
}

void QVChatRoomManager::finishJoiningRoom(const QString &bareJid)
{
    m_joiningGroupChatJIDs.removeAll(bareJid);
    if (!m_joiningGroupChatJIDs.isEmpty())
        return;
    stopJoinRoomTimer();
    if (m_delegate)
        m_delegate->roomManagerDidJoinAllExistingGroup(this);
}

void QVChatRoomManager::post(const QString &name, XmppRoom *room)
{
    tarnel::NotificationCenter::defaultCenter().post(name, QVariant::fromValue(room));
}

// ---- stream and room events

void QVChatRoomManager::xmppStreamDidDisconnect(XmppStream *, const tarnel::Error &) { cleanup(); }

void QVChatRoomManager::xmppRoomDidCreate(XmppRoom *room)
{
    kQVChatRoomManagerLog.info("{} - {}", "xmppRoomDidCreate", room->roomJID().bare());
    room->configureAsInstantRoom();
}

void QVChatRoomManager::xmppRoomDidConfigure(XmppRoom *room)
{
    kQVChatRoomManagerLog.info("{} - {}", "xmppRoomDidConfigure", room->roomJID().bare());
    post(kRoomDidCreateNotification, room);
}

void QVChatRoomManager::xmppRoomDidNotConfigure(XmppRoom *room, const tarnel::Error &error)
{
    kQVChatRoomManagerLog.info("{} - {}: {}", "xmppRoomDidNotConfigure", room->roomJID().bare(), error.toString());
}

void QVChatRoomManager::xmppRoomDidJoin(XmppRoom *room)
{
    const QString bare = room->roomJID().bare();
    kQVChatRoomManagerLog.info("{}: {}", "xmppRoomDidJoin", bare);
    if (m_rejoinGroupChatJIDs.contains(bare)) {
        m_rejoinGroupChatJIDs.removeAll(bare);
        return;
    }
    QPointer<QVChatRoomManager> self(this);
    QPointer<XmppRoom> guard(room);
    if (m_joiningGroupChatJIDs.contains(bare)) {
        refreshJoinRoomTimer();
        finishJoiningRoom(bare);
        if (!self || !guard)
            return;
    }
    post(kRoomDidJoinNotification, room);
}

void QVChatRoomManager::xmppRoomDidNotJoin(XmppRoom *room, const tarnel::Error &error)
{
    const QString bare = room->roomJID().bare();
    kQVChatRoomManagerLog.warn("{}: {}: {}", "xmppRoomDidNotJoin", bare, error.toString());
    if (m_rejoinGroupChatJIDs.contains(bare)) {
        m_rejoinGroupChatJIDs.removeAll(bare);
        return;
    }
    // A refused room is done for the join-all: waiting for it would only end in a disconnection, again after
    // every reconnection.
    if (m_joiningGroupChatJIDs.contains(bare))
        finishJoiningRoom(bare);
}

void QVChatRoomManager::xmppRoomDidLeave(XmppRoom *room)
{
    // A room reports leaving when its stream goes down; the disconnection's clean-up deals with that.
    if (room->xmppStream() && !room->xmppStream()->isAuthenticated())
        return;
    const QString bare = room->roomJID().bare();
    kQVChatRoomManagerLog.info("{}: {}", "xmppRoomDidLeave", bare);
    if (m_rejoinGroupChatJIDs.contains(bare) || m_joiningGroupChatJIDs.contains(bare)) {
        if (XmppStream *stream = room->xmppStream())
            room->joinRoomUsingNickname(stream->myJID().full(), noHistory());
        return;
    }
    post(kRoomDidLeaveNotification, room);
}

void QVChatRoomManager::xmppRoomDidReceiveMessage(XmppRoom *room, const tarnel::chat::MessageStanza &message,
                                                  const Jid &)
{
    if (m_delegate)
        m_delegate->didReceiveMessage(this, message, room);
}

} // namespace tarnel::chat
