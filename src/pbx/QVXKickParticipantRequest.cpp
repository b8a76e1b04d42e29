/*
 * Request that removes participants from a room, sharing QVXMuteUnmuteRequest's path builder with
 * the verb "delete".
 */
#include "pbx/QVXKickParticipantRequest.h"

#include "pbx/QVXMuteUnmuteRequest.h"

namespace tarnel {

QString QVXKickParticipantRequest::requestURL() const
{
    // Reusing participantsPath keeps the room, role and identifier target the same as for muting.
    return QVXMuteUnmuteRequest::participantsPath(QStringLiteral("delete"), m_roomNumber, m_role, m_identifier);
}

bool QVXKickParticipantRequest::validateResponse()
{
    return QVXNetworkTokenRequest::validateResponse() && responseJSON().isObject();
}

} // namespace tarnel
