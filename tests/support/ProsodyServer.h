#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace tarnel::test {

// A prosody server for the tests of one program: on a free loopback port, with a data folder of its own, a
// certificate of the test CA (TestCertificateAuthority::shared(); tests trust it with trust()), blocking and
// last activity, a group-chat component on "conference." + the domain, and our server-acknowledgement module
// (tests/support/prosody/mod_server_ack.lua: receipts from "serverAck@<domain>" for every message sent, with
// the "noack" and "lateack" recipients described there).
//
// Besides the main domain the server has "elsewhere.<domain>" (a second site with its own acknowledgements,
// covered by the certificate) and "mismatch.<domain>" (not covered: its certificate does not match).
//
// Start it once per test program (ProsodyEnvironment below), not per test.
class ProsodyServer
{
public:
    explicit ProsodyServer(QString domain = QStringLiteral("localhost"));
    ~ProsodyServer();
    ProsodyServer(const ProsodyServer &) = delete;
    ProsodyServer &operator=(const ProsodyServer &) = delete;

    // Whether prosody is installed.
    static bool isAvailable();

    // Starts the server and waits until it listens; false with the reason in *error otherwise.
    bool start(QString *error = nullptr);
    // Stops it (SIGTERM, then SIGKILL after a while) and waits until it is gone.
    void stop();
    bool restart(QString *error = nullptr);
    bool isRunning() const;
    // Listens on this port instead of a free one; only before the first start (a site whose clients derive
    // the chat port from its server identifier).
    void setPort(quint16 port) { m_port = port; }
    // The server's process, which leads a process group of its own (0 when not started).
    qint64 processId() const { return m_pid; }
    // The last start failed because another program listens on the port set with setPort.
    bool portTaken() const { return m_portTaken; }

    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return m_port; }
    QString domain() const { return m_domain; }
    QString mucDomain() const { return QStringLiteral("conference.") + m_domain; }
    QString otherDomain() const { return QStringLiteral("elsewhere.") + m_domain; }
    QString mismatchedDomain() const { return QStringLiteral("mismatch.") + m_domain; }
    QString logFile() const;

    // Creates (or replaces) an account; works while the server runs.
    void addUser(const QString &user, const QString &password, const QString &domain = QString());
    // A fresh account named prefix + a number that no other test of the program uses; the password is
    // "secret-" + the name.
    QString newUser(const QString &prefix = QStringLiteral("user"), const QString &domain = QString());
    static QString passwordOf(const QString &user) { return QStringLiteral("secret-") + user; }

    // The server of the running test program (started by ProsodyEnvironment).
    static ProsodyServer &shared();

private:
    bool writeConfiguration(QString *error);
    bool launch(QString *error);

    QString m_domain;
    quint16 m_port = 0;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    qint64 m_pid = 0;
    int m_counter = 0;
    bool m_configured = false;
    bool m_portTaken = false;
};

// Starts the shared server before the first test of the program and stops it after the last (once, however many
// of the program's test files register it):
//   static auto *const prosody = testing::AddGlobalTestEnvironment(new tarnel::test::ProsodyEnvironment);
// Without prosody installed every test of the program fails under `make test` and is skipped otherwise
// (TARNEL_REQUIRE_PEER).
class ProsodyEnvironment : public testing::Environment
{
public:
    void SetUp() override;
    void TearDown() override;
};

} // namespace tarnel::test
