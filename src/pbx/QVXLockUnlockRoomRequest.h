#pragma once

#include "account/QVXNetworkTokenRequest.h"

namespace tarnel {

// Locks or unlocks a room: POST "put/conference/conference/room/<room>" with "lock" "1" or "0"; the room number
// is one encoded path segment. Accepted when the body is a JSON object.
class QVXLockUnlockRoomRequest : public QVXNetworkTokenRequest
{
public:
    QVXLockUnlockRoomRequest(const QString &token, const QString &roomNumber, bool lock)
        : QVXNetworkTokenRequest(token), m_roomNumber(roomNumber), m_lock(lock)
    {}

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypePOST; }
    QVariantMap requestParameters() const override;
    bool validateResponse() override;

    const QString &roomNumber() const { return m_roomNumber; }
    bool lock() const { return m_lock; }

private:
    QString m_roomNumber;
    bool m_lock = false;
};

} // namespace tarnel
