#pragma once

#include "calling/CallListModel.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace tarnel {

// A timer the call screens' logic starts and stops. The widgets use a QTimer's; the tests fire it themselves,
// so nothing in them waits for time to pass.
class CallScreenTimer
{
public:
    virtual ~CallScreenTimer() = default;
    // (Re)starts the timer: `fired` runs once the interval has passed (and again each interval when repeating).
    virtual void start(int milliseconds) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    std::function<void()> fired;
};

class QtCallScreenTimer : public CallScreenTimer
{
public:
    explicit QtCallScreenTimer(bool repeating);
    void start(int milliseconds) override;
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
};

// What the in-call screen shows and does, without a window: who the current call is with, its progress or
// running time, the state of the mute, hold and camera switches with their captions, the call count badge, the
// attended-transfer confirmation, and whether the controls show over video. It follows the calls' state
// changes (making the call that is dialled, rings or streams the current one, and choosing the next call when
// one ends) and carries out the user's actions on the current call. Main thread only.
class InCallScreenLogic : public QObject
{
    Q_OBJECT
public:
    static constexpr int kDurationIntervalMs = 1000;
    static constexpr int kControlsHideDelayMs = 3000;
    // How long after the screen turned to another call, its own having ended, a click is taken as aimed at the
    // call that went (the user's aim is older than what the screen shows by a reaction's time).
    static constexpr int kTurnSettleMs = 600;
    // That time for the screens made from now on (tests lengthen it).
    static void setTurnSettleMs(int milliseconds);

    struct Sources {
        CallListModel *calls = nullptr;
        // Mirrors the microphone's mute onto the headset; none: no headset to tell.
        std::function<void(bool muted)> muteHeadset;
        // The headset's own mute, read when the headset reports its mute button; none: no headset.
        std::function<bool()> headsetMuted;
        // The running time's repeating tick, the one-shot delay after which the controls hide over video, and
        // the one-shot moment after a turn to another call; none: timers over QTimer.
        std::unique_ptr<CallScreenTimer> durationTimer;
        std::unique_ptr<CallScreenTimer> controlTimer;
        std::unique_ptr<CallScreenTimer> turnTimer;
    };

    struct View {
        QString remoteName;
        QString durationText;
        bool muteOn = false; // the microphone is muted
        QString muteLabel;
        bool holdOn = false; // the current call is held
        QString pauseLabel;
        bool heldShown = false; // the "On hold" line under the running time
        QString heldText;
        bool cameraOn = false;
        QString videoLabel;
        bool videoShown = false; // video both ways: the video views show instead of the picture
        int callCount = 0;
        bool callCountVisible = false; // two calls or more
        bool transferConfirmVisible = false;
        QString transferConfirmTitle;
        // A blind transfer or a hold that did not happen ("" when there is none to tell).
        QString transferNotice;
        bool controlsVisible = true;
        bool operator==(const View &) const = default;
    };

    explicit InCallScreenLogic(Sources sources, QObject *parent = nullptr);
    ~InCallScreenLogic() override;

    const View &view() const { return m_view; }
    CallListModel *calls() const { return m_calls; }
    CallModel *currentCall() const;

    // The screen became the window's content (true) or left it: the running time ticks only while shown.
    void setShown(bool shown);
    bool isShown() const { return m_shown; }
    bool durationTicking() const;

    // Whether the user's actions act: not for a moment after the screen turned to another call because the
    // call it showed ended. A click pressed then was aimed, a reaction's time before, at the call that went
    // (Hold pressed as the other party hung up would resume the held call the screen turned to) and acts on
    // nothing; the switches show the call as it is.
    bool takesClicks() const { return !m_turnTimer->isActive(); }

    // What the screen draws, and its buttons act on: the call it shows, the conference (conferenceDrawn()), or
    // none (null).
    using Drawn = const void *;
    static Drawn conferenceDrawn();
    Drawn drawn() const;

    // The user's actions; `on` is the switch's state after the click. `aimedAt`: what the button was drawn for
    // when the user pressed it (none: what it is drawn for now). An action aimed at what the screen no longer
    // draws (that call ended, the screen turned to another) acts on nothing: it never lands on the call that
    // took the place of the one the user aimed at.
    void setMuted(bool on, std::optional<Drawn> aimedAt = std::nullopt);
    void setHold(bool on, std::optional<Drawn> aimedAt = std::nullopt);
    void setCameraOn(bool on, std::optional<Drawn> aimedAt = std::nullopt);
    // False when it acted on nothing (aimed at a call that went, or just after the screen turned).
    bool hangUp(std::optional<Drawn> aimedAt = std::nullopt);
    void transferConsultingCall(std::optional<Drawn> aimedAt = std::nullopt);
    // A keypad key: sent to the current call (or the conference the screen shows) as DTMF and echoed as a short
    // local tone. False when nothing was sent (no current call, or the engine refused), in which case the keypad
    // shows nothing new.
    bool sendKey(QChar key);
    // The same for the given call (the one the keypad was opened for).
    bool sendKey(CallModel *call, QChar key);
    // The headset's mute button was pressed: the microphone and the mute switch follow the headset.
    void headsetMuteChanged();

    // The mouse moved over the controls (or a pane closed): they show, and hide again after the delay.
    void showVideoControls();
    // The delay after the last movement passed: over running video the controls hide.
    void mouseDidStop();
    // The running time's tick.
    void updateTimeLabel();
    // Shows the current call again (and the badge).
    void refresh();
    // A blind transfer to `to` failed or was refused: the screen says so until the current call changes.
    void transferFailed(const QString &to);
    // The user acknowledged a failed call: the next call becomes current, or the main screen comes back.
    void callFailureAcknowledged();

    // The running-time text of a call in `state` that has lasted `seconds` ("H:mm:ss", wrapping at a day).
    static QString durationText(CallModel::State state, int seconds);
    // A server conference's running time at `now`: "H:mm:ss" since its start (hours not wrapped), "0:00:00"
    // before it started. (The screen says the PBX has not joined the calls yet instead.)
    static QString conferenceDurationText(const QDateTime &startTime, const QDateTime &now);
    // Whether the screen shows the server conference: its call is the call center's current call, or no listed
    // call is current while the conference exists (then the name line lists its participants). The switches and
    // the keys then act on the conference.
    bool showsConference() const;
    // Why a call failed, in the user's words; empty when the engine does not know.
    static QString failureText(CallModel::FailureReason reason);

signals:
    void viewChanged();
    // The window should show the main screen: the last call ended, or hang-up found no call.
    void mainScreenWanted();
    // The call failed: the screen shows "Call Failed" with why (empty when the engine does not know) and calls
    // callFailureAcknowledged() after.
    void callFailed(const QString &reason);
    // The failed call's notice is out of date: the user is on another call (dialled, answered or resumed) before
    // acknowledging it.
    void callFailureOutdated();
    // The call on screen ended and another call (or the conference) took its place. usersAct: the user ended
    // it (Hang Up on the screen or in the mini window), so the full in-call window may come to the user with the
    // next call; otherwise (the peer hung up, the engine ended it) the window carrying the calls shows the next
    // one where it is, and no window comes forward or takes the keyboard.
    void callWindowWanted(bool usersAct);
    // The controls hid over video: the pointer hides too until it moves.
    void cursorHideWanted();
    // The running time's tick fired (the call list ticks with it, so both show the same second).
    void durationTicked();

private:
    void callStateChanged(CallModel *call, CallModel::State state);
    void conferenceChanged();
    void conferenceStreams();
    // Makes the first listed call that streams current and draws it; false when none streams.
    bool turnToStreamingCall();
    // A hold the user asked for did not happen (`why`: the notice's text key).
    void holdFailed(const char *why);
    void updateUnlessAnotherIsCurrent(CallModel *call);
    void callEnded(CallModel *call);
    // Turns to the next call, or asks for the main screen. `callWent`: the call on screen ended (or the
    // conference went) under the user, whose clicks then wait a moment; not so when the user turned it.
    void moveOn(CallModel *ended, bool callWent = true);
    void update(CallModel *call);
    void updateConference();
    void updateCount();
    void setView(const View &view);
    // A click that lands while the screen has just turned, or aimed at what it no longer draws: logged, and the
    // view shown as the calls are.
    bool ignoredAfterTurn(const char *action);
    bool ignored(const char *action, std::optional<Drawn> aimedAt);
    // The camera switch and its caption: on only while the call runs with our camera sending.
    static void showCamera(View &view, bool on);
    // The mute switch and its caption as the engine's microphone is.
    void showMicrophone(View &view) const;

    QPointer<CallListModel> m_calls;
    std::function<void(bool)> m_muteHeadset;
    std::function<bool()> m_headsetMuted;
    std::unique_ptr<CallScreenTimer> m_durationTimer;
    std::unique_ptr<CallScreenTimer> m_controlTimer;
    std::unique_ptr<CallScreenTimer> m_turnTimer;
    View m_view;
    bool m_shown = false;
    // The main screen was asked for and no call became current since.
    bool m_mainScreenAsked = false;
    // What the user's own Hang Up ended last: its End moves on as the user's act.
    QPointer<CallModel> m_hungUpByUser;
    bool m_conferenceHungUpByUser = false;
    // The call the transfer notice is about.
    QPointer<CallModel> m_noticeCall;
    // The call whose failure the user has not acknowledged yet.
    QPointer<CallModel> m_failedCall;
    bool m_failurePending = false;
    // The conference was on hold at its last change.
    bool m_conferenceHeld = false;
};

} // namespace tarnel
