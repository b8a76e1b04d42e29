#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <initializer_list>

namespace tarnel::net {

// Percent-encodes an outside value (an identifier, a user name, a file id) so that it stays exactly one path
// segment: everything except the unreserved characters A–Z a–z 0–9 - . _ ~ is encoded as UTF-8 bytes, so no
// value can add or leave a segment or start a query. The values "", "." and ".." cannot be one segment
// (URL normalisation treats "%2E" as "." and servers collapse empty segments): they answer a null string.
QString encodePathSegment(const QString &value);

// Fills each "%@" of a REST path format with the next value, encoded as one segment, in a single pass (a
// value that itself contains "%@" or "%1" is never filled again). Answers a null string, and logs, when the
// number of values differs from the number of placeholders or a value cannot be a segment; a request whose
// path is null fails with QVXNetworkErrorBadURL without being sent.
//   formatPath("delete/im/group/%@/member/%@", {groupId, memberId})
QString formatPath(const QString &format, std::initializer_list<QString> values);
QString formatPath(const QString &format, const QStringList &values);

// The name=value pairs a parameter dictionary becomes on the wire, in key order. Strings go as they are,
// integers in decimal, doubles in their shortest form, booleans as "1"/"0", null as the empty text; lists
// and dictionaries nest in the bracket form PHP reads ("ids[]=1&ids[]=2", "a[b]=c").
QList<QPair<QString, QString>> flattenParameters(const QVariantMap &parameters);

// The pairs above as a query string or form body (application/x-www-form-urlencoded): names and values
// UTF-8 and percent-encoded except for the unreserved characters, so "+", "&", "=" and spaces survive.
QByteArray encodeParameters(const QVariantMap &parameters);

} // namespace tarnel::net
