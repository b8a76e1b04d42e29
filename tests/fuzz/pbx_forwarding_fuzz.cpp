// The PBX's answers to setting and clearing the forward of all calls come from outside: reading them never
// crashes, a failed status is never a success, and a reply counts as a success exactly when it is an object
// whose "success" is true or a non-zero number, for both requests alike.
#include "pbx/QVXCreateForwardingRequest.h"
#include "pbx/QVXDeleteForwardingRequest.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstdint>
#include <cstdlib>

using namespace tarnel;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// The rule, stated on its own.
bool saysSuccess(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    const QJsonValue success = doc.object().value(QLatin1String("success"));
    if (success.isBool())
        return success.toBool();
    return success.isDouble() && !std::isnan(success.toDouble()) && success.toDouble() != 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    const bool expected = saysSuccess(body);
    auto create = QVXNetworkTokenRequest::create<QVXCreateForwardingRequest>(
        QStringLiteral("tok"), QStringLiteral("12"), QStringLiteral("+49 30 1234"));
    check(create->takeReplyForTesting(200, body) == expected);
    check(!create->takeReplyForTesting(404, body));
    auto remove =
        QVXNetworkTokenRequest::create<QVXDeleteForwardingRequest>(QStringLiteral("tok"), QStringLiteral("77"));
    check(remove->takeReplyForTesting(200, body) == expected);
    check(!remove->takeReplyForTesting(500, body));
    return 0;
}
