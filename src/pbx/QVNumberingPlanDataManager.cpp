/*
 * Keeps the numbering plan loaded by two chained requests. A form reply clears today's state,
 * announces itself and then asks for the schedule; the schedule reply fills today's state back in.
 * Each request is numbered by its kind's ListReplies when sent and remembered in m_asked, so the
 * delegate callbacks can drop replies that a later request of the same kind overtook. A forward
 * changed here is laid over every schedule that arrives until a newer schedule takes over.
 */
#include "pbx/QVNumberingPlanDataManager.h"

#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "pbx/QVXGetMyScheduleRequest.h"
#include "pbx/QVXGetTimeSlotAndStatusRequest.h"

namespace tarnel {
namespace {

const Logger kQVNumberingPlanDataManagerLog("QVNumberingPlanDataManager");

} // namespace

const QString QVNumberingDataDidUpdateNotification = QStringLiteral("QVNumberingDataDidUpdateNotification");
const QString QVNumberingDataFailedToUpdateNotification = QStringLiteral("QVNumberingDataFailedToUpdateNotification");
const QString QVTodaysScheduleDidUpdateNotification = QStringLiteral("QVTodaysScheduleDidUpdateNotification");
const QString QVTodaysScheduleFailedToUpdateNotification = QStringLiteral("QVTodaysScheduleFailedToUpdateNotification");

const QString QVNumberingPlanDataManager::kForwardNumberKey = QStringLiteral("com.corvanta.key.forward.number");

std::unique_ptr<QVNumberingPlanDataManager>
QVNumberingPlanDataManager::create(std::shared_ptr<const QVXUserProfile> userProfile, QObject *parent)
{
    // An empty pointer gives no manager. The constructor still accepts one, and then every refresh
    // stops at mayLoad.
    if (!userProfile)
        return nullptr;
    return std::make_unique<QVNumberingPlanDataManager>(std::move(userProfile), parent);
}

QVNumberingPlanDataManager::QVNumberingPlanDataManager(std::shared_ptr<const QVXUserProfile> userProfile,
                                                       QObject *parent)
    : QObject(parent), m_profile(std::move(userProfile))
{}

QVNumberingPlanDataManager::~QVNumberingPlanDataManager() = default;

QString QVNumberingPlanDataManager::requestToken() const { return m_profile ? m_profile->networkToken() : QString(); }

bool QVNumberingPlanDataManager::mayLoad(const char *operation) const
{
    if (m_profile && m_profile->allowNumberingPlan())
        return true;
    kQVNumberingPlanDataManagerLog.info("{} - !self.userProfile.allowNumberingPlan", operation);
    return false;
}

void QVNumberingPlanDataManager::refreshTimeSlotsAndStatuses()
{
    if (!mayLoad("-[QVNumberingPlanDataManager refreshTimeSlotsAndStatuses]"))
        return;
    auto request = QVXNetworkTokenRequest::create<QVXGetTimeSlotAndStatusRequest>(requestToken());
    // When create gives no request, this returns before ask(), so no number is taken for a reply
    // that will never come.
    if (!request)
        return;
    // The latest form request is held here; replacing it drops this manager's hold on the earlier
    // one.
    m_lastFormRequest = request;
    // The number is recorded before start(), so a reply delivered during start still finds it in
    // m_asked.
    m_asked.insert(request.get(), m_formLists.ask());
    request->setDelegate(this);
    request->start();
}

void QVNumberingPlanDataManager::refreshSchedules()
{
    if (!mayLoad("-[QVNumberingPlanDataManager refreshSchedules]"))
        return;
    // The schedule request is given this manager's clock, the same one the status walk uses.
    auto request = QVXNetworkTokenRequest::create<QVXGetMyScheduleRequest>(requestToken(), m_clock);
    if (!request)
        return;
    m_asked.insert(request.get(), m_scheduleLists.ask());
    request->setDelegate(this);
    request->start();
}

void QVNumberingPlanDataManager::setForwardToNumber(const QString &number)
{
    // The field is always set, even to empty. Only a non-empty number reaches the settings, so
    // clearing never erases the stored one.
    m_forwardToNumber = number;
    if (number.isEmpty())
        return;
    UserDefaults &defaults = StandardDefaults();
    defaults.setString(kForwardNumberKey, number);
    defaults.synchronize();
}

void QVNumberingPlanDataManager::forwardChangedHere(const QString &number)
{
    // The change is recorded with the schedule lists, so scheduleDidLoad lays it over any schedule
    // asked before this call.
    m_scheduleLists.changedHere(0).number = number;
    setForwardToNumber(number);
    if (number.isEmpty())
        m_overrideId.clear(); // the override was the forward's
}

quint64 QVNumberingPlanDataManager::takeNumber(QVXNetworkRequest *request)
{
    // take removes the entry, so each request's number is read once. An unknown request gives 0,
    // the QHash default.
    return m_asked.take(request);
}

std::optional<QString> QVNumberingPlanDataManager::statusIdInForce(const QList<ZelvoSchedule> &schedules,
                                                                   const ZelvoTimeString &now)
{
    std::optional<QString> inForce;
    for (const ZelvoSchedule &entry : schedules) {
        // Later entries overwrite earlier ones. With 09:00–17:00 (status 3) and 12:00–13:00
        // (status 5), the result at 12:30 is 5; at 18:00 it is nothing.
        if (entry.coversTimeOfDay(now))
            inForce = entry.statusId();
    }
    return inForce;
}

void QVNumberingPlanDataManager::formDidLoad(const QVXGetTimeSlotAndStatusRequest &request)
{
    // The form's lists replace the old ones wholesale; the owner id comes from the same reply.
    m_timeSlots = request.resultTimeSlots();
    m_statuses = request.resultStatuses();
    m_ownerId = request.ownerId();

    // Today's state belongs to the schedule, which follows.
    m_schedules.reset();
    m_overrideId = QString();
    setForwardToNumber(QString());
    m_currentModeStatusId = QString();
    // A forward changed here is applied again right after the clear, so it still shows before the
    // schedule arrives.
    if (const ForwardChange *change = m_scheduleLists.change(0))
        setForwardToNumber(change->number); // not known to the schedule that follows if asked before the change

    // Posted before the schedule is asked, so observers of the form see today's state already
    // cleared.
    post(QVNumberingDataDidUpdateNotification);
    refreshSchedules();
}

void QVNumberingPlanDataManager::scheduleDidLoad(const QVXGetMyScheduleRequest &request, quint64 asked)
{
    if (!m_scheduleLists.take(asked))
        return; // a schedule asked after this one has been shown
    // From here on this is the newest schedule, and its fields replace the stored ones even when
    // they are empty.
    m_schedules = request.resultSchedule();
    m_simpleModeStatusId = request.simpleModeStatusId();
    m_overrideId = request.overrideId();
    setForwardToNumber(request.forwardToNumber());
    // A forward changed here since this schedule was asked is newer than what it says.
    if (const ForwardChange *change = m_scheduleLists.change(0)) {
        setForwardToNumber(change->number);
        // Clearing the forward here also drops the override the reply reported, as
        // forwardChangedHere does.
        if (change->number.isEmpty())
            m_overrideId.clear();
    }

    // In simple mode the status in force is not recomputed, so it keeps its previous value (empty
    // after a form load).
    if (m_simpleModeStatusId.isEmpty()) {
        const ZelvoTimeString now(m_clock.now());
        // An absent schedule is walked as an empty list and finds nothing, so the current status
        // stays as it was.
        if (std::optional<QString> inForce = statusIdInForce(m_schedules.value_or(QList<ZelvoSchedule>()), now))
            m_currentModeStatusId = *inForce;
    }

    post(QVTodaysScheduleDidUpdateNotification);
}

void QVNumberingPlanDataManager::qvxRequestDidSuccess(QVXNetworkRequest *request)
{
    // The number is taken before the type check, so the entry of every request this manager
    // delegates for is removed.
    const quint64 asked = takeNumber(request);
    if (auto *form = dynamic_cast<QVXGetTimeSlotAndStatusRequest *>(request)) {
        // An overtaken form reply is dropped without a word: nothing is cleared or posted, and no
        // schedule is asked.
        if (m_formLists.take(asked))
            formDidLoad(*form);
    } else if (auto *schedule = dynamic_cast<QVXGetMyScheduleRequest *>(request)) {
        // scheduleDidLoad checks for overtaken schedules itself and then applies forward changes
        // made here.
        scheduleDidLoad(*schedule, asked);
    }
}

void QVNumberingPlanDataManager::qvxRequestDidFail(QVXNetworkRequest *request)
{
    // A failure is posted even for an overtaken request, and the stored plan is left untouched.
    takeNumber(request);
    if (dynamic_cast<QVXGetTimeSlotAndStatusRequest *>(request))
        post(QVNumberingDataFailedToUpdateNotification);
    else if (dynamic_cast<QVXGetMyScheduleRequest *>(request))
        post(QVTodaysScheduleFailedToUpdateNotification);
}

void QVNumberingPlanDataManager::post(const QString &name)
{
    // The manager itself is the notification's object.
    NotificationCenter::defaultCenter().postNotificationNameOnMainThread(name, QVariant::fromValue(this));
}

} // namespace tarnel
