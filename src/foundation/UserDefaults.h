#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonValue>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <chrono>

namespace tarnel {

// A settings store ("user defaults"): one JSON file per suite below Paths::configDir(), safe from any thread,
// and type-preserving: a bool comes back a bool, a data value comes back bytes, an integer never turns into a
// double.
//
// Setters change the values in memory and return at once; every reader, on any thread, sees the new value
// from then on. One writer thread per process puts a store's latest values on disk soon after a change and
// then at most once a second, always as a whole file replaced atomically, so a crash loses at most the last
// second and never leaves a torn file. Pending values are also written when the program ends: at
// QCoreApplication::aboutToQuit, at exit() (a return from main included), on SIGTERM, SIGINT and SIGHUP (when
// nobody else handles them; the signal then ends the program as it would have) and when a store is
// destroyed. flush() is for the moments a value must be on disk before going on.
//
// Reads follow the usual user-defaults rules: object() is invalid when nothing is stored; string() of a
// non-string is null; boolValue()/integer()/real() of an absent or non-numeric value are NO/0/0.0 (bools,
// integers and doubles read as one another, as numbers do); data()/array()/dictionary() of another type are
// empty. has() is true for any stored value, a stored NO included.
//
// A file that cannot be read or parsed is logged and moved aside to "<file>.corrupt"; the store then starts
// empty rather than overwrite the user's data on the next write.
class UserDefaults
{
public:
    // The three stores of the program.
    static UserDefaults &standard();     // the standard domain
    static UserDefaults &accountSuite(); // "group.com.corvanta.inc.corvantaDesktop", 0600: it holds the network token
    static UserDefaults &secureSuite();  // "kqt.kpn.giwqzjifqfi.irs.jthznickgnv.n44", file mode 0600

    static const QString &accountSuiteName();
    static const QString &secureSuiteName();

    // Writes the cached stores' pending values, then drops the stores so the next access reloads from the
    // current TARNEL_HOME. Tests only.
    static void resetSharedForTesting();

    UserDefaults(QString filePath, bool privateFile);
    // Writes what is still pending.
    ~UserDefaults();
    UserDefaults(const UserDefaults &) = delete;
    UserDefaults &operator=(const UserDefaults &) = delete;

    QVariant object(const QString &key) const;
    bool has(const QString &key) const;
    QString string(const QString &key) const;
    bool boolValue(const QString &key) const;
    qint64 integer(const QString &key) const;
    double real(const QString &key) const;
    QByteArray data(const QString &key) const;
    QVariantList array(const QString &key) const;
    QVariantMap dictionary(const QString &key) const;
    QStringList stringArray(const QString &key) const;
    QVariantMap snapshot() const;

    // Setters return true (the value is stored in memory; it reaches the disk later, or with flush()).
    // Storing an invalid QVariant removes the key.
    bool setObject(const QString &key, const QVariant &value);
    // A null string or null data removes the key, as storing nil does.
    bool setString(const QString &key, const QString &value)
    {
        return value.isNull() ? remove(key) : setObject(key, value);
    }
    bool setBool(const QString &key, bool value) { return setObject(key, value); }
    bool setInteger(const QString &key, qint64 value) { return setObject(key, value); }
    bool setReal(const QString &key, double value) { return setObject(key, value); }
    bool setData(const QString &key, const QByteArray &value)
    {
        return value.isNull() ? remove(key) : setObject(key, value);
    }
    bool setArray(const QString &key, const QVariantList &value) { return setObject(key, value); }
    bool setDictionary(const QString &key, const QVariantMap &value) { return setObject(key, value); }
    // Several values in one write (readers never see half of them); an invalid QVariant removes its key.
    bool setObjects(const QVariantMap &values);
    bool remove(const QString &key);
    bool remove(const QStringList &keys);
    // Returns once the file holds every value set before the call: true, or false when the write failed
    // (logged; the values stay pending and are tried again).
    bool flush();
    bool synchronize() { return flush(); }
    // flush() of every store of the process.
    static bool flushAll();

    QString filePath() const { return m_path; }
    // Whether values set so far are not on disk yet.
    bool hasUnsavedChanges() const;
    // How many times this store has written its file.
    quint64 writeCount() const { return m_writes.load(); }

    // The least time between two writes of a store (one second normally); a quiet store's first change is
    // written after a twentieth of it. Tests make it long so that only flushes and the exit paths write.
    static void setWriteIntervalForTesting(std::chrono::milliseconds interval);

    // The JSON encoding, exposed for tests and tools.
    static QByteArray encode(const QVariantMap &values);
    static bool decode(const QByteArray &json, QVariantMap *values, QString *error);

private:
    friend class DefaultsWriter;

    void loadLocked();
    // After every change, under m_mutex.
    void changedLocked(const QString &key, const QVariant &storedValue);
    // After the change is made and m_mutex released: makes sure the writer will write this store.
    void schedule();
    // Puts the latest values on disk unless they are there already.
    bool writePending();
    bool writeFile(const QByteArray &bytes);

    const QString m_path;
    const bool m_private;

    // The values readers see, and the changes the writer has not taken yet (an invalid value: removed).
    mutable QMutex m_mutex;
    QVariantMap m_values;
    QHash<QString, QVariant> m_changes;
    quint64 m_generation = 0; // counts changes

    // The writer's side: one write at a time; the file's values in JSON form, kept up to date with the changes
    // so that a write converts only what changed. Taken before m_mutex, never after.
    QMutex m_fileMutex;
    QMap<QString, QJsonValue> m_fileValues;
    std::atomic<quint64> m_savedGeneration{0};

    std::atomic<bool> m_queued{false}; // waiting in the writer's queue
    std::atomic<quint64> m_writes{0};
    std::chrono::steady_clock::time_point m_lastWrite; // the writer's last write of it (none: zero); writer's mutex
};

// The code names the rest of the program uses for the three stores.
inline tarnel::UserDefaults &StandardDefaults() { return tarnel::UserDefaults::standard(); }
inline tarnel::UserDefaults &AccountSuite() { return tarnel::UserDefaults::accountSuite(); }
inline tarnel::UserDefaults &SecureSuite() { return tarnel::UserDefaults::secureSuite(); }

} // namespace tarnel
