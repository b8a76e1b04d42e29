/*
 * Request that invites either one number or a whole recipient group into a room. The room goes
 * into the path; mute flag, role and join option go into the body as text.
 */
#include "pbx/QVXInviteParticipantRequest.h"

#include "foundation/net/UrlEncoding.h"
#include "pbx/MMConference.h"

namespace tarnel {

QString QVXInviteParticipantRequest::requestURL() const
{
    return net::formatPath(QStringLiteral("post/conference/conference/room/%@/participants"), {m_roomNumber});
}

QVariantMap QVXInviteParticipantRequest::requestParameters() const
{
    // Role and join option integers become texts through MMParticipant, so their meanings stay
    // defined there.
    QVariantMap parameters{{QStringLiteral("muted"), m_muted ? QStringLiteral("1") : QStringLiteral("0")},
                           {QStringLiteral("joinAs"), MMParticipant::joinRoleText(m_role)},
                           {QStringLiteral("joinOption"), MMParticipant::joinOptionText(m_joinOption)}};
    // A group id wins: "number" is then not sent at all, while without a group "number" is sent
    // even when empty.
    if (!m_recipientGroupId.isEmpty())
        parameters.insert(QStringLiteral("inviteGroup"), m_recipientGroupId);
    else
        parameters.insert(QStringLiteral("number"), m_participantNumber);
    return parameters;
}

bool QVXInviteParticipantRequest::validateResponse()
{
    return QVXNetworkTokenRequest::validateResponse() && responseJSON().isObject();
}

} // namespace tarnel
