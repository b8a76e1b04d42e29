// The stored passwords, the saved profiles' passwords and the network token under the desktop keychain, against
// a real GNOME Keyring on a private session bus (support/SecretServiceSession.h). Every start of the program is
// a child process over the same settings files; this process only prepares files, looks at them, and works
// the keyring from outside (lock, pause, delete).

#include "account/QVProfileManager.h"
#include "account/QVXUserProfile.h"
#include "account/StoredSecrets.h"
#include "foundation/Crypto.h"
#include "foundation/PasswordEnvelope.h"
#include "foundation/SecretSettings.h"
#include "foundation/StoredPasswordKey.h"
#include "foundation/UserDefaults.h"

#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/SecretServiceSession.h"
#include "support/TestKit.h"

#include <QFile>
#include <QtEndian>

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace tarnel;
using tarnel::test::SecretServiceSession;
using testing::HasSubstr;

namespace Key = QVXUserProfileKey;

namespace {

// Turns the Latin-1 key names of QVXUserProfileKey into the QString keys that SecureSuite and
// AccountSuite take.
QString keyOf(const char *key) { return QString::fromLatin1(key); }

const QString kServer = QStringLiteral("pbx.example");
const QString kExtension = QStringLiteral("1001");
const QString kPin = QStringLiteral("pin-Zq81");
// The non-ASCII letter makes the round trip through sealing and opening cover UTF-8 text, not only
// ASCII.
const QString kSip = QString::fromUtf8("sïp-Wm42");
const QString kXmpp = QStringLiteral("xmpp-Hk07");
const QString kToken = QStringLiteral("token-Rv55");
const QString kProfilePassword = QStringLiteral("profile-Jt63");
// start() counts the log lines holding this text, and the tests expect the count to be zero with a
// keychain and one without.
const char *const kFallbackLine = "Keychain not used for stored passwords";

// Gives the text each child reports for its source; the tests compare against "keychain",
// "setting" and "not asked". A value outside the three cases gives an empty string.
QString sourceName(StoredPasswordKey::Source source)
{
    switch (source) {
    case StoredPasswordKey::Source::NotAsked: return QStringLiteral("not asked");
    case StoredPasswordKey::Source::Keychain: return QStringLiteral("keychain");
    case StoredPasswordKey::Source::Setting: return QStringLiteral("setting");
    }
    return {};
}

// A start of the program: the keychain is asked as the program's main asks it.
StoredPasswordKey::Source start(const tarnel::test::LogCapture &logs)
{
    // With no "timeout" argument the start waits the default time. Otherwise the text goes through
    // toInt, so text that is not a number gives 0.
    const QString timeout = tarnel::test::childArgument(QStringLiteral("timeout"));
    const auto source =
        prepareStoredSecrets(timeout.isEmpty() ? StoredPasswordKey::kDefaultTimeoutMs : timeout.toInt());
    tarnel::test::report(QStringLiteral("source"), sourceName(source));
    // Reports how many fallback lines the start logged and the first of them. value(0) gives an
    // empty string when there is none, so a test can match words in the line only when one was
    // logged.
    const QStringList fallback = logs.lines().filter(QString::fromLatin1(kFallbackLine));
    tarnel::test::report(QStringLiteral("fallbackLines"), QString::number(fallback.size()));
    tarnel::test::report(QStringLiteral("fallbackLine"), fallback.value(0));
    return source;
}

// Saves a signed-in record with all three passwords and the token, then a saved profile password
// for the same server and extension. The count repeated at the end lets a test see that saving
// logged no fallback line beyond the one from start().
const tarnel::test::ChildEntry kSaveChild("stored-secrets-save", [] {
    const tarnel::test::LogCapture logs;
    start(logs);
    QVXUserProfile p;
    p.setServer(kServer);
    p.setExtension(kExtension);
    p.setPin(kPin);
    p.setSipPassword(kSip);
    p.setXmppPassword(kXmpp);
    p.setNetworkToken(kToken);
    p.setIsSignedIn(true);
    p.saveUserProfile();
    p.savePasswords();
    QVProfileManager().saveProfile(kServer, kExtension, kProfilePassword, false);
    tarnel::test::report(QStringLiteral("fallbackLinesAtEnd"),
                         QString::number(logs.lines().filter(QString::fromLatin1(kFallbackLine)).size()));
    return 0;
});

// Reads back what a save child stored. A null value, which is what a password that did not open
// leaves, is reported as "<absent>", so it cannot be mistaken for an empty password.
const tarnel::test::ChildEntry kLoadChild("stored-secrets-load", [] {
    const tarnel::test::LogCapture logs;
    start(logs);
    QVXUserProfile p = QVXUserProfile::loadUserProfile();
    p.loadPasswords();
    auto opt = [](const QString &s) { return s.isNull() ? QStringLiteral("<absent>") : s; };
    tarnel::test::report(QStringLiteral("pin"), opt(p.pin()));
    tarnel::test::report(QStringLiteral("sip"), opt(p.sipPassword()));
    tarnel::test::report(QStringLiteral("xmpp"), opt(p.xmppPassword()));
    tarnel::test::report(QStringLiteral("token"), opt(p.networkToken()));
    tarnel::test::report(QStringLiteral("profile"),
                         QVProfileManager().password(kServer, kExtension).value_or(QStringLiteral("<absent>")));
    // A save of a record whose token did not open keeps the stored token.
    if (tarnel::test::childArgument(QStringLiteral("resave")) == QLatin1String("1"))
        p.saveUserProfile();
    return 0;
});

// A first start, which asks the keychain only once a sign-in comes near (nothing is stored to open before):
// a sign-in that completed before it answered stored its values under the setting's password meanwhile.
const tarnel::test::ChildEntry kAskedLateChild("stored-secrets-asked-late", [] {
    const tarnel::test::LogCapture logs;
    // Nothing has been stored yet, so "no" is expected here and "yes" once the saves are done. The
    // keychain is asked only after them, through start().
    tarnel::test::report(QStringLiteral("presentBefore"), storedSecretsPresent() ? "yes" : "no");
    QVXUserProfile p;
    p.setServer(kServer);
    p.setExtension(kExtension);
    p.setPin(kPin);
    p.setSipPassword(kSip);
    p.setXmppPassword(kXmpp);
    p.setNetworkToken(kToken);
    p.setIsSignedIn(true);
    p.saveUserProfile();
    p.savePasswords();
    QVProfileManager().saveProfile(kServer, kExtension, kProfilePassword, false);
    tarnel::test::report(QStringLiteral("presentAfter"), storedSecretsPresent() ? "yes" : "no");
    start(logs);
    return 0;
});

// A start whose keychain answers only after the start gave up on it: the answer comes while the program runs on.
const tarnel::test::ChildEntry kLateChild("stored-secrets-late", [] {
    const tarnel::test::LogCapture logs;
    start(logs);
    ::kill(-pid_t(tarnel::test::childArgument(QStringLiteral("keyring")).toLongLong()), SIGCONT);
    // Gives the keychain's late answer time to arrive and be handled before the source is read a
    // second time.
    tarnel::test::processEventsFor(2000);
    tarnel::test::report(QStringLiteral("sourceAfterTheAnswer"), sourceName(StoredPasswordKey::source()));
    QVXUserProfile p;
    p.setServer(kServer);
    p.setExtension(kExtension);
    p.setPin(kPin);
    p.setSipPassword(kSip);
    p.setXmppPassword(kXmpp);
    p.setNetworkToken(kToken);
    p.saveUserProfile();
    p.savePasswords();
    QVProfileManager().saveProfile(kServer, kExtension, kProfilePassword, false);
    return 0;
});

// What the program stored, as it is on disk: the sealed values, in the settings stores.
struct StoredEnvelopes {
    // The raw bytes as the settings stores hold them, before any opening; the profile password
    // alone is kept as Base64 text. tokenValue keeps the token as a QVariant so that a test can
    // check whether it is stored as bytes or as plain text.
    QByteArray pin, sip, xmpp, token;
    QString profile; // Base64
    QVariant tokenValue;

    static StoredEnvelopes read()
    {
        UserDefaults::resetSharedForTesting(); // read the files afresh, as another process left them
        StoredEnvelopes e;
        e.pin = SecureSuite().data(keyOf(Key::pin));
        e.sip = SecureSuite().data(keyOf(Key::sipPassword));
        e.xmpp = SecureSuite().data(keyOf(Key::xmppPassword));
        e.tokenValue = AccountSuite().object(keyOf(Key::networkToken));
        e.token = AccountSuite().data(keyOf(Key::networkToken));
        // Saved profiles are a map from server to extension to the sealed password in Base64.
        e.profile = QVProfileManager().savedProfiles().value(kServer).value(kExtension);
        return e;
    }
    // Lists the five envelopes in one order. A profile password that does not decode gives an
    // empty array, which expectSettingsAloneOpenNothing then rejects.
    std::vector<QByteArray> all() const
    {
        return {pin, sip, xmpp, token, crypto::base64Decode(profile).value_or(QByteArray())};
    }
    // tokenValue is left out because the token's bytes are compared already.
    bool operator==(const StoredEnvelopes &o) const
    {
        return pin == o.pin && sip == o.sip && xmpp == o.xmpp && token == o.token && profile == o.profile;
    }
};

// The settings files alone (whatever password they name, the built-in default included) open none of them.
void expectSettingsAloneOpenNothing(const StoredEnvelopes &stored)
{
    // Each envelope is tried with the password the setting names and with the suite name, which is
    // the default password. Then both files are searched for each secret in UTF-8, so none of them
    // is left in plain text anywhere.
    const QString settingPassword = secrets::storedPasswordKey();
    for (const QByteArray &envelope : stored.all()) {
        ASSERT_FALSE(envelope.isEmpty());
        EXPECT_FALSE(PasswordEnvelope::open(envelope, settingPassword).has_value());
        EXPECT_FALSE(PasswordEnvelope::open(envelope, UserDefaults::secureSuiteName()).has_value());
    }
    QByteArray files =
        tarnel::test::fileBytes(SecureSuite().filePath()) + tarnel::test::fileBytes(AccountSuite().filePath());
    for (const QString &secret : {kPin, kSip, kXmpp, kToken, kProfilePassword})
        EXPECT_FALSE(files.contains(secret.toUtf8())) << secret;
}

// loaded is the map of values a load child reported. Each password must come back equal to what
// the save child set.
void expectEverythingBack(const QMap<QString, QString> &loaded)
{
    EXPECT_EQ(loaded.value("pin"), kPin);
    EXPECT_EQ(loaded.value("sip"), kSip);
    EXPECT_EQ(loaded.value("xmpp"), kXmpp);
    EXPECT_EQ(loaded.value("token"), kToken);
    EXPECT_EQ(loaded.value("profile"), kProfilePassword);
}

class StoredSecretsTest : public ::testing::Test
{
protected:
    void SetUp() override { TARNEL_REQUIRE_PEER(SecretServiceSession::isAvailable(), "gnome-keyring and dbus-daemon"); }

    // Replaces any earlier session, and the old one goes with its pointer. A session that does not
    // start adds a failure with its log and returns false, so the caller's ASSERT_TRUE ends the
    // test.
    bool startSession(SecretServiceSession::Mode mode = SecretServiceSession::Mode::Keyring)
    {
        m_session = std::make_unique<SecretServiceSession>();
        const bool started = m_session->start(mode);
        if (!started)
            ADD_FAILURE() << m_session->log().toStdString();
        return started;
    }
    // A listing that fails adds a failure and counts as zero items.
    size_t keychainItems()
    {
        const auto items = m_session->items();
        EXPECT_TRUE(items.has_value());
        return items ? items->size() : 0;
    }

    std::unique_ptr<SecretServiceSession> m_session;
};

TEST_F(StoredSecretsTest, PasswordsSavedComeBackAfterARestartAndTheFilesAloneOpenNothing)
{
    ASSERT_TRUE(startSession());
    const auto saved = tarnel::test::runChild("stored-secrets-save");
    ASSERT_FALSE(saved.isEmpty()) << m_session->log().toStdString();
    EXPECT_EQ(saved.value("source"), "keychain");
    EXPECT_EQ(saved.value("fallbackLines"), "0");
    // One keychain item is expected, the secret that seals every password and the token.
    EXPECT_EQ(keychainItems(), 1u) << "one secret, made once";

    const StoredEnvelopes stored = StoredEnvelopes::read();
    EXPECT_EQ(stored.tokenValue.typeId(), QMetaType::QByteArray) << "the token is sealed too";
    expectSettingsAloneOpenNothing(stored);
    for (const QByteArray &envelope : stored.all()) {
        // Each envelope starts with one version byte, followed by the iteration count as a 4-byte
        // big-endian number at offset 1. So at least 5 bytes are needed before both can be read.
        ASSERT_GE(envelope.size(), 5);
        EXPECT_EQ(quint8(envelope.at(0)), PasswordEnvelope::kVersion) << "the same format";
        EXPECT_EQ(qFromBigEndian<quint32>(envelope.constData() + 1),
                  quint32(StoredPasswordKey::kKeychainSealIterations));
    }

    // Restarted twice: the same secret is read back, not made again, and nothing needs sealing anew.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const auto loaded = tarnel::test::runChild("stored-secrets-load");
        EXPECT_EQ(loaded.value("source"), "keychain");
        expectEverythingBack(loaded);
    }
    EXPECT_EQ(keychainItems(), 1u);
    EXPECT_TRUE(StoredEnvelopes::read() == stored) << "opening changed nothing";
}

TEST_F(StoredSecretsTest, AKeychainAskedAfterASignInSealsWhatItStoredAgain)
{
    ASSERT_TRUE(startSession());
    // The values were stored before the keychain was asked. The load that follows must open them
    // all through the keychain, and the settings alone must open none of them.
    const auto first = tarnel::test::runChild("stored-secrets-asked-late");
    ASSERT_FALSE(first.isEmpty()) << m_session->log().toStdString();
    EXPECT_EQ(first.value("presentBefore"), "no");
    EXPECT_EQ(first.value("presentAfter"), "yes");
    EXPECT_EQ(first.value("source"), "keychain");
    expectSettingsAloneOpenNothing(StoredEnvelopes::read());

    const auto loaded = tarnel::test::runChild("stored-secrets-load");
    EXPECT_EQ(loaded.value("source"), "keychain");
    expectEverythingBack(loaded);
}

TEST_F(StoredSecretsTest, OldStyleEnvelopesOpenOnceAndAreResealedUnderTheKeychainSecret)
{
    ASSERT_TRUE(startSession());
    // Files as an earlier version left them: every password sealed with the setting's password (its default),
    // the token in plain text.
    const QString old = secrets::storedPasswordKey();
    // The old files are sealed with the default password, which this check requires to be the
    // suite name.
    ASSERT_EQ(old, UserDefaults::secureSuiteName());
    // The passwordsAccount entry names the server and extension the passwords belong to. The
    // profile map nests server, then extension, then the Base64 of the sealed password.
    SecureSuite().setObjects(
        {{keyOf(Key::pin), *PasswordEnvelope::sealString(kPin, old)},
         {keyOf(Key::sipPassword), *PasswordEnvelope::sealString(kSip, old)},
         {keyOf(Key::xmppPassword), *PasswordEnvelope::sealString(kXmpp, old)},
         {keyOf(Key::passwordsAccount), QVariantMap{{"server", kServer}, {"extension", kExtension}}},
         {QVProfileManager::profileKey(),
          QVariantMap{{kServer,
                       QVariantMap{{kExtension,
                                    QString::fromLatin1(crypto::base64Encode(
                                        *PasswordEnvelope::sealString(kProfilePassword, old)))}}}}}});
    AccountSuite().setObjects(
        {{keyOf(Key::server), kServer}, {keyOf(Key::extension), kExtension}, {keyOf(Key::networkToken), kToken}});
    // Writes the files to disk before the child reads them in its own process.
    UserDefaults::flushAll();

    const auto first = tarnel::test::runChild("stored-secrets-load");
    EXPECT_EQ(first.value("source"), "keychain");
    expectEverythingBack(first);

    const StoredEnvelopes resealed = StoredEnvelopes::read();
    EXPECT_EQ(resealed.tokenValue.typeId(), QMetaType::QByteArray);
    expectSettingsAloneOpenNothing(resealed);
    // After the first load, the resealed flag is set in SecureSuite, and the old envelopes no
    // longer open with the settings alone.
    EXPECT_TRUE(SecureSuite().boolValue(StoredPasswordKey::resealedKey()));

    const auto second = tarnel::test::runChild("stored-secrets-load");
    expectEverythingBack(second);
    // The second load must leave the bytes the first one wrote exactly as they were.
    EXPECT_TRUE(StoredEnvelopes::read() == resealed) << "sealed anew once, not at every start";
}

TEST_F(StoredSecretsTest, WithoutAKeychainTheSettingKeepsWorkingAndAKeychainLaterTakesOver)
{
    // Three ways of having no usable keychain. Only the locked keyring has a Secret Service that
    // answers, and it is locked before any secret exists.
    const struct {
        const char *name;
        SecretServiceSession::Mode mode;
        bool locked;
    } cases[] = {
        {"no Secret Service on the session bus", SecretServiceSession::Mode::BusOnly, false},
        {"no session bus at all", SecretServiceSession::Mode::NoBus, false},
        {"a locked keyring that no prompt can unlock, before any secret", SecretServiceSession::Mode::Keyring, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both stores are emptied and written out, so each case starts from empty files.
        SecureSuite().remove(SecureSuite().snapshot().keys());
        AccountSuite().remove(AccountSuite().snapshot().keys());
        UserDefaults::flushAll();
        ASSERT_TRUE(startSession(c.mode));
        if (c.locked) {
            ASSERT_TRUE(m_session->lockKeyring());
        }

        // Each child in these cases waits 5000 ms for the keychain.
        const auto saved = tarnel::test::runChild("stored-secrets-save", {{"timeout", "5000"}});
        ASSERT_FALSE(saved.isEmpty());
        EXPECT_EQ(saved.value("source"), "setting");
        EXPECT_EQ(saved.value("fallbackLines"), "1") << "said once, at start";
        EXPECT_EQ(saved.value("fallbackLinesAtEnd"), "1") << "and not again while saving";
        const StoredEnvelopes stored = StoredEnvelopes::read();
        // Without a keychain, every envelope must still open with the setting's password, and no
        // secret may appear in the files in plain text.
        for (const QByteArray &envelope : stored.all())
            EXPECT_TRUE(PasswordEnvelope::open(envelope, secrets::storedPasswordKey()).has_value());
        const QByteArray files =
            tarnel::test::fileBytes(SecureSuite().filePath()) + tarnel::test::fileBytes(AccountSuite().filePath());
        for (const QString &secret : {kPin, kSip, kXmpp, kToken, kProfilePassword})
            EXPECT_FALSE(files.contains(secret.toUtf8())) << "never in the clear: " << secret.toStdString();

        const auto loaded = tarnel::test::runChild("stored-secrets-load", {{"timeout", "5000"}});
        EXPECT_EQ(loaded.value("source"), "setting");
        expectEverythingBack(loaded);
        // The locked keyring must be left with no item, and the setting that records a made secret
        // must be false.
        if (c.locked) {
            const auto items = m_session->items();
            ASSERT_TRUE(items.has_value());
            EXPECT_TRUE(items->empty()) << "no secret kept";
            EXPECT_FALSE(SecureSuite().boolValue(StoredPasswordKey::secretMadeKey()));
        }

        // The keychain comes (back): the next start seals everything under its secret.
        m_session.reset();
        ASSERT_TRUE(startSession());
        const auto withKeychain = tarnel::test::runChild("stored-secrets-load");
        EXPECT_EQ(withKeychain.value("source"), "keychain");
        expectEverythingBack(withKeychain);
        expectSettingsAloneOpenNothing(StoredEnvelopes::read());
        m_session.reset();
    }
}

TEST_F(StoredSecretsTest, AKeychainThatFailsOnceOrAnswersLateClearsNothing)
{
    // The save run makes the single secret, and items keeps its listing to compare against after
    // each case.
    ASSERT_TRUE(startSession());
    ASSERT_FALSE(tarnel::test::runChild("stored-secrets-save").isEmpty());
    const StoredEnvelopes stored = StoredEnvelopes::read();
    const auto items = m_session->items();
    ASSERT_TRUE(items && items->size() == 1u);

    struct Case {
        const char *name;
        std::function<void(SecretServiceSession &)> breakIt, mendIt;
    };
    // Each case breaks the keyring in one way and then mends it. The same stored bytes and the
    // same item must survive all three.
    const Case cases[] = {
        {"locked, and no prompt can unlock it", [](SecretServiceSession &s) { ASSERT_TRUE(s.lockKeyring()); },
         [](SecretServiceSession &s) { ASSERT_TRUE(s.startKeyring()) << s.log().toStdString(); }},
        {"not answering in time", [](SecretServiceSession &s) { s.pauseKeyring(); },
         [](SecretServiceSession &s) { s.resumeKeyring(); }},
        {"gone from the bus", [](SecretServiceSession &s) { s.stopKeyring(); },
         [](SecretServiceSession &s) { ASSERT_TRUE(s.startKeyring()) << s.log().toStdString(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.breakIt(*m_session);
        // A start that cannot use the keychain, and saves a record whose token it could not open.
        const auto failed = tarnel::test::runChild("stored-secrets-load", {{"timeout", "1500"}, {"resave", "1"}});
        ASSERT_FALSE(failed.isEmpty());
        EXPECT_EQ(failed.value("source"), "setting");
        EXPECT_EQ(failed.value("fallbackLines"), "1") << failed.value("fallbackLine").toStdString();
        // What was sealed under the keychain's secret cannot open with the setting's password, so
        // these come back absent.
        EXPECT_EQ(failed.value("pin"), "<absent>");
        EXPECT_EQ(failed.value("profile"), "<absent>");
        EXPECT_EQ(failed.value("token"), "<absent>");
        // Neither the failed opening nor the resave changed any envelope.
        EXPECT_TRUE(StoredEnvelopes::read() == stored) << "nothing stored was cleared or replaced";
        EXPECT_TRUE(SecureSuite().boolValue(StoredPasswordKey::resealedKey()))
            << "a run without the keychain sealed nothing";
        c.mendIt(*m_session);

        const auto back = tarnel::test::runChild("stored-secrets-load");
        EXPECT_EQ(back.value("source"), "keychain");
        expectEverythingBack(back);
        const auto after = m_session->items();
        ASSERT_TRUE(after.has_value());
        // The listing after mending must equal the one taken after the first save, so the secret
        // was kept.
        EXPECT_EQ(*after, *items) << "the secret was neither replaced nor made again";
    }
}

TEST_F(StoredSecretsTest, ALateNoSuchEntryMakesNoSecret)
{
    ASSERT_TRUE(startSession());
    // Paused before the child starts, so the start sees no answer within its 1000 ms. The
    // keyring's process id is passed so the child can wake it.
    m_session->pauseKeyring();
    const auto late = tarnel::test::runChild(
        "stored-secrets-late", {{"timeout", "1000"}, {"keyring", QString::number(m_session->keyringProcessId())}});
    ASSERT_FALSE(late.isEmpty());
    EXPECT_EQ(late.value("source"), "setting");
    EXPECT_THAT(late.value("fallbackLine").toStdString(), HasSubstr("did not answer in time"));
    // The source decided at start stays "setting" even after the keychain answers.
    EXPECT_EQ(late.value("sourceAfterTheAnswer"), "setting") << "the run keeps what it decided at start";
    EXPECT_EQ(keychainItems(), 0u) << "the late \"no such entry\" made no secret";
    // Reads afresh the files the child wrote before checking the flag.
    UserDefaults::resetSharedForTesting();
    EXPECT_FALSE(SecureSuite().boolValue(StoredPasswordKey::secretMadeKey()));

    // The next start, with the keyring answering in time, makes the one secret and seals
    // everything under it.
    const auto next = tarnel::test::runChild("stored-secrets-load");
    EXPECT_EQ(next.value("source"), "keychain");
    expectEverythingBack(next);
    EXPECT_EQ(keychainItems(), 1u);
    expectSettingsAloneOpenNothing(StoredEnvelopes::read());
}

TEST_F(StoredSecretsTest, ASecretMadeBeforeIsNeverMadeAgainWhenTheKeychainSaysItHasNone)
{
    ASSERT_TRUE(startSession());
    ASSERT_FALSE(tarnel::test::runChild("stored-secrets-save").isEmpty());
    const StoredEnvelopes stored = StoredEnvelopes::read();
    // Deletes the keychain's items, so the keychain now says it has none, although the settings
    // record that a secret was made.
    ASSERT_TRUE(m_session->deleteItems());

    // With the secret gone, the start falls back to the setting, logs that the secret is not made
    // again, and does not make a new one. The resave still leaves every stored envelope as it was.
    const auto loaded = tarnel::test::runChild("stored-secrets-load", {{"resave", "1"}});
    EXPECT_EQ(loaded.value("source"), "setting");
    EXPECT_THAT(loaded.value("fallbackLine").toStdString(), HasSubstr("not made again"));
    EXPECT_EQ(loaded.value("pin"), "<absent>");
    EXPECT_EQ(keychainItems(), 0u) << "no new secret";
    EXPECT_TRUE(StoredEnvelopes::read() == stored) << "what the lost secret sealed is left as it is";
}

} // namespace
