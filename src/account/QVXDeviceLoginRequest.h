#pragma once

#include "account/LoginResult.h"
#include "account/QVXDeviceLoginReply.h"
#include "foundation/QVAESCryptor.h"
#include "foundation/net/QVXNetworkRequest.h"

#include <memory>

namespace tarnel {

// The device login: sends the extension and the password (as the salted double digest "info" and the
// cipher text "res") with the device's description, and answers the account's credentials, servers, codecs,
// modules and permissions through LoginResult. With a verification code it goes to the validate path.
// No token; one attempt. Neither the password nor the fields made of it ever reach a log.
class QVXDeviceLoginRequest : public QVXNetworkRequest, public LoginResult
{
public:
    QVXDeviceLoginRequest(const QString &username, const QString &password, const QString &code = QString(),
                          const QString &voipToken = QString());
    static std::shared_ptr<QVXDeviceLoginRequest> withVoipToken(const QString &username, const QString &password,
                                                                const QString &voipToken);
    static std::shared_ptr<QVXDeviceLoginRequest> withCode(const QString &username, const QString &password,
                                                           const QString &code);

    QString username() const { return m_username; }
    void setUsername(const QString &v) { m_username = v; }
    QString password() const { return m_password; }
    void setPassword(const QString &v) { m_password = v; }
    QString voipToken() const { return m_voipToken; }
    void setVoipToken(const QString &v) { m_voipToken = v; }
    QString code() const { return m_code; }
    // The password is already the digest the platform expects: "info" carries it unchanged.
    bool skipHashingPassword() const { return m_skipHashingPassword; }
    void setSkipHashingPassword(bool v) { m_skipHashingPassword = v; }
    const QVAESCryptor &cryptor() const { return m_cryptor; }

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypePOST; }
    int responseType() const override { return QVXResponseTypeJSON; }
    QMap<QString, QString> requestHeaderFields() const override;
    QVariantMap requestParameters() const override;
    tarnel::Error checkBeforeSending() const override;
    bool validateResponse() override;
    void requestFailureFilter() override;

    // The HTTP statuses the platform uses for a refused login; they get a text of their own.
    static bool isKnownErrorStatusCode(int status);
    // The "info" field: the digest of (the digest of the password, then the salt), or the password itself.
    static QString infoField(const QString &password, bool skipHashing);

    // The reply (valid once the request has an outcome).
    QVXDeviceLoginReply reply() const;

    QString token() const override { return reply().token(); }
    QString userExtension() const override { return reply().userExtension(); }
    QString sipUser() const override { return reply().sipUser(); }
    QString sipSecret() const override { return reply().sipSecret(); }
    QString serverVersion() const override { return reply().serverVersion(); }
    QString serverType() const override { return reply().serverType(); }
    QString fullName() const override { return reply().fullName(); }
    QString codecs() const override { return reply().codecs(); }
    QString serverPort() const override { return reply().serverPort(); }
    QString encryption() const override { return reply().encryption(); }
    QString loginProtocol() const override { return reply().loginProtocol(); }
    QString healthCareHomeUrl() const override { return reply().healthCareHomeUrl(); }
    bool hasIMModule() const override { return reply().hasIMModule(); }
    QString primaryServer() const override { return reply().primaryServer(); }
    QString backupServer() const override { return reply().backupServer(); }
    QString serverGmtOffset() const override { return reply().serverGmtOffset(); }
    QString representative() const override { return reply().representative(); }
    QStringList serverModules() const override { return reply().serverModules(); }
    QVariantMap aclPermission() const override { return reply().aclPermission(); }
    QStringList cmsServerIds() const override { return reply().cmsServerIds(); }
    bool requireTwoFactorAuth() const override { return reply().requireTwoFactorAuth(); }
    bool verificationCodeInvalid() const override { return reply().verificationCodeInvalid(); }
    QString targetEmail() const override { return reply().targetEmail(); }
    int verificationCodeExpiration() const override { return reply().verificationCodeExpiration(); }
    QString malformedField() const override { return reply().malformedField(); }

    QString protocol() const { return loginProtocol(); }
    QString extension() const { return userExtension(); }
    QVariantMap wemloSettings() const { return reply().wemloSettings(); }

private:
    QString m_username;
    QString m_password;
    QString m_voipToken;
    QString m_code;
    bool m_skipHashingPassword = false;
    QVAESCryptor m_cryptor;
};

} // namespace tarnel
