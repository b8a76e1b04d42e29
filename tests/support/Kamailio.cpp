/*
 * Runs a Kamailio SIP server for a test. start finds the binary and the module folder, then fills
 * a config template in a fresh temporary folder with free ports and, for TLS, a certificate and
 * tls.cfg. It launches the server in its own process group and polls until the ports accept TCP
 * connections. stop kills the whole group and forgets it. start stops any earlier run first, so
 * one object runs at most one server at a time.
 */
#include "support/Kamailio.h"

#include "support/PeerProcesses.h"
#include "support/TestCertificates.h"
#include "support/TestKit.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>

#include <signal.h>
#include <unistd.h>

namespace tarnel::test {

// The build's multiarch folder name, e.g. "aarch64-linux-gnu" (support/SourcePath.cpp).
QString libraryArchitecture();

namespace {

QString kamailioBinary()
{
    QString path = QStandardPaths::findExecutable(QStringLiteral("kamailio"));
    // /usr/sbin is searched explicitly as a fallback after PATH.
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(QStringLiteral("kamailio"), {QStringLiteral("/usr/sbin")});
    return path;
}

QStringList moduleDirCandidates()
{
    QStringList dirs;
    // Debian keeps them in the multiarch folder of the architecture the build is for.
    if (!libraryArchitecture().isEmpty())
        dirs << QStringLiteral("/usr/lib/%1/kamailio/modules").arg(libraryArchitecture());
    // Other layouts put the modules next to the library folder of the distribution.
    dirs << QStringLiteral("/usr/lib/kamailio/modules") << QStringLiteral("/usr/lib64/kamailio/modules");
    return dirs;
}

QString modulesDir()
{
    // tm.so marks a usable folder, and the first candidate holding it wins; an empty result makes
    // isAvailable false.
    for (const QString &dir : moduleDirCandidates())
        if (QFile::exists(dir + QStringLiteral("/tm.so")))
            return dir;
    return {};
}

// Only a TCP connect within 200 ms counts; UDP listening is never probed.
bool listens(const QString &host, quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(host, port);
    // own limit: one try of a probe its caller repeats until the state's own wait ends
    const bool ok = socket.waitForConnected(200);
    socket.abort();
    return ok;
}

} // namespace

Kamailio::Kamailio() = default;

Kamailio::~Kamailio() { stop(); }

bool Kamailio::isAvailable(bool tls)
{
    if (kamailioBinary().isEmpty() || modulesDir().isEmpty())
        return false;
    if (!tls)
        return true;
    // TLS also needs tls.so in the same module folder.
    return QFile::exists(modulesDir() + QStringLiteral("/tls.so"));
}

QString Kamailio::log() const
{
    // Empty before the first start. The file holds both standard output and standard error of the
    // server.
    if (!m_dir)
        return {};
    QFile f(m_dir->filePath(QStringLiteral("kamailio.log")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool Kamailio::writeCertificate()
{
    // Issued for m_options.tlsNames, so start must set m_options before calling this. An empty
    // PEM, a failed open or a short write all fail the start.
    const auto issued = TestCertificateAuthority::shared().issueServerCertificate(m_options.tlsNames);
    for (const auto &[name, pem] : {std::pair{QStringLiteral("cert.pem"), issued.certificate.toPem()},
                                    std::pair{QStringLiteral("key.pem"), issued.key.toPem()}}) {
        QFile f(m_dir->filePath(name));
        if (pem.isEmpty() || !f.open(QIODevice::WriteOnly) || f.write(pem) != pem.size())
            return false;
    }
    return true;
}

bool Kamailio::start() { return start(Options{}); }

bool Kamailio::start(const Options &options)
{
    // Replacing m_dir removes the previous run's folder.
    stop();
    m_options = options;
    m_dir = std::make_unique<QTemporaryDir>();
    QDir().mkpath(m_dir->filePath(QStringLiteral("run")));
    m_port = freePort();
    m_tlsPort = options.tls ? freePort() : 0;

    QString defines;
    QStringList listen;
    for (const QString &host : options.hosts) {
        // Each host listens on UDP and TCP on the same port, while TLS listens only on the first
        // host.
        listen << QStringLiteral("listen=udp:%1:%2").arg(host).arg(m_port)
               << QStringLiteral("listen=tcp:%1:%2").arg(host).arg(m_port);
    }
    QString tlsConfig;
    if (options.tls) {
        if (!writeCertificate())
            return false;
        defines = QStringLiteral("#!define WITH_TLS");
        listen << QStringLiteral("listen=tls:%1:%2").arg(options.hosts.value(0)).arg(m_tlsPort);
        tlsConfig = m_dir->filePath(QStringLiteral("tls.cfg"));
        QFile tls(tlsConfig);
        if (!tls.open(QIODevice::WriteOnly))
            return false;
        // Certificate verification is turned off on both the server and the client side.
        tls.write(QStringLiteral("[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\n"
                                 "require_certificate = no\nprivate_key = %1\ncertificate = %2\n\n"
                                 "[client:default]\nverify_certificate = no\nrequire_certificate = no\n")
                      .arg(m_dir->filePath(QStringLiteral("key.pem")), m_dir->filePath(QStringLiteral("cert.pem")))
                      .toUtf8());
    }

    QFile templ(sourcePath(QStringLiteral("support/kamailio/kamailio.cfg.in")));
    if (!templ.open(QIODevice::ReadOnly))
        return false;
    QString cfg = QString::fromUtf8(templ.readAll());
    // Each placeholder of the template is filled; @CHILDREN@ becomes 1 when inOrder is set and 2
    // otherwise.
    cfg.replace(QStringLiteral("@DEFINES@"), defines)
        .replace(QStringLiteral("@LISTEN@"), listen.join(QLatin1Char('\n')))
        .replace(QStringLiteral("@MPATH@"), modulesDir() + QLatin1Char('/'))
        .replace(QStringLiteral("@TLS_CONFIG@"), tlsConfig)
        .replace(QStringLiteral("@PASSWORD@"), options.password)
        .replace(QStringLiteral("@CHILDREN@"), QString::number(options.inOrder ? 1 : 2));
    const QString cfgPath = m_dir->filePath(QStringLiteral("kamailio.cfg"));
    QFile out(cfgPath);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write(cfg.toUtf8());
    out.close();

    m_process = std::make_unique<QProcess>();
    m_process->setStandardOutputFile(m_dir->filePath(QStringLiteral("kamailio.log")));
    // Standard output truncates the log and standard error appends to it, so both streams end up
    // in one file.
    m_process->setStandardErrorFile(m_dir->filePath(QStringLiteral("kamailio.log")), QIODevice::Append);
    // Its own process group, so that stop() (or the end of the test program) ends the workers with it.
    m_pid = PeerProcesses::start(*m_process, kamailioBinary(),
                                 {QStringLiteral("-DD"), QStringLiteral("-E"), QStringLiteral("-f"), cfgPath,
                                  QStringLiteral("-P"), m_dir->filePath(QStringLiteral("run/kamailio.pid")),
                                  QStringLiteral("-Y"), m_dir->filePath(QStringLiteral("run")), QStringLiteral("-m"),
                                  QString::number(m_options.sharedMemoryMb), QStringLiteral("-M"), QStringLiteral("8")});
    if (!m_process->waitForStarted(tarnel::test::kStateWaitMs))
        return false;
    QDeadlineTimer deadline(tarnel::test::kStateWaitMs);
    const QString host = options.hosts.value(0);
    // Polls every 20 ms. An exited process ends the wait with false, and readiness needs the SIP
    // port and, with TLS, the TLS port as well.
    while (!deadline.hasExpired()) {
        if (m_process->state() != QProcess::Running)
            return false;
        if (listens(host, m_port) && (!options.tls || listens(host, m_tlsPort)))
            return true;
        QThread::msleep(20);
    }
    return false;
}

void Kamailio::stop()
{
    if (!m_process)
        return;
    // The negative pid signals the whole process group.
    if (m_pid > 0)
        ::kill(-pid_t(m_pid), SIGKILL); // the workers too, even when the main process has already ended
    if (m_process->state() != QProcess::NotRunning)
        // own limit: a grace before the kill or the clean-up that follows; no test's pass waits on it
        m_process->waitForFinished(10000);
    // The group is forgotten after the kill and wait, and the process object is released after
    // that.
    PeerProcesses::forgetGroup(m_pid);
    m_pid = 0;
    m_process.reset();
}

} // namespace tarnel::test
