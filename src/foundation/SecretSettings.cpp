/*
 * Reads each secret value from the secure suite by its setting name, and falls back to a built-in
 * default when the stored string is empty.
 */
#include "foundation/SecretSettings.h"

#include "foundation/UserDefaults.h"

namespace tarnel::secrets {
namespace {

QString settingOr(const char *key, const QString &fallback)
{
    const QString value = SecureSuite().string(QString::fromLatin1(key));
    // A missing setting also reads as an empty string, so it takes the fallback too.
    return value.isEmpty() ? fallback : value;
}

} // namespace

QString loginCipherKey() { return settingOr(kLoginCipherKeySetting, QString::fromLatin1(kLoginCipherKeyDefault)); }

QString loginHashSalt() { return settingOr(kLoginHashSaltSetting, QString::fromLatin1(kLoginHashSaltDefault)); }

// The stored-password key defaults to the secure suite's own name.
QString storedPasswordKey() { return settingOr(kStoredPasswordKeySetting, UserDefaults::secureSuiteName()); }

} // namespace tarnel::secrets
