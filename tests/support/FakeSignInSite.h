#pragma once

#include "support/FakePlatformServer.h"

#include <QJsonObject>
#include <QString>

namespace tarnel::test {

// One account of the fake platform site. The device-login reply is made from these values; `reply` adds to
// it or overrides it (a null value removes a key), in plain text: the site encrypts "token", "sipUser" and
// "sipSecret" itself, the way the platform does (login cipher, Base64).
struct FakeSignInAccount {
    QString extension = QStringLiteral("100");
    QString password = QStringLiteral("pa55 wörd");
    QString version = QStringLiteral("5.2");         // of "version.json"; null: the file has no version
    QString token = QStringLiteral("net-token-100"); // null: the reply has no "token"
    QString sipUser = QStringLiteral("sip100");      // empty: sent as ""
    QString sipSecret = QStringLiteral("sip-secret-100");
    QJsonObject reply;
    // Two-factor sign-in: the plain login asks for a code sent to `email`; the validate path wants `code`.
    bool twoFactor = false;
    QString email = QStringLiteral("user100@example.test");
    QString code = QStringLiteral("424242");
};

// The platform's sign-in routes on a fake server:
//  - POST /version.json → {"version": …}
//  - POST post/app/device/login and post/app/device/login/validate: check the extension, "info" (the salted
//    double digest, or the digest itself for a client that skips hashing) and "res" (the login cipher of the
//    password); a refusal is 403 {"success": false}; success is the reply of deviceLoginReply().
//  - POST post/app/token/expire: wants the account's token in "X-zelvo-App-Token", "X-zelvo-Mobile: 1", a
//    timestamp and the extension; anything else is 401.
// The routes are added to what the server has; a test can override one afterwards.
void installSignInSite(FakePlatformServer &server, const FakeSignInAccount &account);

// The successful device-login reply for the account, encrypted as the platform sends it.
QJsonObject deviceLoginReply(const FakeSignInAccount &account);
// The platform's login cipher on one reply field.
QString platformEncrypt(const QString &plainText);
// What "info" carries for a password: the digest of (the digest, then the salt).
QString platformPasswordDigest(const QString &password);

// Known answers for the default account's password "pa55 wörd" (UTF-8) under the default salt "@quorvexil" and
// login key "Tq7rWm2ZbLx4HnPe", worked out with standard tools instead of this code base:
//   inner=$(printf '%s' 'pa55 wörd' | md5sum | cut -d' ' -f1); printf '%s' "${inner}@quorvexil" | md5sum
//   printf '%s' 'pa55 wörd' |
//       openssl enc -aes-128-cbc -K 54713772576d325a624c7834486e5065 -iv 00000000000000000000000000000000 |
//       base64 -w0
// (the openssl line again on the digest text for a client that skips hashing).
inline constexpr const char *kKnownPasswordDigest = "65e019a703be548dc9c01cb90b46d070";
inline constexpr const char *kKnownPasswordCipher = "/XfIxt8cOkxvvsGULTiOXQ==";
inline constexpr const char *kKnownDigestCipher = "FkOcVy49dxIROAOMX45cFVBy5F1vDJaujSZGRzhd71H3PCzPs1xKqBT0Tu736dgd";

} // namespace tarnel::test
