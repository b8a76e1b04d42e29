// What the chat manager does with what the parser reports of parsed stanzas: group membership changes
// (refreshes, invitations, kicks, other devices joining or leaving rooms) and the check after each parsed
// batch (who is to be told, senders of linked sites missing from the phonebook).
#include "chat/JidHelpers.h"
#include "chat/QVChatManager.h"
#include "chat/QVXGetGroupRequest.h"
#include "chat/QVXGetUserContactRequest.h"
#include "chat/QVXParseXmppOperation.h"
#include "chat/QVXXmppDomainManager.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVSystemMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/Log.h"

namespace tarnel::chat {

using namespace tarnel::chatstore;

namespace {

const Logger kQVChatManagerEventsLog("QVChatManager");

bool hasLocalParticipant(const QVGroupConversation &group, const QVContact *local)
{
    return local && group.hasParticipant(local);
}

} // namespace

void QVChatManager::qv_refreshGroup(const QString &groupId, const QString &groupServerName,
                                    const QString &groupActionMessageId)
{
    const QVContactPtr local = localContact();
    if (!local || !m_databaseManager || !m_streamManager)
        return;
    if (!m_groupRefreshes.begin(groupId, groupServerName, groupActionMessageId))
        return;
    auto request = QVXNetworkTokenRequest::create<QVXGetGroupRequest>(networkToken(), groupId, groupServerName,
                                                                      local->objectID(), m_streamManager->xmppDomain(),
                                                                      m_databaseManager->persistenceController());
    if (!request) {
        m_groupRefreshes.abandon(groupId, groupServerName);
        return;
    }
    if (!groupActionMessageId.isNull())
        request->setGroupActionMessageId(groupActionMessageId);
    request->setDelegate(this);
    request->start();
}

// The stored group of a room, or none (nothing is made here).
static QVGroupConversationPtr storedGroupOfRoom(QVChatManager &manager, const QString &roomJid)
{
    QVXPersistenceController *controller = manager.persistenceController();
    const QVContactPtr local = manager.localContact();
    if (!controller || !local)
        return nullptr;
    return QVGroupConversation::groupConversationWithRoomJIDString(roomJid, local.get(), controller->mainContext(),
                                                                   false);
}

void QVChatManager::didReceiveUpdateGroupCommand(const QString &roomJid)
{
    if (const QVGroupConversationPtr group = storedGroupOfRoom(*this, roomJid))
        qv_refreshGroup(group->groupId(), group->inServerName());
}

void QVChatManager::didReceiveLeaveFromGroup(const QString &roomJid)
{
    kQVChatManagerEventsLog.info("{} | groupBareJID: {}", "parseOperation:didReceiveLeaveFromGroup:", roomJid);
    if (const QVGroupConversationPtr group = storedGroupOfRoom(*this, roomJid))
        qv_refreshGroup(group->groupId(), group->inServerName());
}

void QVChatManager::didReceiveInviteToGroup(const QString &roomJid, const QString &groupActionMessageId)
{
    kQVChatManagerEventsLog.info("{} | groupBareJID: {} | groupActionMessageId: {}",
                                 "parseOperation:didReceiveInviteToGroup:groupActionMessageId:", roomJid,
                                 groupActionMessageId);
    QVXPersistenceController *controller = persistenceController();
    const QVContactPtr local = localContact();
    if (!controller || !local)
        return;
    QVGroupConversationPtr group;
    if (!roomJid.isEmpty())
        group = QVGroupConversation::groupConversationWithRoomJIDString(roomJid, local.get(), controller->mainContext(),
                                                                        true);
    kQVChatManagerEventsLog.info("resulting group: {}", group ? group->groupId() : QStringLiteral("(none)"));
    const bool joined = group && hasLocalParticipant(*group, local.get());
    if (!group || joined) {
        kQVChatManagerEventsLog.error("condition failed | groupBareJID: {} | isRoomJoined: {}", roomJid,
                                      joined ? 1 : 0);
        return;
    }
    // The new row is saved with the refresh's result; the refresh needs it in the store to fill it.
    controller->save();
    qv_refreshGroup(group->groupId(), group->inServerName(),
                    groupActionMessageId.isNull() ? QStringLiteral("") : groupActionMessageId);
}

void QVChatManager::didReceiveBeKickedFromGroup(const QString &roomJid)
{
    if (!m_beingKicked.contains(roomJid))
        m_beingKicked.append(roomJid);
    if (m_roomManager)
        if (xmpp::XmppRoom *room = m_roomManager->XMPPRoomWithJIDString(roomJid))
            room->leaveRoom();
}

void QVChatManager::didReceiveMucLeaveFromGroup(const QString &roomJid)
{
    if (!m_roomManager)
        return;
    xmpp::XmppRoom *room = m_roomManager->XMPPRoomWithJIDString(roomJid);
    if (!room || !room->isJoined() || !isRoomExists(roomJid))
        return;
    // The other device already told our devices; the room-left handler sends no note of its own.
    if (!m_noNeedMucMessage.contains(roomJid))
        m_noNeedMucMessage.append(roomJid);
    m_leaveRoomCompletion.insert(roomJid, [] {});
    room->leaveRoom();
}

void QVChatManager::didReceiveMucJoinFromGroup(const QString &roomJid, const QString &mucActionMessageId)
{
    const std::optional<Jid> jid = Jid::fromString(roomJid);
    if (!jid || jid->user.isEmpty())
        return;
    const QString prefix = QStringLiteral("conference.");
    if (!jid->domain.startsWith(prefix)) {
        // Our rooms always live on "conference.<site domain>": there is no site to name otherwise.
        kQVChatManagerEventsLog.warn("join note for a room outside a conference service: {}", roomJid);
        return;
    }
    const QString server =
        QVXXmppDomainManager::sharedInstance().serverNameOfXmppDomain(jid->domain.mid(prefix.size()));
    qv_refreshGroup(jid->user, server, mucActionMessageId.isNull() ? QStringLiteral("") : mucActionMessageId);
}

void QVChatManager::updateAvatarForGroup(ObjectId group)
{
    // The screens follow the group through the store; the look-up only confirms it is still there.
    if (QVXPersistenceController *controller = persistenceController())
        controller->mainContext()->existing<QVGroupConversation>(group);
}

// ---- after each parsed batch ---------------------------------------------------------------------------------

void QVChatManager::messageBatchDidParse(const Notification &notification)
{
    if (!notification.object.canConvert<QVXParseXmppOperation *>()
        || !notification.object.value<QVXParseXmppOperation *>()) {
        kQVChatManagerEventsLog.info("Invalid QVXMessageBatchDidParseNotification: {}", notification.name);
        return;
    }
    kQVChatManagerEventsLog.debug("{}", "messageBatchDidParse:");
    QVXPersistenceController *controller = persistenceController();
    const QVContactPtr local = localContact();
    if (!controller || !local)
        return;
    // The senders are read from the batch's stanzas rather than from the stored messages: a look-up of the
    // batch's messages in the main context would weigh on the main thread after every batch of a catch-up, and
    // more with every batch, since the main context holds every message parsed so far.
    // Stored and on disk by now: the live ones among them may be notified.
    announceLiveMessages(notification.userInfo.value(QVXParseXmppOperation::kParsedLiveMessagesKey).toList());
    const auto batch =
        notification.userInfo.value(QVXParseXmppOperation::kParsedMessageBatchKey).value<QList<MessageStanza>>();
    const QVXXmppDomainManager &domains = QVXXmppDomainManager::sharedInstance();
    const QString ownAccount = m_streamManager ? m_streamManager->xmppAccount() : QString();
    QSet<QString> askedFor;
    for (const MessageStanza &stanza : batch) {
        if (stanza.elementID().isEmpty() || !m_phonebookManager)
            continue;
        const Jid from = stanza.fromJid();
        const std::optional<Jid> sender = stanza.isGroupChatMessage() ? Jid::fromString(from.resource) : from;
        if (!sender || sender->user.isEmpty() || sender->domain.isEmpty())
            continue;
        const QString server = domains.serverNameOfXmppDomain(sender->domain);
        if (server.isEmpty() || server == domains.localServerName() || sender->user == ownAccount)
            continue;
        const QString key = sender->user + QLatin1Char('@') + server;
        if (askedFor.contains(key) || m_phonebookManager->recordWithImUser(sender->user, server))
            continue;
        askedFor.insert(key);
        auto request = QVXNetworkTokenRequest::create<QVXGetUserContactRequest>(networkToken(), local->userId(),
                                                                                sender->domain, sender->user);
        if (!request)
            continue;
        request->setDelegate(this);
        request->start();
    }
    controller->save();
    kQVChatManagerEventsLog.debug("{} FINISHED", "messageBatchDidParse:");
}

} // namespace tarnel::chat
