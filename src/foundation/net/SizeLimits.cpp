#include "foundation/net/SizeLimits.h"

#include "foundation/UserDefaults.h"

namespace tarnel::net {

const QString kLargestRestReplyKey = QStringLiteral("largest REST reply");
const QString kLargestPanelMessageKey = QStringLiteral("largest panel message");

namespace {

qint64 settingOr(const QString &key, qint64 fallback)
{
    const qint64 value = StandardDefaults().integer(key);
    return value > 0 ? value : fallback;
}

} // namespace

qint64 largestRestReply() { return settingOr(kLargestRestReplyKey, kLargestRestReplyDefault); }

qint64 largestPanelMessage() { return settingOr(kLargestPanelMessageKey, kLargestPanelMessageDefault); }

} // namespace tarnel::net
