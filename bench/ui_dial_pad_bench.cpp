// The dial pad's and the call list's main-thread work, offscreen, against real SIP cores on loopback (the
// engine 1001 and ten answering cores, 2002 to 2011; no registrar).
//   BM_DialPadKeyToField: a digit typed on the dial pad, from the key event to the number field painted with
//     it (the key handled, the field's text set, the window's pending paint done). Main-thread CPU time.
//     Goal: 2 ms or less.
//   BM_EnterToInvite: from the dial pad's Enter to the INVITE received by the other core. Arg 0: the engine's
//     own call alone (CallManager::call with the same target), the baseline; arg 1: the dial pad's Enter.
//     Both drive the two cores by hand until the INVITE arrives, so the engine's set-up and the loopback trip
//     are the same in both. Goal: the dial pad's mean at most 20 ms above the baseline's.
//   BM_CallListTick: the call list's 1 s tick with 10 streaming calls: the running times moved on and the
//     rows painted (the tick fired by hand, the window's pending paint done). Main-thread CPU time.
//     Goal: 1 ms or less.
#include "calling/CallListModel.h"
#include "calling/CallManager.h"
#include "calling/QVKCallCenter.h"
#include "helpers/CallingTestKit.h"
#include "helpers/LoopbackBed.h"
#include "support/TestKit.h"
#include "ui/calls/CallListPane.h"
#include "ui/calls/DialPadWidgets.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>

#include <benchmark/benchmark.h>
#include <linphone++/linphone.hh>

#include <algorithm>
#include <ctime>

using namespace tarnel;
using SipState = linphone::Call::State;

namespace {

const QString kAnswering = QStringLiteral("2002");
constexpr int kListedCalls = 10;

// A core refuses a second call from the same caller: each listed call goes to a core of its own.
QStringList answeringUsers()
{
    QStringList users;
    for (int i = 0; i < kListedCalls; ++i)
        users << QString::number(2002 + i);
    return users;
}

qint64 dialPadThreadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct DialPadWorld {
    std::unique_ptr<test::LoopbackBed> bed;
    std::unique_ptr<QVKCallCenter> center;
    QString failure;

    SessionServices services()
    {
        SessionServices s;
        s.callManager = &bed->client();
        s.callCenter = center.get();
        return s;
    }
    // Drives every core by hand until the condition holds (at most 10 s).
    bool spinUntil(const std::function<bool()> &done)
    {
        QElapsedTimer limit;
        limit.start();
        while (!done()) {
            if (limit.elapsed() > 10000)
                return false;
            bed->clientCore()->iterate();
            for (const QString &user : answeringUsers())
                bed->peer(user).core()->iterate();
        }
        return true;
    }
    bool peerRang() const
    {
        const auto &states = bed->peer(kAnswering).callStates;
        return std::find(states.begin(), states.end(), SipState::IncomingReceived) != states.end();
    }
    bool endEveryCall()
    {
        bed->clientCore()->terminateAllCalls();
        const bool ended = spinUntil([&] {
            if (bed->clientCore()->getCallsNb() != 0)
                return false;
            for (const QString &user : answeringUsers())
                if (bed->peer(user).core()->getCallsNb() != 0)
                    return false;
            return true;
        });
        for (const QString &user : answeringUsers())
            bed->peer(user).clearObserved();
        QCoreApplication::processEvents();
        return ended;
    }
};

DialPadWorld &dialPadWorld()
{
    static DialPadWorld *w = [] {
        auto *made = new DialPadWorld;
        test::disableSipLogging();
        made->bed = std::make_unique<test::LoopbackBed>(answeringUsers(), /*viaRegistrar*/ false);
        if (!made->bed->started()) {
            made->failure = QStringLiteral("the SIP cores did not start: ") + made->bed->failure();
            return made;
        }
        made->bed->clientCore()->setMaxCalls(kListedCalls + 4);
        made->center = std::make_unique<QVKCallCenter>(&made->bed->client(), nullptr);
        return made;
    }();
    return *w;
}

void sendKey(QWidget *to, int key, const QString &text)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(to, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(to, &release);
}

void BM_DialPadKeyToField(benchmark::State &state)
{
    QVKKeyPadViewController pad;
    pad.resize(500, 600);
    pad.show();
    pad.setFocus();
    QCoreApplication::processEvents();
    qint64 cpuTotal = 0;
    qint64 cpuLongest = 0;
    int typed = 0;
    for (auto _ : state) {
        if (typed == 15) {
            state.PauseTiming();
            pad.logic().setText(QString());
            pad.numberInputField()->clear();
            QCoreApplication::processEvents();
            typed = 0;
            state.ResumeTiming();
        }
        const qint64 before = dialPadThreadCpuNs();
        sendKey(&pad, Qt::Key_5, QStringLiteral("5"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
        const qint64 cpu = dialPadThreadCpuNs() - before;
        ++typed;
        cpuTotal += cpu;
        cpuLongest = std::max(cpuLongest, cpu);
        state.SetIterationTime(double(cpu) / 1e9);
    }
    if (pad.numberInputField()->text() != QString(typed, u'5'))
        state.SkipWithError("the field does not hold the typed digits");
    state.counters["longest_cpu_ms"] = double(cpuLongest) / 1e6;
    state.counters["cpu_ms"] =
        double(cpuTotal) / double(std::max<benchmark::IterationCount>(state.iterations(), 1)) / 1e6;
}

void BM_EnterToInvite(benchmark::State &state)
{
    DialPadWorld &w = dialPadWorld();
    if (!w.failure.isEmpty()) {
        state.SkipWithError(qPrintable(w.failure));
        return;
    }
    const bool throughThePad = state.range(0) == 1;
    QVKKeyPadViewController pad;
    pad.receiveServices(w.services());
    pad.resize(500, 600);
    pad.show();
    QCoreApplication::processEvents();
    const QString target = w.bed->address(kAnswering, QStringLiteral("3001"));
    QElapsedTimer clock;
    qint64 longest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (throughThePad) {
            pad.logic().setText(target);
            pad.numberInputField()->setText(target);
            pad.setFocus();
        }
        state.ResumeTiming();
        clock.start();
        if (throughThePad)
            sendKey(&pad, Qt::Key_Return, QStringLiteral("\r"));
        else
            w.bed->client().call(target);
        const bool rang = w.spinUntil([&] { return w.peerRang(); });
        const qint64 took = clock.nsecsElapsed();
        state.PauseTiming();
        if (!rang || !w.endEveryCall()) {
            state.SkipWithError("the INVITE did not arrive, or the call did not end");
            break;
        }
        state.ResumeTiming();
        longest = std::max(longest, took);
        state.SetIterationTime(double(took) / 1e9);
    }
    state.counters["longest_ms"] = double(longest) / 1e6;
    state.SetLabel(throughThePad ? "dial pad Enter" : "engine call alone");
}

// The tick fired by hand, so each measured slice holds exactly one tick.
class HandTick : public CallScreenTimer
{
public:
    void start(int) override { m_active = true; }
    void stop() override { m_active = false; }
    bool isActive() const override { return m_active; }

private:
    bool m_active = false;
};

void BM_CallListTick(benchmark::State &state)
{
    DialPadWorld &w = dialPadWorld();
    if (!w.failure.isEmpty()) {
        state.SkipWithError(qPrintable(w.failure));
        return;
    }
    for (const QString &user : answeringUsers())
        w.bed->peer(user).autoAccept = true;
    CallListModel calls(w.center.get());
    QVKCallListTableViewController pane;
    auto tick = std::make_unique<HandTick>();
    HandTick *hand = tick.get();
    pane.setSources(
        &calls, [] { return QStringLiteral("5.10"); }, std::move(tick));
    pane.resize(400, 900);
    pane.show();
    for (int i = 0; i < kListedCalls; ++i) {
        const auto call = w.bed->client().call(w.bed->address(answeringUsers().at(i)));
        if (!call || !test::waitForState(call, SipState::StreamsRunning)) {
            state.SkipWithError("a call did not stream");
            w.endEveryCall();
            return;
        }
    }
    QCoreApplication::processEvents();
    if (calls.rowCount() != kListedCalls || !hand->isActive()) {
        state.SkipWithError("the pane does not list the calls, or does not tick");
        w.endEveryCall();
        return;
    }
    qint64 cpuTotal = 0;
    qint64 cpuLongest = 0;
    for (auto _ : state) {
        const qint64 before = dialPadThreadCpuNs();
        hand->fired();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
        const qint64 cpu = dialPadThreadCpuNs() - before;
        cpuTotal += cpu;
        cpuLongest = std::max(cpuLongest, cpu);
        state.SetIterationTime(double(cpu) / 1e9);
    }
    state.counters["longest_cpu_ms"] = double(cpuLongest) / 1e6;
    state.counters["rows"] = double(calls.rowCount());
    pane.hide();
    for (const QString &user : answeringUsers())
        w.bed->peer(user).autoAccept = false;
    w.endEveryCall();
}

} // namespace

BENCHMARK(BM_DialPadKeyToField)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnterToInvite)->Arg(0)->Arg(1)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallListTick)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);
