#pragma once

class QWidget;

namespace tarnel {

// The workspaces (virtual desktops) of an X11 window manager, read and changed through the EWMH properties over
// the X connection the program's windows already use. Where there are none to see (Wayland, the offscreen
// platform, an X server without a window manager or one that keeps no workspaces) nothing is moved.
namespace Workspaces {

// The value of a window's workspace while it shows on every workspace.
inline constexpr unsigned kAllWorkspaces = 0xFFFFFFFFu;

// Puts a top-level window on the workspace the user is on. A shown window is moved by asking the window manager;
// a hidden one carries the workspace it is to be mapped on. A window on every workspace stays so. Only this
// once: a user who takes the window to another workspace afterwards keeps it there. False when nothing was
// asked (no X11 window manager with workspaces, the window there already).
bool moveToCurrent(QWidget *window);

} // namespace Workspaces

// Brings a top-level window to the user: onto the workspace the user is on, out of its minimised state, shown,
// raised and activated (which the window manager may grant or only signal).
void bringWindowToUser(QWidget *window);

} // namespace tarnel
