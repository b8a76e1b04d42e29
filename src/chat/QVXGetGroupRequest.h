#pragma once

#include "account/QVXNetworkTokenRequest.h"
#include "chatstore/QVGroupConversation.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>

namespace tarnel::chatstore {
class QVXPersistenceController;
}

namespace tarnel::chat {

// One group's details, written into the store:
//   auto r = QVXNetworkTokenRequest::create<QVXGetGroupRequest>(token, groupId, serverName, localContactId,
//                                                               xmppDomain, persistenceController);
//
// GET "get/im/group/<group>/", where <group> is the group id, or for a group of a linked site the group id,
// "@conference." and that site's XMPP domain (one path segment either way). Any dictionary is a valid reply.
class QVXGetGroupRequest : public QVXNetworkTokenRequest
{
public:
    // initWithToken:groupId:groupServerName:localContactObjectID:xmppDomain:persistenceController:
    QVXGetGroupRequest(const QString &token, const QString &groupId, const QString &groupServerName,
                       tarnel::chatstore::ObjectId localContactObjectID, const QString &xmppDomain,
                       const std::shared_ptr<tarnel::chatstore::QVXPersistenceController> &persistenceController);
    ~QVXGetGroupRequest() override;

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypeGET; }
    bool validateResponse() override;

    QString groupId() const { return m_groupId; }
    QString groupServerName() const { return m_groupServerName; }
    tarnel::chatstore::ObjectId lcObjectID() const { return m_lcObjectID; }
    // Kept for the caller; the request does not use it.
    QString xmppDomain() const { return m_xmppDomain; }
    std::shared_ptr<tarnel::chatstore::QVXPersistenceController> persistenceController() const
    {
        return m_persistenceController.lock();
    }
    // Which invitation or group action led to the fetch (set by the caller).
    QString groupActionMessageId() const { return m_groupActionMessageId; }
    void setGroupActionMessageId(const QString &id) { m_groupActionMessageId = id; }

    // After success, on the main thread: the group made or updated from the reply in the store's main
    // context (saved); none when the reply is not a dictionary, the store stack is gone or the local contact
    // is not in the store.
    tarnel::chatstore::QVGroupConversationPtr resultGroupConversation();
    // After success, on the main thread: the same merge made on a context of its own off the main thread and
    // written to the file, then `merged` runs on the main thread with the group's id (none when nothing was
    // merged: see above). False, and `merged` never runs, when the reply is not a dictionary or the store
    // stack is gone.
    bool mergeResultOffMainThread(std::function<void(tarnel::chatstore::ObjectId group)> merged);

private:
    // The reply as a group object filed where it was asked for (a linked site's group under that site).
    QJsonObject replyFiledWhereAsked() const;
    static tarnel::chatstore::QVGroupConversationPtr mergeInto(const QVariantMap &json,
                                                               tarnel::chatstore::ObjectId localContact,
                                                               const QString &groupId,
                                                               tarnel::chatstore::Context *context);

    QString m_groupId;
    QString m_groupServerName;
    tarnel::chatstore::ObjectId m_lcObjectID;
    QString m_xmppDomain;
    std::weak_ptr<tarnel::chatstore::QVXPersistenceController> m_persistenceController;
    QString m_groupActionMessageId;
};

} // namespace tarnel::chat
