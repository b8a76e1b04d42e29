#pragma once

#include <QLabel>
#include <QList>
#include <QPointer>
#include <QProgressBar>
#include <QStyledItemDelegate>
#include <QTreeView>

class QVariantAnimation;

namespace tarnel {

class QVKBlockUserInteractionView;

// The rows of every list: a selected row is filled with the faint row grey (none when the view selects
// nothing) and its contents keep their normal colours; every row ends in a one-pixel separator inset 20 from
// each side.
class QVKTableRowView : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

protected:
    // A section row of a list that paints its own rows: its title in bold on the alternate base colour.
    void paintSectionRow(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const;
};

// The palette group a painted row uses: disabled, or active or inactive as its view is.
QPalette::ColorGroup rowColorGroup(const QStyleOptionViewItem &option);

// An unread count as a pill in the highlight colours, its right edge at `right`, centred on `centerY`, one
// `lineHeight` tall, in a smaller bold face of `font`; returns the pill's rectangle (the text goes left of it).
QRect paintUnreadBubble(QPainter *painter, const QStyleOptionViewItem &option, qint64 count, int right, int centerY,
                        int lineHeight);

// A painted row of a picture and lines of text (the conversation, contact picker, forward and search rows),
// over the row's background: saves the painter and clips it to the row, and gives the text colours, the line
// height and the row's rectangle inside `padding`; the painter is restored when it goes.
class PictureRowPainter
{
public:
    PictureRowPainter(QPainter *painter, const QStyleOptionViewItem &option, const QMargins &padding);
    ~PictureRowPainter();
    PictureRowPainter(const PictureRowPainter &) = delete;
    PictureRowPainter &operator=(const PictureRowPainter &) = delete;

    // The picture as a disc of `side` at the content's left, on its middle (or at its top with Qt::AlignTop);
    // the content then starts `gap` right of it. Returns the disc's rectangle.
    QRect paintPicture(const QImage &image, int side, int gap, Qt::Alignment vertical = Qt::AlignVCenter);
    // The two lines centred on the content's middle, `gap` apart.
    QRect upperLine(int gap) const;
    QRect lowerLine(int gap) const;
    // A line's text, elided at the right (nothing for an empty text or line).
    void paintLine(const QRect &line, const QString &text, const QFont &font, const QColor &color) const;

    QPainter *const painter;
    const QStyleOptionViewItem &option;
    // The text colour and the secondary (placeholder) one.
    const QColor strong;
    const QColor grey;
    const int lineHeight;
    QRect content;
};

// Section-header rows: the theme's light blue behind the standard contents.
class QVKTableHeaderRowView : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

// A cell that knows whether the pointer is over it; subclasses show their controls in highlightDidChange().
class QVKTableCellView : public QWidget
{
    Q_OBJECT

public:
    explicit QVKTableCellView(QWidget *parent = nullptr);
    ~QVKTableCellView() override;
    bool highlight() const { return m_highlight; }

protected:
    virtual void highlightDidChange() {}
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    bool m_highlight = false;
};

// A section's title row.
class QVKSectionCellView : public QWidget
{
    Q_OBJECT

public:
    explicit QVKSectionCellView(QWidget *parent = nullptr);

private:
    QLabel *m_label;
};

// A row saying more is being loaded.
class QVKProgressIndicatorTableCellView : public QWidget
{
    Q_OBJECT

public:
    explicit QVKProgressIndicatorTableCellView(QWidget *parent = nullptr);
    QProgressBar *spinner() const { return m_spinner; }

private:
    QProgressBar *m_spinner;
};

// A tree that always shows every level expanded, with first-column cells spanning the whole row and no
// indentation.
class QVKOutlineListView : public QTreeView
{
    Q_OBJECT

public:
    explicit QVKOutlineListView(QWidget *parent = nullptr);
    void setModel(QAbstractItemModel *model) override;
    void reset() override;

private:
    void expandEverything();
    void spanFirstColumn(const QModelIndex &parent);
};

// Lays a screen over another behind an overlay that takes every click, fading it in, and fades it out again.
// The presented screen is opaque, and what it covers is disabled until it goes, so neither the pointer nor the
// keyboard reaches the screen underneath. One animator per presentation; it dismisses what it presented.
class QVKPresentAnimator : public QObject
{
    Q_OBJECT

public:
    static constexpr int kFadeMs = 100;

    explicit QVKPresentAnimator(QObject *parent = nullptr);
    ~QVKPresentAnimator() override;

    void animatePresentation(QWidget *presented, QWidget *presenting);
    void animateDismissal(QWidget *presented);
    // Defined with the view's class: a file that only sees its declaration can still include this header.
    QVKBlockUserInteractionView *backgroundView() const;

signals:
    void dismissed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QVKBlockUserInteractionView> m_background;
    QPointer<QWidget> m_presenting;
    QPointer<QWidget> m_presented;
    // The presenting screen's children taken out of the keyboard's reach while the presented one covers them.
    QList<QPointer<QWidget>> m_covered;
};

} // namespace tarnel
