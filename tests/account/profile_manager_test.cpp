/*
 * Exercises QVProfileManager, which keeps sealed passwords per server and user, a boolean flag per
 * profile and a default profile name in the SecureSuite store. Tests read the store back through
 * SecureSuite() or a second manager. This shows the profiles live in the store rather than in one
 * manager. The sorted server list is the exception: a manager fills it only on its own changes.
 * The cases cover ordering, replacement, removal, blank and damaged passwords, stored values of
 * the wrong type, and the default-profile rules.
 */
#include "account/QVProfileManager.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"
#include "support/LogCapture.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

// Must equal QVXKeyHashedPasswordPrefix(); the flag keys below are rebuilt from it here rather
// than through the manager, so a change to the manager's key format fails these tests.
const QString kPrefix = QStringLiteral("com.corvanta.key.hashed.password.prefix");

// Builds the key format pinned by the first test: the prefix twice, then user and server after
// colons, user first; user 100 on server a gives prefix, prefix, then :100:a.
QString flagKey(const QString &user, const QString &server) { return kPrefix + kPrefix + ":" + user + ":" + server; }

} // namespace

TEST(QVProfileManager, FlagKeyWritesThePrefixTwice)
{
    QVProfileManager m;
    EXPECT_EQ(QVProfileManager::QVXKeyHashedPasswordPrefix(), kPrefix);
    // hashedPasswordKey takes the server first, yet the key written puts the user first.
    EXPECT_EQ(m.hashedPasswordKey("pbx.example", "100"),
              "com.corvanta.key.hashed.password.prefixcom.corvanta.key.hashed.password.prefix:100:pbx.example");
    // Null names still produce both colons, so the key ends in two of them.
    EXPECT_EQ(m.hashedPasswordKey(QString(), QString()), kPrefix + kPrefix + "::");
}

TEST(QVProfileManager, AddReplaceRemoveSequence)
{
    QVProfileManager m;
    EXPECT_TRUE(m.sortedServers().isEmpty());
    EXPECT_TRUE(m.savedProfiles().isEmpty());

    m.saveProfile("b", "100", "pw-b100", true);
    m.saveProfile("a", "200", "pw-a200", false);
    m.saveProfile("a", "100", QString::fromUtf8("pässwörd ✓"), true);
    EXPECT_EQ(m.sortedServers(), (QStringList{"a", "b"}));
    // Titles read user@server, grouped by server in sorted order and by user within a server:
    // 100@a comes before 200@a although 200@a was saved first.
    EXPECT_EQ(m.allAccountTitles(), (QStringList{"100@a", "200@a", "100@b"}));
    EXPECT_EQ(m.password("a", "100"), QString::fromUtf8("pässwörd ✓"));
    EXPECT_TRUE(m.isSavedPassword("a", "100", QString::fromUtf8("pässwörd ✓")));
    EXPECT_FALSE(m.isSavedPassword("a", "100", "wrong"));
    // The last saveProfile argument becomes the flag; has() is checked separately because a false
    // flag is still stored.
    EXPECT_TRUE(SecureSuite().boolValue(flagKey("100", "a")));
    EXPECT_TRUE(SecureSuite().has(flagKey("200", "a")));
    EXPECT_FALSE(SecureSuite().boolValue(flagKey("200", "a")));

    // Another manager sees the same state; its own sorted list fills on its first change.
    QVProfileManager other;
    EXPECT_EQ(other.allAccountTitles(), m.allAccountTitles());
    EXPECT_TRUE(other.sortedServers().isEmpty());

    // Replacing keeps the other profiles and updates the flag.
    other.saveProfile("a", "100", "new", false);
    EXPECT_EQ(other.sortedServers(), (QStringList{"a", "b"}));
    EXPECT_EQ(m.password("a", "100"), QString("new"));
    EXPECT_FALSE(SecureSuite().boolValue(flagKey("100", "a")));
    EXPECT_EQ(m.password("a", "200"), QString("pw-a200"));

    // Removing one of two keeps the server; removing the last removes it.
    m.removeProfile("a", "100", true);
    EXPECT_EQ(m.allAccountTitles(), (QStringList{"200@a", "100@b"}));
    // The profile's flag is removed along with it.
    EXPECT_FALSE(SecureSuite().has(flagKey("100", "a")));
    m.removeProfile("a", "200");
    EXPECT_EQ(m.sortedServers(), (QStringList{"b"}));
    EXPECT_FALSE(m.savedProfiles().contains("a"));
    EXPECT_FALSE(SecureSuite().has(flagKey("200", "a")));
}

TEST(QVProfileManager, RemovingAnotherUserNeverDeletesTheServersOnlyProfile)
{
    QVProfileManager m;
    m.saveProfile("pbx.example", "200", "pw", true);
    // User 100 was never saved on this server, so the server's only profile, user 200's, must
    // survive.
    m.removeProfile("pbx.example", "100");
    EXPECT_EQ(m.allAccountTitles(), (QStringList{"200@pbx.example"}));
    EXPECT_EQ(m.password("pbx.example", "200"), QString("pw"));
    EXPECT_TRUE(SecureSuite().boolValue(flagKey("200", "pbx.example"))) << "user 200's flag is untouched";
}

TEST(QVProfileManager, BlankPasswords)
{
    QVProfileManager m;
    // A blank password is stored as empty text, not sealed; password() treats it as absent, and
    // isSavedPassword matches nothing against it, not even an empty string.
    m.saveProfile("a", "100", "", true);
    EXPECT_EQ(m.savedProfiles().value("a").value("100"), QString(""));
    EXPECT_FALSE(m.password("a", "100").has_value());
    for (const QString &pw : {QString(), QString(""), QString("x")})
        EXPECT_FALSE(m.isSavedPassword("a", "100", pw));

    m.saveProfile("a", "200", "secret", true);
    // Clearing the pin blanks the stored password and deletes the flag, so the old password no
    // longer matches.
    m.removePinForProfile("a", "200");
    EXPECT_EQ(m.savedProfiles().value("a").value("200"), QString(""));
    EXPECT_FALSE(SecureSuite().has(flagKey("200", "a")));
    EXPECT_FALSE(m.isSavedPassword("a", "200", "secret"));

    // A user the server did not have is added with no password.
    m.removePinForProfile("a", "300");
    EXPECT_TRUE(m.savedProfiles().value("a").contains("300"));
    EXPECT_EQ(m.savedProfiles().value("a").value("300"), QString(""));
}

TEST(QVProfileManager, UnknownServersChangeNothing)
{
    QVProfileManager m;
    m.saveProfile("a", "100", "pw", true);
    // The whole store is snapshotted so that any write, including a flag, makes the comparison
    // fail.
    const QVariantMap before = SecureSuite().snapshot();
    {
        // Scoped so the capture covers only the two calls on the unknown server b.
        tarnel::test::LogCapture log;
        m.removePinForProfile("b", "100");
        m.removeProfile("b", "100");
        EXPECT_TRUE(log.contains(QStringLiteral("[QVProfileManager] No account")));
        EXPECT_TRUE(log.contains(QStringLiteral("[QVProfileManager] No Server To Delete")));
    }
    EXPECT_EQ(SecureSuite().snapshot(), before);

    // Empty server or user name: nothing is stored under an empty key.
    m.saveProfile("", "100", "pw", true);
    m.saveProfile("a", "", "pw", true);
    EXPECT_EQ(SecureSuite().snapshot(), before);
}

TEST(QVProfileManager, StoredPasswordsAreSealedAndDamageOpensToNothing)
{
    QVProfileManager m;
    m.saveProfile("a", "100", "clear-text-pw", true);
    const QString stored = m.savedProfiles().value("a").value("100");
    EXPECT_FALSE(stored.contains("clear-text-pw"));
    // decryptString reverses the sealing, while neither the stored value nor the store file holds
    // the clear text.
    EXPECT_EQ(m.decryptString(stored), QString("clear-text-pw"));
    QFile file(SecureSuite().filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("clear-text-pw"));

    QString tampered = stored;
    // Index 20 is swapped between A and B so the character always changes; the damaged text must
    // open to no value rather than to altered text.
    tampered[20] = tampered[20] == QChar('A') ? QChar('B') : QChar('A');
    EXPECT_FALSE(m.decryptString(tampered).has_value());
    EXPECT_FALSE(m.decryptString("not base64 !").has_value());
    EXPECT_FALSE(m.decryptString("").has_value());
    // Sealing an empty string yields text that opens back to empty, unlike empty input, which
    // opens to nothing.
    EXPECT_EQ(m.decryptString(*m.encryptString("")), QString(""));

    // Damage in the store: the profile stays listed, its password is simply not available.
    QVariantMap raw = SecureSuite().dictionary("Profile Key");
    raw["a"] = QVariantMap{{"100", tampered}};
    SecureSuite().setDictionary("Profile Key", raw);
    EXPECT_EQ(m.allAccountTitles(), (QStringList{"100@a"}));
    EXPECT_FALSE(m.password("a", "100").has_value());
    EXPECT_FALSE(m.isSavedPassword("a", "100", "clear-text-pw"));
}

TEST(QVProfileManager, StoredValuesOfTheWrongShapeReadAsEmpty)
{
    QVProfileManager m;
    // A profile store that is not a dictionary reads as no profiles at all.
    SecureSuite().setString("Profile Key", "not a dictionary");
    EXPECT_TRUE(m.savedProfiles().isEmpty());
    EXPECT_TRUE(m.allAccountTitles().isEmpty());
    EXPECT_FALSE(m.password("a", "100").has_value());

    const QString sealed = *m.encryptString("pw");
    // Server a holds text, c a list, and b one entry whose value is a number; only b's sealed
    // entry for user 200 is expected to read as a profile.
    SecureSuite().setDictionary(
        "Profile Key", {{"a", "x"}, {"b", QVariantMap{{"100", 5}, {"200", sealed}}}, {"c", QVariantList{"100"}}});
    EXPECT_EQ(m.allAccountTitles(), (QStringList{"200@b"}));
    EXPECT_EQ(m.password("b", "200"), QString("pw"));
    // Removing from a malformed server and saving a new one must keep the valid entry for b
    // intact.
    m.removeProfile("a", "100");
    m.saveProfile("d", "1", "pw", false);
    EXPECT_EQ(m.allAccountTitles(), (QStringList{"200@b", "1@d"}));
}

TEST(QVProfileManager, DefaultProfile)
{
    QVProfileManager m;
    EXPECT_TRUE(m.defaultProfile().isNull());
    EXPECT_FALSE(m.isDefaultProfile("100@a"));
    EXPECT_FALSE(m.isDefaultProfile(QString()));
    // The name is written as text under Default Profile Key, where it can be read back.
    m.setDefaultProfile("100@a");
    EXPECT_EQ(SecureSuite().string("Default Profile Key"), "100@a");
    EXPECT_TRUE(m.isDefaultProfile("100@a"));
    EXPECT_FALSE(m.isDefaultProfile("200@a"));
    m.saveProfile("a", "100", "pw", true);
    m.removeProfile("a", "100");
    EXPECT_EQ(m.defaultProfile(), "100@a") << "removing a profile leaves the default alone";
    // A null name deletes the key instead of storing empty text.
    m.setDefaultProfile(QString());
    EXPECT_FALSE(SecureSuite().has("Default Profile Key"));
}

TEST(QVProfileManager, RemovingAnAccountsProfilesByHostTakesADefaultNamingItAlong)
{
    QVProfileManager m;
    m.saveProfile("pbx.example:8443", "100", "pw", true);
    m.saveProfile("pbx.example", "200", "pw", true);
    m.setDefaultProfile("200@pbx.example");
    // A host given without a port also matches profiles saved under it with a port, so user 100's
    // profile on port 8443 goes while user 200's profile and default stay.
    m.removeProfilesOfHosts({"pbx.example"}, "100");
    EXPECT_EQ(m.defaultProfile(), "200@pbx.example") << "another user's default stays";
    m.setDefaultProfile("100@pbx.example:8443");
    m.saveProfile("pbx.example:8443", "100", "pw", true);
    m.removeProfilesOfHosts({"pbx.example"}, "100");
    // Once the default names the removed profile, the default key is deleted along with it.
    EXPECT_FALSE(SecureSuite().has("Default Profile Key"));
    EXPECT_EQ(m.allAccountTitles(), QStringList{"200@pbx.example"});
}
