#pragma once

#include "support/LogCapture.h"

#include <QStringList>

#include <thread>
#include <utility>

namespace tarnel::test {

// Runs the call on a thread of its own, waits for it, and answers the log lines written meanwhile: what a
// main-thread-only class reports when it is used from elsewhere.
template<typename Fn> QStringList linesLoggedOffMainThread(Fn &&call)
{
    LogCapture log;
    std::thread worker(std::forward<Fn>(call));
    worker.join();
    return log.lines();
}

// The same call on the main thread, for the contrast.
template<typename Fn> QStringList linesLoggedOnMainThread(Fn &&call)
{
    LogCapture log;
    std::forward<Fn>(call)();
    return log.lines();
}

} // namespace tarnel::test
