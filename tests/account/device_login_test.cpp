// The sign-in's requests and result processing without a network: version numbers, the device login's
// parameters and reply getters, the expiry request, and the desktop's result processor.
#include "account/CodecChoiceSink.h"
#include "account/LoginResult.h"
#include "account/QVKLoginResultProcessor.h"
#include "account/QVXCheckServiceVersionRequest.h"
#include "account/QVXDeviceLoginReply.h"
#include "account/QVXDeviceLoginRequest.h"
#include "account/QVXExpireTokenRequest.h"
#include "account/QVXLoginError.h"
#include "account/QVXUUID.h"
#include "account/QVXUserProfile.h"
#include "foundation/AppInfo.h"
#include "foundation/Crypto.h"
#include "foundation/QVAESCryptor.h"
#include "foundation/SecretSettings.h"
#include "foundation/UserDefaults.h"
#include "support/FakeSignInSite.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>

#include <gtest/gtest.h>

#include <climits>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Every reply here is read with the sign-in's own login cryptor. Encrypted fields such as the
// token and the SIP secret therefore come back as plain text, and a field that fails to decrypt
// reads as absent.
QVXDeviceLoginReply replyOf(const QJsonValue &json) { return QVXDeviceLoginReply(json, QVAESCryptor::loginCryptor()); }

// Appends each codec text it receives, in order, so a test can check both the value and the number
// of calls. A null text still adds an entry, which the codec test counts.
class RecordingCodecs : public CodecChoiceSink
{
public:
    void updateCodecWith(const QString &text) override { texts.append(text); }
    QStringList texts;
};

// A device-login result given directly, as the record's own tests do.
struct PlainResult : LoginResult {
    // These defaults come back later in the stored profile: "tok" as the network token, "sipS" as
    // the SIP password, and "PCMU" as the one codec text. Protocol and port start empty, which the
    // processor table uses to get the default port.
    QString tokenValue = "tok", protocolValue, portValue, codecValue = "PCMU", sipUserValue = "sipU",
            sipSecretValue = "sipS";
    QString token() const override { return tokenValue; }
    QString userExtension() const override { return "200"; }
    QString sipUser() const override { return sipUserValue; }
    QString sipSecret() const override { return sipSecretValue; }
    QString serverVersion() const override { return "5.2"; }
    QString serverType() const override { return {}; }
    QString fullName() const override { return "Two Hundred"; }
    QString codecs() const override { return codecValue; }
    QString serverPort() const override { return portValue; }
    QString encryption() const override { return {}; }
    QString loginProtocol() const override { return protocolValue; }
    QString healthCareHomeUrl() const override { return {}; }
    bool hasIMModule() const override { return true; }
    QString primaryServer() const override { return {}; }
    QString backupServer() const override { return {}; }
    QString serverGmtOffset() const override { return {}; }
    QString representative() const override { return {}; }
    QStringList serverModules() const override { return {"IM"}; }
    QVariantMap aclPermission() const override { return {}; }
    QStringList cmsServerIds() const override { return {}; }
};

// Keeps every profile and error the processor reports, so a test can check that exactly one
// outcome arrived, or none once the delegate is removed.
class RecordingProcessorDelegate : public QVXLoginResultProcessorDelegate
{
public:
    void processorDidProcessLoginResultWithUserProfile(QVXLoginResultProcessor *, const LoginResult &,
                                                       const std::shared_ptr<QVXUserProfile> &p) override
    {
        profiles.append(p);
    }
    void processorDidProcessLoginResultWithError(QVXLoginResultProcessor *, const LoginResult &,
                                                 const tarnel::Error &e) override
    {
        errors.append(e);
    }
    QList<std::shared_ptr<QVXUserProfile>> profiles;
    QList<tarnel::Error> errors;
};

} // namespace

TEST(ServiceVersion, MajorNumberIsTheLeadingNumber)
{
    // The table pins how the leading number is read. Digits are taken up to the first non-digit,
    // so "4a.1" and "04.1" both give 4. A leading space is passed over, so " 6.0" gives 6.
    // Anything else before the digits gives 0, as with "v5.1", ".4" and "". A number too big for
    // int gives INT_MAX rather than wrapping.
    const struct {
        const char *version;
        int major;
    } cases[] = {{"4.10.3", 4},
                 {"12", 12},
                 {"3.9", 3},
                 {"5.2", 5},
                 {"", 0},
                 {"v5.1", 0},
                 {".4", 0},
                 {" 6.0", 6},
                 {"4a.1", 4},
                 {"04.1", 4},
                 {"99999999999.1", INT_MAX}};
    for (const auto &c : cases)
        EXPECT_EQ(QVXCheckServiceVersionRequest::majorVersionNumberOf(QString::fromUtf8(c.version)), c.major)
            << c.version;
    // Both a null string and the empty string in the table read as 0.
    EXPECT_EQ(QVXCheckServiceVersionRequest::majorVersionNumberOf(QString()), 0);

    // Without a reply the request reads as "no version".
    QVXCheckServiceVersionRequest r(QUrl("https://pbx.example.test:8443"));
    // Before any reply, the version is null and the major number falls back to 0, the same as for
    // an unreadable version.
    EXPECT_TRUE(r.version().isNull());
    EXPECT_EQ(r.majorVersionNumber(), 0);
}

TEST(ServiceVersion, AsksTheSiteRootWithPost)
{
    // The version file is asked for at the site's root, keeping scheme, host and port. An IPv6
    // host keeps its brackets, and an empty URL gives an empty request URL rather than a bare
    // path.
    EXPECT_EQ(QVXCheckServiceVersionRequest(QUrl("https://pbx.example.test:8443")).requestURL(),
              "https://pbx.example.test:8443/version.json");
    EXPECT_EQ(QVXCheckServiceVersionRequest(QUrl("https://pbx.example.test")).requestURL(),
              "https://pbx.example.test/version.json");
    EXPECT_EQ(QVXCheckServiceVersionRequest(QUrl("https://[::1]:9")).requestURL(), "https://[::1]:9/version.json");
    EXPECT_TRUE(QVXCheckServiceVersionRequest(QUrl()).requestURL().isEmpty());
    QVXCheckServiceVersionRequest r(QUrl("https://h"));
    EXPECT_EQ(r.httpMethod(), "POST");
    // The version check is tried once and sends no extra headers, unlike the device login, which
    // adds its mobile header.
    EXPECT_EQ(r.numberOfAttemptsLeft(), 1);
    EXPECT_TRUE(r.requestHeaderFields().isEmpty());
}

TEST(DeviceLoginRequest, SendsEveryFieldOfTheTable)
{
    // The password holds a space and a non-ASCII letter, so the digest and the cipher are checked
    // on more than plain ASCII.
    QVXDeviceLoginRequest r("100", "pa55 wörd");
    EXPECT_EQ(r.requestURL(), "post/app/device/login");
    EXPECT_EQ(r.httpMethod(), "POST");
    EXPECT_EQ(r.numberOfAttemptsLeft(), 1);
    EXPECT_EQ(r.requestHeaderFields(), (QMap<QString, QString>{{"X-zelvo-Mobile", "1"}}));

    const QVariantMap p = r.requestParameters();
    // QVariantMap keeps its keys sorted, so the expected list is alphabetical. The comparison
    // fails on any extra or missing key, not only on a wrong value.
    EXPECT_EQ(p.keys(),
              (QStringList{"bundleId", "device", "deviceName", "info", "model", "osVersion", "res", "username", "uuid",
                           "version"}));
    EXPECT_EQ(p["username"], "100");
    EXPECT_FALSE(p["model"].toString().isEmpty());
    EXPECT_EQ(p["version"], tarnel::app::shortVersionString());
    EXPECT_FALSE(p["version"].toString().isEmpty());
    // The version is the running program's, as it names itself.
    const QString builtAs = QCoreApplication::applicationVersion();
    // Setting another application version shows the value is read while the request is made, not
    // fixed in the build. It is restored at once so that later tests see the built version.
    QCoreApplication::setApplicationVersion("9.8.7");
    EXPECT_EQ(QVXDeviceLoginRequest("100", "pw").requestParameters()["version"], "9.8.7");
    QCoreApplication::setApplicationVersion(builtAs);
    EXPECT_EQ(p["uuid"], QVXUUID::UUID());
    // Known answers worked out without our code (see FakeSignInSite.h).
    EXPECT_EQ(p["info"], QString(kKnownPasswordDigest));
    // Each value is checked twice: against a fixed known answer and against the fake site's
    // helper. A change in either the request code or the helper then shows.
    EXPECT_EQ(p["info"], platformPasswordDigest("pa55 wörd"));
    // "res" is the platform's cipher of the password, and opens back to it.
    EXPECT_EQ(p["res"], QString(kKnownPasswordCipher));
    EXPECT_EQ(p["res"], platformEncrypt("pa55 wörd"));
    // Decrypting "res" with the expected key gives back the password, so "res" is reversible,
    // while "info" is the digest.
    EXPECT_EQ(QVAESCryptor("Tq7rWm2ZbLx4HnPe").decryptString(p["res"].toString()), QString("pa55 wörd"));
    EXPECT_EQ(p["device"], "macOS");
    // Host and product names are taken from QSysInfo at run time, so they are compared with the
    // same calls rather than fixed text.
    EXPECT_EQ(p["deviceName"], QSysInfo::machineHostName());
    EXPECT_EQ(p["osVersion"], QSysInfo::prettyProductName());
    EXPECT_EQ(p["bundleId"], "com.corvanta.tarnel");
}

TEST(DeviceLoginRequest, CodeTokenAndSkipFlag)
{
    const struct {
        QString code, voipToken;
        bool skip;
        const char *url;
    } cases[] = {
        {"", "", false, "post/app/device/login"},
        {"123456", "", false, "post/app/device/login/validate"},
        {"", "voip-1", false, "post/app/device/login"},
        {"9", "voip-2", true, "post/app/device/login/validate"},
    };
    // The cases cover what changes the request. A non-empty code switches the URL to the validate
    // path. A VoIP token only adds "voipId". The skip flag is set in the last case only.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        QVXDeviceLoginRequest r("100", "pw", c.code, c.voipToken);
        r.setSkipHashingPassword(c.skip);
        EXPECT_EQ(r.requestURL(), c.url);
        const QVariantMap p = r.requestParameters();
        // The optional fields are left out, not sent empty. contains() is checked beside value()
        // because value() of a missing key also gives an empty string and could not tell the two
        // apart.
        EXPECT_EQ(p.contains("otpValue"), !c.code.isEmpty());
        EXPECT_EQ(p.value("otpValue").toString(), c.code);
        EXPECT_EQ(p.contains("voipId"), !c.voipToken.isEmpty());
        EXPECT_EQ(p.value("voipId").toString(), c.voipToken);
        // Skipping the hash sends the password as given in "info"; "res" stays its cipher text. Known answers
        // made as in FakeSignInSite.h, for the password "pw".
        EXPECT_EQ(p["info"], c.skip ? QString("pw") : QString("f106423a420e75996aa013d79ebd393d"));
        // "res" is the same in all four cases, so the cipher of a given password and key does not
        // vary from request to request and ignores the skip flag.
        EXPECT_EQ(p["res"], QString("oiQI2WOn6rhnS7583bEzjA=="));
    }
    // Each factory puts its last argument into the code or the VoIP token.
    EXPECT_EQ(QVXDeviceLoginRequest::withCode("1", "2", "3")->code(), "3");
    EXPECT_EQ(QVXDeviceLoginRequest::withVoipToken("1", "2", "t")->voipToken(), "t");
}

TEST(DeviceLoginRequest, SaltAndKeyComeFromTheirSettings)
{
    // The salt setting feeds the digest: "info" becomes MD5 of (MD5 of the password followed by
    // the salt).
    SecureSuite().setString(tarnel::secrets::kLoginHashSaltSetting, "@other");
    EXPECT_EQ(QVXDeviceLoginRequest("1", "pw").requestParameters()["info"], MD5(MD5(QString("pw")) + "@other"));

    // A 16-character key is taken. Decrypting with it returns the password, and
    // checkBeforeSending() gives a null error, meaning the request may go.
    SecureSuite().setString(tarnel::secrets::kLoginCipherKeySetting, "0123456789abcdef");
    QVXDeviceLoginRequest changed("1", "pw");
    EXPECT_EQ(QVAESCryptor("0123456789abcdef").decryptString(changed.requestParameters()["res"].toString()),
              QString("pw"));
    EXPECT_TRUE(changed.checkBeforeSending().isNull());

    // A key that cannot encrypt stops the request before anything is sent, with a reason of its own.
    SecureSuite().setString(tarnel::secrets::kLoginCipherKeySetting, "short");
    // A 5-character key cannot encrypt, so "res" is left out. The error comes from
    // checkBeforeSending() rather than from the server.
    QVXDeviceLoginRequest broken("1", "pw");
    EXPECT_FALSE(broken.requestParameters().contains("res"));
    EXPECT_TRUE(broken.checkBeforeSending().is(QVXLoginErrorDomain, QVXLoginErrorCipherUnavailable));
    EXPECT_FALSE(broken.checkBeforeSending().localizedDescription.isEmpty());
}

TEST(DeviceLoginRequest, KnownErrorStatuses)
{
    // Every status from 100 through 599 is checked, so exactly seven count as known. Any other,
    // such as 401 or 503, does not.
    for (int status = 100; status < 600; ++status) {
        const bool known = status == 400 || status == 403 || status == 404 || status == 422 || status == 423
            || status == 426 || status == 500;
        EXPECT_EQ(QVXDeviceLoginRequest::isKnownErrorStatusCode(status), known) << status;
    }
}

TEST(DeviceLoginReply, ReadsEveryGetterOfTheSiteReply)
{
    // The fake account supplies the token, the extension "100", the SIP user and secret, the
    // version and the full name. The reply object here adds the rest.
    FakeSignInAccount account;
    account.reply = QJsonObject{
        {"serverType", "hosted"},
        {"codec", "PCMU;PCMA;H264"},
        {"serverPort", "5070"},
        {"encryption", "srtp"},
        {"protocol", "tls"},
        {"healthCare", QJsonObject{{"homeUrl", "https://care.example.test"}}},
        {"serverModule", QJsonObject{{"IM", "1"}, {"PushToTalk", "0"}, {"SMS", "1"}, {"BMS", 1}}},
        {"primaryServerIp", "10.0.0.1"},
        {"backupServerIp", "10.0.0.2"},
        {"serverGmtOffset", "+02:00"},
        {"representative", "rep"},
        {"aclPermission",
         QJsonObject{{"chat", "1"}, {"conference", QJsonValue::Null}, {"phonebook", QJsonObject{{"add", "0"}}}}},
        {"serverCMSInfo", QJsonObject{{"serverId", QJsonArray{"7", "8", 9}}}},
    };
    const QVXDeviceLoginReply r = replyOf(deviceLoginReply(account));
    EXPECT_EQ(r.token(), account.token);
    EXPECT_EQ(r.userExtension(), "100");
    EXPECT_EQ(r.sipUser(), "sip100");
    EXPECT_EQ(r.sipSecret(), "sip-secret-100");
    EXPECT_EQ(r.serverVersion(), "5.2");
    EXPECT_EQ(r.serverType(), "hosted");
    EXPECT_EQ(r.fullName(), "User 100");
    EXPECT_EQ(r.codecs(), "PCMU;PCMA;H264");
    EXPECT_EQ(r.serverPort(), "5070");
    EXPECT_EQ(r.encryption(), "srtp");
    EXPECT_EQ(r.loginProtocol(), "tls");
    EXPECT_EQ(r.healthCareHomeUrl(), "https://care.example.test");
    EXPECT_TRUE(r.hasIMModule());
    EXPECT_EQ(r.primaryServer(), "10.0.0.1");
    EXPECT_EQ(r.backupServer(), "10.0.0.2");
    EXPECT_EQ(r.serverGmtOffset(), "+02:00");
    EXPECT_EQ(r.representative(), "rep");
    // Only modules whose value is the text "1" count. PushToTalk ("0") and BMS (the number 1) are
    // left out. The list is sorted first so that its order does not matter.
    QStringList modules = r.serverModules();
    modules.sort();
    EXPECT_EQ(modules, (QStringList{"IM", "SMS"}));
    // The null "conference" entry is dropped, and the nested "phonebook" object becomes a nested
    // map with its text value kept.
    EXPECT_EQ(r.aclPermission(), (QVariantMap{{"chat", "1"}, {"phonebook", QVariantMap{{"add", "0"}}}}));
    // The number 9 is dropped from the server ids, so only the text ids "7" and "8" remain.
    EXPECT_EQ(r.cmsServerIds(), (QStringList{"7", "8"}));
    // With none of the two-factor fields present, nothing asks for a code, the target email is
    // null and the code's lifetime keeps its default of 10.
    EXPECT_FALSE(r.requireTwoFactorAuth());
    EXPECT_FALSE(r.verificationCodeInvalid());
    EXPECT_TRUE(r.targetEmail().isNull());
    EXPECT_EQ(r.verificationCodeExpiration(), 10);
}

TEST(DeviceLoginReply, DecryptsWhatThePlatformEncrypts)
{
    // Made with `openssl enc -aes-128-cbc -K <hex of the key> -iv 0…0 | base64`, independently of our code.
    const QVXDeviceLoginReply r = replyOf(QJsonObject{{"token", "CjuUuHmfDUNHXBB6j/+Kgg=="}});
    EXPECT_EQ(r.token(), "net-token-100");
    // Encrypting the token again gives the same text, so both directions match the output made
    // outside this code.
    EXPECT_EQ(platformEncrypt("net-token-100"), "CjuUuHmfDUNHXBB6j/+Kgg==");
}

TEST(DeviceLoginReply, WrongTypesAndBrokenCipherTextReadAsAbsent)
{
    const QString garbage = "AAAAAAAAAAAAAAAAAAAA"; // Base64 of 15 bytes: no whole cipher block
    const QVXDeviceLoginReply r = replyOf(QJsonObject{
        {"token", garbage},
        {"sipUser", ""},
        {"sipSecret", "not base64 !"},
        {"extension", 100},
        {"serverPort", 5070},
        {"protocol", QJsonValue::Null},
        {"serverModule", QJsonObject{{"IM", 1}}},
        {"aclPermission", QJsonArray{"chat"}},
        {"serverCMSInfo", QJsonObject{{"serverId", "7"}}},
        {"healthCare", "https://x"},
        {"valid", "false"},
        {"loginType", "2fa"},
    });
    // A token that cannot be decrypted reads as null, not as partly decoded bytes.
    EXPECT_TRUE(r.token().isNull());
    // An empty string reads as null, the same as a missing field.
    EXPECT_TRUE(r.sipUser().isNull());
    EXPECT_TRUE(r.sipSecret().isNull());
    // A number where text is expected reads as null, even though 100 and 5070 could be turned into
    // text.
    EXPECT_TRUE(r.userExtension().isNull());
    EXPECT_TRUE(r.serverPort().isNull());
    EXPECT_TRUE(r.loginProtocol().isNull());
    // IM given as the number 1 rather than the text "1" does not count as the module.
    EXPECT_FALSE(r.hasIMModule());
    EXPECT_TRUE(r.serverModules().isEmpty());
    EXPECT_TRUE(r.aclPermission().isEmpty());
    EXPECT_TRUE(r.cmsServerIds().isEmpty());
    // "healthCare" as a string instead of an object gives a null home URL.
    EXPECT_TRUE(r.healthCareHomeUrl().isNull());
    // Only the JSON boolean false marks the code invalid, not the text "false". The lowercase
    // "2fa" does not ask for a code, while "2FA" does (see TwoFactorFields), so that match is
    // case-sensitive.
    EXPECT_FALSE(r.verificationCodeInvalid());
    EXPECT_FALSE(r.requireTwoFactorAuth());

    // A reply that is not an object reads as empty.
    for (const QJsonValue &v : {QJsonValue(QJsonArray{1}), QJsonValue("text"), QJsonValue()}) {
        const QVXDeviceLoginReply empty = replyOf(v);
        // An array, a string or an undefined value all give an empty object, and the code lifetime
        // still reads 10.
        EXPECT_TRUE(empty.json().isEmpty());
        EXPECT_TRUE(empty.token().isNull());
        EXPECT_EQ(empty.verificationCodeExpiration(), 10);
    }
}

// The getters read a wrong-typed value as absent; malformedField() names it, so the sign-in can refuse it.
TEST(DeviceLoginReply, MalformedFieldNamesTheFirstValueOfTheWrongType)
{
    const struct {
        const char *name;
        QJsonObject reply;
        QString field; // "" for a sound reply
    } cases[] = {
        {"empty", {}, ""},
        {"texts and nulls",
         {{"extension", "100"}, {"serverPort", "5060"}, {"protocol", QJsonValue::Null}, {"fullname", ""}},
         ""},
        {"objects", {{"serverModule", QJsonObject{{"IM", 1}}}, {"aclPermission", QJsonObject{{"chat", 0}}}}, ""},
        {"server ids", {{"serverCMSInfo", QJsonObject{{"serverId", QJsonArray{"7", "8"}}}}}, ""},
        {"valid", {{"valid", false}}, ""},
        {"port as a number", {{"serverPort", 5060}}, "serverPort"},
        {"port as a huge number", {{"serverPort", 1e308}}, "serverPort"},
        {"extension as a number", {{"extension", 100}}, "extension"},
        {"token as an object", {{"token", QJsonObject{}}}, "token"},
        {"name as a list", {{"fullname", QJsonArray{"Ann"}}}, "fullname"},
        {"backup as a boolean", {{"backupServerIp", false}}, "backupServerIp"},
        {"modules as a text", {{"serverModule", "IM"}}, "serverModule"},
        {"permissions as a list", {{"aclPermission", QJsonArray{"chat"}}}, "aclPermission"},
        {"valid as a text", {{"valid", "false"}}, "valid"},
        {"server ids as a text", {{"serverCMSInfo", QJsonObject{{"serverId", "7"}}}}, "serverCMSInfo.serverId"},
        {"a server id as a number",
         {{"serverCMSInfo", QJsonObject{{"serverId", QJsonArray{"7", 8}}}}},
         "serverCMSInfo.serverId"},
        {"home page as a number", {{"healthCare", QJsonObject{{"homeUrl", 1}}}}, "healthCare.homeUrl"},
    };
    // Null values and empty strings count as sound. A number where text is expected is malformed
    // however large, 1e308 included. A fault inside a nested object is named by its dotted path: a
    // server-id list holding one number among texts gives "serverCMSInfo.serverId".
    for (const auto &c : cases)
        EXPECT_EQ(replyOf(c.reply).malformedField(), c.field) << c.name;
}

// The shown name comes without control characters; other characters stay as they are.
TEST(DeviceLoginReply, FullNameDropsControlCharacters)
{
    // Control characters are removed, not replaced. "Ann\nSmith" becomes "AnnSmith" with no space.
    // After ESC goes, the "[31m" behind it stays as plain text. Tab, U+0085, DEL and a trailing
    // NUL are removed too: the 7 bytes are "Björn" in 6 bytes plus the NUL. So are direction marks
    // and zero-width characters, while letters such as ë and ü stay.
    const std::pair<QString, QString> cases[] = {
        {"Ann Smith", "Ann Smith"},
        {"Ann\nSmith", "AnnSmith"},
        {"Ann\x07 Smith\x1b[31m", "Ann Smith[31m"},
        {QString::fromUtf8("Zo\xc3\xab\t\xc2\x85M\xc3\xbcller\x7f"), QString::fromUtf8("Zo\xc3\xabM\xc3\xbcller")},
        {QString::fromUtf8("Bj\xc3\xb6rn\0", 7), QString::fromUtf8("Bj\xc3\xb6rn")},
        {QString::fromUtf8("Ann \u202Enimda\u202C"), "Ann nimda"},
        {QString::fromUtf8("\u2067Bob\u2069\u200B \u200FLee\uFEFF"), "Bob Lee"},
    };
    for (const auto &[sent, shown] : cases)
        EXPECT_EQ(replyOf(QJsonObject{{"fullname", sent}}).fullName(), shown) << sent.toStdString();
}

TEST(DeviceLoginReply, TwoFactorFields)
{
    const QVXDeviceLoginReply asks = replyOf(
        QJsonObject{{"loginType", "2FA"}, {"method", QJsonObject{{"email", QJsonObject{{"target", "a@b.test"}}}}}});
    // The target email is read from method.email.target, and the code's lifetime stays 10 when the
    // reply gives none.
    EXPECT_TRUE(asks.requireTwoFactorAuth());
    EXPECT_EQ(asks.targetEmail(), "a@b.test");
    EXPECT_EQ(asks.verificationCodeExpiration(), 10);
    EXPECT_TRUE(replyOf(QJsonObject{{"valid", false}}).verificationCodeInvalid());
    EXPECT_FALSE(replyOf(QJsonObject{{"valid", true}}).verificationCodeInvalid());
}

TEST(DeviceLoginReply, WemloSettings)
{
    const QVXDeviceLoginReply r =
        replyOf(QJsonObject{{"wemlo",
                             QJsonObject{
                                 {"broadcastlist",
                                  QJsonArray{QJsonObject{{"group_name", "All"}, {"group_desc", "everyone"}, {"id", 4}},
                                             QJsonObject{{"group_name", "Few"}, {"group_desc", QJsonValue::Null}}}},
                                 {"blocklist", QJsonArray{QJsonObject{{"number", "555"}, {"name", QJsonValue::Null}}}},
                                 {"profile", QJsonObject{{"x", 1}}},
                                 {"gone", QJsonValue::Null},
                                 {"theme", "dark"},
                             }}});
    // The expected map keeps the texts and the two lists of entries. Absent are the null values at
    // any depth ("gone", the description of "Few", the blocklist name), the number "id" and the
    // "profile" object.
    const QVariantMap expected{
        {"broadcastlist",
         QVariantList{QVariantMap{{"group_name", "All"}, {"group_desc", "everyone"}},
                      QVariantMap{{"group_name", "Few"}}}},
        {"blocklist", QVariantList{QVariantMap{{"number", "555"}}}},
        {"theme", "dark"},
    };
    EXPECT_EQ(r.wemloSettings(), expected);
    // A reply without "wemlo" gives an empty map.
    EXPECT_TRUE(replyOf(QJsonObject{}).wemloSettings().isEmpty());
}

TEST(ExpireTokenRequest, NeedsATokenAndSendsUserAndDevice)
{
    // create() returns nullptr for a null or an empty token, so no expire request is built without
    // one.
    EXPECT_EQ(QVXNetworkTokenRequest::create<QVXExpireTokenRequest>(QString(), "100"), nullptr);
    EXPECT_EQ(QVXNetworkTokenRequest::create<QVXExpireTokenRequest>("", "100"), nullptr);
    auto r = QVXNetworkTokenRequest::create<QVXExpireTokenRequest>("tok", "100");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->requestURL(), "post/app/token/expire");
    EXPECT_EQ(r->httpMethod(), "POST");
    EXPECT_EQ(r->username(), "100");
    // The token travels only in the header. The parameters carry just the username and the
    // device's UUID.
    EXPECT_EQ(r->requestParameters(), (QVariantMap{{"username", "100"}, {"uuid", QVXUUID::UUID()}}));
    EXPECT_EQ(r->requestHeaderFields().value("X-zelvo-App-Token"), "tok");
}

TEST(LoginResultProcessor, StoresTheSipConnectionAndTheSignedInRecord)
{
    // The table maps protocol and port. Lowercase "tls" selects mode 1 and, with no port, 5061.
    // Any other protocol, the empty one included, selects mode 0 and 5060. "TLS" in capitals takes
    // the non-TLS path, so the match is case-sensitive. A port that is given is kept as it is.
    const struct {
        const char *protocol;
        const char *port;
        int mode;
        const char *storedPort;
    } cases[] = {
        {"tls", "", 1, "5061"}, {"tls", "5071", 1, "5071"}, {"udp", "5080", 0, "5080"},
        {"tcp", "", 0, "5060"}, {"", "", 0, "5060"},        {"TLS", "", 0, "5060"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + "/" + c.port);
        // Each case gets a fresh sink, processor and delegate, while the stored settings are
        // shared and rewritten by every case.
        auto codecs = std::make_shared<RecordingCodecs>();
        QVKLoginResultProcessor processor(codecs);
        RecordingProcessorDelegate delegate;
        processor.setDelegate(&delegate);
        PlainResult result;
        result.protocolValue = QString::fromLatin1(c.protocol);
        result.portValue = QString::fromLatin1(c.port);
        // The arguments are the host, the HTTP port 8443, the extension and the PIN, which come
        // back in the profile checks below.
        processor.processLoginResult(result, "pbx.example.test", 8443, "200", "pin-200");

        EXPECT_EQ(StandardDefaults().integer("com.corvanta.tarnel.connection.mode"), c.mode);
        // The mode is read by its literal key and then checked through the class constant, so both
        // must name the stored key.
        EXPECT_TRUE(StandardDefaults().has(QVKLoginResultProcessor::kConnectionModeKey));
        EXPECT_EQ(SecureSuite().string("com.corvanta.tarnel.server.port"), c.storedPort);
        EXPECT_EQ(codecs->texts, QStringList{"PCMU"});
        EXPECT_TRUE(delegate.errors.isEmpty());
        ASSERT_EQ(delegate.profiles.size(), 1);
        const QVXUserProfile &p = *delegate.profiles.first();
        EXPECT_TRUE(p.isSignedIn());
        EXPECT_TRUE(p.isValidUserProfile());
        EXPECT_EQ(p.httpPort(), 8443);
        // After the delegate has been told, the processor keeps no login result.
        EXPECT_EQ(processor.loginResult(), nullptr);

        // Saved, passwords included.
        QVXUserProfile stored = QVXUserProfile::loadUserProfile();
        EXPECT_TRUE(stored.isSignedIn());
        EXPECT_EQ(stored.networkToken(), "tok");
        EXPECT_EQ(stored.extension(), "200");
        stored.loadPasswords();
        EXPECT_EQ(stored.pin(), "pin-200");
        EXPECT_EQ(stored.sipPassword(), "sipS");
        EXPECT_TRUE(stored.isValidUserProfile());
    }
}

TEST(LoginResultProcessor, CodecChoiceGoesToTheInstalledSink)
{
    auto installed = std::make_shared<RecordingCodecs>();
    CodecChoiceSink::install(installed);
    RecordingProcessorDelegate delegate;
    // A processor built without a sink sends the codec choice to the one installed.
    QVKLoginResultProcessor processor;
    processor.setDelegate(&delegate);
    PlainResult result;
    result.codecValue = QString(); // a reply without codecs: none chosen
    processor.processLoginResult(result, "h", std::nullopt, "200", "pw");
    // The missing codec list still reaches the sink once, as a null text.
    EXPECT_EQ(installed->texts, QStringList{QString()});
    EXPECT_EQ(delegate.profiles.size(), 1);

    // Without any sink the sign-in still completes.
    CodecChoiceSink::install(nullptr);
    processor.processLoginResult(result, "h", std::nullopt, "200", "pw");
    EXPECT_EQ(delegate.profiles.size(), 2);
    EXPECT_EQ(installed->texts.size(), 1);
}

TEST(LoginResultProcessor, TheBaseProcessorReportsThatNothingWasProcessed)
{
    // The base processor does no processing. It reports a single NotProcessed error and saves no
    // signed-in profile.
    QVXLoginResultProcessor processor;
    RecordingProcessorDelegate delegate;
    processor.setDelegate(&delegate);
    PlainResult result;
    processor.processLoginResult(result, "h", std::nullopt, "200", "pw");
    ASSERT_EQ(delegate.errors.size(), 1);
    EXPECT_TRUE(delegate.errors.first().is(QVXLoginErrorDomain, QVXLoginErrorNotProcessed));
    EXPECT_FALSE(QVXUserProfile::loadUserProfile().isSignedIn());
    // And without a delegate it tells nobody and still builds nothing.
    processor.setDelegate(nullptr);
    processor.processLoginResult(result, "h", std::nullopt, "200", "pw");
    // With no delegate set, no error or profile is recorded, no result is kept and no PIN is
    // written.
    EXPECT_EQ(delegate.errors.size(), 1);
    EXPECT_TRUE(delegate.profiles.isEmpty());
    EXPECT_EQ(processor.loginResult(), nullptr);
    EXPECT_FALSE(QVXUserProfile::loadUserProfile().isSignedIn());
    EXPECT_FALSE(SecureSuite().has(QVXUserProfileKey::pin));
}
