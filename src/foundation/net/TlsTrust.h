#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

namespace tarnel::net {

// The settings key (standard store) of the "trusted CA file": a PEM (or DER) file of extra certificate
// authorities that the program trusts on top of the system's, for private sites and tests. Nothing in the
// program ever accepts a certificate that fails verification against these.
extern const QString kTrustedCAFileKey;

// The TLS client configuration every outgoing connection uses (REST, websockets, probes, XMPP, SIP over TLS):
// the system CAs, plus those of the trusted CA file when one is set, and peer verification on.
// Cheap to call per connection: the file is read again only when its path, size or time changes.
// Safe from any thread.
// *generation (when given) changes whenever the set of trusted CAs changes, so holders of pooled
// connections made under the old set know to drop them.
QSslConfiguration trustedSslConfiguration(quint64 *generation = nullptr);

// The certificates of the trusted CA file (empty when none is set or it cannot be read).
QList<QSslCertificate> trustedExtraCertificates();

// Reads the trusted CA file, and with it the system's CAs, on a worker thread now, so the first connection
// does not wait for them on the main thread (some 100 ms with a trusted CA file set). A connection made
// before the worker is done waits for it, as it would have read them itself.
void prepareTrustedCertificates();

} // namespace tarnel::net
