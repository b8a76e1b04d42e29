// The REST layer against a bare QNetworkAccessManager loop: 1,000 small JSON requests to the fake platform
// server on loopback (HTTPS, keep-alive), one at a time and 8 in flight. Each iteration runs both loops on the
// same server in the same run, taking turns, so the figures compare like with like:
//   layer_rps / bare_rps            requests per second
//   layer_cpu_us / bare_cpu_us      process CPU per request (client, Qt's network thread and server)
//   layer_main_cpu_us / bare_main_cpu_us   CPU per request of the main thread, where the layer runs
//   layer_own_cpu_us                what the layer adds per request on top of the bare loop (main thread)
//   overhead_wall_pct / overhead_cpu_pct   how much more the layer takes than the bare loop
// Goal: the layer adds no more than 10 % over the bare loop.
#include "account/QVXNetworkTokenRequest.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "foundation/net/TlsTrust.h"
#include "support/FakePlatformServer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>

using namespace tarnel;

using tarnel::test::FakePlatformServer;
using tarnel::test::FakeResponse;

namespace {

constexpr int kRequests = 1000;
const QString kToken = QStringLiteral("bench-token-0123456789abcdef");

double cpuSeconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

FakePlatformServer *g_server = nullptr;

FakePlatformServer &server()
{
    if (!g_server) {
        g_server = new FakePlatformServer;
        if (!g_server->start())
            qFatal("the fake platform server did not start");
        g_server->trustCA();
        g_server->setRecording(false);
        g_server->rest("GET", "get/bench/item",
                       FakeResponse::json(QJsonObject{{"success", true}, {"id", 7}, {"name", "item"}, {"unread", 3}}));
        QVXNetworkAgent::sharedInstance()->configure(QVXNetworkConfig(g_server->restBaseUrl()));
        // Stopped while the application still exists, so its thread ends cleanly.
        qAddPostRoutine([] {
            QVXNetworkAgent::resetSharedForTesting();
            delete g_server;
            g_server = nullptr;
        });
    }
    return *g_server;
}

// Runs `total` calls with at most `inFlight` at a time; each finished call starts the next.
class Loop
{
public:
    virtual ~Loop() = default;

    bool run(int total, int inFlight)
    {
        m_total = total;
        m_issued = 0;
        m_done = 0;
        m_ok = true;
        for (int i = 0; i < inFlight && m_issued < m_total; ++i) {
            ++m_issued;
            issue();
        }
        if (m_done < m_total)
            m_loop.exec();
        return m_ok;
    }

protected:
    virtual void issue() = 0;
    void finished(bool ok)
    {
        m_ok = m_ok && ok;
        if (++m_done == m_total) {
            m_loop.quit();
        } else if (m_issued < m_total) {
            ++m_issued;
            issue();
        }
    }

private:
    QEventLoop m_loop;
    int m_total = 0, m_issued = 0, m_done = 0;
    bool m_ok = true;
};

// The same exchange without the layer: headers, TLS configuration and time-out set by hand, the body parsed.
class BareLoop : public Loop
{
public:
    explicit BareLoop(const QUrl &url) : m_url(url) {}

private:
    void issue() override
    {
        QNetworkRequest req(m_url);
        req.setSslConfiguration(tarnel::net::trustedSslConfiguration());
        req.setTransferTimeout(60000);
        req.setRawHeader("X-zelvo-Mobile", "1");
        req.setRawHeader("X-zelvo-App-Token", kToken.toUtf8());
        req.setRawHeader("X-Client-Timestamp", QByteArray::number(QDateTime::currentSecsSinceEpoch()));
        QNetworkReply *reply = m_nam.get(req);
        QObject::connect(reply, &QNetworkReply::finished, &m_nam, [this, reply] {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
            reply->deleteLater();
            finished(status == 200 && doc.object().value(QStringLiteral("success")).toBool());
        });
    }

    QUrl m_url;
    QNetworkAccessManager m_nam;
};

class ItemRequest : public QVXNetworkTokenRequest
{
public:
    using QVXNetworkTokenRequest::QVXNetworkTokenRequest;
    QString requestURL() const override { return QStringLiteral("get/bench/item"); }
    bool validateResponse() override
    {
        return QVXNetworkTokenRequest::validateResponse()
            && responseJSON().toObject().value(QStringLiteral("success")).toBool();
    }
};

// The layer as the program uses it: a new token request per call, a delegate that starts the next one.
class LayerLoop : public Loop, public QVXNetworkRequestDelegate
{
public:
    void qvxRequestDidSuccess(QVXNetworkRequest *) override { finished(true); }
    void qvxRequestDidFail(QVXNetworkRequest *) override { finished(false); }

private:
    void issue() override
    {
        auto r = QVXNetworkTokenRequest::create<ItemRequest>(kToken);
        r->setDelegate(this);
        r->start();
    }
};

void compare(benchmark::State &state)
{
    const int inFlight = int(state.range(0));
    FakePlatformServer &srv = server();
    BareLoop bare(QUrl(srv.restBaseUrl().toString() + QStringLiteral("get/bench/item")));
    LayerLoop layer;
    // Warm both connection pools and the TLS sessions first.
    if (!bare.run(50, inFlight) || !layer.run(50, inFlight)) {
        state.SkipWithError("warm-up requests failed");
        return;
    }
    // The two loops take turns in rounds of 100, the one going first alternating, so a change in the
    // machine's load during the run weighs on both alike.
    constexpr int kRounds = 10;
    struct Sum {
        double wall = 0, cpu = 0, mainCpu = 0;
    } bareSum, layerSum;
    auto measure = [inFlight](Loop &loop, Sum *sum) {
        QElapsedTimer t;
        const double c0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double m0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        t.start();
        const bool ok = loop.run(kRequests / kRounds, inFlight);
        sum->wall += double(t.nsecsElapsed()) / 1e9;
        sum->cpu += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
        sum->mainCpu += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - m0;
        return ok;
    };
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const bool ok = round % 2 == 0 ? measure(bare, &bareSum) && measure(layer, &layerSum)
                                           : measure(layer, &layerSum) && measure(bare, &bareSum);
            if (!ok) {
                state.SkipWithError("a request failed");
                return;
            }
        }
    }
    const double n = double(state.iterations()) * kRequests;
    state.counters["bare_rps"] = n / bareSum.wall;
    state.counters["layer_rps"] = n / layerSum.wall;
    state.counters["bare_cpu_us"] = bareSum.cpu / n * 1e6;
    state.counters["layer_cpu_us"] = layerSum.cpu / n * 1e6;
    state.counters["bare_main_cpu_us"] = bareSum.mainCpu / n * 1e6;
    state.counters["layer_main_cpu_us"] = layerSum.mainCpu / n * 1e6;
    state.counters["layer_own_cpu_us"] = (layerSum.mainCpu - bareSum.mainCpu) / n * 1e6;
    state.counters["overhead_wall_pct"] = (layerSum.wall / bareSum.wall - 1.0) * 100.0;
    state.counters["overhead_cpu_pct"] = (layerSum.cpu / bareSum.cpu - 1.0) * 100.0;
}

} // namespace

BENCHMARK(compare)->Name("Rest/Sequential")->Arg(1)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(compare)->Name("Rest/InFlight8")->Arg(8)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
