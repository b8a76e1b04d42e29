/*
 * Keeps saved sign-in profiles as a two-level dictionary in the secure suite: server, then user
 * name, then a Base64 sealed password or "". It also keeps one flag entry per profile and the
 * default profile's title. Each public operation reads the dictionary afresh through
 * savedProfiles(), edits a copy, and hands it to store(), which writes the dictionary and any flag
 * keys in one setObjects call and then flushes. Passwords go through encryptString and
 * decryptString, which seal with StoredPasswordKey and Base64-encode the result;
 * resealSavedPasswords seals stale envelopes again in place.
 */
#include "account/QVProfileManager.h"

#include "foundation/Crypto.h"
#include "foundation/Log.h"
#include "foundation/StoredPasswordKey.h"
#include "foundation/UserDefaults.h"

#include <QSet>
#include <QUrl>

namespace tarnel {

namespace {

const tarnel::Logger kQVProfileManagerLog("QVProfileManager");

// All reads and writes in this file go through this one suite, so the profiles, their flags and
// the default title sit side by side.
tarnel::UserDefaults &suite() { return SecureSuite(); }

// Rebuilds the nested QVariantMap shape that savedProfiles() reads back; store() and
// resealSavedPasswords() both use it to write.
QVariantMap toVariant(const QVSavedProfiles &profiles)
{
    QVariantMap out;
    for (auto s = profiles.cbegin(); s != profiles.cend(); ++s) {
        QVariantMap users;
        for (auto u = s.value().cbegin(); u != s.value().cend(); ++u)
            users.insert(u.key(), u.value());
        out.insert(s.key(), users);
    }
    return out;
}

} // namespace

const QString &QVProfileManager::profileKey()
{
    static const QString key = QStringLiteral("Profile Key");
    return key;
}

const QString &QVProfileManager::defaultProfileKey()
{
    static const QString key = QStringLiteral("Default Profile Key");
    return key;
}

const QString &QVProfileManager::QVXKeyHashedPasswordPrefix()
{
    static const QString prefix = QStringLiteral("com.corvanta.key.hashed.password.prefix");
    return prefix;
}

// Filters by shape: a server whose value is not a dictionary is skipped, and within a server only
// string values survive. For example {"a": {"u": "x", "v": 5}, "b": 7} reads as {"a": {"u": "x"}}.
// A missing key reads as an empty map.
QVSavedProfiles QVProfileManager::savedProfiles() const
{
    QVSavedProfiles out;
    const QVariantMap stored = suite().dictionary(profileKey());
    for (auto s = stored.cbegin(); s != stored.cend(); ++s) {
        if (s.value().typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap users = s.value().toMap();
        QMap<QString, QString> kept;
        for (auto u = users.cbegin(); u != users.cend(); ++u)
            if (u.value().typeId() == QMetaType::QString)
                kept.insert(u.key(), u.value().toString());
        out.insert(s.key(), kept);
    }
    return out;
}

QStringList QVProfileManager::allAccountTitles() const
{
    // QMap keeps both levels in ascending key order already.
    QStringList titles;
    const QVSavedProfiles profiles = savedProfiles();
    for (auto s = profiles.cbegin(); s != profiles.cend(); ++s)
        for (auto u = s.value().cbegin(); u != s.value().cend(); ++u)
            titles.append(u.key() + QLatin1Char('@') + s.key());
    return titles;
}

// Overwrites the whole profile dictionary, so callers must pass a complete copy taken from
// savedProfiles(), not a partial one. Every key in flagKeys gets the same flag value; the removal
// paths pass a null QVariant. m_sortedServers takes the QMap keys, so it comes out ascending.
void QVProfileManager::store(const QVSavedProfiles &profiles, const QStringList &flagKeys, const QVariant &flag)
{
    m_sortedServers = profiles.keys();
    // The profiles and the profiles' flags change together in one write.
    QVariantMap values{{profileKey(), toVariant(profiles)}};
    for (const QString &flagKey : flagKeys)
        values.insert(flagKey, flag);
    suite().setObjects(values);
    suite().flush(); // a saved or removed profile (and its password) is final when the call returns
}

void QVProfileManager::saveProfile(const QString &server, const QString &username, const QString &password,
                                   bool isHashedPassword)
{
    // Nothing at all is written in this case, not even the flag.
    if (server.isEmpty() || username.isEmpty()) {
        kQVProfileManagerLog.info("No server or user name to save");
        return;
    }
    // Stays null when the password is empty or sealing fails; both cases are then stored as "".
    QString stored;
    if (!password.isEmpty())
        stored = encryptString(password).value_or(QString());
    QVSavedProfiles profiles = savedProfiles();
    profiles[server].insert(username, stored.isNull() ? QStringLiteral("") : stored);
    // The bool isHashedPassword becomes the flag under this profile's key in the same write as the
    // profile.
    store(profiles, hashedPasswordKey(server, username), isHashedPassword);
}

void QVProfileManager::removePinForProfile(const QString &server, const QString &username)
{
    // Needs the server to exist already; a user not yet listed under a known server is added with
    // an empty password.
    QVSavedProfiles profiles = savedProfiles();
    auto entry = profiles.find(server);
    if (entry == profiles.end()) {
        kQVProfileManagerLog.info("No account");
        return;
    }
    entry->insert(username, QStringLiteral(""));
    store(profiles, hashedPasswordKey(server, username), QVariant());
}

void QVProfileManager::removeProfile(const QString &server, const QString &username, bool clear)
{
    Q_UNUSED(clear);
    QVSavedProfiles profiles = savedProfiles();
    auto entry = profiles.find(server);
    if (entry == profiles.end()) {
        kQVProfileManagerLog.info("No Server To Delete");
        return;
    }
    // Only the named user's profile goes; the server's entry goes with its last profile, never with another
    // user's.
    entry->remove(username);
    if (entry->isEmpty())
        profiles.erase(entry);
    // The flag key is still written when the user had no profile under an existing server.
    store(profiles, hashedPasswordKey(server, username), QVariant());
}

void QVProfileManager::removeProfilesOfHosts(const QStringList &hosts, const QString &username)
{
    // Hosts that QUrl rejects or that come out empty are dropped, so they can never match a saved
    // server.
    QSet<QString> wanted;
    for (const QString &host : hosts) {
        // In the form a parsed server text gives (lower case, an IPv6 address without brackets).
        QUrl url;
        url.setHost(host.trimmed(), QUrl::StrictMode);
        if (url.isValid() && !url.host().isEmpty())
            wanted.insert(url.host());
    }
    QVSavedProfiles profiles = savedProfiles();
    QStringList flags;
    // Advances with care while erasing: erase returns the next entry, and otherwise std::next
    // moves on. An emptied server is thus removed without skipping the server after it.
    for (auto entry = profiles.begin(); entry != profiles.end();) {
        if (!wanted.contains(hostOfServerText(entry.key())) || !entry->contains(username)) {
            ++entry;
            continue;
        }
        flags.append(hashedPasswordKey(entry.key(), username));
        // A wiped account is no default any more: a start must not look for a profile that is gone.
        if (isDefaultProfile(username + QLatin1Char('@') + entry.key()))
            flags.append(defaultProfileKey());
        entry->remove(username);
        entry = entry->isEmpty() ? profiles.erase(entry) : std::next(entry);
    }
    // When no saved profile matched, nothing is written.
    if (flags.isEmpty())
        return;
    // All removals, their flag keys and possibly the default title key go into one store() call
    // with a null value.
    store(profiles, flags, QVariant());
}

QString QVProfileManager::hostOfServerText(const QString &serverText)
{
    // Read as the sign-in reads the typed server, so a text maps to the host it signed in to.
    const QUrl url(QStringLiteral("https://") + serverText.trimmed(), QUrl::StrictMode);
    return url.isValid() ? url.host() : QString();
}

std::optional<QString> QVProfileManager::password(const QString &server, const QString &username) const
{
    // A missing server or user falls back to QMap's default empty string, which counts as no
    // password. A present entry may still fail to decrypt.
    const QString stored = savedProfiles().value(server).value(username);
    if (stored.isEmpty())
        return std::nullopt;
    return decryptString(stored);
}

bool QVProfileManager::isSavedPassword(const QString &server, const QString &username, const QString &password) const
{
    const auto saved = this->password(server, username);
    // An empty decrypted password never counts as saved, so an empty argument never matches.
    return saved && !saved->isEmpty() && *saved == password;
}

QString QVProfileManager::defaultProfile() const { return suite().string(defaultProfileKey()); }

void QVProfileManager::setDefaultProfile(const QString &title) { suite().setString(defaultProfileKey(), title); }

bool QVProfileManager::isDefaultProfile(const QString &title) const
{
    const QString stored = defaultProfile();
    // A null stored default, meaning none is set, matches no title, not even a null one.
    return !stored.isNull() && stored == title;
}

QString QVProfileManager::hashedPasswordKey(const QString &server, const QString &username) const
{
    // For example, user "u" on server "s" gives the prefix, the prefix again, then ":u:s".
    return QVXKeyHashedPasswordPrefix() + QVXKeyHashedPasswordPrefix() + QLatin1Char(':') + username + QLatin1Char(':')
        + server;
}

std::optional<QString> QVProfileManager::encryptString(const QString &text) const
{
    const auto sealed = tarnel::StoredPasswordKey::seal(text);
    // A failed seal is logged and reported as nullopt; saveProfile then stores "" in its place.
    if (!sealed) {
        kQVProfileManagerLog.info("Error during encrypting data");
        return std::nullopt;
    }
    return QString::fromLatin1(tarnel::crypto::base64Encode(*sealed));
}

std::optional<QString> QVProfileManager::decryptString(const QString &base64) const
{
    const auto bytes = tarnel::crypto::base64Decode(base64);
    // Bad Base64 and an envelope that will not open take the same path and log the same message.
    const auto opened = bytes ? tarnel::StoredPasswordKey::open(*bytes) : std::nullopt;
    if (!opened) {
        kQVProfileManagerLog.info("Error during decrypting data");
        return std::nullopt;
    }
    return opened->text;
}

bool QVProfileManager::hasSavedPasswords()
{
    // A temporary manager is enough because savedProfiles() reads the suite each time and keeps no
    // state; the loop stops at the first non-empty entry.
    const QVSavedProfiles profiles = QVProfileManager().savedProfiles();
    for (const auto &users : profiles) {
        for (const QString &sealed : users) {
            if (!sealed.isEmpty())
                return true;
        }
    }
    return false;
}

bool QVProfileManager::resealSavedPasswords()
{
    // With no reseal pending it reports success without reading the profiles.
    if (!tarnel::StoredPasswordKey::resealPending())
        return true;
    const QVProfileManager manager;
    bool complete = true;
    bool changed = false;
    QVSavedProfiles profiles = manager.savedProfiles();
    for (auto s = profiles.begin(); s != profiles.end(); ++s) {
        for (auto u = s->begin(); u != s->end(); ++u) {
            if (u->isEmpty())
                continue;
            const auto bytes = tarnel::crypto::base64Decode(*u);
            const auto opened = bytes ? tarnel::StoredPasswordKey::open(*bytes) : std::nullopt;
            if (!opened || !opened->stale)
                continue; // already the keychain's, or opening with neither: left as it is
            const auto sealed = manager.encryptString(opened->text);
            // A password that cannot be sealed again keeps its old envelope and makes the result
            // false. The others are still sealed again and written.
            if (!sealed) {
                complete = false;
                continue;
            }
            *u = *sealed;
            changed = true;
        }
    }
    if (changed) {
        // The whole dictionary in one write; the hashed-password flags are untouched.
        suite().setObject(profileKey(), toVariant(profiles));
        suite().flush();
    }
    return complete;
}

} // namespace tarnel
