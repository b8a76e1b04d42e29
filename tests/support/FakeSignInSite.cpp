/*
 * Builds the fake platform's sign-in routes and the replies they send. deviceLoginReply assembles
 * the success object from an account: it encrypts the token and SIP credentials with the login
 * cryptor and then applies the account's own overrides. installSignInSite computes that reply, the
 * password digest and a cryptor once, on the test's thread. It then registers handlers that hold
 * copies of these values, because the handlers run on the server's thread. The two login routes
 * share one lambda, which differs only in whether it asks for or checks the one-time code.
 */
#include "support/FakeSignInSite.h"

#include "foundation/Crypto.h"
#include "foundation/QVAESCryptor.h"
#include "foundation/SecretSettings.h"

namespace tarnel::test {

// When encryption fails the optional is empty, and the result is an empty string rather than an
// error.
QString platformEncrypt(const QString &plainText)
{
    const auto cipher = QVAESCryptor::loginCryptor().encryptString(plainText);
    return cipher ? *cipher : QString();
}

QString platformPasswordDigest(const QString &password)
{
    // MD5 is applied twice: the hex digest of the password is followed by the salt, and that text
    // is digested again.
    return MD5(MD5(password) + tarnel::secrets::loginHashSalt());
}

QJsonObject deviceLoginReply(const FakeSignInAccount &account)
{
    QJsonObject reply{
        {"success", true},
        {"extension", account.extension},
        {"serverVersion", account.version.isNull() ? QStringLiteral("5.2") : account.version},
        {"serverType", "cloud"},
        {"fullname", QStringLiteral("User %1").arg(account.extension)},
        {"codec", "g722;alaw"},
        {"protocol", "udp"},
        {"serverPort", "5060"},
        {"serverModule", QJsonObject{{"IM", "1"}}},
        {"aclPermission", QJsonObject{{"chat", "1"}}},
    };
    // Only a null token leaves the key out. An empty but non-null token is still encrypted and
    // sent.
    if (!account.token.isNull())
        reply.insert("token", platformEncrypt(account.token));
    // Empty SIP credentials go out as "" rather than as the cipher of an empty string.
    reply.insert("sipUser", account.sipUser.isEmpty() ? QString("") : platformEncrypt(account.sipUser));
    reply.insert("sipSecret", account.sipSecret.isEmpty() ? QString("") : platformEncrypt(account.sipSecret));
    // The overrides run last, so they can replace even the encrypted fields. A null value such as
    // {"token", null} removes the key altogether.
    for (auto it = account.reply.begin(); it != account.reply.end(); ++it) {
        if (it.value().isNull())
            reply.remove(it.key());
        else
            reply.insert(it.key(), it.value());
    }
    return reply;
}

void installSignInSite(FakePlatformServer &server, const FakeSignInAccount &account)
{
    // Everything the handlers need is computed here, on the test's thread; they run on the server's.
    const QJsonObject success = deviceLoginReply(account);
    const QString digest = platformPasswordDigest(account.password);
    const QVAESCryptor cryptor = QVAESCryptor::loginCryptor();

    QJsonObject version;
    // With a null version the reply is the empty object {}.
    if (!account.version.isNull())
        version.insert("version", account.version);
    server.route("POST", "/version.json", FakeResponse::json(version));

    const auto refused = FakeResponse::json(QJsonObject{{"success", false}}, 403);
    // The lambda captures by value, so the server-thread handler owns its own account, digest,
    // cryptor and refusal.
    auto login = [=](const RecordedRequest &r, bool validate) {
        // Either a wrong extension or an "info" that differs from the salted digest gives 403
        // before "res" is looked at.
        if (r.parameter("username") != account.extension || r.parameter("info") != digest)
            return refused;
        // "res" is the cipher of what the client holds as password: the password, or its digest.
        const auto res = cryptor.decryptString(r.parameter("res"));
        // A "res" that does not decrypt, or that decrypts to neither the password nor the digest,
        // is refused.
        if (!res || (*res != account.password && *res != digest))
            return refused;
        // With two-factor on, the plain route never gives the success reply; it answers with a 2FA
        // challenge naming the email. On the validate route a wrong code gets status 200 with
        // {"success":true,"valid":false}.
        if (account.twoFactor) {
            if (!validate)
                return FakeResponse::json(
                    QJsonObject{{"success", true},
                                {"loginType", "2FA"},
                                {"method", QJsonObject{{"email", QJsonObject{{"target", account.email}}}}}});
            if (r.parameter("otpValue") != account.code)
                return FakeResponse::json(QJsonObject{{"success", true}, {"valid", false}});
        }
        return FakeResponse::json(success);
    };
    server.rest("POST", "post/app/device/login", [login](const RecordedRequest &r) { return login(r, false); });
    server.rest("POST", "post/app/device/login/validate", [login](const RecordedRequest &r) { return login(r, true); });

    server.rest("POST", "post/app/token/expire", [account](const RecordedRequest &r) {
        // An empty or null account token always fails this check, so such an account can only get
        // 401.
        const bool ok = !account.token.isEmpty() && r.header("X-zelvo-App-Token") == account.token.toUtf8()
            && r.header("X-zelvo-Mobile") == "1" && !r.header("X-Client-Timestamp").isEmpty()
            && r.parameter("username") == account.extension && !r.parameter("uuid").isEmpty();
        return ok ? FakeResponse::json(QJsonObject{{"success", true}})
                  : FakeResponse::json(QJsonObject{{"success", false}}, 401);
    });
}

} // namespace tarnel::test
