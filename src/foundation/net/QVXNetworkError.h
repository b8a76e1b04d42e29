#pragma once

#include "foundation/Error.h"

#include <QString>

namespace tarnel {

// The request framework's error domain. Other modules make errors in it too (attachment checks use 1100 and
// 1012), so the framework's own codes stay negative.
extern const QString QVXNetworkRequestErrorDomain;

enum QVXNetworkErrorCode {
    QVXNetworkErrorCancelled = -999, // cancelled by cancelAllRequests or the agent going away
    QVXNetworkErrorBadURL = -1000,   // no usable URL (relative path without a base URL, ...)
    QVXNetworkErrorTimedOut = -1001, // no progress for the configured time
    QVXNetworkErrorCannotFindHost = -1003,
    QVXNetworkErrorCannotConnectToHost = -1004,
    QVXNetworkErrorConnectionLost = -1005,      // the connection ended before the whole reply arrived
    QVXNetworkErrorNetworkFailure = -1009,      // any other transport failure
    QVXNetworkErrorBadServerResponse = -1011,   // an HTTP status outside 200–299 (httpStatus says which)
    QVXNetworkErrorCannotParseResponse = -1017, // the body is not the JSON the request expects
    QVXNetworkErrorDataLengthExceedsMaximum = -1103, // a download larger than its request allows
    QVXNetworkErrorSecureConnectionFailed = -1200,
    QVXNetworkErrorServerCertificateUntrusted = -1202,
    QVXNetworkErrorResponseRejected = -1301,  // validateResponse refused the reply
    QVXNetworkErrorDuplicateRequest = -1302,  // the same request is already running (rejectMultipleInstance)
    QVXNetworkErrorMissingToken = -1303,      // a token request without a token
    QVXNetworkErrorCannotOpenFile = -3001,    // a file to upload cannot be read
    QVXNetworkErrorCannotWriteToFile = -3003, // the download could not be stored
};

} // namespace tarnel

namespace tarnel::net {

// An error of the framework's domain with its localised text.
tarnel::Error makeNetworkError(QVXNetworkErrorCode code, int httpStatus = 0, const QString &detail = QString());

} // namespace tarnel::net
