#pragma once

#include "foundation/Error.h"

#include <QString>

namespace tarnel {

// Failures of a sign-in attempt that are the sign-in's own (the server's refusals keep the request's error).
// Every one carries a text meant for the user; the sign-in screen shows it as it stands.
extern const QString QVXLoginErrorDomain; // "QVXLoginErrorDomain"

enum QVXLoginErrorCode {
    QVXLoginErrorMissingCredentials = 1,   // no server, extension or password was given
    QVXLoginErrorInvalidServer = 2,        // the server text does not name a usable host (and port)
    QVXLoginErrorUnsupportedVersion = 3,   // the site runs a platform version below 4
    QVXLoginErrorTwoFactorUnsupported = 4, // the account needs a second factor this screen cannot ask for
    QVXLoginErrorWrongVerificationCode = 5,
    QVXLoginErrorMissingToken = 6,       // the reply brought no usable network token
    QVXLoginErrorNotProcessed = 7,       // no result processor turned the reply into an account
    QVXLoginErrorCipherUnavailable = 8,  // the login cipher key setting cannot encrypt the password
    QVXLoginErrorInvalidReplyServer = 9, // the reply names a primary or backup server that is no host
    QVXLoginErrorInvalidExtension = 10,  // the account's extension cannot name its files and settings
    QVXLoginErrorInvalidReplyValue = 11, // a reply value of the wrong type, or a SIP port outside 1–65535
};

} // namespace tarnel

namespace tarnel::login {

// An error of the sign-in's domain with its localised text; `detail` fills a "%1" in the text.
tarnel::Error makeLoginError(QVXLoginErrorCode code, const QString &detail = QString());

} // namespace tarnel::login
