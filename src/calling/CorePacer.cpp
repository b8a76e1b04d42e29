#include "calling/CorePacer.h"

#include "calling/HeapRelease.h"

#include <QRegularExpression>
#include <QThreadPool>

#include <linphone++/linphone.hh>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

namespace tarnel {
namespace {

std::atomic<quint64> gFreedHeapReleases{0};

// The library's default when its configuration sets none.
constexpr int kLibraryRetryAfterMs = 60000;

} // namespace

void releaseFreedHeap()
{
    ++gFreedHeapReleases;
    // The trim takes each arena's lock in turn (a few milliseconds in all): not on the main thread.
    QThreadPool::globalInstance()->start([] { malloc_trim(0); });
}

quint64 freedHeapReleases() { return gFreedHeapReleases.load(); }

// ---- EngineTimerSchedule

void EngineTimerSchedule::registered(qint64 now, int grantedSeconds)
{
    if (grantedSeconds <= 0) {
        m_registrationDue.reset();
        return;
    }
    m_registrationDue = now + qint64(grantedSeconds) * kRefreshPerMille;
}

void EngineTimerSchedule::registrationFailed(qint64 now, qint64 retryAfterMs)
{
    m_registrationDue = now + std::max<qint64>(retryAfterMs, 0);
}

void EngineTimerSchedule::registrationEnded() { m_registrationDue.reset(); }

void EngineTimerSchedule::keepAliveArmed(qint64 now, qint64 periodMs)
{
    m_keepAliveAnchor = now;
    m_keepAlivePeriod = std::max<qint64>(periodMs, 0);
}

std::optional<qint64> EngineTimerSchedule::nextDue(qint64 now) const
{
    std::optional<qint64> due;
    if (m_registrationDue && *m_registrationDue > now)
        due = m_registrationDue;
    if (m_keepAlivePeriod > 0) {
        const qint64 periods = now < m_keepAliveAnchor ? 0 : (now - m_keepAliveAnchor) / m_keepAlivePeriod + 1;
        const qint64 keepAlive = m_keepAliveAnchor + periods * m_keepAlivePeriod;
        due = due ? std::min(*due, keepAlive) : keepAlive;
    }
    return due;
}

bool EngineTimerSchedule::requestOutstanding(qint64 now) const
{
    return m_registrationDue && *m_registrationDue <= now;
}

int EngineTimerSchedule::grantedSeconds(int requested, const QString &expiresHeader, const QString &contactHeader)
{
    int granted = requested > 0 ? requested : std::numeric_limits<int>::max();
    bool ok = false;
    const int header = expiresHeader.trimmed().toInt(&ok);
    if (ok && header >= 0)
        granted = std::min(granted, header);
    static const QRegularExpression contactExpires(QStringLiteral(";\\s*expires\\s*=\\s*(\\d+)"),
                                                   QRegularExpression::CaseInsensitiveOption);
    for (auto it = contactExpires.globalMatch(contactHeader); it.hasNext();) {
        const int value = it.next().captured(1).toInt(&ok);
        if (ok)
            granted = std::min(granted, value);
    }
    return granted == std::numeric_limits<int>::max() ? 0 : granted;
}

// ---- CorePacer

// Any announcement of the core (a call's or a registration's state, a notification, a message) keeps the pace
// fast for a while: more is likely to follow. A registration's answer also says when its refresh is due.
class CorePacer::Listener : public linphone::CoreListener
{
public:
    explicit Listener(CorePacer *pacer) : m_pacer(pacer) {}
    void onCallStateChanged(const std::shared_ptr<linphone::Core> &, const std::shared_ptr<linphone::Call> &,
                            linphone::Call::State, const std::string &) override
    {
        m_pacer->noteActivity();
    }
    void onAccountRegistrationStateChanged(const std::shared_ptr<linphone::Core> &,
                                           const std::shared_ptr<linphone::Account> &account,
                                           linphone::RegistrationState state, const std::string &) override
    {
        m_pacer->noteActivity();
        int grant = 0;
        if (state == linphone::RegistrationState::Ok && account) {
            const auto params = account->getParams();
            grant = EngineTimerSchedule::grantedSeconds(params ? params->getExpires() : 0,
                                                        QString::fromStdString(account->getCustomHeader("Expires")),
                                                        QString::fromStdString(account->getCustomHeader("Contact")));
        }
        m_pacer->registrationAnswered(int(state), grant);
    }
    void onNotifyReceived(const std::shared_ptr<linphone::Core> &, const std::shared_ptr<linphone::Event> &,
                          const std::string &, const std::shared_ptr<const linphone::Content> &) override
    {
        m_pacer->noteActivity();
    }
    void onInfoReceived(const std::shared_ptr<linphone::Core> &, const std::shared_ptr<linphone::Call> &,
                        const std::shared_ptr<const linphone::InfoMessage> &) override
    {
        m_pacer->noteActivity();
    }

private:
    CorePacer *m_pacer;
};

CorePacer::CorePacer(QObject *parent) : QObject(parent)
{
    m_clock.start();
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(m_fastIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (m_core)
            turn();
    });
    connect(&m_socketWatch, &CoreSocketWatch::inputArrived, this, [this] {
        if (!m_core || !m_timer.isActive())
            return;
        ++m_socketWakes;
        // Input coming faster than the fast pace (a burst, or a socket the library leaves unread) is taken at
        // the fast pace, unwatched, rather than by a wake per pass of the loop.
        if (m_lastSocketWake.isValid() && m_lastSocketWake.elapsed() < m_fastIntervalMs)
            noteActivity();
        m_lastSocketWake.start();
        turn();
    });
}

CorePacer::~CorePacer() { stop(); }

void CorePacer::start(std::shared_ptr<linphone::Core> core, Owner owner)
{
    stop();
    if (!core)
        return;
    m_core = std::move(core);
    m_owner = std::move(owner);
    m_schedule = EngineTimerSchedule();
    m_listener = std::make_shared<Listener>(this);
    m_core->addListener(m_listener);
    m_rearmKeepAlive = true;
    noteActivity();
    m_timer.start();
}

void CorePacer::stop()
{
    m_timer.stop();
    m_socketWatch.clear();
    m_idle = false;
    if (m_core && m_listener)
        m_core->removeListener(m_listener);
    m_listener.reset();
    m_core.reset();
    m_owner = Owner();
}

void CorePacer::setFastInterval(int ms)
{
    m_fastIntervalMs = ms;
    noteActivity();
}

void CorePacer::setIdleInterval(int ms, int activityHoldMs)
{
    m_idleIntervalMs = ms;
    m_activityHoldMs = activityHoldMs;
    m_activity = QDeadlineTimer(0);
    updatePace();
}

void CorePacer::noteActivity()
{
    m_activity = QDeadlineTimer(m_activityHoldMs);
    m_idle = false;
    m_socketWatch.clear();
    setPace(m_fastIntervalMs, Qt::PreciseTimer); // restarts an active timer: the next turn comes soon
}

void CorePacer::rearmKeepAlive() { m_rearmKeepAlive = true; }

void CorePacer::registrationAnswered(int state, int grantedSeconds)
{
    switch (linphone::RegistrationState(state)) {
    case linphone::RegistrationState::Ok:
        m_schedule.registered(now(), grantedSeconds);
        // The REGISTER and its answer just kept the way through any NAT open: the keep-alives count from here,
        // and the moment they are due is then known.
        m_rearmKeepAlive = true;
        break;
    case linphone::RegistrationState::Failed: {
        const int retryAfter =
            m_core ? m_core->getConfig()->getInt("sip", "refresher_retry_after", kLibraryRetryAfterMs)
                   : kLibraryRetryAfterMs;
        m_schedule.registrationFailed(now(), retryAfter);
        break;
    }
    default: m_schedule.registrationEnded(); break;
    }
}

void CorePacer::setPace(int ms, Qt::TimerType type)
{
    if (m_timer.interval() == ms && m_timer.timerType() == type)
        return;
    m_timer.setTimerType(type);
    if (m_timer.isActive())
        m_timer.start(ms);
    else
        m_timer.setInterval(ms);
}

void CorePacer::turn()
{
    // A listener may stop the engine inside a turn: the core lives until the turn is over.
    const std::shared_ptr<linphone::Core> core = m_core;
    const bool idle = m_idle;
    iterateCore(core);
    // At the idle pace the next turn is seconds away: a second turn now runs what the first one's timers and
    // input left to the library's next pass (its deferred tasks), so that none of it waits that long.
    if (idle && m_core)
        iterateCore(core);
    if (m_core && m_rearmKeepAlive) {
        m_rearmKeepAlive = false;
        // Arming it anew (off, then on) starts its period now; the library keeps no other handle on it.
        if (core->keepAliveEnabled()) {
            core->enableKeepAlive(false);
            core->enableKeepAlive(true);
            m_schedule.keepAliveArmed(now(), core->getConfig()->getInt("sip", "keepalive_period", 10000));
        } else {
            m_schedule.keepAliveArmed(now(), 0);
        }
    }
    if (m_core && m_owner.turned) {
        // The owner may stop the pacer from there, which drops the function it runs.
        const std::function<void()> turned = m_owner.turned;
        turned();
    }
    if (m_core)
        updatePace();
}

void CorePacer::iterateCore(const std::shared_ptr<linphone::Core> &core)
{
    ++m_iterations;
    if (!m_owner.iterate) {
        core->iterate();
        return;
    }
    // The owner may stop the pacer from inside, which drops the function it runs.
    const auto iterate = m_owner.iterate;
    iterate([&core] { core->iterate(); });
}

void CorePacer::updatePace()
{
    if (!m_core)
        return;
    const qint64 at = now();
    // Keep-alives switched off or on from outside: off, none is due; on again, they are armed at the next turn.
    if (!m_core->keepAliveEnabled())
        m_schedule.keepAliveArmed(at, 0);
    else if (m_schedule.keepAlivePeriod() == 0)
        m_rearmKeepAlive = true;
    bool busy = !m_activity.hasExpired() || m_core->getCallsNb() > 0 || m_schedule.requestOutstanding(at)
        || (m_owner.busy && m_owner.busy());
    if (!busy) {
        const auto account = m_core->getDefaultAccount();
        busy = account && account->getState() == linphone::RegistrationState::Progress;
    }
    if (busy || m_rearmKeepAlive) {
        m_idle = false;
        m_socketWatch.clear();
        setPace(m_fastIntervalMs, Qt::PreciseTimer);
        return;
    }
    // Looked for after every idle turn: the library opens and closes its sockets only inside a turn or a
    // request of ours (which makes the pace fast).
    watchSockets();
    const std::optional<qint64> due = m_schedule.nextDue(at);
    if (due && *due - at + kTimerMarginMs < m_idleIntervalMs) {
        setPace(int(*due - at) + kTimerMarginMs, Qt::PreciseTimer);
    } else {
        // The idle turn may come a little early or late, with the other timers of the loop that are due about
        // then; the library's own timers are further away than the lateness of such a timer.
        const bool coarse = !due || *due - at > qint64(m_idleIntervalMs) * 21 / 20 + kTimerMarginMs;
        setPace(m_idleIntervalMs, coarse ? Qt::CoarseTimer : Qt::PreciseTimer);
    }
    if (!std::exchange(m_idle, true))
        releaseFreedHeap();
}

void CorePacer::watchSockets()
{
    m_socketWatch.watch(m_owner.sockets ? m_owner.sockets().findSockets() : std::vector<int>());
}

} // namespace tarnel
