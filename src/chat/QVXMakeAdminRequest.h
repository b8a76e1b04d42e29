#pragma once

#include "account/QVXNetworkTokenRequest.h"

namespace tarnel::chat {

// Makes a group member an admin on the server and, once the server accepted it, tells the group's room
// with the "updateGroup" command (through the installed tarnel::chat::GroupActionSender):
//   auto r = QVXNetworkTokenRequest::create<QVXMakeAdminRequest>(token, groupId, username, xmppDomain);
//
// POST "put/im/group/<group id>/member/<user name>". The reply counts only as a dictionary whose "success"
// is true. The command goes to "<group id>@conference.<xmppDomain>".
class QVXMakeAdminRequest : public QVXNetworkTokenRequest
{
public:
    // initWithToken:groupID:adminUsername:xmppDomain:
    QVXMakeAdminRequest(const QString &token, const QString &groupID, const QString &adminUsername,
                        const QString &xmppDomain);
    ~QVXMakeAdminRequest() override;

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypePOST; }
    bool validateResponse() override;
    void requestSuccessFilter() override;

    QString groupID() const { return m_groupID; }
    QString adminUsername() const { return m_adminUsername; }
    QString xmppDomain() const { return m_xmppDomain; }

private:
    QString m_groupID;
    QString m_adminUsername;
    QString m_xmppDomain;
};

} // namespace tarnel::chat
