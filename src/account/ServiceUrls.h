#pragma once

#include <QString>
#include <QUrl>

namespace tarnel {

// The addresses of the platform's services are built from parts, never by joining text, so a host or an
// identifier that came from the server can only ever be a host or one piece of a path.

// The one host rule of every service address (the REST base, the probes, the panel server, the servers a
// sign-in reply names): a DNS name of letters, digits and hyphens, an internationalised name in its Unicode or
// its ASCII ("xn--") form, an IPv4 address, or an IPv6 address with or without its brackets. Nothing that
// could bring a user, a port, a path, a query or a fragment of its own, no empty label (a trailing dot), and no
// name of digits and dots alone that is no IPv4 address ("10.0.0.300" is a typo, not a host).
// Answers the host as a URL carries it: lower case, an internationalised name in its ASCII form, an IPv6
// address without brackets; a null string when `host` is no host.
QString serviceHost(const QString &host);
inline bool isServiceHost(const QString &host) { return !serviceHost(host).isNull(); }

// Server identifiers come from the login reply and end up inside URLs: only plain tokens ([A-Za-z0-9._-]) are
// accepted, so an identifier can never add a user part, a path or a query, or point somewhere else.
bool isPlainServerIdentifier(const QString &id);

// scheme://host:port/path from parts; invalid when the host fails serviceHost().
QUrl makeServiceUrl(const QString &scheme, const QString &host, int port, const QString &path = QString());

// Valid, with a host and a port.
bool isUsableServiceUrl(const QUrl &url);

} // namespace tarnel
