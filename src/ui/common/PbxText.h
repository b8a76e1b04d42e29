#pragma once

#include "foundation/Localization.h"

namespace tarnel {

// The texts of the PBX screens (forwarding, voicemail, greetings, meet-me) live in a table of their own
// ("Pbx"); a missing key shows the key.
inline QString pbxText(const QString &key) { return localizedString(key, QStringLiteral("Pbx")); }

} // namespace tarnel
