/*
 * Builds the shared frame of a keypad side pane: a bold title row with the close button, then a
 * NumberEntryWidget over the subclass's entry, with the phonebook button inserted between the
 * field and the keys. A number picked in the phonebook goes through numberPicked into the widget's
 * pickNumber, which replaces the entry's text and emits edited. A subclass calls buildFrame before
 * touching m_number, m_close or m_phonebook, and takeContext only after it, since takeContext uses
 * m_phonebook.
 */
#include "ui/calls/KeypadSidePane.h"

#include "calling/CallListModel.h"
#include "foundation/Localization.h"
#include "ui/calls/PanePhonebook.h"
#include "ui/common/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnel {

QVBoxLayout *KeypadSidePane::buildFrame(NumberEntry &entry, const Frame &frame)
{
    const QString title = localizedString(QString::fromLatin1(frame.titleKey));
    setObjectName(QString::fromLatin1(frame.objectName));
    setAccessibleName(title);
    auto *titleLabel = new QLabel(title);
    titleLabel->setTextFormat(Qt::PlainText);
    QFont bold = titleLabel->font();
    bold.setBold(true);
    titleLabel->setFont(bold);
    m_close = keypadScreenButton(localizedString(QString::fromLatin1(frame.closeKey)), "closeButton");
    m_close->setIcon(Theme::themed(QStringLiteral("window-close")));
    auto *top = new QHBoxLayout;
    top->addWidget(titleLabel, 1);
    top->addWidget(m_close);

    m_number = new NumberEntryWidget(entry, frame.look);
    // Ties the title label to the field, so a mnemonic in the title moves the focus to the field.
    titleLabel->setBuddy(m_number->field());
    m_phonebook = new PanePhonebook(this);
    m_number->addBetweenFieldAndKeys(m_phonebook->button(), Qt::AlignLeft);
    connect(m_phonebook, &PanePhonebook::numberPicked, m_number, &NumberEntryWidget::pickNumber);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_number);
    // Puts close before the field in the tab order; the number widget's constructor has already
    // chained the field, delete and the keys after it.
    setTabOrder(m_close, m_number->field());
    return layout;
}

void KeypadSidePane::takeContext(const InCallPaneContext &context)
{
    m_calls = context.calls;
    m_phonebook->setServices(context.services);
}

QToolButton *KeypadSidePane::phonebookButton() const { return m_phonebook->button(); }

} // namespace tarnel
