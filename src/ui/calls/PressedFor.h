#pragma once

#include <QAbstractButton>
#include <QMetaObject>
#include <QVariant>

#include <functional>
#include <optional>

namespace tarnel {

// What a call button showed when the user pressed it. A click is a press and a release, and the calls' own
// events land in between: the screen turns to another call when the one it showed ends, a row of the call list
// goes. The click acts on what the button was drawn for at the press, and on nothing when that has changed by
// the release; it never lands on the call that took the place of the one the user aimed at. A change of the
// button that no press began (a screen reader's Toggle, a click the program makes) is pressed as it happens.
//
// Drawn-for keys are the calls' addresses (a CallModel), or a marker of the screen's own (the conference);
// null: the button acts on nothing.
namespace pressed_for {

using Key = const void *;

inline const char *property() { return "tarnelPressedFor"; }

// Follows the button's presses: `drawn` says what the button acts on as the screen is drawn now.
inline void follow(QAbstractButton *button, std::function<Key()> drawn)
{
    QObject::connect(button, &QAbstractButton::pressed, button, [button, drawn = std::move(drawn)] {
        button->setProperty(property(), QVariant::fromValue(quintptr(drawn ? drawn() : nullptr)));
    });
    // Dropped once the press's click (toggled, then released, then clicked) has been delivered, or the press
    // ended away from the button.
    QObject::connect(button, &QAbstractButton::released, button, [button] {
        QMetaObject::invokeMethod(
            button, [button] { button->setProperty(property(), QVariant()); }, Qt::QueuedConnection);
    });
}

// What the press now under way was aimed at; none when no press began the change.
inline std::optional<Key> of(const QAbstractButton *button)
{
    const QVariant aimed = button ? button->property(property()) : QVariant();
    if (!aimed.isValid())
        return std::nullopt;
    return reinterpret_cast<Key>(aimed.value<quintptr>());
}

// What the button acts on: what its press was aimed at, else what it is drawn for now.
inline Key aimedAt(const QAbstractButton *button, Key drawnNow) { return of(button).value_or(drawnNow); }

} // namespace pressed_for
} // namespace tarnel
