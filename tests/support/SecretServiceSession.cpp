/*
 * Builds a throwaway desktop session for keychain tests. start() creates a temporary folder
 * holding home, XDG and runtime folders, points this process's environment at them while saving
 * each old value, and then launches a private dbus-daemon and a gnome-keyring-daemon as far as the
 * mode asks. A named D-Bus connection opened in startBus is reused by name in startKeyring,
 * stopKeyring, lockKeyring, items and deleteItems; before startBus has succeeded, those calls find
 * no connected bus. Both daemons are stopped by signalling their whole process group. The
 * destructor stops the keyring, drops the connection, kills the bus and restores the environment.
 */
#include "support/SecretServiceSession.h"

#include "support/PeerProcesses.h"
#include "support/TestKit.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <signal.h>

namespace tarnel::test {
namespace {

const char *const kSecretsName = "org.freedesktop.secrets";
const char *const kSecretsPath = "/org/freedesktop/secrets";
// Written to the keyring daemon's standard input by startKeyring; it creates or unlocks the login
// keyring with it.
const char *const kSessionKeyringPassword = "keyring-test-password";

// Variables that would lead a program to the developer's desktop, its keyring or a prompt on its display.
const char *const kSessionVariablesRemoved[] = {
    "DISPLAY",          "WAYLAND_DISPLAY",     "XDG_CURRENT_DESKTOP",   "XDG_SESSION_DESKTOP", "DESKTOP_SESSION",
    "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK",       "DBUS_STARTER_ADDRESS"};

// Looks on PATH first, then in /usr/bin alone, so the daemon is still found when PATH lacks that
// folder; an empty result means neither search found it.
QString sessionBinary(const char *name)
{
    QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(QString::fromLatin1(name), {QStringLiteral("/usr/bin")});
    return found;
}

} // namespace

SecretServiceSession::SecretServiceSession() = default;

// The keyring is stopped first because stopKeyring still uses the named connection to watch the
// keyring's name leave the bus; the bus is killed only after that.
SecretServiceSession::~SecretServiceSession()
{
    stopKeyring();
    if (!m_connectionName.isEmpty())
        QDBusConnection::disconnectFromBus(m_connectionName);
    if (m_bus) {
        // A negative pid signals the whole process group. The guard matters because kill with 0
        // would signal this test process's own group.
        if (m_busPid > 0)
            ::kill(-pid_t(m_busPid), SIGKILL);
        // own limit: a grace before the kill or the clean-up that follows; no test's pass waits on it
        m_bus->waitForFinished(10000);
        PeerProcesses::forgetGroup(m_busPid);
    }
    // Restores in reverse order, so if start() ran twice, the first record, which holds the value
    // from before any change, is applied last.
    for (auto it = m_savedEnvironment.rbegin(); it != m_savedEnvironment.rend(); ++it) {
        // An unset variable is recorded as nullopt and unset again, while a variable that was set
        // to an empty value is put back as set and empty.
        if (it->second)
            qputenv(it->first.constData(), *it->second);
        else
            qunsetenv(it->first.constData());
    }
}

// Both daemons are looked up through sessionBinary, so a copy in /usr/bin counts even when it is
// not on PATH.
bool SecretServiceSession::isAvailable()
{
    return !sessionBinary("dbus-daemon").isEmpty() && !sessionBinary("gnome-keyring-daemon").isEmpty();
}

// Requires m_dir, which exists only once start() has run.
QString SecretServiceSession::path(const QString &relative) const { return m_dir->filePath(relative); }

// The session's own failure notes come first, then each daemon's log file under a header; a file
// that cannot be opened is skipped.
QString SecretServiceSession::log() const
{
    QString out = m_log;
    for (const char *file : {"bus.log", "keyring.log"}) {
        QFile f(path(QString::fromLatin1(file)));
        if (f.open(QIODevice::ReadOnly))
            out += QStringLiteral("\n--- %1\n").arg(QString::fromLatin1(file)) + QString::fromUtf8(f.readAll());
    }
    return out;
}

bool SecretServiceSession::start(Mode mode)
{
    // A short path: the bus socket lives in it, and socket paths are limited to about 100 bytes.
    m_dir = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/tarnel-session-XXXXXX"));
    if (!m_dir->isValid())
        return false;
    for (const char *sub : {"home", "data", "config", "cache", "runtime"})
        QDir().mkpath(path(QString::fromLatin1(sub)));
    // Owner-only access (0700) is what the XDG base directory rules require of a runtime folder.
    QFile::setPermissions(path(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // For example, "unix:path=/tmp/tarnel-session-Ab12Cd/runtime/bus"; dbus-daemon creates the
    // socket there once it listens.
    m_address = QStringLiteral("unix:path=") + path(QStringLiteral("runtime/bus"));

    // Records the variable's current value before changing it, so the destructor can put it back.
    // A variable set through this lambda twice is recorded twice.
    auto set = [this](const char *name, const std::optional<QByteArray> &value) {
        m_savedEnvironment.emplace_back(QByteArray(name),
                                        qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name))
                                                                        : std::nullopt);
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    };
    for (const char *name : kSessionVariablesRemoved)
        set(name, std::nullopt);
    set("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
    set("HOME", path(QStringLiteral("home")).toUtf8());
    set("XDG_DATA_HOME", path(QStringLiteral("data")).toUtf8());
    set("XDG_CONFIG_HOME", path(QStringLiteral("config")).toUtf8());
    set("XDG_CACHE_HOME", path(QStringLiteral("cache")).toUtf8());
    set("XDG_RUNTIME_DIR", path(QStringLiteral("runtime")).toUtf8());

    // The bus address now names a socket that nothing will create, so clients find no session bus
    // at all.
    if (mode == Mode::NoBus)
        return true;
    if (!startBus())
        return false;
    // In BusOnly mode the short-circuit returns true without starting a keyring.
    return mode == Mode::BusOnly || startKeyring();
}

bool SecretServiceSession::startBus()
{
    const QString config = path(QStringLiteral("bus.conf"));
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // No <servicedir> and no standard service folders: the bus starts nothing on demand.
    f.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n  <type>session</type>\n  <listen>%1</listen>\n"
                           "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n")
                .arg(m_address)
                .toUtf8());
    // Closed before the daemon starts, so it reads the complete configuration.
    f.close();

    m_bus = std::make_unique<QProcess>();
    // Standard output truncates the log and standard error appends to it, so both streams share
    // bus.log and the second does not erase the first.
    m_bus->setStandardOutputFile(path(QStringLiteral("bus.log")));
    m_bus->setStandardErrorFile(path(QStringLiteral("bus.log")), QIODevice::Append);
    m_busPid = PeerProcesses::start(
        *m_bus, sessionBinary("dbus-daemon"),
        {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--nopidfile")});
    if (!m_bus->waitForStarted(tarnel::test::kStateWaitMs)) {
        m_log += QStringLiteral("dbus-daemon did not start\n");
        return false;
    }
    // The object's address makes the connection name unique among sessions alive at the same time
    // in one process.
    m_connectionName = QStringLiteral("tarnel-test-session-%1").arg(quintptr(this));
    const QDeadlineTimer deadline(tarnel::test::kStateWaitMs);
    // Polls every 20 ms until the socket file exists and a connection succeeds, or the daemon
    // exits, or the deadline passes.
    while (!deadline.hasExpired()) {
        if (m_bus->state() != QProcess::Running) {
            m_log += QStringLiteral("dbus-daemon ended\n");
            return false;
        }
        if (QFile::exists(path(QStringLiteral("runtime/bus")))) {
            QDBusConnection connection = QDBusConnection::connectToBus(m_address, m_connectionName);
            if (connection.isConnected())
                return true;
            // Qt keeps a named connection even when it failed, and connectToBus with that name
            // would return it again. Removing it lets the next round really retry.
            QDBusConnection::disconnectFromBus(m_connectionName);
        }
        QThread::msleep(20);
    }
    m_log += QStringLiteral("the private bus did not come up\n");
    return false;
}

bool SecretServiceSession::startKeyring()
{
    // Makes startKeyring a restart when a daemon already runs: the old one is gone, and its bus
    // name released, before the new one starts.
    stopKeyring();
    m_keyring = std::make_unique<QProcess>();
    // Both streams append, so the logs of every restart accumulate in keyring.log for log().
    m_keyring->setStandardOutputFile(path(QStringLiteral("keyring.log")), QIODevice::Append);
    m_keyring->setStandardErrorFile(path(QStringLiteral("keyring.log")), QIODevice::Append);
    m_keyringPid = PeerProcesses::start(
        *m_keyring, sessionBinary("gnome-keyring-daemon"),
        {QStringLiteral("--foreground"), QStringLiteral("--components=secrets"), QStringLiteral("--unlock")});
    if (!m_keyring->waitForStarted(tarnel::test::kStateWaitMs)) {
        m_log += QStringLiteral("gnome-keyring-daemon did not start\n");
        return false;
    }
    // Written out before the channel closes: nothing runs this process's event loop here.
    m_keyring->write(kSessionKeyringPassword);
    m_keyring->waitForBytesWritten(tarnel::test::kStateWaitMs);
    // Closing the channel once the password is out lets the daemon see the end of its input.
    m_keyring->closeWriteChannel();
    // Looks up the connection opened by startBus. After start(NoBus), or when startBus failed, it
    // is not connected and this returns false.
    QDBusConnection connection(m_connectionName);
    if (!connection.isConnected() || !connection.interface())
        return false;
    const QDeadlineTimer deadline(tarnel::test::kStateWaitMs);
    while (!deadline.hasExpired()) {
        if (m_keyring->state() != QProcess::Running) {
            m_log += QStringLiteral("gnome-keyring-daemon ended\n");
            return false;
        }
        // Success means the daemon has claimed the Secret Service name on the private bus; until
        // then, clients would find no Secret Service.
        if (connection.interface()->isServiceRegistered(QString::fromLatin1(kSecretsName)))
            return true;
        QThread::msleep(20);
    }
    m_log += QStringLiteral("the keyring did not appear on the bus\n");
    return false;
}

void SecretServiceSession::stopKeyring()
{
    if (!m_keyring)
        return;
    if (m_keyringPid > 0) {
        ::kill(-pid_t(m_keyringPid), SIGCONT);
        ::kill(-pid_t(m_keyringPid), SIGKILL);
    }
    // own limit: a grace before the kill or the clean-up that follows; no test's pass waits on it
    m_keyring->waitForFinished(10000);
    PeerProcesses::forgetGroup(m_keyringPid);
    // Resetting the pid makes keyringProcessId() report 0 and turns pauseKeyring and resumeKeyring
    // into no-ops.
    m_keyringPid = 0;
    m_keyring.reset();
    // Its name leaves the bus with it; wait for that, so a restart never meets the old owner.
    if (!m_connectionName.isEmpty()) {
        QDBusConnection connection(m_connectionName);
        const QDeadlineTimer deadline(tarnel::test::kStateWaitMs);
        // The wait ends at the deadline even if the name is still registered; stopKeyring reports
        // nothing either way.
        while (!deadline.hasExpired() && connection.interface()->isServiceRegistered(QString::fromLatin1(kSecretsName)))
            QThread::msleep(20);
    }
}

void SecretServiceSession::pauseKeyring()
{
    // SIGSTOP goes to the whole group, so every process of the daemon freezes; there is no effect
    // when no keyring is running.
    if (m_keyringPid > 0)
        ::kill(-pid_t(m_keyringPid), SIGSTOP);
}

void SecretServiceSession::resumeKeyring()
{
    if (m_keyringPid > 0)
        ::kill(-pid_t(m_keyringPid), SIGCONT);
}

namespace {

// Under the Secret Service API, ReadAlias answers "/" when no collection carries that alias; that
// case and a failed call both give nullopt.
std::optional<QDBusObjectPath> sessionDefaultCollection(const QDBusConnection &connection)
{
    QDBusInterface service(QString::fromLatin1(kSecretsName), QString::fromLatin1(kSecretsPath),
                           QStringLiteral("org.freedesktop.Secret.Service"), connection);
    const QDBusReply<QDBusObjectPath> alias = service.call(QStringLiteral("ReadAlias"), QStringLiteral("default"));
    if (!alias.isValid() || alias.value().path() == QLatin1String("/"))
        return std::nullopt;
    return alias.value();
}

} // namespace

// Only a reply message counts as success; the locked list and prompt path that Lock returns are
// not inspected.
bool SecretServiceSession::lockKeyring()
{
    const QDBusConnection connection(m_connectionName);
    const auto collection = sessionDefaultCollection(connection);
    if (!collection)
        return false;
    QDBusInterface service(QString::fromLatin1(kSecretsName), QString::fromLatin1(kSecretsPath),
                           QStringLiteral("org.freedesktop.Secret.Service"), connection);
    const QDBusMessage reply =
        service.call(QStringLiteral("Lock"), QVariant::fromValue(QList<QDBusObjectPath>{*collection}));
    return reply.type() == QDBusMessage::ReplyMessage;
}

// Reads the collection's Items property through org.freedesktop.DBus.Properties.Get instead of a
// Secret Service method.
std::optional<std::vector<QString>> SecretServiceSession::items()
{
    const QDBusConnection connection(m_connectionName);
    const auto collection = sessionDefaultCollection(connection);
    if (!collection)
        return std::nullopt;
    QDBusInterface properties(QString::fromLatin1(kSecretsName), collection->path(),
                              QStringLiteral("org.freedesktop.DBus.Properties"), connection);
    const QDBusReply<QDBusVariant> reply = properties.call(
        QStringLiteral("Get"), QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Items"));
    if (!reply.isValid())
        return std::nullopt;
    std::vector<QString> out;
    const QVariant value = reply.value().variant();
    const QDBusArgument argument = value.value<QDBusArgument>();
    QList<QDBusObjectPath> paths;
    // The property can arrive already converted to a list of paths or still marshalled as a
    // QDBusArgument, and each form is read its own way.
    if (value.canConvert<QList<QDBusObjectPath>>() && !value.canConvert<QDBusArgument>())
        paths = value.value<QList<QDBusObjectPath>>();
    else
        argument >> paths;
    for (const QDBusObjectPath &p : paths)
        out.push_back(p.path());
    return out;
}

// Deletes one item at a time and stops at the first failure, leaving earlier deletions in place;
// an empty collection gives true.
bool SecretServiceSession::deleteItems()
{
    const auto all = items();
    if (!all)
        return false;
    const QDBusConnection connection(m_connectionName);
    for (const QString &item : *all) {
        QDBusInterface object(QString::fromLatin1(kSecretsName), item, QStringLiteral("org.freedesktop.Secret.Item"),
                              connection);
        const QDBusMessage reply = object.call(QStringLiteral("Delete"));
        if (reply.type() != QDBusMessage::ReplyMessage)
            return false;
    }
    return true;
}

} // namespace tarnel::test
