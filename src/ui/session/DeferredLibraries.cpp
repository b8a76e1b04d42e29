#include "ui/session/DeferredLibraries.h"

#include "foundation/Log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QPointer>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>

// Made at build time (cmake/MakeDeferredStubs.cmake): the libraries, each stand-in's function and library,
// and the slots the stand-ins jump through.
namespace tarnel::deferred {
extern const char *const kLibraries[];
extern const std::size_t kLibraryCount;
extern const char *const kFunctions[];
extern const unsigned char kFunctionLibrary[];
extern const std::size_t kFunctionCount;
extern const char *const kTree[];
} // namespace tarnel::deferred

extern "C" {
extern void *tarnel_deferred_slots[] __attribute__((visibility("hidden")));
void *tarnel_deferred_resolve(std::size_t index) __attribute__((visibility("hidden"), used));
}

// Where a stand-in's slot leads until its function is known, with the stand-in's index pushed on the stack
// above the caller's return address. The caller's argument registers (integer and vector, and %al for a
// variadic call) are kept across the look-up, so the function then runs as if called directly; the stack is
// realigned to 16 bytes for the call.
asm(R"(
    .text
    .globl tarnel_deferred_enter
    .hidden tarnel_deferred_enter
    .type tarnel_deferred_enter, @function
    .p2align 4
tarnel_deferred_enter:
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq %r8
    pushq %r9
    pushq %rax
    subq $136, %rsp
    movdqu %xmm0, 0(%rsp)
    movdqu %xmm1, 16(%rsp)
    movdqu %xmm2, 32(%rsp)
    movdqu %xmm3, 48(%rsp)
    movdqu %xmm4, 64(%rsp)
    movdqu %xmm5, 80(%rsp)
    movdqu %xmm6, 96(%rsp)
    movdqu %xmm7, 112(%rsp)
    movq 192(%rsp), %rdi
    call tarnel_deferred_resolve
    movq %rax, %r11
    movdqu 0(%rsp), %xmm0
    movdqu 16(%rsp), %xmm1
    movdqu 32(%rsp), %xmm2
    movdqu 48(%rsp), %xmm3
    movdqu 64(%rsp), %xmm4
    movdqu 80(%rsp), %xmm5
    movdqu 96(%rsp), %xmm6
    movdqu 112(%rsp), %xmm7
    addq $136, %rsp
    popq %rax
    popq %r9
    popq %r8
    popq %rcx
    popq %rdx
    popq %rsi
    popq %rdi
    addq $8, %rsp
    jmp *%r11
    .size tarnel_deferred_enter, .-tarnel_deferred_enter
)");

namespace tarnel::deferred {

namespace {

const tarnel::Logger kDeferredLibrariesLog("DeferredLibraries");

constexpr std::size_t kMostLibraries = 32;
constexpr char kPreload[] = "the preload";
std::atomic<void *> g_handles[kMostLibraries];

// The library's handle, opened now when nobody has; `by` names what wanted it, for the log.
void *openLibrary(std::size_t library, const char *by)
{
    if (void *handle = g_handles[library].load(std::memory_order_acquire))
        return handle;
    // Two threads may both get here: the loader opens the library once and counts the second opening.
    if (std::strcmp(by, kPreload) != 0)
        kDeferredLibrariesLog.info("opening {} for its first call ({})", kLibraries[library], by);
    void *handle = dlopen(kLibraries[library], RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "tarnel: %s cannot be opened (%s), which %s needs\n", kLibraries[library], dlerror(),
                     by);
        std::abort();
    }
    void *expected = nullptr;
    if (!g_handles[library].compare_exchange_strong(expected, handle, std::memory_order_acq_rel))
        dlclose(handle); // only a count: the other opening keeps it
    return g_handles[library].load(std::memory_order_acquire);
}

// Someone waiting for some of the libraries: `needs` holds one flag per library.
struct Waiter {
    std::vector<bool> needs;
    QPointer<QObject> context;
    std::function<void()> then;
};

struct Preloader {
    std::once_flag started;
    std::thread thread;
    std::mutex mutex;
    std::vector<bool> open = std::vector<bool>(kMostLibraries, false); // under mutex: opened by the preload
    std::vector<Waiter> waiting;                                       // under mutex
    ~Preloader()
    {
        if (thread.joinable())
            thread.join();
    }
};

// At the main loop's next turn, `then` when `context` is still there (checked there, where it lives).
void runOnMainThreadWhileAlive(QPointer<QObject> context, std::function<void()> then)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app,
            [context = std::move(context), then = std::move(then)] {
                if (context)
                    then();
            },
            Qt::QueuedConnection);
}

Preloader &preloader()
{
    static Preloader shared;
    return shared;
}

// Whether everything `needs` names is open. Under the preloader's mutex.
bool allOpen(const Preloader &shared, const std::vector<bool> &needs)
{
    for (std::size_t i = 0; i < needs.size(); ++i)
        if (needs[i] && !shared.open[i])
            return false;
    return true;
}

} // namespace

QStringList libraries()
{
    QStringList names;
    for (std::size_t i = 0; i < kLibraryCount; ++i)
        names << QString::fromLatin1(kLibraries[i]);
    return names;
}

void preloadInBackground()
{
    if (kLibraryCount > kMostLibraries)
        std::abort();
    Preloader &shared = preloader();
    std::call_once(shared.started, [&shared] {
        shared.thread = std::thread([&shared] {
            QElapsedTimer timer;
            timer.start();
            // Each library's tree one library at a time, leaves first, then the library: the loader's lock is held
            // for one library's mapping and relocation at a time, so the main thread's own openings (plug-ins)
            // meanwhile wait for that one at most, never for a whole tree. One that cannot be opened on its own
            // here is left to its dependent's opening, which finds it as the loader always has.
            const char *const *name = kTree;
            for (std::size_t i = 0; i < kLibraryCount; ++i) {
                for (; *name && **name; ++name)
                    if (!dlopen(*name, RTLD_LAZY | RTLD_LOCAL))
                        dlerror();
                if (*name)
                    ++name; // the group's end
                openLibrary(i, kPreload);
                std::vector<Waiter> ready;
                {
                    std::lock_guard lock(shared.mutex);
                    shared.open[i] = true;
                    for (auto w = shared.waiting.begin(); w != shared.waiting.end();)
                        if (allOpen(shared, w->needs)) {
                            ready.push_back(std::move(*w));
                            w = shared.waiting.erase(w);
                        } else {
                            ++w;
                        }
                }
                for (Waiter &waiter : ready)
                    runOnMainThreadWhileAlive(std::move(waiter.context), std::move(waiter.then));
            }
            kDeferredLibrariesLog.info("{} deferred libraries open in {} ms", kLibraryCount, timer.elapsed());
        });
    });
}

void whenOpened(const QStringList &prefixes, QObject *context, std::function<void()> then)
{
    if (kLibraryCount > kMostLibraries)
        std::abort();
    std::vector<bool> needs(kMostLibraries, false);
    for (std::size_t i = 0; i < kLibraryCount; ++i)
        for (const QString &prefix : prefixes)
            if (QLatin1String(kLibraries[i]).startsWith(prefix))
                needs[i] = true;
    Preloader &shared = preloader();
    {
        std::lock_guard lock(shared.mutex);
        if (!allOpen(shared, needs)) {
            shared.waiting.push_back({std::move(needs), context, std::move(then)});
            then = nullptr;
        }
    }
    if (then)
        runOnMainThreadWhileAlive(context, std::move(then));
    preloadInBackground();
}

} // namespace tarnel::deferred

// A stand-in's first call: its library opened (or already open), its function looked up and put in its slot.
// A function that is not there is a build that does not match the installed library: the program cannot go on.
extern "C" void *tarnel_deferred_resolve(std::size_t index)
{
    using namespace tarnel::deferred;
    if (kLibraryCount > kMostLibraries || index >= kFunctionCount)
        std::abort();
    const char *name = kFunctions[index];
    void *handle = openLibrary(kFunctionLibrary[index], name);
    void *function = dlsym(handle, name);
    if (!function) {
        std::fprintf(stderr, "tarnel: %s has no %s\n", kLibraries[kFunctionLibrary[index]], name);
        std::abort();
    }
    __atomic_store_n(&tarnel_deferred_slots[index], function, __ATOMIC_RELEASE);
    return function;
}
