#include "ui/session/DeferredLibraries.h"

#include "foundation/LateLibraries.h"
#include "foundation/Log.h"
#include "ui/session/CalmLoop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>

#if TARNEL_DEFER_LIBRARIES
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

#else
// Linked as usual (the stand-ins exist for x86-64 only, cmake/DeferredLibraries.cmake): nothing is opened late.
namespace tarnel::deferred {
namespace {
const char *const kLibraries[] = {nullptr};
constexpr std::size_t kLibraryCount = 0;
const char *const kFunctions[] = {nullptr};
const unsigned char kFunctionLibrary[] = {0};
constexpr std::size_t kFunctionCount = 0;
const char *const kTree[] = {nullptr};
} // namespace
} // namespace tarnel::deferred
#endif

namespace tarnel::deferred {

namespace {

const tarnel::Logger kDeferredLibrariesLog("DeferredLibraries");

constexpr std::size_t kMostLibraries = 32;
constexpr char kPreload[] = "the preload";

// A library's state: not tried yet, open with every function the session calls in it, or unusable (it cannot
// be opened, or lacks a function) with the reason in g_problems.
enum State : int { Untried, Usable, Unusable };
std::atomic<void *> g_handles[kMostLibraries];
std::atomic<int> g_states[kMostLibraries];
// Taken around a library's first opening and check, so that one thread does it and the others wait for its
// answer; the loader's own lock would serialise the openings anyway.
std::mutex g_openMutex;
QString g_problems[kMostLibraries]; // under g_openMutex, written once with the state Unusable

struct ProblemListener {
    QPointer<QObject> context;
    std::function<void(const QString &library, const QString &reason)> then;
};

struct Problems {
    std::mutex mutex;
    std::vector<ProblemListener> listeners; // under mutex
    std::vector<std::pair<QString, QString>> reported; // under mutex: library, reason
};

Problems &problems()
{
    static Problems shared;
    return shared;
}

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

void reportProblem(const QString &library, const QString &reason)
{
    kDeferredLibrariesLog.error("{} cannot serve: {}", library, reason);
    Problems &shared = problems();
    std::vector<ProblemListener> listeners;
    {
        std::lock_guard lock(shared.mutex);
        shared.reported.emplace_back(library, reason);
        listeners = shared.listeners;
    }
    for (ProblemListener &listener : listeners)
        runOnMainThreadWhileAlive(listener.context, [then = listener.then, library, reason] { then(library, reason); });
}

// Opens `library` when nobody has and checks that every function the session calls in it is there (filling
// their stand-ins' slots on the way); `by` names what wanted it, for the log. True when it can serve.
bool prepareLibrary(std::size_t library, const char *by)
{
    const int known = g_states[library].load(std::memory_order_acquire);
    if (known != Untried)
        return known == Usable;
    std::unique_lock lock(g_openMutex);
    if (const int state = g_states[library].load(std::memory_order_acquire); state != Untried)
        return state == Usable;
    if (std::strcmp(by, kPreload) != 0)
        kDeferredLibrariesLog.info("opening {} for its first call ({})", kLibraries[library], by);
    QString problem;
    void *handle = dlopen(kLibraries[library], RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char *error = dlerror();
        problem = QString::fromLocal8Bit(error ? error : "unknown error");
    } else {
        for (std::size_t f = 0; f < kFunctionCount && problem.isEmpty(); ++f) {
            if (kFunctionLibrary[f] != library)
                continue;
            void *function = dlsym(handle, kFunctions[f]);
            if (!function)
                problem = QStringLiteral("it has no %1").arg(QLatin1String(kFunctions[f]));
#if TARNEL_DEFER_LIBRARIES
            else
                __atomic_store_n(&tarnel_deferred_slots[f], function, __ATOMIC_RELEASE);
#endif
        }
    }
    if (!problem.isEmpty()) {
        g_problems[library] = problem;
        g_states[library].store(Unusable, std::memory_order_release);
        lock.unlock();
        reportProblem(QLatin1String(kLibraries[library]), problem);
        return false;
    }
    g_handles[library].store(handle, std::memory_order_release);
    g_states[library].store(Usable, std::memory_order_release);
    return true;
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

// The sonames' beginnings of what each part of the program opens late.
QStringList prefixesOf(LateLibrary library)
{
    switch (library) {
    case LateLibrary::SipStack:
        return {QStringLiteral("liblinphone"), QStringLiteral("libmediastreamer"), QStringLiteral("libbellesip")};
    case LateLibrary::AddressBook:
        return {QStringLiteral("libebook"), QStringLiteral("libedataserver")};
    case LateLibrary::MediaCodecs:
        return {QStringLiteral("libav"), QStringLiteral("libsw")};
    }
    return {};
}

bool checkLateLibrary(LateLibrary library, QString *why)
{
    const QStringList prefixes = prefixesOf(library);
    for (std::size_t i = 0; i < kLibraryCount; ++i) {
        bool wanted = false;
        for (const QString &prefix : prefixes)
            wanted = wanted || QLatin1String(kLibraries[i]).startsWith(prefix);
        if (!wanted || prepareLibrary(i, "a check before its use"))
            continue;
        if (why) {
            std::lock_guard lock(g_openMutex);
            *why = QStringLiteral("%1 cannot be loaded: %2").arg(QLatin1String(kLibraries[i]), g_problems[i]);
        }
        return false;
    }
    return true;
}

// Where the libraries are opened late, the layers below ask here before their first call into one.
[[maybe_unused]] const bool kCheckInstalled = [] {
    if (kLibraryCount > 0)
        setLateLibraryCheck(&checkLateLibrary);
    return true;
}();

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
    if (kLibraryCount == 0)
        return;
    Preloader &shared = preloader();
    std::call_once(shared.started, [&shared] {
        shared.thread = std::thread([&shared] {
            QElapsedTimer timer;
            timer.start();
            // Each library's tree one library at a time, leaves first, then the library: the loader's lock is held
            // for one library's mapping and relocation at a time, so the main thread's own openings (plug-ins)
            // meanwhile wait for that one at most, never for a whole tree. One that cannot be opened on its own
            // here is left to its dependent's opening, which finds it as the loader always has. A library that
            // cannot serve is reported (whenUnusable) and whoever waits for it waits on: its part of the
            // program goes without it.
            const char *const *name = kTree;
            std::size_t usable = 0;
            for (std::size_t i = 0; i < kLibraryCount; ++i) {
                for (; *name && **name; ++name)
                    if (!dlopen(*name, RTLD_LAZY | RTLD_LOCAL))
                        dlerror();
                if (*name)
                    ++name; // the group's end
                if (!prepareLibrary(i, kPreload))
                    continue;
                ++usable;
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
            kDeferredLibrariesLog.info("{} of {} deferred libraries open in {} ms", usable, kLibraryCount,
                                       timer.elapsed());
        });
    });
}

namespace {
// The preload waits for a calm main loop (preloadWhenCalm()): nothing else starts it meanwhile.
std::atomic<bool> g_preloadWaitsForCalm{false};
} // namespace

void preloadWhenCalm()
{
    if (kLibraryCount == 0 || !QCoreApplication::instance())
        return preloadInBackground();
    if (g_preloadWaitsForCalm.exchange(true))
        return;
    // The session's build and its first second (its screens, the chat's connection, the phonebook) call into
    // the dynamic loader often; a library opened meanwhile holds its lock for tens of milliseconds at a time.
    whenLoopCalm(QCoreApplication::instance(), std::chrono::milliseconds(150), std::chrono::milliseconds(2500), [] {
        kDeferredLibrariesLog.info("the main loop is calm: the deferred libraries open now");
        preloadInBackground();
    });
}

void whenOpened(const QStringList &prefixes, QObject *context, std::function<void()> then)
{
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
    if (!g_preloadWaitsForCalm.load())
        preloadInBackground();
}

void whenUnusable(QObject *context, std::function<void(const QString &library, const QString &reason)> then)
{
    Problems &shared = problems();
    std::vector<std::pair<QString, QString>> earlier;
    {
        std::lock_guard lock(shared.mutex);
        shared.listeners.push_back({context, then});
        earlier = shared.reported;
    }
    // By pair, not by structured bindings: clang before 16 cannot capture a binding.
    for (const auto &problem : earlier)
        runOnMainThreadWhileAlive(context, [then, problem] { then(problem.first, problem.second); });
}

QString unusableTextKey(const QString &library)
{
    for (LateLibrary part : {LateLibrary::SipStack, LateLibrary::AddressBook, LateLibrary::MediaCodecs})
        for (const QString &prefix : prefixesOf(part))
            if (library.startsWith(prefix))
                switch (part) {
                case LateLibrary::SipStack:
                    return QStringLiteral("com.corvanta.tarnel.libraries.unusable.calls");
                case LateLibrary::AddressBook:
                    return QStringLiteral("com.corvanta.tarnel.libraries.unusable.addressBook");
                case LateLibrary::MediaCodecs:
                    return QStringLiteral("com.corvanta.tarnel.libraries.unusable.voiceClips");
                }
    return QStringLiteral("com.corvanta.tarnel.libraries.unusable.calls");
}

} // namespace tarnel::deferred

#if TARNEL_DEFER_LIBRARIES
// A stand-in's first call: its library opened (or already open), its function looked up and put in its slot.
// Every caller asks lateLibraryUsable() first, so a library that cannot serve is never called into; should one be
// all the same, there is no function to go on into and the process cannot continue.
extern "C" void *tarnel_deferred_resolve(std::size_t index)
{
    using namespace tarnel::deferred;
    if (index >= kFunctionCount)
        std::abort();
    const char *name = kFunctions[index];
    const std::size_t library = kFunctionLibrary[index];
    void *function = prepareLibrary(library, name) ? dlsym(g_handles[library].load(std::memory_order_acquire), name)
                                                   : nullptr;
    if (!function) {
        std::fprintf(stderr, "tarnel: %s was called, but %s cannot serve\n", name, kLibraries[library]);
        std::abort();
    }
    __atomic_store_n(&tarnel_deferred_slots[index], function, __ATOMIC_RELEASE);
    return function;
}
#endif
