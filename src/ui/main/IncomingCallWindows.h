#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "calling/CallModel.h"
#include "ui/desktop/DesktopNotifications.h"

namespace tarnel {

class CallListModel;

// The incoming-call windows of the main window: one per ringing call, each closed when its own call
// connects, fails or ends; a second call declined as busy when call waiting is off; a call the caller asks
// to be answered automatically answered at once when it came through our registrar (from anyone else it
// rings); the missed-call flag of each ringing call (did the caller offer video) and the missed-call
// notification of a call that ended while its window was open. A call the user sends to voicemail is not
// announced as missed.
//
// The logic works on CallInfo values and reaches the calls only through Actions, so it is driven without a
// SIP core; attach() binds both to the call models of a CallListModel.
class IncomingCallWindows : public QObject
{
    Q_OBJECT

public:
    static inline const QString kMissedCallTypePrefix = QStringLiteral("com.corvnta.tarnel.missedCallType.prefix.");
    static inline const QString kCallWaitingKey = QStringLiteral("com.corvanta.tarnel.call.waiting");
    static inline const QString kMissedCallTitleKey =
        QStringLiteral("com.corvanta.tarnel.incomingCall.receivedMissedCall");
    static inline const QString kUnknownNameKey = QStringLiteral("com.corvanta.tarnel.call.displayname.unknown");

    // The call states this reacts to, as CallInfo::state holds them (a CallModel::State's number).
    static constexpr int IncomingReceived = int(CallModel::State::IncomingReceived);
    static constexpr int Connected = int(CallModel::State::Connected);
    static constexpr int StreamsRunning = int(CallModel::State::StreamsRunning);
    static constexpr int Error = int(CallModel::State::Error);
    static constexpr int End = int(CallModel::State::End);

    using CallKey = const void *;
    // The key of the server conference when it is the call the user is on: its calls are no listed calls, and
    // the second-call choices hold or end it as a whole.
    static const CallKey kConferenceKey;
    struct CallInfo {
        CallKey key = nullptr;
        int state = 0;
        bool hasCallLog = true;
        QString callId;                   // the call log's call identifier
        std::optional<bool> remoteVideo;  // the caller's offer; none without remote parameters
        bool paramsVideo = false;         // the call's own parameters have video
        std::optional<bool> currentVideo; // what the call runs with; none before media is agreed
        bool autoAnswer = false;          // the caller asked to be answered automatically
        bool declinedHere = false;        // the user declined it on this device (from any screen)
        QString number;                   // the caller's number ("" when unknown)
        QString displayName;
        int duration = 0; // seconds
    };

    struct Actions {
        std::function<int()> callCount;
        std::function<void(CallKey)> declineBusy;
        std::function<void(CallKey, bool isVideo)> accept;
        std::function<void(CallKey)> pause;
        std::function<void(CallKey)> terminate;
        // Makes (does not show) the window of a ringing call; isFirstCall: the core holds only this call.
        std::function<QWidget *(const CallInfo &, bool isFirstCall)> makeWindow;
        std::function<QString(const QString &number)> resolveName; // "" when the number has no contact
        // The call the user is on (the call center's, or the conference under kConferenceKey, for the
        // second-call choices) and the core's current call (for the headset); none when there is none.
        std::function<std::optional<CallInfo>()> currentCall;
        std::function<std::optional<CallInfo>()> coreCurrentCall;
        std::function<bool()> headsetMuted;
        std::function<bool()> micEnabled;
        std::function<void(bool)> setMicEnabled;
        // Sets the video flag of the call's own parameters (what its next offer or answer asks for).
        std::function<void(CallKey, bool video)> setParamsVideo;
    };

    explicit IncomingCallWindows(QObject *parent = nullptr);
    ~IncomingCallWindows() override;

    void setActions(Actions actions) { m_actions = std::move(actions); }
    void setNotifications(DesktopNotifications *notifications) { m_notifications = notifications; }
    // Follows the calls of the list (their state changes, and each call as it is listed) and acts on them.
    // extension: the signed-in account's, written as the reference key of call logs that have none.
    // headsetMuted: the headset client's mute state. The list's current call is the one the second-call
    // choices act on; with none, the conference when there is one.
    void attach(CallListModel *calls, const QString &extension, std::function<bool()> headsetMuted = {});
    static CallInfo describe(const CallModel *call);

    void callStateChanged(const CallInfo &call);
    // The incoming screen's choices.
    // Answering turns the camera on only when the user chose the answer with video.
    void answer(const CallInfo &call);
    void answerWithVideo(const CallInfo &call);
    void endCall(const CallInfo &call); // send to voicemail
    void closeWindowFor(const CallInfo &call);
    // Second-call choices: end (or hold) the call the user talks to (a conference as a whole) and answer the
    // ringing one, with video when the call left had it. Hold without a call to hold does nothing; End never ends
    // a held call (the call talked to ended just before the click, and a held one became current).
    void hangUpAndAccept(const CallInfo &ringing);
    void holdAndAccept(const CallInfo &ringing);

    // Headset buttons. The call button answers a ringing call, or hangs up a call that has lasted 3 seconds
    // or more (a younger one is left alone, so a double press does not end the call just answered). The mute
    // button follows the headset's mute state onto the microphone.
    void handleHeadsetCallButton();
    void headsetMuteDidChange();

    QWidget *windowFor(CallKey key) const { return m_windows.value(key); }
    int openWindowCount() const;
    // The ring window opened last of those showing; none while no call rings.
    QWidget *newestWindow() const;

    static QString missedCallName(const QString &resolved, const QString &displayName, const QString &number);

signals:
    void missedCallAnnounced(const QString &title);
    // The user answered a ringing call from its window: the main window shows the call.
    void callAnswered();
    // The microphone changed from the headset: the in-call pane shows it.
    void inCallViewNeedsUpdate();

public:
    // Moves a ring window that has just opened off the ring windows already open, so every caller shows, and
    // off the program's boxes and forms on show (`boxes`: a failed call's box, whose button the user is about
    // to press, when the call-back rings), so the window always on top hides none of them.
    static void placeBesideOthers(QWidget *window, const QList<QWidget *> &others, const QList<QWidget *> &boxes = {});

private:
    bool callWaiting() const;
    CallModel *callOf(CallKey key) const;
    void listedCallChanged(CallModel *call, int state);

    Actions m_actions;
    QPointer<DesktopNotifications> m_notifications;
    QHash<CallKey, QPointer<QWidget>> m_windows;
    QList<CallKey> m_openedInOrder; // the keys of m_windows, oldest first
    QSet<CallKey> m_sentToVoicemail;
    static bool isHeld(const CallInfo &call);
    QPointer<CallListModel> m_callList;
    QString m_extension;
};

} // namespace tarnel
