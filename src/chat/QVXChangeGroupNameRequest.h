#pragma once

#include "account/QVXNetworkTokenRequest.h"

#include <QString>

namespace tarnel::chat {

// Renames a group on the server:
//   auto r = QVXNetworkTokenRequest::create<QVXChangeGroupNameRequest>(token, groupId, name);
//
// POST "put/im/group/<group id>/" with "name". The reply counts only as a dictionary whose "success" is true;
// the caller then changes the room's subject.
class QVXChangeGroupNameRequest : public QVXNetworkTokenRequest
{
public:
    // initWithToken:groupID:groupName:
    QVXChangeGroupNameRequest(const QString &token, const QString &groupID, const QString &groupName);
    ~QVXChangeGroupNameRequest() override;

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypePOST; }
    QVariantMap requestParameters() const override;
    bool validateResponse() override;

    QString groupID() const { return m_groupID; }
    QString groupName() const { return m_groupName; }

private:
    QString m_groupID;
    QString m_groupName;
};

} // namespace tarnel::chat
