#pragma once

#include "account/QVXNetworkTokenRequest.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"

namespace tarnel::chat {

// Adds a member to a group on the server and, once the server accepted it, invites the member to the
// group's room over XMPP (through the installed tarnel::chat::GroupActionSender):
//   auto r = QVXNetworkTokenRequest::create<QVXAddMemberRequest>(token, contact, group);
//
// POST "post/im/group/<group id>/member" with "username" = the contact's user id, followed by "@" and its
// server name when it has one. The reply counts only as a dictionary whose "success" is true.
class QVXAddMemberRequest : public QVXNetworkTokenRequest
{
public:
    // initWithToken:addContact:toGroup:
    QVXAddMemberRequest(const QString &token, tarnel::chatstore::QVContactPtr contactToAdd,
                        tarnel::chatstore::QVGroupConversationPtr addToGroup);
    ~QVXAddMemberRequest() override;

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypePOST; }
    QVariantMap requestParameters() const override;
    bool validateResponse() override;
    void requestSuccessFilter() override;

    tarnel::chatstore::QVContactPtr contactToAdd() const { return m_contactToAdd; }
    tarnel::chatstore::QVGroupConversationPtr addToGroup() const { return m_addToGroup; }

private:
    tarnel::chatstore::QVContactPtr m_contactToAdd;
    tarnel::chatstore::QVGroupConversationPtr m_addToGroup;
};

} // namespace tarnel::chat
