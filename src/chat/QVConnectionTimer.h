#pragma once

#include <QString>

namespace tarnel::chat {

// The time the chat connection was last known to be alive, per user: while running, a one-second timer on
// the main thread stores the current time for the user it was started for, in the standard defaults under
// the user id itself ({"com.corvanta.zwyn.key.connection.alive.time": seconds since 1970}). The unread
// synchronisation fetches what was missed from that time on. One timer for the whole process.
class QVConnectionTimer
{
public:
    static inline const QString kAliveTimeKey = QStringLiteral("com.corvanta.zwyn.key.connection.alive.time");
    static constexpr int kDefaultIntervalMs = 1000;

    QVConnectionTimer() = delete;

    // Stops a running timer, then starts one for this user. Main thread only.
    static void startTimerForUser(const QString &userId);
    static void stopTimer();
    static bool isRunning();

    static void saveTimestamp(double seconds, const QString &userId);
    // The stored time; the current time when nothing is stored for the user; 0 when the stored record has
    // no time in it.
    static double timestampForUser(const QString &userId);
    static double latestTimestampForUser(const QString &userId) { return timestampForUser(userId); }
    static bool hasTimestampForUser(const QString &userId);

    // Tests shorten the tick; takes effect at the next start.
    static void setIntervalForTesting(int ms);
};

} // namespace tarnel::chat
