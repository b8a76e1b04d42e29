#pragma once

#include <QByteArray>
#include <QJsonValue>

#include <optional>

namespace tarnel::json {

struct PartsOptions {
    // Smaller documents are parsed whole, on the calling thread.
    qsizetype minBytes = 2 * 1024 * 1024;
    // At most this many parts (0: one per processor); each part holds at least minPartBytes of the array.
    int maxParts = 0;
    qsizetype minPartBytes = 256 * 1024;
};

// Parses a JSON document as QJsonDocument::fromJson does, to the same value (an object or an array), or to
// nothing where that finds an error. A large document's longest array (the document itself, or a member of
// the top-level object, such as a reply's list of records) is cut between its elements into parts that
// are parsed on several threads at once and then put together, so a reply of tens of megabytes takes a
// fraction of the time. Anything the cutting does not expect is parsed whole.
std::optional<QJsonValue> parseInParts(const QByteArray &data, const PartsOptions &options = {});

} // namespace tarnel::json
