/*
 * Cuts sockets whose deadline has passed, from one detached background thread that the first arm()
 * starts. arm() keeps a duplicate descriptor under a fresh token in a map guarded by one mutex and
 * wakes the thread. The thread sleeps until the soonest deadline, then shuts down and closes each
 * expired duplicate and records its token as fired. disarm() closes the duplicate if it has not
 * fired yet and forgets the token either way, so hasFired() is true only between a cut and the
 * disarm().
 */
#include "chat/xmpp/StropheWatchdog.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnel::xmpp::StropheWatchdog {
namespace {

struct Watch {
    int fd; // our own duplicate
    QDeadlineTimer deadline;
};

// Shared by arm, disarm, hasFired, firedCount and the watch thread; every member is touched only
// while mutex is held.
struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::map<quint64, Watch> watches;
    std::set<quint64> firedTokens;
    quint64 next = 1;
    int fired = 0;
    bool started = false;

    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            if (watches.empty()) {
                wake.wait(lock);
                continue;
            }
            // A deadline that never expires reports -1 from remainingTime(), so it never sets
            // soonest; with only such watches the thread waits until notified.
            qint64 soonest = -1;
            for (auto it = watches.begin(); it != watches.end();) {
                const qint64 left = it->second.deadline.remainingTime();
                if (left == 0) {
                    ::shutdown(it->second.fd, SHUT_RDWR);
                    ::close(it->second.fd);
                    ++fired;
                    firedTokens.insert(it->first);
                    it = watches.erase(it);
                    continue;
                }
                if (left > 0 && (soonest < 0 || left < soonest))
                    soonest = left;
                ++it;
            }
            // Example: 300 ms and 50 ms left gives a 50 ms wait and then a rescan; a notify from
            // arm or disarm also triggers a rescan.
            if (soonest < 0)
                wake.wait(lock);
            else
                wake.wait_for(lock, std::chrono::milliseconds(soonest));
        }
    }
};

State &state()
{
    // Never destroyed: the thread may outlive static destruction at exit.
    static State *s = new State;
    return *s;
}

} // namespace

quint64 arm(int fd, QDeadlineTimer deadline)
{
    if (fd < 0)
        return 0;
    // Fails with 0, like a negative fd; close-on-exec keeps the duplicate out of child processes.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return 0;
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (!s.started) {
        // Started under the mutex, so two first calls cannot start two threads; capturing s by
        // reference holds because State is never destroyed.
        std::thread([&s] { s.run(); }).detach();
        s.started = true;
    }
    // Tokens start at 1, so 0 stays free to mean nothing was armed.
    const quint64 token = s.next++;
    s.watches.emplace(token, Watch{own, deadline});
    s.wake.notify_one();
    return token;
}

void disarm(quint64 token)
{
    if (!token)
        return;
    State &s = state();
    std::lock_guard lock(s.mutex);
    // Erased first: a fired watch is no longer in watches (the thread already closed its fd), but
    // its token must still be forgotten.
    s.firedTokens.erase(token);
    auto it = s.watches.find(token);
    if (it == s.watches.end())
        return;
    ::close(it->second.fd);
    s.watches.erase(it);
    s.wake.notify_one();
}

bool hasFired(quint64 token)
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    return s.firedTokens.count(token) > 0;
}

int firedCount()
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    return s.fired;
}

} // namespace tarnel::xmpp::StropheWatchdog
