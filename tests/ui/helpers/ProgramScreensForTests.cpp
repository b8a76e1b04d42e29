#include "ui/session/ProgramScreens.h"
#include "ui/common/ScreenRegistry.h"

#include <QCoreApplication>

namespace {

// The screens' tests make screens through the shared registry as the program does, from the program's own
// list: filled as the test main makes its application, before any test runs (and after every static of the
// screens is initialised).
void registerProgramScreensForTests() { tarnel::registerProgramScreens(tarnel::ScreenRegistry::shared()); }

} // namespace

Q_COREAPP_STARTUP_FUNCTION(registerProgramScreensForTests)
