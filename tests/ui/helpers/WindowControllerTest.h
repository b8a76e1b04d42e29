#pragma once

#include "ui/main/DesktopRootWindowController.h"

#include <gtest/gtest.h>

#include <memory>

namespace tarnel::test {

// Drops what a program's window shared, once its controller is gone: the root manager, the chat manager, the
// network agent and the codecs; then runs what they left queued.
void resetProgramManagers();

// A test of the program's main window: its controller made over the program's root manager, as the program
// makes it. After the test the controller goes, then the root manager and the network agent it used; a
// fixture with more to drop does so after dropWindow() and before the events are drained.
class WindowControllerTest : public testing::Test
{
protected:
    void TearDown() override;
    // A new controller over the shared root manager; the one before goes first.
    DesktopRootWindowController &makeController();
    void dropWindow();

    std::unique_ptr<DesktopRootWindowController> controller;
};

} // namespace tarnel::test
