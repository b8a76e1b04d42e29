#pragma once

namespace tarnel {

class ScreenRegistry;

// Every screen family of the program, each through its own register…Screens function: a new family adds
// its line here. The program fills the shared registry with it before its first window.
void registerProgramScreens(ScreenRegistry &registry);

} // namespace tarnel
