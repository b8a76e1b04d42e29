#include "ui/chat/room/FloatingDayHeader.h"

#include "ui/chat/common/ChatText.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QLabel>

namespace tarnel {

FloatingDayHeader::FloatingDayHeader(QObject *parent) : QObject(parent)
{
    m_hide.setSingleShot(true);
    m_hide.setInterval(kHideDelayMs);
    connect(&m_hide, &QTimer::timeout, this, &FloatingDayHeader::hide);
}

void FloatingDayHeader::scrolled(const QString &dayText)
{
    const bool shown = !dayText.isEmpty();
    const bool changes = shown != m_shown || (shown && dayText != m_text);
    m_shown = shown;
    if (shown)
        m_text = dayText;
    if (shown)
        m_hide.start();
    else
        m_hide.stop();
    if (changes)
        emit changed();
}

void FloatingDayHeader::hide()
{
    m_hide.stop();
    if (!m_shown)
        return;
    m_shown = false;
    emit changed();
}

FloatingDayHeaderView::FloatingDayHeaderView(QAbstractItemView *list, FloatingDayHeader *header)
    // A child of the list beside its viewport, not of the viewport: the viewport moves its children with the
    // rows when it scrolls (the scroll bar's arrows, the keys), and the day is to stay at the top.
    : QObject(list), m_list(list), m_viewport(list->viewport()), m_header(header), m_label(new QLabel(list))
{
    m_label->setObjectName(QStringLiteral("floatingDayHeader"));
    m_label->setTextFormat(Qt::PlainText);
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setAutoFillBackground(false);
    m_label->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_label->setFocusPolicy(Qt::NoFocus);
    m_label->setForegroundRole(QPalette::WindowText);
    m_label->setContentsMargins(10, 2, 10, 2);
    // A pill in the window's colour with a thin frame, so it reads over any bubble below it.
    m_label->setStyleSheet(QStringLiteral("QLabel#floatingDayHeader { background: palette(window); "
                                          "border: 1px solid palette(mid); border-radius: 9px; }"));
    m_label->hide();
    connect(header, &FloatingDayHeader::changed, this, &FloatingDayHeaderView::refresh);
    m_viewport->installEventFilter(this);
}

void FloatingDayHeaderView::refresh()
{
    if (!m_header->isShown()) {
        m_label->hide();
        return;
    }
    m_label->setText(m_header->text());
    m_label->setAccessibleName(
        chatText(QStringLiteral("com.corvanta.chat.room.floatingDay.accessibleName")).arg(m_header->text()));
    place();
    m_label->show();
    m_label->raise();
}

void FloatingDayHeaderView::place()
{
    m_label->adjustSize();
    const QRect viewport = m_list->viewport()->geometry();
    m_label->move(viewport.left() + (viewport.width() - m_label->width()) / 2, viewport.top() + 6);
}

bool FloatingDayHeaderView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_viewport && event->type() == QEvent::Resize && m_label->isVisible())
        place();
    return QObject::eventFilter(watched, event);
}

} // namespace tarnel
