#pragma once

#include <QAbstractButton>
#include <QSignalBlocker>

namespace tarnel {

// A checkable button acts on `toggled`, not on `clicked`: a screen reader's "Toggle" (and anything else that
// flips the check without a click) then mutes, holds or opens exactly as the mouse and the keyboard do.
// The screen showing a state it was told of sets the check through showChecked, which acts on nothing.
template <typename Receiver, typename Handler>
void onSwitched(QAbstractButton *button, Receiver *receiver, Handler handler)
{
    QObject::connect(button, &QAbstractButton::toggled, receiver, handler);
}

inline void showChecked(QAbstractButton *button, bool on)
{
    if (button->isChecked() == on)
        return;
    const QSignalBlocker quiet(button);
    button->setChecked(on);
}

} // namespace tarnel
