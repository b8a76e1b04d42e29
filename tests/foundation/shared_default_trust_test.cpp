// The system's trust store loaded once: a TLS context that asks for the default paths inside a sharing scope
// takes that one store; outside it, in a scope made disabled, or in one whose connection adds other extra
// certificates than the store holds, it loads a store of its own, as OpenSSL does.
#include "foundation/net/SharedDefaultTrust.h"
#include "support/TestKit.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

int storedObjects(X509_STORE *store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

} // namespace

TEST(SharedDefaultTrust, ContextsInAScopeShareTheStoreLoadedOnceAndOthersLoadTheirOwn)
{
    net::prepareSharedDefaultTrust();
    net::prepareSharedDefaultTrust(); // once only
    ASSERT_EVENTUALLY(net::sharedDefaultTrustStore() != nullptr, true);
    auto *shared = static_cast<X509_STORE *>(net::sharedDefaultTrustStore());

    SSL_CTX *first = SSL_CTX_new(TLS_client_method());
    SSL_CTX *second = SSL_CTX_new(TLS_client_method());
    SSL_CTX *outside = SSL_CTX_new(TLS_client_method());
    SSL_CTX *disabled = SSL_CTX_new(TLS_client_method());
    SSL_CTX *otherExtra = SSL_CTX_new(TLS_client_method());
    ASSERT_TRUE(net::trustedExtraPem().isEmpty()) << "no trusted CA file in the tests' settings";
    {
        net::SharedDefaultTrustScope scope(true);
        EXPECT_EQ(net::setDefaultVerifyPaths(first), 1);
        EXPECT_EQ(net::setDefaultVerifyPaths(second), 1);
        {
            net::SharedDefaultTrustScope own(false);
            EXPECT_EQ(net::setDefaultVerifyPaths(disabled), 1);
        }
        {
            net::SharedDefaultTrustScope other(true, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
            EXPECT_EQ(net::setDefaultVerifyPaths(otherExtra), 1);
        }
    }
    EXPECT_EQ(net::setDefaultVerifyPaths(outside), 1);

    EXPECT_EQ(SSL_CTX_get_cert_store(first), shared);
    EXPECT_EQ(SSL_CTX_get_cert_store(second), shared);
    EXPECT_NE(SSL_CTX_get_cert_store(outside), shared);
    EXPECT_NE(SSL_CTX_get_cert_store(disabled), shared);
    EXPECT_NE(SSL_CTX_get_cert_store(otherExtra), shared);
    // The shared store holds what a context's own default load holds.
    EXPECT_EQ(storedObjects(shared), storedObjects(SSL_CTX_get_cert_store(outside)));

    // A context going away leaves the store to the others.
    SSL_CTX_free(first);
    EXPECT_EQ(SSL_CTX_get_cert_store(second), shared);
    EXPECT_EQ(storedObjects(shared), storedObjects(SSL_CTX_get_cert_store(outside)));
    SSL_CTX_free(second);
    SSL_CTX_free(outside);
    SSL_CTX_free(disabled);
    SSL_CTX_free(otherExtra);
    EXPECT_EQ(net::sharedDefaultTrustStore(), shared);
}
