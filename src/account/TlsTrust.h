#pragma once

#include <QSslConfiguration>
#include <QString>

namespace tarnel {

// Certificates of the platform's servers are always verified: against the system's CAs, plus the CAs of an
// optional PEM file for private sites (and for tests). Nothing here ever accepts a certificate that does not
// verify.
namespace tlstrust {

// The standard-domain setting naming the extra PEM file of trusted CAs; empty or absent means system CAs only.
extern const char *const kTrustedCaFileKey;

// The TLS configuration every connection to the platform's servers uses.
QSslConfiguration serverConfiguration();

} // namespace tlstrust
} // namespace tarnel
