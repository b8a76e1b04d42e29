#pragma once

class QDialog;

namespace tarnel {

// Opens a dialog of a main-window screen (a form, a question, a file chooser) that blocks no other window. The
// main window also holds the in-call screen: a window-modal dialog over it would leave a live call's Hang Up,
// Mute, Hold and keypad, and the ways out (quit, the File menu, sign-out), dead until the dialog closed. The
// dialog stays above its window (it is still its child, and closes with it); the opener keeps it to one at a
// time. When it closes, the keyboard goes back to where the user was, unless the user went elsewhere meanwhile.
void openBesideCalls(QDialog *dialog);

} // namespace tarnel
