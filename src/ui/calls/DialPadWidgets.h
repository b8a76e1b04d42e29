#pragma once

#include "ui/calls/DialPadLogic.h"
#include "ui/common/ScreenServices.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <memory>

class QPushButton;

namespace tarnel {

class CallListModel;

// A text field for a phone number: after every change (typing, pasting, deleting, setText) only the ASCII
// digits, "*" and "#" stay, in order, before anyone hears of the change. The dial pad's own field is a plain
// one: a link or the redial may put a "+" or a SIP user name there.
class QVKCallNumberField : public QLineEdit
{
    Q_OBJECT
public:
    explicit QVKCallNumberField(QWidget *parent = nullptr);
};

// The calling page of the main screen: the number field, the twelve keys, delete, call, video call and call
// pulling. Digits typed while it has the focus go into the field; Enter calls.
class QVKKeyPadViewController : public QWidget, public MainContentScreen, public URLActionHandling
{
    Q_OBJECT
public:
    explicit QVKKeyPadViewController(QWidget *parent = nullptr);
    ~QVKKeyPadViewController() override;

    void receiveServices(const SessionServices &services) override;
    void handleURLActions() override;

    DialPadLogic &logic() { return m_logic; }
    QLineEdit *numberInputField() const { return m_field; }
    QPushButton *deleteButton() const { return m_delete; }
    QPushButton *callButton() const { return m_call; }
    QPushButton *videoCallButton() const { return m_video; }
    QPushButton *callPullingButton() const { return m_pull; }
    QPushButton *keyButton(QChar key) const;
    // The URL call's question while it is open.
    QMessageBox *openQuestion() const { return m_question; }

    // The buttons' actions.
    void numberButtonDidTap(const QString &key);
    void deleteButtonDidTap();
    void callButtonDidTap(bool video);
    void callPullingButtonDidTap();

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void render();
    void ask(const QString &question, std::function<void(bool)> answer);

    DialPadLogic m_logic;
    std::unique_ptr<CallListModel> m_calls;
    QLineEdit *m_field = nullptr;
    QPushButton *m_delete = nullptr;
    QPushButton *m_call = nullptr;
    QPushButton *m_video = nullptr;
    QPushButton *m_pull = nullptr;
    QList<QPushButton *> m_keys;
    QPointer<QMessageBox> m_question;
};

} // namespace tarnel
