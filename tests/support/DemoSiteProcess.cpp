/*
 * Starts the demo site executable beside the test programs with the test password and a settings
 * home apart from the test's, then waits until it writes a JSON description into the test's home;
 * that description becomes info. stop() asks the site to end and judges how it ended, while the
 * destructor ends a site still running, first asking and then killing. trustItsCA writes the CA
 * certificate held in info into the test's home and names it in the client's settings, so it needs
 * a start that succeeded.
 */
#include "support/DemoSiteProcess.h"

#include "support/TestKit.h"

#include "foundation/UserDefaults.h"
#include "foundation/net/TlsTrust.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcessEnvironment>

namespace tarnel::test {

bool DemoSiteProcess::start(QString *why, const QStringList &extraArguments, const QString &siteHome)
{
    const QString program =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("support/site/tarnel_demo_site"));
    // The state file appearing is the only sign of readiness, and it lives in the test's home.
    m_state = QDir(home()).filePath(QStringLiteral("demo-site.json"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARNEL_DEMO_PASSWORD"), kPassword);
    // The site's own settings (it writes none without --configure-client) stay apart from the test's.
    env.insert(QStringLiteral("TARNEL_HOME"),
               siteHome.isEmpty() ? QDir(home()).filePath(QStringLiteral("site-home")) : siteHome);
    m_process.setProcessEnvironment(env);
    // The site's standard error goes straight to this process's, while standard output is kept for
    // output() and for the failure message below.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Panel port 0 leaves the choice of port to the site; the ports it took are read back from the
    // state file.
    m_process.start(program, QStringList{QStringLiteral("--state-file"), m_state, QStringLiteral("--panel-port"),
                                         QStringLiteral("0")}
                                 + extraArguments);
    if (!m_process.waitForStarted(tarnel::test::kStateWaitMs)) {
        *why = program + QStringLiteral(": ") + m_process.errorString();
        return false;
    }
    // Waits up to 90 s for the file or for the process to end; the second existence check catches
    // a site that ended without writing it.
    if (!waitUntil([&] { return QFile::exists(m_state) || m_process.state() == QProcess::NotRunning; }, 90000)
        || !QFile::exists(m_state)) {
        // How it ended, when it did: under a loaded run the site has ended without a word (a signal, or an exit
        // whose reason went to a log nobody kept).
        const QString ended = m_process.state() != QProcess::NotRunning ? QStringLiteral("still running")
            : m_process.exitStatus() == QProcess::CrashExit ? QStringLiteral("ended by a signal")
                                                              : QStringLiteral("exited with %1").arg(m_process.exitCode());
        *why = QStringLiteral("the site did not get ready (%1): ").arg(ended)
            + QString::fromUtf8(m_process.readAllStandardOutput());
        return false;
    }
    // A file that is not a JSON object gives an empty object, so start answers false even though
    // the site is running.
    info = QJsonDocument::fromJson(fileBytes(m_state)).object();
    return !info.isEmpty();
}

DemoSiteProcess::~DemoSiteProcess()
{
    // Nothing to do when the site never started or has already ended.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        // own limit: a grace before the kill or the clean-up that follows; no test's pass waits on it
        if (!m_process.waitForFinished(20000))
            m_process.kill();
    }
}

QString DemoSiteProcess::output() { return QString::fromUtf8(m_process.readAllStandardOutput()); }

testing::AssertionResult DemoSiteProcess::stop()
{
    m_process.terminate();
    if (!m_process.waitForFinished(tarnel::test::kStateWaitMs))
        return testing::AssertionFailure()
            << "the site had not ended " << tarnel::test::kStateWaitMs << " ms after it was asked to stop";
    // A crash is reported before the exit code is looked at, as the code says nothing after a
    // crash.
    if (m_process.exitStatus() != QProcess::NormalExit)
        return testing::AssertionFailure() << "the site crashed while it stopped";
    if (m_process.exitCode() != 0)
        return testing::AssertionFailure() << "the site ended with exit code " << m_process.exitCode();
    return testing::AssertionSuccess();
}

bool DemoSiteProcess::trustItsCA()
{
    const QString ca = QDir(home()).filePath(QStringLiteral("demo-site-ca.pem"));
    QFile file(ca);
    // A negative byte count from write is a failed write.
    if (!file.open(QIODevice::WriteOnly) || file.write(info.value("caCertificate").toString().toLatin1()) < 0)
        return false;
    file.close();
    // The setting is changed only after the file has been written and closed.
    StandardDefaults().setString(net::kTrustedCAFileKey, ca);
    return true;
}

} // namespace tarnel::test
