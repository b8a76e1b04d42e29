// Large replies are parsed in parts on several threads: for any bytes, the parts must come to what one parse of
// the whole comes to, the same value or the same refusal, wherever the cuts fall.
#include "foundation/JsonInParts.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    const bool valid = error.error == QJsonParseError::NoError;
    // The first byte picks how finely the array is cut.
    const int parts = size > 0 ? 2 + data[0] % 7 : 2;
    const std::optional<QJsonValue> read = tarnel::json::parseInParts(bytes, {0, parts, 1});
    if (read.has_value() != valid)
        __builtin_trap();
    if (valid && *read != (doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array())))
        __builtin_trap();
    return 0;
}
