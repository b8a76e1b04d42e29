// The site's version file is read before anything else of a sign-in: any reply must read as a version (or
// none) without crashing, and the major number the sign-in decides on is never negative.
#include "account/QVXCheckServiceVersionRequest.h"

#include <QUrl>

#include <cstddef>
#include <cstdint>

using namespace tarnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // First byte: the HTTP status; the rest: the body.
    static const int statuses[] = {200, 201, 204, 301, 404, 500};
    const int status = statuses[data[0] % (sizeof statuses / sizeof *statuses)];
    const QByteArray body(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    QVXCheckServiceVersionRequest request(QUrl(QStringLiteral("https://pbx.example.com:8443")));
    const bool valid = request.takeReplyForTesting(status, body);
    if (valid && (status < 200 || status >= 300 || !request.responseJSON().isObject()))
        __builtin_trap();
    const QString version = request.version();
    (void)request.location().size();
    const int major = request.majorVersionNumber();
    if (major < 0 || (version.isNull() && major != 0))
        __builtin_trap();
    // The number stands for the leading digits of the text and saturates.
    if (QVXCheckServiceVersionRequest::majorVersionNumberOf(QString::fromUtf8(body)) < 0)
        __builtin_trap();
    (void)request.responseObject();
    return 0;
}
