#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace tarnel {

// A settings store ("user defaults"): one JSON file per suite below Paths::configDir(), written atomically
// before every setter returns, safe from any thread, and type-preserving: a bool comes back a bool, a data
// value comes back bytes, an integer never turns into a double.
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
    static UserDefaults &standard();      // the standard domain
    static UserDefaults &accountSuite();  // "group.com.corvanta.inc.corvantaDesktop", 0600: it holds the network token
    static UserDefaults &secureSuite();   // "kqt.kpn.giwqzjifqfi.irs.jthznickgnv.n44", file mode 0600

    static const QString &accountSuiteName();
    static const QString &secureSuiteName();

    // Drops the cached stores so the next access reloads from the current TARNEL_HOME. Tests only.
    static void resetSharedForTesting();

    UserDefaults(QString filePath, bool privateFile);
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

    // Every setter returns true once the value is on disk. Storing an invalid QVariant removes the key.
    bool setObject(const QString &key, const QVariant &value);
    // A null string or null data removes the key, as storing nil does.
    bool setString(const QString &key, const QString &value) { return value.isNull() ? remove(key) : setObject(key, value); }
    bool setBool(const QString &key, bool value) { return setObject(key, value); }
    bool setInteger(const QString &key, qint64 value) { return setObject(key, value); }
    bool setReal(const QString &key, double value) { return setObject(key, value); }
    bool setData(const QString &key, const QByteArray &value) { return value.isNull() ? remove(key) : setObject(key, value); }
    bool setArray(const QString &key, const QVariantList &value) { return setObject(key, value); }
    bool setDictionary(const QString &key, const QVariantMap &value) { return setObject(key, value); }
    // Several values in one write (readers never see half of them); an invalid QVariant removes its key.
    bool setObjects(const QVariantMap &values);
    bool remove(const QString &key);
    bool remove(const QStringList &keys);
    // Values are always on disk already; kept for callers written against the usual API.
    bool synchronize() { return true; }

    QString filePath() const { return m_path; }

    // The JSON encoding, exposed for tests and tools.
    static QByteArray encode(const QVariantMap &values);
    static bool decode(const QByteArray &json, QVariantMap *values, QString *error);

private:
    void loadLocked();
    bool writeLocked();

    const QString m_path;
    const bool m_private;
    mutable QMutex m_mutex;
    QVariantMap m_values;
};

} // namespace tarnel

// The code names the rest of the program uses for the three stores.
inline tarnel::UserDefaults &StandardDefaults() { return tarnel::UserDefaults::standard(); }
inline tarnel::UserDefaults &AccountSuite() { return tarnel::UserDefaults::accountSuite(); }
inline tarnel::UserDefaults &SecureSuite() { return tarnel::UserDefaults::secureSuite(); }
