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
// a key underlined in the main window or in a window opened over it that the main window routes elsewhere while
// it shows (`routed`: keyTakenFromMainWindow, the ring window's keys). `windows`: the shown top-level windows.
QStringList keyClashes(const QList<QWidget *> &windows, const QWidget *mainWindow,
                       const std::function<bool(const QKeySequence &)> &routed);

} // namespace tarnel::test
