// The reply to the sign-out's token expiry: any reply must be judged without crashing, only an explicit
// "success": true counts as success, and a refusal runs the failure filter (a 401 announces the token as
// invalid, exactly once).
#include "account/QVXExpireTokenRequest.h"
#include "account/QVXNetworkTokenRequest.h"
#include "foundation/NotificationCenter.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

using namespace tarnel;

namespace {
int g_invalidTokens = 0;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    if (qEnvironmentVariableIsEmpty("TARNEL_LOG_LEVEL"))
        qputenv("TARNEL_LOG_LEVEL", "off");
    // The token notification is posted on the main thread: the application's.
    if (!QCoreApplication::instance())
        new QCoreApplication(*argc, *argv);
    static QObject observer;
    tarnel::NotificationCenter::defaultCenter().addObserver(QVXTokenInvalidNotification, &observer,
                                                            [](const tarnel::Notification &) { ++g_invalidTokens; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const int statuses[] = {200, 401, 403, 500, 204};
    const int status = statuses[data[0] % (sizeof statuses / sizeof *statuses)];
    const QByteArray body(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    auto request = QVXNetworkTokenRequest::create<QVXExpireTokenRequest>(QStringLiteral("tok"), QStringLiteral("100"));
    if (!request)
        __builtin_trap();
    const bool valid = request->takeReplyForTesting(status, body);
    const bool success = status >= 200 && status < 300
        && request->responseJSON().toObject().value(QLatin1String("success")) == QJsonValue(true);
    if (valid != success)
        __builtin_trap();
    const int before = g_invalidTokens;
    if (valid)
        request->requestSuccessFilter();
    else
        request->requestFailureFilter();
    if (g_invalidTokens - before != (!valid && status == 401 ? 1 : 0))
        __builtin_trap();
    return 0;
}
