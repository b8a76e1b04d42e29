#pragma once

#include "account/QVXNetworkTokenRequest.h"

namespace tarnel {

// Invites a number or a whole recipient group into a room: POST
// "post/conference/conference/room/<room>/participants" (the room number one encoded segment) with "muted"
// "1"/"0", "joinAs" (MMParticipant::joinRoleText), "inviteGroup" with the group id when one is given or else
// "number", and "joinOption" (MMParticipant::joinOptionText). Accepted when the body is a JSON object.
class QVXInviteParticipantRequest : public QVXNetworkTokenRequest
{
public:
    QVXInviteParticipantRequest(const QString &token, const QString &recipientGroupId, const QString &participantNumber,
                                const QString &roomNumber, bool muted, qint64 role, qint64 joinOption)
        : QVXNetworkTokenRequest(token), m_recipientGroupId(recipientGroupId), m_participantNumber(participantNumber),
          m_roomNumber(roomNumber), m_muted(muted), m_role(role), m_joinOption(joinOption)
    {}

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypePOST; }
    QVariantMap requestParameters() const override;
    bool validateResponse() override;

    const QString &recipientGroupId() const { return m_recipientGroupId; }
    const QString &participantNumber() const { return m_participantNumber; }
    const QString &roomNumber() const { return m_roomNumber; }
    bool muted() const { return m_muted; }
    qint64 role() const { return m_role; }
    qint64 joinOption() const { return m_joinOption; }

private:
    QString m_recipientGroupId;
    QString m_participantNumber;
    QString m_roomNumber;
    bool m_muted = false;
    qint64 m_role = 0;
    qint64 m_joinOption = 0;
};

} // namespace tarnel
