#include "ui/chat/common/ChatSheets.h"

#include "ui/chat/common/ChatText.h"
#include "ui/common/SharedViews.h"
#include "ui/common/TableKit.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QToolButton>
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

} // namespace

// ---- side sheet ---------------------------------------------------------------------------------------------

QVKChatRoomPresentAnimator::QVKChatRoomPresentAnimator(QObject *parent) : QObject(parent) {}

QVKChatRoomPresentAnimator::~QVKChatRoomPresentAnimator()
{
    if (m_presenting)
        m_presenting->removeEventFilter(this);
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
    // The sheet takes focus before what it covers is disabled: a disabled control with focus hands it on to
    // the next in the window's chain (the side menu), which would act on it.
    sheet->setFocus(Qt::OtherFocusReason);
    if (QWidget *first = sheet->nextInFocusChain(); first && sheet->isAncestorOf(first))
        first->setFocus(Qt::TabFocusReason);

    // What the sheet covers takes no input until it goes: the presenting screen's own children, and a
    // message list wherever it sits in it. A strip left above the sheet (the chat room's title bar, with its
    // details and call buttons) is not covered and stays usable.
    const int strip = topOffSet.value_or(0);
    if (presenting->layout())
        presenting->layout()->activate();
    for (QWidget *child : presenting->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        if (child != sheet && child != m_background && !child->isWindow()
            && !(strip > 0 && child->geometry().bottom() < strip)) {
            m_coveredEnabled.insert(child, child->isEnabled());
            child->setEnabled(false);
        }
    if (auto *holder = dynamic_cast<MessageListHolder *>(presenting))
        if (QWidget *list = holder->messageListView()) {
            if (!m_coveredEnabled.contains(list))
                m_coveredEnabled.insert(list, list->isEnabled());
            list->setEnabled(false);
        }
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
    // Each covered control gets back the state it had, so a message list enabled before is usable again.
    for (auto it = m_coveredEnabled.cbegin(); it != m_coveredEnabled.cend(); ++it)
        if (QPointer<QWidget> widget(it.key()); widget && m_presenting && m_presenting->isAncestorOf(widget))
            widget->setEnabled(it.value());
    m_coveredEnabled.clear();
    // Focus goes back where the user was before the sheet hides: a hidden sheet with focus would hand it on to
    // the next control in the window's chain instead. Only when the sheet holds it (or nobody does): a control
    // the user went to meanwhile keeps it.
    QWidget *focused = QApplication::focusWidget();
    if (!focused || (m_sheet && (focused == m_sheet || m_sheet->isAncestorOf(focused)))) {
        if (m_focusBefore && m_focusBefore->isEnabled() && m_focusBefore->isVisible()
            && !(m_sheet && m_sheet->isAncestorOf(m_focusBefore)))
            m_focusBefore->setFocus(Qt::OtherFocusReason);
        else if (m_presenting)
            m_presenting->setFocus(Qt::OtherFocusReason);
    }
    if (m_sheet) {
        m_sheet->hide();
        m_sheet->deleteLater();
    }
    if (m_background)
        m_background->deleteLater();
    if (m_presenting)
        m_presenting->removeEventFilter(this);
    m_sheet = nullptr;
    m_dismissing = false;
    emit dismissed();
}

void enableNamedClearButton(QLineEdit *field)
{
    field->setClearButtonEnabled(true);
    const QString name = chatText(QStringLiteral("com.corvanta.chat.search.clear"));
    if (auto *clear = field->findChild<QAction *>(QStringLiteral("_q_qlineeditclearaction"))) {
        clear->setText(name);
        clear->setToolTip(name);
    }
    for (QToolButton *button : field->findChildren<QToolButton *>(Qt::FindDirectChildrenOnly))
        button->setAccessibleName(name);
}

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
