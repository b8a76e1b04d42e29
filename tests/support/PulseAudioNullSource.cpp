/*
 * Runs a private pulseaudio server for one test. start launches it with its runtime, home and
 * config folders inside a temporary folder, and loads a null sink, a null source and a Unix socket
 * at <folder>/native. It then waits for that socket file and points this process at it through
 * PULSE_SERVER. stop undoes the environment change, ends the server and drops the process object.
 * The destructor calls stop, so a started object cleans up when it goes out of scope.
 */
#include "support/PulseAudioNullSource.h"

#include "support/PeerProcesses.h"
#include "support/TestKit.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

namespace tarnel::test {

PulseAudioNullSource::PulseAudioNullSource() = default;

PulseAudioNullSource::~PulseAudioNullSource() { stop(); }

bool PulseAudioNullSource::isAvailable()
{
    return !QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty();
}

QString PulseAudioNullSource::serverAddress() const
{
    return QStringLiteral("unix:") + m_dir.path() + QStringLiteral("/native");
}

bool PulseAudioNullSource::start(QString *error)
{
    // A second start while a process object exists returns true without launching another, even if
    // that process has since exited.
    if (m_process)
        return true;
    // Only the owner may read, write or enter the folder that will hold the socket and the
    // server's cookie and state.
    QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Its runtime files, cookie and state stay in the test's own folder.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
    env.insert(QStringLiteral("HOME"), m_dir.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.path());
    // This removes the variable from the child's environment only; this process's own PULSE_SERVER
    // is changed after the socket appears.
    env.remove(QStringLiteral("PULSE_SERVER"));
    m_process->setProcessEnvironment(env);
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_pid = PeerProcesses::start(
        *m_process, QStringLiteral("pulseaudio"),
        {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
         QStringLiteral("--use-pid-file=no"), QStringLiteral("--disallow-exit"), QStringLiteral("--log-level=error"),
         QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1 socket=") + m_dir.path()
             + QStringLiteral("/native"),
         QStringLiteral("--load=module-null-sink sink_name=") + sinkName(),
         // Programs skip sinks' monitors when they list microphones: the microphone is a source of its own.
         QStringLiteral("--load=module-null-source rate=44100 channels=2 source_name=") + sourceName()
             + QStringLiteral(" description=") + sourceName(),
         QStringLiteral("--load=module-always-sink")});
    if (!m_process->waitForStarted(tarnel::test::kStateWaitMs)) {
        if (error)
            *error = QStringLiteral("pulseaudio did not start: ") + m_process->errorString();
        m_process.reset();
        return false;
    }
    // This wait has a budget of its own, so start can take up to twice kStateWaitMs in all.
    const QDeadlineTimer deadline(tarnel::test::kStateWaitMs);
    while (!QFile::exists(m_dir.path() + QStringLiteral("/native"))) {
        // A server that exits early ends the wait at once rather than at the deadline, and stop
        // then clears the process object.
        if (m_process->state() == QProcess::NotRunning || deadline.hasExpired()) {
            if (error)
                *error = QStringLiteral("pulseaudio did not open its socket");
            stop();
            return false;
        }
        QThread::msleep(20);
    }
    // Saved only once the socket exists, so stop can put back the caller's value, or unset it when
    // there was none.
    m_hadServer = qEnvironmentVariableIsSet("PULSE_SERVER");
    m_previousServer = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", serverAddress().toUtf8());
    return true;
}

void PulseAudioNullSource::stop()
{
    if (!m_process)
        return;
    if (m_hadServer)
        qputenv("PULSE_SERVER", m_previousServer);
    else
        qunsetenv("PULSE_SERVER");
    // Terminate first, then kill if it is still alive after 10 s; the process object is dropped
    // even if the wait after the kill also runs out.
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        // own limit: a grace before the kill or the clean-up that follows; no test's pass waits on it
        if (!m_process->waitForFinished(10000)) {
            m_process->kill();
            // own limit: a grace before the kill or the clean-up that follows; no test's pass waits on it
            m_process->waitForFinished(5000);
        }
    }
    PeerProcesses::forgetGroup(m_pid);
    m_pid = 0;
    m_process.reset();
}

} // namespace tarnel::test
