#pragma once

#include "ui/common/ScreenServices.h"

#include <QObject>
#include <QPointer>

class QPushButton;
class QToolButton;
class QWidget;

namespace tarnel {

class QVKSelectContactViewController;

// The phonebook button of the in-call window's side panes: the contact picker (server phonebook, corporate
// directory, address book) as a popup beside the button, made on first use and kept, so the next opening
// shows the same source and search. A picked number comes out as `numberPicked`; the picker closes itself.
class PanePhonebook : public QObject
{
    Q_OBJECT
public:
    explicit PanePhonebook(QWidget *owner);

    // The button the pane lays out; it opens the picker.
    QToolButton *button() const { return m_button; }
    // What the picker lists from (handed on to a picker already made).
    void setServices(const SessionServices &services);
    // Opens the picker beside the button, taking the keyboard focus from the pane's field.
    void show();
    // The picker, once made.
    QVKSelectContactViewController *picker() const;

signals:
    void numberPicked(const QString &number);

private:
    QWidget *m_owner;
    QToolButton *m_button;
    SessionServices m_services;
    QPointer<QVKSelectContactViewController> m_picker;
};

} // namespace tarnel
