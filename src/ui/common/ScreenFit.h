#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

namespace tarnel {

// A window on a small screen: its frame, title bar included, stays within the screen's available area (the
// screen less its panels), so nothing of the window is out of reach below the screen's edge.
struct ScreenFit {
    QRect geometry; // the window's client rectangle, as QWidget::geometry() gives it
    QSize minimum;  // its minimum client size: the wanted one, or less where the screen has no room for it
};

// Where a window whose client rectangle is `geometry`, framed by `frame`, goes within `available`: no larger
// than the room the frame leaves (and no smaller than the minimum that room allows), moved in as far as it has
// to. A window that fits stays as it is.
ScreenFit fitOnScreen(const QRect &geometry, const QMargins &frame, const QSize &minimum, const QRect &available);

// Fits the window into its screen when the desktop has framed it (its first exposure; before that once more as
// it is shown, with the frame it reports then), and remembers the room the screen has, which
// screenBoundMinimum() bounds later minimum sizes by. `minimum` is the window's wanted minimum client size.
void fitToScreenWhenShown(QWidget *window, const QSize &minimum);
// `minimum` bounded by the room a fit found on the window's screen; `minimum` itself for a window never fitted.
QSize screenBoundMinimum(const QWidget *window, const QSize &minimum);

} // namespace tarnel
