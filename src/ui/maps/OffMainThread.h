#pragma once

#include "foundation/HandOver.h"
#include "foundation/NotificationCenter.h"

#include <QObject>
#include <QPointer>

#include <functional>

namespace tarnel {

// Runs `work` on the thread pool, then `done` with its result on the main thread, unless `owner` is gone by
// then: the maps' decoding and drawing never hold the main thread, and an answer for a closed screen is dropped.
template<typename Result>
void runMapWorkOffMainThread(QObject *owner, std::function<Result()> work, std::function<void(const Result &)> done)
{
    QPointer<QObject> guard(owner);
    runOnThreadPool([guard, work = std::move(work), done = std::move(done)] {
        Result result = work();
        runOnMainThread([guard, done, result = std::move(result)] {
            if (guard)
                done(result);
        });
    });
}

} // namespace tarnel
