#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace tarnel {

// What a device-login reply answers, in the reply's own terms. The device login request implements it over
// its JSON reply; the account record is built from it. A missing value, or one of another JSON type, reads as
// absent: a null QString, an empty list or map, NO, or the stated default. Encrypted fields ("token",
// "sipUser", "sipSecret") come back decrypted, and absent when they cannot be decrypted.
class LoginResult
{
public:
    virtual ~LoginResult() = default;

    virtual QString token() const = 0;
    virtual QString userExtension() const = 0;
    virtual QString sipUser() const = 0;
    virtual QString sipSecret() const = 0;
    virtual QString serverVersion() const = 0;
    virtual QString serverType() const = 0;
    virtual QString fullName() const = 0;
    virtual QString codecs() const = 0;
    virtual QString serverPort() const = 0;
    virtual QString encryption() const = 0;
    virtual QString loginProtocol() const = 0;
    virtual QString healthCareHomeUrl() const = 0;
    virtual bool hasIMModule() const = 0;
    virtual QString primaryServer() const = 0;
    virtual QString backupServer() const = 0;
    virtual QString serverGmtOffset() const = 0;
    virtual QString representative() const = 0;
    virtual QStringList serverModules() const = 0;
    virtual QVariantMap aclPermission() const = 0;
    virtual QStringList cmsServerIds() const = 0;

    // Two-factor sign-in; a reply that does not speak of it answers the defaults.
    virtual bool requireTwoFactorAuth() const { return false; }
    virtual bool verificationCodeInvalid() const { return false; }
    virtual QString targetEmail() const { return {}; }
    virtual int verificationCodeExpiration() const { return 10; }

    // The first reply key whose value is present but cannot be what it should be (a number where a text
    // belongs, a text where an object belongs); "" for a sound reply. The getters read such a value as
    // absent, which would quietly change the account: the sign-in refuses the reply instead.
    virtual QString malformedField() const { return {}; }
};

} // namespace tarnel
