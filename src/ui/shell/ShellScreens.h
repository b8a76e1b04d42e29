#pragma once

namespace tarnel {

class ScreenRegistry;

// The shell's scenes (sign-in, saved profiles, profile editor).
void registerShellScreens(ScreenRegistry &registry);

} // namespace tarnel
