#include "ui/chat/details/ChatDetails.h"

#include "account/QVXNetworkTokenRequest.h"
#include "chat/QVChatManager.h"
#include "chat/QVChatStreamManager.h"
#include "chat/QVXAddMemberRequest.h"
#include "chat/QVXChangeGroupAvatarRequest.h"
#include "chat/QVXChangeGroupNameRequest.h"
#include "chat/QVXMakeAdminRequest.h"
#include "chat/QVXRemoveMemberRequest.h"
#include "chat/QVXXmppDomainManager.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVSystemMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

#include <algorithm>

namespace tarnel {

using namespace chatstore;

namespace {

const Logger kChatDetailsLog("ChatDetails");
const QString kDetailsGroupAvatarDidChange = QStringLiteral("QVKGroupConversationAvatarDidChange");

bool detailsSameContact(const QVContact *a, const QVContact *b) { return a && b && a->objectID() == b->objectID(); }

bool detailsContains(const std::vector<QVContactPtr> &list, const QVContact *contact)
{
    return std::any_of(list.begin(), list.end(), [&](const auto &c) { return detailsSameContact(c.get(), contact); });
}

// Empty and absent server names both mean the user's own server.
bool detailsSameServer(const QString &a, const QString &b) { return (a.isEmpty() && b.isEmpty()) || a == b; }

} // namespace

ChatDetails::ChatDetails(QObject *parent) : QObject(parent) {}

ChatDetails::~ChatDetails()
{
    for (const auto &request : m_requests)
        request->setDelegate(nullptr);
}

void ChatDetails::setConversation(const QVConversationPtr &conversation)
{
    if (conversation != m_conversation) {
        // A picture still on its way belongs to the group shown before.
        ++m_pictureGeneration;
        m_pictureLoading.clear();
    }
    m_conversation = conversation;
    reload();
}

QVGroupConversationPtr ChatDetails::group() const
{
    return std::dynamic_pointer_cast<QVGroupConversation>(m_conversation);
}

void ChatDetails::reload()
{
    const QVGroupConversationPtr g = group();
    if (!g) {
        m_participants.clear();
        m_groupName.clear();
        m_allowInvite = m_allowModifyGroupInfo = m_allowLeave = m_allowKick = false;
        emit changed();
        return;
    }
    reloadParticipants();
    m_groupName = g->displayGroupName();
    updatePermissions();
    emit changed();
}

void ChatDetails::loadPicture()
{
    const QVGroupConversationPtr g = group();
    const QString groupId = g ? g->groupId() : QString();
    if (groupId.isEmpty() || groupId == m_pictureLoading)
        return;
    m_pictureLoading = groupId;
    const quint64 generation = ++m_pictureGeneration;
    QPointer<ChatDetails> self(this);
    // Ends the load: the picture when there is one, and only while the sheet still shows that group.
    auto arrived = [self, groupId, generation](const QImage &image) {
        if (!self || self->m_pictureGeneration != generation)
            return;
        self->m_pictureLoading.clear();
        if (!image.isNull())
            emit self->pictureChanged(image);
    };
    auto download = [self, groupId, generation, arrived] {
        if (!self || self->m_pictureGeneration != generation)
            return;
        if (!self->m_sources.downloadGroupAvatar) {
            arrived(QImage());
            return;
        }
        self->m_sources.downloadGroupAvatar(groupId, [arrived](const QImage &image) {
            runOnMainThread([arrived, image] { arrived(image); });
        });
    };
    if (!m_sources.readGroupAvatar) {
        download();
        return;
    }
    m_sources.readGroupAvatar(groupId, [arrived, download](const QImage &image) {
        runOnMainThread([arrived, download, image] {
            if (image.isNull())
                download(); // not cached yet: fetched now, shown when it comes
            else
                arrived(image);
        });
    });
}

void ChatDetails::reloadParticipants()
{
    const QVGroupConversationPtr g = group();
    m_participants = g ? g->participants() : std::vector<QVContactPtr>{};
    std::stable_sort(m_participants.begin(), m_participants.end(),
                     [](const QVContactPtr &a, const QVContactPtr &b) { return a->displayName() < b->displayName(); });
}

QVContactPtr ChatDetails::localContact() const
{
    if (const auto database = m_sources.databaseManager.lock())
        return database->localContact();
    return m_sources.chatManager ? m_sources.chatManager->localContact() : nullptr;
}

QVXPersistenceController *ChatDetails::store() const
{
    if (const auto database = m_sources.databaseManager.lock())
        return database->persistenceController().get();
    return m_sources.chatManager ? m_sources.chatManager->persistenceController() : nullptr;
}

bool ChatDetails::isLocalMember() const
{
    const QVContactPtr local = localContact();
    return local && detailsContains(m_participants, local.get());
}

// The chat engine's own rule: the local contact among the group's admins.
bool ChatDetails::isLocalAdmin() const
{
    const QVGroupConversationPtr g = group();
    const QVContactPtr local = localContact();
    return g && local && detailsContains(g->admins(), local.get());
}

void ChatDetails::updatePermissions()
{
    const QVGroupConversationPtr g = group();
    const QVContactPtr local = localContact();
    const bool member = isLocalMember();
    const bool admin = isLocalAdmin();
    m_allowLeave = g && g->isIMGroup() && member;
    if (!g)
        m_allowModifyGroupInfo = false;
    else if (g->isPublicGroup()) {
        m_allowModifyGroupInfo = false;
        if (local)
            for (const auto &listed : local->broadcastList())
                if (listed && listed->objectID() == g->objectID())
                    m_allowModifyGroupInfo = true;
    } else if (g->isPrivateGroup())
        m_allowModifyGroupInfo = admin;
    else
        m_allowModifyGroupInfo = member;
    m_allowInvite = g && admin && member && !g->isPublicGroup();
    m_allowKick = g && admin && g->isIMGroup() && member;
}

QString ChatDetails::memberName(const QVContact &member) const
{
    const QVGroupConversationPtr g = group();
    QString name = member.displayName();
    if (g && detailsContains(g->admins(), &member))
        name += QStringLiteral(" (Admin)");
    return name;
}

ChatDetails::MemberMenu ChatDetails::menuFor(const QVContact &member) const
{
    MemberMenu menu;
    const QVGroupConversationPtr g = group();
    if (!g || !isLocalAdmin())
        return menu;
    menu.makeAdmin =
        !detailsContains(g->admins(), &member) && detailsSameServer(member.inServerName(), g->inServerName());
    // Removing follows the kick permission (the own row's removal is leaving, which it implies).
    menu.remove = m_allowKick;
    return menu;
}

QVXPhonebookRecordPtr ChatDetails::memberRecord(const QVContact &member) const
{
    QVXPhonebookManager *phonebook = m_sources.phonebookManager;
    return phonebook ? phonebook->recordWithImUser(member.userId(), member.inServerName()) : nullptr;
}

bool ChatDetails::notificationsOn() const { return !m_conversation || !m_conversation->isNotificationOff(); }

void ChatDetails::setNotificationsOn(bool on)
{
    if (!m_conversation || m_conversation->notificationOffKey().isNull()) {
        kChatDetailsLog.warn("cannot find notification key for conversation");
        return;
    }
    m_conversation->setNotificationOff(!on);
}

void ChatDetails::addMemberCandidates(QList<QVXPhonebookRecordPtr> &records, QList<QVXPhonebookRecordPtr> &excluded,
                                      QVXPhonebookRecordPtr &own) const
{
    records.clear();
    excluded.clear();
    own = nullptr;
    QVXPhonebookManager *phonebook = m_sources.phonebookManager;
    if (!phonebook)
        return;
    for (const auto &member : m_participants)
        if (auto record = phonebook->recordWithImUser(member->userId(), member->inServerName()))
            excluded.append(record);
    records = phonebook->localImRecords();
    QVXPhonebookManager::sortRecords(records);
    if (const QVContactPtr local = localContact())
        own = phonebook->recordWithImUser(local->userId(), QString());
}

bool ChatDetails::start(const std::shared_ptr<QVXNetworkRequest> &request)
{
    if (!request)
        return false;
    request->setDelegate(this);
    m_requests.push_back(request);
    request->start();
    return true;
}

void ChatDetails::release(QVXNetworkRequest *request)
{
    // Not while the request is still calling out of itself.
    QMetaObject::invokeMethod(
        this, [this, request] { std::erase_if(m_requests, [request](const auto &r) { return r.get() == request; }); },
        Qt::QueuedConnection);
}

bool ChatDetails::addMember(const QList<QVXPhonebookRecordPtr> &selection)
{
    chat::QVChatManager *manager = m_sources.chatManager;
    const QVGroupConversationPtr g = group();
    if (selection.isEmpty() || !selection.front() || !g || !manager || !store())
        return false;
    const QVXPhonebookRecordPtr &record = selection.front();
    if (record->imUser().isEmpty())
        return false;
    // A phonebook chat user who never wrote to the user has no contact yet: made here, or nobody new could
    // ever be added.
    const QVContactPtr contact =
        QVContact::contactWithUserId(record->imUser(), record->inServerName(), store()->mainContext(), true);
    if (!contact)
        return false;
    return start(QVXNetworkTokenRequest::create<chat::QVXAddMemberRequest>(manager->networkToken(), contact, g));
}

bool ChatDetails::changePicture(const QByteArray &imageData)
{
    chat::QVChatManager *manager = m_sources.chatManager;
    const QVGroupConversationPtr g = group();
    if (!g || !manager || !manager->streamManager())
        return false;
    return start(QVXNetworkTokenRequest::create<chat::QVXChangeGroupAvatarRequest>(
        manager->networkToken(), g->groupId(), imageData, manager->streamManager()->xmppDomain()));
}

bool ChatDetails::rename(const QString &name)
{
    chat::QVChatManager *manager = m_sources.chatManager;
    const QVGroupConversationPtr g = group();
    if (!g || !manager)
        return false;
    return start(
        QVXNetworkTokenRequest::create<chat::QVXChangeGroupNameRequest>(manager->networkToken(), g->groupId(), name));
}

bool ChatDetails::leave()
{
    chat::QVChatManager *manager = m_sources.chatManager;
    const QVGroupConversationPtr g = group();
    const QVContactPtr local = localContact();
    const auto database = m_sources.databaseManager.lock();
    if (!g || !local || !manager || !database)
        return false;
    return start(QVXNetworkTokenRequest::create<chat::QVXRemoveMemberRequest>(
        manager->networkToken(), g->groupId(), g->inServerName(), local->userId(),
        chat::QVXXmppDomainManager::sharedInstance().localServerName(), local->objectID(),
        database->persistenceController()));
}

bool ChatDetails::removeMember(const QVContact &member)
{
    chat::QVChatManager *manager = m_sources.chatManager;
    const QVGroupConversationPtr g = group();
    const QVContactPtr local = localContact();
    const auto database = m_sources.databaseManager.lock();
    if (!g || !local || !manager || !database || !menuFor(member).remove)
        return false;
    auto request = QVXNetworkTokenRequest::create<chat::QVXRemoveMemberRequest>(
        manager->networkToken(), g->groupId(), g->inServerName(), member.userId(), member.inServerName(),
        local->objectID(), database->persistenceController());
    if (request)
        request->setKicking(true);
    return start(request);
}

bool ChatDetails::makeAdmin(const QVContact &member)
{
    chat::QVChatManager *manager = m_sources.chatManager;
    const QVGroupConversationPtr g = group();
    if (!g || !manager || !manager->streamManager() || !menuFor(member).makeAdmin)
        return false;
    return start(QVXNetworkTokenRequest::create<chat::QVXMakeAdminRequest>(
        manager->networkToken(), g->groupId(), member.userId(), manager->streamManager()->xmppDomain()));
}

void ChatDetails::clearConversation()
{
    const QVConversationPtr conversation = m_conversation;
    if (const auto database = m_sources.databaseManager.lock(); conversation && database)
        database->deleteConversation(conversation.get());
    emit conversationCleared();
    emit dismissRequested();
}

void ChatDetails::qvxRequestDidSuccess(QVXNetworkRequest *request)
{
    release(request);
    chat::QVChatManager *manager = m_sources.chatManager;
    QVXPersistenceController *controller = store();
    if (auto *remove = dynamic_cast<chat::QVXRemoveMemberRequest *>(request)) {
        if (const QVGroupConversationPtr updated = remove->updatedGroup())
            m_conversation = updated;
        reloadParticipants();
        emit changed();
        didRemove(request);
        return;
    }
    const QVGroupConversationPtr g = group();
    if (!g || !controller)
        return;
    if (auto *name = dynamic_cast<chat::QVXChangeGroupNameRequest *>(request)) {
        g->setRoomName(name->groupName());
        if (manager)
            manager->changeRoomSubject(name->groupName(), g.get());
        controller->save();
        m_groupName = name->groupName();
        emit changed();
        NotificationCenter::defaultCenter().post(
            QLatin1String(kConversationDidUpdateNotification), QVariant::fromValue(static_cast<QObject *>(this)),
            {{QLatin1String(kManagedObjectIdKey), QVariant::fromValue(g->objectID())}});
    } else if (dynamic_cast<chat::QVXChangeGroupAvatarRequest *>(request)) {
        emit pictureAccepted();
        if (!m_sources.downloadGroupAvatar)
            return;
        QPointer<ChatDetails> self(this);
        const QString groupId = g->groupId();
        m_sources.downloadGroupAvatar(groupId, [self, groupId](const QImage &image) {
            runOnMainThread([self, groupId, image] {
                if (!self)
                    return;
                emit self->pictureChanged(image);
                NotificationCenter::defaultCenter().post(kDetailsGroupAvatarDidChange,
                                                         QVariant::fromValue(static_cast<QObject *>(self.data())),
                                                         {{QStringLiteral("conversation_id"), groupId}});
            });
        });
    } else if (auto *add = dynamic_cast<chat::QVXAddMemberRequest *>(request)) {
        kChatDetailsLog.info("Add member success");
        if (const QVContactPtr contact = add->contactToAdd()) {
            g->addParticipant(contact.get());
            controller->save();
            reloadParticipants();
            emit changed();
        }
    } else if (auto *admin = dynamic_cast<chat::QVXMakeAdminRequest *>(request)) {
        kChatDetailsLog.info("make admin success");
        // The member is looked up on the group's own server: a linked group's members are that site's.
        const QVContactPtr contact =
            QVContact::contactWithUserId(admin->adminUsername(), g->inServerName(), controller->mainContext(), false);
        if (contact) {
            g->addAdmin(contact.get());
            controller->save();
            reloadParticipants();
            emit changed();
        }
    }
}

void ChatDetails::didRemove(QVXNetworkRequest *request)
{
    auto *remove = static_cast<chat::QVXRemoveMemberRequest *>(request);
    chat::QVChatManager *manager = m_sources.chatManager;
    QVXPersistenceController *controller = store();
    const QVContactPtr local = localContact();
    if (!controller || !local)
        return;
    const QString server =
        remove->removeUserServerName() == chat::QVXXmppDomainManager::sharedInstance().localServerName()
        ? QString()
        : remove->removeUserServerName();
    const QVContactPtr removed =
        QVContact::contactWithUserId(remove->removeUsername(), server, controller->mainContext(), false);
    if (!detailsSameContact(removed.get(), local.get()))
        return;
    const QVGroupConversationPtr g = group();
    if (!g) {
        // The reply named no group: nothing to write the notice into.
        kChatDetailsLog.warn("left a group the reply did not describe");
        emit dismissRequested();
        return;
    }
    const QVSystemMessagePtr notice = QVSystemMessage::newSystemMessageWithUid(
        QString(),
        QVXLocalizationDefs::LocalizedStringInMessage(QStringLiteral("com.corvanta.message.group.member.leave.you")),
        QDateTime::currentDateTimeUtc(), false, g.get(), controller->mainContext());
    if (!notice)
        return;
    controller->save();
    if (manager)
        manager->sendGroupActionMessageWithElementId(notice->uid(), QStringLiteral("leave"), g.get());
    NotificationCenter::defaultCenter().post(
        chat::QVChatManager::kMessageDidReceiveNotification, QVariant::fromValue(static_cast<QObject *>(this)),
        {{QLatin1String(kManagedObjectIdKey), QVariant::fromValue(notice->objectID())}});
    m_allowLeave = m_allowKick = m_allowInvite = false;
    emit leftGroup(g);
    emit dismissRequested();
}

void ChatDetails::qvxRequestDidFail(QVXNetworkRequest *request)
{
    release(request);
    kChatDetailsLog.warn("group change refused by the server");
    emit requestFailed();
}

// ---- one-to-one ---------------------------------------------------------------------------------------------

OneToOneDetails OneToOneDetails::of(const QVConversation &conversation, const QVXPhonebookManager *phonebook)
{
    OneToOneDetails d;
    const QVContactPtr remote = conversation.remoteContact();
    if (!remote)
        return d;
    d.name = remote->displayName();
    d.userId = remote->userId();
    if (phonebook && !remote->userId().isEmpty())
        if (const auto record = phonebook->recordWithImUser(remote->userId(), remote->inServerName()))
            d.email = record->email();
    return d;
}

} // namespace tarnel
