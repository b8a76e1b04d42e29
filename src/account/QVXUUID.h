#pragma once

#include <QString>
#include <QVariant>

namespace tarnel {

// The persistent identifier of this installation: an upper-case random UUID kept in the standard domain under
// "com.corvanta.key.uuid". It is the "uuid" of the device login and sign-out, the resource of the user's own
// XMPP address, and what a remote "AppLogout" must name. Made on first use and never changed after; safe from
// any thread.
class QVXUUID
{
public:
    static const QString &userDefaultsKey();

    // The stored identifier; on first use (or when the key was removed) a new one, stored before it is returned.
    static QString UUID();
    // Stores the value only when no identifier is stored yet.
    static void save(const QString &value);
    // A new random UUID text: 36 characters, upper-case hexadecimal in groups of 8-4-4-4-12.
    static QString randomUUID();

    // Plain access to the standard domain; the writer answers whether the value reached the disk.
    static QVariant valueForUserDefaultsKey(const QString &key);
    static bool setValueForUserDefaultsKey(const QVariant &value, const QString &key);
};

} // namespace tarnel
