// The REST layer against a bare QNetworkAccessManager loop: 1,000 small JSON requests to the fake platform
// server on loopback (HTTPS, keep-alive), one at a time and 8 in flight. Each iteration runs both loops on the
// same server in the same run, so the figures compare like with like:
//   layer_rps / bare_rps            requests per second
//   layer_cpu_us / bare_cpu_us      process CPU per request (client, Qt's network thread and server)
//   layer_own_cpu_us                what the layer adds per request on top of the bare loop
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

using tarnel::test::FakePlatformServer;
using tarnel::test::FakeResponse;

namespace {

constexpr int kRequests = 1000;
const QString kToken = QStringLiteral("bench-token-0123456789abcdef");

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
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

// The same exchange without the layer: headers, TLS configuration and time-out set by hand, the body parsed.
class BareLoop
{
public:
    explicit BareLoop(const QUrl &url) : m_url(url) {}

    bool run(int total, int inFlight)
    {
        m_total = total;
        m_issued = 0;
        m_done = 0;
        m_ok = true;
        for (int i = 0; i < inFlight && m_issued < m_total; ++i)
            issue();
        if (m_done < m_total)
            m_loop.exec();
        return m_ok;
    }

private:
    void issue()
    {
        ++m_issued;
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
            if (status != 200 || !doc.object().value(QStringLiteral("success")).toBool())
                m_ok = false;
            reply->deleteLater();
            if (++m_done == m_total)
                m_loop.quit();
            else if (m_issued < m_total)
                issue();
        });
    }

    QUrl m_url;
    QNetworkAccessManager m_nam;
    QEventLoop m_loop;
    int m_total = 0, m_issued = 0, m_done = 0;
    bool m_ok = true;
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
class LayerLoop : public QVXNetworkRequestDelegate
{
public:
    bool run(int total, int inFlight)
    {
        m_total = total;
        m_issued = 0;
        m_done = 0;
        m_ok = true;
        for (int i = 0; i < inFlight && m_issued < m_total; ++i)
            issue();
        if (m_done < m_total)
            m_loop.exec();
        return m_ok;
    }

    void qvxRequestDidSuccess(QVXNetworkRequest *) override { next(); }
    void qvxRequestDidFail(QVXNetworkRequest *) override
    {
        m_ok = false;
        next();
    }

private:
    void issue()
    {
        ++m_issued;
        auto r = QVXNetworkTokenRequest::create<ItemRequest>(kToken);
        r->setDelegate(this);
        r->start();
    }
    void next()
    {
        if (++m_done == m_total)
            m_loop.quit();
        else if (m_issued < m_total)
            issue();
    }

    QEventLoop m_loop;
    int m_total = 0, m_issued = 0, m_done = 0;
    bool m_ok = true;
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
    double bareWall = 0, layerWall = 0, bareCpu = 0, layerCpu = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        double c0 = processCpuSeconds();
        t.start();
        const bool okBare = bare.run(kRequests, inFlight);
        bareWall += double(t.nsecsElapsed()) / 1e9;
        bareCpu += processCpuSeconds() - c0;

        c0 = processCpuSeconds();
        t.restart();
        const bool okLayer = layer.run(kRequests, inFlight);
        layerWall += double(t.nsecsElapsed()) / 1e9;
        layerCpu += processCpuSeconds() - c0;
        if (!okBare || !okLayer) {
            state.SkipWithError("a request failed");
            return;
        }
    }
    const double n = double(state.iterations()) * kRequests;
    state.counters["bare_rps"] = n / bareWall;
    state.counters["layer_rps"] = n / layerWall;
    state.counters["bare_cpu_us"] = bareCpu / n * 1e6;
    state.counters["layer_cpu_us"] = layerCpu / n * 1e6;
    state.counters["layer_own_cpu_us"] = (layerCpu - bareCpu) / n * 1e6;
    state.counters["overhead_wall_pct"] = (layerWall / bareWall - 1.0) * 100.0;
    state.counters["overhead_cpu_pct"] = (layerCpu / bareCpu - 1.0) * 100.0;
}

} // namespace

BENCHMARK(compare)->Name("Rest/Sequential")->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(compare)->Name("Rest/InFlight8")->Arg(8)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
