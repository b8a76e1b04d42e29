#include "ui/session/ProgramScreens.h"

#include "ui/common/ScreenRegistry.h"
#include "ui/main/DesktopRootViewController.h"
#include "ui/search/MainSearchWidgets.h"
#include "ui/settings/SettingsWidgets.h"
#include "ui/shell/ShellScreens.h"

namespace tarnel {

void registerProgramScreens(ScreenRegistry &registry)
{
    registerShellScreens(registry);
    registerSettingsScreens(registry);
    registerMainSearchScreens(registry);
    registerMainScreens(registry);
}

} // namespace tarnel
