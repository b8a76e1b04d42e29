#include "foundation/net/SharedDefaultTrust.h"

#include "foundation/HandOver.h"
#include "foundation/Log.h"
#include "foundation/net/TlsTrust.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace tarnel::net {

namespace {

const Logger kSharedDefaultTrustLog("SharedDefaultTrust");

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
        X509_STORE *store = X509_STORE_new();
        if (!store || X509_STORE_set_default_paths(store) != 1) {
            kSharedDefaultTrustLog.warn("the system's trust store could not be loaded ahead; each context loads it");
            X509_STORE_free(store);
            return;
        }
        const QList<QSslCertificate> extra = trustedExtraCertificates();
        QByteArray pem;
        for (const QSslCertificate &c : extra) {
            const QByteArray der = c.toDer();
            const auto *bytes = reinterpret_cast<const unsigned char *>(der.constData());
            X509 *x509 = d2i_X509(nullptr, &bytes, der.size());
            const bool added = x509 && X509_STORE_add_cert(store, x509) == 1;
            X509_free(x509);
            if (!added) {
                kSharedDefaultTrustLog.warn("a trusted CA could not be added ahead; each context loads the store");
                X509_STORE_free(store);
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
    if (t_sharing)
        if (X509_STORE *store = g_store.load(std::memory_order_acquire); store && g_storePem == t_sharingPem) {
            SSL_CTX_set1_cert_store(ctx, store); // the context holds a reference of its own
            return 1;
        }
    // What OpenSSL's own SSL_CTX_set_default_verify_paths does for a context of the default library context
    // (the program's own stands in for it, so it cannot be called from here).
    return X509_STORE_set_default_paths(SSL_CTX_get_cert_store(ctx));
}

void *sharedDefaultTrustStore() { return g_store.load(std::memory_order_acquire); }

} // namespace tarnel::net
