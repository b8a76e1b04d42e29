#pragma once

#include "foundation/Localization.h"

namespace tarnel {

// The main screen's texts live in a table of their own ("MainScreen"); a missing key shows the key.
inline QString mainScreenText(const QString &key) { return localizedString(key, QStringLiteral("MainScreen")); }

} // namespace tarnel
