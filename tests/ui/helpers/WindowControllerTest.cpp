/*
 * Gives window tests one way to make and drop the main window controller over the shared root
 * manager, and to reset the program's shared managers.
 */
#include "WindowControllerTest.h"

#include "calling/CodecManager.h"
#include "chat/QVChatManager.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "shell/QVKRootManager.h"
#include "support/TestKit.h"

namespace tarnel::test {

void resetProgramManagers()
{
    QVKRootManager::resetSharedForTesting();
    chat::QVChatManager::resetSharedForTesting();
    QVXNetworkAgent::resetSharedForTesting();
    CodecManager::resetSharedForTesting();
    drainEvents();
}

DesktopRootWindowController &WindowControllerTest::makeController()
{
    // The old controller goes before the new one is built, so two never share the root manager.
    controller.reset();
    controller = std::make_unique<DesktopRootWindowController>(QVKRootManager::shared());
    return *controller;
}

void WindowControllerTest::dropWindow()
{
    // The controller goes before the managers it used.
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
