#include "ui/calls/PanePhonebook.h"

#include "foundation/Localization.h"
#include "ui/common/Theme.h"
#include "ui/phonebook/PhonebookWidgets.h"

#include <QLineEdit>
#include <QScreen>
#include <QToolButton>

#include <algorithm>

namespace tarnel {

PanePhonebook::PanePhonebook(QWidget *owner) : QObject(owner), m_owner(owner)
{
    m_button = new QToolButton(owner);
    m_button->setObjectName(QStringLiteral("phonebookButton"));
    m_button->setIcon(Theme::themed(QStringLiteral("x-office-address-book")));
    m_button->setText(localizedString(QStringLiteral("com.corvanta.tarnel.pane.phonebook")));
    m_button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_button->setAccessibleName(QString(m_button->text()).remove(u'&'));
    m_button->setFocusPolicy(Qt::StrongFocus);
    connect(m_button, &QToolButton::clicked, this, &PanePhonebook::show);
}

void PanePhonebook::setServices(const SessionServices &services)
{
    m_services = services;
    if (m_picker)
        m_picker->receiveServices(services);
}

QVKSelectContactViewController *PanePhonebook::picker() const { return m_picker; }

void PanePhonebook::show()
{
    if (QWidget *focus = m_owner->focusWidget(); focus && focus != m_button)
        focus->clearFocus();
    if (!m_picker) {
        // A popup closes when the user clicks outside it; the picker stays made for the next opening.
        m_picker = new QVKSelectContactViewController(m_owner);
        m_picker->setWindowFlags(Qt::Popup);
        m_picker->receiveServices(m_services);
        m_picker->resize(340, 420);
        connect(m_picker, &QVKSelectContactViewController::dismissRequested, m_picker, &QWidget::hide);
        connect(m_picker, &QVKSelectContactViewController::didSelectNumber, this, &PanePhonebook::numberPicked);
    }
    // Beside the button, to its left (the side panes sit at the window's right edge), kept on its screen.
    const QPoint corner = m_button->mapToGlobal(QPoint(0, 0));
    QPoint at(corner.x() - m_picker->width(), corner.y());
    if (const QScreen *screen = m_button->screen()) {
        const QRect free = screen->availableGeometry();
        at.setX(std::clamp(at.x(), free.left(), std::max(free.left(), free.right() - m_picker->width())));
        at.setY(std::clamp(at.y(), free.top(), std::max(free.top(), free.bottom() - m_picker->height())));
    }
    m_picker->move(at);
    m_picker->show();
    m_picker->searchField()->setFocus(Qt::PopupFocusReason);
}

} // namespace tarnel
