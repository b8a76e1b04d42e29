#pragma once

#include "calling/CoreSocketWatch.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace linphone {
class Core;
}

namespace tarnel {

// When the SIP library's own timers are due, followed from what it announces, on one clock of milliseconds.
// The library tells nothing of its timers; these are the ones an idle core has:
// - the registration's refresh, at 90 % of the grant after each successful answer (its retransmissions follow
//   0.5, 1, 2, 4 s after the refresh while no answer comes);
// - a failed registration's next try, "refresher_retry_after" after the failure;
// - the keep-alives, every "keepalive_period" from the moment the timer was armed.
// The program subscribes to nothing and publishes nothing at rest: no other timer runs while no call does.
class EngineTimerSchedule
{
public:
    static constexpr qint64 kRefreshPerMille = 900;

    // The registration was answered with this grant (seconds) at `now`.
    void registered(qint64 now, int grantedSeconds);
    // The registration failed at `now`; the library tries again after retryAfterMs.
    void registrationFailed(qint64 now, qint64 retryAfterMs);
    // The registration ended or is under way by a request of ours: nothing of it is due on a timer.
    void registrationEnded();
    // The keep-alive timer was armed at `now` with this period (0 or less: none runs).
    void keepAliveArmed(qint64 now, qint64 periodMs);

    qint64 keepAlivePeriod() const { return m_keepAlivePeriod; }
    // The next moment one of the timers is due, strictly after `now`; none when none runs.
    std::optional<qint64> nextDue(qint64 now) const;
    // Whether the registration's refresh or retry is due by `now` and no answer came since: its request is out,
    // and its retransmissions are due within half a second each.
    bool requestOutstanding(qint64 now) const;

    // The grant of a registration's answer: the least of what was asked and every expiry the answer carries (its
    // Expires header, the expires of each Contact); a value that is missing or not a number is left out.
    static int grantedSeconds(int requested, const QString &expiresHeader, const QString &contactHeader);

private:
    std::optional<qint64> m_registrationDue;
    qint64 m_keepAliveAnchor = 0;
    qint64 m_keepAlivePeriod = 0;
};

// Drives a SIP core on the main thread. Every kFastIntervalMs while anything happens (a call, a registration
// under way, a request of the library's own awaiting its answer, work of the owner's in hand, and for
// kActivityHoldMs after any of the core's announcements or a request of ours). An idle core only answers what
// comes in and runs its timers: it is turned at once when one of its SIP sockets receives (a call, a notice, an
// answer: nothing waits for a turn, so a caller's INVITE is answered before SIP's 500 ms retransmission), and
// otherwise at the idle period or at the library's next timer, whichever comes first, so that no refresh,
// keep-alive or retry goes late. Each turn to idle hands the heap's freed pages back.
class CorePacer : public QObject
{
    Q_OBJECT
public:
    static constexpr int kFastIntervalMs = 20;
    static constexpr int kIdleIntervalMs = 5000;
    static constexpr int kActivityHoldMs = 3000;
    // A turn for a timer comes this long after it is due: the library runs only what has expired.
    static constexpr int kTimerMarginMs = 2;

    struct Owner {
        // After each turn, the owner's own follow-ups (it may stop the pacer there).
        std::function<void()> turned;
        // Work of the owner's in hand that needs the fast pace.
        std::function<bool()> busy;
        // Which of the process's sockets are the core's.
        std::function<CoreSocketSignature()> sockets;
        // Runs each of the core's iterations (which alone read its sockets) as the owner needs it run: inside
        // its door. None: the iteration runs as it is.
        std::function<void(const std::function<void()> &iterate)> iterate;
    };

    explicit CorePacer(QObject *parent = nullptr);
    ~CorePacer() override;

    // Starts turning the core (fast at first). The pacer follows the core's announcements from here on.
    void start(std::shared_ptr<linphone::Core> core, Owner owner);
    // Stops turning and forgets the core; safe to call twice.
    void stop();
    // Back to the fast period at once, and for the activity hold from now.
    void noteActivity();
    // The library armed its keep-alive timer anew (its transports were made again): it is armed once more here,
    // where the moment is known.
    void rearmKeepAlive();

    bool isTurning() const { return m_timer.isActive(); }
    int interval() const { return m_timer.interval(); }
    quint64 turnCount() const { return m_iterations; }
    quint64 socketWakeCount() const { return m_socketWakes; }
    std::vector<int> watchedSockets() const { return m_socketWatch.watched(); }

    void setFastInterval(int ms);
    void setIdleInterval(int ms, int activityHoldMs);

private:
    class Listener;
    void turn();
    void iterateCore(const std::shared_ptr<linphone::Core> &core);
    void updatePace();
    void setPace(int ms, Qt::TimerType type);
    void watchSockets();
    // A registration's state announced, with its grant for an Ok (seconds).
    void registrationAnswered(int state, int grantedSeconds);
    // Milliseconds on the clock the schedule uses.
    qint64 now() const { return m_clock.elapsed(); }

    std::shared_ptr<linphone::Core> m_core;
    std::shared_ptr<Listener> m_listener;
    Owner m_owner;
    QTimer m_timer;
    CoreSocketWatch m_socketWatch;
    QElapsedTimer m_clock;
    EngineTimerSchedule m_schedule;
    int m_fastIntervalMs = kFastIntervalMs;
    int m_idleIntervalMs = kIdleIntervalMs;
    int m_activityHoldMs = kActivityHoldMs;
    QDeadlineTimer m_activity;
    bool m_idle = false;
    bool m_rearmKeepAlive = false;
    quint64 m_iterations = 0;
    quint64 m_socketWakes = 0;
    QElapsedTimer m_lastSocketWake;
};

} // namespace tarnel
