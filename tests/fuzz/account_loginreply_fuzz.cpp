// The device login's reply comes from the network: any bytes must read as a reply (possibly empty) without
// crashing, every getter must answer, and decrypted fields must encrypt back to what was sent.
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
    return 0;
}
