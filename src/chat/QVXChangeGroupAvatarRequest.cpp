/*
 * Uploads a new group picture to the server as a multipart form and, once the server has accepted
 * it, announces the change to the group's room with an avatar-change stanza.
 * constructFormDataBlock returns a closure that the request layer runs to fill the form.
 * validateResponse decides success from the JSON reply. requestSuccessFilter then sends the stanza
 * through the installed GroupActionSender without touching the store.
 */
#include "chat/QVXChangeGroupAvatarRequest.h"

#include "account/QVUtilities.h"
#include "chat/ChatRequestJson.h"
#include "chat/ChatStanzas.h"
#include "chat/GroupActionSender.h"
#include "chat/JidHelpers.h"
#include "chatstore/QVMessage.h"
#include "foundation/Log.h"
#include "foundation/net/UrlEncoding.h"

#include <QJsonObject>

namespace tarnel::chat {

namespace {
const tarnel::Logger kQVXChangeGroupAvatarRequestLog("QVXChangeGroupAvatarRequest");
}

QVXChangeGroupAvatarRequest::QVXChangeGroupAvatarRequest(const QString &token, const QString &groupID,
                                                         const QByteArray &avatarImageData, const QString &xmppDomain)
    : QVXNetworkTokenRequest(token), m_groupID(groupID), m_avatarImageData(avatarImageData), m_xmppDomain(xmppDomain)
{}

QVXChangeGroupAvatarRequest::~QVXChangeGroupAvatarRequest() = default;

QString QVXChangeGroupAvatarRequest::requestURL() const
{
    return tarnel::net::formatPath(QStringLiteral("put/im/group/%@/avatar"), {m_groupID});
}

QVXConstructingBlock QVXChangeGroupAvatarRequest::constructFormDataBlock() const
{
    // The bytes and the type are captured by value, so the closure does not depend on this request
    // object still existing when the form is filled.
    const QByteArray data = m_avatarImageData;
    // The part names the picture's own type: a PNG sent as JPEG is refused or misread by stricter servers.
    QString type = QVUtilities::MIMETypeForData(data);
    // Any detected type that does not start with "image/" falls back to image/jpeg.
    if (!type.startsWith(QLatin1String("image/")))
        type = QStringLiteral("image/jpeg");
    return [data, type](QVXMultipartFormData &form) {
        // The same string serves as both the form field name and the file name.
        form.appendPartWithFileData(data, QStringLiteral("change_avatar"), QStringLiteral("change_avatar"), type);
    };
}

bool QVXChangeGroupAvatarRequest::validateResponse()
{
    if (!QVXNetworkTokenRequest::validateResponse() || !responseJSON().isObject())
        return false;
    // A non-object reply, or one whose "success" jsonTruth rejects, counts as a failure, so
    // nothing is announced.
    return jsonTruth(responseJSON().toObject().value(QLatin1String("success")));
}

void QVXChangeGroupAvatarRequest::requestSuccessFilter()
{
    GroupActionSender *sender = GroupActionSender::installed();
    if (!sender) {
        // The server already holds the new picture, but the room is never told.
        kQVXChangeGroupAvatarRequestLog.error("picture of group {} changed, but nobody can announce it", m_groupID);
        return;
    }
    // The room address is the group id joined to the XMPP group chat domain. The stanza gets a
    // fresh message uid and carries linkedFromServerName().
    sender->sendStanza(avatarChange(qv_stringByAppendingXmppGroupChatDomain(m_groupID, m_xmppDomain),
                                    tarnel::chatstore::QVMessage::newMessageUID(), linkedFromServerName()));
}

} // namespace tarnel::chat
