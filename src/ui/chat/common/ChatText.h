#pragma once

#include "foundation/Localization.h"

namespace tarnel {

// The chat tab's texts live in a table of their own ("Chat"); a missing key shows the key.
inline QString chatText(const QString &key) { return localizedString(key, QStringLiteral("Chat")); }

} // namespace tarnel
