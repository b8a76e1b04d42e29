#include "account/QVXUserProfile.h"

#include "account/LoginResult.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/StoredPasswordKey.h"
#include "foundation/UserDefaults.h"

#include <future>
#include <vector>

namespace tarnel {

namespace {

const tarnel::Logger kQVXUserProfileLog("QVXUserProfile");

namespace Key = QVXUserProfileKey;

QString k(const char *key) { return QString::fromLatin1(key); }

std::optional<int> readPort(const tarnel::UserDefaults &suite)
{
    const QVariant v = suite.object(k(Key::httpPort));
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: {
        const qlonglong port = v.toLongLong();
        if (port >= 0 && port <= 65535)
            return int(port);
        return std::nullopt;
    }
    default:
        // A port stored in any other shape is no port: the REST base URL then simply carries none.
        return std::nullopt;
    }
}

} // namespace

tarnel::UserDefaults &QVXUserProfile::sharedUserDefaults() { return AccountSuite(); }

QVXUserProfile QVXUserProfile::loadUserProfile()
{
    tarnel::UserDefaults &suite = sharedUserDefaults();
    QVXUserProfile p;
    p.m_server = suite.string(k(Key::server));
    p.m_extension = suite.string(k(Key::extension));
    p.m_serverVersion = suite.string(k(Key::serverVersion));
    p.m_serverType = suite.string(k(Key::serverType));
    p.m_fullName = suite.string(k(Key::fullName));
    p.m_sipUsername = suite.string(k(Key::sipUsername));

    // Records written before the module flag existed: chat came with version 4.
    if (!suite.has(k(Key::hasIM)))
        suite.setBool(k(Key::hasIM), p.isCurrentVersionGreaterThanOrEqualTo(QStringLiteral("4")));
    p.m_hasIMModule = suite.boolValue(k(Key::hasIM));
    if (!suite.has(k(Key::serverModules)))
        suite.setArray(k(Key::serverModules), QVariantList());
    p.m_serverModules = suite.stringArray(k(Key::serverModules));

    p.m_isSignedIn = suite.boolValue(k(Key::isSignedIn));
    p.m_xmppDomain = suite.string(k(Key::xmppDomain));
    p.m_xmppUsername = suite.string(k(Key::xmppUsername));
    p.readNetworkToken(suite);
    p.m_backupServer = suite.string(k(Key::backupServer));
    p.m_serverGmtOffset = suite.string(k(Key::serverGmtOffset));
    p.m_representative = suite.string(k(Key::representative));
    p.m_httpPort = readPort(suite);
    p.m_aclPermission = suite.dictionary(k(Key::aclPermission));
    p.m_cmsServerIds = suite.stringArray(k(Key::cmsServerIds));
    p.m_loginServerText = suite.string(k(Key::loginServerText));
    if (p.m_loginServerText.isNull())
        p.m_loginServerText = p.m_server;
    return p;
}

QVXUserProfile QVXUserProfile::userProfileFrom(const LoginResult &result, const QString &host, std::optional<int> port,
                                               const QString &username, const QString &password, bool save)
{
    QVXUserProfile p;
    p.m_server = host;
    p.m_httpPort = port;
    const QString extension = result.userExtension();
    p.m_extension = extension.isEmpty() ? username : extension;
    p.m_pin = password;
    p.m_serverVersion = result.serverVersion();
    p.m_serverType = result.serverType();
    p.m_fullName = result.fullName();
    p.m_sipUsername = result.sipUser();
    p.m_sipPassword = result.sipSecret();
    p.m_networkToken = result.token();
    p.m_isSignedIn = true;
    p.m_hasIMModule = result.hasIMModule();
    p.m_serverModules = result.serverModules();
    p.m_aclPermission = result.aclPermission();

    // A reply naming a backup keeps the typed host as the primary; one naming only a primary makes that the
    // primary and the typed host the backup.
    const QString backup = result.backupServer();
    const QString primary = result.primaryServer();
    if (!backup.isEmpty()) {
        p.m_backupServer = backup;
    } else if (!primary.isEmpty()) {
        p.m_server = primary;
        p.m_backupServer = host;
    }

    p.m_serverGmtOffset = result.serverGmtOffset();
    p.m_representative = result.representative();
    p.m_cmsServerIds = result.cmsServerIds();
    if (save)
        p.saveUserProfile();
    return p;
}

void QVXUserProfile::saveUserProfile() const
{
    // Every field in one write. An absent field removes its key, so nothing of an earlier record (a typed
    // port, a server type) survives into this one.
    auto text = [](const QString &s) { return s.isNull() ? QVariant() : QVariant(s); };
    auto list = [](const QStringList &l) { return QVariant(QVariantList(l.cbegin(), l.cend())); };
    QVariantMap values;
    values.insert(k(Key::server), text(m_server));
    values.insert(k(Key::extension), text(m_extension));
    values.insert(k(Key::serverVersion), text(m_serverVersion));
    values.insert(k(Key::serverType), text(m_serverType));
    values.insert(k(Key::fullName), text(m_fullName));
    values.insert(k(Key::sipUsername), text(m_sipUsername));
    values.insert(k(Key::hasIM), m_hasIMModule);
    values.insert(k(Key::isSignedIn), m_isSignedIn);
    values.insert(k(Key::serverModules), list(m_serverModules));
    values.insert(k(Key::xmppDomain), text(m_xmppDomain));
    values.insert(k(Key::xmppUsername), text(m_xmppUsername));
    values.insert(k(Key::networkToken), sealedNetworkToken());
    values.insert(k(Key::backupServer), text(m_backupServer));
    values.insert(k(Key::serverGmtOffset), text(m_serverGmtOffset));
    values.insert(k(Key::representative), text(m_representative));
    values.insert(k(Key::httpPort), m_httpPort ? QVariant(qint64(*m_httpPort)) : QVariant());
    values.insert(k(Key::aclPermission), m_aclPermission.isEmpty() ? QVariant() : QVariant(m_aclPermission));
    values.insert(k(Key::cmsServerIds), m_cmsServerIds.isEmpty() ? QVariant() : list(m_cmsServerIds));
    values.insert(k(Key::loginServerText), text(m_loginServerText));
    sharedUserDefaults().setObjects(values);
    sharedUserDefaults().flush(); // the sign-in goes on from the record on disk
}

void QVXUserProfile::clearAndSave() const
{
    QVariantMap values;
    for (const char *key : {Key::server, Key::extension, Key::serverVersion, Key::serverType, Key::fullName,
                            Key::sipUsername, Key::serverModules, Key::xmppDomain, Key::xmppUsername, Key::networkToken,
                            Key::backupServer, Key::serverGmtOffset, Key::representative, Key::httpPort,
                            Key::aclPermission, Key::cmsServerIds, Key::loginServerText})
        values.insert(k(key), QVariant());
    values.insert(k(Key::isSignedIn), false);
    values.insert(k(Key::hasIM), false);
    sharedUserDefaults().setObjects(values);
    sharedUserDefaults().flush(); // signed out for good, even if the program ends now
}

bool QVXUserProfile::isValidUserProfile() const
{
    return !m_server.isEmpty() && !m_extension.isEmpty() && !m_pin.isEmpty() && !m_networkToken.isEmpty();
}

std::optional<QVXUserProfile::StoredSignIn> QVXUserProfile::storedSignIn()
{
    const tarnel::UserDefaults &suite = sharedUserDefaults();
    StoredSignIn stored{suite.string(k(Key::extension)), suite.string(k(Key::fullName))};
    const QVariant token = suite.object(k(Key::networkToken));
    const bool hasToken = (token.typeId() == QMetaType::QString && !token.toString().isEmpty())
        || (token.typeId() == QMetaType::QByteArray && !token.toByteArray().isEmpty());
    if (suite.string(k(Key::server)).isEmpty() || stored.extension.isEmpty() || !hasToken
        || SecureSuite().data(k(Key::pin)).isEmpty())
        return std::nullopt;
    return stored;
}

bool QVXUserProfile::isUsableExtension(const QString &extension)
{
    return !extension.isEmpty() && tarnel::Paths::safeFileName(extension) == extension;
}

void QVXUserProfile::savePasswords() const
{
    tarnel::UserDefaults &suite = SecureSuite();
    // Whose passwords the suite holds. Unknown (stored before this was noted) counts as another account:
    // losing a kept XMPP password costs a chat init, keeping another account's would hand it to this one.
    const QVariantMap account{{QStringLiteral("server"), m_server.isNull() ? QStringLiteral("") : m_server},
                              {QStringLiteral("extension"), m_extension.isNull() ? QStringLiteral("") : m_extension}};
    const bool sameAccount = suite.dictionary(k(Key::passwordsAccount)) == account;

    const std::pair<const char *, const QString *> fields[] = {
        {Key::pin, &m_pin}, {Key::sipPassword, &m_sipPassword}, {Key::xmppPassword, &m_xmppPassword}};
    QVariantMap changes; // one write: the passwords and their account change together
    bool failed = false;
    for (const auto &[key, value] : fields) {
        if (!failed && !value->isNull()) {
            const auto sealed = tarnel::StoredPasswordKey::seal(*value);
            if (sealed) {
                changes.insert(k(key), *sealed);
                continue;
            }
            kQVXUserProfileLog.error("Error during encrypting data");
            failed = true;
        }
        // Absent, or not reached after a failure: the same account keeps its stored copy (the XMPP password
        // before the chat init); another account's copy goes.
        if (!sameAccount)
            changes.insert(k(key), QVariant());
    }
    if (!sameAccount)
        changes.insert(k(Key::passwordsAccount), account);
    if (!changes.isEmpty())
        suite.setObjects(changes);
    suite.flush();
}

void QVXUserProfile::loadPasswords()
{
    const tarnel::UserDefaults &suite = SecureSuite();
    const std::pair<const char *, QString *> fields[] = {
        {Key::pin, &m_pin}, {Key::sipPassword, &m_sipPassword}, {Key::xmppPassword, &m_xmppPassword}};
    // Nothing stored (signed out, or an account without chat has no XMPP password): nothing to load, and
    // nothing failed; the passwords after it stay as they are.
    std::vector<QByteArray> stored;
    for (const auto &field : fields) {
        QByteArray envelope = suite.data(k(field.first));
        if (envelope.isEmpty()) {
            kQVXUserProfileLog.debug("no stored {}; the passwords after it stay as they are", field.first);
            break;
        }
        stored.push_back(std::move(envelope));
    }
    // Each envelope costs a key derivation of its own: they are opened side by side, the first on this thread.
    std::vector<std::future<std::optional<tarnel::StoredPasswordKey::Opened>>> later;
    for (size_t i = 1; i < stored.size(); ++i)
        later.push_back(std::async(std::launch::async,
                                   [&envelope = stored[i]] { return tarnel::StoredPasswordKey::open(envelope); }));
    std::vector<std::optional<tarnel::StoredPasswordKey::Opened>> opened;
    if (!stored.empty())
        opened.push_back(tarnel::StoredPasswordKey::open(stored.front()));
    for (auto &task : later)
        opened.push_back(task.get());
    // Only an envelope that does not open is an error; the passwords after it stay as they are.
    for (size_t i = 0; i < opened.size(); ++i) {
        if (!opened[i]) {
            kQVXUserProfileLog.warn("Error during decrypting data");
            return;
        }
        *fields[i].second = opened[i]->text;
    }
}

void QVXUserProfile::setNetworkToken(const QString &v)
{
    m_networkToken = v;
    m_unopenedNetworkToken.clear();
}

void QVXUserProfile::readNetworkToken(const tarnel::UserDefaults &suite)
{
    const QVariant stored = suite.object(k(Key::networkToken));
    m_networkToken = QString();
    m_unopenedNetworkToken.clear();
    if (stored.typeId() == QMetaType::QString) {
        // A record from before the token was sealed; resealStored() seals it at the next start.
        m_networkToken = stored.toString();
    } else if (stored.typeId() == QMetaType::QByteArray) {
        if (const auto opened = tarnel::StoredPasswordKey::open(stored.toByteArray()))
            m_networkToken = opened->text;
        else
            m_unopenedNetworkToken = stored.toByteArray();
    }
}

QVariant QVXUserProfile::sealedNetworkToken() const
{
    if (m_networkToken.isNull()) {
        // A token this run could not open (the keychain out of reach) is kept as it was, not dropped.
        return m_unopenedNetworkToken.isEmpty() ? QVariant() : QVariant(m_unopenedNetworkToken);
    }
    const auto sealed = tarnel::StoredPasswordKey::seal(m_networkToken);
    if (!sealed) {
        kQVXUserProfileLog.error("Error during encrypting data");
        return QVariant(); // never stored in the clear
    }
    return *sealed;
}

bool QVXUserProfile::hasStoredSecrets()
{
    const QVariant token = sharedUserDefaults().object(k(Key::networkToken));
    if ((token.typeId() == QMetaType::QString && !token.toString().isEmpty())
        || (token.typeId() == QMetaType::QByteArray && !token.toByteArray().isEmpty()))
        return true;
    const tarnel::UserDefaults &secure = SecureSuite();
    for (const char *key : {Key::pin, Key::sipPassword, Key::xmppPassword}) {
        if (!secure.data(k(key)).isEmpty())
            return true;
    }
    return false;
}

bool QVXUserProfile::resealStored()
{
    bool complete = true;
    // The token: plain text in records from before it was sealed, or sealed with the setting's password.
    tarnel::UserDefaults &account = sharedUserDefaults();
    const QVariant token = account.object(k(Key::networkToken));
    std::optional<QString> plainToken;
    if (token.typeId() == QMetaType::QString) {
        plainToken = token.toString();
    } else if (token.typeId() == QMetaType::QByteArray && tarnel::StoredPasswordKey::resealPending()) {
        const auto opened = tarnel::StoredPasswordKey::open(token.toByteArray());
        if (opened && opened->stale)
            plainToken = opened->text;
    }
    if (plainToken) {
        const auto sealed = tarnel::StoredPasswordKey::seal(*plainToken);
        if (sealed) {
            account.setData(k(Key::networkToken), *sealed);
            account.flush();
        } else {
            kQVXUserProfileLog.error("Error during encrypting data");
            complete = false;
        }
    }
    if (!tarnel::StoredPasswordKey::resealPending())
        return complete;

    // The passwords: each one that opens only with the setting's password is sealed again; the others
    // (already the keychain's, or opening with neither) stay as they are.
    tarnel::UserDefaults &secure = SecureSuite();
    QVariantMap changes;
    for (const char *key : {Key::pin, Key::sipPassword, Key::xmppPassword}) {
        const QByteArray stored = secure.data(k(key));
        const auto opened = stored.isEmpty() ? std::nullopt : tarnel::StoredPasswordKey::open(stored);
        if (!opened || !opened->stale)
            continue;
        const auto sealed = tarnel::StoredPasswordKey::seal(opened->text);
        if (!sealed) {
            kQVXUserProfileLog.error("Error during encrypting data");
            complete = false;
            continue;
        }
        changes.insert(k(key), *sealed);
    }
    if (!changes.isEmpty()) {
        secure.setObjects(changes);
        secure.flush();
    }
    return complete;
}

} // namespace tarnel
