#pragma once

#include "account/QVXNetworkTokenRequest.h"

#include <QByteArray>
#include <QString>

namespace tarnel::chat {

// Changes a group's picture on the server and, once the server accepted it, tells the room:
//   auto r = QVXNetworkTokenRequest::create<QVXChangeGroupAvatarRequest>(token, groupId, jpegData, xmppDomain);
//
// POST "put/im/group/<group id>/avatar" with one multipart file part "change_avatar" (file name
// "change_avatar", "image/jpeg"). The reply counts only as a dictionary whose "success" is true: a refused
// change is never announced. The announcement is an "avatar" group change to "<group id>@conference.<xmpp
// domain>" (with the local server's name when servers are linked), sent through the installed
// tarnel::chat::GroupActionSender; the store is not changed.
class QVXChangeGroupAvatarRequest : public QVXNetworkTokenRequest
{
public:
    // initWithToken:groupID:avatarImageData:xmppDomain:
    QVXChangeGroupAvatarRequest(const QString &token, const QString &groupID, const QByteArray &avatarImageData,
                                const QString &xmppDomain);
    ~QVXChangeGroupAvatarRequest() override;

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypePOST; }
    QVXConstructingBlock constructFormDataBlock() const override;
    bool validateResponse() override;
    void requestSuccessFilter() override;

    QString groupID() const { return m_groupID; }
    QByteArray avatarImageData() const { return m_avatarImageData; }
    QString xmppDomain() const { return m_xmppDomain; }

private:
    QString m_groupID;
    QByteArray m_avatarImageData;
    QString m_xmppDomain;
};

} // namespace tarnel::chat
