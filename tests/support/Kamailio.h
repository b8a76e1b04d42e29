#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class QProcess;

namespace tarnel::test {

// A kamailio registrar and proxy on loopback for the SIP tests, started by the test itself on free ports
// with a configuration generated into its own temporary folder from tests/support/kamailio/kamailio.cfg.in.
// Every user shares one password. With tls on, it also listens for TLS on the first host with a certificate
// for tlsNames issued by TestCertificateAuthority::shared() (trust it with that CA's trust()).
class Kamailio
{
public:
    struct Options {
        QStringList hosts{QStringLiteral("127.0.0.1")}; // every one listens on port() (UDP and TCP)
        QString password = QStringLiteral("Kx7-pw-q93T");
        bool tls = false;
        QStringList tlsNames{QStringLiteral("localhost"), QStringLiteral("127.0.0.1")};
        int sharedMemoryMb = 32; // a stream of thousands of requests a second needs more
        // One UDP worker, so a sender's requests go on in the order they came. With two, a request may overtake
        // the one sent just before it (a call's INFO its ACK, which the callee then refuses with 491).
        bool inOrder = false;
    };

    Kamailio();
    ~Kamailio();
    Kamailio(const Kamailio &) = delete;
    Kamailio &operator=(const Kamailio &) = delete;

    // Whether kamailio (and, for TLS, its tls module) are installed.
    static bool isAvailable(bool tls = false);

    // Starts it and waits until it listens; false (with the reason in log()) when it does not come up.
    bool start(const Options &options);
    bool start();
    // Ends it and its worker processes.
    void stop();

    // The main process, which leads a process group of its own with the workers (0 when not started).
    qint64 processId() const { return m_pid; }
    quint16 port() const { return m_port; }
    quint16 tlsPort() const { return m_tlsPort; }
    QString password() const { return m_options.password; }
    QString log() const;

private:
    bool writeCertificate();

    Options m_options;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    qint64 m_pid = 0;
    quint16 m_port = 0;
    quint16 m_tlsPort = 0;
};

} // namespace tarnel::test
