#pragma once

#include <QStringList>

#include <functional>

class QObject;

namespace tarnel::deferred {

// The session library reaches the SIP stack (liblinphone and its tree), the address book's client (libebook)
// and FFmpeg through stand-ins for the functions it calls in them (made at build time, see
// cmake/DeferredLibraries.cmake), not as dependencies of its own: they make up most of what the dynamic loader
// has to do for the session, and the main screen needs none of them before it is painted. The first call of
// a stand-in opens its library (waiting for it when another thread is opening it) and from then on it goes
// straight through; preloadInBackground() opens them all ahead of any call, off the main thread. The stand-ins
// are x86-64 code: elsewhere (and with -DTARNEL_DEFER_LIBRARIES=OFF) the session library links them as usual,
// libraries() is empty and whenOpened() runs at once.
//
// A library that cannot be opened, or lacks a function the session calls, never ends the program: it is
// reported (whenUnusable), and its part goes without it (tarnel::lateLibraryUsable, foundation/LateLibraries.h):
// the address book and voice clips do, calls cannot start.

// The deferred libraries' sonames, in the order preloadInBackground() opens them.
QStringList libraries();

// Opens every deferred library on a thread of its own, one library of their trees at a time, in the order of
// libraries(): the SIP stack's first, which the calling engine's start waits for. Once; later calls do nothing.
// The thread is joined when the program ends.
void preloadInBackground();

// preloadInBackground() once the main loop has been calm for a while (ui/session/CalmLoop.h; within a few
// seconds at the latest), so that the libraries' loading does not hold up a busy main thread. Main thread.
void preloadWhenCalm();

// Runs `then` on the main thread once the preload has opened every deferred library whose soname starts with
// one of `prefixes` (at the next turn of the main loop when they are open already, or none matches); never when
// `context`, an object of the main thread, has gone by then. Starts the preload when nobody has, and nobody
// asked for it when calm.
// A library waited for that cannot serve keeps its waiters waiting.
void whenOpened(const QStringList &prefixes, QObject *context, std::function<void()> then);

// Runs `then` on the main thread for every deferred library that cannot serve, with its soname and the reason
// (those found before the call too), while `context`, an object of the main thread, is there.
void whenUnusable(QObject *context, std::function<void(const QString &library, const QString &reason)> then);

// The key of the text that tells the user what goes without `library` (a soname), with %1 for the library and
// %2 for the reason.
QString unusableTextKey(const QString &library);

} // namespace tarnel::deferred
