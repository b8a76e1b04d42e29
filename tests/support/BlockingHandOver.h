#pragma once

#include "foundation/HandOver.h"

#include <QObject>

#include <functional>
#include <future>
#include <memory>

namespace tarnel::test {

// Runs fn on the thread `context` lives in and waits for it: a test's way into a server it runs on a thread of
// its own. Not a blocking queued call: that one orders the two threads inside Qt, where ThreadSanitizer cannot
// see it, and Qt's slot call still reads the caller's stack after fn returns. The hand-over orders fn after
// what the caller did; the latch, let go when the queued work is run or dropped, wakes the caller, and the
// mark after fn (the wait itself is inside the C++ library, unseen too) orders the caller's return after fn.
inline void runInThreadOfAndWait(QObject *context, const std::function<void()> &fn)
{
    if (!context)
        return;
    struct Latch {
        std::promise<void> done;
        ~Latch() { done.set_value(); }
    };
    const void *token = &fn;
    auto latch = std::make_shared<Latch>();
    std::future<void> finished = latch->done.get_future();
    // Marked after fn, not when the latch goes: its last hold may be the caller's own.
    runInThreadOf(context, [&fn, latch, token] {
        fn();
        handover::release(token);
    });
    latch.reset();
    finished.wait();
    handover::acquire(token);
}

} // namespace tarnel::test
