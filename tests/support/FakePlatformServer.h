#pragma once

#include "foundation/net/QVXNetworkConfig.h"
#include "support/TestCertificates.h"
#include "support/TestKit.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace tarnel::test {

// One part of a multipart/form-data body as the server received it.
struct RecordedPart {
    QString name;
    QString fileName; // empty for a plain field
    QString contentType;
    QByteArray data;
};

// One request as the server received it, kept for assertions.
struct RecordedRequest {
    QString method;                               // "GET", "POST", ...
    QByteArray target;                            // the raw request target, percent-encoding as sent
    QString path;                                 // the raw path (no query), percent-encoding as sent
    QStringList segments;                         // the path's segments, each percent-decoded
    QStringList captures;                         // what the route's "*" / "**" matched, decoded
    QList<QPair<QString, QString>> query;         // decoded query items, in order
    QList<QPair<QString, QString>> form;          // decoded application/x-www-form-urlencoded items
    QList<RecordedPart> parts;                    // multipart/form-data parts, in order
    QList<QPair<QByteArray, QByteArray>> headers; // as sent
    QByteArray body;
    int connection = 0; // which accepted connection carried it (1, 2, ...)

    QByteArray header(const QByteArray &name) const; // case-insensitive; empty when absent
    bool hasHeader(const QByteArray &name) const;
    // A parameter by name from the query, the form body or a plain multipart field (first match).
    QString parameter(const QString &name) const;
    bool hasParameter(const QString &name) const;
    std::optional<QString> findParameter(const QString &name) const;
    // Every parameter of the query, form body and plain multipart fields (a repeated name keeps the last).
    QVariantMap parameters() const;
    const RecordedPart *part(const QString &name) const;
};

// The platform's plain answer to an edit: {"success": true} or {"success": false}.
inline QJsonObject successReply(bool success) { return QJsonObject{{QStringLiteral("success"), success}}; }

// Holds a reply back until the test lets it go (from any thread): the reply is what the handler made when
// the request arrived, so it describes the site as it was then, and it goes out once released.
class ReplyGate
{
public:
    void release() { m_released.store(true); }
    bool isReleased() const { return m_released.load(); }

private:
    std::atomic<bool> m_released{false};
};

// What the server answers. Made by the helpers and adjusted with the with… members:
//   FakeResponse::json(QJsonObject{{"success", true}}).withDelay(200)
//   FakeResponse::status(401)
//   FakeResponse::file(bytes, "image/png").cutOffAfter(1000)
struct FakeResponse {
    int statusCode = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int delayMs = 0;      // wait this long before answering
    qint64 cutOff = -1;   // announce the whole body, send only this many bytes of it, then close
    bool drop = false;    // close the connection without answering
    bool close = false;   // answer, then close the connection
    bool chunked = false; // the body in chunks of 16 KiB, its length not announced
    std::shared_ptr<const ReplyGate> gate; // answered once the gate is released

    static FakeResponse json(const QJsonValue &value, int status = 200);
    static FakeResponse jsonText(const QByteArray &text, int status = 200); // raw, possibly broken, JSON
    static FakeResponse file(const QByteArray &data,
                             const QByteArray &contentType = QByteArrayLiteral("application/octet-stream"));
    static FakeResponse fromFile(const QString &path,
                                 const QByteArray &contentType = QByteArrayLiteral("application/octet-stream"));
    static FakeResponse status(int code, const QByteArray &body = QByteArray());
    static FakeResponse dropConnection();

    FakeResponse &withDelay(int ms)
    {
        delayMs = ms;
        return *this;
    }
    FakeResponse &heldBy(std::shared_ptr<const ReplyGate> held)
    {
        gate = std::move(held);
        return *this;
    }
    FakeResponse &cutOffAfter(qint64 bytes)
    {
        cutOff = bytes;
        return *this;
    }
    FakeResponse &withHeader(const QByteArray &name, const QByteArray &value)
    {
        headers.append({name, value});
        return *this;
    }
    FakeResponse &closingConnection()
    {
        close = true;
        return *this;
    }
    FakeResponse &inChunks()
    {
        chunked = true;
        return *this;
    }
};

// The platform site as tests need it: HTTPS (HTTP/1.1, keep-alive) on a free loopback port, with a
// certificate of a test CA made at test time, answering by routes and recording every request.
//
//   FakePlatformServer server;
//   ASSERT_TRUE(server.start());
//   server.useAsSharedAgentSite();      // trusts the test CA; the shared agent's base URL is this server
//   server.rest("POST", "post/app/token/expire", FakeResponse::json(QJsonObject{{"success", true}}));
//   server.rest("GET", "get/im/user/*/messages", [](const RecordedRequest &r) { ... r.captures[0] ... });
//   ...
//   ASSERT_TRUE(server.waitForRequests(1));
//   EXPECT_EQ(server.lastRequest().header("X-zelvo-App-Token"), "tok");
//
// Routes match a method ("GET", "POST", or "*" for any) and a path pattern segment by segment on the decoded
// segments: "*" matches one segment, a final "**" the rest. The route added last wins, so a test can
// override a default. A request no route matches gets 404 with {"success":false}.
//
// The server runs in a thread of its own: handlers are called on that thread (keep them to their
// arguments and thread-safe state), and the test's main thread can block or spin its event loop freely.
class FakePlatformServer
{
public:
    using Handler = std::function<FakeResponse(const RecordedRequest &)>;

    explicit FakePlatformServer(const TestCertificateAuthority &ca = TestCertificateAuthority::shared());
    ~FakePlatformServer();
    FakePlatformServer(const FakePlatformServer &) = delete;
    FakePlatformServer &operator=(const FakePlatformServer &) = delete;

    // Listens on 127.0.0.1 at a free port chosen by the system.
    bool start();
    void stop();
    quint16 port() const;
    QString host() const { return QStringLiteral("127.0.0.1"); }
    // "https://127.0.0.1:<port><path>".
    QUrl url(const QString &path = QStringLiteral("/")) const;
    // "https://127.0.0.1:<port>/RESTful/index.php/", what QVXBaseURL makes for this host and port.
    QUrl restBaseUrl() const;
    // "/RESTful/index.php/<relative>".
    static QString restPath(const QString &relative);

    // Makes the client trust this server's CA (the "trusted CA file" setting of the running test).
    QString trustCA() const;
    // Trusts the CA and makes this server the site of a fresh shared agent, with a short retry pause;
    // answers the configuration set.
    QVXNetworkConfig useAsSharedAgentSite(int retryIntervalMs = 5) const;
    const TestCertificateAuthority &ca() const { return m_ca; }

    void route(const QString &method, const QString &pathPattern, Handler handler);
    void route(const QString &method, const QString &pathPattern, const FakeResponse &response);
    // Answers in turn; the last answer repeats.
    void routeSequence(const QString &method, const QString &pathPattern, QList<FakeResponse> responses);
    // The same, with a pattern relative to "/RESTful/index.php/".
    void rest(const QString &method, const QString &relativePattern, Handler handler);
    void rest(const QString &method, const QString &relativePattern, const FakeResponse &response);
    void restSequence(const QString &method, const QString &relativePattern, QList<FakeResponse> responses);
    void clearRoutes();
    // The handler a request to this path (absolute, like route()) would be answered by now; none when no route
    // matches. A test wraps the site's own answer with it (HeldReplies::holding).
    Handler handlerFor(const QString &method, const QString &path) const;

    QList<RecordedRequest> requests() const;
    // The requests whose path matches the pattern (absolute, like route()).
    QList<RecordedRequest> requests(const QString &pathPattern) const;
    int requestCount() const;
    RecordedRequest lastRequest() const;
    // Spins the calling thread's event loop until n requests have arrived in all. A failure says how many came
    // and which were the last of them.
    testing::AssertionResult waitForRequests(int n, int timeoutMs = kStateWaitMs) const;
    void clearRequests();
    // Requests are recorded unless this is off (benchmarks).
    void setRecording(bool on);
    int connectionCount() const;

    // Whether the path pattern matches the raw path; fills the decoded captures.
    static bool matches(const QString &pattern, const QString &rawPath, QStringList *captures = nullptr);

private:
    struct Shared;
    class Worker;
    const TestCertificateAuthority &m_ca;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<class QThread> m_thread;
    Worker *m_worker = nullptr;
    quint16 m_port = 0;
};

// A route's replies held back one by one: each is made when its request arrives (the site as it is then) and
// goes out when the test releases it, in whatever order the test chooses.
//   HeldReplies lists;
//   server.rest("GET", "get/user/mailboxgreeting/*", lists.holding([site](const RecordedRequest &r) { ... }));
//   ASSERT_EVENTUALLY(lists.count(), 1, wait);
//   ... a change made meanwhile ...
//   lists.release(0);
class HeldReplies
{
public:
    HeldReplies();
    FakePlatformServer::Handler holding(FakePlatformServer::Handler handler);
    // Replies made so far, released or not.
    int count() const;
    // Lets reply `index` (in the order the requests arrived) go out.
    void release(int index);
    void releaseAll();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace tarnel::test
