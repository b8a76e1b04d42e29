#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace tarnel {

// server → (user name → stored password: Base64 of a sealed envelope, or "" when none is kept).
using QVSavedProfiles = QMap<QString, QMap<QString, QString>>;

// The saved sign-in profiles (server, extension and, if wanted, the password) in the secure suite under
// "Profile Key", the default profile's title under "Default Profile Key", and per profile a flag saying
// whether the stored password is already hashed. Several managers may exist at once: every operation reads
// the stored state afresh, none caches it. Main thread.
class QVProfileManager
{
public:
    static const QString &profileKey();                 // "Profile Key"
    static const QString &defaultProfileKey();          // "Default Profile Key"
    static const QString &QVXKeyHashedPasswordPrefix(); // "com.corvanta.key.hashed.password.prefix"

    // The servers of the stored profiles, ascending; refreshed after every change made through this manager
    // and empty until the first one.
    const QStringList &sortedServers() const { return m_sortedServers; }

    // What is stored; entries of another shape are left out, and a stored value that is no dictionary at all
    // reads as empty.
    QVSavedProfiles savedProfiles() const;
    // "user@server" per profile: servers ascending, then user names ascending.
    QStringList allAccountTitles() const;

    // Stores or replaces one profile; an empty password is kept as "" (no password). A password that cannot be
    // sealed is also kept as "". An empty server or user name stores nothing.
    void saveProfile(const QString &server, const QString &username, const QString &password, bool isHashedPassword);
    // Blanks one profile's password (adding the user when the server has no entry for it) and drops its flag.
    void removePinForProfile(const QString &server, const QString &username);
    // Deletes the named user's profile and its flag; the server goes too once it has no profile left. `clear`
    // changes nothing.
    void removeProfile(const QString &server, const QString &username, bool clear = false);
    // Deletes the user's profile (and its flag) under every saved server text that names one of `hosts` (host
    // names or addresses, no port): the text is kept as typed ("host" or "host:port"), so one account may be
    // saved under several. A default profile naming one of them goes too.
    void removeProfilesOfHosts(const QStringList &hosts, const QString &username);
    // The host a saved server text names, in lower case; "" when the text names none.
    static QString hostOfServerText(const QString &serverText);

    // The stored password in clear; absent when there is none or it does not open.
    std::optional<QString> password(const QString &server, const QString &username) const;
    // The profile has a non-empty stored password equal to `password`.
    bool isSavedPassword(const QString &server, const QString &username, const QString &password) const;

    QString defaultProfile() const;
    // A null title removes the default.
    void setDefaultProfile(const QString &title);
    bool isDefaultProfile(const QString &title) const;

    // The flag key: the prefix written twice, ":" user name, ":" server. Stored data depends on this form.
    QString hashedPasswordKey(const QString &server, const QString &username) const;

    // Base64 of a sealed envelope of the text; absent on failure.
    std::optional<QString> encryptString(const QString &text) const;
    // The text back; absent when it is not Base64, the envelope does not open, or the bytes are not UTF-8.
    std::optional<QString> decryptString(const QString &base64) const;

    // At start, once the keychain was asked (prepareStoredSecrets()): while the keychain's secret is at hand,
    // every saved password sealed with the setting's password is sealed again with it. False when one could
    // not be sealed.
    static bool resealSavedPasswords();
    // Whether a saved profile keeps a (sealed) password.
    static bool hasSavedPasswords();

private:
    void store(const QVSavedProfiles &profiles, const QStringList &flagKeys, const QVariant &flag);
    void store(const QVSavedProfiles &profiles, const QString &flagKey, const QVariant &flag)
    {
        store(profiles, QStringList{flagKey}, flag);
    }

    QStringList m_sortedServers;
};

} // namespace tarnel
