/*
 * Builds the dial pad page: a number entry bound to `DialPadLogic`, call, video and call-pulling
 * buttons, an add-to-phonebook button and a line saying why nothing was dialled. Each user action
 * goes to `m_logic` or `m_contacts` and then to `render`, which brings the field, the add button's
 * visibility and the refusal line into step with their state. `receiveServices` wires the logic's
 * sources to a `CallListModel` the page owns, the session's name resolver, its URL queue and a
 * confirmation box. Showing the page clears the field and then handles a queued URL call. The
 * question box, the failure box and the edit form are tracked by `QPointer`s, one of each at a
 * time.
 */
#include "ui/calls/DialPadWidgets.h"

#include "calling/CallListModel.h"
#include "calling/QVKCallCenter.h"
#include "directory/ContactNameResolver.h"
#include "foundation/Localization.h"
#include "ui/common/DialogBesideCalls.h"
#include "ui/common/ExitWait.h"
#include "ui/common/Theme.h"
#include "ui/phonebook/PhonebookWidgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnel {
namespace {

// Keys come as Latin-1 C strings and are looked up in the localization table.
QString dialPadText(const char *key) { return localizedString(QString::fromLatin1(key)); }

} // namespace

QVKKeyPadViewController::QVKKeyPadViewController(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("QVKKeyPadViewController"));
    setAccessibleName(dialPadText("com.corvanta.tarnel.keypad.title"));
    // Keys typed anywhere on the page dial, not only in the field.
    setFocusPolicy(Qt::ClickFocus);

    NumberEntryWidget::Look look;
    look.fieldName = "numberInputField";
    look.large = true;
    // The field and keys edit `m_logic`'s text, so the logic and the widget share one number.
    m_number = new NumberEntryWidget(m_logic, look);
    m_number->setKeysTakeFocusTo(this);

    m_call = keypadScreenButton(dialPadText("com.corvanta.tarnel.keypad.call"), "callButton");
    m_call->setIcon(Theme::themed(QStringLiteral("call-start")));
    m_video = keypadScreenButton(dialPadText("com.corvanta.tarnel.keypad.video"), "videoCallButton");
    m_video->setIcon(Theme::themed(QStringLiteral("camera-video")));
    m_pull = keypadScreenButton(dialPadText("com.corvanta.tarnel.keypad.pull"), "callPullingButton");
    connect(m_call, &QPushButton::clicked, this, [this] { callButtonDidTap(false); });
    connect(m_video, &QPushButton::clicked, this, [this] { callButtonDidTap(true); });
    connect(m_pull, &QPushButton::clicked, this, &QVKKeyPadViewController::callPullingButtonDidTap);
    m_addContact = keypadScreenButton(dialPadText("com.corvanta.tarnel.keypad.addContact"), "addContactButton");
    m_addContact->setIcon(Theme::themed(QStringLiteral("contact-new")));
    connect(m_addContact, &QPushButton::clicked, this, &QVKKeyPadViewController::addContactButtonDidTap);
    connect(&m_contacts, &DialPadContactSaver::failed, this, [this](const QString &text) {
        // Only one failure box at a time: a newer refusal replaces a box still open.
        if (m_failure)
            delete m_failure.data();
        auto *box = new QMessageBox(QMessageBox::Warning, localizedString(QStringLiteral("app.name")), text,
                                    QMessageBox::Ok, this);
        // Plain text, so the message is never read as rich text.
        box->setTextFormat(Qt::PlainText);
        // The box deletes itself on close, after which `m_failure` reads null and `failureBox()`
        // returns nothing.
        box->setAttribute(Qt::WA_DeleteOnClose);
        m_failure = box;
        openBesideCalls(box);
    });
    m_exitNotice =
        new ExitWaitNotice(&m_contacts.exitWait(), this, QStringLiteral("com.corvanta.tarnel.phonebook.exitWait"));
    // Return in the field takes the same path as Enter on the page: a voice call.
    connect(m_number->field(), &QLineEdit::returnPressed, this, [this] { callButtonDidTap(false); });
    // Text the call buttons cannot dial stays in the field to be mended, and a number the engine did not call
    // stays for another try; the line under it says why, until it changes.
    m_notDialable = notDialableNotice();
    m_notDialable->setAlignment(Qt::AlignCenter);
    connect(m_number, &NumberEntryWidget::edited, this, [this] {
        // The logic hears of the edit before `render`, so the refusal line reflects the changed
        // text.
        m_logic.textEdited();
        render();
    });

    auto *callRow = new QHBoxLayout;
    callRow->addStretch();
    callRow->addWidget(m_call);
    callRow->addWidget(m_video);
    callRow->addWidget(m_pull);
    callRow->addStretch();

    auto *pad = new QWidget;
    // Keeps the pad narrow; the stretches on both sides of it in the outer row centre it.
    pad->setMaximumWidth(420);
    auto *column = new QVBoxLayout(pad);
    column->addWidget(m_number);
    column->addWidget(m_notDialable);
    column->addLayout(callRow);
    column->addWidget(m_addContact, 0, Qt::AlignHCenter);
    auto *layout = new QHBoxLayout(this);
    layout->addStretch();
    layout->addWidget(pad);
    layout->addStretch();

    // Tab moves from the last key to call, video, pull and then add contact.
    setTabOrder(m_number->lastKey(), m_call);
    setTabOrder(m_call, m_video);
    setTabOrder(m_video, m_pull);
    setTabOrder(m_pull, m_addContact);
    // Before any services arrive, `canAdd` is false, so the add button starts hidden.
    render();
}

QVKKeyPadViewController::~QVKKeyPadViewController()
{
    // Deleting the open dialogs here, in the body, happens while `m_logic` and `m_contacts` still
    // exist; `QWidget`'s destructor, which would delete them as children, runs only after the
    // members are gone.
    if (m_question)
        delete m_question.data();
    if (m_failure)
        delete m_failure.data();
    if (m_editForm)
        delete m_editForm.data();
}

void QVKKeyPadViewController::receiveServices(const SessionServices &services)
{
    // A new session replaces the call model; with no call center there is none, and each source
    // below answers false, empty or does nothing.
    m_calls = services.callCenter ? std::make_unique<CallListModel>(services.callCenter.data()) : nullptr;
    // The lambdas hold `QPointer`s, so a model replaced by a later `receiveServices`, or a
    // resolver deleted, reads null instead of dangling.
    const QPointer<CallListModel> calls = m_calls.get();
    const QPointer<ContactNameResolver> resolver = services.contactNameResolver;
    DialPadLogic::Sources sources;
    sources.placeCall = [calls](const QString &to, const QString &name, bool video) {
        return calls && calls->placeCall(to, name, video);
    };
    sources.callBeingSetUp = [calls] { return calls && calls->callBeingSetUp(); };
    sources.lastDialledUser = [calls] { return calls ? calls->lastDialledUser() : QString(); };
    sources.hasCurrentCall = [calls] { return calls && calls->engineHasCurrentCall(); };
    sources.terminateAllCalls = [calls] {
        if (calls)
            calls->terminateAllCalls();
    };
    sources.resolveName = [resolver](const QString &number) {
        return resolver ? resolver->resolve(number) : QString();
    };
    // Passed as given; the logic checks each for being empty before calling it.
    sources.urlActions = services.urlActions;
    sources.callEngineStarting = services.callEngineStarting;
    // The logic's confirmation becomes this page's question box, and its answer arrives when the
    // box finishes.
    sources.confirm = [this](const QString &question, std::function<void(bool)> answer) {
        ask(question, std::move(answer));
    };
    m_logic.setSources(std::move(sources));
    m_contacts.setSources({services.userProfile, services.phonebookManager});
    render();
}

void QVKKeyPadViewController::handleURLActions()
{
    m_logic.handleURLActions();
    render();
}

void QVKKeyPadViewController::ask(const QString &question, std::function<void(bool)> answer)
{
    // A new question replaces one still open.
    if (m_question)
        delete m_question.data();
    auto *box = new QMessageBox(QMessageBox::Question, localizedString(QStringLiteral("app.name")), question,
                                QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);
    QPushButton *confirm = box->addButton(dialPadText("com.corvanta.tarnel.url.call.confirm"), QMessageBox::AcceptRole);
    box->addButton(localizedString(QStringLiteral("com.corvanta.button.title.cancel")), QMessageBox::RejectRole);
    box->setDefaultButton(confirm);
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_question = box;
    connect(box, &QMessageBox::finished, this, [this, box, confirm, answer = std::move(answer)] {
        // Any close other than the confirm button (Cancel, Escape, the window's close) counts as
        // declined, since `clickedButton` is then not `confirm`.
        const bool confirmed = box->clickedButton() == confirm;
        answer(confirmed);
        // The answer may have filled the field or left a refusal, so the page is drawn again.
        render();
    });
    openBesideCalls(box);
}

void QVKKeyPadViewController::numberButtonDidTap(const QString &key)
{
    m_number->typeKey(key);
    render();
}

void QVKKeyPadViewController::deleteButtonDidTap()
{
    m_number->deleteLast();
    render();
}

void QVKKeyPadViewController::callButtonDidTap(bool video)
{
    m_logic.call(video);
    render();
}

void QVKKeyPadViewController::callPullingButtonDidTap()
{
    m_logic.callPulling();
    render();
}

QVKEditContactViewController *QVKKeyPadViewController::editContactForm() const { return m_editForm; }

QMessageBox *QVKKeyPadViewController::failureBox() const { return m_failure; }

void QVKKeyPadViewController::addContactButtonDidTap()
{
    // Without sources or permission the tap does nothing, matching the hidden button.
    if (!m_contacts.canAdd())
        return;
    // A form the user typed into comes forward instead of giving way to a new one; an untouched one gives way
    // to the number typed now.
    if (m_editForm && m_editForm->isVisible() && m_editForm->hasUnsavedText()) {
        bringForward(m_editForm);
        return;
    }
    if (m_editForm)
        delete m_editForm.data();
    m_editForm = new QVKEditContactViewController(this);
    m_editForm->setAttribute(Qt::WA_DeleteOnClose);
    // No record plus the field's text: a new entry whose number is what was typed.
    m_editForm->setSelectedRecord(nullptr, m_logic.text());
    // The receiver is `m_contacts`, so the form's saved record is sent by the saver, and the
    // connection goes when the saver does.
    connect(m_editForm, &QVKEditContactViewController::saved, &m_contacts,
            [this](const QVXPhonebookRecordPtr &edited) { m_contacts.save(edited); });
    openBesideCalls(m_editForm);
}

void QVKKeyPadViewController::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The field is cleared before queued URL calls are handled: the other order would wipe a
    // number a link left in the field, such as the last dialled user filled in or a call the
    // engine did not place.
    m_logic.setText(QString());
    m_logic.textEdited();
    render();
    m_number->field()->setFocus(Qt::OtherFocusReason);
    m_number->field()->setCursorPosition(0);
    handleURLActions();
}

void QVKKeyPadViewController::keyPressEvent(QKeyEvent *event)
{
    const QString text = event->text();
    // A single keypad character acts as a press of its key: "5" becomes `numberButtonDidTap("5")`,
    // while "a" or several characters fall through to the key codes.
    if (text.size() == 1 && kKeypadKeys.contains(text.front())) {
        numberButtonDidTap(text);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Backspace: deleteButtonDidTap(); return;
    case Qt::Key_Return:
    case Qt::Key_Enter: callButtonDidTap(false); return;
    // Other keys go to `QWidget`, which passes them on to the parent.
    default: QWidget::keyPressEvent(event);
    }
}

void QVKKeyPadViewController::render()
{
    m_number->render();
    m_addContact->setVisible(m_contacts.canAdd());
    // The refusal line takes the logic's current refusal, so it clears once the logic no longer
    // holds one.
    showRefusalNotice(m_notDialable, m_logic.refusal());
}

} // namespace tarnel
