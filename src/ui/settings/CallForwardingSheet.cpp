#include "ui/settings/CallForwardingSheet.h"

#include "ui/common/DialogBesideCalls.h"
#include "ui/common/ExitWait.h"
#include "account/QVXUserProfile.h"
#include "foundation/Log.h"
#include "foundation/net/QVXNetworkError.h"
#include "pbx/PbxEvents.h"
#include "pbx/QVNumberingPlanDataManager.h"
#include "pbx/QVXCreateForwardingRequest.h"
#include "pbx/QVXDeleteForwardingRequest.h"
#include "ui/common/PbxText.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/settings/SettingsLogic.h"
#include "ui/settings/SettingsWidgets.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>

#include <type_traits>

namespace tarnel {
namespace {

const Logger kCallForwardingSheetLog("CallForwardingSettings");

} // namespace

CallForwardingSheet::CallForwardingSheet(QVNumberingPlanDataManager *plan, const QString &serverGmtOffset,
                                         QObject *parent)
    : QObject(parent), m_plan(plan), m_serverGmtOffset(serverGmtOffset)
{
    connect(new PbxEvents(this), &PbxEvents::todaysScheduleDidUpdate, this, &CallForwardingSheet::scheduleDidLoad);
}

CallForwardingSheet::~CallForwardingSheet() = default;

void CallForwardingSheet::load()
{
    m_saveVisible = false;
    m_requestRunning = false;
    m_failureText.clear();
    // What the plan holds already (the side menu shows its forward) shows while it loads again; a plan that has
    // no forward yet may not have loaded at all: neither On nor Off shows until it has.
    restoreFromPlan();
    m_segmentUnknown = m_plan && m_plan->forwardToNumber().isEmpty();
    // Without a plan nothing will ever load: the sheet shows off rather than a spinner that never stops.
    m_loading = m_plan != nullptr;
    if (m_plan) {
        m_plan->setServerGmtOffset(m_serverGmtOffset);
        m_plan->refreshTimeSlotsAndStatuses();
    }
    emit changed();
}

void CallForwardingSheet::scheduleDidLoad()
{
    if (!m_plan)
        return;
    // A forward is there when the schedule names a number to forward to (as the side menu shows it). A number
    // the user is typing stays: a schedule refreshed meanwhile (by another screen) does not take it away.
    if (!m_plan->forwardToNumber().isEmpty() && !hasUnsavedNumber()) {
        m_number = m_plan->forwardToNumber();
        m_numberBoxVisible = true;
        m_segment = On;
    } else if (m_loading && !hasUnsavedNumber()) {
        // The sheet's own load: what it showed meanwhile (the plan's earlier forward) gives way to none.
        restoreFromPlan();
    }
    m_loading = false;
    m_segmentUnknown = false;
    emit changed();
}

void CallForwardingSheet::setRights(bool mayAdd, bool mayDelete)
{
    m_mayAdd = mayAdd;
    m_mayDelete = mayDelete;
    emit changed();
}

void CallForwardingSheet::selectSegment(int segment)
{
    m_segmentUnknown = false;
    const bool forwarding = m_plan && !m_plan->forwardToNumber().isEmpty();
    if ((segment == On && !m_mayAdd) || (segment != On && forwarding && !m_mayDelete)) {
        kCallForwardingSheetLog.info("the account may not change the call forward");
        emit changed(); // the buttons go back to what the sheet shows
        return;
    }
    if (segment == On) {
        m_segment = On;
        m_numberBoxVisible = true;
        emit changed();
        return;
    }
    m_segment = Off;
    m_numberBoxVisible = false;
    m_number.clear();
    emit changed();
    clearForwarding();
}

void CallForwardingSheet::editNumber(const QString &text)
{
    // The number on its way is the one the field shows until the answer: what was typed meanwhile would be
    // replaced by what the PBX then has, without a word.
    if (!m_mayAdd || m_requestRunning) {
        emit changed();
        return;
    }
    m_number = text;
    m_saveVisible = true;
    emit changed();
}

void CallForwardingSheet::save()
{
    // One change at a time: a second press (or Return) while the first is on its way would send it twice.
    if (m_requestRunning)
        return;
    if (m_number.isEmpty())
        clearForwarding();
    else
        createForwarding(m_number);
}

template<typename R> void CallForwardingSheet::change(const std::shared_ptr<R> &request)
{
    m_failureText.clear();
    m_timedOut = false;
    m_requestRunning = true;
    emit changed();
    m_requests.start(
        request,
        [this](R &done) {
            // The plan holds the forward from now on: a schedule asked before this answer knows nothing of it.
            if (m_plan) {
                if constexpr (std::is_same_v<R, QVXCreateForwardingRequest>)
                    m_plan->forwardChangedHere(done.toNumber());
                else
                    m_plan->forwardChangedHere(QString());
            }
            didChange(std::is_same_v<R, QVXDeleteForwardingRequest>);
        },
        [this](R &failed) {
            kCallForwardingSheetLog.info("QVXCreateForwardingRequest fails");
            if (!failed.responseError().is(QVXNetworkRequestErrorDomain, QVXNetworkErrorTimedOut)) {
                fail(pbxText(QStringLiteral("com.corvanta.tarnel.callForward.error.failed")));
                return;
            }
            // The PBX may have made the change and only its answer was lost: said as such, and the plan asked
            // again so that this sheet and the side menu show what the PBX has.
            m_timedOut = true;
            fail(pbxText(QStringLiteral("com.corvanta.tarnel.callForward.error.timedOut")));
            if (m_plan && !m_sessionEnding)
                m_plan->refreshSchedules();
        });
}

void CallForwardingSheet::createForwarding(const QString &number)
{
    if (!m_plan || !m_mayAdd)
        return;
    // The owner's number id comes with the plan's form; before it has loaded there is nothing to forward.
    if (m_plan->ownerId().isEmpty()) {
        fail(pbxText(QStringLiteral("com.corvanta.tarnel.callForward.error.notLoaded")));
        return;
    }
    auto request =
        QVXNetworkTokenRequest::create<QVXCreateForwardingRequest>(m_plan->requestToken(), m_plan->ownerId(), number);
    if (!request) {
        fail(pbxText(QStringLiteral("com.corvanta.tarnel.callForward.error.failed")));
        return;
    }
    // The destination is the user's business: the log says that a forward was set, not where to.
    kCallForwardingSheetLog.info("[Call forward] QVXCreateForwardingRequest");
    change(request);
}

void CallForwardingSheet::clearForwarding()
{
    if (!m_plan || !m_mayDelete || m_plan->overrideId().isEmpty() || m_plan->forwardToNumber().isEmpty())
        return;
    auto request =
        QVXNetworkTokenRequest::create<QVXDeleteForwardingRequest>(m_plan->requestToken(), m_plan->overrideId());
    if (!request) {
        fail(pbxText(QStringLiteral("com.corvanta.tarnel.callForward.error.failed")));
        return;
    }
    change(request);
}

void CallForwardingSheet::didChange(bool deleted)
{
    if (m_plan && !m_sessionEnding)
        m_plan->refreshSchedules();
    m_requestRunning = false;
    m_saveVisible = false;
    if (deleted)
        m_segment = Off;
    emit changed();
    emit focusReleased();
}

bool CallForwardingSheet::hasUnsavedNumber() const
{
    if (!m_mayAdd || m_requestRunning || !m_saveVisible || m_segment != On)
        return false;
    return m_number != (m_plan ? m_plan->forwardToNumber() : QString());
}

void CallForwardingSheet::discardEdit()
{
    if (!m_saveVisible)
        return;
    restoreFromPlan();
    emit changed();
}

void CallForwardingSheet::setSessionEnding(bool ending) { m_sessionEnding = ending; }

void CallForwardingSheet::endSession()
{
    m_sessionEnding = true;
    m_requests.stopAll();
    m_requestRunning = false;
    m_loading = false;
    m_segmentUnknown = false;
    restoreFromPlan();
    m_plan = nullptr;
    emit changed();
}

void CallForwardingSheet::restoreFromPlan()
{
    const bool forwarding = m_plan && !m_plan->forwardToNumber().isEmpty();
    m_segment = forwarding ? On : Off;
    m_numberBoxVisible = forwarding;
    m_number = forwarding ? m_plan->forwardToNumber() : QString();
    m_saveVisible = false;
}

void CallForwardingSheet::fail(const QString &text)
{
    // The PBX kept its forward: the sheet shows that one again, and why the change did not happen.
    m_requestRunning = false;
    restoreFromPlan();
    m_failureText = text;
    emit changed();
}

// ---- widget ----------------------------------------------------------------------------------------------

QVKCallForwardingSettingsViewController::QVKCallForwardingSettingsViewController(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("QVKCallForwardingSettingsViewController"));
    setAutoFillBackground(true);
    QLabel *title = settingsPageTitle(pbxText(QStringLiteral("com.corvanta.tarnel.callForward.title")), this);

    m_on = new QRadioButton(pbxText(QStringLiteral("com.corvanta.tarnel.callForward.on")), this);
    m_on->setObjectName(QStringLiteral("callForwardOn"));
    m_off = new QRadioButton(pbxText(QStringLiteral("com.corvanta.tarnel.callForward.off")), this);
    m_off->setObjectName(QStringLiteral("callForwardOff"));
    auto *group = new QButtonGroup(this);
    group->addButton(m_on, CallForwardingSheet::On);
    group->addButton(m_off, CallForwardingSheet::Off);

    m_numberBox = new QWidget(this);
    auto *numberLabel = new QLabel(pbxText(QStringLiteral("com.corvanta.tarnel.callForward.number")), m_numberBox);
    numberLabel->setTextFormat(Qt::PlainText);
    m_numberField = new QLineEdit(m_numberBox);
    m_numberField->setObjectName(QStringLiteral("forwardNumberField"));
    m_numberField->setAccessibleName(pbxText(QStringLiteral("com.corvanta.tarnel.callForward.number.accessible")));
    numberLabel->setBuddy(m_numberField);
    m_save = new QPushButton(pbxText(QStringLiteral("com.corvanta.button.title.save")), m_numberBox);
    m_save->setObjectName(QStringLiteral("saveButton"));
    m_requestIndicator = new QProgressBar(m_numberBox);
    m_requestIndicator->setObjectName(QStringLiteral("progressIndicator"));
    m_requestIndicator->setRange(0, 0);
    m_requestIndicator->setMaximumWidth(80);
    m_requestIndicator->setAccessibleName(pbxText(QStringLiteral("com.corvanta.tarnel.callForward.saving")));
    auto *numberRow = new QHBoxLayout(m_numberBox);
    numberRow->setContentsMargins(0, 0, 0, 0);
    numberRow->addWidget(numberLabel);
    numberRow->addWidget(m_numberField, 1);
    numberRow->addWidget(m_save);
    numberRow->addWidget(m_requestIndicator);

    m_loadingIndicator = new QProgressBar(this);
    m_loadingIndicator->setObjectName(QStringLiteral("dataMangerProgressIndicator"));
    m_loadingIndicator->setRange(0, 0);
    m_loadingIndicator->setAccessibleName(pbxText(QStringLiteral("com.corvanta.tarnel.callForward.loading")));
    m_failure = new QLabel(this);
    m_failure->setTextFormat(Qt::PlainText);
    m_failure->setObjectName(QStringLiteral("failureLabel"));
    m_failure->setWordWrap(true);
    m_failure->setForegroundRole(QPalette::Highlight);
    // Without the right to set a forward On is greyed: the line under it says why.
    m_rights = new QLabel(pbxText(QStringLiteral("com.corvanta.tarnel.callForward.noAddRight")), this);
    m_rights->setTextFormat(Qt::PlainText);
    m_rights->setObjectName(QStringLiteral("rightsLabel"));
    m_rights->setWordWrap(true);
    m_rights->setForegroundRole(QPalette::PlaceholderText);
    m_dismiss = new QPushButton(pbxText(QStringLiteral("com.corvanta.button.title.done")), this);
    m_dismiss->setObjectName(QStringLiteral("dismissButton"));

    auto *segments = new QHBoxLayout;
    segments->addWidget(m_on);
    segments->addWidget(m_off);
    segments->addStretch(1);
    // The style's margins, as the other pages have: its title and controls line up with theirs.
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(title);
    layout->addLayout(segments);
    layout->addWidget(m_rights);
    layout->addWidget(m_numberBox);
    layout->addWidget(m_loadingIndicator);
    layout->addWidget(m_failure);
    layout->addStretch(1);
    auto *footer = new QHBoxLayout;
    footer->addStretch(1);
    footer->addWidget(m_dismiss);
    layout->addLayout(footer);
    setTabOrder(m_on, m_off);
    setTabOrder(m_off, m_numberField);
    setTabOrder(m_numberField, m_save);
    setTabOrder(m_save, m_dismiss);

    // An exit held by a save says so at once, as the phonebook's do: "Don't Wait" goes on, Cancel stays, and
    // the wait ends at its bound on its own.
    m_endWait = new ExitWait(this);
    new ExitWaitNotice(m_endWait, this, QStringLiteral("com.corvanta.tarnel.callForward.exitWait"));

    m_sheet = new CallForwardingSheet(nullptr, QString(), this);
    // The choice follows the buttons' state, however it was made: a click, the keyboard, or a screen reader's
    // toggle (which checks a button without clicking it). The sheet's own rendering checks them too, and a
    // segment the sheet already shows asks for nothing.
    connect(group, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        if (!checked || !m_sheet || id == m_sheet->segment())
            return;
        m_sheet->selectSegment(id);
        // On opens the number's field: what the user types next is the number.
        if (id == CallForwardingSheet::On && m_numberField->isVisibleTo(this) && m_numberField->isEnabled())
            m_numberField->setFocus(Qt::OtherFocusReason);
    });
    connect(m_numberField, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (m_sheet)
            m_sheet->editNumber(text);
    });
    connect(m_numberField, &QLineEdit::returnPressed, m_save, &QPushButton::click);
    connect(m_save, &QPushButton::clicked, this, [this] {
        if (m_sheet)
            m_sheet->save();
    });
    connect(m_dismiss, &QPushButton::clicked, this, &QVKCallForwardingSettingsViewController::done);
    connect(m_sheet, &CallForwardingSheet::changed, this, &QVKCallForwardingSettingsViewController::render);
    render();
}

void QVKCallForwardingSettingsViewController::done()
{
    askToLeave([this] { emit dismissRequested(); });
}

void QVKCallForwardingSettingsViewController::askToLeave(std::function<void()> leave)
{
    if (m_sheet && m_sheet->isRequestRunning()) {
        // A save under way: the page goes once the PBX has taken it, and stays with the reason otherwise.
        m_leave = std::move(leave);
        m_leaveAfterSave = true;
        return;
    }
    if (!m_sheet || !m_sheet->hasUnsavedNumber()) {
        if (leave)
            leave();
        return;
    }
    m_leave = std::move(leave);
    ask();
}

void QVKCallForwardingSettingsViewController::askToEnd(std::function<void(bool proceed)> answer)
{
    // A newer exit replaces one still waiting; a way out of the page alone gives way to it.
    if (m_endAnswer)
        std::exchange(m_endAnswer, nullptr)(false);
    m_leave = nullptr;
    m_leaveAfterSave = false;
    if (m_sheet && m_sheet->isRequestRunning()) {
        m_endAnswer = std::move(answer);
        m_endAfterSave = true;
        m_sheet->setSessionEnding();
        waitForSave();
        return;
    }
    if (!m_sheet || !m_sheet->hasUnsavedNumber()) {
        if (answer)
            answer(true);
        return;
    }
    m_endAnswer = std::move(answer);
    ask();
}

void QVKCallForwardingSettingsViewController::ask()
{
    if (bringForward(m_unsavedQuestion))
        return;
    auto *box = new QMessageBox(QMessageBox::Question, pbxText(QStringLiteral("com.corvanta.tarnel.callForward.title")),
                                pbxText(QStringLiteral("com.corvanta.tarnel.callForward.unsaved.question")),
                                QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);
    box->setObjectName(QStringLiteral("unsavedNumberQuestion"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *save =
        box->addButton(pbxText(QStringLiteral("com.corvanta.button.title.save")), QMessageBox::AcceptRole);
    QPushButton *discard = box->addButton(pbxText(QStringLiteral("com.corvanta.tarnel.callForward.unsaved.discard")),
                                          QMessageBox::DestructiveRole);
    box->addButton(pbxText(QStringLiteral("com.corvanta.button.title.cancel")), QMessageBox::RejectRole);
    box->setDefaultButton(save);
    connect(box, &QMessageBox::buttonClicked, this, [this, save, discard](QAbstractButton *button) {
        if (m_endAnswer) {
            // An app-wide exit: it goes on after Save (once the save has its answer) and Discard, and nothing
            // of it happens after Cancel.
            if (button == save) {
                m_endAfterSave = true;
                m_sheet->setSessionEnding();
                m_sheet->save();
                if (m_sheet->isRequestRunning())
                    waitForSave();
                else
                    answerEnd(true);
            } else if (button == discard) {
                m_sheet->discardEdit();
                answerEnd(true);
            } else {
                answerEnd(false);
            }
            return;
        }
        if (button == save) {
            // Leaves once the PBX took the number; a refusal keeps the sheet open with its reason.
            m_leaveAfterSave = true;
            m_sheet->save();
            leaveAfterSave();
        } else if (button == discard) {
            m_sheet->load();
            if (auto leave = std::exchange(m_leave, nullptr))
                leave();
        } else {
            m_leave = nullptr;
        }
    });
    m_unsavedQuestion = box;
    openBesideCalls(box);
}

void QVKCallForwardingSettingsViewController::waitForSave()
{
    m_endWait->wait([this](bool proceed) {
        // The user stayed (Cancel on the notice, not an end answered here): the save goes on as the page's own.
        if (!proceed && m_endAnswer && m_sheet)
            m_sheet->setSessionEnding(false);
        answerEnd(proceed);
    });
}

void QVKCallForwardingSettingsViewController::answerEnd(bool proceed)
{
    m_endAfterSave = false;
    auto answer = std::exchange(m_endAnswer, nullptr);
    // Closes the notice; the wait's own answer comes back here with nothing left to answer.
    m_endWait->end(proceed);
    if (answer)
        answer(proceed);
}

void QVKCallForwardingSettingsViewController::endSession()
{
    if (QMessageBox *box = m_unsavedQuestion) {
        m_unsavedQuestion = nullptr;
        box->disconnect(this);
        box->close();
    }
    m_leave = nullptr;
    m_leaveAfterSave = false;
    if (m_sheet)
        m_sheet->endSession();
    // The session ended by itself (the server refused the token, a remote wipe): the exit that waited here
    // has nothing left to end, and going on would sign out again with the ended session's token.
    if (m_endAnswer)
        answerEnd(false);
}

void QVKCallForwardingSettingsViewController::leaveAfterSave()
{
    if (m_endAfterSave && m_sheet && !m_sheet->isRequestRunning()) {
        answerEnd(true);
        return;
    }
    if (!m_leaveAfterSave || !m_sheet || m_sheet->isRequestRunning())
        return;
    m_leaveAfterSave = false;
    auto leave = std::exchange(m_leave, nullptr);
    if (m_sheet->failureText().isEmpty() && leave)
        leave();
}

QVKCallForwardingSettingsViewController::~QVKCallForwardingSettingsViewController()
{
    // An exit still waiting on this page goes on without it, after the page has gone.
    if (auto answer = std::exchange(m_endAnswer, nullptr))
        QTimer::singleShot(0, QCoreApplication::instance(), [answer] { answer(true); });
}

void QVKCallForwardingSettingsViewController::receiveServices(const SessionServices &services)
{
    delete m_sheet;
    const QString offset = services.userProfile ? services.userProfile->serverGmtOffset() : QString();
    m_sheet = new CallForwardingSheet(services.numberingPlan, offset, this);
    if (services.userProfile)
        m_sheet->setRights(services.userProfile->allowCallForwardingAdd(),
                           services.userProfile->allowCallForwardingDelete());
    connect(m_sheet, &CallForwardingSheet::changed, this, &QVKCallForwardingSettingsViewController::render);
    connect(m_sheet, &CallForwardingSheet::changed, this, &QVKCallForwardingSettingsViewController::leaveAfterSave);
    connect(m_sheet, &CallForwardingSheet::focusReleased, this, [this] {
        if (m_numberField->hasFocus())
            m_dismiss->setFocus();
    });
    m_sheet->load();
}

void QVKCallForwardingSettingsViewController::render()
{
    const CallForwardingSheet &s = *m_sheet;
    if (s.segmentShown()) {
        m_on->setChecked(s.segment() == CallForwardingSheet::On);
        m_off->setChecked(s.segment() == CallForwardingSheet::Off);
    } else {
        // Neither, until the plan says which: an exclusive group keeps one checked.
        QButtonGroup *group = m_on->group();
        group->setExclusive(false);
        m_on->setChecked(false);
        m_off->setChecked(false);
        group->setExclusive(true);
    }
    m_numberBox->setVisible(s.numberBoxVisible());
    if (m_numberField->text() != s.number())
        m_numberField->setText(s.number());
    m_save->setVisible(s.saveVisible());
    // Pressed again while the save is on its way, it would send a second one.
    m_save->setEnabled(!s.isRequestRunning());
    m_requestIndicator->setVisible(s.isRequestRunning());
    m_loadingIndicator->setVisible(s.isLoading());
    m_failure->setText(s.failureText());
    m_failure->setVisible(!s.failureText().isEmpty());
    m_on->setEnabled(!s.isRequestRunning() && (s.mayAdd() || s.segment() == CallForwardingSheet::On));
    m_off->setEnabled(!s.isRequestRunning() && (s.mayDelete() || s.segment() == CallForwardingSheet::Off));
    m_numberField->setReadOnly(!s.mayAdd() || s.isRequestRunning());
    m_rights->setVisible(!s.mayAdd());
}

void registerCallForwardingScreens(ScreenRegistry &registry)
{
    registry.registerScene(SettingsList::kStoryboard, QStringLiteral("QVKCallForwardingSettingsViewController"),
                           [](QWidget *parent) { return new QVKCallForwardingSettingsViewController(parent); });
}

} // namespace tarnel
