#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace linphone {
class Call;
}

namespace tarnel {

class QVKCallCenter;
struct Notification;

// One call as the screens see it: its state, direction, the other party, its media, how long it has run and
// the window its video is drawn in, as Qt properties and signals, and the user's actions on it. The screens
// include this header and never the SIP library's: the call itself stays inside calling (sipCall() is for
// calling and its tests only).
//
// The properties are read from the SIP call on every call-state event of its own (the library changes
// parameters, remote party and media only around state changes) and on the model's own actions, and a
// signal goes out only for what changed. The running time is read on demand: there is no timer per call.
// CallListModel makes one per listed call; main thread only.
class CallModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(tarnel::CallModel::State state READ state NOTIFY stateChanged)
    Q_PROPERTY(tarnel::CallModel::Direction direction READ direction CONSTANT)
    Q_PROPERTY(QString remoteAddress READ remoteAddress NOTIFY partyChanged)
    Q_PROPERTY(QString remoteUser READ remoteUser NOTIFY partyChanged)
    Q_PROPERTY(QString remoteDisplayName READ remoteDisplayName NOTIFY partyChanged)
    Q_PROPERTY(QString remoteName READ remoteName NOTIFY partyChanged)
    Q_PROPERTY(bool audioOffered READ audioOffered NOTIFY mediaChanged)
    Q_PROPERTY(bool audioActive READ audioActive NOTIFY mediaChanged)
    Q_PROPERTY(bool videoOffered READ videoOffered NOTIFY mediaChanged)
    Q_PROPERTY(bool videoActive READ videoActive NOTIFY mediaChanged)
    Q_PROPERTY(bool cameraOn READ cameraOn WRITE setCameraOn NOTIFY cameraOnChanged)
    Q_PROPERTY(bool microphoneMuted READ microphoneMuted WRITE setMicrophoneMuted NOTIFY microphoneMutedChanged)
    Q_PROPERTY(bool onHold READ onHold NOTIFY stateChanged)
    Q_PROPERTY(bool heldByRemote READ heldByRemote NOTIFY stateChanged)
    Q_PROPERTY(bool ended READ ended NOTIFY stateChanged)
    Q_PROPERTY(int duration READ duration)
    Q_PROPERTY(QDateTime connectedAt READ connectedAt NOTIFY connectedAtChanged)
    Q_PROPERTY(quintptr videoWindow READ videoWindow WRITE setVideoWindow NOTIFY videoWindowChanged)

public:
    // The SIP library's call states, value for value; CallStateConversions.h converts both ways.
    enum class State {
        Idle = 0,
        IncomingReceived = 1,
        PushIncomingReceived = 2,
        OutgoingInit = 3,
        OutgoingProgress = 4,
        OutgoingRinging = 5,
        OutgoingEarlyMedia = 6,
        Connected = 7,
        StreamsRunning = 8,
        Pausing = 9,
        Paused = 10,
        Resuming = 11,
        Referred = 12,
        Error = 13,
        End = 14,
        PausedByRemote = 15,
        UpdatedByRemote = 16,
        IncomingEarlyMedia = 17,
        Updating = 18,
        Released = 19,
        EarlyUpdatedByRemote = 20,
        EarlyUpdating = 21,
    };
    Q_ENUM(State)
    enum class Direction { Outgoing = 0, Incoming = 1 };
    Q_ENUM(Direction)

    // center: where the actions go (its engine and its transfers) and whose name resolver names the party;
    // without one the actions that need the engine do nothing.
    CallModel(std::shared_ptr<linphone::Call> call, QVKCallCenter *center, QObject *parent = nullptr);
    ~CallModel() override;

    const std::shared_ptr<linphone::Call> &sipCall() const { return m_call; }

    State state() const { return m_values.state; }
    Direction direction() const { return m_direction; }
    // The other party's SIP address without parameters or display name ("sip:2002@example.com").
    QString remoteAddress() const { return m_values.remoteAddress; }
    // The user part of the other party's address as the call log keeps it (possibly empty); the
    // "unknown" text when the call has no log.
    QString remoteUser() const { return m_values.remoteUser; }
    // The display name of the other party's address; empty when it has none.
    QString remoteDisplayName() const { return m_values.remoteDisplayName; }
    // The name the screens show: the directory's name for the user, else the display name, else the user.
    QString remoteName() const { return m_values.remoteName; }
    // What the other side asked for (its parameters) and what the call runs with (its current parameters).
    bool audioOffered() const { return m_values.audioOffered; }
    bool audioActive() const { return m_values.audioActive; }
    bool videoOffered() const { return m_values.videoOffered; }
    // Video both ways: the other side's and the call's current parameters have it.
    bool videoActive() const { return m_values.videoActive; }
    bool cameraOn() const { return m_values.cameraOn; }
    bool microphoneMuted() const { return m_values.microphoneMuted; }
    bool onHold() const { return m_values.state == State::Paused; }
    // A hold the user asked for waits to go out (the engine sends it as soon as the library can).
    bool holdPending() const;
    bool heldByRemote() const { return m_values.state == State::PausedByRemote; }
    // Error, End or Released: the call has no dialog left.
    bool ended() const { return isEnded(m_values.state); }
    // An incoming call the user has not answered yet: the ring window's, not the in-call screen's.
    bool onlyRings() const
    {
        return m_values.state == State::IncomingReceived || m_values.state == State::PushIncomingReceived
            || m_values.state == State::IncomingEarlyMedia;
    }
    // Whole seconds since the call connected (0 before); after the end, the length of the call.
    int duration() const;
    // Why a failed call failed, as far as the engine knows.
    enum class FailureReason { Unknown, Busy, Declined, NotFound, Unreachable };
    Q_ENUM(FailureReason)
    FailureReason failureReason() const;
    // When the call connected, as this model first saw it connected; invalid before.
    QDateTime connectedAt() const { return m_connectedAt; }
    // The native window the call's video is drawn in (a WId); 0 = none. Kept by the model and given to the call
    // again whenever video starts.
    quintptr videoWindow() const { return m_videoWindow; }

    // The call log's call identifier ("" without a log).
    QString callId() const;
    bool hasCallLog() const;
    // The user declined the ringing call on this device, from whichever screen: its log says so.
    bool declinedHere() const;
    // Read from the call as it is now: whether the other side's parameters have video (none before the call
    // has them), and whether the call runs with video (none before media is agreed).
    std::optional<bool> remoteVideoOffer() const;
    std::optional<bool> currentVideo() const;
    // The caller asked to be answered at once (only an incoming call can).
    bool autoAnswerRequested() const;
    // Whether the call's request reached us from the engine's registrar (as a voicemail NOTIFY is judged): only
    // the platform may ask for an answer without the user.
    bool cameThroughRegistrar() const;
    // The video flag of the call's own parameters: what its next offer or answer asks for.
    bool ownVideo() const;
    void setOwnVideo(bool video);
    // Sets the call log's reference key (the call history picks its logs by it) when it has none.
    void tagLog(const QString &referenceKey);

    enum class DeclineReason { Declined, Busy };

    // Answers a ringing call, with the camera off or on.
    Q_INVOKABLE bool answer();
    Q_INVOKABLE bool answerWithVideo();
    // Refuses a ringing call (the caller hears "declined"); other states are left alone.
    Q_INVOKABLE bool decline() { return decline(DeclineReason::Declined); }
    bool decline(DeclineReason reason);
    // Ends the call whatever its state.
    Q_INVOKABLE bool hangUp();
    // Holds a streaming call / resumes a held one; any other state is left alone.
    Q_INVOKABLE bool hold();
    Q_INVOKABLE bool resume();
    Q_INVOKABLE bool toggleHold();
    // Sends the keys (0-9, *, #, A-D) as DTMF, in order: keys asked for while earlier ones are still being sent
    // (a PIN typed quickly), or before the call's sound runs (typed as it connects, or while held), wait their
    // turn, so none is lost. False when the call cannot take keys (ended, a key that is none of those).
    Q_INVOKABLE bool sendDtmf(const QString &keys);
    // The keys asked for that have not gone out yet.
    QString dtmfWaiting() const;
    // Hands the call over to the target (a number or a SIP address) and stays out of it.
    Q_INVOKABLE bool transfer(const QString &to);
    // Asks the other side for video when the call runs without it.
    Q_INVOKABLE bool requestVideo();
    void setCameraOn(bool on);
    void setMicrophoneMuted(bool muted);
    void setVideoWindow(quintptr window);

    // Reads the call again and announces what changed; the model does so itself on the call's state events.
    void refresh();
    // Asks the name resolver again (the directory learnt names since).
    void resolveName();

    // How every call screen names the other party: the directory's name for the number (resolved, "" when it
    // has none), else the address's display name, else the number (the user part, or the "unknown" text).
    static QString partyName(const QString &resolved, const QString &displayName, const QString &user)
    {
        if (!resolved.isEmpty())
            return resolved;
        return displayName.isEmpty() ? user : displayName;
    }

    static bool isEnded(State state)
    {
        return state == State::Error || state == State::End || state == State::Released;
    }

signals:
    void stateChanged(tarnel::CallModel::State state);
    void partyChanged();
    void mediaChanged();
    void cameraOnChanged(bool on);
    void microphoneMutedChanged(bool muted);
    void connectedAtChanged(const QDateTime &at);
    void videoWindowChanged(quintptr window);

private:
    struct Values {
        State state = State::Idle;
        QString remoteAddress;
        QString remoteUser;
        QString remoteDisplayName;
        QString remoteName;
        bool audioOffered = false;
        bool audioActive = false;
        bool videoOffered = false;
        bool videoActive = false;
        bool cameraOn = false;
        bool microphoneMuted = false;
    };
    Values read() const;
    QString nameFor(const QString &user, const QString &displayName) const;
    void callStateChanged(const Notification &notification);

    const std::shared_ptr<linphone::Call> m_call;
    QPointer<QVKCallCenter> m_center;
    Direction m_direction = Direction::Outgoing;
    Values m_values;
    QDateTime m_connectedAt;
    quintptr m_videoWindow = 0;
};

} // namespace tarnel
