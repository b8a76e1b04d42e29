#pragma once

#include <QKeySequence>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace tarnel::test {

// A key a window offers the user, and what holds it: a mnemonic underlined on a shown, enabled button, label (with
// its buddy), tab or menu bar title, or the shortcut of a shortcut or an action of the window.
struct WindowKey {
    QKeySequence key;
    QString holder; // "button \"&Hang Up\"", "shortcut Ctrl+Q", …
    const void *owner = nullptr; // the widget, action or shortcut holding it
};

// The keys `window` offers now (its shown, enabled holders only).
QList<WindowKey> keysOf(QWidget *window);

// The clashes among the windows shown now (each in the user's words): two holders of one key in one window, and
// a key underlined in any window, parented or not (the main window and those over it, the mini window, the keypad
// window, a dialog), that the program routes elsewhere from that window while it shows (`routed`:
// keyTakenByRingWindow, the ring window's keys, which a ring window keeps for itself). `windows`: the shown
// top-level windows.
QStringList keyClashes(const QList<QWidget *> &windows,
                       const std::function<bool(const QWidget *window, const QKeySequence &key)> &routed);

} // namespace tarnel::test
