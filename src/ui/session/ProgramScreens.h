#pragma once

namespace tarnel {

class ScreenRegistry;

// Every screen family of the program, each through its own register…Screens function: a new family adds
// its line here. The session library fills the shared registry with it once the program has opened it; the
// sign-in screens (registerShellScreens) are also registered by the front itself, before its first window.
void registerProgramScreens(ScreenRegistry &registry);

} // namespace tarnel
