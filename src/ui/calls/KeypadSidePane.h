#pragma once

#include "ui/calls/InCallPaneContext.h"
#include "ui/calls/NumberEntryWidget.h"

#include <QPointer>
#include <QWidget>

class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tarnel {

class CallListModel;
class PanePhonebook;

// What the in-call window's two keypad side panes (add call, transfer) share: the title with the close button
// above the number entry, with the phonebook's contact picker between the field and the keys; a picked number
// replaces the field. Each pane adds its own buttons below and says what close does.
class KeypadSidePane : public QWidget
{
    Q_OBJECT
public:
    QLineEdit *numberField() const { return m_number->field(); }
    QPushButton *deleteButton() const { return m_number->deleteButton(); }
    QPushButton *closeButton() const { return m_close; }
    QToolButton *phonebookButton() const;
    PanePhonebook *phonebook() const { return m_phonebook; }
    QPushButton *keyButton(QChar key) const { return m_number->keyButton(key); }

signals:
    void closeRequested();

protected:
    struct Frame {
        const char *objectName;
        // The strings-table keys of the title and of the close button.
        const char *titleKey;
        const char *closeKey;
        NumberEntryWidget::Look look;
    };
    using QWidget::QWidget;
    // Lays out the frame over the pane's entry (a member made by now); the pane's own buttons go into the
    // returned layout, below the keys.
    QVBoxLayout *buildFrame(NumberEntry &entry, const Frame &frame);
    // Keeps the calls and hands the services to the contact picker.
    void takeContext(const InCallPaneContext &context);

    QPointer<CallListModel> m_calls;
    NumberEntryWidget *m_number = nullptr;
    PanePhonebook *m_phonebook = nullptr;
    QPushButton *m_close = nullptr;
};

} // namespace tarnel
