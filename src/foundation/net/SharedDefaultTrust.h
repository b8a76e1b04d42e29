#pragma once

struct ssl_ctx_st;

namespace tarnel::net {

// OpenSSL's default trust store (the system's CA file and folder), loaded once for the program. OpenSSL loads
// it again for every context that asks for the default paths, decoding every certificate of the system's file:
// 20-30 ms each time, on the main thread where libstrophe makes the XMPP connection's TLS context at STARTTLS.
// The program's SSL_CTX_set_default_verify_paths (src/app) hands the call to setDefaultVerifyPaths(): inside a
// SharedDefaultTrustScope, on its thread, a context gets the store loaded once instead, when it is ready; any
// other call loads the default paths as OpenSSL does.

// Starts loading the shared store on the thread pool (once; later calls do nothing).
void prepareSharedDefaultTrust();

// While alive (and `enabled`), this thread's contexts that ask for the default paths share the loaded store.
// Only for contexts whose store nothing adds to afterwards: a context that also loads certificates of its own
// (a trusted CA file) must have a store of its own, so such a scope is made disabled.
class SharedDefaultTrustScope
{
public:
    explicit SharedDefaultTrustScope(bool enabled);
    ~SharedDefaultTrustScope();
    SharedDefaultTrustScope(const SharedDefaultTrustScope &) = delete;
    SharedDefaultTrustScope &operator=(const SharedDefaultTrustScope &) = delete;

private:
    bool m_previous;
};

// SSL_CTX_set_default_verify_paths as the program answers it (see above). OpenSSL's answer: 1 on success.
int setDefaultVerifyPaths(ssl_ctx_st *ctx);

// The shared store once loaded, else null (for tests).
void *sharedDefaultTrustStore();

} // namespace tarnel::net
