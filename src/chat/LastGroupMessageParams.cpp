/*
 * Rewrites each site's stored start record into the request's two keys, one output entry per input
 * key.
 */
#include "chat/LastGroupMessageParams.h"

namespace tarnel::chat {

QVariantMap convertLastGroupMessageMappingToRequestParams(const QVariantMap &mapping)
{
    QVariantMap params;
    for (auto it = mapping.cbegin(); it != mapping.cend(); ++it) {
        // A value that is not a map gives an empty record, so both keys come out as "".
        const QVariantMap record = it.value().toMap();
        const QString msgId = record.value(kLastMessageForFetchingMessageIdKey).toString();
        const QString start = record.value(kLastMessageForFetchingTimestampKey).toString();
        // Null texts become "", so each key is always sent with a string value.
        params.insert(it.key(),
                      QVariantMap{{QStringLiteral("msgId"), msgId.isNull() ? QStringLiteral("") : msgId},
                                  {QStringLiteral("starttime"), start.isNull() ? QStringLiteral("") : start}});
    }
    return params;
}

} // namespace tarnel::chat
