#pragma once

#include <QObject>

#include <chrono>
#include <functional>

namespace tarnel {

// Calls `then` on the main thread once its event loop has run every turn on time for `calm` (no turn held
// past a few milliseconds), or `latest` after the call at the latest; never when `context` is gone first. For
// work that would hold up the loop's own (a library load takes the dynamic loader's lock for a long while,
// and the main thread's look-ups and plug-ins wait for it) and can wait for the start's burst to pass.
void whenLoopCalm(QObject *context, std::chrono::milliseconds calm, std::chrono::milliseconds latest,
                  std::function<void()> then);

} // namespace tarnel
