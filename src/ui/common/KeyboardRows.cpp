#include "ui/common/KeyboardRows.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QScopedValueRollback>

namespace tarnel {

namespace {

bool choosable(const QModelIndex &index)
{
    const Qt::ItemFlags flags = index.flags();
    return index.isValid() && (flags & Qt::ItemIsSelectable) && (flags & Qt::ItemIsEnabled);
}

// `index` when it can be chosen, else the first of its rows below it that can.
QModelIndex firstChoosable(const QModelIndex &index)
{
    if (choosable(index))
        return index;
    const QAbstractItemModel *model = index.model();
    for (int row = 0; model && row < model->rowCount(index); ++row)
        if (const QModelIndex below = firstChoosable(model->index(row, 0, index)); below.isValid())
            return below;
    return {};
}

class KeysWhereTheUserLooks : public QObject
{
public:
    explicit KeysWhereTheUserLooks(QAbstractItemView *view) : QObject(view), m_watched(view) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The view is compared as the object it is and only then looked at as a view: one being destroyed still
        // gets events (~QWidget's clearFocus sends FocusOut) when it is no longer a QAbstractItemView, and then
        // qobject_cast answers null where a cast would read what is gone.
        if (watched != m_watched || (event->type() != QEvent::FocusIn && event->type() != QEvent::KeyPress))
            return false;
        QAbstractItemView *view = qobject_cast<QAbstractItemView *>(watched);
        if (!view)
            return false;
        const QScopedValueRollback<QAbstractItemView *> looking(m_view, view);
        if (event->type() == QEvent::FocusIn)
            return focusIn(static_cast<QFocusEvent *>(event));
        return keyPress(static_cast<QKeyEvent *>(event));
    }

private:
    bool focusIn(QFocusEvent *event)
    {
        // A click chooses the row it hits; a popup closing gives the keyboard back to the row it was opened for.
        if (m_inFocusIn || event->reason() == Qt::MouseFocusReason || event->reason() == Qt::PopupFocusReason)
            return false;
        const QModelIndex before = m_view->currentIndex();
        const bool chosen = before.isValid() && rowIsInView(m_view, before);
        {
            // The view's own handling first (it may make a row current), then the rule on what it left.
            const QScopedValueRollback<bool> inside(m_inFocusIn, true);
            QCoreApplication::sendEvent(m_view, event);
        }
        if (m_view && !chosen && m_view->currentIndex().isValid() && m_view->selectionModel())
            m_view->selectionModel()->clearCurrentIndex();
        return true;
    }

    bool keyPress(QKeyEvent *event)
    {
        if (m_view->currentIndex().isValid() || !m_view->model() || !m_view->selectionModel())
            return false;
        const int key = event->key();
        const bool step = key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_Left || key == Qt::Key_Right;
        const bool move = key == Qt::Key_PageUp || key == Qt::Key_PageDown || key == Qt::Key_Home || key == Qt::Key_End;
        if (!step && !move)
            return false;
        // Backwards from the lowest row in view, forwards from the highest.
        const bool back = key == Qt::Key_Up || key == Qt::Key_Left || key == Qt::Key_PageUp || key == Qt::Key_Home;
        const QModelIndex chosen = choosableRowInView(m_view, back);
        if (chosen.isValid()) {
            m_view->setCurrentIndex(chosen);
            m_view->scrollTo(chosen);
        }
        // An arrow's step is that choice; a page, Home or End moves on from it (from nothing in view: nowhere).
        return step || !chosen.isValid();
    }

    // The filter is the view's child: it never outlives it.
    QObject *const m_watched;
    // The view whose event is being handled, only while it is.
    QAbstractItemView *m_view = nullptr;
    bool m_inFocusIn = false;
};

} // namespace

void startKeysWhereTheUserLooks(QAbstractItemView *view)
{
    if (view)
        view->installEventFilter(new KeysWhereTheUserLooks(view));
}

void enterRowsWhereTheUserLooks(QAbstractItemView *view)
{
    if (!view)
        return;
    if (view->model() && view->selectionModel() && !rowIsInView(view, view->currentIndex())) {
        QModelIndex first = choosableRowInView(view, false);
        for (int row = 0; !first.isValid() && row < view->model()->rowCount(view->rootIndex()); ++row)
            first = firstChoosable(view->model()->index(row, 0, view->rootIndex()));
        if (first.isValid())
            view->setCurrentIndex(first);
    }
    view->setFocus(Qt::TabFocusReason);
}

void forgetCurrentLeaving(QAbstractItemView *view, const QModelIndex &parent, int first, int last)
{
    // The current row, or a row it sits under (a section or a person that goes with its rows).
    for (QModelIndex row = view && view->selectionModel() ? view->currentIndex() : QModelIndex(); row.isValid();
         row = row.parent()) {
        if (row.parent() == parent && row.row() >= first && row.row() <= last) {
            view->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
            return;
        }
    }
}

bool rowIsInView(const QAbstractItemView *view, const QModelIndex &index)
{
    if (!view || !index.isValid())
        return false;
    const QRect rect = view->visualRect(index);
    return rect.isValid() && view->viewport()->rect().intersects(rect);
}

QModelIndex choosableRowInView(const QAbstractItemView *view, bool fromBottom)
{
    if (!view || !view->model())
        return {};
    const QRect area = view->viewport()->rect();
    if (area.isEmpty())
        return {};
    // Down the viewport's middle first (a list, a tree), then across it (a grid's cells off its middle).
    constexpr int kStep = 4;
    constexpr int kAcross = 16;
    const int from = fromBottom ? area.bottom() : area.top();
    const int by = fromBottom ? -kStep : kStep;
    // A row wholly in view before one cut by the viewport's edge (choosing that would scroll the list); a row
    // taller than the viewport when there is no other.
    QModelIndex cut;
    const auto whole = [&](const QModelIndex &index) {
        if (area.contains(view->visualRect(index)))
            return true;
        if (!cut.isValid())
            cut = index;
        return false;
    };
    for (int y = from; y >= area.top() && y <= area.bottom(); y += by) {
        const QModelIndex middle = view->indexAt(QPoint(area.center().x(), y));
        if (choosable(middle) && whole(middle))
            return middle;
        if (middle.isValid())
            continue;
        for (int x = area.left(); x <= area.right(); x += kAcross) {
            const QModelIndex cell = view->indexAt(QPoint(fromBottom ? area.right() - (x - area.left()) : x, y));
            if (choosable(cell) && whole(cell))
                return cell;
        }
    }
    return cut;
}

} // namespace tarnel
