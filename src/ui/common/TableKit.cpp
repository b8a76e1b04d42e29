/*
 * Paints the shared list rows and cells and runs the fade that lays one screen over another. A
 * delegate builds a PictureRowPainter inside its paint, calls paintPicture first so `content`
 * shrinks to the text area, then places text with upperLine, lowerLine and paintLine; the painter
 * is restored when the helper goes. QVKPresentAnimator keeps the presenting widget, the presented
 * one, the overlay and the disabled children between animatePresentation and animateDismissal,
 * whose finished handler undoes all of them.
 */
#include "ui/common/TableKit.h"

#include "ui/common/SharedViews.h"
#include "ui/common/Theme.h"

#include <QAbstractItemView>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPropertyAnimation>
#include <QResizeEvent>

namespace tarnel {

QPalette::ColorGroup rowColorGroup(const QStyleOptionViewItem &option)
{
    // Disabled wins over activity: a disabled row in the active window still takes the Disabled
    // group.
    if (!(option.state & QStyle::State_Enabled))
        return QPalette::Disabled;
    return (option.state & QStyle::State_Active) ? QPalette::Active : QPalette::Inactive;
}

QRect paintUnreadBubble(QPainter *painter, const QStyleOptionViewItem &option, qint64 count, int right, int centerY,
                        int lineHeight)
{
    QFont small = option.font;
    small.setBold(true);
    small.setPointSizeF(option.font.pointSizeF() * 0.85);
    const QString text = QString::number(count);
    const int height = lineHeight;
    // Never narrower than tall, so a short count is a circle; e.g. height 16 and a text advance of
    // 7 give max(16, 7 + 8 + 4) = 19.
    const int width = std::max(height, QFontMetrics(small).horizontalAdvance(text) + height / 2 + 4);
    // `right` is inclusive: with right 100 and width 19 the pill spans 82 to 100.
    const QRect bubble(right + 1 - width, centerY - height / 2, width, height);
    const QPalette::ColorGroup group = rowColorGroup(option);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(option.palette.color(group, QPalette::Highlight));
    // A radius of half the height rounds both ends fully.
    painter->drawRoundedRect(QRectF(bubble), height / 2.0, height / 2.0);
    painter->setFont(small);
    painter->setPen(option.palette.color(group, QPalette::HighlightedText));
    painter->drawText(bubble, Qt::AlignCenter, text);
    painter->restore();
    return bubble;
}

PictureRowPainter::PictureRowPainter(QPainter *painter, const QStyleOptionViewItem &option, const QMargins &padding)
    : painter(painter), option(option),
      strong(option.palette.color(rowColorGroup(option), QPalette::Text)),
      grey(option.palette.color(rowColorGroup(option), QPalette::PlaceholderText)),
      lineHeight(QFontMetrics(option.font).height()), content(option.rect.marginsRemoved(padding))
{
    // Clipping to the row keeps the disc and text out of neighbouring rows; the save is paired
    // with the restore in the destructor.
    painter->save();
    painter->setClipRect(option.rect);
}

PictureRowPainter::~PictureRowPainter() { painter->restore(); }

QRect PictureRowPainter::paintPicture(const QImage &image, int side, int gap, Qt::Alignment vertical)
{
    // Centred by default: side 40 on a content centre at y 30 gives a top of 10.
    const int top = (vertical & Qt::AlignTop) ? content.top() : content.center().y() - side / 2;
    const QRect disc(content.left(), top, side, side);
    paintAvatarDisc(painter, disc, image, option.palette);
    // The text starts `gap` past the disc: left 8, side 40 and gap 10 put it at 58. upperLine and
    // lowerLine read `content`, so they must come after this.
    content.setLeft(disc.right() + 1 + gap);
    return disc;
}

QRect PictureRowPainter::upperLine(int gap) const
{
    // With centre 50, lineHeight 16 and gap 2 the upper line covers 32 to 47 and the lower one 52
    // to 67.
    return QRect(content.left(), content.center().y() - lineHeight - gap, content.width(), lineHeight);
}

QRect PictureRowPainter::lowerLine(int gap) const
{
    return QRect(content.left(), content.center().y() + gap, content.width(), lineHeight);
}

void PictureRowPainter::paintLine(const QRect &line, const QString &text, const QFont &font, const QColor &color) const
{
    // A large picture can leave the text area with no width; nothing is drawn then.
    if (text.isEmpty() || line.width() <= 0)
        return;
    painter->setFont(font);
    painter->setPen(color);
    painter->drawText(line, Qt::AlignVCenter | Qt::AlignLeft,
                      QFontMetrics(font).elidedText(text, Qt::ElideRight, line.width()));
}

void QVKTableRowView::paintSectionRow(QPainter *painter, const QStyleOptionViewItem &option,
                                      const QModelIndex &index) const
{
    painter->fillRect(option.rect, option.palette.alternateBase());
    QStyleOptionViewItem bold(option);
    bold.font.setBold(true);
    // Called by its qualified name so a subclass's own paint override is not re-entered from here.
    QVKTableRowView::paint(painter, bold, index);
}

void QVKTableRowView::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem plain(option);
    const auto *view = qobject_cast<const QAbstractItemView *>(option.widget);
    // Without a view to ask, the row is treated as selectable.
    const bool selects = !view || view->selectionMode() != QAbstractItemView::NoSelection;
    if (selects && (option.state & QStyle::State_Selected))
        painter->fillRect(option.rect, Theme::rowGrey(option.palette));
    // With the selected state cleared the style paints no highlight of its own and the text keeps
    // its normal colours.
    plain.state &= ~QStyle::State_Selected;
    QStyledItemDelegate::paint(painter, plain, index);
    const QRect r = option.rect;
    // max(0, …) keeps a row narrower than 40 from giving the separator a negative width.
    painter->fillRect(QRect(r.left() + 20, r.bottom(), std::max(0, r.width() - 40), 1), Theme::rowGrey(option.palette));
}

void QVKTableHeaderRowView::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    painter->fillRect(option.rect, Theme::lightBlue(option.palette));
    QStyledItemDelegate::paint(painter, option, index);
}

QVKTableCellView::QVKTableCellView(QWidget *parent) : QWidget(parent) { setAttribute(Qt::WA_Hover); }

QVKTableCellView::~QVKTableCellView() { m_highlight = false; }

void QVKTableCellView::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    // The guards make highlightDidChange run only on a real change, not on repeated enter or leave
    // events.
    if (!m_highlight) {
        m_highlight = true;
        highlightDidChange();
    }
}

void QVKTableCellView::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    if (m_highlight) {
        m_highlight = false;
        highlightDidChange();
    }
}

QVKSectionCellView::QVKSectionCellView(QWidget *parent) : QWidget(parent), m_label(new QLabel(this))
{
    // Plain text, so a title containing markup characters shows them as typed.
    m_label->setTextFormat(Qt::PlainText);
    auto *layout = new QHBoxLayout(this);
    QFont bold = m_label->font();
    bold.setBold(true);
    m_label->setFont(bold);
    layout->addWidget(m_label);
}

QVKProgressIndicatorTableCellView::QVKProgressIndicatorTableCellView(QWidget *parent)
    : QWidget(parent), m_spinner(new QProgressBar(this))
{
    auto *layout = new QHBoxLayout(this);
    // A 0–0 range makes the bar a busy indicator with no progress value.
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    layout->addWidget(m_spinner);
}

QVKOutlineListView::QVKOutlineListView(QWidget *parent) : QTreeView(parent)
{
    // Branches cannot be opened or closed by the user; expandEverything keeps every level open
    // instead.
    setIndentation(0);
    setRootIsDecorated(false);
    setItemsExpandable(false);
}

void QVKOutlineListView::setModel(QAbstractItemModel *model)
{
    QTreeView::setModel(model);
    // UniqueConnection keeps a repeated setModel with the same model from connecting twice.
    if (model) {
        // Rows added later show expanded and spanning too.
        connect(model, &QAbstractItemModel::rowsInserted, this, &QVKOutlineListView::expandEverything,
                Qt::UniqueConnection);
    }
    expandEverything();
}

void QVKOutlineListView::reset()
{
    QTreeView::reset();
    expandEverything();
}

void QVKOutlineListView::expandEverything()
{
    if (!model())
        return;
    expandAll();
    // Spanning is redone over the whole tree on each call, including each rowsInserted.
    spanFirstColumn(rootIndex());
}

void QVKOutlineListView::spanFirstColumn(const QModelIndex &parent)
{
    // Recurses once per level, so depth follows the model's nesting.
    for (int row = 0; row < model()->rowCount(parent); ++row) {
        setFirstColumnSpanned(row, parent, true);
        spanFirstColumn(model()->index(row, 0, parent));
    }
}

QVKPresentAnimator::QVKPresentAnimator(QObject *parent) : QObject(parent) {}

QVKBlockUserInteractionView *QVKPresentAnimator::backgroundView() const { return m_background; }

QVKPresentAnimator::~QVKPresentAnimator()
{
    // Only if the presenting widget still exists; a dismissal that finished has already removed
    // the filter.
    if (m_presenting)
        m_presenting->removeEventFilter(this);
}

void QVKPresentAnimator::animatePresentation(QWidget *presented, QWidget *presenting)
{
    m_presenting = presenting;
    m_presented = presented;
    m_background = new QVKBlockUserInteractionView(presenting);
    m_background->setGeometry(presenting->rect());
    m_background->show();
    // The overlay is raised above the existing children first, then the presented screen above it,
    // so the screen ends on top.
    m_background->raise();

    // What the presented screen covers leaves the tab chain until it goes: a key must never reach a control
    // the user cannot see.
    m_covered.clear();
    // Only children enabled now are recorded, so one that was already disabled stays disabled
    // after dismissal.
    for (QWidget *child : presenting->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        if (child != m_background && child != presented && child->isEnabled()) {
            child->setEnabled(false);
            m_covered << child;
        }

    // Reparenting hides the widget, which is why it is shown again below.
    presented->setParent(presenting);
    // Opaque: the screen is drawn over the presenting one, whose texts must not show through it.
    presented->setAutoFillBackground(true);
    presented->setBackgroundRole(QPalette::Window);
    presented->setGeometry(presenting->rect());
    auto *effect = new QGraphicsOpacityEffect(presented);
    effect->setOpacity(0);
    presented->setGraphicsEffect(effect);
    presented->show();
    presented->raise();
    presenting->installEventFilter(this);

    // Parented to the presented screen, so the animation goes with it if the screen is destroyed
    // mid-fade.
    auto *fade = new QPropertyAnimation(effect, "opacity", presented);
    fade->setDuration(kFadeMs);
    fade->setEndValue(1.0);
    // The finished picture needs no effect; dropping it keeps the presented screen drawing at full speed.
    connect(fade, &QPropertyAnimation::finished, presented, [presented] { presented->setGraphicsEffect(nullptr); });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void QVKPresentAnimator::animateDismissal(QWidget *presented)
{
    auto *effect = new QGraphicsOpacityEffect(presented);
    effect->setOpacity(1);
    presented->setGraphicsEffect(effect);
    // Parented to the animator this time, since the presented screen may be destroyed before the
    // fade ends.
    auto *fade = new QPropertyAnimation(effect, "opacity", this);
    fade->setDuration(kFadeMs);
    fade->setEndValue(0.0);
    // Guarded because the presented screen may be destroyed during the fade.
    QPointer<QWidget> target(presented);
    connect(fade, &QPropertyAnimation::finished, this, [this, target] {
        if (target) {
            target->hide();
            target->setGraphicsEffect(nullptr);
            // The screen is hidden and detached from the presenting one, which no longer owns it.
            target->setParent(nullptr);
        }
        if (m_presenting)
            m_presenting->removeEventFilter(this);
        for (const QPointer<QWidget> &child : std::as_const(m_covered))
            if (child)
                child->setEnabled(true);
        m_covered.clear();
        // m_background is a QPointer, so an overlay already destroyed makes this a delete of null.
        delete m_background;
        emit dismissed();
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

bool QVKPresentAnimator::eventFilter(QObject *watched, QEvent *event)
{
    // Keeps the overlay and the screen covering the presenting widget as it resizes; the screen
    // only while it is still that widget's child.
    if (watched == m_presenting && event->type() == QEvent::Resize) {
        const QRect r(QPoint(), static_cast<QResizeEvent *>(event)->size());
        if (m_background)
            m_background->setGeometry(r);
        if (m_presented && m_presented->parentWidget() == m_presenting)
            m_presented->setGeometry(r);
    }
    // Events are only observed, never consumed.
    return QObject::eventFilter(watched, event);
}

} // namespace tarnel
