#include "account/LoginResult.h"
#include "account/QVProfileManager.h"
#include "account/StoredSecrets.h"
#include "account/QVXUUID.h"
#include "account/QVXUserProfile.h"
#include "foundation/Log.h"
#include "foundation/PasswordEnvelope.h"
#include "foundation/SecretSettings.h"
#include "foundation/UserDefaults.h"

#include "helpers/ChildProcess.h"
#include "support/LogCapture.h"

#include <QFile>
#include <QJsonDocument>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace tarnel;

namespace Key = QVXUserProfileKey;

namespace {

// The suites' accessors take QString keys while the Key constants are plain C strings, so k
// converts them.
QString k(const char *key) { return QString::fromLatin1(key); }

// A device-login result with settable answers.
struct FakeLoginResult : LoginResult {
    // Settable answers default to null strings, so a test that does not set a field sees it as
    // absent rather than empty.
    QString token_, extension_, sipUser_, sipSecret_, serverVersion_, serverType_, fullName_, primary_, backup_,
        gmtOffset_, representative_;
    bool hasIM_ = false;
    QStringList modules_, cmsIds_;
    QVariantMap acl_;

    QString token() const override { return token_; }
    QString userExtension() const override { return extension_; }
    QString sipUser() const override { return sipUser_; }
    QString sipSecret() const override { return sipSecret_; }
    QString serverVersion() const override { return serverVersion_; }
    QString serverType() const override { return serverType_; }
    QString fullName() const override { return fullName_; }
    // Codecs, port, encryption, protocol and home URL are fixed because no test varies them.
    QString codecs() const override { return "0;8"; }
    QString serverPort() const override { return {}; }
    QString encryption() const override { return {}; }
    QString loginProtocol() const override { return "tls"; }
    QString healthCareHomeUrl() const override { return {}; }
    bool hasIMModule() const override { return hasIM_; }
    QString primaryServer() const override { return primary_; }
    QString backupServer() const override { return backup_; }
    QString serverGmtOffset() const override { return gmtOffset_; }
    QString representative() const override { return representative_; }
    QStringList serverModules() const override { return modules_; }
    QVariantMap aclPermission() const override { return acl_; }
    QStringList cmsServerIds() const override { return cmsIds_; }
};

// Fills every settable answer except the primary and backup servers, which stay null until a test
// sets them; the non-ASCII text checks that such values survive storage.
FakeLoginResult fullResult()
{
    FakeLoginResult r;
    r.token_ = "tok-123";
    r.extension_ = "1001";
    r.sipUser_ = "sip1001";
    r.sipSecret_ = QString::fromUtf8("sïp-secret");
    r.serverVersion_ = "5.2.1";
    r.serverType_ = "cloud";
    r.fullName_ = QString::fromUtf8("Zoë Example");
    r.gmtOffset_ = "+0100";
    r.representative_ = "rep";
    r.hasIM_ = true;
    r.modules_ = {"IM", "SMS"};
    r.cmsIds_ = {"7", "9"};
    // A nested map next to a plain value, so storing and reloading ACL permissions must keep both
    // shapes.
    r.acl_ = {{"Phonebook", QVariantMap{{"view", "1"}, {"add", "0"}}}, {"Conference", "1"}};
    return r;
}

// Everything a record holds, as text, to compare records across processes.
QMap<QString, QString> describeProfile(const QVXUserProfile &p)
{
    // Null strings map to a marker distinct from "", because several tests rely on absent values
    // differing from empty ones.
    auto opt = [](const QString &s) { return s.isNull() ? QStringLiteral("<absent>") : s; };
    // httpPort is optional and shares the absent marker; ACL permissions become compact JSON, so
    // maps compare as text across processes.
    return {
        {"isSignedIn", p.isSignedIn() ? "1" : "0"},
        {"hasIMModule", p.hasIMModule() ? "1" : "0"},
        {"serverModules", p.serverModules().join(',')},
        {"server", opt(p.server())},
        {"extension", opt(p.extension())},
        {"pin", opt(p.pin())},
        {"serverVersion", opt(p.serverVersion())},
        {"serverType", opt(p.serverType())},
        {"fullName", opt(p.fullName())},
        {"sipUsername", opt(p.sipUsername())},
        {"sipPassword", opt(p.sipPassword())},
        {"xmppDomain", opt(p.xmppDomain())},
        {"xmppUsername", opt(p.xmppUsername())},
        {"xmppPassword", opt(p.xmppPassword())},
        {"networkToken", opt(p.networkToken())},
        {"backupServer", opt(p.backupServer())},
        {"serverGmtOffset", opt(p.serverGmtOffset())},
        {"representative", opt(p.representative())},
        {"httpPort", p.httpPort() ? QString::number(*p.httpPort()) : "<absent>"},
        {"loginServerText", opt(p.loginServerText())},
        {"aclPermission",
         QString::fromUtf8(QJsonDocument::fromVariant(p.aclPermission()).toJson(QJsonDocument::Compact))},
        {"cmsServerIds", p.cmsServerIds().join(',')},
    };
}

} // namespace

TEST(QVXUserProfile, BuiltFromALoginResult)
{
    const FakeLoginResult r = fullResult();
    // With save false the record is fully built but the account suite is not written, as checked
    // below.
    const QVXUserProfile p = QVXUserProfile::userProfileFrom(r, "pbx.example", 8443, "typed", "pässword", false);
    EXPECT_TRUE(p.isSignedIn());
    EXPECT_EQ(p.server(), "pbx.example");
    EXPECT_EQ(p.httpPort(), 8443);
    EXPECT_EQ(p.extension(), "1001");
    EXPECT_EQ(p.pin(), QString::fromUtf8("pässword"));
    EXPECT_EQ(p.sipUsername(), "sip1001");
    EXPECT_EQ(p.sipPassword(), QString::fromUtf8("sïp-secret"));
    EXPECT_EQ(p.networkToken(), "tok-123");
    EXPECT_EQ(p.serverVersion(), "5.2.1");
    EXPECT_EQ(p.serverType(), "cloud");
    EXPECT_EQ(p.fullName(), QString::fromUtf8("Zoë Example"));
    EXPECT_TRUE(p.hasIMModule());
    EXPECT_EQ(p.serverModules(), (QStringList{"IM", "SMS"}));
    EXPECT_EQ(p.cmsServerIds(), (QStringList{"7", "9"}));
    EXPECT_EQ(p.serverGmtOffset(), "+0100");
    EXPECT_EQ(p.representative(), "rep");
    EXPECT_TRUE(p.xmppDomain().isNull()) << "the chat init fills the XMPP fields later";
    EXPECT_TRUE(p.loginServerText().isNull());
    EXPECT_TRUE(p.isValidUserProfile());
    EXPECT_FALSE(AccountSuite().has(k(Key::server))) << "not saved unless asked";

    // With save true and no port, the server key is written while httpPort stays empty.
    const QVXUserProfile saved = QVXUserProfile::userProfileFrom(r, "pbx.example", std::nullopt, "typed", "pw", true);
    EXPECT_EQ(AccountSuite().string(k(Key::server)), "pbx.example");
    EXPECT_FALSE(saved.httpPort().has_value());
}

TEST(QVXUserProfile, PrimaryAndBackupRules)
{
    struct Case {
        const char *what;
        QString primary, backup;
        const char *server;
        QString expectedBackup;
    };
    // For example, "primary only: swap" gives primary.example and no backup, so the record's
    // server becomes primary.example and the typed host becomes the backup; with a backup given,
    // the typed host stays the server.
    const Case cases[] = {
        {"backup given: the typed host stays primary", "10.0.0.1", "backup.example", "typed.example", "backup.example"},
        {"backup given, no primary", "", "backup.example", "typed.example", "backup.example"},
        {"primary only: swap", "primary.example", "", "primary.example", "typed.example"},
        {"neither", "", "", "typed.example", QString()},
        {"neither, absent values", QString(), QString(), "typed.example", QString()},
    };
    for (const Case &c : cases) {
        FakeLoginResult r = fullResult();
        r.primary_ = c.primary;
        r.backup_ = c.backup;
        const QVXUserProfile p = QVXUserProfile::userProfileFrom(r, "typed.example", std::nullopt, "u", "p", false);
        EXPECT_EQ(p.server(), QString::fromLatin1(c.server)) << c.what;
        EXPECT_EQ(p.backupServer(), c.expectedBackup) << c.what;
        // With neither server given the backup must be null, not merely empty; the equality check
        // alone cannot tell those apart.
        EXPECT_EQ(p.backupServer().isNull(), c.expectedBackup.isNull()) << c.what;
    }

    // An empty and a null extension in the login result both fall back to the typed user name.
    for (const QString &extension : {QString(""), QString()}) {
        FakeLoginResult r = fullResult();
        r.extension_ = extension;
        EXPECT_EQ(QVXUserProfile::userProfileFrom(r, "h", std::nullopt, "typed-user", "p", false).extension(),
                  "typed-user");
    }
}

TEST(QVXUserProfile, EmptySuiteGivesAnInvalidRecordAndWritesTheDefaults)
{
    const QVXUserProfile p = QVXUserProfile::loadUserProfile();
    EXPECT_FALSE(p.isValidUserProfile());
    EXPECT_FALSE(p.isSignedIn());
    EXPECT_TRUE(p.server().isNull());
    EXPECT_TRUE(p.networkToken().isNull());
    EXPECT_TRUE(p.loginServerText().isNull());
    EXPECT_FALSE(p.httpPort().has_value());
    // With no version stored, the IM flag defaults to true, and loading writes both that flag and
    // an empty module list into the suite.
    EXPECT_TRUE(p.hasIMModule()) << "no version stored: at least 4";
    EXPECT_TRUE(p.serverModules().isEmpty());
    EXPECT_TRUE(AccountSuite().has(k(Key::hasIM)));
    EXPECT_TRUE(AccountSuite().boolValue(k(Key::hasIM)));
    EXPECT_EQ(AccountSuite().object(k(Key::serverModules)), QVariant(QVariantList()));

    // A record of an old server without the flag derives it from the version.
    AccountSuite().remove(QStringList{k(Key::hasIM), k(Key::serverModules)});
    // Version 3.9 with the flag removed makes loading derive false and store it, so the key exists
    // afterwards.
    AccountSuite().setString(k(Key::serverVersion), "3.9");
    EXPECT_FALSE(QVXUserProfile::loadUserProfile().hasIMModule());
    EXPECT_FALSE(AccountSuite().boolValue(k(Key::hasIM)));
    EXPECT_TRUE(AccountSuite().has(k(Key::hasIM)));
    // Once stored, the flag is what counts.
    AccountSuite().setBool(k(Key::hasIM), true);
    EXPECT_TRUE(QVXUserProfile::loadUserProfile().hasIMModule());
}

TEST(QVXUserProfile, SavingRemovesWhatIsAbsent)
{
    FakeLoginResult r = fullResult();
    r.primary_ = "primary.example";
    // The first record has a port, a type, login text, an XMPP domain and, from the primary/backup
    // swap, a backup server, so each has a key to remove later.
    QVXUserProfile first = QVXUserProfile::userProfileFrom(r, "typed.example", 8443, "u", "p", false);
    first.setLoginServerText("typed.example:8443");
    first.setXmppDomain("chat.example");
    first.saveUserProfile();
    EXPECT_EQ(AccountSuite().integer(k(Key::httpPort)), 8443);
    EXPECT_EQ(AccountSuite().string(k(Key::serverType)), "cloud");

    // The next sign-in to a server typed without a port, whose reply has no type and no backup.
    FakeLoginResult r2 = fullResult();
    r2.serverType_ = QString();
    r2.acl_.clear();
    r2.cmsIds_.clear();
    // Saving the second sign-in must delete keys whose values are now absent, not leave the first
    // record's; the reloaded login text then falls back to the server.
    QVXUserProfile::userProfileFrom(r2, "other.example", std::nullopt, "u", "p", true);
    for (const char *key : {Key::httpPort, Key::serverType, Key::backupServer, Key::xmppDomain, Key::loginServerText,
                            Key::aclPermission, Key::cmsServerIds})
        EXPECT_FALSE(AccountSuite().has(k(key))) << key;
    const QVXUserProfile loaded = QVXUserProfile::loadUserProfile();
    EXPECT_FALSE(loaded.httpPort().has_value());
    EXPECT_EQ(loaded.loginServerText(), "other.example") << "without its own text, the server's";

    // Passwords and the token never reach the account suite's passwords keys.
    for (const char *key : {Key::pin, Key::sipPassword, Key::xmppPassword})
        EXPECT_FALSE(AccountSuite().has(k(key))) << key;
}

TEST(QVXUserProfile, StoredValuesOfTheWrongShapeReadAsAbsent)
{
    // Each key holds a value of a type the loader does not accept for it, and the record treats
    // each as absent; xmppPrimaryPort then keeps its default of 5222.
    AccountSuite().setString(k(Key::httpPort), "8443");
    AccountSuite().setString(k(Key::aclPermission), "all");
    AccountSuite().setArray(k(Key::cmsServerIds), QVariantList{"1", 2});
    AccountSuite().setInteger(k(Key::server), 5);
    AccountSuite().setString(k(Key::serverModules), "IM");
    const QVXUserProfile p = QVXUserProfile::loadUserProfile();
    EXPECT_FALSE(p.httpPort().has_value());
    EXPECT_TRUE(p.aclPermission().isEmpty());
    EXPECT_TRUE(p.cmsServerIds().isEmpty());
    EXPECT_TRUE(p.server().isNull());
    EXPECT_TRUE(p.serverModules().isEmpty());
    EXPECT_EQ(p.xmppPrimaryPort(), 5222);
}

TEST(QVXUserProfile, ClearAndSaveKeepsWhatIsNotTheRecord)
{
    QVXUserProfile p = QVXUserProfile::userProfileFrom(fullResult(), "pbx.example", 8443, "u", "pin-1", true);
    p.setXmppPassword("xmpp-1");
    p.savePasswords();
    // The UUID and two settings outside the record are stored so the test can show clearAndSave
    // leaves them alone.
    const QString uuid = QVXUUID::UUID();
    SecureSuite().setString("com.corvanta.tarnel.server.port", "5061");
    StandardDefaults().setInteger("com.corvanta.tarnel.connection.mode", 1);

    // clearAndSave wipes the stored record but not this object; the signed-in and IM flags are
    // stored as false rather than removed, and the passwords stay in the secure suite.
    p.clearAndSave();
    EXPECT_TRUE(p.isValidUserProfile()) << "the object keeps its values";
    EXPECT_FALSE(AccountSuite().boolValue(k(Key::isSignedIn)));
    EXPECT_TRUE(AccountSuite().has(k(Key::isSignedIn)));
    EXPECT_FALSE(AccountSuite().boolValue(k(Key::hasIM)));
    EXPECT_TRUE(AccountSuite().has(k(Key::hasIM)));
    for (const char *key : {Key::server, Key::extension, Key::networkToken, Key::httpPort, Key::aclPermission,
                            Key::cmsServerIds, Key::serverModules, Key::serverVersion})
        EXPECT_FALSE(AccountSuite().has(k(key))) << key;

    QVXUserProfile loaded = QVXUserProfile::loadUserProfile();
    EXPECT_FALSE(loaded.isValidUserProfile());
    EXPECT_FALSE(loaded.isSignedIn());
    EXPECT_FALSE(loaded.hasIMModule());
    loaded.loadPasswords();
    EXPECT_EQ(loaded.pin(), "pin-1");
    EXPECT_EQ(loaded.sipPassword(), QString::fromUtf8("sïp-secret"));
    EXPECT_EQ(loaded.xmppPassword(), "xmpp-1");
    EXPECT_EQ(QVXUUID::UUID(), uuid);
    EXPECT_EQ(SecureSuite().string("com.corvanta.tarnel.server.port"), "5061");
    EXPECT_EQ(StandardDefaults().integer("com.corvanta.tarnel.connection.mode"), 1);
}

TEST(QVXUserProfile, PasswordsAreSealedAndPartialSavesKeepTheRest)
{
    QVXUserProfile p = QVXUserProfile::userProfileFrom(fullResult(), "pbx.example", std::nullopt, "u", "pin-1", false);
    p.setXmppPassword("xmpp-old");
    p.savePasswords();
    // Each password is stored as a byte-array envelope, and the plain pin appears neither in the
    // stored bytes nor in the suite's file on disk.
    for (const char *key : {Key::pin, Key::sipPassword, Key::xmppPassword}) {
        EXPECT_EQ(SecureSuite().object(k(key)).typeId(), QMetaType::QByteArray) << key;
        EXPECT_FALSE(SecureSuite().data(k(key)).contains("pin-1"));
    }
    QFile secure(SecureSuite().filePath());
    ASSERT_TRUE(secure.open(QIODevice::ReadOnly));
    const QByteArray onDisk = secure.readAll();
    EXPECT_FALSE(onDisk.contains("pin-1"));
    EXPECT_FALSE(onDisk.contains("xmpp-old"));

    // A record without an XMPP password (before the chat init) leaves the stored one in place.
    QVXUserProfile next =
        QVXUserProfile::userProfileFrom(fullResult(), "pbx.example", std::nullopt, "u", "pin-2", false);
    // This record has no XMPP password, so saving overwrites the pin and SIP password but leaves
    // the stored XMPP one.
    next.setSipPassword("sip-2");
    next.savePasswords();
    QVXUserProfile loaded;
    loaded.loadPasswords();
    EXPECT_EQ(loaded.pin(), "pin-2");
    EXPECT_EQ(loaded.sipPassword(), "sip-2");
    EXPECT_EQ(loaded.xmppPassword(), "xmpp-old");
}

TEST(QVXUserProfile, AnotherAccountNeverKeepsThePreviousAccountsPasswords)
{
    const QString kPin = k(Key::pin), kSip = k(Key::sipPassword), kXmpp = k(Key::xmppPassword);
    // Builds a minimal record with just the server, extension and pin that identify an account.
    auto record = [](const QString &server, const QString &extension, const QString &pin) {
        QVXUserProfile p;
        p.setServer(server);
        p.setExtension(extension);
        p.setPin(pin);
        return p;
    };
    // Opens a stored envelope with the stored-password key, returning the plain text for
    // comparison.
    auto opened = [](const QString &key) {
        return tarnel::PasswordEnvelope::openString(SecureSuite().data(key), tarnel::secrets::storedPasswordKey());
    };

    // The first account saves all three passwords and signs out; the next one saves only its pin.
    const struct {
        const char *name;
        QString server, extension;
        bool keeps; // the first account's SIP and XMPP passwords stay
    } cases[] = {
        {"the same account", "pbx-a.example", "100", true},
        {"another extension on the same server", "pbx-a.example", "200", false},
        {"the same extension on another server", "pbx-b.example", "100", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the passwords and the noted account makes each case start as if nothing had
        // been saved.
        SecureSuite().remove(QStringList{kPin, kSip, kXmpp, k(Key::passwordsAccount)});
        QVXUserProfile first = record("pbx-a.example", "100", "pin-a");
        first.setSipPassword("sip-a");
        first.setXmppPassword("xmpp-a");
        first.savePasswords();
        first.clearAndSave();

        // The next record saves only a pin; the first account's SIP and XMPP passwords survive
        // only when server and extension both match the noted account, otherwise they are removed
        // and load as null.
        record(c.server, c.extension, "pin-next").savePasswords();
        EXPECT_EQ(opened(kPin), QString("pin-next"));
        if (c.keeps) {
            EXPECT_EQ(opened(kSip), QString("sip-a"));
            EXPECT_EQ(opened(kXmpp), QString("xmpp-a"));
        } else {
            EXPECT_FALSE(SecureSuite().has(kSip));
            EXPECT_FALSE(SecureSuite().has(kXmpp));
            QVXUserProfile loaded = QVXUserProfile::loadUserProfile();
            loaded.loadPasswords();
            EXPECT_EQ(loaded.pin(), "pin-next");
            EXPECT_TRUE(loaded.sipPassword().isNull());
            EXPECT_TRUE(loaded.xmppPassword().isNull());
        }
    }

    // Passwords stored before their account was noted belong to no known account: an absent one goes.
    SecureSuite().remove(k(Key::passwordsAccount));
    SecureSuite().setData(kXmpp,
                          *tarnel::PasswordEnvelope::sealString("xmpp-old", tarnel::secrets::storedPasswordKey()));
    QVXUserProfile b = record("pbx-b.example", "200", "pin-b");
    b.setSipPassword("sip-b");
    b.savePasswords();
    EXPECT_FALSE(SecureSuite().has(kXmpp));
    EXPECT_EQ(opened(kSip), QString("sip-b"));
    // From then on the account is known, and its XMPP password stays while the record has none.
    QVXUserProfile withXmpp = b;
    withXmpp.setXmppPassword("xmpp-b");
    withXmpp.savePasswords();
    b.savePasswords();
    EXPECT_EQ(opened(kXmpp), QString("xmpp-b"));
}

TEST(QVXUserProfile, LoadingPasswordsStopsAtTheFirstFailure)
{
    QVXUserProfile p;
    p.setPin("pin-1");
    p.setSipPassword("sip-1");
    p.setXmppPassword("xmpp-1");
    p.savePasswords();

    std::ostringstream logged;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
    tarnel::logging::addSink(sink);
    tarnel::logging::setLevel(spdlog::level::trace);

    // A damaged SIP password: the pin loads, the rest stay as they were.
    QByteArray damaged = SecureSuite().data(k(Key::sipPassword));
    // Changing one middle byte of the SIP envelope makes it fail to open.
    damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 0x40);
    SecureSuite().setData(k(Key::sipPassword), damaged);
    QVXUserProfile loaded;
    loaded.setSipPassword("in-memory");
    // Loading stops at the damaged SIP password: the pin is set, the SIP password keeps its
    // in-memory value and the XMPP password, never read, stays null.
    loaded.loadPasswords();
    EXPECT_EQ(loaded.pin(), "pin-1");
    EXPECT_EQ(loaded.sipPassword(), "in-memory");
    EXPECT_TRUE(loaded.xmppPassword().isNull());

    // No pin stored: nothing is loaded, although the XMPP password is still there.
    SecureSuite().remove(k(Key::pin));
    QVXUserProfile none;
    none.loadPasswords();
    EXPECT_TRUE(none.pin().isNull());
    EXPECT_TRUE(none.xmppPassword().isNull());

    // Another envelope password (a changed setting) opens nothing.
    p.savePasswords();
    // Changing this setting changes the envelope key, so envelopes saved just before no longer
    // open.
    SecureSuite().setString("com.corvanta.tarnel.settings.stored.password.key", "changed");
    QVXUserProfile other;
    other.loadPasswords();
    EXPECT_TRUE(other.pin().isNull());

    // Level and sinks are restored before the log checks; the decryption error must be logged, but
    // none of the secrets.
    tarnel::logging::setLevel(spdlog::level::warn);
    tarnel::logging::setSinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
    EXPECT_NE(logged.str().find("Error during decrypting data"), std::string::npos);
    for (const char *secret : {"pin-1", "sip-1", "xmpp-1"})
        EXPECT_EQ(logged.str().find(secret), std::string::npos) << "a secret reached the log";
}

// In a second process: the profile as that process loads it.
static const tarnel::test::ChildEntry loadAndReportChild("user-profile-load-and-report", [] {
    // Runs in the child: it loads the record and passwords from the shared stores and reports each
    // described field and its validity to the parent.
    QVXUserProfile p = QVXUserProfile::loadUserProfile();
    p.loadPasswords();
    const auto fields = describeProfile(p);
    for (auto it = fields.cbegin(); it != fields.cend(); ++it)
        tarnel::test::report(it.key(), it.value());
    tarnel::test::report("valid", p.isValidUserProfile() ? "1" : "0");
    return 0;
});

// What was never stored is not a failed decryption: a start while signed out, or an account without chat (no
// XMPP password), loads what there is and reports no error.
TEST(QVXUserProfile, PasswordsNeverStoredAreNoDecryptionError)
{
    struct Case {
        const char *what;
        // An empty pin or SIP password is never set, so it loads as null; EXPECT_EQ still passes
        // because QString treats null and empty strings as equal.
        QString pin, sip, xmpp; // what is stored ("": nothing)
    };
    const Case cases[] = {
        {"signed out: nothing stored", "", "", ""},
        {"no XMPP password", "pin-2", "sip-2", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SecureSuite().remove(QStringList{k(Key::pin), k(Key::sipPassword), k(Key::xmppPassword)});
        QVXUserProfile stored;
        if (!c.pin.isEmpty())
            stored.setPin(c.pin);
        if (!c.sip.isEmpty())
            stored.setSipPassword(c.sip);
        stored.savePasswords();
        // Captures only the log lines written while the passwords load, so earlier saves cannot
        // trigger the check.
        tarnel::test::LogCapture log;
        QVXUserProfile loaded;
        loaded.loadPasswords();
        EXPECT_EQ(loaded.pin(), c.pin);
        EXPECT_EQ(loaded.sipPassword(), c.sip);
        EXPECT_TRUE(loaded.xmppPassword().isNull());
        EXPECT_FALSE(log.contains("Error during decrypting data")) << log.lines().join(" | ").toStdString();
    }
}

TEST(QVXUserProfile, RoundTripThroughTheStoresInASecondProcess)
{
    FakeLoginResult r = fullResult();
    r.primary_ = "primary.example";
    // Giving a primary server makes primary.example the server and the typed host the backup; the
    // child must load both that way.
    QVXUserProfile p = QVXUserProfile::userProfileFrom(r, "typed.example", 8443, "u", QString::fromUtf8("pïn ✓"), true);
    p.setXmppDomain("chat.example");
    p.setXmppUsername("x1001");
    p.setXmppPassword("xmpp-secret");
    p.setLoginServerText("typed.example:8443");
    p.savePasswords();
    p.saveUserProfile();

    const auto child = tarnel::test::runChild("user-profile-load-and-report");
    // A non-empty reply shows the child ran and reported before its fields are compared one by one
    // with the parent's.
    ASSERT_FALSE(child.isEmpty());
    const auto expected = describeProfile(p);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        EXPECT_EQ(child.value(it.key()), it.value()) << it.key().toStdString();
    EXPECT_EQ(child.value("valid"), "1");
    EXPECT_EQ(child.value("server"), "primary.example");
    EXPECT_EQ(child.value("backupServer"), "typed.example");
}

// Whether the start must ask the keychain before its first window: only when something sealed is stored.
TEST(StoredSecrets, PresentOnlyWhenSomethingSealedIsStored)
{
    // The envelope is sealed with its own key rather than the stored-password key; these cases
    // check only whether something is stored.
    const QByteArray envelope = *PasswordEnvelope::sealString(QStringLiteral("pw"), QStringLiteral("setting"));
    const struct {
        const char *name;
        std::function<void()> store;
        bool present;
    } cases[] = {
        {"nothing stored", [] {}, false},
        {"the record without secrets",
         [] {
             AccountSuite().setString(k(Key::server), QStringLiteral("pbx.example"));
             AccountSuite().setString(k(Key::extension), QStringLiteral("1001"));
         },
         false},
        {"a sealed token", [&] { AccountSuite().setData(k(Key::networkToken), envelope); }, true},
        {"a token in plain text", [] { AccountSuite().setString(k(Key::networkToken), QStringLiteral("t")); }, true},
        {"an empty token", [] { AccountSuite().setString(k(Key::networkToken), QStringLiteral("")); }, false},
        {"a sealed pin", [&] { SecureSuite().setData(k(Key::pin), envelope); }, true},
        {"a sealed SIP password", [&] { SecureSuite().setData(k(Key::sipPassword), envelope); }, true},
        {"a sealed XMPP password", [&] { SecureSuite().setData(k(Key::xmppPassword), envelope); }, true},
        {"a saved profile without a password",
         [] { QVProfileManager().saveProfile(QStringLiteral("a"), QStringLiteral("100"), QString(), false); }, false},
        {"a saved profile's password",
         [] { QVProfileManager().saveProfile(QStringLiteral("a"), QStringLiteral("100"), QStringLiteral("pw"), false); },
         true},
    };
    // Both suites are emptied before each case, so only that case's value is present; a plain-text
    // token counts as present, an empty one does not.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SecureSuite().remove(SecureSuite().snapshot().keys());
        AccountSuite().remove(AccountSuite().snapshot().keys());
        c.store();
        EXPECT_EQ(storedSecretsPresent(), c.present);
    }
    // Both suites are emptied afterwards so the last case's values do not reach other tests.
    SecureSuite().remove(SecureSuite().snapshot().keys());
    AccountSuite().remove(AccountSuite().snapshot().keys());
}
