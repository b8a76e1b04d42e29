#pragma once

#include "account/QVXNetworkTokenRequest.h"
#include "chatstore/QVGroupConversation.h"

#include <QString>

#include <memory>

namespace tarnel::chatstore {
class QVXPersistenceController;
}

namespace tarnel::chat {

// Removes a member from a group on the server: the user leaving (own user id and server name), or an admin
// kicking someone (the member's user id and server name, setKicking(true) before start):
//   auto r = QVXNetworkTokenRequest::create<QVXRemoveMemberRequest>(token, groupId, groupServerName,
//       userId, userServerName, localContactId, persistenceController);
//
// POST "delete/im/group/<group>/member/<member>", where <group> is the group id, or for a group of a linked
// site its room "<id>@conference.<that site's XMPP domain>", and <member> is the user id, or "<id>@<server
// name>" when the member has a server name; each is one encoded path segment. The reply counts only as a
// dictionary whose "success" is true.
//
// Only a kick the server accepted acts locally, in the store's main context: an unread system notice
// "<member> was removed from the group" in the group (announced with "…message.did.receive"), then a
// "kick" stanza to the room followed by a "kicked" stanza to the member, through the installed
// tarnel::chat::GroupActionSender, and a save. Leaving writes and sends nothing.
class QVXRemoveMemberRequest : public QVXNetworkTokenRequest
{
public:
    // initWithToken:groupID:groupServerName:removeUsername:removeUserServerName:streamManager:
    // localContactObjectID:persistenceController: (the stanzas go through the GroupActionSender instead of a
    // stream manager of its own)
    QVXRemoveMemberRequest(const QString &token, const QString &groupID, const QString &groupServerName,
                           const QString &removeUsername, const QString &removeUserServerName,
                           tarnel::chatstore::ObjectId localContactObjectID,
                           const std::shared_ptr<tarnel::chatstore::QVXPersistenceController> &persistenceController);
    ~QVXRemoveMemberRequest() override;

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypePOST; }
    bool validateResponse() override;
    void requestSuccessFilter() override;

    QString groupID() const { return m_groupID; }
    QString groupServerName() const { return m_groupServerName; }
    QString removeUsername() const { return m_removeUsername; }
    QString removeUserServerName() const { return m_removeUserServerName; }
    tarnel::chatstore::ObjectId localContactObjectID() const { return m_localContactObjectID; }
    void setKicking(bool kicking) { m_isKicking = kicking; }

    // After success, on the main thread: the reply's "group" made or updated in the store's main context
    // (saved); none when the reply has no "group" dictionary, the store is gone or the local contact is not
    // in it.
    tarnel::chatstore::QVGroupConversationPtr updatedGroup();

private:
    void kickFollowUp();

    QString m_groupID;
    QString m_groupServerName;
    QString m_removeUsername;
    QString m_removeUserServerName;
    tarnel::chatstore::ObjectId m_localContactObjectID;
    std::weak_ptr<tarnel::chatstore::QVXPersistenceController> m_persistenceController;
    bool m_isKicking = false;
};

} // namespace tarnel::chat
