#pragma once

#include "support/TestKit.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

class QProcess;

namespace tarnel::test {

// sipp (package sip-tester) for tests that need SIP no SIP core would write or do: forged headers, a sender of
// the test's choosing, answers held back or sent out of order. Scenario steps use sipp's keywords ([branch],
// [call_id], [last_Via:], [len], ...); lines end in CRLF on the wire.
class Sipp
{
public:
    struct Request {
        QString text;
        QString target;                                // host:port it is sent to
        QString localIp = QStringLiteral("127.0.0.1"); // the address it is sent from
    };

    Sipp();
    ~Sipp();
    Sipp(const Sipp &) = delete;
    Sipp &operator=(const Sipp &) = delete;

    static bool isAvailable();

    // Runs the scenario this many times, at most this many new runs a second, in place of once (before
    // start()); what it sends and receives is then not traced (messages() stays empty).
    void setLoad(int runs, int runsPerSecond)
    {
        m_runs = runs;
        m_rate = runsPerSecond;
    }

    // Runs the scenario (the steps inside <scenario>) once, in the background, on a free port of the address
    // over the transport ("u1" UDP, "t1" TCP); remote is host:port for a client scenario, empty for a server
    // that waits for its first request. sipp ends itself after timeoutSeconds whatever its scenario waits for:
    // a scenario that runs longer, or waits long for its first request, needs more.
    // A failure says what went wrong.
    testing::AssertionResult start(const QString &steps, const QString &transport = QStringLiteral("u1"),
                                   const QString &localIp = QStringLiteral("127.0.0.1"),
                                   const QString &remote = QString(), int timeoutSeconds = 20);
    quint16 port() const { return m_port; }
    // Runs the event loop until sipp has ended (killed after timeoutMs); a success when it went through the
    // scenario as written, else a failure that says how it ended and what it printed.
    testing::AssertionResult finish(int timeoutMs = kStateWaitMs);
    // Exit code: 0 the scenario went as written, 1 some step failed or an unexpected message came.
    int exitCode() const;
    QString output() const { return m_output; }
    // Every message sipp sent and received, as on the wire.
    QString messages() const { return m_messages; }
    // What sipp has printed, and the messages it has sent and received, up to now (running or ended): for a
    // failure before finish().
    QString logSoFar();
    // What sipp logged as going wrong (unexpected messages, timeouts), up to now.
    QString errors() const;

    // Sends one request and ends; true when it was sent. The answer is not awaited (it goes wherever the
    // request's Via says, and sipp has no step for an answer that comes back through a proxy).
    static bool send(const Request &request, QString *output = nullptr);

private:
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    int m_runs = 1;
    int m_rate = 0;
    QString m_output;
    QString m_messages;
};

} // namespace tarnel::test
