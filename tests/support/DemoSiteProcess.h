#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace tarnel::test {

// The demo site program (tests/support/site/, what `make demo` starts) run as its own process, as the demo
// runs it, but with the panel server on a free port, so a demo running on the same machine does not stand in
// the way. Found beside the test programs (support/site/tarnel_demo_site); the demo account's password is
// kPassword. Stopped (and every peer it started with it) when this goes.
class DemoSiteProcess
{
public:
    static inline const QString kPassword = QStringLiteral("demo-site-test-pw");

    DemoSiteProcess() = default;
    ~DemoSiteProcess();
    DemoSiteProcess(const DemoSiteProcess &) = delete;
    DemoSiteProcess &operator=(const DemoSiteProcess &) = delete;

    // Starts it and waits until it has written its description; false with the reason in *why. siteHome: the
    // home the site runs with (the program's, with --configure-client); by default one of its own in the test's
    // home.
    bool start(QString *why, const QStringList &extraArguments = {}, const QString &siteHome = QString());
    // Asks it to stop; a success when it ended cleanly within 20 s, else a failure that says how it ended.
    testing::AssertionResult stop();
    QString output();
    QString statePath() const { return m_state; }
    // The site's process (to signal it, as the stall bench asks for a burst with SIGUSR1).
    qint64 processId() const { return m_process.processId(); }
    // The client trusts the site's CA as the demo home does: written to the test's home and named as its
    // "trusted CA file". False when the file could not be written.
    bool trustItsCA();

    // What the site wrote of itself once ready (address, ports, extension, CA; no password).
    QJsonObject info;

private:
    QProcess m_process;
    QString m_state;
};

} // namespace tarnel::test
