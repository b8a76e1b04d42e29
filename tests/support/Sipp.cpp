#include "support/Sipp.h"

#include "support/TestKit.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QUdpSocket>

#include <algorithm>

namespace tarnel::test {
namespace {

QString sippBinary() { return QStandardPaths::findExecutable(QStringLiteral("sipp")); }

quint16 freePortOn(const QString &ip, bool tcp)
{
    if (tcp) {
        QTcpServer server;
        return server.listen(QHostAddress(ip), 0) ? server.serverPort() : 0;
    }
    QUdpSocket socket;
    return socket.bind(QHostAddress(ip), 0) ? socket.localPort() : 0;
}

bool isFree(const QString &ip, quint16 port, bool tcp)
{
    if (tcp) {
        QTcpServer server;
        return server.listen(QHostAddress(ip), port);
    }
    QUdpSocket socket;
    return socket.bind(QHostAddress(ip), port, QAbstractSocket::DontShareAddress);
}

// sipp binds four media ports from the one it is given (audio RTP and RTCP, video RTP and RTCP): a base whose
// next three ports are free too, or sipp exits at once when one of them is another program's.
quint16 freeMediaBaseOn(const QString &ip)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const quint16 base = freePortOn(ip, false);
        if (!base || base > 65532)
            continue;
        if (isFree(ip, quint16(base + 1), false) && isFree(ip, quint16(base + 2), false)
            && isFree(ip, quint16(base + 3), false))
            return base;
    }
    return 0;
}

} // namespace

Sipp::Sipp() = default;

Sipp::~Sipp()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        // own limit: a grace before the kill or the clean-up that follows; no test's pass waits on it
        m_process->waitForFinished(2000);
    }
}

bool Sipp::isAvailable() { return !sippBinary().isEmpty(); }

testing::AssertionResult Sipp::start(const QString &steps, const QString &transport, const QString &localIp,
                                     const QString &remote, int timeoutSeconds)
{
    const QString scenario = m_dir.filePath(QStringLiteral("scenario.xml"));
    QFile file(scenario);
    if (!m_dir.isValid() || !file.open(QIODevice::WriteOnly))
        return testing::AssertionFailure() << "sipp's scenario cannot be written to " << scenario.toStdString();
    file.write("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"test\">\n");
    file.write(steps.toUtf8());
    file.write("\n</scenario>\n");
    file.close();

    const bool tcp = transport.startsWith(QLatin1Char('t'));
    // A port found free can be taken by a parallel test program before sipp binds it; sipp then exits at once,
    // and another pair of ports is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_port = freePortOn(localIp, tcp);
        if (!m_port)
            return testing::AssertionFailure() << "no free port on " << localIp.toStdString();
        QStringList args{QStringLiteral("-sf"), scenario, QStringLiteral("-m"), QString::number(m_runs),
                         QStringLiteral("-i"), localIp, QStringLiteral("-p"), QString::number(m_port),
                         QStringLiteral("-t"), transport, QStringLiteral("-nostdin"), QStringLiteral("-timeout"),
                         QStringLiteral("%1s").arg(timeoutSeconds),
                         // Its media ports, out of the way of parallel test programs.
                         QStringLiteral("-mp"), QString::number(freeMediaBaseOn(localIp))};
        if (m_rate > 0)
            args << QStringLiteral("-r") << QString::number(m_rate) << QStringLiteral("-l")
                 << QString::number(std::max(m_rate * 10, 1));
        else
            args << QStringLiteral("-trace_msg") << QStringLiteral("-message_file") << m_dir.filePath("messages.log");
        // Why a run ended early (an unexpected message, a timeout, a socket error), which sipp does not print.
        args << QStringLiteral("-trace_err") << QStringLiteral("-error_file") << m_dir.filePath("errors.log");
        if (!remote.isEmpty())
            args << remote;
        m_process = std::make_unique<QProcess>();
        m_process->setWorkingDirectory(m_dir.path());
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->start(sippBinary(), args);
        if (!m_process->waitForStarted(tarnel::test::kStateWaitMs))
            return testing::AssertionFailure() << "sipp did not start: " << m_process->errorString().toStdString();
        if (!remote.isEmpty())
            return testing::AssertionSuccess();
        // A server must listen before the first request comes; a loaded machine may take a while to start it.
        const bool listening =
            waitUntil([&] { return !isFree(localIp, m_port, tcp) || m_process->state() == QProcess::NotRunning; });
        if (listening && m_process->state() != QProcess::NotRunning)
            return testing::AssertionSuccess();
        m_process->kill();
        // own limit: a grace before the kill or the clean-up that follows; no test's pass waits on it
        m_process->waitForFinished(2000);
    }
    return testing::AssertionFailure() << "sipp never listened on " << localIp.toStdString()
                                       << " (3 tries; the last printed: "
                                       << QString::fromUtf8(m_process->readAll()).right(1000).toStdString() << ')';
}

testing::AssertionResult Sipp::finish(int timeoutMs)
{
    if (!m_process)
        return testing::AssertionFailure() << "sipp was not started";
    // The SIP core on the other side runs on this thread's event loop.
    const bool ended = waitUntil([&] { return m_process->state() == QProcess::NotRunning; }, timeoutMs);
    if (!ended) {
        m_process->kill();
        // own limit: a grace before the kill or the clean-up that follows; no test's pass waits on it
        m_process->waitForFinished(2000);
    }
    m_output += QString::fromUtf8(m_process->readAll());
    QFile messages(m_dir.filePath(QStringLiteral("messages.log")));
    if (messages.open(QIODevice::ReadOnly))
        m_messages = QString::fromUtf8(messages.readAll());
    if (exitCode() == 0)
        return testing::AssertionSuccess();
    testing::AssertionResult failure = testing::AssertionFailure();
    if (!ended)
        failure << "sipp had not ended after " << timeoutMs << " ms and was killed";
    else
        failure << "sipp ended with exit code " << exitCode();
    return failure << "; it printed:\n"
                   << m_output.right(2000).toStdString() << "\nits errors:\n"
                   << errors().right(2000).toStdString();
}

QString Sipp::errors() const
{
    QFile file(m_dir.filePath(QStringLiteral("errors.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString Sipp::logSoFar()
{
    if (m_process)
        m_output += QString::fromUtf8(m_process->readAll());
    QFile messages(m_dir.filePath(QStringLiteral("messages.log")));
    if (messages.open(QIODevice::ReadOnly))
        m_messages = QString::fromUtf8(messages.readAll());
    const bool ended = m_process && m_process->state() == QProcess::NotRunning;
    return QStringLiteral("sipp %1; it printed:\n%2\nits errors:\n%3\nits messages:\n%4")
        .arg(ended ? QStringLiteral("ended with exit code %1").arg(exitCode()) : QStringLiteral("still runs"),
             m_output.right(3000), errors().right(3000), m_messages.right(12000));
}

int Sipp::exitCode() const
{
    if (!m_process || m_process->state() != QProcess::NotRunning || m_process->exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process->exitCode();
}

bool Sipp::send(const Request &request, QString *output)
{
    Sipp sipp;
    const QString steps = QStringLiteral("<send><![CDATA[\n") + request.text.trimmed()
        + QStringLiteral("\n]]></send>\n<pause milliseconds=\"200\"/>");
    if (!sipp.start(steps, QStringLiteral("u1"), request.localIp, request.target))
        return false;
    sipp.finish();
    if (output)
        *output = sipp.output();
    // 1: sent, but an answer came back that the scenario has no step for.
    return sipp.exitCode() == 0 || sipp.exitCode() == 1;
}

} // namespace tarnel::test
