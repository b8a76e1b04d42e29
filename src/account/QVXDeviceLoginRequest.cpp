/*
 * Builds the device login request. Whether a verification code was given chooses between the
 * first-step path and the validate path. The form is filled from the credentials and the local
 * machine. Sending is refused when the login cipher cannot encrypt the password. A reply is
 * accepted only as a JSON object whose "success" is true, and the platform's refusal statuses
 * become localized errors. reply() wraps the response with the same cryptor, so the LoginResult
 * getters decrypt with the key that was used to encrypt.
 */
#include "account/QVXDeviceLoginRequest.h"

#include "account/QVXLoginError.h"
#include "account/QVXUUID.h"
#include "foundation/AppInfo.h"
#include "foundation/Crypto.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/SecretSettings.h"

#include <QJsonObject>
#include <QSysInfo>

#include <sys/utsname.h>

namespace tarnel {

namespace {

const tarnel::Logger kQVXDeviceLoginRequestLog("QVXDeviceLoginRequest");

// The machine field of uname ("x86_64", "aarch64").
QString machineModel()
{
    // uname fills the struct only on success; when it fails, Qt's architecture name is used
    // instead.
    struct utsname u {};
    if (uname(&u) == 0)
        return QString::fromLocal8Bit(u.machine);
    return QSysInfo::currentCpuArchitecture();
}

} // namespace

QVXDeviceLoginRequest::QVXDeviceLoginRequest(const QString &username, const QString &password, const QString &code,
                                             const QString &voipToken)
    : m_username(username), m_password(password), m_voipToken(voipToken), m_code(code),
      m_cryptor(QVAESCryptor::loginCryptor())
{
    // This request gets exactly one attempt.
    setNumberOfAttemptsLeft(1);
}

std::shared_ptr<QVXDeviceLoginRequest>
QVXDeviceLoginRequest::withVoipToken(const QString &username, const QString &password, const QString &voipToken)
{
    // There is no code, so this request takes the first-step path and may carry "voipId".
    return std::make_shared<QVXDeviceLoginRequest>(username, password, QString(), voipToken);
}

std::shared_ptr<QVXDeviceLoginRequest> QVXDeviceLoginRequest::withCode(const QString &username, const QString &password,
                                                                       const QString &code)
{
    // A non-empty code switches the path to validate and adds "otpValue".
    return std::make_shared<QVXDeviceLoginRequest>(username, password, code);
}

QString QVXDeviceLoginRequest::requestURL() const
{
    // The path depends only on whether the code is empty.
    return m_code.isEmpty() ? QStringLiteral("post/app/device/login")
                            : QStringLiteral("post/app/device/login/validate");
}

QMap<QString, QString> QVXDeviceLoginRequest::requestHeaderFields() const
{
    return {{QStringLiteral("X-zelvo-Mobile"), QStringLiteral("1")}};
}

QString QVXDeviceLoginRequest::infoField(const QString &password, bool skipHashing)
{
    if (skipHashing)
        return password;
    // The salt is appended to the first digest before the second digest is taken.
    return MD5(MD5(password) + tarnel::secrets::loginHashSalt());
}

QVariantMap QVXDeviceLoginRequest::requestParameters() const
{
    QVariantMap p;
    p.insert(QStringLiteral("username"), m_username);
    p.insert(QStringLiteral("model"), machineModel());
    p.insert(QStringLiteral("version"), tarnel::app::shortVersionString());
    p.insert(QStringLiteral("uuid"), QVXUUID::UUID());
    p.insert(QStringLiteral("info"), infoField(m_password, m_skipHashingPassword));
    // "res" is left out when the cipher fails; checkBeforeSending stops such a request before it
    // is sent.
    if (const auto res = m_cryptor.encryptString(m_password))
        p.insert(QStringLiteral("res"), *res);
    // The platform tells its clients apart by this value; its desktop clients all present themselves so.
    p.insert(QStringLiteral("device"), QStringLiteral("macOS"));
    p.insert(QStringLiteral("deviceName"), QSysInfo::machineHostName());
    p.insert(QStringLiteral("osVersion"), QSysInfo::prettyProductName());
    p.insert(QStringLiteral("bundleId"), tarnel::app::bundleIdentifier());
    if (!m_voipToken.isEmpty())
        p.insert(QStringLiteral("voipId"), m_voipToken);
    if (!m_code.isEmpty())
        p.insert(QStringLiteral("otpValue"), m_code);
    return p;
}

tarnel::Error QVXDeviceLoginRequest::checkBeforeSending() const
{
    // Without its cipher text the platform refuses the login anyway; a broken cipher key setting is ours to
    // report, not a half-filled request to send.
    if (!m_cryptor.encryptString(m_password)) {
        kQVXDeviceLoginRequestLog.error("the login cipher cannot encrypt; check the login cipher key setting");
        return tarnel::login::makeLoginError(QVXLoginErrorCipherUnavailable);
    }
    return {};
}

bool QVXDeviceLoginRequest::validateResponse()
{
    if (!QVXNetworkRequest::validateResponse() || !responseJSON().isObject())
        return false;
    const QJsonValue success = responseJSON().toObject().value(QLatin1String("success"));
    // Only a boolean true counts, so "success":"true" or 1 fails validation.
    return success.isBool() && success.toBool();
}

bool QVXDeviceLoginRequest::isKnownErrorStatusCode(int status)
{
    switch (status) {
    case 400:
    case 403:
    case 404:
    case 422:
    case 423:
    case 426:
    case 500: return true;
    default: return false;
    }
}

void QVXDeviceLoginRequest::requestFailureFilter()
{
    const int status = responseStatusCode();
    // Any other status keeps whatever error the base request already set.
    if (!isKnownErrorStatusCode(status))
        return;
    // Status 423, for example, looks up the key that ends in ".423".
    const QString key = QStringLiteral("com.corvanta.login.error.%1").arg(status);
    QString text = tarnel::localizedString(key);
    if (text == key)
        text.clear(); // a status without a text of its own shows nothing rather than the key
    // The status is used both as the error code and as the error's last argument.
    setResponseError(tarnel::Error(QVXNetworkRequestErrorDomain, status, text, status));
}

// Each call builds a fresh wrapper over the current response, so every LoginResult getter here
// reads the JSON again.
QVXDeviceLoginReply QVXDeviceLoginRequest::reply() const { return QVXDeviceLoginReply(responseJSON(), m_cryptor); }

} // namespace tarnel
