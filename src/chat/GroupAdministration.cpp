/*
 * Starts group rename, picture, membership and admin requests through m_requests, each with a
 * success handler and a failure handler that calls done(false). On success the handlers update the
 * stored group, mark it changed here in the chat manager's group refreshes, save the store and
 * then call done. The store and local contact come from the database manager while its weak
 * reference still locks, else from the chat manager. Removing a member and leaving share remove();
 * a reply showing that the removed user is the local contact runs didLeave, which writes a system
 * notice, sends a "leave" group action and posts a notification.
 */
#include "chat/GroupAdministration.h"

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
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

namespace tarnel::chat {

using namespace chatstore;

namespace {

const Logger kGroupAdministrationLog("GroupAdministration");

// True only when both are non-null and share an object id, so two null pointers never count as the
// same contact.
bool sameContact(const QVContact *a, const QVContact *b) { return a && b && a->objectID() == b->objectID(); }

} // namespace

// The database manager is asked first; the chat manager is the fallback, and the result is null
// when neither is there.
QVContactPtr GroupAdministration::localContact() const
{
    if (const auto database = m_sources.databaseManager.lock())
        return database->localContact();
    return m_sources.chatManager ? m_sources.chatManager->localContact() : nullptr;
}

// Sources are tried in the same order as in localContact(); the pointer is only borrowed from its
// owner.
QVXPersistenceController *GroupAdministration::store() const
{
    if (const auto database = m_sources.databaseManager.lock())
        return database->persistenceController().get();
    return m_sources.chatManager ? m_sources.chatManager->persistenceController() : nullptr;
}

// Returns false without starting a request when the group or chat manager is missing; otherwise it
// returns m_requests.start's result.
bool GroupAdministration::rename(const QVGroupConversationPtr &group, const QString &name, Done done)
{
    QVChatManager *manager = m_sources.chatManager;
    if (!group || !manager)
        return false;
    return m_requests.start(
        QVXNetworkTokenRequest::create<QVXChangeGroupNameRequest>(manager->networkToken(), group->groupId(), name),
        [this, group, done](QVXChangeGroupNameRequest &request) {
            // The store is looked up again when the reply arrives; if it has gone, the success
            // ends without calling done.
            QVXPersistenceController *controller = store();
            if (!controller)
                return;
            // The stored name comes from the request's groupName(), not from the `name` argument.
            const QString newName = request.groupName();
            group->setRoomName(newName);
            // m_sources.chatManager is read again before each step, and each step is skipped while
            // it is null.
            if (QVChatManager *manager = m_sources.chatManager)
                manager->groupRefreshes().changedHere(group->groupId(), group->inServerName());
            if (QVChatManager *manager = m_sources.chatManager)
                manager->changeRoomSubject(newName, group.get());
            controller->save();
            // The id is copied before done() so the notification below needs nothing from the
            // group or this object.
            const ObjectId id = group->objectID();
            done(true);
            // Nothing of this object is used from here: the completion may have ended its owner.
            NotificationCenter::defaultCenter().post(QLatin1String(kConversationDidUpdateNotification), QVariant(),
                                                     {{QLatin1String(kManagedObjectIdKey), QVariant::fromValue(id)}});
        },
        [done](QVXChangeGroupNameRequest &) { done(false); });
}

// Needs the stream manager for the XMPP domain sent with the image; success changes nothing in the
// store here.
bool GroupAdministration::changePicture(const QVGroupConversationPtr &group, const QByteArray &imageData, Done done)
{
    QVChatManager *manager = m_sources.chatManager;
    if (!group || !manager || !manager->streamManager())
        return false;
    return m_requests.start(
        QVXNetworkTokenRequest::create<QVXChangeGroupAvatarRequest>(manager->networkToken(), group->groupId(),
                                                                    imageData, manager->streamManager()->xmppDomain()),
        [this, done](QVXChangeGroupAvatarRequest &) {
            // Without a store, the success is dropped and done is never called.
            if (store())
                done(true);
        },
        [done](QVXChangeGroupAvatarRequest &) { done(false); });
}

bool GroupAdministration::addMember(const QVGroupConversationPtr &group, const QString &userId,
                                    const QString &serverName, Done done)
{
    QVChatManager *manager = m_sources.chatManager;
    QVXPersistenceController *controller = store();
    if (!group || !manager || !controller || userId.isEmpty())
        return false;
    // The look-up passes true as its last flag, where the later look-ups pass false; a null result
    // returns false before any request starts.
    const QVContactPtr contact = QVContact::contactWithUserId(userId, serverName, controller->mainContext(), true);
    if (!contact)
        return false;
    return m_requests.start(
        QVXNetworkTokenRequest::create<QVXAddMemberRequest>(manager->networkToken(), contact, group),
        [this, group, done](QVXAddMemberRequest &request) {
            QVXPersistenceController *controller = store();
            if (!controller)
                return;
            kGroupAdministrationLog.info("Add member success");
            // done(true) is called only when the request still holds the contact to add; otherwise
            // the success ends with no callback.
            if (const QVContactPtr added = request.contactToAdd()) {
                group->addParticipant(added.get());
                if (QVChatManager *manager = m_sources.chatManager)
                    manager->groupRefreshes().changedHere(group->groupId(), group->inServerName());
                controller->save();
                done(true);
            }
        },
        [done](QVXAddMemberRequest &) { done(false); });
}

bool GroupAdministration::makeAdmin(const QVGroupConversationPtr &group, const QVContact &member, Done done)
{
    QVChatManager *manager = m_sources.chatManager;
    if (!group || !manager || !manager->streamManager())
        return false;
    // The request carries the member's userId and the stream manager's XMPP domain; the admin
    // recorded later is resolved from the reply's username, not from `member`.
    return m_requests.start(
        QVXNetworkTokenRequest::create<QVXMakeAdminRequest>(manager->networkToken(), group->groupId(), member.userId(),
                                                            manager->streamManager()->xmppDomain()),
        [this, group, done](QVXMakeAdminRequest &request) {
            QVXPersistenceController *controller = store();
            if (!controller)
                return;
            kGroupAdministrationLog.info("make admin success");
            // The member is looked up on the group's own server: a linked group's members are that site's.
            const QVContactPtr contact = QVContact::contactWithUserId(request.adminUsername(), group->inServerName(),
                                                                      controller->mainContext(), false);
            // When no contact matches, the group is left unchanged and done is not called.
            if (contact) {
                group->addAdmin(contact.get());
                if (QVChatManager *manager = m_sources.chatManager)
                    manager->groupRefreshes().changedHere(group->groupId(), group->inServerName());
                controller->save();
                done(true);
            }
        },
        [done](QVXMakeAdminRequest &) { done(false); });
}

bool GroupAdministration::removeMember(const QVGroupConversationPtr &group, const QVContact &member, RemovalDone done)
{
    // Passes kicking as true, with the member's own server name.
    return remove(group, member.userId(), member.inServerName(), true, std::move(done));
}

bool GroupAdministration::leave(const QVGroupConversationPtr &group, RemovalDone done)
{
    // Leaving removes the local contact under the local server name with kicking false; without a
    // known local contact it returns false.
    const QVContactPtr local = localContact();
    if (!local)
        return false;
    return remove(group, local->userId(), QVXXmppDomainManager::sharedInstance().localServerName(), false,
                  std::move(done));
}

bool GroupAdministration::remove(const QVGroupConversationPtr &group, const QString &userId, const QString &serverName,
                                 bool kicking, RemovalDone done)
{
    QVChatManager *manager = m_sources.chatManager;
    const QVContactPtr local = localContact();
    const auto database = m_sources.databaseManager.lock();
    // All four are required; the request also takes the local contact's object id and the
    // database's persistence controller.
    if (!group || !local || !manager || !database)
        return false;
    auto request = QVXNetworkTokenRequest::create<QVXRemoveMemberRequest>(
        manager->networkToken(), group->groupId(), group->inServerName(), userId, serverName, local->objectID(),
        database->persistenceController());
    // A null request from create is still handed to start, whose result is returned.
    if (request)
        request->setKicking(kicking);
    return m_requests.start(
        request,
        [this, group, done](QVXRemoveMemberRequest &removed) {
            // The group is marked as changed before anything else, even when the store has gone.
            if (QVChatManager *manager = m_sources.chatManager)
                manager->groupRefreshes().changedHere(group->groupId(), group->inServerName());
            // When the store or local contact is missing, the default Removal is kept and
            // done(true) is still called.
            Removal removal;
            removal.updatedGroup = removed.updatedGroup();
            // The user's own removal is leaving; the own server's name stands for no server name.
            QVXPersistenceController *controller = store();
            const QVContactPtr local = localContact();
            if (controller && local) {
                // Example: if the reply's server equals localServerName(), server becomes
                // QString(), so the look-up searches with an empty server name; any other server
                // name is passed as it is.
                const QString server =
                    removed.removeUserServerName() == QVXXmppDomainManager::sharedInstance().localServerName()
                    ? QString()
                    : removed.removeUserServerName();
                const QVContactPtr contact =
                    QVContact::contactWithUserId(removed.removeUsername(), server, controller->mainContext(), false);
                // Only the user's own removal runs didLeave, on the reply's updated group when
                // there is one, else on the group that was sent.
                if (sameContact(contact.get(), local.get()))
                    removal.left = didLeave(removal.updatedGroup ? removal.updatedGroup : group);
            }
            // done(true) follows every success, whether or not didLeave ran or succeeded.
            done(true, removal);
        },
        [done](QVXRemoveMemberRequest &) { done(false, Removal()); });
}

bool GroupAdministration::didLeave(const QVGroupConversationPtr &group)
{
    // Expects store() to be non-null, as remove() checks before calling; controller is used
    // without a further check.
    QVXPersistenceController *controller = store();
    // Created with an empty uid argument; the group action below uses notice->uid() as read back
    // after creation.
    const QVSystemMessagePtr notice = QVSystemMessage::newSystemMessageWithUid(
        QString(),
        QVXLocalizationDefs::LocalizedStringInMessage(QStringLiteral("com.corvanta.message.group.member.leave.you")),
        QDateTime::currentDateTimeUtc(), false, group.get(), controller->mainContext());
    // A failed creation returns false, and nothing is saved, sent or posted.
    if (!notice)
        return false;
    // The order is: save, then the "leave" action with the notice's uid, then the notification
    // with its object id.
    controller->save();
    if (QVChatManager *manager = m_sources.chatManager)
        manager->sendGroupActionMessageWithElementId(notice->uid(), QStringLiteral("leave"), group.get());
    // Uses the manager's message-received notification, under the same object-id key that rename's
    // notification uses.
    NotificationCenter::defaultCenter().post(
        QVChatManager::kMessageDidReceiveNotification, QVariant(),
        {{QLatin1String(kManagedObjectIdKey), QVariant::fromValue(notice->objectID())}});
    return true;
}

} // namespace tarnel::chat
