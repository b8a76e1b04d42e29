// The device login's reply comes from the network: any bytes must read as a reply (possibly empty) without
// crashing, every getter must answer, and decrypted fields must encrypt back to what was sent. A reply the
// sign-in accepts has a SIP port of 1 to 65535 (or none), no value of the wrong type, and a shown name without
// control characters.
#include "account/QVKLoginResultProcessor.h"
#include "account/QVXDeviceLoginReply.h"
#include "foundation/QVAESCryptor.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

using namespace tarnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QVAESCryptor cryptor(QStringLiteral("Tq7rWm2ZbLx4HnPe"));
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    const QJsonValue value = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue();
    const QVXDeviceLoginReply reply(value, cryptor);

    const QString token = reply.token();
    if (!token.isNull()) {
        const auto back = cryptor.encryptString(token);
        if (!back || cryptor.decryptString(*back) != token)
            __builtin_trap();
    }
    for (const QString &s :
         {reply.userExtension(), reply.sipUser(), reply.sipSecret(), reply.serverVersion(), reply.serverType(),
          reply.fullName(), reply.codecs(), reply.serverPort(), reply.encryption(), reply.loginProtocol(),
          reply.healthCareHomeUrl(), reply.primaryServer(), reply.backupServer(), reply.serverGmtOffset(),
          reply.representative(), reply.targetEmail()})
        (void)s.size();
    (void)reply.hasIMModule();
    (void)reply.serverModules();
    (void)reply.aclPermission();
    (void)reply.cmsServerIds();
    (void)reply.requireTwoFactorAuth();
    (void)reply.verificationCodeInvalid();
    if (reply.verificationCodeExpiration() < 1)
        __builtin_trap();
    (void)reply.wemloSettings();

    for (const QChar c : reply.fullName())
        if (c.category() == QChar::Other_Control)
            __builtin_trap();
    if (QVKLoginResultProcessor::refusalOf(reply, QStringLiteral("pbx.example.test"), QStringLiteral("100")))
        return 0;
    const QJsonObject json = reply.json();
    for (const char *key : {"token", "extension", "sipUser", "sipSecret", "serverVersion", "serverType", "fullname",
                            "codec", "serverPort", "encryption", "protocol", "primaryServerIp", "backupServerIp",
                            "serverGmtOffset", "representative", "loginType"}) {
        const QJsonValue v = json.value(QLatin1String(key));
        if (!v.isUndefined() && !v.isNull() && !v.isString())
            __builtin_trap();
    }
    const QString port = reply.serverPort();
    if (!port.isEmpty()) {
        bool digits = port.size() <= 5;
        for (const QChar c : port)
            digits = digits && c >= u'0' && c <= u'9';
        const int number = digits ? port.toInt() : 0;
        if (number < 1 || number > 65535)
            __builtin_trap();
    }
    return 0;
}
