#include "ui/chat/list/GroupCreationFlow.h"

#include "chat/ChatEvents.h"
#include "chat/JidHelpers.h"
#include "chat/ChatRoles.h"
#include "chat/QVXChangeGroupAvatarRequest.h"
#include "chat/QVXCreateGroupRequest.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVXPersistenceController.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/Log.h"

#include <algorithm>

namespace tarnel {

using namespace chatstore;

namespace {
const Logger kGroupCreationFlowLog("ChatList");
}

GroupCreationFlow::GroupCreationFlow(QObject *parent)
    : QObject(parent), m_chatEvents(std::make_unique<chat::ChatEvents>())
{
    // Only the rooms this flow waits for count; any other room's creation is someone else's.
    connect(m_chatEvents.get(), &chat::ChatEvents::roomDidCreate, this, &GroupCreationFlow::roomDidCreate);
}

GroupCreationFlow::~GroupCreationFlow() { m_chatEvents.reset(); }

bool GroupCreationFlow::createGroup(const QString &name, const QByteArray &avatarData,
                                    std::vector<QVXPhonebookRecordPtr> members)
{
    chat::RoomAdministering *rooms = chat::roomAdministering(m_sources.chatManager);
    const QVContactPtr local = rooms ? rooms->localContact() : nullptr;
    const std::optional<QString> domain = rooms ? rooms->chatDomain() : std::nullopt;
    const auto store = rooms ? rooms->sharedPersistenceController() : nullptr;
    if (!rooms || !local || !domain || !store) {
        kGroupCreationFlowLog.warn("no group made: chat is not running");
        return false;
    }
    // The user is a member of every group they make; records are the phonebook's own objects.
    if (m_sources.phonebookManager)
        if (auto own = m_sources.phonebookManager->recordWithImUser(local->userId(), QString());
            own && std::find(members.begin(), members.end(), own) == members.end())
            members.push_back(own);
    m_pendingAvatar = avatarData;
    auto request = QVXNetworkTokenRequest::create<chat::QVXCreateGroupRequest>(
        rooms->networkToken(), local->userId(), std::move(members), name, *domain, local->objectID(), store);
    m_requests.start(
        request, [this](chat::QVXCreateGroupRequest &created) { groupDidCreate(created); },
        [this](chat::QVXCreateGroupRequest &) {
            kGroupCreationFlowLog.warn("the server did not make the group");
            emit creationFailed();
        });
    return true;
}

void GroupCreationFlow::groupDidCreate(chat::QVXCreateGroupRequest &request)
{
    chat::RoomAdministering *rooms = chat::roomAdministering(m_sources.chatManager);
    const QVGroupConversationPtr group = request.createdGroupConversation();
    const std::optional<QString> domain = rooms ? rooms->chatDomain() : std::nullopt;
    const QString roomJid = group ? chat::jidWithGroup(*group).bare() : QString();
    if (!group || !domain || !rooms->createOrJoinRoom(roomJid)) {
        // The server made a group the reply does not describe: there is no room to make.
        kGroupCreationFlowLog.warn("group made without a group in the reply");
        emit creationFailed();
        return;
    }
    m_waiting.push_back(roomJid);
    if (!m_pendingAvatar.isEmpty()) {
        // Its answer changes nothing here: the room announces the new picture.
        auto avatar = QVXNetworkTokenRequest::create<chat::QVXChangeGroupAvatarRequest>(
            rooms->networkToken(), group->groupId(), m_pendingAvatar, *domain);
        avatar->start();
    }
}

void GroupCreationFlow::roomDidCreate(const QString &roomJid)
{
    chat::RoomAdministering *rooms = chat::roomAdministering(m_sources.chatManager);
    if (roomJid.isEmpty() || !rooms || !rooms->persistenceController())
        return;
    const auto waiting = std::find(m_waiting.begin(), m_waiting.end(), roomJid);
    if (waiting == m_waiting.end())
        return;
    m_waiting.erase(waiting);
    const QVContactPtr local = rooms->localContact();
    const QVGroupConversationPtr group = QVGroupConversation::groupConversationWithRoomJIDString(
        roomJid, local.get(), rooms->persistenceController()->mainContext(), true);
    if (!group)
        return;
    std::vector<QVContactPtr> invitees;
    for (auto &participant : group->participants())
        if (!local || participant->objectID() != local->objectID())
            invitees.push_back(participant);
    rooms->xmppInviteContacts(invitees, chat::jidWithGroup(*group).bare(), true);
    // Made just now: the server holds nothing older than what arrives from here on. Left unknown, the room
    // offered "Loading older messages…" over the group's first notices until the server's answer came, and for
    // good when that answer failed (the group not yet known there).
    group->setHasMoreMessagesOnRemote(NumberValue(qint64(0)));
    emit groupReady(group);
}

} // namespace tarnel
