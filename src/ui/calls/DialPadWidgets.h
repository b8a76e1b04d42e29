#pragma once

#include "ui/calls/DialPadContact.h"
#include "ui/calls/DialPadLogic.h"
#include "ui/calls/NumberEntryWidget.h"
#include "ui/common/ScreenServices.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;

namespace tarnel {

class CallListModel;
class ExitWaitNotice;
class QVKEditContactViewController;

// The calling page of the main screen: the number field, the twelve keys, delete, call, video call, call
// pulling and add to phonebook (where the account may add entries). Digits typed while it has the focus go
// into the field; Enter calls.
class QVKKeyPadViewController : public QWidget,
                                public MainContentScreen,
                                public URLActionHandling,
                                public SessionEndWaiting
{
    Q_OBJECT
public:
    explicit QVKKeyPadViewController(QWidget *parent = nullptr);
    ~QVKKeyPadViewController() override;

    void receiveServices(const SessionServices &services) override;
    void handleURLActions() override;

    DialPadLogic &logic() { return m_logic; }
    QLineEdit *numberInputField() const { return m_number->field(); }
    QPushButton *deleteButton() const { return m_number->deleteButton(); }
    QPushButton *callButton() const { return m_call; }
    QPushButton *videoCallButton() const { return m_video; }
    QPushButton *callPullingButton() const { return m_pull; }
    QPushButton *addContactButton() const { return m_addContact; }
    // Says why the call buttons did not call the text (hidden otherwise).
    QLabel *notDialableLabel() const { return m_notDialable; }
    DialPadContactSaver &contactSaver() { return m_contacts; }
    // An exit waits for an add on its way, as the phonebook tab's do (DialPadContactSaver::askToEnd).
    void askToEnd(std::function<void(bool proceed)> answer) override { m_contacts.askToEnd(std::move(answer)); }
    ExitWaitNotice *exitNotice() const { return m_exitNotice; }
    // The edit form add to phonebook opened, while it is open.
    QVKEditContactViewController *editContactForm() const;
    // The box that tells of a refused entry, while it is open.
    QMessageBox *failureBox() const;
    QPushButton *keyButton(QChar key) const { return m_number->keyButton(key); }
    // The URL call's question while it is open.
    QMessageBox *openQuestion() const { return m_question; }

    // The buttons' actions.
    void numberButtonDidTap(const QString &key);
    void deleteButtonDidTap();
    void callButtonDidTap(bool video);
    void callPullingButtonDidTap();
    // Opens the edit form for a new entry whose direct number is the field's text.
    void addContactButtonDidTap();

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void render();
    void ask(const QString &question, std::function<void(bool)> answer);

    DialPadLogic m_logic;
    std::unique_ptr<CallListModel> m_calls;
    NumberEntryWidget *m_number = nullptr;
    QPushButton *m_call = nullptr;
    QPushButton *m_video = nullptr;
    QPushButton *m_pull = nullptr;
    QPushButton *m_addContact = nullptr;
    QLabel *m_notDialable = nullptr;
    DialPadContactSaver m_contacts;
    QPointer<QVKEditContactViewController> m_editForm;
    QPointer<QMessageBox> m_failure;
    QPointer<QMessageBox> m_question;
    ExitWaitNotice *m_exitNotice = nullptr;
};

} // namespace tarnel
