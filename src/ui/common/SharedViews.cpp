#include "ui/common/SharedViews.h"

#include "foundation/ImageTint.h"
#include "foundation/Localization.h"
#include "ui/common/KeyboardRows.h"
#include "ui/common/PlainText.h"
#include "ui/common/Theme.h"

#include <QAbstractItemView>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QPainter>
#include <QToolButton>
#include <QPainterPath>
#include <QPixmapCache>
#include <QScreen>
#include <QStyle>

#include <algorithm>

namespace tarnel {

void placePopupBeside(QWidget *popup, const QWidget *anchor)
{
    const QPoint corner = anchor->mapToGlobal(QPoint(0, 0));
    QPoint at(corner.x() - popup->width(), corner.y());
    if (const QScreen *screen = anchor->screen()) {
        const QRect free = screen->availableGeometry();
        at.setX(std::clamp(at.x(), free.left(), std::max(free.left(), free.right() - popup->width())));
        at.setY(std::clamp(at.y(), free.top(), std::max(free.top(), free.bottom() - popup->height())));
    }
    popup->move(at);
}

QVKLocalizedLabel::QVKLocalizedLabel(const QString &key, QWidget *parent) : QLabel(parent) { setKey(key); }

void QVKLocalizedLabel::setKey(const QString &key)
{
    m_key = key;
    setText(key.isEmpty() ? QString() : localizedString(key));
}

QVKStaticLabel::QVKStaticLabel(const QString &key, QWidget *parent) : QVKLocalizedLabel(key, parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QVKAspectFillImageView::QVKAspectFillImageView(QWidget *parent) : QWidget(parent) {}

void QVKAspectFillImageView::setImage(const QImage &image)
{
    m_image = image;
    update();
}

void QVKAspectFillImageView::clip(QPainter &) const {}

void QVKAspectFillImageView::paintEvent(QPaintEvent *)
{
    if (m_image.isNull())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    clip(p);
    // The largest centred part of the image with the view's proportions, drawn over the whole view.
    const QSizeF view = size();
    QSizeF part = view.scaled(m_image.size(), Qt::KeepAspectRatio);
    const QRectF source((m_image.width() - part.width()) / 2, (m_image.height() - part.height()) / 2, part.width(),
                        part.height());
    p.drawImage(QRectF(QPointF(), view), m_image, source);
}

QColor avatarDiscColour(const QPalette &palette)
{
    // Drawn on the rows' colour and on the window's: measured against the one it stands out from least. A dark
    // scheme's Mid can be all but the colour of its rows (#262626 on #242424): it moves toward the text colour
    // until the disc, and the figure in the rows' colour on it, read apart.
    constexpr double kDiscContrast = 2.0;
    const QColor mid = palette.color(QPalette::Mid);
    const QColor base = palette.color(QPalette::Base);
    const QColor window = palette.color(QPalette::Window);
    const QColor surface = Theme::contrastRatio(mid, base) <= Theme::contrastRatio(mid, window) ? base : window;
    return Theme::readableMix(mid, palette.color(QPalette::Text), surface, kDiscContrast, 0.0, 1.01, 0.05).colour;
}

// A picture cut to a circle, made once per picture, size and pixel ratio, so it is sharp at any scale.
void paintAvatarDisc(QPainter *painter, const QRect &rect, const QImage &image, const QPalette &palette)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (image.isNull()) {
        // The default picture: a figure on a disc, drawn as shapes in the palette's greys.
        const QRectF disc(rect);
        QPainterPath circle;
        circle.addEllipse(disc);
        QPainterPath figure;
        const double w = disc.width();
        const double h = disc.height();
        figure.addEllipse(QPointF(disc.center().x(), disc.top() + 0.38 * h), 0.18 * w, 0.18 * h);
        figure.addEllipse(QPointF(disc.center().x(), disc.top() + 0.98 * h), 0.34 * w, 0.34 * h);
        // The shoulders stop short of the disc's edge: in the rows' own colour they would otherwise run into
        // the row and the disc would look cut off at the bottom.
        const double rim = std::max(2.0, 0.06 * w);
        QPainterPath inner;
        inner.addEllipse(disc.adjusted(rim, rim, -rim, -rim));
        painter->setPen(Qt::NoPen);
        painter->setBrush(avatarDiscColour(palette));
        painter->drawPath(circle);
        painter->setBrush(palette.color(QPalette::Base));
        painter->drawPath(figure.intersected(inner));
        painter->restore();
        return;
    }
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QSize pixels = (QSizeF(rect.size()) * ratio).toSize();
    const QString key =
        QStringLiteral("tarnel-avatar-disc-%1-%2x%3").arg(image.cacheKey()).arg(pixels.width()).arg(pixels.height());
    QPixmap disc;
    if (!QPixmapCache::find(key, &disc)) {
        // Cropped about its centre to fill the square, then filled into an antialiased circle.
        const QImage filled = image.scaled(pixels, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        const QImage square = filled.copy((filled.width() - pixels.width()) / 2,
                                          (filled.height() - pixels.height()) / 2, pixels.width(), pixels.height());
        disc = QPixmap(pixels);
        disc.fill(Qt::transparent);
        QPainter p(&disc);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QBrush(square));
        p.drawEllipse(QRectF(QPointF(0, 0), QSizeF(pixels)));
        p.end();
        disc.setDevicePixelRatio(ratio);
        QPixmapCache::insert(key, disc);
    }
    painter->drawPixmap(rect.topLeft(), disc);
    painter->restore();
}

void QVKCircularImageView::clip(QPainter &painter) const
{
    QPainterPath circle;
    circle.addEllipse(QRectF(rect()));
    painter.setClipPath(circle);
}

void QVKCircularImageView::paintEvent(QPaintEvent *event)
{
    if (!image().isNull()) {
        QVKAspectFillImageView::paintEvent(event);
        return;
    }
    QPainter p(this);
    const int side = qMin(width(), height());
    paintAvatarDisc(&p, QRect((width() - side) / 2, (height() - side) / 2, side, side), QImage(), palette());
}

QVKCenteringClipView::QVKCenteringClipView(QWidget *parent) : QScrollArea(parent) { setAlignment(Qt::AlignCenter); }

QVKMouseOverBox::QVKMouseOverBox(QWidget *parent) : QFrame(parent) {}

void QVKMouseOverBox::setUpTrackingArea()
{
    m_tracking = true;
    setMouseTracking(true);
}

void QVKMouseOverBox::enterEvent(QEnterEvent *event)
{
    QFrame::enterEvent(event);
    if (m_tracking && m_delegate)
        m_delegate->mouseOverBoxDidEnter(this);
}

void QVKMouseOverBox::leaveEvent(QEvent *event)
{
    QFrame::leaveEvent(event);
    if (m_tracking && m_delegate)
        m_delegate->mouseOverBoxDidExit(this);
}

void QVKMouseOverBox::mouseMoveEvent(QMouseEvent *event)
{
    QFrame::mouseMoveEvent(event);
    if (m_tracking && m_delegate)
        m_delegate->mouseOverBoxDidMove(this);
}

QVKBlockUserInteractionView::QVKBlockUserInteractionView(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_NoSystemBackground);
}

void QVKBlockUserInteractionView::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    userDidClickView();
}

void QVKBlockUserInteractionView::mouseReleaseEvent(QMouseEvent *event) { event->accept(); }
void QVKBlockUserInteractionView::mouseDoubleClickEvent(QMouseEvent *event) { event->accept(); }
void QVKBlockUserInteractionView::wheelEvent(QWheelEvent *event) { event->accept(); }

NSButton_ImageTintColor::NSButton_ImageTintColor(QWidget *parent) : QPushButton(parent) { setFlat(true); }

void NSButton_ImageTintColor::setImage(const QImage &image)
{
    m_image = image;
    retint();
}

void NSButton_ImageTintColor::setCustomTintColor(const std::optional<QColor> &color)
{
    m_tint = color;
    retint();
}

QColor NSButton_ImageTintColor::effectiveTintColor() const { return m_tint ? *m_tint : Theme::themeBlue(palette()); }

void NSButton_ImageTintColor::changeEvent(QEvent *event)
{
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        retint();
}

void NSButton_ImageTintColor::retint()
{
    setIcon(m_image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(tinted(m_image, effectiveTintColor()))));
}

QVKThemeBackgroundBox::QVKThemeBackgroundBox(QWidget *parent) : QFrame(parent) {}

void QVKThemeBackgroundBox::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    p.fillRect(event->rect(), Theme::lightBlue(palette()));
    p.end();
    QFrame::paintEvent(event);
}

void dropMenuOnClick(QToolButton *button)
{
    button->setPopupMode(QToolButton::DelayedPopup);
    QObject::connect(button, &QToolButton::clicked, button, &QToolButton::showMenu);
}

QAction *addNamedClearButton(QLineEdit *field, const QString &name)
{
    auto *clear = new QAction(field->style()->standardIcon(QStyle::SP_LineEditClearButton), name, field);
    clear->setObjectName(QStringLiteral("clearAction"));
    clear->setToolTip(name);
    field->addAction(clear, QLineEdit::TrailingPosition);
    // Hidden only once added: the field shows the button of an action added hidden all the same.
    clear->setVisible(!field->text().isEmpty());
    QObject::connect(clear, &QAction::triggered, field, [field] {
        if (field->text().isEmpty())
            return;
        field->clear();
        emit field->textEdited(QString());
    });
    QObject::connect(field, &QLineEdit::textChanged, clear,
                     [clear](const QString &text) { clear->setVisible(!text.isEmpty()); });
    for (QToolButton *button : field->findChildren<QToolButton *>(Qt::FindDirectChildrenOnly))
        if (button->defaultAction() == clear)
            button->setAccessibleName(name);
    return clear;
}

// ---- ElidingLabel ----------------------------------------------------------------------------------------------

ElidingLabel::ElidingLabel(QWidget *parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

void ElidingLabel::setFullText(const QString &text)
{
    setText(text);
    setToolTip(PlainText::toolTip(text));
    setAccessibleName(text);
}

QString ElidingLabel::shownText() const
{
    // One line: a line break in a name would draw a second line the row has no room for.
    QString line = text();
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const int room = contentsRect().width() - 2 * margin() - 2 * std::max(indent(), 0);
    return fontMetrics().elidedText(line, Qt::ElideRight, std::max(room, 0));
}

QSize ElidingLabel::minimumSizeHint() const
{
    // Room for a few letters and the ellipsis; the whole width stays the size hint.
    const QSize whole = QLabel::minimumSizeHint();
    return {std::min(whole.width(), fontMetrics().horizontalAdvance(QStringLiteral("MMM\u2026"))), whole.height()};
}

void ElidingLabel::paintEvent(QPaintEvent *event)
{
    const QString shown = shownText();
    if (shown == text()) {
        QLabel::paintEvent(event); // whole: drawn (and selected) as any label
        return;
    }
    QPainter painter(this);
    const int inset = margin() + std::max(indent(), 0);
    style()->drawItemText(&painter, contentsRect().adjusted(inset, margin(), -inset, -margin()),
                          int(alignment()) | Qt::TextSingleLine, palette(), isEnabled(), shown, foregroundRole());
}

// ---- search fields ------------------------------------------------------------------------------------------

namespace {

class DownIntoResults : public QObject
{
public:
    DownIntoResults(QLineEdit *field, QAbstractItemView *results) : QObject(field), m_results(results) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress && m_results && m_results->model()) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            if ((key == Qt::Key_Down || key == Qt::Key_PageDown) && m_results->model()->rowCount() > 0
                && m_results->isVisible()) {
                // A result chosen before and scrolled out of view since is no choice: the first result in view is
                // (the first of all when the list shows none yet).
                enterRowsWhereTheUserLooks(m_results);
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QAbstractItemView> m_results;
};

} // namespace

void downEntersResults(QLineEdit *field, QAbstractItemView *results)
{
    field->installEventFilter(new DownIntoResults(field, results));
}

} // namespace tarnel
