/*
 * Builds the mute request's participants path, its one "mute" parameter and its acceptance check.
 * The path builder is static and takes the verb, so another request can build the same path.
 */
#include "pbx/QVXMuteUnmuteRequest.h"

#include "foundation/net/UrlEncoding.h"

namespace tarnel {

QString QVXMuteUnmuteRequest::participantsPath(const QString &verb, const QString &roomNumber, qint64 role,
                                               const QString &target)
{
    const QString format = verb + QStringLiteral("/conference/conference/room/%@/participants/");
    // A non-empty target wins over the role, which only picks "all" (role 1) or "users" when no
    // target is given.
    if (!target.isEmpty())
        return net::formatPath(format + QStringLiteral("%@"), {roomNumber, target});
    return net::formatPath(format + (role == 1 ? QStringLiteral("all") : QStringLiteral("users")), {roomNumber});
}

QString QVXMuteUnmuteRequest::requestURL() const
{
    return participantsPath(QStringLiteral("put"), m_roomNumber, m_role, m_target);
}

QVariantMap QVXMuteUnmuteRequest::requestParameters() const
{
    return {{QStringLiteral("mute"), m_mute ? QStringLiteral("1") : QStringLiteral("0")}};
}

bool QVXMuteUnmuteRequest::validateResponse()
{
    return QVXNetworkTokenRequest::validateResponse() && responseJSON().isObject();
}

} // namespace tarnel
