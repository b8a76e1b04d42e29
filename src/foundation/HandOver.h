#pragma once

#include <functional>

class QObject;

namespace tarnel {

// Work handed from one thread to another through Qt's queues: the event queue of the thread an object lives
// in, and the global thread pool. runOnMainThread (NotificationCenter.h) is the third such point.
//
// Qt orders a hand-over itself (the work is queued before it runs), but Qt's libraries are not built with
// ThreadSanitizer, so in a `make tsan` build that ordering is invisible and every queued functor would look
// like a race between the thread that made it and the thread that runs it. Here the work travels in a box:
// the posting thread marks the box released once the work is in it, the running thread acquires the box
// before it touches the work, and Qt's own copy of what it queues holds only the box's address, made while
// the sanitizer looks away. Whatever the posting thread does after the hand-over stays unordered with the
// work, so a real race (a value changed after posting) is still reported. Outside a sanitizer build the
// marks compile to nothing.

// Runs work on a thread of Qt's global thread pool.
void runOnThreadPool(std::function<void()> work);
// Runs fn on the thread `context` lives in, always queued; dropped when `context` is gone by then.
void runInThreadOf(QObject *context, std::function<void()> fn);

namespace handover {

// The sanitizer's marks: everything this thread did before release(token) happens before what a thread does
// after acquire(token).
void release(const void *token);
void acquire(const void *token);

// While alive, this thread's memory accesses go unrecorded: around a call that copies a box's address into
// Qt's queue.
class Unseen
{
public:
    Unseen();
    ~Unseen();
    Unseen(const Unseen &) = delete;
    Unseen &operator=(const Unseen &) = delete;
};

} // namespace handover
} // namespace tarnel
