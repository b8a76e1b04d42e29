/*
 * Keeps a window's frame inside its screen's available area. fitOnScreen is the calculation: it
 * caps the minimum and the size to that area less the frame, and slides the frame's corner back
 * inside. FitWhenShown, a helper owned by the window, fits at Show and again at the first
 * exposure; if the frame margins are still unknown then, it fits once more at the next move, then
 * removes itself. Each fit stores the room it found on the window, and screenBoundMinimum caps
 * later minimum sizes by it.
 */
#include "ui/common/ScreenFit.h"

#include <QEvent>
#include <QPointer>
#include <QScreen>
#include <QVariant>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace tarnel {
namespace {

// The room a fit found, kept on the window: later minimum sizes (a new content's) stay within it.
const char kScreenRoomProperty[] = "tarnelScreenRoom";

// Fits its window at its showing and at its first exposure, then goes.
class FitWhenShown : public QObject
{
public:
    FitWhenShown(QWidget *window, const QSize &minimum) : QObject(window), m_window(window), m_minimum(minimum)
    {
        window->installEventFilter(this);
        // A window already visible gets no new Show event, so its exposure is watched from here.
        if (window->isVisible())
            watchExposure();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::Show) {
            fit();
            watchExposure();
        } else if (watched == m_exposed && event->type() == QEvent::Expose && m_exposed->isExposed()) {
            // The filter leaves the native window after its first exposure, so later exposures do
            // not fit again.
            m_exposed->removeEventFilter(this);
            // The frame may be known by now (the title bar's height); or with the desktop's next placement.
            if (fit())
                done();
            else
                m_awaitingPlacement = true;
        } else if (watched == m_window && event->type() == QEvent::Move && m_awaitingPlacement) {
            // A move after an exposure with no known frame fits once more and ends the helper,
            // whether or not the frame is known by then.
            fit();
            done();
        }
        return false;
    }

private:
    void watchExposure()
    {
        QWindow *handle = m_window->windowHandle();
        // The native window may not exist yet; the comparison also keeps a repeated Show from
        // installing the filter twice on the same handle.
        if (!handle || handle == m_exposed)
            return;
        m_exposed = handle;
        handle->installEventFilter(this);
    }

    void done()
    {
        m_window->removeEventFilter(this);
        deleteLater();
    }

    // True when the window's frame was known (it has one).
    bool fit()
    {
        const QScreen *screen = m_window->screen();
        // A maximized, full-screen or minimized window keeps the desktop's placement, and counts
        // as done.
        if (!screen || (m_window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)))
            return true;
        const QRect client = m_window->geometry();
        const QRect framed = m_window->frameGeometry();
        const QMargins frame(client.left() - framed.left(), client.top() - framed.top(),
                             framed.right() - client.right(), framed.bottom() - client.bottom());
        const QRect available = screen->availableGeometry();
        const ScreenFit fitted = fitOnScreen(client, frame, m_minimum, available);
        m_window->setProperty(kScreenRoomProperty,
                              available.size().shrunkBy(frame).expandedTo(QSize(0, 0)));
        if (m_window->minimumSize() != fitted.minimum)
            m_window->setMinimumSize(fitted.minimum);
        if (fitted.geometry != client)
            m_window->setGeometry(fitted.geometry);
        // Zero margins mean the frame is not known yet, which keeps the helper waiting for a move.
        return !frame.isNull();
    }

    QPointer<QWidget> m_window;
    QPointer<QWindow> m_exposed;
    QSize m_minimum;
    bool m_awaitingPlacement = false;
};

} // namespace

ScreenFit fitOnScreen(const QRect &geometry, const QMargins &frame, const QSize &minimum, const QRect &available)
{
    // The room is the area less the frame, never below 1x1; the size is capped by the room and
    // then raised to the capped minimum, so the minimum wins.
    const QSize room = available.size().shrunkBy(frame).expandedTo(QSize(1, 1));
    ScreenFit fit;
    fit.minimum = minimum.boundedTo(room);
    const QSize size = geometry.size().boundedTo(room).expandedTo(fit.minimum);
    // The frame's top-left corner inside the area, and its far side too where the size allows.
    const int frameWidth = size.width() + frame.left() + frame.right();
    const int frameHeight = size.height() + frame.top() + frame.bottom();
    // With an area from 0, 1920 wide, 8-pixel side frames and a 1000-wide client at 1500: the
    // frame is 1016 wide, its left edge min(1492, 904) = 904, so the client lands at 912.
    const int left = std::max(available.left(), std::min(geometry.left() - frame.left(),
                                                         available.left() + available.width() - frameWidth));
    const int top = std::max(available.top(), std::min(geometry.top() - frame.top(),
                                                       available.top() + available.height() - frameHeight));
    fit.geometry = QRect(QPoint(left + frame.left(), top + frame.top()), size);
    return fit;
}

void fitToScreenWhenShown(QWidget *window, const QSize &minimum)
{
    if (window)
        new FitWhenShown(window, minimum);
}

QSize screenBoundMinimum(const QWidget *window, const QSize &minimum)
{
    const QVariant room = window ? window->property(kScreenRoomProperty) : QVariant();
    // With no room stored (no fit has run, or no window) the minimum passes unchanged.
    return room.isValid() ? minimum.boundedTo(room.toSize()) : minimum;
}

} // namespace tarnel
