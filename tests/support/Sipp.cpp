#include "support/Sipp.h"

#include "support/TestKit.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUdpSocket>

namespace tarnel::test {
namespace {

QString sippBinary() { return QStandardPaths::findExecutable(QStringLiteral("sipp")); }

quint16 freeUdpPort(const QString &ip)
{
    QUdpSocket socket;
    return socket.bind(QHostAddress(ip), 0) ? socket.localPort() : 0;
}

} // namespace

bool Sipp::isAvailable() { return !sippBinary().isEmpty(); }

bool Sipp::send(const Request &request, QString *output)
{
    QTemporaryDir dir;
    const QString scenario = dir.filePath(QStringLiteral("request.xml"));
    QFile file(scenario);
    if (!dir.isValid() || !file.open(QIODevice::WriteOnly))
        return false;
    file.write("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"one request\">\n<send><![CDATA[\n");
    file.write(request.text.trimmed().toUtf8());
    file.write("\n]]></send>\n<pause milliseconds=\"200\"/>\n</scenario>\n");
    file.close();

    const quint16 port = freeUdpPort(request.localIp);
    if (!port)
        return false;
    QProcess sipp;
    sipp.setWorkingDirectory(dir.path());
    sipp.setProcessChannelMode(QProcess::MergedChannels);
    sipp.start(sippBinary(), {QStringLiteral("-sf"), scenario, QStringLiteral("-m"), QStringLiteral("1"),
                              QStringLiteral("-i"), request.localIp, QStringLiteral("-p"), QString::number(port),
                              QStringLiteral("-t"), QStringLiteral("u1"), QStringLiteral("-nostdin"),
                              QStringLiteral("-timeout"), QStringLiteral("10s"), request.target});
    if (!sipp.waitForStarted(5000))
        return false;
    // The receiving core runs on this thread's event loop.
    waitUntil([&] { return sipp.state() == QProcess::NotRunning; }, 15000);
    if (sipp.state() != QProcess::NotRunning) {
        sipp.kill();
        sipp.waitForFinished(2000);
    }
    if (output)
        *output = QString::fromUtf8(sipp.readAll());
    // 0: answered as the scenario expects; 1: sent, but an answer came back that it does not expect (the
    // answer to a request relayed by a proxy comes to sipp, which has no step for it).
    return sipp.exitStatus() == QProcess::NormalExit && (sipp.exitCode() == 0 || sipp.exitCode() == 1);
}

} // namespace tarnel::test
