#pragma once

#include "account/LoginResult.h"
#include "foundation/QVAESCryptor.h"

#include <QJsonObject>
#include <QJsonValue>

namespace tarnel {

// The device login's reply read through the LoginResult getters. The platform encrypts "token", "sipUser"
// and "sipSecret" with the login cipher; they come back decrypted, and absent when they cannot be decrypted.
// A value that is missing or of another JSON type reads as absent; a reply that is not a JSON object reads
// as empty; malformedField() tells such a value apart. The shown name comes without control characters. Every
// getter reads the reply afresh; nothing is cached. Any thread.
class QVXDeviceLoginReply : public LoginResult
{
public:
    QVXDeviceLoginReply(const QJsonValue &reply, QVAESCryptor cryptor);

    const QJsonObject &json() const { return m_reply; }

    QString token() const override;
    QString userExtension() const override;
    QString sipUser() const override;
    QString sipSecret() const override;
    QString serverVersion() const override;
    QString serverType() const override;
    QString fullName() const override;
    QString codecs() const override;
    QString serverPort() const override;
    QString encryption() const override;
    QString loginProtocol() const override;
    QString healthCareHomeUrl() const override;
    bool hasIMModule() const override;
    QString primaryServer() const override;
    QString backupServer() const override;
    QString serverGmtOffset() const override;
    QString representative() const override;
    QStringList serverModules() const override;
    QVariantMap aclPermission() const override;
    QStringList cmsServerIds() const override;
    bool requireTwoFactorAuth() const override;
    bool verificationCodeInvalid() const override;
    QString targetEmail() const override;
    int verificationCodeExpiration() const override;
    // Texts must be texts (or null), objects objects, "valid" a boolean, the linked-server identifiers texts.
    // Entries inside "serverModule" and "aclPermission" are judged by their readers.
    QString malformedField() const override;

    // The "wemlo" settings: broadcast lists cut down to their name and description, block lists without
    // null-valued keys, the profile and every null value left out, the rest copied.
    QVariantMap wemloSettings() const;

    // The platform's login cipher on a reply field: absent for an empty or undecryptable text.
    static QString decryptField(const QVAESCryptor &cryptor, const QString &cipherText);

private:
    QString text(const char *key) const;
    QString encryptedText(const char *key) const;

    QJsonObject m_reply;
    QVAESCryptor m_cryptor;
};

} // namespace tarnel
