#pragma once

#include <QString>
#include <QUrl>

namespace tarnel {

// The addresses of the platform's services are built from parts, never by joining text, so a host or an
// identifier that came from the server can only ever be a host or one piece of a path.

// Server identifiers come from the login reply and end up inside URLs: only plain tokens ([A-Za-z0-9._-]) are
// accepted, so an identifier can never add a user part, a path or a query, or point somewhere else.
bool isPlainServerIdentifier(const QString &id);

// scheme://host:port/path from parts; invalid when the host is not a host name or address.
QUrl makeServiceUrl(const QString &scheme, const QString &host, int port, const QString &path = QString());

// Valid, with a host and a port.
bool isUsableServiceUrl(const QUrl &url);

} // namespace tarnel
