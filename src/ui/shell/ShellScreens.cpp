/*
 * Registers three shell scenes under the storyboard "Main". Each has a factory that builds its
 * view controller as a child of the given parent widget.
 */
#include "ui/shell/ShellScreens.h"

#include "ui/common/ScreenRegistry.h"
#include "ui/shell/QVKLoginProfileViewController.h"
#include "ui/shell/QVKLoginViewController.h"

namespace tarnel {

void registerShellScreens(ScreenRegistry &registry)
{
    // StartWindow looks up "Main" and "QVKLoginViewController" by these exact strings, so renaming
    // either leaves it with no login screen.
    const QString main = QStringLiteral("Main");
    registry.registerScene(main, QStringLiteral("QVKLoginViewController"),
                           [](QWidget *parent) { return new QVKLoginViewController(parent); });
    registry.registerScene(main, QStringLiteral("QVKLoginProfileViewController"),
                           [](QWidget *parent) { return new QVKLoginProfileViewController(parent); });
    registry.registerScene(main, QStringLiteral("QVKEditProfileViewController"),
                           [](QWidget *parent) { return new QVKEditProfileViewController(parent); });
}

} // namespace tarnel
