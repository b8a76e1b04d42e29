#include "ui/chat/common/ChatSheets.h"

#include "ui/chat/common/ChatText.h"
#include "ui/common/PlainText.h"
#include "ui/common/SharedViews.h"
#include "ui/common/TableKit.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnel {

namespace {

constexpr int kSheetFadeMs = 100;

// The click-swallowing layer, tinted half-transparent in the palette's base colour.
class SheetCoverView : public QVKBlockUserInteractionView
{
public:
    using QVKBlockUserInteractionView::QVKBlockUserInteractionView;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        QColor tint = palette().color(QPalette::Base);
        tint.setAlphaF(0.5);
        painter.fillRect(rect(), tint);
    }
};

void fade(QWidget *widget, qreal from, qreal to, QObject *owner, std::function<void()> done = {})
{
    auto *effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(from);
    widget->setGraphicsEffect(effect);
    auto *animation = new QPropertyAnimation(effect, "opacity", owner);
    animation->setDuration(kSheetFadeMs);
    animation->setStartValue(from);
    animation->setEndValue(to);
    QObject::connect(animation, &QPropertyAnimation::finished, owner, [widget = QPointer<QWidget>(widget), done] {
        if (widget)
            widget->setGraphicsEffect(nullptr);
        if (done)
            done();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// What the sheets over one screen have taken from it, kept by the screen (a child object): each covered
// control's enabled state as it was before the first sheet covered it, and how many sheets cover it now. The
// state goes back when the last of them leaves, so sheets nest whatever order they close in. The state kept is
// the control's own (whether it was disabled itself), not one it took from a disabled parent.
class SheetCovers : public QObject
{
public:
    static SheetCovers *of(QWidget *screen, bool make)
    {
        if (!screen)
            return nullptr;
        // No meta-object of its own (a qobject_cast would take any child for one): found by its type.
        for (QObject *child : screen->children())
            if (auto *existing = dynamic_cast<SheetCovers *>(child))
                return existing;
        return make ? new SheetCovers(screen) : nullptr;
    }

    void take(QWidget *control)
    {
        auto it = m_covered.find(control);
        if (it == m_covered.end()) {
            m_covered.insert(control, {!control->testAttribute(Qt::WA_ForceDisabled), 1});
            connect(control, &QObject::destroyed, this, [this, control] { m_covered.remove(control); });
        } else {
            ++it->sheets;
        }
        control->setEnabled(false);
    }
    void giveBack(QWidget *control)
    {
        auto it = m_covered.find(control);
        if (it == m_covered.end() || --it->sheets > 0)
            return;
        const bool enabled = it->enabled;
        m_covered.erase(it);
        disconnect(control, &QObject::destroyed, this, nullptr);
        control->setEnabled(enabled);
    }

    QList<QPointer<QWidget>> sheets; // the sheets presented over the screen, the last on top

private:
    explicit SheetCovers(QWidget *screen) : QObject(screen) {}

    struct Covered {
        bool enabled;
        int sheets;
    };
    QHash<QWidget *, Covered> m_covered;
};

bool isTextField(const QWidget *widget)
{
    if (auto *line = qobject_cast<const QLineEdit *>(widget))
        return !line->isReadOnly();
    if (auto *plain = qobject_cast<const QPlainTextEdit *>(widget))
        return !plain->isReadOnly();
    if (auto *rich = qobject_cast<const QTextEdit *>(widget))
        return !rich->isReadOnly();
    return false;
}

bool usable(const QWidget *widget) { return widget && widget->isEnabled() && widget->isVisible(); }

} // namespace

// ---- side sheet ---------------------------------------------------------------------------------------------

QVKChatRoomPresentAnimator::QVKChatRoomPresentAnimator(QObject *parent) : QObject(parent) {}

QVKChatRoomPresentAnimator::~QVKChatRoomPresentAnimator()
{
    if (m_presenting)
        m_presenting->removeEventFilter(this);
}

int QVKChatRoomPresentAnimator::sheetsOver(const QWidget *presenting)
{
    SheetCovers *covers = SheetCovers::of(const_cast<QWidget *>(presenting), false);
    if (!covers)
        return 0;
    covers->sheets.removeAll(nullptr);
    return int(covers->sheets.size());
}

void QVKChatRoomPresentAnimator::present(QWidget *sheet, QWidget *presenting)
{
    if (!sheet || !presenting || m_sheet)
        return;
    m_presenting = presenting;
    m_sheet = sheet;
    m_dismissing = false;
    // Where the user was (the composer, a list): focus goes back there when the sheet goes.
    m_focusBefore = QApplication::focusWidget();

    m_background = new SheetCoverView(presenting);
    m_background->show();
    sheet->setParent(presenting);
    sheet->setAutoFillBackground(true);
    sheet->show();
    sheet->raise();
    presenting->installEventFilter(this);
    layOut();
    fade(sheet, 0.0, 1.0, this);
    sheet->installEventFilter(this);
    // The sheet takes focus before what it covers is disabled: a disabled control with focus hands it on to
    // the next in the window's chain (the side menu), which would act on it. It goes to the sheet's first
    // field, so what the user types at once lands there.
    if (QWidget *first = sheetFirstField(sheet))
        first->setFocus(Qt::TabFocusReason);
    else
        sheet->setFocus(Qt::OtherFocusReason);

    // What the sheet covers takes no input until it goes: the presenting screen's own children, and a
    // message list wherever it sits in it. A strip left above the sheet (the chat room's title bar, with its
    // details and call buttons) is not covered and stays usable.
    const int strip = topOffSet.value_or(0);
    if (presenting->layout())
        presenting->layout()->activate();
    SheetCovers *covers = SheetCovers::of(presenting, true);
    covers->sheets.append(sheet);
    const auto cover = [this, covers](QWidget *control) {
        if (m_covered.contains(control))
            return;
        m_covered.append(control);
        covers->take(control);
    };
    for (QWidget *child : presenting->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        if (child != sheet && child != m_background && !child->isWindow()
            && !(strip > 0 && child->geometry().bottom() < strip))
            cover(child);
    if (auto *holder = dynamic_cast<MessageListHolder *>(presenting))
        if (QWidget *list = holder->messageListView())
            cover(list);
}

void QVKChatRoomPresentAnimator::giveBack()
{
    SheetCovers *covers = SheetCovers::of(m_presenting, false);
    if (covers) {
        covers->sheets.removeAll(nullptr);
        covers->sheets.removeAll(m_sheet);
    }
    const QList<QPointer<QWidget>> covered = std::exchange(m_covered, {});
    for (const QPointer<QWidget> &control : covered)
        if (control && covers)
            covers->giveBack(control);
}

void QVKChatRoomPresentAnimator::layOut()
{
    if (!m_presenting)
        return;
    const QRect area = m_presenting->rect();
    const int top = topOffSet.value_or(0);
    if (m_background)
        m_background->setGeometry(0, top, area.width(), std::max(0, area.height() - top));
    if (m_sheet) {
        int width = area.width();
        if (fixedWidth)
            width = std::min(std::max(*fixedWidth, widthShare ? int(*widthShare * area.width()) : 0), area.width());
        const int height = fixedHeight ? *fixedHeight : std::max(0, area.height() - top);
        m_sheet->setGeometry(area.width() - width, top, width, height);
    }
}

bool QVKChatRoomPresentAnimator::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_presenting && event->type() == QEvent::Resize)
        layOut();
    // Esc closes the sheet, as its own close button does; a control inside that uses Esc itself (a preview, an
    // open list) keeps it, and the key reaches the sheet only when nothing in it took it.
    if (watched == m_sheet && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape
        && static_cast<QKeyEvent *>(event)->modifiers() == Qt::NoModifier) {
        dismiss();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void QVKChatRoomPresentAnimator::dismiss()
{
    if (!m_sheet || m_dismissing)
        return;
    m_dismissing = true;
    fade(m_sheet, 1.0, 0.0, this, [this] { finishDismissal(); });
}

void QVKChatRoomPresentAnimator::finishDismissal()
{
    giveBack();
    // Focus goes back before the sheet hides: a hidden sheet with focus would hand it on to the next control in
    // the window's chain instead. Only when the sheet holds it (or nobody does): a control the user went to
    // meanwhile keeps it. With other sheets still over the screen, to where the user was (in one of them), else
    // to the top one's first field; with none, where the screen's user types (the chat room's composer), else
    // where the user was.
    // The presenting window's focus, which it has again when it is active again (a window of its own, such as
    // a map, may be active now).
    QWidget *focused = m_presenting ? m_presenting->window()->focusWidget() : QApplication::focusWidget();
    const auto inSheet = [this](const QWidget *widget) {
        return m_sheet && widget && (widget == m_sheet || m_sheet->isAncestorOf(widget));
    };
    if (!focused || inSheet(focused)) {
        SheetCovers *covers = SheetCovers::of(m_presenting, false);
        QWidget *top = covers && !covers->sheets.isEmpty() ? covers->sheets.last().data() : nullptr;
        auto *holder = dynamic_cast<MessageListHolder *>(m_presenting.data());
        QWidget *resting = !top && holder ? holder->restingFocus() : nullptr;
        QWidget *before = !inSheet(m_focusBefore) ? m_focusBefore.data() : nullptr;
        if (usable(resting))
            resting->setFocus(Qt::OtherFocusReason);
        else if (usable(before))
            before->setFocus(Qt::OtherFocusReason);
        else if (QWidget *field = top ? sheetFirstField(top) : nullptr; usable(field))
            field->setFocus(Qt::OtherFocusReason);
        else if (m_presenting)
            m_presenting->setFocus(Qt::OtherFocusReason);
    }
    if (m_sheet) {
        m_sheet->removeEventFilter(this);
        m_sheet->hide();
        m_sheet->deleteLater();
    }
    if (m_background)
        m_background->deleteLater();
    if (m_presenting)
        m_presenting->removeEventFilter(this);
    m_sheet = nullptr;
    m_dismissing = false;
    if (auto *holder = dynamic_cast<MessageListHolder *>(m_presenting.data()); holder && sheetsOver(m_presenting) == 0)
        holder->uncovered();
    emit dismissed();
}

QWidget *sheetFirstField(QWidget *sheet)
{
    if (!sheet)
        return nullptr;
    if (QWidget *proxy = sheet->focusProxy())
        return proxy;
    QWidget *list = nullptr;
    QWidget *control = nullptr;
    // A screen's widgets are contiguous in the window's focus chain, right after the screen.
    for (QWidget *widget = sheet->nextInFocusChain(); widget && widget != sheet && sheet->isAncestorOf(widget);
         widget = widget->nextInFocusChain()) {
        if (!(widget->focusPolicy() & Qt::TabFocus) || !widget->isVisibleTo(sheet) || !widget->isEnabled()
            || widget->focusProxy())
            continue;
        if (isTextField(widget))
            return widget;
        if (!list && qobject_cast<QAbstractItemView *>(widget))
            list = widget;
        if (!control)
            control = widget;
    }
    return list ? list : control;
}

void enableNamedClearButton(QLineEdit *field)
{
    addNamedClearButton(field, chatText(QStringLiteral("com.corvanta.chat.search.clear")));
}

// ---- eliding title ------------------------------------------------------------------------------------------

QWidget *sheetTitleBar(QWidget *parent, const QString &title, const QString &closeText, QPushButton *&close)
{
    auto *bar = new QWidget(parent);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    auto *label = new QLabel(title, bar);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    row->addWidget(label, 1);
    close = new QPushButton(closeText, bar);
    row->addWidget(close);
    return bar;
}

} // namespace tarnel
