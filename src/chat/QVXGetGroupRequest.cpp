/*
 * Fetches one group's details and merges them into the store, either on the main context or on a
 * worker context. Both the URL and the stored reply name a linked site's group with that site's
 * XMPP domain, taken from the shared domain manager. This keeps such a group apart from a local
 * group with the same id. Both merge paths share replyFiledWhereAsked and mergeInto, reach the
 * store through a weak reference, and stop when the store is gone. The main-thread path returns
 * the group itself, while the worker path reports the group's id through a callback on the main
 * thread.
 */
#include "chat/QVXGetGroupRequest.h"

#include "chat/QVXXmppDomainManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/Log.h"
#include "foundation/net/UrlEncoding.h"

#include "chatstore/PersistentContainer.h"
#include "foundation/NotificationCenter.h"

#include <QJsonObject>

namespace tarnel::chat {

using namespace tarnel::chatstore;

namespace {
const tarnel::Logger kQVXGetGroupRequestLog("QVXGetGroupRequest");
}

QVXGetGroupRequest::QVXGetGroupRequest(const QString &token, const QString &groupId, const QString &groupServerName,
                                       ObjectId localContactObjectID, const QString &xmppDomain,
                                       const std::shared_ptr<QVXPersistenceController> &persistenceController)
    : QVXNetworkTokenRequest(token), m_groupId(groupId), m_groupServerName(groupServerName),
      m_lcObjectID(localContactObjectID), m_xmppDomain(xmppDomain), m_persistenceController(persistenceController)
{}

QVXGetGroupRequest::~QVXGetGroupRequest() = default;

QString QVXGetGroupRequest::requestURL() const
{
    QString group = m_groupId;
    if (!m_groupServerName.isEmpty())
        group += QStringLiteral("@conference.")
            + QVXXmppDomainManager::sharedInstance().xmppDomainOfServerName(m_groupServerName);
    return tarnel::net::formatPath(QStringLiteral("get/im/group/%@/"), {group});
}

bool QVXGetGroupRequest::validateResponse()
{
    // There is no "success" check here, so any dictionary is accepted.
    return QVXNetworkTokenRequest::validateResponse() && responseJSON().isObject();
}

QJsonObject QVXGetGroupRequest::replyFiledWhereAsked() const
{
    QJsonObject json = responseJSON().toObject();
    // The group was asked for on its linked site, so that is where it belongs even when the reply names it
    // by its bare id: filed as the user's own group it would overwrite the local group of the same id.
    const QString uniqueId = json.value(QStringLiteral("unique_id")).toString();
    if (!m_groupServerName.isEmpty() && json.value(QStringLiteral("unique_id")).isString()
        && !uniqueId.contains(QLatin1Char('@')))
        json.insert(QStringLiteral("unique_id"),
                    uniqueId + QLatin1Char('@')
                        + QVXXmppDomainManager::sharedInstance().xmppDomainOfServerName(m_groupServerName));
    return json;
}

QVGroupConversationPtr QVXGetGroupRequest::mergeInto(const QVariantMap &json, ObjectId localContactId,
                                                     const QString &groupId, Context *context)
{
    // Being static, this needs no request object, which lets the worker closure call it. The local
    // contact must already exist in the context passed in.
    const QVContactPtr localContact = context->existing<QVContact>(localContactId);
    if (!localContact) {
        kQVXGetGroupRequestLog.error("no local contact; group {} not updated", groupId);
        return nullptr;
    }
    return QVGroupConversation::groupConversationFromJSON(json, localContact.get(), context);
}

QVGroupConversationPtr QVXGetGroupRequest::resultGroupConversation()
{
    if (!responseJSON().isObject())
        return nullptr;
    const std::shared_ptr<QVXPersistenceController> controller = m_persistenceController.lock();
    if (!controller) {
        kQVXGetGroupRequestLog.error("the store is gone; group {} not updated", m_groupId);
        return nullptr;
    }
    // The save runs even when the merge returned none.
    QVGroupConversationPtr group = mergeInto(replyFiledWhereAsked().toVariantMap(), m_lcObjectID, m_groupId, controller->mainContext());
    controller->save();
    return group;
}

bool QVXGetGroupRequest::mergeResultOffMainThread(std::function<void(ObjectId)> merged)
{
    if (!responseJSON().isObject())
        return false;
    const std::shared_ptr<QVXPersistenceController> controller = m_persistenceController.lock();
    // A live controller without a container counts as a gone store, the same as a controller that
    // is gone.
    const std::shared_ptr<PersistentContainer> container = controller ? controller->persistentContainer() : nullptr;
    if (!container) {
        kQVXGetGroupRequestLog.error("the store is gone; group {} not updated", m_groupId);
        return false;
    }
    // The member list goes to the worker as the shared JSON, read into values there.
    container->performMemberMerge([reply = replyFiledWhereAsked(), localContact = m_lcObjectID, groupId = m_groupId,
                                      merged = std::move(merged)](Context &context) {
        const QVGroupConversationPtr group = mergeInto(reply.toVariantMap(), localContact, groupId, &context);
        QString error;
        // A failed save is only logged. The id check below still decides what the callback
        // receives.
        if (group && !context.save(&error))
            kQVXGetGroupRequestLog.error("group {} not written: {}", groupId, error);
        // The id is reported only when a group came back and the context has no pending changes
        // after the save. Otherwise a default ObjectId is reported.
        const ObjectId id = group && !context.hasChanges() ? group->objectID() : ObjectId();
        // `merged` runs on the main thread in every outcome of the worker, including with a
        // default id.
        runOnMainThread([merged, id] { merged(id); });
    });
    return true;
}

} // namespace tarnel::chat
