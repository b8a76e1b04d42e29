#include "foundation/HandOver.h"

#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

#include <memory>

#if defined(__SANITIZE_THREAD__)
#define TARNEL_HANDOVER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARNEL_HANDOVER_TSAN 1
#endif
#endif

#ifdef TARNEL_HANDOVER_TSAN
extern "C" {
void __tsan_acquire(void *addr);
void __tsan_release(void *addr);
void AnnotateIgnoreWritesBegin(const char *file, int line);
void AnnotateIgnoreWritesEnd(const char *file, int line);
}
#endif

namespace tarnel {

namespace handover {

#ifdef TARNEL_HANDOVER_TSAN
void release(const void *token) { __tsan_release(const_cast<void *>(token)); }
void acquire(const void *token) { __tsan_acquire(const_cast<void *>(token)); }
// The runtime ignores reads and writes alike between the two.
Unseen::Unseen() { AnnotateIgnoreWritesBegin(__FILE__, __LINE__); }
Unseen::~Unseen() { AnnotateIgnoreWritesEnd(__FILE__, __LINE__); }
#else
void release(const void *) {}
void acquire(const void *) {}
Unseen::Unseen() = default;
Unseen::~Unseen() = default;
#endif

} // namespace handover

namespace {

const Logger kHandOverLog("MainThread");

// The work on its way. Released when filled; whoever runs it, or lets it go unrun, acquires it first.
struct HandedOverWork {
    std::function<void()> work;
};

using HandedOverBox = std::shared_ptr<HandedOverWork>;

HandedOverBox handOverBox(std::function<void()> work)
{
    HandedOverBox box(new HandedOverWork{std::move(work)}, [](HandedOverWork *b) {
        handover::acquire(b);
        delete b;
    });
    handover::release(box.get());
    return box;
}

void runHandedOver(const HandedOverBox &box)
{
    handover::acquire(box.get());
    if (box->work) {
        box->work();
        // What the work left in its captures goes on the thread that ran it, and whoever drops the box last
        // (often the thread that handed it over, still returning) acquires what this thread did to it.
        box->work = nullptr;
    }
    handover::release(box.get());
}

} // namespace

void runOnMainThread(std::function<void()> fn)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        kHandOverLog.error("no application object; dropping a main-thread task");
        return;
    }
    const HandedOverBox box = handOverBox(std::move(fn));
    handover::Unseen unseen;
    QMetaObject::invokeMethod(
        app, [box] { runHandedOver(box); }, Qt::QueuedConnection);
}

void runInThreadOf(QObject *context, std::function<void()> fn)
{
    if (!context)
        return;
    const HandedOverBox box = handOverBox(std::move(fn));
    handover::Unseen unseen;
    QMetaObject::invokeMethod(
        context, [box] { runHandedOver(box); }, Qt::QueuedConnection);
}

void runOnThreadPool(std::function<void()> work)
{
    const HandedOverBox box = handOverBox(std::move(work));
    handover::Unseen unseen;
    QThreadPool::globalInstance()->start([box] { runHandedOver(box); });
}

} // namespace tarnel
