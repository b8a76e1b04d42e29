#pragma once

#include <QColor>
#include <QIcon>
#include <QPalette>

namespace tarnel::Theme {

// The named colours of the screens, taken from the desktop's palette so they suit a light and a dark scheme
// alike: "corvanta_theme_blue" (accents, tinted buttons) and "corvanta_light_blue" (section rows, theme boxes).
bool isDark(const QPalette &palette);
QColor themeBlue(const QPalette &palette);
QColor lightBlue(const QPalette &palette);
// The faint grey of selected rows and row separators (0.92 white on a light scheme).
QColor rowGrey(const QPalette &palette);
QColor named(const QString &asset, const QPalette &palette);
// The colour of error and validation texts: the desktop's red for a light or a dark scheme, darkened or
// lightened where the palette's background would leave it hard to read (at least 4.5:1 against Window).
QColor errorText(const QPalette &palette);
// The contrast ratio of two colours (1 to 21), as accessibility guidelines measure it.
double contrastRatio(const QColor &a, const QColor &b);
// `a` moved toward `b` by `t` (0: a, 1: b), opaque.
QColor mix(const QColor &a, const QColor &b, double t);
// A colour that stays apart from what it is drawn on or against: mix(a, b, t) for t from `from` by `step` while
// t is short of `to` (either way), until one reads against `against` at `floor` or better (contrastRatio).
// `reached` says whether one did; else it is the one that read best (the first of equals).
struct ReadableMix {
    QColor colour;
    double ratio = 1;
    bool reached = false;
};
ReadableMix readableMix(const QColor &a, const QColor &b, const QColor &against, double floor, double from, double to,
                        double step);

// The program's own mark, drawn as vector shapes at whatever size and pixel ratio is asked for.
QIcon appIcon();
// An icon of the desktop's theme by its freedesktop name, else `fallback`. One the theme carries only far larger
// than controls draw it is scaled down on a worker (the theme's own stands in until then).
QIcon themed(const QString &name, const QIcon &fallback = QIcon());
// Where the desktop names no icon theme (a bare X server, a minimal session), icons come from the freedesktop
// theme the system has installed rather than from none.
void useInstalledIconThemeAsFallback();

} // namespace tarnel::Theme
