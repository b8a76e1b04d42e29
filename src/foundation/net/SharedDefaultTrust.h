#pragma once

#include <QByteArray>

struct ssl_ctx_st;

namespace tarnel::net {

// OpenSSL's default trust store (the system's CA file and folder) with the trusted CA file's certificates
// (TlsTrust.h), loaded once for the program. OpenSSL loads
// it again for every context that asks for the default paths, decoding every certificate of the system's file:
// 20-30 ms each time, on the main thread where libstrophe makes the XMPP connection's TLS context at STARTTLS.
// The program's SSL_CTX_set_default_verify_paths (src/app) hands the call to setDefaultVerifyPaths(): inside a
// SharedDefaultTrustScope, on its thread, a context gets the store loaded once instead, when it is ready; any
// other call loads the default paths as OpenSSL does.

// Loads the shared store: the default paths and the trusted CA file's certificates as they are now. Once; later
// calls do nothing. On the calling thread (prepareSharedDefaultTrust() on the thread pool).
void loadSharedDefaultTrust();
void prepareSharedDefaultTrust();

// The trusted CA file's certificates as PEM, one after the other: what the shared store was loaded with, and
// what a connection that adds them to its context's store writes for it.
QByteArray trustedExtraPem();

// While alive, this thread's contexts that ask for the default paths share the loaded store, when it was
// loaded with the same extra certificates (`extraPem`, trustedExtraPem()'s form) as the context then adds to
// its store itself: it only adds what the store already holds. Another set, or `enabled` false: a store of
// the context's own.
class SharedDefaultTrustScope
{
public:
    explicit SharedDefaultTrustScope(bool enabled, QByteArray extraPem = {});
    ~SharedDefaultTrustScope();
    SharedDefaultTrustScope(const SharedDefaultTrustScope &) = delete;
    SharedDefaultTrustScope &operator=(const SharedDefaultTrustScope &) = delete;

private:
    bool m_previous;
    QByteArray m_previousPem;
};

// SSL_CTX_set_default_verify_paths as the program answers it (see above). OpenSSL's answer: 1 on success.
int setDefaultVerifyPaths(ssl_ctx_st *ctx);

// The shared store once loaded, else null (for tests).
void *sharedDefaultTrustStore();

} // namespace tarnel::net
