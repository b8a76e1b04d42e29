#pragma once

#include <QString>
#include <QVariantMap>

// The per-site start points of the group unread request ("serverMapping"): from which message on each
// linked site should send what the store does not hold yet.
namespace tarnel::chat {

inline const QString kLastMessageForFetchingMessageIdKey =
    QStringLiteral("com.corvanta.key.last.message.for.fetching.message.id");
inline const QString kLastMessageForFetchingTimestampKey =
    QStringLiteral("com.corvanta.key.last.message.for.fetching.timestamp");

// server name -> {the two keys above} becomes server name -> {"msgId", "starttime"}; every site of the
// input is in the output with both keys, "" for what its record lacks.
QVariantMap convertLastGroupMessageMappingToRequestParams(const QVariantMap &lastGroupMessageMapping);

} // namespace tarnel::chat
