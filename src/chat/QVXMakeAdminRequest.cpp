/*
 * Sends the make-admin request for one group member and, once the server reports success, sends
 * the update-group command to that group's conference room through the installed
 * GroupActionSender.
 */
#include "chat/QVXMakeAdminRequest.h"

#include "chat/ChatRequestJson.h"
#include "chat/GroupActionSender.h"
#include "foundation/Log.h"
#include "foundation/net/UrlEncoding.h"

#include <QJsonObject>

namespace tarnel::chat {

using namespace tarnel::chat;

namespace {
const tarnel::Logger kQVXMakeAdminRequestLog("QVXMakeAdminRequest");
}

QVXMakeAdminRequest::QVXMakeAdminRequest(const QString &token, const QString &groupID, const QString &adminUsername,
                                         const QString &xmppDomain)
    : QVXNetworkTokenRequest(token), m_groupID(groupID), m_adminUsername(adminUsername), m_xmppDomain(xmppDomain)
{}

QVXMakeAdminRequest::~QVXMakeAdminRequest() = default;

QString QVXMakeAdminRequest::requestURL() const
{
    // formatPath fills each %@ in order: first the group id, then the user name; group "g1" and
    // user "ann" give "put/im/group/g1/member/ann".
    return tarnel::net::formatPath(QStringLiteral("put/im/group/%@/member/%@"), {m_groupID, m_adminUsername});
}

bool QVXMakeAdminRequest::validateResponse()
{
    // The base validation runs first, and a reply that is not an object fails before "success" is
    // read.
    if (!QVXNetworkTokenRequest::validateResponse() || !responseJSON().isObject())
        return false;
    return jsonTruth(responseJSON().toObject().value(QLatin1String("success")));
}

void QVXMakeAdminRequest::requestSuccessFilter()
{
    GroupActionSender *sender = GroupActionSender::installed();
    // With no sender installed, the admin change stays on the server but the room is never told;
    // this is only logged.
    if (!sender) {
        kQVXMakeAdminRequestLog.error("admin set in group {}, but nobody can send the update command", m_groupID);
        return;
    }
    // The room address is the group id, "@conference." and the domain; the command's last argument
    // is left empty.
    sender->sendCommandWithType(kUpdateGroupCommandType, m_groupID + QStringLiteral("@conference.") + m_xmppDomain,
                                QString());
}

} // namespace tarnel::chat
