/*
 * Keeps one process-wide repeating timer that, on each tick, stores the current time for the user
 * it was started with in the standard defaults, where the readers below find it. Starting always
 * stops any earlier timer first, and the interval is read only when a timer starts.
 */
#include "chat/QVConnectionTimer.h"

#include "chat/StanzaText.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>
#include <QTimer>

namespace tarnel::chat {

namespace {

const tarnel::Logger kQVConnectionTimerLog("QVConnectionTimer");

// The QPointer turns null once the timer is deleted, so isRunning and stopTimer never touch a
// freed timer.
QPointer<QTimer> g_timer;
int g_interval = QVConnectionTimer::kDefaultIntervalMs;

} // namespace

void QVConnectionTimer::startTimerForUser(const QString &userId)
{
    stopTimer();
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(g_interval);
    // The user id travels on the timer itself, so each tick needs no other shared state.
    timer->setProperty("user", userId);
    QObject::connect(timer, &QTimer::timeout, timer, [timer] {
        // A tick already queued when the timer was stopped writes nothing.
        if (timer->isActive())
            saveTimestamp(tarnel::chat::nowSeconds(), timer->property("user").toString());
    });
    timer->start();
    g_timer = timer;
}

void QVConnectionTimer::stopTimer()
{
    if (g_timer) {
        g_timer->stop();
        g_timer->deleteLater();
    }
    g_timer = nullptr;
}

bool QVConnectionTimer::isRunning() { return g_timer && g_timer->isActive(); }

void QVConnectionTimer::saveTimestamp(double seconds, const QString &userId)
{
    if (userId.isEmpty()) {
        kQVConnectionTimerLog.warn("trying to save timestamp for empty user!!!");
        return;
    }
    // Replaces the user's whole record with one holding only the time.
    StandardDefaults().setDictionary(userId, QVariantMap{{kAliveTimeKey, seconds}});
}

double QVConnectionTimer::timestampForUser(const QString &userId)
{
    if (userId.isEmpty()) {
        kQVConnectionTimerLog.warn("trying to save timestamp for empty user!!!");
        return tarnel::chat::nowSeconds();
    }
    if (!StandardDefaults().has(userId))
        return tarnel::chat::nowSeconds();
    const QVariantMap record = StandardDefaults().dictionary(userId);
    // A record without the key reads as an invalid variant, which converts to 0.
    return record.value(kAliveTimeKey).toDouble();
}

bool QVConnectionTimer::hasTimestampForUser(const QString &userId)
{
    return !userId.isEmpty() && StandardDefaults().dictionary(userId).contains(kAliveTimeKey);
}

// Zero or a negative value falls back to the default 1000 ms.
void QVConnectionTimer::setIntervalForTesting(int ms) { g_interval = ms > 0 ? ms : kDefaultIntervalMs; }

} // namespace tarnel::chat
