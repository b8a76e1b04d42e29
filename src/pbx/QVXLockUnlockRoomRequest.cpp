/*
 * Builds the lock request's path, its one "lock" parameter and its acceptance check on top of the
 * token request's own check.
 */
#include "pbx/QVXLockUnlockRoomRequest.h"

#include "foundation/net/UrlEncoding.h"

namespace tarnel {

QString QVXLockUnlockRoomRequest::requestURL() const
{
    return net::formatPath(QStringLiteral("put/conference/conference/room/%@"), {m_roomNumber});
}

QVariantMap QVXLockUnlockRoomRequest::requestParameters() const
{
    // The flag is sent as the text "1" or "0", not as a JSON boolean.
    return {{QStringLiteral("lock"), m_lock ? QStringLiteral("1") : QStringLiteral("0")}};
}

bool QVXLockUnlockRoomRequest::validateResponse()
{
    return QVXNetworkTokenRequest::validateResponse() && responseJSON().isObject();
}

} // namespace tarnel
