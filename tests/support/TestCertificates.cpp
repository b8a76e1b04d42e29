/*
 * Makes a certificate authority for tests with OpenSSL and issues server certificates signed by
 * it, converting each result to Qt's certificate and key types through PEM. The helpers create a
 * P-256 key, build and sign a certificate, and write certificates and keys as PEM; any failed step
 * throws std::runtime_error. TestCertificateAuthority keeps its own key and certificate in Impl,
 * builds its server TLS configuration once under a mutex, and can write its certificate to a file
 * and record that file's path as the trusted-CA setting.
 */
#include "support/TestCertificates.h"

#include "foundation/UserDefaults.h"
#include "foundation/net/TlsTrust.h"
#include "support/TestKit.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QMutex>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tarnel::test {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509 *c) const { X509_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Every failure is raised as an exception, with the failed step named after a fixed prefix.
void check(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

Pkey newKey()
{
    Pkey key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EC key generation");
    return key;
}

// The context names both the issuer and the subject, so "hash" can compute the subject key
// identifier from the certificate's public key and "keyid" can copy the issuer's.
void addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the local extension is freed right after.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert newCertificate(EVP_PKEY *key, const QString &commonName, X509 *issuer, EVP_PKEY *issuerKey, bool isCa,
                    const QString &subjectAltName)
{
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Version numbers count from zero: 2 means an X.509 v3 certificate, which the extensions below
    // require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 128-bit serial a positive ASN.1 integer.
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from an hour before now until two days after, which tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
    // The public key is set before the extensions, because the subject key identifier is computed
    // from it.
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    const QByteArray cn = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Tarnel Tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.constData()), -1,
                               -1, 0);
    // Without an issuer the certificate is self-signed: it names itself as issuer and is signed
    // with its own key.
    X509 *signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (isCa) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
        // The authority key identifier needs the issuer's subject key identifier, which every CA
        // certificate made here carries.
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
        addExtension(cert.get(), signer, NID_subject_alt_name, subjectAltName.toLatin1().constData());
    }
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return cert;
}

QByteArray certPem(X509 *cert)
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // QByteArray copies the bytes, so the BIO can be freed on the next line.
    QByteArray out(data, int(n));
    BIO_free(bio);
    return out;
}

QByteArray keyPem(EVP_PKEY *key)
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    QByteArray out(data, int(n));
    BIO_free(bio);
    return out;
}

} // namespace

// The fields are mutable so that the const serverConfiguration() can build its configuration once
// and cache it.
struct TestCertificateAuthority::Impl {
    Pkey key;
    Cert cert;
    mutable QMutex mutex;
    mutable bool haveServer = false;
    mutable QSslConfiguration server;
};

const TestCertificateAuthority &TestCertificateAuthority::shared()
{
    // Never destroyed: at exit its OpenSSL objects would be freed after OpenSSL's own clean-up, which runs
    // first whenever anything initialised OpenSSL after this authority was made.
    static const TestCertificateAuthority *const ca = new TestCertificateAuthority;
    return *ca;
}

TestCertificateAuthority::TestCertificateAuthority(const QString &commonName) : d(std::make_unique<Impl>())
{
    d->key = newKey();
    d->cert = newCertificate(d->key.get(), commonName, nullptr, nullptr, true, QString());
    m_cert = QSslCertificate(certPem(d->cert.get()), QSsl::Pem);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

TestCertificateAuthority::Issued TestCertificateAuthority::issueServerCertificate(const QStringList &names) const
{
    QStringList alt;
    for (const QString &n : names)
        alt << (QHostAddress(n).isNull() ? QStringLiteral("DNS:") : QStringLiteral("IP:")) + n;
    Pkey key = newKey();
    // The common name is the first name given, or "localhost" when the list is empty.
    Cert cert = newCertificate(key.get(), names.value(0, QStringLiteral("localhost")), d->cert.get(), d->key.get(),
                               false, alt.join(QLatin1Char(',')));
    return Issued{QSslCertificate(certPem(cert.get()), QSsl::Pem), QSslKey(keyPem(key.get()), QSsl::Ec)};
}

QSslConfiguration TestCertificateAuthority::serverConfiguration() const
{
    // The mutex makes the first caller issue the certificate; every later caller gets the same
    // cached configuration.
    QMutexLocker lock(&d->mutex);
    if (!d->haveServer) {
        const Issued issued = issueServerCertificate();
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        // The chain sends the server certificate first and the CA after it.
        conf.setLocalCertificateChain({issued.certificate, m_cert});
        conf.setPrivateKey(issued.key);
        conf.setPeerVerifyMode(QSslSocket::VerifyNone); // clients are not asked for certificates
        d->server = conf;
        d->haveServer = true;
    }
    return d->server;
}

QString TestCertificateAuthority::trust() const
{
    // The first 12 hex digits of the certificate's digest name the file, so each authority gets a
    // file of its own.
    const QString path = QDir(home()).filePath(
        QStringLiteral("test-ca-%1.pem").arg(QString::fromLatin1(m_cert.digest().toHex().left(12))));
    QFile f(path);
    // If the file cannot be opened, nothing is written, yet its path is still recorded and
    // returned.
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(certificatePem());
    f.close();
    // The path is stored under the trusted-CA key in the defaults.
    StandardDefaults().setString(tarnel::net::kTrustedCAFileKey, path);
    return path;
}

} // namespace tarnel::test
