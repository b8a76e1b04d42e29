#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tarnel::headset {

// The thread on which a headset kit delivers its callbacks. The makers' kits call the program back from a
// thread of their own, never the main thread; our stand-ins keep that so the program's hand-over to the
// main thread is always exercised.
class KitThread
{
public:
    explicit KitThread(std::string name);
    ~KitThread();
    KitThread(const KitThread &) = delete;
    KitThread &operator=(const KitThread &) = delete;

    // Runs fn on the kit's thread and returns once it has run. On the kit's own thread it runs at once.
    void run(const std::function<void()> &fn);
    bool isCurrent() const;

private:
    void loop();

    const std::string m_name;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_stop = false;
    std::thread m_thread;
    std::thread::id m_threadId;
};

} // namespace tarnel::headset
