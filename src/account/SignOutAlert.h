#pragma once

#include <QString>

namespace tarnel {

// An alert the login screen shows once the window is back there: a fixed English sentence ("Token is
// expired", "Your device is remotely wiped"). The account's, so the window's front can take one without the
// session.
struct SignOutAlert {
    QString messageText;
};

} // namespace tarnel
