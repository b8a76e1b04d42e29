#include "foundation/net/SharedDefaultTrust.h"

#include "foundation/HandOver.h"
#include "foundation/Log.h"
#include "foundation/net/TlsTrust.h"

#include <openssl/opensslv.h>
#include <openssl/types.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <mutex>
#include <utility>

#include <dlfcn.h>

namespace tarnel::net {

namespace {

const Logger kSharedDefaultTrustLog("SharedDefaultTrust");

// The OpenSSL functions used here, found in the loaded libraries at run time: the foundation depends on neither
// library (the first window needs no TLS; see CryptoLibrary.cpp), and the look-ups are made on the worker, so
// the main thread never waits for the dynamic loader's lock here.
struct OpenSsl {
    X509_STORE *(*storeNew)() = nullptr;
    int (*storeSetDefaultPaths)(X509_STORE *) = nullptr;
    void (*storeFree)(X509_STORE *) = nullptr;
    int (*storeAddCert)(X509_STORE *, X509 *) = nullptr;
    X509 *(*d2iX509)(X509 **, const unsigned char **, long) = nullptr;
    void (*x509Free)(X509 *) = nullptr;
    void (*ctxSetStore)(SSL_CTX *, X509_STORE *) = nullptr;
    X509_STORE *(*ctxStore)(const SSL_CTX *) = nullptr;
};

#define TARNEL_SSL_TEXT(x) #x
#define TARNEL_SSL_SONAME(name, version) "lib" name ".so." TARNEL_SSL_TEXT(version)

template<typename F> void find(void *library, const char *name, F *function)
{
    *function = library ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
}

// Opens (or finds open) libcrypto and libssl and looks the functions up. Null when one is missing.
const OpenSsl *lookUpOpenSsl()
{
    static OpenSsl ssl;
    void *crypto = dlopen(TARNEL_SSL_SONAME("crypto", OPENSSL_VERSION_MAJOR), RTLD_LAZY);
    void *tls = dlopen(TARNEL_SSL_SONAME("ssl", OPENSSL_VERSION_MAJOR), RTLD_LAZY);
    find(crypto, "X509_STORE_new", &ssl.storeNew);
    find(crypto, "X509_STORE_set_default_paths", &ssl.storeSetDefaultPaths);
    find(crypto, "X509_STORE_free", &ssl.storeFree);
    find(crypto, "X509_STORE_add_cert", &ssl.storeAddCert);
    find(crypto, "d2i_X509", &ssl.d2iX509);
    find(crypto, "X509_free", &ssl.x509Free);
    find(tls, "SSL_CTX_set1_cert_store", &ssl.ctxSetStore);
    find(tls, "SSL_CTX_get_cert_store", &ssl.ctxStore);
    const bool all = ssl.storeNew && ssl.storeSetDefaultPaths && ssl.storeFree && ssl.storeAddCert && ssl.d2iX509
        && ssl.x509Free && ssl.ctxSetStore && ssl.ctxStore;
    if (!all)
        kSharedDefaultTrustLog.error("OpenSSL's trust-store functions cannot be found");
    return all ? &ssl : nullptr; // the libraries stay open: the functions are used for the program's life
}

std::atomic<const OpenSsl *> g_openSsl{nullptr};
std::once_flag g_lookedUp;

const OpenSsl *openSsl()
{
    std::call_once(g_lookedUp, [] { g_openSsl.store(lookUpOpenSsl(), std::memory_order_release); });
    return g_openSsl.load(std::memory_order_acquire);
}

std::atomic<X509_STORE *> g_store{nullptr};
QByteArray g_storePem; // the extra certificates in g_store; written before g_store is published
std::once_flag g_loaded;
std::once_flag g_prepared;
thread_local bool t_sharing = false;
thread_local QByteArray t_sharingPem;

} // namespace

QByteArray trustedExtraPem()
{
    QByteArray pem;
    for (const QSslCertificate &c : trustedExtraCertificates())
        pem += c.toPem();
    return pem;
}

void loadSharedDefaultTrust()
{
    std::call_once(g_loaded, [] {
        const OpenSsl *ssl = openSsl();
        if (!ssl)
            return;
        X509_STORE *store = ssl->storeNew();
        if (!store || ssl->storeSetDefaultPaths(store) != 1) {
            kSharedDefaultTrustLog.warn("the system's trust store could not be loaded ahead; each context loads it");
            if (store)
                ssl->storeFree(store);
            return;
        }
        QByteArray pem;
        for (const QSslCertificate &c : trustedExtraCertificates()) {
            const QByteArray der = c.toDer();
            const auto *bytes = reinterpret_cast<const unsigned char *>(der.constData());
            X509 *x509 = ssl->d2iX509(nullptr, &bytes, der.size());
            const bool added = x509 && ssl->storeAddCert(store, x509) == 1;
            if (x509)
                ssl->x509Free(x509);
            if (!added) {
                kSharedDefaultTrustLog.warn("a trusted CA could not be added ahead; each context loads the store");
                ssl->storeFree(store);
                return;
            }
            pem += c.toPem();
        }
        g_storePem = pem;
        g_store.store(store, std::memory_order_release);
    });
}

void prepareSharedDefaultTrust()
{
    std::call_once(g_prepared, [] { runOnThreadPool([] { loadSharedDefaultTrust(); }); });
}

SharedDefaultTrustScope::SharedDefaultTrustScope(bool enabled, QByteArray extraPem)
    : m_previous(t_sharing), m_previousPem(std::exchange(t_sharingPem, std::move(extraPem)))
{
    t_sharing = enabled;
}

SharedDefaultTrustScope::~SharedDefaultTrustScope()
{
    t_sharing = m_previous;
    t_sharingPem = std::move(m_previousPem);
}

int setDefaultVerifyPaths(ssl_ctx_st *ctx)
{
    // Found by the worker that loaded the store; looked up here only when a context comes first.
    const OpenSsl *ssl = openSsl();
    if (!ssl)
        return 0;
    if (t_sharing)
        if (X509_STORE *store = g_store.load(std::memory_order_acquire); store && g_storePem == t_sharingPem) {
            ssl->ctxSetStore(ctx, store); // the context holds a reference of its own
            return 1;
        }
    // What OpenSSL's own SSL_CTX_set_default_verify_paths does for a context of the default library context
    // (the program's own stands in for it, so it cannot be called from here).
    return ssl->storeSetDefaultPaths(ssl->ctxStore(ctx));
}

void *sharedDefaultTrustStore() { return g_store.load(std::memory_order_acquire); }

} // namespace tarnel::net
