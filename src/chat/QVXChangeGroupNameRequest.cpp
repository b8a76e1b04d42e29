/*
 * Builds the token-authenticated POST that renames one group. The group id goes into the URL and
 * only the new name goes into the body. A reply is accepted only when the base check passes and
 * the reply is a dictionary whose "success" reads as true.
 */
#include "chat/QVXChangeGroupNameRequest.h"

#include "chat/ChatRequestJson.h"
#include "foundation/net/UrlEncoding.h"

#include <QJsonObject>

namespace tarnel::chat {

QVXChangeGroupNameRequest::QVXChangeGroupNameRequest(const QString &token, const QString &groupID,
                                                     const QString &groupName)
    : QVXNetworkTokenRequest(token), m_groupID(groupID), m_groupName(groupName)
{}

QVXChangeGroupNameRequest::~QVXChangeGroupNameRequest() = default;

QString QVXChangeGroupNameRequest::requestURL() const
{
    return tarnel::net::formatPath(QStringLiteral("put/im/group/%@/"), {m_groupID});
}

QVariantMap QVXChangeGroupNameRequest::requestParameters() const { return {{QStringLiteral("name"), m_groupName}}; }

bool QVXChangeGroupNameRequest::validateResponse()
{
    if (!QVXNetworkTokenRequest::validateResponse() || !responseJSON().isObject())
        return false;
    return jsonTruth(responseJSON().toObject().value(QLatin1String("success")));
}

} // namespace tarnel::chat
