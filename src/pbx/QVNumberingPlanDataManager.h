#pragma once

#include "account/QVXUserProfile.h"
#include "foundation/net/ListReplies.h"
#include "foundation/net/QVXNetworkRequest.h"
#include "pbx/LocalClock.h"
#include "pbx/QVStatus.h"
#include "pbx/ZelvoSchedule.h"
#include "pbx/ZelvoTimeslot.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace tarnel {

class QVXGetTimeSlotAndStatusRequest;
class QVXGetMyScheduleRequest;

// Posted on the main thread (queued) with the manager as object and no user info:
extern const QString QVNumberingDataDidUpdateNotification;       // the form (slots, statuses) has loaded
extern const QString QVNumberingDataFailedToUpdateNotification;  // the form request failed
extern const QString QVTodaysScheduleDidUpdateNotification;      // today's schedule has loaded
extern const QString QVTodaysScheduleFailedToUpdateNotification; // the schedule request failed

// The signed-in user's numbering plan as the PBX reports it: the time slots and statuses of the schedule
// form, today's schedule, the status in force now, the override and the forward-all number. One per
// sign-in; the side menu and the call-forwarding sheet refresh it and read it.
//
// A full load (refreshTimeSlotsAndStatuses) is: form → QVNumberingDataDidUpdateNotification → schedule →
// QVTodaysScheduleDidUpdateNotification. The form clears today's state (schedule, override, forward number,
// status in force) at once; the schedule sets it again. A schedule-only load (refreshSchedules, after the
// forward changed) replaces the schedule, simple mode, override and forward number. A failed request posts
// its failure notification and changes nothing, so a reply the requests refuse (no JSON object, a list key
// that holds no list, an error status) leaves the previous plan in place. Nothing is retried or loaded on a
// timer. Without the numbering-plan permission a refresh only logs; without a token it does nothing.
//
// The status in force is found in today's entries at the present time of day on the manager's clock,
// to the minute, both ends included; where several entries cover now the last one wins, and where none
// does the previous status stays. An entry whose end is midnight or not after its start runs to the end of
// the day. In simple mode the walk is skipped.
//
// Each kind of load is numbered as sent: a reply that a later one of its kind overtook changes nothing (nor is it
// announced). A forward set or cleared here (forwardChangedHere) stands over every schedule asked before it,
// which describes the forward before the change, until a schedule asked after it arrives.
//
// A non-empty forward-all number is kept in the standard settings under "com.corvanta.key.forward.number"
// (written each time one is set, never removed).
//
// Main thread only.
class QVNumberingPlanDataManager : public QObject, public QVXNetworkRequestDelegate
{
    Q_OBJECT
public:
    static const QString kForwardNumberKey; // "com.corvanta.key.forward.number"

    // No manager for an absent profile.
    static std::unique_ptr<QVNumberingPlanDataManager> create(std::shared_ptr<const QVXUserProfile> userProfile,
                                                              QObject *parent = nullptr);
    explicit QVNumberingPlanDataManager(std::shared_ptr<const QVXUserProfile> userProfile, QObject *parent = nullptr);
    ~QVNumberingPlanDataManager() override;

    // Where "now" and the local day come from (by default the machine's clock and time zone).
    void setClock(const LocalClock &clock) { m_clock = clock; }
    const LocalClock &clock() const { return m_clock; }

    // Loads the form, and after it today's schedule. Returns at once.
    void refreshTimeSlotsAndStatuses();
    // Loads today's schedule alone. Returns at once.
    void refreshSchedules();

    // The profile's current network token, read each time (the forwarding sheet's requests use it too).
    QString requestToken() const;

    // Stored for the owner; the manager's own time logic never reads it.
    const QString &serverGmtOffset() const { return m_serverGmtOffset; }
    void setServerGmtOffset(const QString &offset) { m_serverGmtOffset = offset; }
    const QString &simpleModeStatusId() const { return m_simpleModeStatusId; }
    const QString &currentModeStatusId() const { return m_currentModeStatusId; }
    const QString &forwardToNumber() const { return m_forwardToNumber; }
    // Stores the number; a non-empty one is also written to the standard settings.
    void setForwardToNumber(const QString &number);
    // The PBX took a forward of all calls to `number` made here (cleared: empty). The plan shows it at once, and
    // a schedule asked before now that arrives later does not undo it.
    void forwardChangedHere(const QString &number);
    const QString &overrideId() const { return m_overrideId; }
    const QList<QVStatus> &statuses() const { return m_statuses; }
    void setStatuses(const QList<QVStatus> &statuses) { m_statuses = statuses; }
    const QList<ZelvoTimeslot> &timeSlots() const { return m_timeSlots; }
    void setTimeSlots(const QList<ZelvoTimeslot> &timeSlots) { m_timeSlots = timeSlots; }
    // Absent between a form load and its schedule, and while all calls are forwarded.
    const std::optional<QList<ZelvoSchedule>> &schedules() const { return m_schedules; }
    const QString &ownerId() const { return m_ownerId; }
    const std::shared_ptr<const QVXUserProfile> &userProfile() const { return m_profile; }

    // The status of the last entry that covers `now`; nothing when none does. (The status id itself may be
    // null: an entry without a status.)
    static std::optional<QString> statusIdInForce(const QList<ZelvoSchedule> &schedules, const ZelvoTimeString &now);

    void qvxRequestDidSuccess(QVXNetworkRequest *request) override;
    void qvxRequestDidFail(QVXNetworkRequest *request) override;

private:
    bool mayLoad(const char *operation) const;
    void formDidLoad(const QVXGetTimeSlotAndStatusRequest &request);
    void scheduleDidLoad(const QVXGetMyScheduleRequest &request, quint64 asked);
    // The number a request of ours was sent as (0 for none), forgotten once asked.
    quint64 takeNumber(QVXNetworkRequest *request);
    void post(const QString &name);

    std::shared_ptr<const QVXUserProfile> m_profile;
    LocalClock m_clock;
    QString m_serverGmtOffset;
    QString m_simpleModeStatusId;
    QString m_currentModeStatusId;
    QString m_forwardToNumber;
    QString m_overrideId;
    QList<QVStatus> m_statuses;
    QList<ZelvoTimeslot> m_timeSlots;
    std::optional<QList<ZelvoSchedule>> m_schedules;
    QString m_ownerId;
    std::shared_ptr<QVXGetTimeSlotAndStatusRequest> m_lastFormRequest;
    // The forward of all calls as set (the number) or cleared (empty) here.
    struct ForwardChange {
        QString number;
    };
    ListReplies<int, ForwardChange> m_scheduleLists;
    ListReplies<int, bool> m_formLists; // the form: nothing of it is changed here
    QHash<const QVXNetworkRequest *, quint64> m_asked; // requests on their way, by the number they were sent as
};

} // namespace tarnel
