/*
 * Turns a login error code into an Error in the login domain, whose text is the localized string
 * for that code, with an optional detail placed into a "%1" placeholder.
 */
#include "account/QVXLoginError.h"

#include "foundation/Localization.h"

namespace tarnel {

const QString QVXLoginErrorDomain = QStringLiteral("QVXLoginErrorDomain");

} // namespace tarnel

namespace tarnel::login {
namespace {

const char *keyOf(QVXLoginErrorCode code)
{
    // Every enum value has its own key; a value outside the enum falls through to the
    // not-processed key below.
    switch (code) {
    case QVXLoginErrorMissingCredentials: return "com.corvanta.login.error.missing.credentials";
    case QVXLoginErrorInvalidServer: return "com.corvanta.login.error.invalid.server";
    case QVXLoginErrorUnsupportedVersion: return "com.corvanta.login.error.unsupported.version";
    case QVXLoginErrorTwoFactorUnsupported: return "com.corvanta.login.error.two.factor.unsupported";
    case QVXLoginErrorWrongVerificationCode: return "com.corvanta.login.error.wrong.verification.code";
    case QVXLoginErrorMissingToken: return "com.corvanta.login.error.missing.token";
    case QVXLoginErrorNotProcessed: return "com.corvanta.login.error.not.processed";
    case QVXLoginErrorCipherUnavailable: return "com.corvanta.login.error.cipher.unavailable";
    case QVXLoginErrorInvalidReplyServer: return "com.corvanta.login.error.invalid.reply.server";
    case QVXLoginErrorInvalidExtension: return "com.corvanta.login.error.invalid.extension";
    case QVXLoginErrorInvalidReplyValue: return "com.corvanta.login.error.invalid.reply.value";
    }
    return "com.corvanta.login.error.not.processed";
}

} // namespace

tarnel::Error makeLoginError(QVXLoginErrorCode code, const QString &detail)
{
    QString text = localizedString(QString::fromLatin1(keyOf(code)));
    // The detail is used only when the text has a placeholder, so a text without "%1" drops it,
    // and an empty detail leaves the placeholder's spot blank.
    if (text.contains(QLatin1String("%1")))
        text = text.arg(detail);
    // The code doubles as the error's number within this domain.
    return tarnel::Error(QVXLoginErrorDomain, code, text);
}

} // namespace tarnel::login
