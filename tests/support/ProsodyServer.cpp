#include "support/ProsodyServer.h"

#include "support/PeerProcesses.h"
#include "support/TestCertificates.h"
#include "support/TestKit.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>

#include <unistd.h>

namespace tarnel::test {
namespace {

ProsodyServer *g_shared = nullptr;

// prosody's file names: every character other than a letter or a digit as %xx.
QString storageName(const QString &s)
{
    QString out;
    for (const QChar c : s) {
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')))
            out += c;
        else
            for (const char b : QString(c).toUtf8())
                out += QStringLiteral("%%1").arg(uchar(b), 2, 16, QLatin1Char('0'));
    }
    return out;
}

QString luaString(const QString &s)
{
    QString out = s;
    out.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
    out.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

bool writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions perms = {})
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        return false;
    if (perms)
        QFile::setPermissions(path, perms);
    return true;
}

bool listening(quint16 port)
{
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    // own limit: one try of a probe its caller repeats until the state's own wait ends
    const bool ok = s.waitForConnected(200);
    s.abort();
    return ok;
}

} // namespace

bool ProsodyServer::isAvailable() { return !QStandardPaths::findExecutable(QStringLiteral("prosody")).isEmpty(); }

ProsodyServer::ProsodyServer(QString domain) : m_domain(std::move(domain)) {}

ProsodyServer::~ProsodyServer()
{
    stop();
    if (g_shared == this)
        g_shared = nullptr;
}

QString ProsodyServer::logFile() const { return QDir(m_dir.path()).filePath(QStringLiteral("prosody.log")); }

bool ProsodyServer::writeConfiguration(QString *error)
{
    const QDir dir(m_dir.path());
    dir.mkpath(QStringLiteral("data"));
    dir.mkpath(QStringLiteral("certs"));
    const QString certPath = dir.filePath(QStringLiteral("certs/server.crt"));
    const QString keyPath = dir.filePath(QStringLiteral("certs/server.key"));
    const TestCertificateAuthority &ca = TestCertificateAuthority::shared();
    const auto issued = ca.issueServerCertificate(
        {m_domain, mucDomain(), otherDomain(), QStringLiteral("conference.") + otherDomain()});
    if (!writeFile(certPath, issued.certificate.toPem() + ca.certificatePem())
        || !writeFile(keyPath, issued.key.toPem(), QFile::ReadOwner | QFile::WriteOwner)) {
        if (error)
            *error = QStringLiteral("cannot write the certificate files");
        return false;
    }

    QString cfg;
    auto line = [&cfg](const QString &l) { cfg += l + QLatin1Char('\n'); };
    line(QStringLiteral("run_as_root = true"));
    line(QStringLiteral("data_path = %1").arg(luaString(dir.filePath(QStringLiteral("data")))));
    line(QStringLiteral("pidfile = %1").arg(luaString(dir.filePath(QStringLiteral("prosody.pid")))));
    line(QStringLiteral("plugin_paths = { %1 }").arg(luaString(sourcePath(QStringLiteral("support/prosody")))));
    line(QStringLiteral("admins = { }"));
    line(QStringLiteral("modules_enabled = { \"roster\"; \"saslauth\"; \"tls\"; \"disco\"; \"ping\"; \"posix\"; "
                        "\"blocklist\"; \"lastactivity\"; \"server_ack\"; }"));
    line(QStringLiteral("modules_disabled = { \"s2s\"; \"offline\"; }"));
    // The second loopback address stands in for a site's backup host in fail-over tests.
    line(QStringLiteral("interfaces = { \"127.0.0.1\"; \"127.0.0.2\" }"));
    // Small writes go out at once, as on a tuned chat server (the acknowledgement and the message that
    // follows it would otherwise wait on the client's delayed ACK).
    line(QStringLiteral("network_settings = { nagle = false }"));
    line(QStringLiteral("c2s_ports = { %1 }").arg(m_port));
    line(QStringLiteral("s2s_ports = { }"));
    line(QStringLiteral("c2s_direct_tls_ports = { }"));
    line(QStringLiteral("http_ports = { }"));
    line(QStringLiteral("https_ports = { }"));
    line(QStringLiteral("c2s_require_encryption = true"));
    // Messages of a megabyte and more reach the client, as a platform server lets them.
    line(QStringLiteral("c2s_stanza_size_limit = %1").arg(4 * 1024 * 1024));
    line(QStringLiteral("allow_registration = false"));
    line(QStringLiteral("authentication = \"internal_plain\""));
    line(QStringLiteral("storage = \"internal\""));
    line(QStringLiteral("log = { { levels = { min = \"info\" }, to = \"file\", filename = %1 }; }")
             .arg(luaString(logFile())));
    line(QStringLiteral("ssl = { key = %1; certificate = %2; }").arg(luaString(keyPath), luaString(certPath)));
    for (const QString &host : {m_domain, otherDomain(), mismatchedDomain()}) {
        line(QStringLiteral("VirtualHost %1").arg(luaString(host)));
        if (host == mismatchedDomain()) {
            // A certificate for another name, so a client that checks the name refuses this host.
            const auto other = ca.issueServerCertificate({QStringLiteral("unrelated.invalid")});
            const QString otherCert = dir.filePath(QStringLiteral("certs/mismatch.crt"));
            const QString otherKey = dir.filePath(QStringLiteral("certs/mismatch.key"));
            writeFile(otherCert, other.certificate.toPem() + ca.certificatePem());
            writeFile(otherKey, other.key.toPem(), QFile::ReadOwner | QFile::WriteOwner);
            line(QStringLiteral("  ssl = { key = %1; certificate = %2; }")
                     .arg(luaString(otherKey), luaString(otherCert)));
        }
    }
    for (const QString &host : {mucDomain(), QStringLiteral("conference.") + otherDomain()}) {
        line(QStringLiteral("Component %1 \"muc\"").arg(luaString(host)));
        line(QStringLiteral("  muc_room_locking = false"));
        line(QStringLiteral("  restrict_room_creation = false"));
    }
    if (!writeFile(dir.filePath(QStringLiteral("prosody.cfg.lua")), cfg.toUtf8())) {
        if (error)
            *error = QStringLiteral("cannot write the configuration");
        return false;
    }
    return true;
}

bool ProsodyServer::start(QString *error)
{
    if (isRunning())
        return true;
    if (!m_dir.isValid()) {
        if (error)
            *error = QStringLiteral("no temporary folder");
        return false;
    }
    // A free port found here may go to another program before prosody binds it; prosody then cannot listen,
    // and that program answers in its place. So a port chosen here is chosen again when that happens; a port
    // the caller set is the caller's to change (portTaken()).
    const bool choosePort = !m_configured && !m_port;
    for (int attempt = 0;; ++attempt) {
        if (!m_configured) {
            if (choosePort)
                m_port = freePort();
            if (!writeConfiguration(error))
                return false;
            m_configured = true;
        }
        if (launch(error))
            return true;
        if (!m_portTaken || !choosePort || attempt == 4)
            return false;
        m_configured = false;
    }
}

bool ProsodyServer::launch(QString *error)
{
    m_portTaken = false;
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setWorkingDirectory(m_dir.path());
    m_pid = PeerProcesses::start(*m_process, QStringLiteral("prosody"),
                                 {QStringLiteral("-F"), QStringLiteral("--config"),
                                  QDir(m_dir.path()).filePath(QStringLiteral("prosody.cfg.lua"))});
    if (!m_process->waitForStarted(tarnel::test::kStateWaitMs)) {
        if (error)
            *error = QStringLiteral("prosody did not start: ") + m_process->errorString();
        m_process.reset();
        return false;
    }
    // Generous: a loaded CI machine may take a while to start the Lua runtime.
    const QDeadlineTimer deadline(tarnel::test::kStateWaitMs);
    // Ready once the listening socket is prosody's own: another program's would take the connections.
    for (;;) {
        const auto listener = PeerProcesses::listenerOf(m_port, m_pid);
        if (listener == PeerProcesses::Listener::Process && listening(m_port))
            return true;
        m_portTaken = listener == PeerProcesses::Listener::Other;
        if (m_portTaken || m_process->state() == QProcess::NotRunning || deadline.hasExpired()) {
            if (error)
                *error = (m_portTaken ? QStringLiteral("port %1 is taken by another program: %2 (log: %3)")
                                      : QStringLiteral("prosody is not listening on %1: %2 (log: %3)"))
                             .arg(m_port)
                             .arg(QString::fromUtf8(m_process->readAll()), logFile());
            stop();
            return false;
        }
        QThread::msleep(20);
    }
}

void ProsodyServer::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        // own limit: a grace before the kill or the clean-up that follows; no test's pass waits on it
        if (!m_process->waitForFinished(15000)) {
            m_process->kill();
            // own limit: a grace before the kill or the clean-up that follows; no test's pass waits on it
            m_process->waitForFinished(5000);
        }
    }
    PeerProcesses::forgetGroup(m_pid);
    m_pid = 0;
    m_process.reset();
}

bool ProsodyServer::restart(QString *error)
{
    stop();
    return start(error);
}

bool ProsodyServer::isRunning() const { return m_process && m_process->state() == QProcess::Running; }

void ProsodyServer::addUser(const QString &user, const QString &password, const QString &domain)
{
    const QString host = domain.isEmpty() ? m_domain : domain;
    const QDir dir(QDir(m_dir.path()).filePath(QStringLiteral("data/%1/accounts").arg(storageName(host))));
    dir.mkpath(QStringLiteral("."));
    const QString body = QStringLiteral("return {\n\t[\"password\"] = %1;\n};\n").arg(luaString(password));
    writeFile(dir.filePath(storageName(user) + QStringLiteral(".dat")), body.toUtf8());
}

QString ProsodyServer::newUser(const QString &prefix, const QString &domain)
{
    const QString user = QStringLiteral("%1%2").arg(prefix).arg(++m_counter);
    addUser(user, passwordOf(user), domain);
    return user;
}

ProsodyServer &ProsodyServer::shared()
{
    if (!g_shared)
        throw std::logic_error("no prosody: register tarnel::test::ProsodyEnvironment in the test program");
    return *g_shared;
}

void ProsodyEnvironment::SetUp()
{
    TARNEL_REQUIRE_PEER(ProsodyServer::isAvailable(), "prosody");
    // Each test file of a program that needs the server registers this environment: one server serves them.
    if (g_shared)
        return;
    g_shared = new ProsodyServer;
    QString error;
    if (!g_shared->start(&error))
        FAIL() << "prosody: " << error.toStdString();
}

void ProsodyEnvironment::TearDown()
{
    delete g_shared;
    g_shared = nullptr;
}

} // namespace tarnel::test
