/*
 * Turns the three size-limit settings of the standard store into byte counts, each falling back to
 * its compiled default when the stored value is zero or below.
 */
#include "foundation/net/SizeLimits.h"

#include "foundation/UserDefaults.h"

#include <algorithm>

namespace tarnel::net {

const QString kLargestRestReplyKey = QStringLiteral("largest REST reply");
const QString kLargestPanelMessageKey = QStringLiteral("largest panel message");
const QString kLargestAccountReplyKey = QStringLiteral("largest account reply");

namespace {

qint64 sizeLimitOr(const QString &key, qint64 fallback)
{
    const qint64 value = StandardDefaults().integer(key);
    return value > 0 ? value : fallback;
}

} // namespace

qint64 largestRestReply() { return sizeLimitOr(kLargestRestReplyKey, kLargestRestReplyDefault); }

qint64 largestAccountReply()
{
    // The account limit never falls below the REST limit: a stored 1 MB account limit with no REST
    // setting answers the 32 MB REST default.
    return std::max(sizeLimitOr(kLargestAccountReplyKey, kLargestAccountReplyDefault), largestRestReply());
}

qint64 largestPanelMessage() { return sizeLimitOr(kLargestPanelMessageKey, kLargestPanelMessageDefault); }

} // namespace tarnel::net
