#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

#include <functional>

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

// Main thread. While prepareTrustedCertificates()' worker is still reading, `then` is called once it is done (at
// a later turn of the main thread's event loop, and only while `context` lives) and this answers true; otherwise
// it answers false and calls nothing: the configuration is at hand. A connection made early in the start (the
// session's first requests) so waits for the worker without holding the main thread on the cache's lock.
bool whenTrustedCertificatesPrepared(QObject *context, std::function<void()> then);

} // namespace tarnel::net
