#include "chat/QVXGetGroupRequest.h"

#include "chat/QVXXmppDomainManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/Log.h"
#include "foundation/net/UrlEncoding.h"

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
    return QVXNetworkTokenRequest::validateResponse() && responseJSON().isObject();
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
    Context *context = controller->mainContext();
    const QVContactPtr localContact = context->existing<QVContact>(m_lcObjectID);
    if (!localContact) {
        kQVXGetGroupRequestLog.error("no local contact; group {} not updated", m_groupId);
        return nullptr;
    }
    QVariantMap json = responseJSON().toObject().toVariantMap();
    // The group was asked for on its linked site, so that is where it belongs even when the reply names it
    // by its bare id: filed as the user's own group it would overwrite the local group of the same id.
    const QString uniqueId = json.value(QStringLiteral("unique_id")).toString();
    if (!m_groupServerName.isEmpty() && json.value(QStringLiteral("unique_id")).typeId() == QMetaType::QString
        && !uniqueId.contains(QLatin1Char('@')))
        json.insert(QStringLiteral("unique_id"),
                    uniqueId + QLatin1Char('@')
                        + QVXXmppDomainManager::sharedInstance().xmppDomainOfServerName(m_groupServerName));
    QVGroupConversationPtr group = QVGroupConversation::groupConversationFromJSON(json, localContact.get(), context);
    controller->save();
    return group;
}

} // namespace tarnel::chat
