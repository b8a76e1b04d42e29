#include "foundation/net/SharedDefaultTrust.h"

#include "foundation/HandOver.h"
#include "foundation/Log.h"

#include <openssl/opensslv.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <mutex>
#include <string>

#include <dlfcn.h>

namespace tarnel::net {

namespace {

const Logger kSharedDefaultTrustLog("SharedDefaultTrust");

std::atomic<X509_STORE *> g_store{nullptr};
std::once_flag g_prepared;
thread_local bool t_sharing = false;

using SetDefaultPaths = int (*)(ssl_ctx_st *);
using SetStore = void (*)(ssl_ctx_st *, X509_STORE *);

// libssl's own functions. libssl is open by the time a context exists; the foundation does not link it (the
// program's first window needs no TLS), so they are found in the loaded library, past the program's stand-in.
struct LibSsl {
    SetDefaultPaths setDefaultPaths = nullptr;
    SetStore setStore = nullptr;
};

const LibSsl &libSsl()
{
    static const LibSsl found = [] {
        LibSsl ssl;
        const std::string soname = "libssl.so." + std::to_string(OPENSSL_VERSION_MAJOR);
        if (void *handle = dlopen(soname.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
            ssl.setDefaultPaths = reinterpret_cast<SetDefaultPaths>(dlsym(handle, "SSL_CTX_set_default_verify_paths"));
            ssl.setStore = reinterpret_cast<SetStore>(dlsym(handle, "SSL_CTX_set1_cert_store"));
            dlclose(handle); // it stays open: this only let go of the reference NOLOAD took
        }
        if (!ssl.setDefaultPaths)
            kSharedDefaultTrustLog.error("{} is not loaded: no default trust store for a TLS context", soname);
        return ssl;
    }();
    return found;
}

} // namespace

void prepareSharedDefaultTrust()
{
    std::call_once(g_prepared, [] {
        runOnThreadPool([] {
            X509_STORE *store = X509_STORE_new();
            if (!store || X509_STORE_set_default_paths(store) != 1) {
                kSharedDefaultTrustLog.warn("the system's trust store could not be loaded ahead; each context loads it");
                X509_STORE_free(store);
                return;
            }
            g_store.store(store, std::memory_order_release);
        });
    });
}

SharedDefaultTrustScope::SharedDefaultTrustScope(bool enabled) : m_previous(t_sharing) { t_sharing = enabled; }

SharedDefaultTrustScope::~SharedDefaultTrustScope() { t_sharing = m_previous; }

int setDefaultVerifyPaths(ssl_ctx_st *ctx)
{
    const LibSsl &ssl = libSsl();
    if (t_sharing && ssl.setStore)
        if (X509_STORE *store = g_store.load(std::memory_order_acquire)) {
            ssl.setStore(ctx, store); // the context holds a reference of its own
            return 1;
        }
    return ssl.setDefaultPaths ? ssl.setDefaultPaths(ctx) : 0;
}

void *sharedDefaultTrustStore() { return g_store.load(std::memory_order_acquire); }

} // namespace tarnel::net
