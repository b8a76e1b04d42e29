#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QProcess;

namespace tarnel::test {

// A private desktop session for tests of the keychain: a dbus-daemon of its own, and on it, when asked, a
// GNOME Keyring daemon whose login keyring it creates or unlocks with a test password given on standard input
// (gnome-keyring-daemon --unlock). HOME and the XDG folders (data, config, cache, runtime) are inside a
// temporary folder of the test, so the keyring's files are the test's own. The bus has no service files:
// nothing is started on demand, and a bus without the keyring daemon really has no Secret Service.
//
// Nothing reaches the developer's desktop session: while the object exists this process's environment points
// the session bus and the XDG folders at the private session (runChild/startChild children inherit it), and
// the display and desktop variables are removed, so QtKeychain picks the Secret Service and no unlock prompt
// can show on a real desktop. The test process itself only talks to the private bus through a connection of
// its own (lock, item count). Both daemons are peers (PeerProcesses): they end with the test program.
class SecretServiceSession
{
public:
    enum class Mode {
        Keyring, // the bus and an unlocked GNOME Keyring on it
        BusOnly, // a bus without any Secret Service
        NoBus,   // the session bus address names a socket nobody listens on
    };

    SecretServiceSession();
    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession &) = delete;
    SecretServiceSession &operator=(const SecretServiceSession &) = delete;

    // dbus-daemon and gnome-keyring-daemon are installed.
    static bool isAvailable();

    // Sets the environment up and starts what the mode needs; false (the reason in log()) when it failed.
    bool start(Mode mode = Mode::Keyring);
    // (Re)starts the keyring daemon on this bus over the same files; it unlocks the login keyring.
    bool startKeyring();
    void stopKeyring();
    // Freezes and thaws the keyring daemon (SIGSTOP/SIGCONT): requests wait unanswered meanwhile.
    void pauseKeyring();
    void resumeKeyring();
    // Locks the default collection, as the desktop does on a screen lock or on a timer.
    bool lockKeyring();
    // The items of the default collection (their object paths); nothing when the keyring cannot be asked.
    std::optional<std::vector<QString>> items();
    // Deletes every item of the default collection.
    bool deleteItems();

    QString busAddress() const { return m_address; }
    // The keyring daemon, which leads a process group of its own (0 when not running).
    qint64 keyringProcessId() const { return m_keyringPid; }
    QString log() const;

private:
    bool startBus();
    QString path(const QString &relative) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> m_savedEnvironment;
    QString m_address;
    QString m_connectionName;
    std::unique_ptr<QProcess> m_bus;
    qint64 m_busPid = 0;
    std::unique_ptr<QProcess> m_keyring;
    qint64 m_keyringPid = 0;
    QString m_log;
};

} // namespace tarnel::test
