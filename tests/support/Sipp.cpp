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

} // namespace

Sipp::Sipp() = default;

Sipp::~Sipp()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(2000);
    }
}

bool Sipp::isAvailable() { return !sippBinary().isEmpty(); }

bool Sipp::start(const QString &steps, const QString &transport, const QString &localIp, const QString &remote,
                 int timeoutSeconds)
{
    const QString scenario = m_dir.filePath(QStringLiteral("scenario.xml"));
    QFile file(scenario);
    if (!m_dir.isValid() || !file.open(QIODevice::WriteOnly))
        return false;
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
            return false;
        QStringList args{QStringLiteral("-sf"), scenario, QStringLiteral("-m"), QString::number(m_runs),
                         QStringLiteral("-i"), localIp, QStringLiteral("-p"), QString::number(m_port),
                         QStringLiteral("-t"), transport, QStringLiteral("-nostdin"), QStringLiteral("-timeout"),
                         QStringLiteral("%1s").arg(timeoutSeconds),
                         // Its media port, out of the way of parallel test programs.
                         QStringLiteral("-mp"), QString::number(freePortOn(localIp, false))};
        if (m_rate > 0)
            args << QStringLiteral("-r") << QString::number(m_rate) << QStringLiteral("-l")
                 << QString::number(std::max(m_rate * 10, 1));
        else
            args << QStringLiteral("-trace_msg") << QStringLiteral("-message_file") << m_dir.filePath("messages.log");
        if (!remote.isEmpty())
            args << remote;
        m_process = std::make_unique<QProcess>();
        m_process->setWorkingDirectory(m_dir.path());
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->start(sippBinary(), args);
        if (!m_process->waitForStarted(10000))
            return false;
        if (!remote.isEmpty())
            return true;
        // A server must listen before the first request comes; a loaded machine may take a while to start it.
        const bool listening = waitUntil(
            [&] { return !isFree(localIp, m_port, tcp) || m_process->state() == QProcess::NotRunning; }, 20000);
        if (listening && m_process->state() != QProcess::NotRunning)
            return true;
        m_process->kill();
        m_process->waitForFinished(2000);
    }
    return false;
}

bool Sipp::finish(int timeoutMs)
{
    if (!m_process)
        return false;
    // The SIP core on the other side runs on this thread's event loop.
    waitUntil([&] { return m_process->state() == QProcess::NotRunning; }, timeoutMs);
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(2000);
    }
    m_output = QString::fromUtf8(m_process->readAll());
    QFile messages(m_dir.filePath(QStringLiteral("messages.log")));
    if (messages.open(QIODevice::ReadOnly))
        m_messages = QString::fromUtf8(messages.readAll());
    return exitCode() == 0;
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
    sipp.finish(15000);
    if (output)
        *output = sipp.output();
    // 1: sent, but an answer came back that the scenario has no step for.
    return sipp.exitCode() == 0 || sipp.exitCode() == 1;
}

} // namespace tarnel::test
