// Round trips of one-to-one messages between two accounts through prosody on loopback (TLS, the server
// acknowledging every message from "serverAck" as the platform does): account A sends, account B answers each
// message, A counts the answers. Three loops run in the same process against the same server, taking turns:
//   bare     libstrophe alone: its own xmpp_run_once loop, stanzas built and read with its API
//   stream   our XmppStream on the Qt main loop (stanzas as XmlElement, delegates, modules)
//   manager  the chat stream manager: the stream plus every module, the resend module tracking each message
//            until the server's acknowledgement
// What is compared is CPU time, not wall time: on a shared machine the wall time of a round trip is mostly the
// wait for a core (prosody's and ours). Each loop runs in many short rounds, the loops taking turns and the
// first of a turn rotating, so a change of load weighs on all three alike; every round's CPU per round trip is
// kept and the figures are the minimum and the median over the rounds (the minimum is the least disturbed
// round, the median the typical one).
// Counters, per loop: <loop>_cpu_us_min / _median / <loop>_cpu_us (mean) — process CPU per round trip (ours:
// prosody runs in its own process); <loop>_thread_us_min — the main thread's CPU alone; <loop>_mps (round trips
// per second, wall). ratio_<loop>_min / _median compare with the bare loop's minimum / median, and
// ratio_<loop>_paired is the median over rounds of the ratio to the bare loop's round of the same turn.
// load_start / load_end: the machine's one-minute load average around the measurement.
// Goal: manager and stream at most 1.3 × the bare loop's CPU per round trip.
#include "chat/QVChatStreamManager.h"
#include "chat/xmpp/StropheElement.h"
#include "chat/xmpp/XmppStream.h"
#include "foundation/Console.h"
#include "foundation/Jid.h"
#include "support/ProsodyServer.h"
#include "support/TestCertificates.h"
#include "support/TestKit.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <strophe.h>

#include <QFile>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

using namespace tarnel::chat;
using namespace tarnel;
using tarnel::chat::MessageStanza;
using tarnel::test::ProsodyServer;

namespace {

// TARNEL_BENCH_MESSAGES shortens a run by hand; the figures to report use the default.
const int kMessages = qEnvironmentVariableIntValue("TARNEL_BENCH_MESSAGES") > 0
    ? qEnvironmentVariableIntValue("TARNEL_BENCH_MESSAGES")
    : 10000;
// Each loop runs kMessages / kRounds per turn; TARNEL_BENCH_ROUNDS changes the count of turns.
const int kRounds = qEnvironmentVariableIntValue("TARNEL_BENCH_ROUNDS") > 0
    ? qEnvironmentVariableIntValue("TARNEL_BENCH_ROUNDS")
    : 16;

double clockSeconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    return f.readAll().split(' ').value(0).toDouble();
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double minimum(const std::vector<double> &v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

ProsodyServer *g_server = nullptr;
QString g_caFile;

ProsodyServer &server()
{
    if (!g_server) {
        g_server = new ProsodyServer;
        QString error;
        if (!g_server->start(&error))
            qFatal("prosody did not start: %s", qPrintable(error));
        g_caFile = test::TestCertificateAuthority::shared().trust();
        // Two accounts per loop, so no loop ever sees another's messages.
        for (const char *loop : {"bare", "stream", "manager"})
            for (const char *side : {"a", "b"})
                g_server->addUser(QStringLiteral("%1%2").arg(QLatin1String(loop), QLatin1String(side)),
                                  QStringLiteral("pw"));
        // The resend module prints every message it starts tracking; the terminal is not what is measured.
        console::setOutputForTesting([](const QString &) {});
        qAddPostRoutine([] {
            delete g_server;
            g_server = nullptr;
        });
    }
    return *g_server;
}

QString bareJid(const char *user)
{
    return QStringLiteral("%1@%2").arg(QLatin1String(user).toString(), server().domain());
}

class Loop
{
public:
    virtual ~Loop() = default;
    virtual bool setUp() = 0;
    // Runs `total` round trips with `window` messages under way at a time.
    bool run(int total, int window)
    {
        m_total = total;
        m_sent = 0;
        m_done = 0;
        for (int i = 0; i < window && m_sent < m_total; ++i)
            sendNext();
        return waitForAnswers();
    }

protected:
    virtual void sendNext() = 0;
    virtual bool waitForAnswers() = 0;

    int m_total = 0, m_sent = 0, m_done = 0;
    quint64 m_serial = 0;
};

// ---------------------------------------------------------------------------------------------------------
// libstrophe alone

class BareLoop : public Loop
{
public:
    ~BareLoop() override
    {
        for (auto &c : m_clients)
            if (c.conn)
                xmpp_conn_release(c.conn);
        if (m_ctx)
            xmpp_ctx_free(m_ctx);
    }

    bool setUp() override
    {
        xmpp_initialize();
        m_ctx = xmpp_ctx_new(nullptr, nullptr);
        const QByteArray host = server().host().toUtf8();
        const QByteArray ca = g_caFile.toUtf8();
        const char *users[] = {"barea", "bareb"};
        for (int i = 0; i < 2; ++i) {
            Client &c = m_clients[i];
            c.loop = this;
            c.peer = bareJid(users[1 - i]).toUtf8();
            c.answers = i == 1;
            c.conn = xmpp_conn_new(m_ctx);
            xmpp_conn_set_flags(c.conn, XMPP_CONN_FLAG_MANDATORY_TLS | XMPP_CONN_FLAG_DISABLE_SM);
            const QByteArray jid = (bareJid(users[i]) + QStringLiteral("/bare")).toUtf8();
            xmpp_conn_set_jid(c.conn, jid.constData());
            xmpp_conn_set_pass(c.conn, "pw");
            xmpp_conn_set_cafile(c.conn, ca.constData());
            xmpp_handler_add(c.conn, &BareLoop::onMessage, nullptr, "message", nullptr, &c);
            if (xmpp_connect_client(c.conn, host.constData(), server().port(), &BareLoop::onConnection, &c) != XMPP_EOK)
                return false;
        }
        QElapsedTimer t;
        t.start();
        while (!(m_clients[0].connected && m_clients[1].connected) && t.elapsed() < 30000 && !m_failed)
            xmpp_run_once(m_ctx, 10);
        if (!(m_clients[0].connected && m_clients[1].connected))
            return false;
        // Both available, so the server delivers chat messages to the sessions.
        for (auto &c : m_clients) {
            xmpp_stanza_t *p = xmpp_presence_new(m_ctx);
            xmpp_send(c.conn, p);
            xmpp_stanza_release(p);
        }
        for (int i = 0; i < 50; ++i)
            xmpp_run_once(m_ctx, 2);
        return true;
    }

    bool waitForAnswers() override
    {
        QElapsedTimer t;
        t.start();
        // Blocks until there is input, as the Qt loop does: with a short time-out the loop would wake every
        // millisecond while prosody works, and its CPU per round trip would grow with the machine's load.
        while (m_done < m_total && !m_failed && t.elapsed() < 120000)
            xmpp_run_once(m_ctx, 100);
        return m_done == m_total;
    }

private:
    struct Client {
        BareLoop *loop = nullptr;
        xmpp_conn_t *conn = nullptr;
        QByteArray peer;
        bool answers = false;
        bool connected = false;
    };

    static void onConnection(xmpp_conn_t *, xmpp_conn_event_t event, int, xmpp_stream_error_t *, void *userdata)
    {
        auto *c = static_cast<Client *>(userdata);
        if (event == XMPP_CONN_CONNECT)
            c->connected = true;
        else
            c->loop->m_failed = true;
    }

    static int onMessage(xmpp_conn_t *conn, xmpp_stanza_t *stanza, void *userdata)
    {
        auto *c = static_cast<Client *>(userdata);
        const char *type = xmpp_stanza_get_type(stanza);
        if (!type || std::strcmp(type, "chat") != 0)
            return 1; // the server's acknowledgements and anything else
        char *body = xmpp_message_get_body(stanza);
        if (!body)
            return 1;
        if (c->answers) {
            xmpp_ctx_t *ctx = xmpp_conn_get_context(conn);
            xmpp_stanza_t *reply = xmpp_message_new(ctx, "chat", c->peer.constData(), xmpp_stanza_get_id(stanza));
            xmpp_message_set_body(reply, body);
            xmpp_send(conn, reply);
            xmpp_stanza_release(reply);
        } else {
            BareLoop *loop = c->loop;
            ++loop->m_done;
            if (loop->m_sent < loop->m_total)
                loop->sendNext();
        }
        xmpp_free(xmpp_conn_get_context(conn), body);
        return 1;
    }

protected:
    void sendNext() override
    {
        const QByteArray id = "bare-" + QByteArray::number(++m_serial);
        xmpp_stanza_t *m = xmpp_message_new(m_ctx, "chat", m_clients[0].peer.constData(), id.constData());
        xmpp_message_set_body(m, "How are you today? A message of ordinary length.");
        xmpp_send(m_clients[0].conn, m);
        xmpp_stanza_release(m);
        ++m_sent;
    }

    xmpp_ctx_t *m_ctx = nullptr;
    Client m_clients[2];
    bool m_failed = false;
};

// ---------------------------------------------------------------------------------------------------------
// Our layers

// What both of our loops share: A sends, B answers every message, A counts, all on the Qt main loop.
class QtLoop : public Loop
{
protected:
    bool waitForAnswers() override
    {
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &m_loop, &QEventLoop::quit);
        guard.start(120000);
        if (m_done < m_total)
            m_loop.exec();
        return m_done == m_total;
    }

    virtual xmpp::XmppStream *streamA() = 0;
    virtual xmpp::XmppStream *streamB() = 0;

    void received(bool atA, const MessageStanza &m)
    {
        if (m.type() != QLatin1String("chat") || m.body().isNull())
            return;
        if (!atA) {
            auto reply = MessageStanza::create(QStringLiteral("chat"), m_peerA, m.elementID());
            reply.addBody(m.body());
            streamB()->sendMessage(reply);
            return;
        }
        if (++m_done == m_total)
            m_loop.quit();
        else if (m_sent < m_total)
            sendNext();
    }

    void sendNext() override
    {
        auto m = MessageStanza::create(QStringLiteral("chat"), m_peerB, QStringLiteral("ours-%1").arg(++m_serial));
        m.addBody(QStringLiteral("How are you today? A message of ordinary length."));
        streamA()->sendMessage(m);
        ++m_sent;
    }

    static bool waitAuthenticated(const std::function<bool()> &ready) { return test::waitUntil(ready, 30000); }

    QString m_peerA;
    QString m_peerB;
    QEventLoop m_loop;
};

class StreamLoop : public QtLoop
{
public:
    ~StreamLoop() override
    {
        for (auto &s : m_streams)
            if (s)
                s->removeDelegate(&m_listeners[&s - m_streams]);
    }

    bool setUp() override
    {
        const char *users[] = {"streama", "streamb"};
        m_peerA = bareJid(users[0]);
        m_peerB = bareJid(users[1]);
        for (int i = 0; i < 2; ++i) {
            m_streams[i] = std::make_unique<xmpp::XmppStream>();
            m_listeners[i].loop = this;
            m_listeners[i].atA = i == 0;
            m_streams[i]->addDelegate(&m_listeners[i]);
            m_streams[i]->setHostName(server().host());
            m_streams[i]->setHostPort(server().port());
            m_streams[i]->setMyJID(Jid::parse(bareJid(users[i]) + QStringLiteral("/stream")));
            if (!m_streams[i]->connect(QStringLiteral("pw")))
                return false;
        }
        if (!waitAuthenticated([this] { return m_streams[0]->isAuthenticated() && m_streams[1]->isAuthenticated(); }))
            return false;
        for (auto &s : m_streams)
            s->sendElement(xmpp::makePresence());
        test::processEventsFor(100);
        return true;
    }

protected:
    xmpp::XmppStream *streamA() override { return m_streams[0].get(); }
    xmpp::XmppStream *streamB() override { return m_streams[1].get(); }

private:
    struct Listener : xmpp::XmppStreamDelegate {
        StreamLoop *loop = nullptr;
        bool atA = false;
        void xmppStreamDidReceiveMessage(xmpp::XmppStream *, const MessageStanza &m) override
        {
            loop->received(atA, m);
        }
    };
    std::unique_ptr<xmpp::XmppStream> m_streams[2];
    Listener m_listeners[2];
};

class ManagerLoop : public QtLoop, public QVChatStreamManagerDelegate
{
public:
    ~ManagerLoop() override
    {
        for (auto &m : m_managers)
            if (m)
                m->setDelegate(nullptr);
    }

    bool setUp() override
    {
        const char *users[] = {"managera", "managerb"};
        m_peerA = bareJid(users[0]);
        m_peerB = bareJid(users[1]);
        for (int i = 0; i < 2; ++i) {
            m_managers[i] = std::make_unique<QVChatStreamManager>(
                QLatin1String(users[i]).toString(), QStringLiteral("pw"), server().domain(), server().host(),
                server().port(), QStringLiteral("5.1"));
            m_managers[i]->setDelegate(this);
            if (!m_managers[i]->connect())
                return false;
        }
        if (!waitAuthenticated([this] { return m_managers[0]->state() == 4 && m_managers[1]->state() == 4; }))
            return false;
        test::processEventsFor(100);
        return true;
    }

    void didReceiveMessage(QVChatStreamManager *m, const MessageStanza &message) override
    {
        received(m == m_managers[0].get(), message);
    }
    void didSendMessage(QVChatStreamManager *, const MessageStanza &) override {}
    void didFailToSendMessage(QVChatStreamManager *, const MessageStanza &, const Error &) override {}
    void onlinePresenceDidSend(QVChatStreamManager *) override {}
    void didDisconnectWithError(QVChatStreamManager *, const Error &) override {}

protected:
    xmpp::XmppStream *streamA() override { return m_managers[0]->xmppStream(); }
    xmpp::XmppStream *streamB() override { return m_managers[1]->xmppStream(); }

private:
    std::unique_ptr<QVChatStreamManager> m_managers[2];
};

// ---------------------------------------------------------------------------------------------------------

void roundTrips(benchmark::State &state)
{
    const int window = int(state.range(0));
    server();
    BareLoop bare;
    StreamLoop stream;
    ManagerLoop manager;
    if (!bare.setUp() || !stream.setUp() || !manager.setUp()) {
        state.SkipWithError("could not connect to prosody");
        return;
    }
    // Warm up every path (TLS buffers, allocators, prosody's caches).
    if (!bare.run(200, window) || !stream.run(200, window) || !manager.run(200, window)) {
        state.SkipWithError("warm-up failed");
        return;
    }
    struct Sum {
        double wall = 0, cpu = 0;
        int messages = 0;
        std::vector<double> cpuPerTrip, threadPerTrip; // one per round, seconds
    } sums[3];
    Loop *loops[3] = {&bare, &stream, &manager};
    const char *names[3] = {"bare", "stream", "manager"};
    const int perRound = std::max(1, kMessages / kRounds);
    auto measure = [window, perRound](Loop &loop, Sum *sum) {
        QElapsedTimer t;
        const double c0 = clockSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double t0 = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
        t.start();
        const bool ok = loop.run(perRound, window);
        const double cpu = clockSeconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
        const double thread = clockSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
        sum->wall += double(t.nsecsElapsed()) / 1e9;
        sum->cpu += cpu;
        sum->messages += perRound;
        sum->cpuPerTrip.push_back(cpu / perRound);
        sum->threadPerTrip.push_back(thread / perRound);
        return ok;
    };
    const double loadStart = loadAverage();
    // TARNEL_BENCH_ONLY=bare|stream|manager runs one loop alone (for a profiler).
    const QByteArray only = qgetenv("TARNEL_BENCH_ONLY");
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            for (int k = 0; k < 3; ++k) {
                const int i = (round + k) % 3; // who goes first rotates, so load changes weigh on all alike
                if (!only.isEmpty() && only != names[i])
                    continue;
                if (!measure(*loops[i], &sums[i])) {
                    fprintf(stderr, "loop %d lost a round trip in round %d\n", i, round);
                    state.SkipWithError("a round trip went missing");
                    return;
                }
            }
        }
    }
    state.counters["load_start"] = loadStart;
    state.counters["load_end"] = loadAverage();
    for (int i = 0; i < 3; ++i) {
        const Sum &s = sums[i];
        if (s.messages == 0)
            continue;
        const std::string name = names[i];
        state.counters[name + "_mps"] = s.messages / s.wall;
        state.counters[name + "_cpu_us"] = s.cpu / s.messages * 1e6;
        state.counters[name + "_cpu_us_min"] = minimum(s.cpuPerTrip) * 1e6;
        state.counters[name + "_cpu_us_median"] = median(s.cpuPerTrip) * 1e6;
        state.counters[name + "_thread_us_min"] = minimum(s.threadPerTrip) * 1e6;
    }
    const Sum &b = sums[0];
    for (int i = 1; i < 3; ++i) {
        const Sum &s = sums[i];
        if (s.messages == 0 || b.messages == 0)
            continue;
        const std::string name = names[i];
        state.counters["ratio_" + name + "_min"] = minimum(s.cpuPerTrip) / minimum(b.cpuPerTrip);
        state.counters["ratio_" + name + "_median"] = median(s.cpuPerTrip) / median(b.cpuPerTrip);
        std::vector<double> paired;
        for (size_t r = 0; r < std::min(s.cpuPerTrip.size(), b.cpuPerTrip.size()); ++r)
            paired.push_back(s.cpuPerTrip[r] / b.cpuPerTrip[r]);
        state.counters["ratio_" + name + "_paired"] = median(paired);
    }
}

// The chat manager's own share of a message without the network: the hooks of the stream manager's modules
// (the resend module's scheduling and its server acknowledgement, the upload counter, the rooms) for one
// message sent and acknowledged and one received, as the stream calls them. Counter: cpu_ns per message.
void moduleHooks(benchmark::State &state)
{
    console::setOutputForTesting([](const QString &) {});
    QVChatStreamManager manager(QStringLiteral("alice"), QStringLiteral("pw"), QStringLiteral("site.example"),
                                QStringLiteral("127.0.0.1"), 5222, QStringLiteral("5.1"));
    xmpp::XmppStream *stream = manager.xmppStream();
    const std::vector<xmpp::XmppModule *> modules{manager.xmppReconnect(),     manager.muc(),
                                                  manager.lastActivity(),      manager.xmppResendManager(),
                                                  manager.xmppBackgroundTaskManager(), manager.blocking()};
    const QString peer = QStringLiteral("bob@site.example");
    const QString text = QStringLiteral("How are you today? A message of ordinary length.");
    struct Trip {
        MessageStanza sent, ack, answer;
    };
    constexpr int kBatch = 256;
    std::vector<Trip> trips;
    quint64 serial = 0;
    int batches = 0;
    double cpu = 0;
    while (state.KeepRunningBatch(kBatch)) {
        // The stanzas are made outside the measured time: only the hooks count.
        trips.clear();
        for (int i = 0; i < kBatch; ++i) {
            const QString id = QStringLiteral("hook-%1").arg(++serial);
            Trip t;
            t.sent = MessageStanza::create(QStringLiteral("chat"), peer, id);
            t.sent.addBody(text);
            t.ack = MessageStanza::create(QString(), QStringLiteral("alice@site.example/desk"));
            t.ack.setFrom(QStringLiteral("serverAck@site.example"));
            XmlElement received(QStringLiteral("received"), kReceiptsNamespace);
            received.setAttribute(QStringLiteral("id"), id);
            t.ack.addChild(received);
            t.answer = MessageStanza::create(QStringLiteral("chat"), QStringLiteral("alice@site.example/desk"), id);
            t.answer.setFrom(peer + QStringLiteral("/phone"));
            t.answer.addBody(text);
            trips.push_back(std::move(t));
        }
        const double c0 = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
        for (const Trip &t : trips) {
            for (xmpp::XmppModule *m : modules)
                m->xmppStreamWillSendMessage(stream, t.sent);
            for (xmpp::XmppModule *m : modules)
                m->xmppStreamDidSendMessage(stream, t.sent);
            manager.xmppStreamDidSendMessage(stream, t.sent);
            for (const MessageStanza *in : {&t.ack, &t.answer}) {
                for (xmpp::XmppModule *m : modules)
                    m->xmppStreamWillReceiveMessage(stream, *in);
                for (xmpp::XmppModule *m : modules)
                    m->xmppStreamDidReceiveMessage(stream, *in);
                manager.xmppStreamDidReceiveMessage(stream, *in);
            }
        }
        // The stored ids are written once a second in the program: here about a second's worth of the round
        // trip bench's messages (3,000 each way) goes into each write.
        if (++batches % 12 == 0)
            manager.xmppResendManager()->resendingMessagesIdInUserDefaults();
        cpu += clockSeconds(CLOCK_THREAD_CPUTIME_ID) - c0;
        if (manager.xmppResendManager()->trackedCount() != 0) {
            state.SkipWithError("an acknowledgement did not end its message's tracking");
            break;
        }
    }
    state.counters["cpu_ns"] = cpu / double(std::max<benchmark::IterationCount>(1, state.iterations())) * 1e9;
    manager.xmppResendManager()->clearResendingMessagesIdInUserDefaults();
    console::setOutputForTesting({});
}

// The stream's own work per stanza without the network, steadier than the round trips under load: the four
// stanzas a round trip brings (two messages with a body, two server acknowledgements) converted from
// libstrophe's trees as the transport converts them, in bursts of 32 as a turn brings them, and the two it sends
// (a message built, written into a turn's batch and dropped). Counters: convert_ns per received stanza,
// write_ns per sent one, trip_ns for a round trip's four and two.
void stanzaWork(benchmark::State &state)
{
    xmpp_initialize();
    xmpp_ctx_t *ctx = xmpp_ctx_new(nullptr, nullptr);
    const char *const received[] = {
        "<message xmlns='jabber:client' type='chat' to='managera@localhost/desk' from='managerb@localhost/desk' "
        "id='ours-12345'><body>How are you today? A message of ordinary length.</body></message>",
        "<message xmlns='jabber:client' from='serverAck@localhost' to='managera@localhost/desk'>"
        "<received xmlns='urn:xmpp:receipts' id='ours-12345'/></message>",
    };
    xmpp_stanza_t *stanzas[2];
    for (int i = 0; i < 2; ++i)
        stanzas[i] = xmpp_stanza_new_from_string(ctx, received[i]);
    const QString ns = QStringLiteral("jabber:client");
    const QString peer = QStringLiteral("managerb@localhost");
    const QString text = QStringLiteral("How are you today? A message of ordinary length.");
    constexpr int kBurst = 32;
    std::vector<XmlElement> burst;
    burst.reserve(2 * kBurst);
    QByteArray batch;
    double convert = 0, write = 0;
    quint64 serial = 0;
    while (state.KeepRunningBatch(kBurst)) {
        const double c0 = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < kBurst; ++i) {
            burst.push_back(xmpp::elementFromStropheStanza(stanzas[0], ns));
            burst.push_back(xmpp::elementFromStropheStanza(stanzas[1], ns));
        }
        burst.clear();
        const double c1 = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
        batch.resize(0);
        for (int i = 0; i < kBurst; ++i) {
            auto m = MessageStanza::create(QStringLiteral("chat"), peer, QStringLiteral("ours-%1").arg(++serial));
            m.addBody(text);
            m.element().appendUtf8(batch, ns);
        }
        const double c2 = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
        convert += c1 - c0;
        write += c2 - c1;
    }
    for (xmpp_stanza_t *s : stanzas)
        xmpp_stanza_release(s);
    xmpp_ctx_free(ctx);
    const double n = double(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["convert_ns"] = convert / (2 * n) * 1e9;
    state.counters["write_ns"] = write / n * 1e9;
    state.counters["trip_ns"] = (2 * convert + 2 * write) / n * 1e9;
}

} // namespace

BENCHMARK(roundTrips)
    ->Name("Chat/RoundTrips/OneAtATime")
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(roundTrips)
    ->Name("Chat/RoundTrips/Window32")
    ->Arg(32)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(moduleHooks)->Name("Chat/ModuleHooks")->Unit(benchmark::kMicrosecond);
BENCHMARK(stanzaWork)->Name("Chat/StanzaWork")->Unit(benchmark::kMicrosecond)->Repetitions(5);
