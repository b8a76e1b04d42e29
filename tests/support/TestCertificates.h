#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QStringList>

#include <memory>

namespace tarnel::test {

// A certificate authority made at test time (EC P-256, SHA-256, valid from an hour ago for two days), and
// the server certificates it issues. Nothing is read from or kept in the source tree.
class TestCertificateAuthority
{
public:
    // The process's CA, made on first use. Tests that need a second, unrelated CA make their own.
    static const TestCertificateAuthority &shared();
    explicit TestCertificateAuthority(const QString &commonName = QStringLiteral("Tarnel Test CA"));
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority &) = delete;
    TestCertificateAuthority &operator=(const TestCertificateAuthority &) = delete;

    QSslCertificate certificate() const { return m_cert; }
    QByteArray certificatePem() const { return m_cert.toPem(); }

    struct Issued {
        QSslCertificate certificate;
        QSslKey key;
    };
    // A server certificate for these names (DNS names and IP addresses both go into subjectAltName).
    Issued issueServerCertificate(const QStringList &names = {QStringLiteral("localhost"), QStringLiteral("127.0.0.1"),
                                                              QStringLiteral("::1")}) const;

    // A TLS server configuration presenting a certificate of this CA for the loopback names (made once per CA).
    QSslConfiguration serverConfiguration() const;

    // Writes the CA certificate as PEM into the test's TARNEL_HOME and makes it the "trusted CA file".
    QString trust() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
    QSslCertificate m_cert;
};

} // namespace tarnel::test
