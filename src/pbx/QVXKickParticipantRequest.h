#pragma once

#include "account/QVXNetworkTokenRequest.h"

namespace tarnel {

// Removes callers from a room: POST "delete/conference/conference/room/<room>/participants/<target>" without
// parameters; the target as for QVXMuteUnmuteRequest ("all" for role 1, "users" otherwise, when no identifier
// is given). The room number and the identifier are one encoded path segment each.
class QVXKickParticipantRequest : public QVXNetworkTokenRequest
{
public:
    QVXKickParticipantRequest(const QString &token, const QString &roomNumber, qint64 role, const QString &identifier)
        : QVXNetworkTokenRequest(token), m_roomNumber(roomNumber), m_role(role), m_identifier(identifier)
    {}

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypePOST; }
    bool validateResponse() override;

    const QString &roomNumber() const { return m_roomNumber; }
    qint64 role() const { return m_role; }
    const QString &identifier() const { return m_identifier; }

private:
    QString m_roomNumber;
    qint64 m_role = 0;
    QString m_identifier;
};

} // namespace tarnel
