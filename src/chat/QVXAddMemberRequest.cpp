/*
 * Adds a contact to a group on the server and, once the server has confirmed it, invites that
 * contact into the group's room over XMPP. requestURL and requestParameters build the POST,
 * validateResponse judges the reply, and requestSuccessFilter hands the invitation to the
 * installed GroupActionSender.
 */
#include "chat/QVXAddMemberRequest.h"

#include "chat/ChatRequestJson.h"
#include "chat/GroupActionSender.h"
#include "chat/JidHelpers.h"
#include "foundation/Log.h"
#include "foundation/net/UrlEncoding.h"

#include <QJsonObject>

namespace tarnel::chat {

using namespace tarnel::chat;
using namespace tarnel::chatstore;

namespace {
const tarnel::Logger kQVXAddMemberRequestLog("QVXAddMemberRequest");
}

QVXAddMemberRequest::QVXAddMemberRequest(const QString &token, QVContactPtr contactToAdd,
                                         QVGroupConversationPtr addToGroup)
    : QVXNetworkTokenRequest(token), m_contactToAdd(std::move(contactToAdd)), m_addToGroup(std::move(addToGroup))
{}

QVXAddMemberRequest::~QVXAddMemberRequest() = default;

QString QVXAddMemberRequest::requestURL() const
{
    // A null group puts an empty id into the path rather than dereferencing it.
    return tarnel::net::formatPath(QStringLiteral("post/im/group/%@/member"),
                                   {m_addToGroup ? m_addToGroup->groupId() : QString()});
}

QVariantMap QVXAddMemberRequest::requestParameters() const
{
    // Without a contact the request carries no parameters at all, not even an empty username.
    if (!m_contactToAdd)
        return {};
    // For example, user id "alice" with server "example" becomes "alice@example"; an empty server
    // name leaves the bare id.
    QString username = m_contactToAdd->userId();
    const QString server = m_contactToAdd->inServerName();
    if (!server.isEmpty())
        username += QLatin1Char('@') + server;
    return {{QStringLiteral("username"), username}};
}

bool QVXAddMemberRequest::validateResponse()
{
    if (!QVXNetworkTokenRequest::validateResponse() || !responseJSON().isObject())
        return false;
    // A reply that is not a JSON object, or whose "success" jsonTruth does not accept, fails even
    // after the base check passed.
    return jsonTruth(responseJSON().toObject().value(QLatin1String("success")));
}

void QVXAddMemberRequest::requestSuccessFilter()
{
    GroupActionSender *sender = GroupActionSender::installed();
    // If any of the three is missing, the server-side addition stands but no invitation goes out;
    // the lapse is only logged.
    if (!sender || !m_contactToAdd || !m_addToGroup) {
        kQVXAddMemberRequestLog.error("member added to group {}, but nobody can send the invitation",
                                      m_addToGroup ? m_addToGroup->groupId() : QString());
        return;
    }
    // The invitation goes to the room's bare JID built from the group.
    sender->xmppInviteContacts({m_contactToAdd}, jidWithGroup(*m_addToGroup).bare(), false);
}

} // namespace tarnel::chat
