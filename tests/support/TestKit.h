#pragma once

#include <QString>

#include <functional>

namespace tarnel::test {

// Runs the event loop until cond() holds or timeoutMs passes; answers cond()'s last value.
bool waitUntil(const std::function<bool()> &cond, int timeoutMs = 5000);
// Runs the event loop for about ms milliseconds (for "nothing more happens" checks).
void processEventsFor(int ms);
// Runs whatever is already queued on the event loop (zero-time timers and queued calls included).
void drainEvents();
// The private TARNEL_HOME of the running test.
QString home();
// A file below tests/ in the source tree.
QString sourcePath(const QString &relative);
// Runs fn on a thread whose stack is only stackBytes big, and waits for it: a walk whose depth follows its
// input rather than a limit overflows it (the test program crashes).
void runOnSmallStack(const std::function<void()> &fn, unsigned stackBytes = 512 * 1024);
// A free TCP port on 127.0.0.1 (bound and released; good enough for tests that start a server at once).
quint16 freePort();

} // namespace tarnel::test
