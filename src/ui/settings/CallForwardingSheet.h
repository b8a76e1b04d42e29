#pragma once

#include "foundation/net/QVXRequestRunner.h"
#include "ui/common/ScreenServices.h"

#include <QObject>
#include <functional>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTimer;

namespace tarnel {

class ExitWait;
class QVNumberingPlanDataManager;

// The forwarding sheet's state: forwarding of all calls on (with the number) or off, as today's schedule of
// the numbering plan reports it, and the create and delete requests that change it. Every change is followed
// by a schedule load, which brings the new state back (to the side menu too). A request that fails stops the
// request indicator, puts the sheet back to what the plan last reported and says so (`failureText`).
class CallForwardingSheet : public QObject
{
    Q_OBJECT
public:
    enum Segment { On = 0, Off = 1 };

    // `plan` may be null (no session): the sheet then stays off and sends nothing.
    explicit CallForwardingSheet(QVNumberingPlanDataManager *plan, const QString &serverGmtOffset = QString(),
                                 QObject *parent = nullptr);
    ~CallForwardingSheet() override;

    // Starts the plan's load; the sheet shows off and loading until today's schedule arrives.
    void load();

    // The account's forwarding rights (its "NumberCallForward" "add" and "delete"); both granted until set.
    // Without "add" no forward is set (On and the number stay as the PBX has them); without "delete" none is
    // cleared.
    void setRights(bool mayAdd, bool mayDelete);
    bool mayAdd() const { return m_mayAdd; }
    bool mayDelete() const { return m_mayDelete; }

    int segment() const { return m_segment; }
    // Whether the sheet knows the segment: not while the plan loads without having told a forward before.
    bool segmentShown() const { return !m_segmentUnknown; }
    bool numberBoxVisible() const { return m_numberBoxVisible; }
    const QString &number() const { return m_number; }
    bool saveVisible() const { return m_saveVisible; }
    bool isLoading() const { return m_loading; }
    bool isRequestRunning() const { return m_requestRunning; }
    // What went wrong with the last change; empty once a change succeeds or another starts.
    const QString &failureText() const { return m_failureText; }
    // A number typed and not saved (nor being saved): leaving the sheet now would drop it.
    bool hasUnsavedNumber() const;
    // Whether the last change failed because the PBX did not answer in time (it may have made it all the same).
    bool lastChangeTimedOut() const { return m_timedOut; }

    // The user's actions.
    void selectSegment(int segment);
    void editNumber(const QString &text);
    void save();
    // Drops a typed number without sending anything: the sheet shows what the plan last reported.
    void discardEdit();
    // The session is about to end: the answer to a change in flight loads nothing more (false: the user stayed
    // after all).
    void setSessionEnding(bool ending = true);
    // The session has ended: a change in flight is dropped unanswered, the typed number goes, and nothing is
    // sent from now on.
    void endSession();

signals:
    void changed();
    // A request succeeded: the number field gives the keyboard focus up.
    void focusReleased();

private:
    void scheduleDidLoad();
    void createForwarding(const QString &number);
    void clearForwarding();
    void restoreFromPlan();
    void fail(const QString &text);
    // Starts a create or delete request; its answer settles the sheet.
    template<typename R> void change(const std::shared_ptr<R> &request);
    void didChange(bool deleted);

    QPointer<QVNumberingPlanDataManager> m_plan;
    QString m_serverGmtOffset;
    int m_segment = Off;
    bool m_numberBoxVisible = false;
    QString m_number;
    bool m_saveVisible = false;
    bool m_loading = false;
    bool m_requestRunning = false;
    QString m_failureText;
    QVXRequestRunner m_requests;
    bool m_mayAdd = true;
    bool m_mayDelete = true;
    bool m_timedOut = false;
    bool m_sessionEnding = false;
    bool m_segmentUnknown = false;
};

// The sheet over the settings list: On / Off, the number with its Save button, the two indicators and the
// failure line.
class QVKCallForwardingSettingsViewController : public QWidget, public MainContentScreen
{
    Q_OBJECT
public:
    explicit QVKCallForwardingSettingsViewController(QWidget *parent = nullptr);
    ~QVKCallForwardingSettingsViewController() override;
    // Makes the sheet's state over the session's numbering plan and starts its load.
    void receiveServices(const SessionServices &services) override;

    CallForwardingSheet *sheet() const { return m_sheet; }
    QRadioButton *onButton() const { return m_on; }
    QRadioButton *offButton() const { return m_off; }
    QLineEdit *numberField() const { return m_numberField; }
    QPushButton *saveButton() const { return m_save; }
    QLabel *failureLabel() const { return m_failure; }
    // Why On cannot be chosen, under it (an account without the right to set a forward); hidden otherwise.
    QLabel *rightsLabel() const { return m_rights; }
    QPushButton *dismissButton() const { return m_dismiss; }
    // The question every way out asks while a typed number is not saved: Save, Discard or Cancel.
    QMessageBox *unsavedQuestion() const { return m_unsavedQuestion; }
    // Leaving the page by any way (Done, Escape, the window's close keys or its close): runs `leave` at once,
    // or first asks about a typed number that is not saved and runs it after Discard, or after Save once the
    // PBX took the number; Cancel stays. Asked again while the question is open, the newer way out is the one
    // taken. While a save is under way the page waits for its answer: it leaves after a success and stays with
    // the reason after a failure.
    void askToLeave(std::function<void()> leave);
    // An app-wide exit (quit, sign-out) asks once: `answer(true)` at once when nothing is typed; else the same
    // question, and after Save once the save has its answer (whatever it is, within ExitWait's bound; a notice
    // says so while it waits, and its "Don't Wait" goes on and its Cancel stays), after
    // Discard at once with the number dropped; `answer(false)` after Cancel. A save already under way is waited
    // for in the same way. The answer to a save made for an exit loads nothing more.
    void askToEnd(std::function<void(bool proceed)> answer);
    // The session ended: the question closes without sending, a save in flight is dropped, the typed number
    // goes and nothing more is sent. An exit still waiting for its answer is dropped (`answer(false)`): the
    // session it would end is over, and the end's own alert is what the user sees.
    void endSession();

signals:
    void dismissRequested();

private:
    void render();
    // Done: leaves at once, or first asks about a typed number that is not saved.
    void done();
    void leaveAfterSave();
    void ask();
    // The exit waits for the save's answer (ExitWait: its notice, its bound).
    void waitForSave();
    // The exit waiting for its answer goes on (`proceed`), once.
    void answerEnd(bool proceed);

    CallForwardingSheet *m_sheet = nullptr;
    QRadioButton *m_on = nullptr;
    QRadioButton *m_off = nullptr;
    QWidget *m_numberBox = nullptr;
    QLineEdit *m_numberField = nullptr;
    QPushButton *m_save = nullptr;
    QProgressBar *m_loadingIndicator = nullptr;
    QProgressBar *m_requestIndicator = nullptr;
    QLabel *m_failure = nullptr;
    QLabel *m_rights = nullptr;
    QPushButton *m_dismiss = nullptr;
    QPointer<QMessageBox> m_unsavedQuestion;
    bool m_leaveAfterSave = false;
    std::function<void()> m_leave;
    // An app-wide exit waiting for the question or for a save's answer, and its bound.
    std::function<void(bool)> m_endAnswer;
    bool m_endAfterSave = false;
    ExitWait *m_endWait = nullptr;
};

class ScreenRegistry;

// The forwarding sheet, "QVKSettingsStoryboard" / "QVKCallForwardingSettingsViewController", which the
// settings list opens over itself.
void registerCallForwardingScreens(ScreenRegistry &registry);

} // namespace tarnel
