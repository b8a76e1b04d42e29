#pragma once

#include "calling/CallListModel.h"
#include "ui/calls/InCallPaneContext.h"
#include "ui/calls/InCallScreenLogic.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QListView;
class QPushButton;

namespace tarnel {

class CallListModel;

// The call list's rules without a window: which rows offer merging, what the row actions do, and the running
// times' 1 s tick, which runs only while the pane is shown. Main thread only.
class CallListPaneLogic : public QObject
{
    Q_OBJECT
public:
    struct Sources {
        QPointer<CallListModel> calls;
        // The PBX's version as the account record has it ("" when unknown).
        std::function<QString()> serverVersion;
        std::unique_ptr<CallScreenTimer> tick; // a repeating QtCallScreenTimer when none is given
    };
    explicit CallListPaneLogic(Sources sources, QObject *parent = nullptr);
    ~CallListPaneLogic() override;

    // The PBX merges calls from version 5.1 on, compared number by number ("5.10" is later than "5.1").
    static bool serverAllowsMerge(const QString &version);
    // Whole seconds as "H:MM:SS".
    static QString durationText(qint64 seconds);
    // What a screen reader says of a call's row, in the order it is drawn: the name, "current call" for the
    // current one (drawn bold), the running time, and "on hold" for a held call.
    static QString rowAccessibleText(const QString &name, bool current, qint64 seconds, bool held);

    // A call that only rings offers neither: the engine holds and merges only a call that runs. Its Hang Up
    // declines it.
    bool holdEnabled(int row) const;
    bool mergeVisible(int row) const;
    // The conference's tool row: shown while there is a conference.
    bool conferenceShown() const;
    QString conferenceParticipantCount() const;
    QString conferenceDuration() const { return m_conferenceDuration; }
    bool tickRunning() const { return m_tick->isActive(); }

    void setShown(bool shown);
    // Ticks now and from now on in step with another running time (the in-call screen's), so the two never
    // show different seconds; nothing while the pane is hidden.
    void tickWith();
    // The row buttons' actions, on the call they were drawn (and pressed) for: nothing when it has ended or is
    // no longer listed. Hold holds (`on`) or resumes as its caption said, whatever the call became meanwhile.
    void setHeld(CallModel *call, bool on);
    void hangUp(CallModel *call);
    bool merge(CallModel *call);
    // A double click: a held call is resumed; nothing else.
    void activate(int row);
    void holdConference();
    void hangUpConference();

signals:
    // The running times moved on (each second while shown).
    void ticked();

private:
    void updateTimes();

    Sources m_sources;
    std::unique_ptr<CallScreenTimer> m_tick;
    QString m_conferenceDuration;
};

// The calls as the in-call window lists them, each row with what it says to a screen reader.
class CallListRows : public CallListModel
{
    Q_OBJECT
public:
    using CallListModel::CallListModel;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
};

// The in-call window's left pane: the calls (name, running time, held or current), hold, hang-up and merge of
// the selected call, a double click resumes a held call; while the PBX mixes a conference, its participants
// and a tool row (count, running time, hold, hang-up).
class QVKCallListTableViewController : public QWidget
{
    Q_OBJECT
public:
    explicit QVKCallListTableViewController(QWidget *parent = nullptr);
    ~QVKCallListTableViewController() override;

    // The calls it lists, and the server version the merge asks for from the session's profile.
    void setContext(const InCallPaneContext &context);
    // The same from its parts, with the running times' tick (tests give one they fire by hand).
    void setSources(CallListModel *calls, std::function<QString()> serverVersion,
                    std::unique_ptr<CallScreenTimer> tick = nullptr);
    CallListPaneLogic *logic() const { return m_logic.get(); }
    QListView *outlineView() const { return m_list; }
    QPushButton *holdButton() const { return m_hold; }
    QPushButton *hangUpButton() const { return m_hangUp; }
    QPushButton *mergeButton() const { return m_merge; }
    QWidget *conferenceToolRow() const { return m_conference; }
    QLabel *participantCountLabel() const { return m_participants; }
    QLabel *participantNamesLabel() const { return m_participantNames; }
    // The row the row buttons act on: the one the user chose (shown chosen), else the only one unless the call
    // the user chose went since (the buttons then wait for a new choice); -1 for none.
    int selectedRow() const;
    // The call the row buttons are drawn for (the selected row's); none when they act on nothing.
    CallModel *drawnCall() const { return m_drawnCall; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void render();

    // The call the buttons act on, as last drawn.
    CallModel *boundCall(QPushButton *button) const;

    std::unique_ptr<CallListPaneLogic> m_logic;
    QPointer<CallListModel> m_calls;
    QPointer<CallModel> m_drawnCall;
    // The call the user chose went (its row with it) and no other has been chosen since: the only call left is
    // not the one the user chose, and the buttons do not fall back on it.
    bool m_choiceWent = false;
    // The call of the row the user chose last (m_chose: a choice stands, its call may be gone).
    QPointer<CallModel> m_chosenCall;
    bool m_chose = false;
    QListView *m_list = nullptr;
    QPushButton *m_hold = nullptr;
    QPushButton *m_hangUp = nullptr;
    QPushButton *m_merge = nullptr;
    QWidget *m_conference = nullptr;
    QLabel *m_participants = nullptr;
    QLabel *m_participantNames = nullptr;
    QLabel *m_conferenceTime = nullptr;
    QPushButton *m_conferenceHold = nullptr;
    QPushButton *m_conferenceHangUp = nullptr;
};

} // namespace tarnel
