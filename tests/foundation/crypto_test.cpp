/*
 * Checks the crypto helpers against fixed vectors and, where possible, against the openssl command
 * line run as a separate process. It covers MD5 digests, the login AES cryptor, the
 * settings-backed built-in secrets, StoredPasswordKey sealing, strict Base64, the versioned
 * PasswordEnvelope format and numeric string comparison. The openssl helpers feed bytes on stdin
 * and read stdout, so these tests need an openssl binary on PATH. The cryptor and envelope cases
 * each try many malformed inputs, and each one must give an empty optional rather than partial
 * output.
 */
#include "foundation/Crypto.h"
#include "foundation/NumericCompare.h"
#include "foundation/PasswordEnvelope.h"
#include "foundation/QVAESCryptor.h"
#include "foundation/SecretSettings.h"
#include "foundation/StoredPasswordKey.h"
#include "foundation/UserDefaults.h"

#include "support/TestKit.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

using namespace tarnel;

using tarnel::PasswordEnvelope;
namespace crypto = tarnel::crypto;

namespace {

// Sixteen ASCII characters give sixteen UTF-8 bytes, the only key length QVAESCryptor accepts, as
// later cases show with 5- and 17-character keys.
const QString kLoginKey = QStringLiteral("Tq7rWm2ZbLx4HnPe");
// Used both as the envelope password and as the expected default of secrets::storedPasswordKey().
const QString kSuiteName = QStringLiteral("kqt.kpn.giwqzjifqfi.irs.jthznickgnv.n44");

// The openssl command line, as an independent implementation to check our vectors against.
QByteArray openssl(const QStringList &args, const QByteArray &input)
{
    // If openssl never starts, the marker text is returned instead, so comparisons fail with a
    // readable value rather than an empty one.
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForStarted(tarnel::test::kStateWaitMs))
        return "<openssl did not start>";
    p.write(input);
    // Closing stdin sends EOF; without it openssl keeps waiting for input until the timeout.
    p.closeWriteChannel();
    // The result is not checked: whatever arrived on stdout is compared, and a timeout simply
    // shows up as a mismatch.
    p.waitForFinished(tarnel::test::kStateWaitMs);
    return p.readAllStandardOutput();
}

// The -K option takes the key as hex, so the 16 key bytes become 32 hex digits.
QString loginKeyHex() { return QString::fromLatin1(kLoginKey.toUtf8().toHex()); }
// Thirty-two hex zeros are a 16-byte IV, so matching output means the cryptor encrypts as CBC with
// this IV.
const QString kZeroIv = QStringLiteral("00000000000000000000000000000000");

QString opensslLoginEncrypt(const QByteArray &plain)
{
    // -A keeps the Base64 on one line, and trimmed() drops openssl's trailing newline.
    return QString::fromLatin1(
        openssl({"enc", "-aes-128-cbc", "-K", loginKeyHex(), "-iv", kZeroIv, "-base64", "-A"}, plain).trimmed());
}

} // namespace

TEST(MD5, DigestTextMatchesKnownVectorsAndTheCommandLine)
{
    struct Case {
        QString text;
        const char *digest;
    };
    // The entry with a null digest has no fixed vector and is checked only against the command
    // line and the form rules.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {QString::fromUtf8("pässwörd ✓"), nullptr},
    };
    for (const Case &c : cases) {
        const QString ours = MD5(c.text);
        EXPECT_EQ(ours.size(), 32);
        EXPECT_EQ(ours, ours.toLower());
        if (c.digest) {
            EXPECT_EQ(ours, QString::fromLatin1(c.digest)) << c.text.toStdString();
        }
        // With -r, openssl prints the digest first and then a space, so the first split field is
        // the hex digest.
        const QByteArray cli = openssl({"dgst", "-md5", "-r"}, c.text.toUtf8()).split(' ').value(0);
        EXPECT_EQ(ours, QString::fromLatin1(cli)) << c.text.toStdString();
        EXPECT_EQ(MD5(c.text.toUtf8()), ours) << "the data form digests the same bytes";
    }
    // The login "info" field is the digest of the password's digest and the salt.
    EXPECT_EQ(MD5(MD5("1234") + tarnel::secrets::loginHashSalt()),
              QString::fromLatin1(
                  openssl({"dgst", "-md5", "-r"}, "81dc9bdb52d04dc20036dbd8313ed055@quorvexil").split(' ').value(0)));
}

TEST(QVAESCryptor, EncryptsLikeTheCommandLineAndRoundTrips)
{
    const QVAESCryptor cryptor(kLoginKey);
    EXPECT_EQ(cryptor.symmetricKey(), kLoginKey.toUtf8());
    // The empty string and the exactly 16-byte string both need a whole extra block of padding,
    // and 40 bytes span three blocks.
    const QString texts[] = {"secret", "", "exactly16bytes!!", QString::fromUtf8("Pässwörd-日本語-🙂"),
                             QString(40, QChar('x'))};
    for (const QString &t : texts) {
        const auto b64 = cryptor.encryptString(t);
        ASSERT_TRUE(b64.has_value());
        EXPECT_EQ(*b64, opensslLoginEncrypt(t.toUtf8())) << t.toStdString();
        EXPECT_FALSE(b64->contains('\n'));
        const auto back = cryptor.decryptString(*b64);
        ASSERT_TRUE(back.has_value()) << t.toStdString();
        EXPECT_EQ(*back, t);
    }
    // Text encrypted by the command line (as the platform does) decrypts.
    EXPECT_EQ(cryptor.decryptString(opensslLoginEncrypt("token-from-the-server")), QString("token-from-the-server"));
}

TEST(QVAESCryptor, EveryFailureGivesNoValue)
{
    const QVAESCryptor cryptor(kLoginKey);
    const QString valid = *cryptor.encryptString("some token value");

    // A block whose padding byte is 0: decrypts block-wise, but the padding is invalid.
    const QString badPadding = QString::fromLatin1(
        openssl({"enc", "-aes-128-cbc", "-nopad", "-K", loginKeyHex(), "-iv", kZeroIv, "-base64", "-A"},
                QByteArray("fifteen bytes..", 15) + '\0')
            .trimmed());
    // One 16-byte block encodes to 24 Base64 characters; anything else means openssl did not
    // produce the intended single block.
    ASSERT_EQ(badPadding.size(), 24);
    // Bytes that are not UTF-8, correctly encrypted and padded.
    const auto notUtf8 = QVAESCryptor::doCipher(QByteArray("\xff\xfe\xfd", 3), kLoginKey.toUtf8(), 0);
    ASSERT_TRUE(notUtf8.has_value());

    struct Case {
        const char *what;
        QString input;
    };
    // "valid" is 32 cipher bytes, which is 44 Base64 characters ending in one '='. Dropping its
    // last 4 characters leaves 30 bytes, which is not a whole number of blocks.
    const Case cases[] = {
        {"dollar sign", "YWJj$GVm"},
        {"line break", valid.left(8) + "\n" + valid.mid(8)},
        {"space", " " + valid},
        {"url-safe alphabet", "ab-_ab-_ab-_ab-_ab-_ab=="},
        {"non-ASCII", QString::fromUtf8("ÄÖÜ=")},
        {"only padding", "===="},
        {"padding in the middle", valid.left(4) + "==" + valid.mid(4)},
        {"empty", ""},
        {"not whole blocks", QString::fromLatin1(QByteArray(15, 'a').toBase64())},
        {"truncated cipher text", valid.left(valid.size() - 4)},
        {"bad padding", badPadding},
        {"not UTF-8", QString::fromLatin1(notUtf8->toBase64())},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(cryptor.decryptString(c.input).has_value()) << c.what;

    // A wrong key: this vector's last block does not unpad under it.
    EXPECT_FALSE(QVAESCryptor("Tq7rWm2ZbLx4HnPf").decryptString(valid).has_value());
    // A key that is not 16 bytes is refused both ways.
    EXPECT_FALSE(QVAESCryptor("short").encryptString("x").has_value());
    // Seventeen characters are also refused, not only short keys.
    EXPECT_FALSE(QVAESCryptor(kLoginKey + "x").decryptString(valid).has_value());
    // A valid key with a third argument of 2 still gives no value.
    EXPECT_FALSE(QVAESCryptor::doCipher("abc", kLoginKey.toUtf8(), 2).has_value());
}

TEST(QVAESCryptor, BuiltInValuesAreSettingsWithTheSameDefaults)
{
    EXPECT_EQ(tarnel::secrets::loginCipherKey(), kLoginKey);
    EXPECT_EQ(tarnel::secrets::loginHashSalt(), QString("@quorvexil"));
    EXPECT_EQ(tarnel::secrets::storedPasswordKey(), kSuiteName);
    // Captured while the settings still hold their defaults, for comparison once the key setting
    // changes.
    const QString defaultCipherText = *QVAESCryptor::loginCryptor().encryptString("pw");

    // These writes persist in SecureSuite, and every later read in this test sees them.
    SecureSuite().setString(tarnel::secrets::kLoginCipherKeySetting, "0123456789abcdef");
    SecureSuite().setString(tarnel::secrets::kLoginHashSaltSetting, "@elsewhere");
    SecureSuite().setString(tarnel::secrets::kStoredPasswordKeySetting, "another password");
    EXPECT_EQ(QVAESCryptor::loginCryptor().symmetricKey(), QByteArray("0123456789abcdef"));
    EXPECT_NE(*QVAESCryptor::loginCryptor().encryptString("pw"), defaultCipherText);
    EXPECT_EQ(tarnel::secrets::loginHashSalt(), QString("@elsewhere"));
    EXPECT_EQ(tarnel::secrets::storedPasswordKey(), QString("another password"));

    // An empty or non-text setting falls back to the default rather than to an empty secret.
    SecureSuite().setString(tarnel::secrets::kLoginCipherKeySetting, "");
    // A value of the wrong type counts as unset, just like the empty key above.
    SecureSuite().setInteger(tarnel::secrets::kStoredPasswordKeySetting, 7);
    EXPECT_EQ(QVAESCryptor::loginCryptor().symmetricKey(), kLoginKey.toUtf8());
    EXPECT_EQ(tarnel::secrets::storedPasswordKey(), kSuiteName);
}

TEST(StoredPasswordKey, BeforeTheKeychainIsAskedTheSettingSealsAndNothingIsResealed)
{
    // Starts from the state where the keychain has not been consulted, whatever earlier tests did.
    StoredPasswordKey::resetForTesting();
    ASSERT_EQ(StoredPasswordKey::source(), StoredPasswordKey::Source::NotAsked);
    // Set beforehand so the test can show that seal() clears it.
    SecureSuite().setBool(StoredPasswordKey::resealedKey(), true);
    const auto sealed = StoredPasswordKey::seal(QString::fromUtf8("pässword"));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(PasswordEnvelope::openString(*sealed, kSuiteName), QString::fromUtf8("pässword"));
    EXPECT_FALSE(SecureSuite().boolValue(StoredPasswordKey::resealedKey()))
        << "sealed without the keychain: the next run with one must look again";
    const auto opened = StoredPasswordKey::open(*sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->text, QString::fromUtf8("pässword"));
    EXPECT_FALSE(opened->stale) << "the setting is this run's password";
    EXPECT_FALSE(StoredPasswordKey::resealPending());
    // An envelope under a different password does not open, and open() does not fall back to it.
    EXPECT_FALSE(StoredPasswordKey::open(*PasswordEnvelope::sealString("x", "another password")).has_value());
    EXPECT_FALSE(StoredPasswordKey::open(QByteArray("not an envelope")).has_value());
}

TEST(Base64, StrictDecodingAndRoundTrip)
{
    // Lengths 0 to 39 cover every remainder modulo 3, and so every padding case, several times
    // each.
    for (int n = 0; n < 40; ++n) {
        QByteArray bytes;
        for (int i = 0; i < n; ++i)
            bytes.append(char((i * 37 + n) & 0xff));
        const QByteArray text = crypto::base64Encode(bytes);
        EXPECT_EQ(crypto::base64Decode(text), bytes);
        QByteArray unpadded = text;
        while (unpadded.endsWith('='))
            unpadded.chop(1);
        EXPECT_EQ(crypto::base64Decode(unpadded), bytes) << "missing padding is tolerated";
    }
    EXPECT_EQ(crypto::base64Decode(QByteArray("")), QByteArray(""));
    // Each entry is refused: a length of 1 modulo 4, padding followed by data, too much padding,
    // or whitespace anywhere.
    for (const char *bad : {"A", "AAAAA", "AB=C", "AB===", "A===", "AB=\n", "YW Jj", "YWJj\t"})
        EXPECT_FALSE(crypto::base64Decode(QByteArray(bad)).has_value()) << bad;
}

TEST(PasswordEnvelope, RoundTripsAndNeverRepeatsItself)
{
    const QString texts[] = {"1234", "", QString::fromUtf8("Pässwörd-日本語-🙂"), QString(100, QChar('z'))};
    for (const QString &t : texts) {
        const auto env = PasswordEnvelope::sealString(t, kSuiteName);
        ASSERT_TRUE(env.has_value());
        // The leading byte must stay 1 so that stored envelopes of this format are recognised.
        EXPECT_EQ(quint8(env->at(0)), 1) << "format version";
        // The total length must be 69 plus a whole multiple of 16, whatever the text length.
        EXPECT_EQ((env->size() - 69) % 16, 0);
        EXPECT_EQ(PasswordEnvelope::openString(*env, kSuiteName), t);
    }
    const auto a = PasswordEnvelope::sealString("same", kSuiteName);
    const auto b = PasswordEnvelope::sealString("same", kSuiteName);
    // Two seals of the same text under the same password must differ.
    EXPECT_NE(*a, *b) << "fresh salt and IV every time";
    // A non-ASCII envelope password works as well.
    const auto c = PasswordEnvelope::sealString("x", QString::fromUtf8("Schlüssel"));
    EXPECT_EQ(PasswordEnvelope::openString(*c, QString::fromUtf8("Schlüssel")), QString("x"));
}

TEST(PasswordEnvelope, WrongPasswordOrAnyDamageOpensToNothing)
{
    const QByteArray env = *PasswordEnvelope::sealString("correct horse", kSuiteName);
    // This password differs from kSuiteName only in its final character.
    EXPECT_FALSE(PasswordEnvelope::open(env, "kqt.kpn.giwqzjifqfi.irs.jthznickgnv.n45").has_value());
    EXPECT_FALSE(PasswordEnvelope::open(env, "").has_value());

    // One flipped bit in each field: version, iteration count, salt, IV, cipher text, tag.
    for (int pos : {0, 2, 4, 10, 25, 40, int(env.size()) - 40, int(env.size()) - 1}) {
        QByteArray damaged = env;
        damaged[pos] = char(damaged[pos] ^ 0x01);
        EXPECT_FALSE(PasswordEnvelope::open(damaged, kSuiteName).has_value()) << "byte " << pos;
    }
    EXPECT_FALSE(PasswordEnvelope::open(env.left(env.size() - 1), kSuiteName).has_value());
    EXPECT_FALSE(PasswordEnvelope::open(env + 'x', kSuiteName).has_value());
    // Cutting 16 bytes keeps the length rule satisfied, yet the envelope must still be refused.
    EXPECT_FALSE(PasswordEnvelope::open(env.left(env.size() - 16), kSuiteName).has_value()) << "a block cut away";
    EXPECT_FALSE(PasswordEnvelope::open(QByteArray(), kSuiteName).has_value());
    // Eighty-five zero bytes pass the length rule (85 − 69 = 16) but still must not open.
    EXPECT_FALSE(PasswordEnvelope::open(QByteArray(85, '\0'), kSuiteName).has_value());

    // Bytes that are not UTF-8 are refused by the text form only.
    const QByteArray binary = *PasswordEnvelope::seal(QByteArray("\xc3\x28", 2), kSuiteName);
    EXPECT_EQ(PasswordEnvelope::open(binary, kSuiteName), QByteArray("\xc3\x28", 2));
    EXPECT_FALSE(PasswordEnvelope::openString(binary, kSuiteName).has_value());

    // Work factors outside the accepted range are refused on both sides.
    EXPECT_FALSE(PasswordEnvelope::seal("x", kSuiteName, PasswordEnvelope::kMinIterations - 1).has_value());
    EXPECT_FALSE(PasswordEnvelope::seal("x", kSuiteName, PasswordEnvelope::kMaxIterations + 1).has_value());
}

TEST(PasswordEnvelope, OpensAnEnvelopeWrittenByAnIndependentImplementation)
{
    // Written with Python's PBKDF2/HMAC and the openssl command line to the documented layout; stored data
    // of this shape must keep opening in every later build.
    QFile f(tarnel::test::sourcePath("foundation/data/envelope_v1.bin"));
    // The file path is resolved from the source tree, so the test needs the data file checked in
    // beside the sources.
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(PasswordEnvelope::openString(f.readAll(), kSuiteName), QString::fromUtf8("pässwörd 1 ✓"));
}

TEST(NumericCompare, ComparesDigitRunsByValue)
{
    struct Case {
        const char *a;
        const char *b;
        int expected;
    };
    // Digit runs compare by value, so "5.10" beats "5.9" because 10 > 9 and "007" equals "7".
    // Values beyond 64 bits still compare, a longer prefix-equal string is larger, and here a
    // letter sorts after a digit.
    const Case cases[] = {
        {"5.10", "5.2", 1},   {"5.10", "5.9", 1},
        {"4.3.1", "4.3", 1},  {"5.0", "5", 1},
        {"5", "5", 0},        {"5.2", "5.2", 0},
        {"007", "7", 0},      {"4.2", "4.3", -1},
        {"3.1.2", "3.2", -1}, {"", "4", -1},
        {"", "", 0},          {"5.2a", "5.2b", -1},
        {"a", "5", 1},        {"99999999999999999999999", "99999999999999999999998", 1},
        {"10", "9", 1},       {"1.a", "1.1", 1},
        {"5.1.9", "5.2", -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tarnel::compareNumeric(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must negate the result, so every case also checks antisymmetry.
        EXPECT_EQ(tarnel::compareNumeric(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}
