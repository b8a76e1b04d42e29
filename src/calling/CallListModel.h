#pragma once

#include "calling/CallModel.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>

#include <memory>
#include <vector>

namespace linphone {
class Core;
}

namespace tarnel {

class QVKCallCenter;

// The call center's list of calls as an item model for the call screens: one row per listed call, in the
// call center's order, each row's CallModel made once per SIP call and kept while the call is listed (the
// wrapper the call center makes anew after a merge attempt does not make a new row). It follows
// "QVKCallCenterDidUpdateCalls" with the exact row changes: a call that left is removed, a new call inserted
// where the list has it, a call that changed place moved; a row's properties announce dataChanged with the
// roles they feed. The user's actions on a row go to its CallModel, and through it to the engine.
//
// The core drops a call from its list when it ends (End): its row goes then, after the model announced that
// state. The model itself stays until it announced Released and is then deleted (deleteLater), so a screen
// holding it sees the whole ending. Main thread only.
class CallListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
    Q_PROPERTY(tarnel::CallModel *currentCall READ currentCall NOTIFY currentCallChanged)

public:
    enum Role {
        CallRole = Qt::UserRole + 1, // the CallModel (QObject *)
        StateRole,                   // CallModel::State
        DirectionRole,               // CallModel::Direction
        RemoteNameRole,              // also Qt::DisplayRole
        RemoteUserRole,
        RemoteAddressRole,
        OnHoldRole,
        VideoActiveRole,
        MicrophoneMutedRole,
        IsCurrentRole, // the call center's current call
        DurationRole,  // whole seconds, read on demand
    };
    Q_ENUM(Role)

    explicit CallListModel(QVKCallCenter *center, QObject *parent = nullptr);
    ~CallListModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    Q_INVOKABLE tarnel::CallModel *callAt(int row) const;
    Q_INVOKABLE int rowOf(const tarnel::CallModel *call) const;
    // The row of the call center's current call; null when there is none or it is not listed.
    tarnel::CallModel *currentCall() const;
    // The call the engine itself holds as current (the one the headset's buttons act on); null when none is
    // listed as such.
    tarnel::CallModel *engineCurrentCall() const;
    // How many calls the engine holds (a conference's own call included).
    int engineCallCount() const;

    // The actions of a row (false for a row that does not exist or a state the action does not apply to).
    Q_INVOKABLE bool answer(int row);
    Q_INVOKABLE bool answerWithVideo(int row);
    Q_INVOKABLE bool decline(int row);
    Q_INVOKABLE bool hangUp(int row);
    Q_INVOKABLE bool hold(int row);
    Q_INVOKABLE bool resume(int row);
    Q_INVOKABLE bool setMicrophoneMuted(int row, bool muted);
    Q_INVOKABLE bool sendDtmf(int row, const QString &keys);
    Q_INVOKABLE bool transfer(int row, const QString &to);
    // The native window the SIP core draws the camera preview in (a WId); 0 = none.
    void setPreviewWindow(quintptr window);
    // The native window the SIP core draws the other side's video in, whichever call is shown (a WId); 0 = none.
    void setVideoWindow(quintptr window);
    // Lets the core capture and show video (the in-call screen turns both on when it shows).
    void enableVideo();

    // Makes the call the call center's current one (null: none) and announces it.
    void setCurrentCall(tarnel::CallModel *call);
    // Makes the conference's own call the current one (when it has one) and announces it.
    void makeConferenceCurrent();
    // The two legs of an attended transfer (null when none is under way). The call handed over may be the
    // conference's own call, which is no row: it is read through a model of its own then.
    tarnel::CallModel *transferFromCall() const;
    tarnel::CallModel *consultingCall() const;
    // An ended call leaves the attended transfer and stops being the current call.
    void forgetEnded(tarnel::CallModel *call);
    // Hands the call being transferred over to the consultation call; the engine refusing, the other party
    // refusing the referral, or its call to the target failing is announced by transferFailed.
    Q_INVOKABLE void transferConsultingCall();

    // The core's microphone, for every call at once: muted when the core's microphone is off.
    bool microphoneMuted() const;
    void setMicrophoneMuted(bool muted);
    // Plays a key's tone on this side only (the keypad's echo of what it sent).
    void playDtmfTone(QChar key, int milliseconds);

    // Places a call to a number or user of the account's own domain (the engine builds the address); true when
    // the engine made a call.
    bool placeCall(const QString &to, const QString &displayName, bool video);
    // The user part of the callee of the engine's last outgoing call; empty when there is none.
    QString lastDialledUser() const;
    // Whether the engine holds a current call, listed or not.
    bool engineHasCurrentCall() const;
    // A listed call rings (either way) or connects: the engine places no new call meanwhile.
    bool callBeingSetUp() const;
    // Ends every call of the engine; false when the engine refused (or there is none).
    bool terminateAllCalls();

    // The conference the PBX mixes (merged calls). The calls in it leave the rows.
    bool hasServerConference() const;
    int conferenceParticipantCount() const;
    // The participants' names by the naming rule, in the conference's order.
    QStringList conferenceParticipantNames() const;
    // When the conference call started streaming; invalid before.
    QDateTime conferenceStartTime() const;
    // Whether the call center's current call is the conference's own call.
    bool currentCallIsConferenceCall() const;
    // Whether the PBX bridged the merged calls: the conference's own call streamed as the conference.
    bool conferenceConfirmed() const { return conferenceStartTime().isValid(); }
    // Holds the conference when it runs, resumes it when held (see conferenceOnHold).
    void toggleConferenceHold();
    // The conference's sound on this side goes through its own call once the PBX bridged it; before, through
    // the merged calls still live, less the host call the merge keeps on hold for the PBX. Hold, the camera and
    // the keys act on those calls. Held: every one of them is held, or its hold waits to go out (none while there
    // is no conference).
    bool conferenceOnHold() const;
    // Holds or resumes them; false when there is nothing to act on or the engine refused one.
    bool setConferenceHold(bool on);
    // Sends the key to each of them; false when none took it.
    bool sendConferenceDtmf(QChar key);
    // The camera of each of them; on, video is asked of a call that runs without it.
    void setConferenceCameraOn(bool on);
    bool conferenceCameraOn() const;
    // Video both ways on one of them.
    bool conferenceVideoActive() const;
    // Ends every call of the conference (its own call, and the merged calls the PBX has not taken) and forgets
    // the conference at once; a call the engine would not end is listed again.
    void hangUpConference();
    // Merges the row's call: into the conference when there is one, else with the current call into a new
    // conference the PBX mixes (the merge INFOs go out at once). False when there is nothing to merge with.
    Q_INVOKABLE bool merge(int row);

    // Refers the call center's current call to the number (nothing without one). The library refusing, the
    // other side refusing the referral, or its call to the number failing is announced by transferFailed.
    void blindTransferCurrentCall(const QString &to);
    // Starts the consultation call of an attended transfer, with video when the engine's current call has it;
    // the current call becomes the one to transfer.
    void startConsultingCall(const QString &to);

    // Brings the rows in line with the call center's list (the model does so on each of its announcements).
    void sync();

signals:
    void countChanged();
    void currentCallChanged(tarnel::CallModel *call);
    // A listed call changed state (its row is still there when it announces End).
    void callStateChanged(tarnel::CallModel *call, tarnel::CallModel::State state);
    // The conference started, ended, or its calls changed (also each state change of one of its calls).
    void conferenceChanged();
    // A transfer (blind, or attended to the consultation's party `to`) did not happen: the call stays with us.
    void transferFailed(const QString &to);
    // The conference's own call started streaming (bridged, or resumed): it is the call the user is on now.
    void conferenceStartedStreaming();
    // A hold the user asked for did not happen (the engine refused it, or could not send it in time).
    void holdRefused();
    // A hold found its call gone at the other side, and the call was ended.
    void holdLostCall();

private:
    CallModel *rowFor(const std::shared_ptr<linphone::Call> &call) const;
    std::shared_ptr<linphone::Core> core() const;
    void syncOnce();
    void watch(CallModel *call);
    void retire(CallModel *call);
    void rowChanged(CallModel *call, const QList<int> &roles);
    // Forgets a conference none of whose calls is alive any more; true when it did.
    bool dropEndedConference();
    std::vector<std::shared_ptr<linphone::Call>> conferenceMediaCalls() const;
    void watchTransfer(const std::shared_ptr<linphone::Call> &call, const QString &to);

    QPointer<QVKCallCenter> m_center;
    QList<CallModel *> m_rows;
    QPointer<CallModel> m_current;
    bool m_syncing = false;
    bool m_syncAgain = false;
    // A conference existed at the last sync.
    bool m_hadConference = false;
    // The conference's own call as it streamed at the last sync (none when it did not stream).
    const void *m_streamingConference = nullptr;
    // The model of the call handed over by an attended transfer when that call is no row.
    mutable QPointer<CallModel> m_unlistedTransferFrom;
};

} // namespace tarnel
