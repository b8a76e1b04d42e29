// The checkout's path and the build's library architecture are defined for this file alone (tests/CMakeLists.txt): the kit's other files compile in
// its unity batch, and their objects stay the same in every clone.
#include "support/TestKit.h"

namespace tarnel::test {

QString sourcePath(const QString &relative) { return QStringLiteral(TARNEL_SOURCE_DIR "/tests/") + relative; }

// Empty where the compiler names no multiarch folder (a distribution without them).
QString libraryArchitecture() { return QStringLiteral(TARNEL_LIBRARY_ARCHITECTURE); }

} // namespace tarnel::test
