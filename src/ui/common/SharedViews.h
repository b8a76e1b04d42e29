#pragma once

#include "ui/common/WeakDelegate.h"

#include <QAction>
#include <QFrame>
#include <QLineEdit>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include <optional>

class QAbstractItemView;
class QToolButton;

namespace tarnel {

// A label whose text is a localisation key, shown as its text (a key without a text shows itself; an empty key
// stays empty).
class QVKLocalizedLabel : public QLabel
{
    Q_OBJECT

public:
    explicit QVKLocalizedLabel(const QString &key = QString(), QWidget *parent = nullptr);
    void setKey(const QString &key);
    const QString &key() const { return m_key; }

private:
    QString m_key;
};

// The same, but it never takes the mouse: clicks go to whatever lies behind it.
class QVKStaticLabel : public QVKLocalizedLabel
{
    Q_OBJECT

public:
    explicit QVKStaticLabel(const QString &key = QString(), QWidget *parent = nullptr);
};

// An image filling the view, cropped about its centre to keep its proportions (avatars, pictures).
class QVKAspectFillImageView : public QWidget
{
    Q_OBJECT

public:
    explicit QVKAspectFillImageView(QWidget *parent = nullptr);
    void setImage(const QImage &image);
    const QImage &image() const { return m_image; }
    QSize sizeHint() const override { return {64, 64}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    // The part of the view the image is clipped to; the whole view here.
    virtual void clip(class QPainter &painter) const;

private:
    QImage m_image;
};

// The same image cut to a circle (for a square view; an ellipse otherwise).
class QVKCircularImageView : public QVKAspectFillImageView
{
    Q_OBJECT

public:
    using QVKAspectFillImageView::QVKAspectFillImageView;

protected:
    void clip(QPainter &painter) const override;
    // Without an image: the default picture, a figure on a disc in the palette's greys.
    void paintEvent(QPaintEvent *event) override;
};

// A person's picture cut to a circle in rect, made once per picture, size and pixel ratio so it is sharp at any
// scale; a null image paints the default picture.
void paintAvatarDisc(QPainter *painter, const QRect &rect, const QImage &image, const QPalette &palette);
// The default picture's disc: the palette's Mid, moved toward its text colour as far as it takes to stand out at
// least 2:1 from the rows and the window (a dark scheme's Mid can be the rows' own colour).
QColor avatarDiscColour(const QPalette &palette);

// Moves a popup beside `anchor`, to its left (the panes that open one sit at the window's right), kept on the
// anchor's screen.
void placePopupBeside(QWidget *popup, const QWidget *anchor);

// A scroll area that keeps a content smaller than itself centred instead of pinned to a corner.
class QVKCenteringClipView : public QScrollArea
{
    Q_OBJECT

public:
    explicit QVKCenteringClipView(QWidget *parent = nullptr);
};

class QVKMouseOverBox;

class QVKMouseOverBoxDelegate : public DelegateTarget
{
public:
    virtual void mouseOverBoxDidEnter(QVKMouseOverBox *box) = 0;
    virtual void mouseOverBoxDidExit(QVKMouseOverBox *box) = 0;
    virtual void mouseOverBoxDidMove(QVKMouseOverBox *box) = 0;
};

// A box that tells its delegate when the pointer enters, leaves or moves over it, once its owner has called
// setUpTrackingArea() (it reports nothing before).
class QVKMouseOverBox : public QFrame
{
    Q_OBJECT

public:
    explicit QVKMouseOverBox(QWidget *parent = nullptr);
    void setDelegate(QVKMouseOverBoxDelegate *delegate) { m_delegate = delegate; }
    QVKMouseOverBoxDelegate *delegate() const { return m_delegate.get(); }
    void setUpTrackingArea();
    bool isTracking() const { return m_tracking; }

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    WeakDelegate<QVKMouseOverBoxDelegate> m_delegate;
    bool m_tracking = false;
};

// A clear overlay that takes every click reaching it, so nothing behind it can be clicked (placed behind a
// presented screen).
class QVKBlockUserInteractionView : public QWidget
{
    Q_OBJECT

public:
    explicit QVKBlockUserInteractionView(QWidget *parent = nullptr);
    void userDidClickView() {}

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
};

// A button whose image is painted in one colour: its own when set, else the theme blue.
class NSButton_ImageTintColor : public QPushButton
{
    Q_OBJECT

public:
    explicit NSButton_ImageTintColor(QWidget *parent = nullptr);
    void setImage(const QImage &image);
    const QImage &image() const { return m_image; }
    void setCustomTintColor(const std::optional<QColor> &color);
    // The colour the image is painted in now.
    QColor effectiveTintColor() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void retint();

    QImage m_image;
    std::optional<QColor> m_tint;
};

// A box filled with the theme's light blue.
class QVKThemeBackgroundBox : public QFrame
{
    Q_OBJECT

public:
    explicit QVKThemeBackgroundBox(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A one-line label for a name a peer or the user chose: it keeps the whole text (text(), the plain tool tip and the
// accessible name) and draws what fits its width, cut at the end with "…", so a long name never runs under the
// controls beside it. Its minimum width is a few letters; a row that must give it only the room left sets its
// horizontal size policy to Ignored.
class ElidingLabel : public QLabel
{
    Q_OBJECT
public:
    explicit ElidingLabel(QWidget *parent = nullptr);
    void setFullText(const QString &text);
    QString fullText() const { return text(); }
    // What the label draws at its present width.
    QString shownText() const;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// Makes `button` drop its menu down on a click, by the keyboard and by a screen reader's action alike. (Qt's
// accessible tool button offers an instant-popup button only a "show menu" action that does nothing, so such a
// button opens on its click instead; it looks the same.)
void dropMenuOnClick(QToolButton *button);

// Gives `field` a clear button at its end, named `name` for screen readers and as its tool tip: shown while the
// field holds text; a click, or a reader's press, clears the field as an edit would (textEdited with "").
// Qt's own clear button (setClearButtonEnabled) has no name, and no public way to give it one.
QAction *addNamedClearButton(QLineEdit *field, const QString &name);

// Down (or Page Down) in a search field moves into its results while they show: focus to the list (or tree), on
// its first row in view that can be chosen (a section's title cannot) when none is current yet or the current one
// is out of view (the first of all when none shows).
void downEntersResults(QLineEdit *field, QAbstractItemView *results);

} // namespace tarnel
