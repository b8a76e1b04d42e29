/*
 * Owns the phonebook tool button on the pane and a contact-picker popup that is made on the first
 * click. Services set before the picker exists are stored and handed to it when it is made; later
 * ones go to it directly. The picker's didSelectNumber is passed on as numberPicked, and
 * dismissRequested only hides the picker, so each later opening reuses the same instance.
 */
#include "ui/calls/PanePhonebook.h"

#include "foundation/Localization.h"
#include "ui/common/SharedViews.h"
#include "ui/common/Theme.h"
#include "ui/phonebook/PhonebookWidgets.h"

#include <QLineEdit>
#include <QToolButton>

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
    // Clears the focus of whatever pane widget holds it, other than the button, before the popup
    // opens.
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
    // The picker is placed again on each opening, so it follows the button if the pane has moved.
    placePopupBeside(m_picker, m_button);
    m_picker->show();
    // The search field gets the keyboard, so the user can type a name at once.
    m_picker->searchField()->setFocus(Qt::PopupFocusReason);
}

} // namespace tarnel
