#pragma once

#include "account/QVXNetworkTokenRequest.h"

namespace tarnel {

// Mutes or unmutes callers of a room: POST "put/conference/conference/room/<room>/participants/<target>" with
// "mute" "1" or "0". The target is one participant's identifier; without one it is "all" for role 1 and
// "users" (everyone but the administrators) for any other role. The room number and the identifier are one
// encoded path segment each.
class QVXMuteUnmuteRequest : public QVXNetworkTokenRequest
{
public:
    QVXMuteUnmuteRequest(const QString &token, const QString &roomNumber, qint64 role, bool mute, const QString &target)
        : QVXNetworkTokenRequest(token), m_roomNumber(roomNumber), m_role(role), m_mute(mute), m_target(target)
    {}

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypePOST; }
    QVariantMap requestParameters() const override;
    bool validateResponse() override;

    const QString &roomNumber() const { return m_roomNumber; }
    qint64 role() const { return m_role; }
    bool mute() const { return m_mute; }
    const QString &target() const { return m_target; }

    // The participants path of a room with a target as above; shared with the kick request.
    static QString participantsPath(const QString &verb, const QString &roomNumber, qint64 role, const QString &target);

private:
    QString m_roomNumber;
    qint64 m_role = 0;
    bool m_mute = false;
    QString m_target;
};

} // namespace tarnel
