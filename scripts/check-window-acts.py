#!/usr/bin/env python3
"""Lists every place in the screens' code (src/ui) that brings a window forward, activates it, restores it, moves
it to the user's workspace or gives a window the keyboard, and exits 1 when one of them is not in the list below.

Only the user's own act may do that: answering, placing or picking a call, a click on a notification, a second
start, the tray's Show, a `tarnel://` link, a menu item or button that opens the window. A peer's or the engine's
event (a call ending, the next call becoming current, a call arriving) may change what a window shows, never
raise, activate or move it: the user may be typing in another window, and the keys would go to the call. What
counts:

1. `bringWindowToUser(…)` (src/ui/desktop/Workspaces.h: to the user's workspace, raised and activated);
2. `activateWindow()`, `showNormal()`, `raise()` on any widget (a child widget's `raise()` only restacks it in its
   window, and is listed as such), and `QApplication::setActiveWindow(…)` (the widgets told a window is active);
3. `setFocus(…)` on a window (`window()->setFocus`, `m_window->setFocus`) or with no receiver in a dialog or window
   class (the window's own focus, which takes the keyboard when the window is active).

Each allowed site is named by its file and the function it is in, with the user's act that causes it. An allowed
entry that matches nothing fails too, so that the list stays the list of what is there.

    scripts/check-window-acts.py
"""
import importlib.util
import os
import re
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
_spec = importlib.util.spec_from_file_location("modality", os.path.join(ROOT, "scripts", "check-dialog-modality.py"))
modality = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(modality)

RESTACK = "a child widget restacked inside its own window: no window moves or takes the keyboard"
OPENED = "the user's click on the menu item or button that opens this window"
FORM_AGAIN = "the user asked again for a form already open (its button, an exit's Keep Editing): it comes forward"
ALLOWED = {
    # The one helper that moves a window to the user; its callers are listed below.
    ("src/ui/desktop/Workspaces.cpp", "bringWindowToUser"): "the helper itself: each caller is listed",
    ("src/ui/desktop/DesktopNotifications.cpp", "DesktopNotifications::bringForward"):
        "the user's click on one of our notifications (a missed call, a chat message)",
    ("src/ui/main/DesktopRootWindowController.cpp", "DesktopRootWindowController::showInCallWindow"):
        "the user answered, placed or picked a call, or came back from the mini window (double click, its Hang Up)",
    ("src/ui/main/DesktopRootWindowController.cpp", "DesktopRootWindowController::signInFromMenu"):
        "the user's File ▸ Sign In",
    ("src/ui/main/DesktopRootWindowController.cpp", "DesktopRootWindowController::askPanesToEnd"):
        "the user's Sign Out or Quit: the settings window's question about its typed number comes forward",
    ("src/ui/main/DesktopRootWindowController.cpp", "DesktopRootWindowController::bringTypedTextForward"):
        "the user's Keep Editing in an exit's question: the main window comes forward with the pane that holds "
        "the typed text",
    ("src/ui/main/DesktopRootWindowController.cpp", "KeyboardBackToForm"):
        "the user's Keep Editing in an exit's question: the form takes the keyboard back for a moment while the "
        "window manager settles, until the user's next key or click",
    ("src/ui/main/DesktopRootWindowController.cpp", "DesktopRootWindowController::eventFilter"):
        "the main window shown again (the user's tray Show, second start or link) while it already holds the "
        "keyboard on the platform's side: its widgets are told so, no window moves or takes the keyboard",
    ("src/ui/main/DesktopRootWindowController.cpp", "DesktopRootWindowController::showAboutWindow"): OPENED,
    ("src/ui/main/DesktopRootWindowController.cpp", "DesktopRootWindowController::showSettingsWindow"): OPENED,
    ("src/ui/shell/AppDelegate.cpp", "AppDelegate::showMainWindow"):
        "the user's second start, the tray's Show, or a tarnel:// link the user opened (before the session loads)",
    ("src/ui/session/SessionEntry.cpp", "ProgramSession"):  # its bringToUser, an inline member
        "the user's second start, the tray's Show, or a tarnel:// link the user opened: to the user's workspace",
    ("src/ui/common/DialogBesideCalls.cpp", "openBesideCalls"):
        "the user's click that opens the dialog; on its close the keyboard goes back where the user was, unless "
        "the user went elsewhere meanwhile",
    ("src/ui/common/DialogBesideCalls.cpp", "bringForward"): FORM_AGAIN,
    ("src/ui/calls/CallScreens.cpp", "QVKInCallViewController::showKeyPad"): "the user's click on Keypad",
    ("src/ui/calls/CallHistoryWidgets.cpp", "QVKCallHistoryViewController::showDetails"):
        "the user opened a call's details",
    ("src/ui/chat/details/ChatDetailsWidgets.cpp", "QVKChatDetailsViewController::showContact"):
        "the user opened a member's contact card",
    ("src/ui/voicemail/VoicemailScreens.cpp", "PlayerWindowPlayback::play"):
        "the user's Play on a message: the player window comes to the front (raised, not activated)",
    ("src/ui/voicemail/VoicemailScreens.cpp", "QVKVoicemailViewController::save"): FORM_AGAIN,
    ("src/ui/voicemail/VoicemailScreens.cpp", "QVKVoicemailViewController::openGreetings"): FORM_AGAIN,
    ("src/ui/main/IncomingCallWindows.cpp", "IncomingCallWindows::callStateChanged"):
        "a call arriving raises its ring window only, which shows without activating (WA_ShowWithoutActivating) "
        "and takes no keyboard (the input hint, Qt::WindowDoesNotAcceptFocus): no other window comes forward and "
        "the keyboard stays where it was, under every window manager",
    ("src/ui/main/QVKIncomingScreenViewController.cpp",
     "QVKIncomingScreenViewController::QVKIncomingScreenViewController"):
        "the ring window's focus on itself, inside it: it takes no keyboard from another window (it never "
        "activates), and keys reach a choice only after the user moves to it",
    ("src/ui/chat/common/ChatSheets.cpp", "QVKChatRoomPresentAnimator::present"): RESTACK + " (a sheet over the room)",
}

PATTERNS = [
    (re.compile(r"\bbringWindowToUser\s*\("), "bringWindowToUser"),
    (re.compile(r"\bactivateWindow\s*\(\s*\)"), "activateWindow()"),
    (re.compile(r"\bshowNormal\s*\(\s*\)"), "showNormal()"),
    (re.compile(r"\braise\s*\(\s*\)"), "raise()"),
    (re.compile(r"\bsetActiveWindow\s*\("), "setActiveWindow"),
    (re.compile(r"\bwindow\s*\(\s*\)\s*->\s*setFocus\s*\(|\bm_window\s*(?:->|\.)\s*setFocus\s*\("), "a window's setFocus"),
]
BARE_FOCUS = re.compile(r"(?<![\w>.])setFocus\s*\(")
WINDOW_CLASS = re.compile(r"\bclass\s+(\w+)\s*(?:final\s*)?:\s*public\s+(?:QDialog|QMainWindow|QMessageBox)\b")


def sites(path, window_classes):
    with open(path, errors="replace") as f:
        text = f.read()
    code = modality.NOISE.sub(modality.blank, text)
    spans = modality.scopes(code)

    def where(offset):
        for start, end, header in spans:
            if start <= offset <= end:
                return modality.function_of(header)
        return "(file scope)"

    found = []
    for pattern, kind in PATTERNS:
        for m in pattern.finditer(code):
            # The helper's own declaration and definition are no call.
            if kind == "bringWindowToUser" and re.search(r"\bvoid\s*$", code[max(0, m.start() - 16):m.start()]):
                continue
            found.append((m.start(), kind))
    for m in BARE_FOCUS.finditer(code):
        function = where(m.start())
        if function.split("::")[0] in window_classes:
            found.append((m.start(), "a window's own setFocus"))
    out = []
    for offset, kind in sorted(found):
        line = text.count("\n", 0, offset) + 1
        function = where(offset)
        source = text.splitlines()[line - 1].strip()
        out.append((line, function, kind, source))
    return out


def is_restack(source, kind):
    # `x->raise()` on a widget inside a window (an overlay, a label, a panel) restacks it there.
    return kind == "raise()" and not re.search(r"window|Window|dialog|Dialog|\bbox\b|open\b|settings|sheet|card|"
                                               r"details|[Aa]bout", source)


def main():
    files = []
    window_classes = set()
    for folder, _, names in os.walk(os.path.join(ROOT, "src", "ui")):
        for name in sorted(names):
            if name.endswith((".cpp", ".h")):
                path = os.path.join(folder, name)
                files.append(path)
                with open(path, errors="replace") as f:
                    window_classes.update(WINDOW_CLASS.findall(f.read()))
    unlisted = 0
    used = set()
    for path in sorted(files):
        rel = os.path.relpath(path, ROOT)
        for line, function, kind, source in sites(path, window_classes):
            if is_restack(source, kind):
                print(f"{rel}:{line}: {function}: {kind}: {RESTACK}")
                continue
            key = (rel, function)
            reason = ALLOWED.get(key)
            if reason:
                used.add(key)
                print(f"{rel}:{line}: {function}: {kind}: {reason}")
            else:
                unlisted += 1
                print(f"{rel}:{line}: {function}: {kind}: NOT TIED TO A USER'S ACT: {source}")
    stale = sorted(set(ALLOWED) - used)
    for rel, function in stale:
        print(f"{rel}: {function}: listed, but brings no window forward any more (drop it from the list)")
    if unlisted or stale:
        print(f"{unlisted} unlisted site(s), {len(stale)} stale entr(ies): a window comes forward or takes the "
              "keyboard only for the user's own act; list the site with that act in scripts/check-window-acts.py")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
