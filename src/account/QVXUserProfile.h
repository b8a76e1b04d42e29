#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace tarnel {

class LoginResult;
class UserDefaults;

// Keys of the account record. Plain fields live in the account suite, the three passwords (as encrypted
// envelopes) in the secure suite. Stored files depend on these texts.
namespace QVXUserProfileKey {
inline constexpr const char *isSignedIn = "com.corvanta.user.profile.key.is.signed.in";
inline constexpr const char *hasIM = "com.corvanta.user.profile.key.has.im";
inline constexpr const char *serverModules = "com.corvanta.user.profile.key.server.modules";
inline constexpr const char *server = "zelvo_managerip_preference";
inline constexpr const char *extension = "zelvo_username_preference";
inline constexpr const char *pin = "zelvo_password_preference"; // secure suite
inline constexpr const char *serverVersion = "zelvo_server_version_preference";
inline constexpr const char *serverType = "com.corvanta.user.profile.key.serverType";
inline constexpr const char *fullName = "com.corvanta.user.profile.key.fullName";
inline constexpr const char *sipUsername = "username_preference";
inline constexpr const char *sipPassword = "password_preference"; // secure suite
inline constexpr const char *xmppDomain = "com.corvanta.user.profile.key.xmpp.domain";
inline constexpr const char *xmppUsername = "com.corvanta.user.profile.key.xmpp.username";
inline constexpr const char *xmppPassword = "com.corvanta.user.profile.key.xmpp.password"; // secure suite
inline constexpr const char *networkToken = "com.corvanta.user.profile.key.network.token";
inline constexpr const char *backupServer = "com.corvanta.user.profile.key.backup.server";
inline constexpr const char *serverGmtOffset = "com.corvanta.user.profile.key.server.gmt.offset";
inline constexpr const char *representative = "com.corvanta.user.profile.key.representative";
inline constexpr const char *httpPort = "com.corvanta.user.profile.key.http.port";
inline constexpr const char *loginServerText = "com.corvanta.user.profile.key.login.server.text";
inline constexpr const char *aclPermission = "com.corvanta.user.profile.key.acl.permission";
inline constexpr const char *cmsServerIds = "com.corvanta.user.profile.key.cms.server.ids";
// Secure suite: {"server", "extension"} of the account whose passwords are stored there.
inline constexpr const char *passwordsAccount = "com.corvanta.user.profile.key.passwords.account";
} // namespace QVXUserProfileKey

// The signed-in account: servers, extension and password, SIP and XMPP credentials, the REST token, the
// server's version, modules and permissions, and the linked-server identifiers. A plain value: the root
// manager owns one and hands it to the other managers by reference (a shared pointer), and the shell writes
// the XMPP fields and a renewed token back and saves it again.
//
// A null QString is an absent value; saving an absent value removes its key. The passwords are never
// written to the account suite; savePasswords()/loadPasswords() keep them sealed in the secure suite. The
// network token is sealed the same way (StoredPasswordKey) inside the account record.
// Main thread; the stores themselves are thread-safe.
class QVXUserProfile
{
public:
    QVXUserProfile() = default;

    // The account suite.
    static tarnel::UserDefaults &sharedUserDefaults();

    // A record from the account suite; never fails. The passwords stay absent until loadPasswords().
    static QVXUserProfile loadUserProfile();
    // A record from a device-login result and what the user typed; saved at once when `save` is true.
    static QVXUserProfile userProfileFrom(const LoginResult &result, const QString &host, std::optional<int> port,
                                          const QString &username, const QString &password, bool save);

    void saveUserProfile() const;
    // Removes the record from the account suite (this object keeps its values). The sealed passwords, the
    // device identifier, the SIP port and connection mode, and the saved login profiles stay.
    void clearAndSave() const;
    // server, extension, pin and networkToken are all non-empty.
    bool isValidUserProfile() const;
    // What the stored record shows without opening a sealed value (each open derives a key: too slow before
    // the first window): an account whose record would pass isValidUserProfile() once loaded, as far as one
    // can tell before (server and extension, a PIN and a token stored). None when something is missing.
    struct StoredSignIn {
        QString extension;
        QString fullName;
    };
    static std::optional<StoredSignIn> storedSignIn();
    // The extension names the account's files and folders and is part of settings keys: it must be one plain
    // name, as tarnel::Paths::safeFileName keeps it (no "/" or backslash, no control or bidi format character
    // such as NUL, no leading dot), and not empty.
    static bool isUsableExtension(const QString &extension);

    // Seal pin, SIP password and XMPP password into the secure suite, noting the account (server and
    // extension) they belong to. For the same account an absent value leaves its stored copy as it was (the
    // XMPP password before the chat init); for another account it removes it, so a new account never opens
    // with the previous one's secrets. The first sealing failure stops: for the same account the rest stay as
    // they were, for another account they are removed.
    void savePasswords() const;
    // Open them again, in that order; the first one missing or not opening stops, leaving the rest as they were.
    void loadPasswords();
    // At start, once the keychain was asked (prepareStoredSecrets()): a network token still stored in plain
    // text, and, while the keychain's secret is at hand, every stored password and token sealed with the
    // setting's password, are sealed again with what the run uses. False when one could not be sealed.
    static bool resealStored();
    // Whether anything of the record is stored sealed or still to be sealed: a password or the network token
    // (read without opening anything).
    static bool hasStoredSecrets();

    // --- fields -------------------------------------------------------------------------------------------
    bool isSignedIn() const { return m_isSignedIn; }
    void setIsSignedIn(bool v) { m_isSignedIn = v; }
    bool hasIMModule() const { return m_hasIMModule; }
    void setHasIMModule(bool v) { m_hasIMModule = v; }
    const QStringList &serverModules() const { return m_serverModules; }
    void setServerModules(const QStringList &v) { m_serverModules = v; }
    const QString &server() const { return m_server; }
    void setServer(const QString &v) { m_server = v; }
    const QString &extension() const { return m_extension; }
    void setExtension(const QString &v) { m_extension = v; }
    const QString &pin() const { return m_pin; }
    void setPin(const QString &v) { m_pin = v; }
    const QString &serverVersion() const { return m_serverVersion; }
    void setServerVersion(const QString &v) { m_serverVersion = v; }
    const QString &serverType() const { return m_serverType; }
    const QString &fullName() const { return m_fullName; }
    void setFullName(const QString &v) { m_fullName = v; }
    const QString &sipUsername() const { return m_sipUsername; }
    void setSipUsername(const QString &v) { m_sipUsername = v; }
    const QString &sipPassword() const { return m_sipPassword; }
    void setSipPassword(const QString &v) { m_sipPassword = v; }
    const QString &xmppDomain() const { return m_xmppDomain; }
    void setXmppDomain(const QString &v) { m_xmppDomain = v; }
    const QString &xmppUsername() const { return m_xmppUsername; }
    void setXmppUsername(const QString &v) { m_xmppUsername = v; }
    const QString &xmppPassword() const { return m_xmppPassword; }
    void setXmppPassword(const QString &v) { m_xmppPassword = v; }
    const QString &networkToken() const { return m_networkToken; }
    void setNetworkToken(const QString &v);
    const QString &backupServer() const { return m_backupServer; }
    void setBackupServer(const QString &v) { m_backupServer = v; }
    const QString &serverGmtOffset() const { return m_serverGmtOffset; }
    void setServerGmtOffset(const QString &v) { m_serverGmtOffset = v; }
    const QString &representative() const { return m_representative; }
    std::optional<int> httpPort() const { return m_httpPort; }
    void setHttpPort(std::optional<int> v) { m_httpPort = v; }
    const QString &loginServerText() const { return m_loginServerText; }
    void setLoginServerText(const QString &v) { m_loginServerText = v; }
    const QVariantMap &aclPermission() const { return m_aclPermission; }
    void setAclPermission(const QVariantMap &v) { m_aclPermission = v; }
    const QStringList &cmsServerIds() const { return m_cmsServerIds; }
    void setCmsServerIds(const QStringList &v) { m_cmsServerIds = v; }

    // --- version, module and permission predicates --------------------------------------------------------
    // The server version against `version`, digit runs by value (5.10 > 5.9, 4.3.1 > 4.3, 5.0 > 5). A record
    // without a version is equal to every version: the at-least/at-most forms answer YES, the others NO.
    bool isCurrentVersionGreaterThanOrEqualTo(const QString &version) const;
    bool isCurrentVersionGreaterThan(const QString &version) const;
    bool isCurrentVersionEqualTo(const QString &version) const;
    bool isCurrentVersionLessThan(const QString &version) const;
    bool isCurrentVersionLessThanOrEqualTo(const QString &version) const;

    bool isLowerThan312() const;
    bool isLowerThan320() const;
    bool isLowerThan430() const;
    bool is4OrHigher() const;
    bool hasMeetMeConference() const;
    bool hasClusteringSupport() const;
    bool hasVirtualMeeting() const;
    bool hasCallPulling() const;
    bool hasServerConference() const { return false; }
    bool hasGroupCall() const;
    bool hasFavoriteContact() const;
    bool hasBlockList() const;
    bool hasServerControlMessageNotification() const;
    bool hasExtra() const;
    bool hasGroupMessageStateChange() const;
    bool hasPresence() const { return false; }
    bool hasPhonebookGroupHierarchy() const;
    bool isPTTSampleRate16000() const;
    bool hasLogDownloadOptionOnLocalServer() const;
    bool hasPTTModule() const;
    bool hasBMSModule() const;
    bool hasSMSModule() const;

    // The XMPP port: "120" followed by the first server identifier, read as a decimal port; 5222 without an
    // identifier or when that text is no port number.
    quint16 xmppPrimaryPort() const;

    // Permissions of the login reply: "1" grants, any other text refuses, anything else (no entry, another
    // type) falls back to the operation's default. For conference, chat and virtual meeting a grant still
    // needs the version or module answer.
    bool allowConference() const;
    bool allowChat() const;
    bool allowNumberingPlan() const;
    bool allowCallForwardingView() const;
    bool allowCallForwardingAdd() const;
    bool allowCallForwardingDelete() const;
    bool allowCorporatePhonebook() const;
    bool allowPhonebook() const;
    bool allowPhonebookAdd() const;
    bool allowPhonebookEdit() const;
    bool allowPhonebookDelete() const;
    bool allowVirtualMeeting() const;
    bool allowVirtualMeetingAdd() const;
    bool allowVirtualMeetingEdit() const;
    bool allowVirtualMeetingDelete() const;

private:
    bool permission(const char *entry, const char *inner, bool fallback) const;
    void readNetworkToken(const tarnel::UserDefaults &suite);
    QVariant sealedNetworkToken() const;
    int compareVersion(const QString &version, bool *hasVersion) const;

    bool m_isSignedIn = false;
    bool m_hasIMModule = false;
    QStringList m_serverModules;
    QString m_server;
    QString m_extension;
    QString m_pin;
    QString m_serverVersion;
    QString m_serverType;
    QString m_fullName;
    QString m_sipUsername;
    QString m_sipPassword;
    QString m_xmppDomain;
    QString m_xmppUsername;
    QString m_xmppPassword;
    QString m_networkToken;
    // The stored token's envelope when this run could not open it, written back unchanged by a save.
    QByteArray m_unopenedNetworkToken;
    QString m_backupServer;
    QString m_serverGmtOffset;
    QString m_representative;
    std::optional<int> m_httpPort;
    QString m_loginServerText;
    QVariantMap m_aclPermission;
    QStringList m_cmsServerIds;
};

} // namespace tarnel
