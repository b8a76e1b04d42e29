#pragma once

#include <QPixmap>
#include <QProxyStyle>

class QScrollBar;

namespace tarnel {

// The message list's scroll bar in the application's style, with the groove kept as a picture. Fusion draws the
// groove (a gradient along the whole bar and its edges) at every repaint, and the list's bar repaints whenever a
// message joins (its range grows): about half a millisecond each time. The groove depends on the bar's size,
// state and palette, never on its range or position, so it is drawn once per look and drawn from the picture
// after, pixel for pixel the same. Only Fusion's groove is known to be drawn that way: in any other style, or on a
// painter the picture would not meet pixel for pixel (a fractional scale), the bar is drawn as always.
class GrooveCachingStyle : public QProxyStyle
{
public:
    // Installs the style on `bar` when the application's style is Fusion (the style is the bar's child); false
    // when it is left as it is.
    static bool install(QScrollBar *bar);

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;
    // How many times the groove was drawn into its picture (tests count the work by it).
    int grooveDrawings() const { return m_drawings; }

private:
    GrooveCachingStyle();

    mutable QPixmap m_groove;
    mutable QString m_key;
    mutable int m_drawings = 0;
};

} // namespace tarnel
