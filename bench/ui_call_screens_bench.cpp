// The call screens' main-thread work, offscreen, during a real call: the engine (1001) calls a second SIP core
// on loopback that answers, and the call streams throughout. The main window is the program's, with its
// stand-in main screen; the in-call screen is the program's, handed the bench's engine instead of a session's.
//   BM_CallStateChangeReachesTheScreens: one state change of the call (hold and resume: Pausing, Paused,
//     Resuming, StreamsRunning), from the engine's announcement to its last listener: the call's model, the
//     list of calls and every open call screen. Arg 0: the in-call window on display; arg 1: the call minimised
//     into the mini window, the main screen on display. Goal: 2 ms or less.
//   BM_InCallWindowReplacesMainScreen: the main window showing the in-call window instead of the main screen,
//     painted. Arg 0: the first time (a fresh main window whose loop turned once after its main screen showed,
//     so the screen made ahead is taken and handed over); arg 1: again (the screen kept). Goal: 16 ms or less.
//   BM_RunningTimeTick: the running time's tick as its timer fires each second (one event-loop slice holding
//     the tick and no other timer). Goal: 0.2 ms or less.
#include "calling/AppCoreDelegate.h"
#include "calling/CallManager.h"
#include "calling/QVKCallCenter.h"
#include "foundation/NotificationCenter.h"
#include "helpers/CallingTestKit.h"
#include "helpers/LoopbackBed.h"
#include "account/QVXUserProfile.h"
#include "shell/QVKRootManager.h"
#include "support/TestKit.h"
#include "ui/calls/CallScreens.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/main/DesktopRootWindowController.h"
#include "ui/shell/ShellScreens.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <QTimerEvent>

#include <benchmark/benchmark.h>
#include <linphone++/linphone.hh>

#include <algorithm>
#include <ctime>

using namespace tarnel;
using SipState = linphone::Call::State;

namespace {

const QString kPeer = QStringLiteral("2002");

// The main thread's own CPU time: under load a wall-clock slice also holds the time the thread waited for a core,
// and the process's CPU time holds the SIP cores' media threads.
qint64 threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The in-call screen with the bench's engine: the window hands over the session's services, which a bench
// without a session does not have.
class BenchInCallScreen : public QVKRootInCallViewController
{
public:
    explicit BenchInCallScreen(SessionServices services) : m_services(std::move(services)) {}
    void receiveServices(const SessionServices &) override { QVKRootInCallViewController::receiveServices(m_services); }

private:
    SessionServices m_services;
};

struct CallWorld {
    QObject firstListener;
    QElapsedTimer clock;
    qint64 announcedAt = -1;
    qint64 announcedCpu = 0;
    std::unique_ptr<test::LoopbackBed> bed;
    std::unique_ptr<QVKCallCenter> center;
    ScreenRegistry registry;
    std::shared_ptr<linphone::Call> call;
    std::unique_ptr<DesktopRootWindowController> window;
    QString failure;

    SessionServices services()
    {
        SessionServices s;
        s.callManager = &bed->client();
        s.callCenter = center.get();
        return s;
    }

    // A main window signed in on its main screen, shown.
    std::unique_ptr<DesktopRootWindowController> mainWindowOnMainScreen()
    {
        auto made = std::make_unique<DesktopRootWindowController>(QVKRootManager::shared());
        made->setScreenRegistry(&registry);
        auto profile = std::make_shared<QVXUserProfile>();
        profile->setIsSignedIn(true);
        profile->setServer(QStringLiteral("bench.example.com"));
        profile->setExtension(QStringLiteral("1001"));
        made->rootManager().setUserProfile(profile);
        made->showMainScreen();
        made->window()->resize(1200, 760);
        made->window()->show();
        QCoreApplication::processEvents();
        return made;
    }
};

CallWorld &callWorld()
{
    static CallWorld *w = [] {
        auto *made = new CallWorld;
        made->clock.start();
        // The first of the engine's listeners: every listener after it is the state change's work.
        NotificationCenter::defaultCenter().addObserver(AppCoreDelegate::kCallStatsUpdate, &made->firstListener,
                                                        [made](const Notification &) {
                                                            made->announcedAt = made->clock.nsecsElapsed();
                                                            made->announcedCpu = threadCpuNs();
                                                        });
        test::disableSipLogging();
        made->bed = std::make_unique<test::LoopbackBed>(QStringList{kPeer}, /*viaRegistrar*/ false);
        if (!made->bed->started()) {
            made->failure = QStringLiteral("the SIP cores did not start: ") + made->bed->failure();
            return made;
        }
        made->bed->peer(kPeer).autoAccept = true;
        made->center = std::make_unique<QVKCallCenter>(&made->bed->client(), nullptr);
        registerShellScreens(made->registry);
        made->registry.registerScene(QStringLiteral("QVKInCallStoryboard"),
                                     QStringLiteral("QVKRootInCallViewController"),
                                     [made](QWidget *parent) -> QWidget * {
                                         auto *screen = new BenchInCallScreen(made->services());
                                         if (parent)
                                             screen->setParent(parent);
                                         return screen;
                                     });
        made->call = made->bed->client().call(made->bed->address(kPeer));
        if (!made->call || !test::waitForState(made->call, SipState::StreamsRunning)) {
            made->failure = QStringLiteral("the call did not stream");
            return made;
        }
        made->window = made->mainWindowOnMainScreen();
        made->window->showInCallWindow();
        QCoreApplication::processEvents();
        return made;
    }();
    return *w;
}

QVKRootInCallViewController *inCallScreen(CallWorld &w)
{
    return w.window ? qobject_cast<QVKRootInCallViewController *>(w.window->rootInCallVC()) : nullptr;
}

void BM_CallStateChangeReachesTheScreens(benchmark::State &state)
{
    CallWorld &w = callWorld();
    QVKRootInCallViewController *screen = inCallScreen(w);
    if (!w.failure.isEmpty() || !screen) {
        state.SkipWithError(w.failure.isEmpty() ? "no in-call screen" : qPrintable(w.failure));
        return;
    }
    const bool minimised = state.range(0) == 1;
    if (minimised)
        screen->userDidTapMinimize();
    else
        w.window->showInCallWindow();
    QCoreApplication::processEvents();

    // The last listener, added after every screen's: the announcement's end.
    QObject lastListener;
    std::vector<qint64> slices;
    qint64 cpuTotal = 0;
    qint64 cpuLongest = 0;
    NotificationCenter::defaultCenter().addObserver(AppCoreDelegate::kCallStatsUpdate, &lastListener,
                                                    [&](const Notification &) {
                                                        if (w.announcedAt >= 0) {
                                                            slices.push_back(w.clock.nsecsElapsed() - w.announcedAt);
                                                            const qint64 cpu = threadCpuNs() - w.announcedCpu;
                                                            cpuTotal += cpu;
                                                            cpuLongest = std::max(cpuLongest, cpu);
                                                        }
                                                        w.announcedAt = -1;
                                                    });
    qint64 longest = 0;
    size_t changes = 0;
    for (auto _ : state) {
        slices.clear();
        w.call->pause();
        const bool paused = static_cast<bool>(test::waitForState(w.call, SipState::Paused));
        w.call->resume();
        const bool resumed = paused && test::waitForState(w.call, SipState::StreamsRunning);
        if (!resumed || slices.empty()) {
            state.SkipWithError("hold and resume did not come through");
            break;
        }
        qint64 total = 0;
        for (qint64 s : slices) {
            total += s;
            longest = std::max(longest, s);
        }
        changes += slices.size();
        state.SetIterationTime(double(total) / double(slices.size()) / 1e9);
    }
    NotificationCenter::defaultCenter().removeObserver(&lastListener);
    state.counters["longest_ms"] = double(longest) / 1e6;
    state.counters["changes"] = double(changes);
    state.counters["cpu_ms"] = changes ? double(cpuTotal) / double(changes) / 1e6 : 0.0;
    state.counters["longest_cpu_ms"] = double(cpuLongest) / 1e6;
    if (minimised)
        screen->closeMiniWindow();
    w.window->showInCallWindow();
    state.SetLabel(minimised ? "mini window" : "in-call window");
}

void BM_InCallWindowReplacesMainScreen(benchmark::State &state)
{
    CallWorld &w = callWorld();
    if (!w.failure.isEmpty()) {
        state.SkipWithError(qPrintable(w.failure));
        return;
    }
    const bool firstTime = state.range(0) == 0;
    std::unique_ptr<DesktopRootWindowController> kept = firstTime ? nullptr : w.mainWindowOnMainScreen();
    if (kept) {
        kept->showInCallWindow();
        QCoreApplication::processEvents();
    }
    qint64 cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<DesktopRootWindowController> fresh;
        DesktopRootWindowController *window = kept.get();
        if (firstTime) {
            fresh = w.mainWindowOnMainScreen();
            window = fresh.get();
            // Painted once before the call, as the program's window is on screen long before one: the window's
            // own first painting is not the in-call window's.
            const QPixmap before = window->window()->grab();
            benchmark::DoNotOptimize(before.cacheKey());
        } else {
            window->showMainScreen();
            QCoreApplication::processEvents();
        }
        state.ResumeTiming();
        const qint64 cpuBefore = threadCpuNs();
        window->showInCallWindow();
        const QPixmap shown = window->window()->grab();
        benchmark::DoNotOptimize(shown.cacheKey());
        cpu += threadCpuNs() - cpuBefore;
        state.PauseTiming();
        if (!qobject_cast<QVKRootInCallViewController *>(window->contentViewController()))
            state.SkipWithError("the in-call window is not on display");
        fresh.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["cpu_ms"] = double(cpu) / double(std::max<benchmark::IterationCount>(state.iterations(), 1)) / 1e6;
    state.SetLabel(firstTime ? "first time" : "again");
}

// Watches the event loop for the running time's timer (the only one-second repeating timer here) and for any
// other timer, so that a slice holding the tick alone can be told apart.
class TickWatch : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Timer) {
            auto *timer = qobject_cast<QTimer *>(watched);
            if (timer && timer->interval() == 1000 && !timer->isSingleShot())
                ++ticks;
            else
                ++otherTimers;
        }
        return false;
    }
    int ticks = 0;
    int otherTimers = 0;
};

void BM_RunningTimeTick(benchmark::State &state)
{
    CallWorld &w = callWorld();
    QVKRootInCallViewController *screen = inCallScreen(w);
    if (!w.failure.isEmpty() || !screen) {
        state.SkipWithError(w.failure.isEmpty() ? "no in-call screen" : qPrintable(w.failure));
        return;
    }
    w.window->showInCallWindow();
    QCoreApplication::processEvents();
    if (!screen->inCallVC()->logic()->durationTicking()) {
        state.SkipWithError("the running time does not tick on display");
        return;
    }
    TickWatch watch;
    QCoreApplication::instance()->installEventFilter(&watch);
    QElapsedTimer slice;
    QElapsedTimer limit;
    qint64 longest = 0;
    qint64 cpuTotal = 0;
    qint64 cpuLongest = 0;
    for (auto _ : state) {
        limit.start();
        qint64 measured = -1;
        qint64 measuredCpu = 0;
        while (measured < 0 && limit.elapsed() < 10000) {
            watch.ticks = 0;
            watch.otherTimers = 0;
            slice.start();
            const qint64 cpuBefore = threadCpuNs();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            const qint64 took = slice.nsecsElapsed();
            const qint64 tookCpu = threadCpuNs() - cpuBefore;
            if (watch.ticks == 1 && watch.otherTimers == 0) {
                measured = took;
                measuredCpu = tookCpu;
            }
        }
        if (measured < 0) {
            state.SkipWithError("no tick came alone within 10 s");
            break;
        }
        longest = std::max(longest, measured);
        cpuTotal += measuredCpu;
        cpuLongest = std::max(cpuLongest, measuredCpu);
        state.SetIterationTime(double(measured) / 1e9);
    }
    QCoreApplication::instance()->removeEventFilter(&watch);
    state.counters["longest_ms"] = double(longest) / 1e6;
    state.counters["cpu_us"] =
        double(cpuTotal) / double(std::max<benchmark::IterationCount>(state.iterations(), 1)) / 1e3;
    state.counters["longest_cpu_us"] = double(cpuLongest) / 1e3;
    state.SetLabel(screen->inCallVC()->callDurationLabel()->text().toStdString());
}

} // namespace

BENCHMARK(BM_CallStateChangeReachesTheScreens)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InCallWindowReplacesMainScreen)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunningTimeTick)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
