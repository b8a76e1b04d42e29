#pragma once

#include <QJsonValue>

namespace tarnel {

// How the platform's requests read a reply's "success" member. The platform answers true, 1 or sometimes
// another number; a text, null, or a missing member is no success.

// The reply is a JSON object whose "success" is true or a non-zero number.
bool replySucceeded(const QJsonValue &reply);
// The reply is a JSON object whose "success" is true or exactly the number 1.
bool replySucceededStrictly(const QJsonValue &reply);

} // namespace tarnel
