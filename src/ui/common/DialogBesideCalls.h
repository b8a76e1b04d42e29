#pragma once

#include <functional>

class QAbstractButton;
class QDialog;
class QKeySequence;
class QObject;
class QWidget;

namespace tarnel {

// Opens a dialog of a main-window screen (a form, a question, a file chooser) that blocks no other window. The
// main window also holds the in-call screen: a window-modal dialog over it would leave a live call's Hang Up,
// Mute, Hold and keypad, and the ways out (quit, the File menu, sign-out), dead until the dialog closed. The
// dialog stays above its window (it is still its child, and closes with it); the opener keeps it to one at a
// time. When it closes, the keyboard goes back to where the user was, unless the user went elsewhere meanwhile.
void openBesideCalls(QDialog *dialog);

// The dialog's answer takes the keyboard on to a place of its own (Keep Editing brings a form forward): its close
// gives the keyboard back nowhere, so that the one activation asked for is the last. Called before it closes.
void keyboardTakenOnClose(QDialog *dialog);

// The one dialog of its kind an opener keeps, asked for again while it is open: it comes forward with the
// keyboard in it, and true; false when there is none open (the opener makes one). A form brought forward keeps
// what the user typed into it, where a new one in its place would throw it away.
bool bringForward(QWidget *dialog);

// Whether `window` is `base` or a window opened over it, however deep: each such window is the child of a widget
// in the window it opened over (a screen's form, a box, the call's keypad). A key a call takes in `base` (Alt+H
// hanging up, the ring window's Answer and Decline) is taken in those too: with the keyboard in a form's field it
// would otherwise type a letter there and leave the call as it was.
bool opensOver(const QWidget *window, const QWidget *base);

// The keys the ring window takes from every other window of the program while it shows: its choices, each on the
// key underlined on it, pressed from whichever window has the keyboard (the ring window itself never takes it):
// the main window, the mini window, the keypad window, a dialog. A window's own use of such a key (the call
// screen's Alt+H for Hang Up, the mini window's) gives way to it while it is taken, so a key does what the user saw
// underlined. `keepsItsKeys`: the windows whose keys stay theirs (the ring windows themselves). One router at a
// time; empty functions end it.
void setKeysTakenByRingWindow(std::function<bool(const QKeySequence &key)> taken,
                              std::function<bool(const QWidget *window)> keepsItsKeys);
// Whether `key`, pressed in `window` (a top-level window of the program), goes to the ring window.
bool keyTakenByRingWindow(const QWidget *window, const QKeySequence &key);

// What gives way shows that it does: every shown button and menu bar title of `window` and of the windows opened
// over it whose underlined key `taken` says another holder takes loses its underline (and so its key), and one
// whose key is no longer taken has it back. `by`: the taker, so that two takers give back only their own: a key
// two take (the Help menu's H, under the call screen's Hang Up and the ring window's Hold and Answer) comes back
// only once neither does, in whichever order they let go. A caption the screen changed meanwhile keeps the
// screen's text.
void yieldUnderlinedKeys(QWidget *window, const std::function<bool(const QKeySequence &key, const QObject *holder)> &taken,
                         const char *by);
// The same in every top-level window of the program that `in` names.
void yieldUnderlinedKeysIn(const std::function<bool(const QWidget *window)> &in,
                           const std::function<bool(const QKeySequence &key, const QObject *holder)> &taken,
                           const char *by);
// The taker of the keys the ring window takes from the other windows (keyTakenByRingWindow). Every taker's name
// starts with "tarnelYieldsTo".
inline constexpr char kYieldsToRingWindow[] = "tarnelYieldsToRingWindow";
// A caption a screen has just written on a button: it gives way at once when the ring window takes its key (and
// has it back, as the others do, once the ring window goes).
void yieldToRingWindow(QAbstractButton *button);

} // namespace tarnel
