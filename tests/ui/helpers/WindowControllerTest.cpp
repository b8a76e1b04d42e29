#include "WindowControllerTest.h"

#include "foundation/net/QVXNetworkAgent.h"
#include "shell/QVKRootManager.h"
#include "support/TestKit.h"

namespace tarnel::test {

DesktopRootWindowController &WindowControllerTest::makeController()
{
    controller.reset();
    controller = std::make_unique<DesktopRootWindowController>(QVKRootManager::shared());
    return *controller;
}

void WindowControllerTest::dropWindow()
{
    controller.reset();
    QVKRootManager::resetSharedForTesting();
    QVXNetworkAgent::resetSharedForTesting();
}

void WindowControllerTest::TearDown()
{
    dropWindow();
    drainEvents();
}

} // namespace tarnel::test
