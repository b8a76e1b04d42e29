/*
 * Turns a framework error code into a tarnel::Error of the request domain, its text looked up by a
 * localisation key chosen per code, with the HTTP status and an optional detail worked into that
 * text.
 */
#include "foundation/net/QVXNetworkError.h"

#include "foundation/Localization.h"

namespace tarnel {

const QString QVXNetworkRequestErrorDomain = QStringLiteral("QVXNetworkRequestErrorDomain");

} // namespace tarnel

namespace tarnel::net {
namespace {

// The switch has one case per enumerator; the return after it catches an integer cast to the enum
// that matches no case, which gets the generic failure text.
const char *keyOf(QVXNetworkErrorCode code)
{
    switch (code) {
    case QVXNetworkErrorCancelled: return "com.corvanta.network.error.cancelled";
    case QVXNetworkErrorBadURL: return "com.corvanta.network.error.bad.url";
    case QVXNetworkErrorTimedOut: return "com.corvanta.network.error.timed.out";
    case QVXNetworkErrorCannotFindHost: return "com.corvanta.network.error.cannot.find.host";
    case QVXNetworkErrorCannotConnectToHost: return "com.corvanta.network.error.cannot.connect";
    case QVXNetworkErrorConnectionLost: return "com.corvanta.network.error.connection.lost";
    case QVXNetworkErrorNetworkFailure: return "com.corvanta.network.error.failure";
    case QVXNetworkErrorBadServerResponse: return "com.corvanta.network.error.bad.status";
    case QVXNetworkErrorCannotParseResponse: return "com.corvanta.network.error.cannot.parse";
    case QVXNetworkErrorDataLengthExceedsMaximum: return "com.corvanta.network.error.too.large";
    case QVXNetworkErrorSecureConnectionFailed: return "com.corvanta.network.error.tls.failed";
    case QVXNetworkErrorServerCertificateUntrusted: return "com.corvanta.network.error.tls.untrusted";
    case QVXNetworkErrorResponseRejected: return "com.corvanta.network.error.rejected";
    case QVXNetworkErrorDuplicateRequest: return "com.corvanta.network.error.duplicate";
    case QVXNetworkErrorMissingToken: return "com.corvanta.network.error.missing.token";
    case QVXNetworkErrorCannotOpenFile: return "com.corvanta.network.error.cannot.open.file";
    case QVXNetworkErrorCannotWriteToFile: return "com.corvanta.network.error.cannot.write.file";
    }
    return "com.corvanta.network.error.failure";
}

} // namespace

tarnel::Error makeNetworkError(QVXNetworkErrorCode code, int httpStatus, const QString &detail)
{
    QString text = localizedString(QString::fromLatin1(keyOf(code)));
    // A localised text with a %1 placeholder takes the HTTP status for a bad server response (code
    // -1011 with status 503 gives "503" in place of %1) and the detail for every other code. A
    // text without a placeholder gets a non-empty detail appended in parentheses instead.
    if (text.contains(QLatin1String("%1")))
        text = text.arg(code == QVXNetworkErrorBadServerResponse ? QString::number(httpStatus) : detail);
    else if (!detail.isEmpty())
        text += QStringLiteral(" (%1)").arg(detail);
    // The HTTP status also travels in the error itself, so callers can read it without parsing the
    // text.
    return tarnel::Error(QVXNetworkRequestErrorDomain, code, text, httpStatus);
}

} // namespace tarnel::net
