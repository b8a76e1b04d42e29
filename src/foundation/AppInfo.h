#pragma once

#include <QString>

namespace tarnel::app {

// The program's identifier, as the platform knows it ("bundleId" of the device login, the folder of its own
// data in some kits).
QString bundleIdentifier();
// The short version of the program ("0.1.0"): the application's version when the running application set
// one, else the version it was built as.
QString shortVersionString();
// The build number the program was configured with ("348"): the commit count of its checkout unless the build
// set one; "0" when neither was known. One set with setBuildVersionString() comes first.
QString buildVersionString();
// A build number in place of the configured one from now on (the pictures of the screens show one that stays
// the same from build to build); an empty one gives the configured one back. Main thread.
void setBuildVersionString(const QString &number);

} // namespace tarnel::app
