// The request layer against the fake platform server over real TLS on loopback.
#include "foundation/Log.h"
#include "foundation/MainThreadCheck.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/TlsTrust.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "foundation/net/SizeLimits.h"
#include "foundation/net/UrlEncoding.h"
#include "support/FakePlatformServer.h"
#include "support/LogCapture.h"
#include "support/RecordingRequestDelegate.h"
#include "support/TestKit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QScopeGuard>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

using namespace tarnel::test;
using namespace tarnel;

namespace {

// A request whose every statement a test can set.
class TestRequest : public QVXNetworkRequest
{
public:
    // The path is stored as given, and requestURL hands it back verbatim, relative or absolute.
    explicit TestRequest(QString p) : path(std::move(p)) {}

    QString requestURL() const override { return path; }
    // A negative type leaves the choice to the base class. Setting type forces a verb, as the
    // certificate test does for an absolute URL that would otherwise go as POST.
    int requestType() const override { return type < 0 ? QVXNetworkRequest::requestType() : type; }
    int responseType() const override { return response; }
    QVariantMap requestParameters() const override { return parameters; }
    QMap<QString, QString> requestHeaderFields() const override { return headers; }
    QVXConstructingBlock constructFormDataBlock() const override { return form; }
    QString downloadToURL() const override { return download; }
    // Both filters only count their runs, so tests can check that exactly one of them ran per
    // outcome.
    void requestSuccessFilter() override { ++successFilterRuns; }
    void requestFailureFilter() override { ++failureFilterRuns; }
    // The base validation runs first, and its failure ends the check. Otherwise the optional
    // validator decides, and an unset validator accepts.
    bool validateResponse() override
    {
        if (!QVXNetworkRequest::validateResponse())
            return false;
        return !validator || validator(*this);
    }

    QString path;
    int type = -1;
    int response = QVXResponseTypeJSON;
    QVariantMap parameters;
    QMap<QString, QString> headers;
    QVXConstructingBlock form;
    QString download;
    // Receives the request itself so it can read the parsed reply, for example its "success"
    // field.
    std::function<bool(TestRequest &)> validator;
    int successFilterRuns = 0;
    int failureFilterRuns = 0;
};

// Each test owns its request through a shared_ptr. The attempts value counts total sends: the
// retry cases expect 2 server requests for 2 attempts when every answer fails.
std::shared_ptr<TestRequest> makeRequest(const QString &path, RecordingRequestDelegate *delegate, int attempts = 1)
{
    auto r = std::make_shared<TestRequest>(path);
    r->setDelegate(delegate);
    r->setNumberOfAttemptsLeft(attempts);
    return r;
}

// Every fake success carries "success": true, which the validators look for. Insert overwrites any
// "success" key already given in extra.
FakeResponse ok(const QJsonObject &extra = {})
{
    QJsonObject o = extra;
    o.insert("success", true);
    return FakeResponse::json(o);
}

// Fills deterministic bytes, so any dropped, shifted or reordered byte shows in a comparison. For
// example, i=0 gives 0, i=1 gives 131, and i=7 gives (917+1)&0xff = 150. The qint64 product avoids
// int overflow: for 24 MiB, i*131 passes 2^31.
QByteArray pattern(int size)
{
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        b[i] = char((qint64(i) * 131 + i / 7) & 0xff);
    return b;
}

class NetworkRequestTest : public ::testing::Test
{
protected:
    // Starts the fake TLS server and makes it the shared agent's site. The returned config is
    // reused by tests that build private agents.
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        config = server.useAsSharedAgentSite();
    }
    // Resets the shared agent, then runs pending events, so callbacks queued by one test cannot
    // reach the next one's delegate.
    void TearDown() override
    {
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }

    FakePlatformServer server;
    QVXNetworkConfig config;
    RecordingRequestDelegate delegate;
};

// For GET, parameters must join the query next to the one fixed in the path, the body stays empty
// and custom headers arrive as set.
TEST_F(NetworkRequestTest, GetSendsParametersInTheQueryAndParsesTheJsonReply)
{
    server.rest("GET", "get/search/*", ok({{"items", QJsonArray{1, 2}}}));
    auto r = makeRequest("get/search/items?fixed=1", &delegate);
    // The value mixes space, "&", "=", "+", "/" and "ü", so any of them that was not encoded would
    // change what the server decodes.
    r->parameters = {{"q", "a b&c=d+e/ü"}, {"n", 42}, {"flag", true}, {"ids", QVariantList{1, 2}}};
    r->headers = {{"X-Custom", "yes"}};
    r->start();
    ASSERT_TRUE(delegate.waitForOutcomes());

    ASSERT_EQ(delegate.successes(), 1);
    EXPECT_EQ(r->responseStatusCode(), 200);
    EXPECT_EQ(r->responseJSON().toObject().value("items").toArray().size(), 2);
    EXPECT_EQ(r->responseObject().toMap().value("success").toBool(), true);
    EXPECT_EQ(r->successFilterRuns, 1);
    EXPECT_EQ(r->failureFilterRuns, 0);

    const RecordedRequest got = server.lastRequest();
    EXPECT_EQ(got.method, "GET");
    // The relative path is appended to the REST base path of the configured site.
    EXPECT_EQ(got.path, "/RESTful/index.php/get/search/items");
    EXPECT_EQ(got.parameter("fixed"), "1");
    EXPECT_EQ(got.parameter("q"), QString::fromUtf8("a b&c=d+e/ü"));
    EXPECT_EQ(got.parameter("n"), "42");
    EXPECT_EQ(got.parameter("flag"), "1");
    // A list must appear as repeated "ids[]" items in their original order.
    const QList<QPair<QString, QString>> ids{{"ids[]", "1"}, {"ids[]", "2"}};
    QList<QPair<QString, QString>> gotIds;
    for (const auto &item : got.query)
        if (item.first == "ids[]")
            gotIds << item;
    EXPECT_EQ(gotIds, ids);
    EXPECT_TRUE(got.body.isEmpty());
    EXPECT_EQ(got.header("X-Custom"), "yes");
    // A raw "+" in the query could be read as a space, so even the "+" inside q must be escaped.
    EXPECT_FALSE(got.target.contains('+')) << got.target.constData();
}

TEST_F(NetworkRequestTest, EveryVerbButGetIsAFormEncodedPost)
{
    // One route accepts any method under the REST base, so the recorded method shows what the
    // client chose.
    server.route("*", "/RESTful/index.php/**", ok());
    const char *paths[] = {"post/app/token/expire", "put/im/group/g1/", "delete/im/group/g1/member/u2"};
    // All three start before any wait, so they run side by side on the shared agent.
    for (const char *p : paths) {
        auto r = makeRequest(p, &delegate);
        r->parameters = {{"username", "100"}, {"text", "x y+z&w"}};
        r->start();
    }
    ASSERT_TRUE(delegate.waitForOutcomes(3));
    EXPECT_EQ(delegate.successes(), 3);
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 3);
    for (const RecordedRequest &req : got) {
        EXPECT_EQ(req.method, "POST") << req.path.toStdString();
        EXPECT_TRUE(req.header("Content-Type").startsWith("application/x-www-form-urlencoded"));
        EXPECT_TRUE(req.query.isEmpty());
        // The form fields come out in the map's sorted key order, and the "+", "&" and space in
        // text decode back exactly.
        EXPECT_EQ(req.form, (QList<QPair<QString, QString>>{{"text", "x y+z&w"}, {"username", "100"}}));
    }
}

TEST_F(NetworkRequestTest, OutsideValuesInAPathStayOneSegment)
{
    server.rest("GET", "get/im/user/*/messages", ok());
    // The value holds "/", "?", "#", a space, "%" and "ü". The server's single "*" capture must
    // equal it, and nothing may spill into a query.
    const QString nasty = QString::fromUtf8("a/b?c=1#d %e ü");
    auto r = makeRequest(tarnel::net::formatPath("get/im/user/%@/messages", {nasty}), &delegate);
    r->start();
    ASSERT_TRUE(delegate.waitForOutcomes());
    EXPECT_EQ(delegate.successes(), 1);
    const RecordedRequest got = server.lastRequest();
    EXPECT_EQ(got.captures, QStringList{nasty});
    EXPECT_TRUE(got.query.isEmpty());

    // A value that cannot be a segment sends nothing.
    auto bad = makeRequest(tarnel::net::formatPath("get/im/user/%@/messages", {QString("..")}), &delegate);
    // formatPath returned null here, so start must fail with BadURL before anything is sent; the
    // server count stays at 1.
    bad->start();
    ASSERT_TRUE(delegate.waitForOutcomes(2));
    EXPECT_TRUE(delegate.last().error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorBadURL));
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(NetworkRequestTest, AbsoluteUrlsBypassTheBaseUrl)
{
    server.route("POST", "/version.json", FakeResponse::json(QJsonObject{{"version", "5.2.1"}}));
    // An absolute URL is used as is, outside the REST base path. Its first component is not "get",
    // so it goes as POST.
    auto r = makeRequest(server.url("/version.json").toString(), &delegate);
    r->start();
    ASSERT_TRUE(delegate.waitForOutcomes());
    EXPECT_EQ(delegate.successes(), 1);
    EXPECT_EQ(server.lastRequest().path, "/version.json");
    EXPECT_EQ(server.lastRequest().method, "POST");
}

// Three ways of reaching plain http must each fail with BadURL without opening a connection. These
// are an absolute lowercase URL, an uppercase scheme, and a relative path on an http base.
TEST_F(NetworkRequestTest, OnlyHttpsLeavesTheAgent)
{
    // A plain listener stands where a site without TLS would be: nothing may even connect to it.
    QTcpServer plain;
    ASSERT_TRUE(plain.listen(QHostAddress::LocalHost));
    int connections = 0;
    // Counts and discards every accepted socket; the count must still be 0 at the end.
    QObject::connect(&plain, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *s = plain.nextPendingConnection()) {
            ++connections;
            s->deleteLater();
        }
    });
    const QString site = QStringLiteral("127.0.0.1:%1").arg(plain.serverPort());

    // A private agent whose base URL is plain http, for the third case.
    QVXNetworkAgent clearBase;
    QVXNetworkConfig clearConfig = config;
    clearConfig.setBaseURL(QUrl(QStringLiteral("http://%1/RESTful/index.php/").arg(site)));
    clearBase.configure(clearConfig);
    const struct {
        const char *name;
        QString path;
        QVXNetworkAgent *agent;
    } cases[] = {
        {"absolute http", QStringLiteral("http://%1/version.json").arg(site), QVXNetworkAgent::sharedInstance()},
        {"absolute HTTP", QStringLiteral("HTTP://%1/version.json").arg(site), QVXNetworkAgent::sharedInstance()},
        {"a path on an http base", QStringLiteral("post/app/token/expire"), &clearBase},
    };
    int outcomes = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = makeRequest(c.path, &delegate);
        r->headers = {{"X-zelvo-App-Token", "secret-token"}};
        r->startWithAgent(c.agent);
        // The failure must not reach the delegate from inside startWithAgent; the count still
        // equals the previous cases' total there.
        EXPECT_EQ(delegate.outcomes.size(), outcomes) << "told from inside start()";
        // Incrementing first makes the wait cover this case's outcome.
        ASSERT_TRUE(delegate.waitForOutcomes(++outcomes));
        EXPECT_FALSE(delegate.last().success);
        EXPECT_TRUE(delegate.last().error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorBadURL));
    }
    // Waits 100 ms more so a late connection attempt would still be counted.
    tarnel::test::nothingHappensFor(100, "No connection is made for a refused address",
                                    [&] { return connections == 0; });
    EXPECT_EQ(connections, 0);

    // The same request over https goes out.
    server.rest("POST", "post/app/token/expire", ok());
    // Counterpart over https on the shared agent: the same path succeeds, so the refusals above
    // come from the scheme alone.
    auto r = makeRequest("post/app/token/expire", &delegate);
    r->start();
    ASSERT_TRUE(delegate.waitForOutcomes(++outcomes));
    EXPECT_TRUE(delegate.last().success);
}

TEST_F(NetworkRequestTest, MultipartUploadSendsPartsAndReportsProgress)
{
    server.rest("POST", "post/im/attachment/", ok());
    // A 3 MiB in-memory part, plus a 70000-byte file written to disk beforehand.
    const QByteArray big = pattern(3 * 1024 * 1024);
    const QString onDisk = QDir(home()).filePath("upload.bin");
    {
        QFile f(onDisk);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(pattern(70000));
    }
    auto r = makeRequest("post/im/attachment/", &delegate);
    r->parameters = {{"domain", "example.org"}};
    r->form = [&](QVXMultipartFormData &form) {
        // The file name holds a quote and CR LF, which must arrive escaped (as checked below)
        // rather than end its header line.
        form.appendPartWithFileData(big, "attachment", "re\"port\r\n.bin", "application/pdf");
        form.appendPartWithFormData("plain value", "note");
        tarnel::Error error;
        EXPECT_TRUE(form.appendPartWithFileURL(onDisk, "second", "upload.bin", "image/png", &error));
        // A missing file must return false with CannotOpenFile and add no part. That leaves
        // exactly four parts: the parameter, the attachment, the note and the second file.
        EXPECT_FALSE(form.appendPartWithFileURL(onDisk + ".missing", "third", "x", "y", &error));
        EXPECT_TRUE(error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorCannotOpenFile));
    };
    r->start();
    ASSERT_TRUE(delegate.waitForOutcomes(1, 30000));
    ASSERT_EQ(delegate.successes(), 1) << delegate.last().error.toString().toStdString();

    const RecordedRequest got = server.lastRequest();
    EXPECT_EQ(got.method, "POST");
    EXPECT_TRUE(got.header("Content-Type").startsWith("multipart/form-data"));
    ASSERT_EQ(got.parts.size(), 4);
    EXPECT_EQ(got.parts[0].name, "domain"); // parameters first, as plain fields
    EXPECT_EQ(got.parts[0].data, "example.org");
    const RecordedPart *file = got.part("attachment");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->fileName, "re%22port%0D%0A.bin"); // the name can never break out of its header
    EXPECT_EQ(file->contentType, "application/pdf");
    EXPECT_EQ(file->data, big);
    EXPECT_EQ(got.parameter("note"), "plain value");
    ASSERT_TRUE(got.part("second"));
    EXPECT_EQ(got.part("second")->data, pattern(70000));
    EXPECT_FALSE(got.part("third"));

    ASSERT_FALSE(delegate.sent.isEmpty());
    qint64 total = 0;
    // Every upload progress report adds a positive count, and its running total equals the sum so
    // far. The last total equals the expected length.
    for (const auto &p : delegate.sent) {
        EXPECT_GT(p.bytes, 0);
        total += p.bytes;
        EXPECT_EQ(p.total, total);
    }
    EXPECT_EQ(delegate.sent.last().total, delegate.sent.last().expected);
    // The total exceeds the big part alone because the other parts and the multipart framing add
    // bytes.
    EXPECT_GE(total, big.size());
}

TEST_F(NetworkRequestTest, DownloadWritesTheFileWithProgress)
{
    const QByteArray body = pattern(2 * 1024 * 1024 + 17);
    server.rest("GET", "get/im/attachment/*", FakeResponse::file(body, "image/jpeg"));
    const QString target = QDir(home()).filePath("media/attachment/f1/photo.jpg");
    // "f1" needs no escaping, so this path is "get/im/attachment/f1".
    auto r = makeRequest(tarnel::net::formatPath("get/im/attachment/%@", {QString("f1")}), &delegate);
    r->response = QVXResponseTypeFile;
    r->download = target;
    r->start();
    ASSERT_TRUE(delegate.waitForOutcomes(1, 30000));
    ASSERT_EQ(delegate.successes(), 1) << delegate.last().error.toString().toStdString();

    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), body);
    // After a download, the response object is the destination path, not the data.
    EXPECT_EQ(r->responseObject().toString(), target);
    ASSERT_FALSE(delegate.written.isEmpty());
    qint64 total = 0;
    // Each write report carries a running total and the full body size as the expected length, for
    // the whole transfer.
    for (const auto &p : delegate.written) {
        total += p.bytes;
        EXPECT_EQ(p.total, total);
        EXPECT_EQ(p.expected, body.size());
    }
    EXPECT_EQ(total, body.size());
}

TEST_F(NetworkRequestTest, AFailedDownloadLeavesTheOldFileAlone)
{
    // Before each case the target is rewritten with "old content". After the failure it must still
    // hold exactly that, and the folder must hold no other file left behind.
    const QString target = QDir(home()).filePath("keep/file.bin");
    QDir().mkpath(QDir(home()).filePath("keep"));
    const struct {
        const char *name;
        FakeResponse response;
        int code;
    } cases[] = {
        {"not found", FakeResponse::status(404, "nope"), QVXNetworkErrorBadServerResponse},
        {"cut off", FakeResponse::file(pattern(400000)).cutOffAfter(1000), QVXNetworkErrorConnectionLost},
        {"dropped", FakeResponse::dropConnection(), QVXNetworkErrorConnectionLost},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            QFile f(target);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write("old content");
        }
        server.clearRoutes();
        server.rest("GET", "get/file", c.response);
        auto r = makeRequest("get/file", &delegate);
        r->response = QVXResponseTypeFile;
        r->download = target;
        r->start();
        ASSERT_TRUE(delegate.waitForOutcomes(++n));
        EXPECT_FALSE(delegate.last().success);
        EXPECT_EQ(delegate.last().error.code, c.code) << delegate.last().error.toString().toStdString();
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), "old content");
        EXPECT_EQ(QDir(QDir(home()).filePath("keep")).entryList(QDir::Files), QStringList{"file.bin"});
    }
}

// A download may be bounded by its request: one larger, by its announced length or by what arrives, is cut
// off and fails with the bound in its reason, leaving neither its file nor a part of it; one at the bound is
// stored.
TEST_F(NetworkRequestTest, ADownloadBeyondItsBoundIsRefusedWithItsReasonAndLeavesNothing)
{
    // The bound is 2 MiB (2097152 bytes), which the error text below states as "2 MB".
    const qint64 bound = 2 * 1024 * 1024;
    const struct {
        const char *name;
        FakeResponse response;
        bool stored;
    } cases[] = {
        {"at the bound", FakeResponse::file(pattern(int(bound))), true},
        {"at the bound, in chunks", FakeResponse::file(pattern(int(bound))).inChunks(), true},
        {"one byte more, announced", FakeResponse::file(pattern(int(bound) + 1)), false},
        {"far more, in chunks", FakeResponse::file(pattern(int(8 * bound))).inChunks(), false},
    };
    const QString folder = QDir(home()).filePath("bounded");
    const QString target = QDir(folder).filePath("clip.m4a");
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the folder keeps one case's leftover file from passing as the next case's
        // result.
        QDir(folder).removeRecursively();
        server.clearRoutes();
        server.clearRequests();
        server.rest("GET", "get/clip", c.response);
        auto r = makeRequest("get/clip", &delegate, 3);
        r->response = QVXResponseTypeFile;
        r->download = target;
        r->setLargestDownload(bound);
        r->start();
        ASSERT_TRUE(delegate.waitForOutcomes(++n, 30000));
        if (c.stored) {
            EXPECT_TRUE(delegate.last().success) << delegate.last().error.toString().toStdString();
            EXPECT_EQ(QFileInfo(target).size(), bound);
            continue;
        }
        EXPECT_FALSE(delegate.last().success);
        EXPECT_TRUE(delegate.last().error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorDataLengthExceedsMaximum))
            << delegate.last().error.toString().toStdString();
        EXPECT_EQ(delegate.last().error.localizedDescription, "The file is larger than the 2 MB allowed and was not downloaded.");
        EXPECT_EQ(server.requests(FakePlatformServer::restPath("get/clip")).size(), 1) << "never retried";
        EXPECT_FALSE(QFile::exists(target));
        // Hidden and system entries are listed too, so a leftover partial file of any kind would
        // be caught.
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList());
    }
}

// A download goes to its file as it arrives: while the main thread is busy the network thread waits with at
// most a buffer's worth, so no moment holds the body (each write the delegate hears of is one buffer at most).
TEST_F(NetworkRequestTest, ADownloadIsWrittenAsItArrivesWithoutHoldingTheBody)
{
    const QByteArray body = pattern(24 * 1024 * 1024);
    server.rest("GET", "get/large", FakeResponse::file(body));
    const QString target = QDir(home()).filePath("large/file.bin");
    auto r = makeRequest("get/large", &delegate);
    r->response = QVXResponseTypeFile;
    r->download = target;
    r->start();
    // Waits until the first write is reported, so the transfer is under way before the main thread
    // is held.
    ASSERT_EVENTUALLY(delegate.written.isEmpty(), false, 30000);
    QThread::msleep(1500); // the main thread held: the network thread would take the rest meanwhile
    ASSERT_TRUE(delegate.waitForOutcomes(1, 60000));
    ASSERT_TRUE(delegate.last().success) << delegate.last().error.toString().toStdString();
    qint64 total = 0;
    for (const auto &p : delegate.written) {
        total += p.bytes;
        // No single write may exceed the download buffer, even though the network thread had 1.5 s
        // to receive more.
        EXPECT_LE(p.bytes, tarnel::net::kDownloadBufferBytes);
    }
    EXPECT_EQ(total, body.size());
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll() == body);
}

TEST_F(NetworkRequestTest, AFileResponseWithoutADestinationArrivesAsData)
{
    const QByteArray png = pattern(5000);
    server.rest("GET", "get/im/attachment/*/thumbnail", FakeResponse::file(png, "image/png"));
    auto r = makeRequest("get/im/attachment/f9/thumbnail", &delegate);
    // A file response with no destination set keeps its body in memory as a byte array.
    r->response = QVXResponseTypeFile;
    r->start();
    ASSERT_TRUE(delegate.waitForOutcomes());
    ASSERT_EQ(delegate.successes(), 1);
    EXPECT_EQ(r->responseObject().toByteArray(), png);
}

TEST_F(NetworkRequestTest, AReplyBeyondTheSizeLimitFailsWithoutBeingKept)
{
    const int limit = 64 * 1024;
    // Sets the reply limit to 64 KiB through user defaults for this test.
    ASSERT_TRUE(StandardDefaults().setInteger(tarnel::net::kLargestRestReplyKey, limit));
    // A JSON object of exactly n bytes.
    auto json = [](int n) {
        const QByteArray head = "{\"success\":true,\"name\":\"";
        return head + QByteArray(n - head.size() - 2, 'x') + "\"}";
    };
    const struct {
        const char *name;
        FakeResponse response;
        int responseType;
        int code; // 0: success
    } cases[] = {
        {"at the limit", FakeResponse::jsonText(json(limit)), QVXResponseTypeJSON, 0},
        {"at the limit, in chunks", FakeResponse::jsonText(json(limit)).inChunks(), QVXResponseTypeJSON, 0},
        {"one byte more, announced", FakeResponse::jsonText(json(limit + 1)), QVXResponseTypeJSON,
         QVXNetworkErrorCannotParseResponse},
        {"far more, in chunks", FakeResponse::jsonText(json(40 * limit)).inChunks(), QVXResponseTypeJSON,
         QVXNetworkErrorCannotParseResponse},
        {"data beyond it", FakeResponse::file(pattern(limit + 1)).inChunks(), QVXResponseTypeFile,
         QVXNetworkErrorCannotParseResponse},
        // Fails for its status; only the limit of it is kept.
        {"an error page beyond it", FakeResponse::jsonText(json(40 * limit), 404).inChunks(), QVXResponseTypeJSON,
         QVXNetworkErrorBadServerResponse},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRoutes();
        server.clearRequests();
        server.rest("GET", "get/big", c.response);
        // Three attempts are allowed, so a needless retry would show in the server's request
        // count.
        auto r = makeRequest("get/big", &delegate, 3);
        r->response = c.responseType;
        r->start();
        ASSERT_TRUE(delegate.waitForOutcomes(++n, 30000));
        if (c.code == 0) {
            EXPECT_TRUE(delegate.last().success) << delegate.last().error.toString().toStdString();
            // A reply of exactly the limit is accepted and kept whole.
            EXPECT_EQ(r->responseData().size(), limit);
            continue;
        }
        EXPECT_FALSE(delegate.last().success);
        EXPECT_TRUE(delegate.last().error.is(QVXNetworkRequestErrorDomain, c.code))
            << delegate.last().error.toString().toStdString();
        // A refused reply keeps at most the limit in memory.
        EXPECT_LE(r->responseData().size(), limit);
        EXPECT_EQ(server.requests().size(), 1) << "the same request brings the same reply: no retry";
    }

    // A download goes to its file, whatever its size.
    const QByteArray body = pattern(3 * limit);
    server.rest("GET", "get/file", FakeResponse::file(body));
    auto download = makeRequest("get/file", &delegate);
    download->response = QVXResponseTypeFile;
    download->download = QDir(home()).filePath("big.bin");
    download->start();
    ASSERT_TRUE(delegate.waitForOutcomes(++n, 30000));
    EXPECT_TRUE(delegate.last().success) << delegate.last().error.toString().toStdString();
}

TEST_F(NetworkRequestTest, TheDefaultSizeLimitTakesTheLargestRealRepliesAndNoMore)
{
    // About a phonebook of 20,000 records.
    const QByteArray head = "{\"success\":true,\"records\":\"";
    // An 8 MiB string inside the JSON must pass under the default limit without being configured.
    QByteArray phonebook = head + QByteArray(8 * 1024 * 1024, 'r') + "\"}";
    server.rest("GET", "get/phonebook", FakeResponse::jsonText(phonebook).inChunks());
    auto r = makeRequest("get/phonebook", &delegate);
    r->start();
    ASSERT_TRUE(delegate.waitForOutcomes(1, 60000));
    EXPECT_TRUE(delegate.last().success) << delegate.last().error.toString().toStdString();
    EXPECT_EQ(r->responseData().size(), phonebook.size());

    // Beyond the default: refused as soon as the announced length is seen.
    phonebook.resize(tarnel::net::kLargestRestReplyDefault + 1 - 2);
    phonebook += "\"}";
    server.rest("GET", "get/phonebook", FakeResponse::jsonText(phonebook));
    phonebook.clear();
    auto big = makeRequest("get/phonebook", &delegate);
    big->start();
    ASSERT_TRUE(delegate.waitForOutcomes(2, 60000));
    EXPECT_TRUE(delegate.last().error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorCannotParseResponse))
        << delegate.last().error.toString().toStdString();
}

// Megabyte replies (a phonebook, a chat catch-up) are parsed away from the main thread; what the request and
// its delegate see is the same as for a small reply: the JSON, a parse failure, a cut-off body, an error
// status. A request stopped while its body is parsed hears nothing.
TEST_F(NetworkRequestTest, LargeRepliesAreReadLikeSmallOnes)
{
    // 20000 records make a reply of several megabytes.
    QJsonArray records;
    for (int i = 0; i < 20000; ++i)
        records.append(QJsonObject{{"id", i}, {"name", QStringLiteral("Person %1").arg(i)}});
    const QJsonObject big{{"success", true}, {"records", records}};
    QByteArray garbled = QJsonDocument(big).toJson(QJsonDocument::Compact);
    // Dropping the final brace leaves the JSON unparseable.
    garbled.chop(1);
    const struct {
        const char *name;
        FakeResponse response;
        int code; // 0: success
    } cases[] = {
        {"json", FakeResponse::json(big).inChunks(), 0},
        {"garbled", FakeResponse::jsonText(garbled), QVXNetworkErrorCannotParseResponse},
        {"cut off", FakeResponse::json(big).cutOffAfter(garbled.size() / 2), QVXNetworkErrorConnectionLost},
        {"error status", FakeResponse::json(big, 500), QVXNetworkErrorBadServerResponse},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRoutes();
        server.rest("GET", "get/big", c.response);
        auto r = makeRequest("get/big", &delegate);
        r->start();
        ASSERT_TRUE(delegate.waitForOutcomes(++n, 30000));
        EXPECT_EQ(delegate.last().success, c.code == 0) << delegate.last().error.toString().toStdString();
        if (c.code == 0) {
            EXPECT_EQ(r->responseJSON().toObject().value("records").toArray().size(), 20000);
            // The raw bytes kept must equal the compact serialization of the object.
            EXPECT_EQ(r->responseData(), QJsonDocument(big).toJson(QJsonDocument::Compact));
            EXPECT_EQ(r->successFilterRuns, 1);
        } else {
            EXPECT_EQ(delegate.last().error.code, c.code) << delegate.last().error.toString().toStdString();
        }
    }

    // Stopped at different moments around the arrival of the body, some of them while it is parsed.
    server.clearRoutes();
    server.rest("GET", "get/big", FakeResponse::json(big));
    int finishedBeforeStop = 0;
    // Stops at growing delays after the server has seen the request. Some requests may have
    // finished first; those already told their delegate and are counted.
    for (int delayMs : {0, 5, 10, 20, 40, 80}) {
        const int before = server.requestCount();
        auto stopped = makeRequest("get/big", &delegate);
        stopped->start();
        ASSERT_EVENTUALLY(server.requestCount() > before, true);
        processEventsFor(delayMs);
        finishedBeforeStop += stopped->isExecuting() ? 0 : 1;
        stopped->stop();
    }
    // For 300 ms no further outcome may arrive beyond the earlier cases and the requests that
    // finished before stop.
    tarnel::test::nothingHappensFor(300, "A stopped request tells nothing later",
                                    [&] { return delegate.outcomes.size() == (n + finishedBeforeStop); });
    EXPECT_EQ(delegate.outcomes.size(), n + finishedBeforeStop);
}

// What arrives while the main thread is busy elsewhere comes to the agent in one go (megabytes of a catch-up):
// the main thread takes it a share a turn, no more than 256 KiB, and the answer follows the last share. The
// body arrives whole and in order, with or without an announced length, compressed or not, for a failure as for
// a success.
TEST_F(NetworkRequestTest, ABodyThatPiledUpIsTakenAShareATurnAndAnsweredAfterTheLast)
{
    QByteArray body = "{\"success\":true,\"records\":[";
    quint32 noise = 12345;
    // Each record's name comes from a 32-bit linear congruential step with unsigned wraparound,
    // written in base 36, so names differ from record to record.
    for (int i = 0; i < 60000; ++i) {
        noise = noise * 1103515245u + 12345u;
        body += "{\"id\":" + QByteArray::number(i) + ",\"name\":\"Person " + QByteArray::number(noise, 36) + "\"},";
    }
    // Replaces the trailing comma with "]" to close the array.
    body.back() = ']';
    body += '}';
    ASSERT_GT(body.size(), 2 * 1024 * 1024);
    // A zlib stream, as a server sends "deflate" (qCompress puts the length in front).
    const QByteArray deflated = qCompress(body).mid(4);
    ASSERT_GT(deflated.size(), 256 * 1024) << "large enough compressed, too";

    // One record per share taken: its size, the event count at that moment and how many outcomes
    // the delegate had heard of.
    struct Take {
        qint64 bytes;
        int turn;          // the event the main thread was handling
        qsizetype answers; // outcomes the delegate had heard of by then
    };
    QList<Take> takes;
    // A turn is one event handled by the main thread: the agent's share and its next share come in events of
    // their own, with whatever else waits in between. (A marker posted after each share does not tell them
    // apart: what the network thread posted while a share was taken, a readyRead that takes the next one,
    // comes before the marker.)
    struct EachEvent : QObject {
        int turn = 0;
        // Counts every event the application delivers, and returns false so each event is still
        // handled normally.
        bool eventFilter(QObject *, QEvent *) override
        {
            ++turn;
            return false;
        }
    } events;
    qApp->installEventFilter(&events);
    // The guards remove the filter and the observer even when an ASSERT returns early.
    auto unfilter = qScopeGuard([&] { qApp->removeEventFilter(&events); });
    // Called for each share the agent takes.
    QVXNetworkAgent::setTakenBytesObserverForTesting([&](const QVXNetworkRequest *, qint64 bytes) {
        takes.append({bytes, events.turn, delegate.outcomes.size()});
        // The main thread held elsewhere once, while the rest of the body arrives.
        if (takes.size() == 1)
            QThread::msleep(300);
    });
    auto unobserve = qScopeGuard([] { QVXNetworkAgent::setTakenBytesObserverForTesting({}); });

    const struct {
        const char *name;
        FakeResponse response;
        int code; // 0: success
    } cases[] = {
        {"announced length", FakeResponse::jsonText(body), 0},
        {"in chunks", FakeResponse::jsonText(body).inChunks(), 0},
        {"compressed", FakeResponse::jsonText(deflated).withHeader("Content-Encoding", "deflate"), 0},
        {"an error page", FakeResponse::jsonText(body, 500), QVXNetworkErrorBadServerResponse},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRoutes();
        server.rest("GET", "get/big", c.response);
        takes.clear();
        auto r = makeRequest("get/big", &delegate);
        r->start();
        ASSERT_TRUE(delegate.waitForOutcomes(++n, 30000));
        EXPECT_EQ(delegate.last().success, c.code == 0) << delegate.last().error.toString().toStdString();
        if (c.code != 0) {
            EXPECT_EQ(delegate.last().error.code, c.code) << delegate.last().error.toString().toStdString();
        }
        // The kept bytes equal the uncompressed body in every case, the compressed one and the
        // error page included.
        EXPECT_EQ(r->responseData(), body);

        // Sums the bytes taken per event, so each turn can be held to 256 KiB.
        std::map<int, qint64> perTurn;
        qint64 total = 0;
        for (const Take &t : takes) {
            perTurn[t.turn] += t.bytes;
            total += t.bytes;
            // Every share is taken before the outcome is delivered.
            EXPECT_EQ(t.answers, n - 1) << "the answer comes after the last share";
        }
        EXPECT_EQ(total, body.size());
        for (const auto &[at, bytes] : perTurn)
            EXPECT_LE(bytes, 256 * 1024) << "taken in one turn (" << at << ")";
    }
}

// A request stopped or cancelled between two shares of its body is taken no further; a cancelled one is told
// so once, a stopped one nothing.
TEST_F(NetworkRequestTest, ARequestEndedBetweenTwoSharesOfItsBodyIsTakenNoFurther)
{
    QByteArray body = "{\"success\":true,\"text\":\"" + QByteArray(3 * 1024 * 1024, 'x') + "\"}";
    server.rest("GET", "get/big", FakeResponse::jsonText(body));
    std::shared_ptr<TestRequest> r;
    std::function<void()> endIt;
    int takes = 0;
    QObject context;
    // The first share sleeps so the rest of the body piles up. The second queues endIt on the main
    // thread, so it runs before the next share.
    QVXNetworkAgent::setTakenBytesObserverForTesting([&](const QVXNetworkRequest *, qint64) {
        if (++takes == 1)
            QThread::msleep(300); // the rest piles up meanwhile
        else if (takes == 2)
            QMetaObject::invokeMethod(&context, endIt, Qt::QueuedConnection); // before the next share is due
    });
    auto unobserve = qScopeGuard([] { QVXNetworkAgent::setTakenBytesObserverForTesting({}); });

    const struct {
        const char *name;
        bool cancel;
    } cases[] = {{"stopped", false}, {"cancelled", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        delegate.outcomes.clear();
        takes = 0;
        r = makeRequest("get/big", &delegate);
        // Each case installs its own way of ending the request, either cancelling everything on
        // the shared agent or stopping this request.
        endIt = [&, cancel = c.cancel] {
            if (cancel)
                QVXNetworkAgent::sharedInstance()->cancelAllRequests();
            else
                r->stop();
        };
        r->start();
        // Waits until the request is no longer executing and the agent counts no running requests.
        ASSERT_EVENTUALLY(r->isExecuting(), false, 30000);
        EXPECT_EVENTUALLY(QVXNetworkAgent::sharedInstance()->runningRequestCount(), 0, 30000);
        if (c.cancel) {
            ASSERT_EVENTUALLY(delegate.outcomes.size(), 1, 30000);
        }
        // The take count must stay at 2 for 300 ms, so no share follows the end.
        tarnel::test::nothingHappensFor(
            300, "Nothing more is taken from the ended download, and a stopped one tells nothing",
            [&] { return takes == 2; });
        EXPECT_EQ(takes, 2);
        if (c.cancel) {
            ASSERT_EQ(delegate.outcomes.size(), 1);
            EXPECT_TRUE(delegate.last().error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorCancelled));
        } else {
            EXPECT_TRUE(delegate.outcomes.isEmpty());
        }
    }
}

TEST_F(NetworkRequestTest, FailuresThatMayPassAreRetriedWhileTheDelegateAgrees)
{
    const struct {
        const char *name;
        QList<FakeResponse> answers;
        int attempts;
        // asked starts counting at 1, so a vetoAt of 0 never matches and every retry question is
        // answered yes.
        int vetoAt; // the retry question that answers no (0: never)
        int expectRequests;
        int expectQuestions;
        bool expectSuccess;
        int expectStatus;
    } cases[] = {
        {"recovers", {FakeResponse::status(500), FakeResponse::status(503), ok()}, 3, 0, 3, 2, true, 200},
        {"runs out", {FakeResponse::status(503)}, 2, 0, 2, 1, false, 503},
        {"vetoed", {FakeResponse::status(500)}, 5, 1, 1, 1, false, 500},
        {"vetoed later", {FakeResponse::status(502)}, 5, 2, 2, 2, false, 502},
        {"cut off then fine", {ok().cutOffAfter(3), ok()}, 2, 0, 2, 1, true, 200},
        {"refusal is final", {FakeResponse::status(404), ok()}, 3, 0, 1, 0, false, 404},
        {"rejected reply is final",
         {FakeResponse::json(QJsonObject{{"success", false}}), ok()},
         3,
         0,
         1,
         0,
         false,
         200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRoutes();
        server.clearRequests();
        server.restSequence("GET", "get/flaky", c.answers);
        RecordingRequestDelegate d;
        int asked = 0;
        // Answers no only to the vetoAt-th retry question.
        d.retryAnswer = [&](QVXNetworkRequest *) { return ++asked != c.vetoAt; };
        auto r = makeRequest("get/flaky", &d, c.attempts);
        // Turns a 200 without "success": true into a failure. As "rejected reply is final" shows,
        // such a failure is not retried.
        r->validator = [](TestRequest &req) { return req.responseJSON().toObject().value("success").toBool(); };
        r->start();
        ASSERT_TRUE(d.waitForOutcomes());
        // Runs pending events, so a second outcome would be seen before the count is checked.
        drainEvents();
        EXPECT_EQ(d.outcomes.size(), 1);
        EXPECT_EQ(d.last().success, c.expectSuccess) << d.last().error.toString().toStdString();
        EXPECT_EQ(server.requestCount(), c.expectRequests);
        EXPECT_EQ(d.retryQuestions, c.expectQuestions);
        EXPECT_EQ(r->responseStatusCode(), c.expectStatus);
        // Exactly one of the two filters runs per request, whatever the number of attempts.
        EXPECT_EQ(r->failureFilterRuns + r->successFilterRuns, 1);
    }
}

TEST_F(NetworkRequestTest, ASecondInstanceOfARunningRequestIsRejected)
{
    // The 300 ms delay keeps the first request running while the second starts.
    server.rest("POST", "post/im/user/*/init", ok().withDelay(300));
    auto first = makeRequest("post/im/user/7/init", &delegate);
    auto second = makeRequest("post/im/user/7/init", &delegate);
    // Another path, so this one counts as a different request and is not rejected.
    auto other = makeRequest("post/im/user/8/init", &delegate);
    for (auto &r : {first, second, other}) {
        r->parameters = {{"linkedservers", 1}};
        r->setRejectMultipleInstance(true);
        r->start();
    }
    ASSERT_TRUE(delegate.waitForOutcomes(3));
    ASSERT_EQ(delegate.outcomes.size(), 3);
    EXPECT_EQ(delegate.outcomes[0].request, second.get()); // refused at once
    EXPECT_TRUE(delegate.outcomes[0].error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorDuplicateRequest));
    EXPECT_EQ(delegate.successes(), 2);
    EXPECT_EQ(server.requestCount(), 2);

    // Once the first has finished, the same request runs again.
    second->start();
    ASSERT_TRUE(delegate.waitForOutcomes(4));
    EXPECT_TRUE(delegate.last().success);
    EXPECT_EQ(server.requestCount(), 3);
}

TEST_F(NetworkRequestTest, ValidateResponseCanTurnA200IntoAFailure)
{
    server.rest("GET", "get/state", FakeResponse::json(QJsonObject{{"success", false}, {"reason", "x"}}));
    auto r = makeRequest("get/state", &delegate);
    // The server answers 200 with success false. The validator refuses it, and the failure must
    // come as ResponseRejected with the status still 200.
    r->validator = [](TestRequest &req) { return req.responseJSON().toObject().value("success").toBool(); };
    r->start();
    ASSERT_TRUE(delegate.waitForOutcomes());
    EXPECT_FALSE(delegate.last().success);
    EXPECT_TRUE(delegate.last().error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorResponseRejected));
    EXPECT_EQ(r->responseStatusCode(), 200);
    EXPECT_EQ(r->responseJSON().toObject().value("reason").toString(), "x"); // the reply stays readable
    EXPECT_EQ(r->failureFilterRuns, 1);
    EXPECT_EQ(r->successFilterRuns, 0);
}

TEST_F(NetworkRequestTest, RepliesThatAreNotTheExpectedJsonFail)
{
    const struct {
        const char *name;
        FakeResponse response;
        int code;
    } cases[] = {
        // Before the cases that break their connection: the next request may otherwise meet the broken one.
        {"error status with json", FakeResponse::json(QJsonObject{{"error", "denied"}}, 403),
         QVXNetworkErrorBadServerResponse},
        {"garbled", FakeResponse::jsonText("{\"success\": tru"), QVXNetworkErrorCannotParseResponse},
        {"html", FakeResponse::file("<html>hi</html>", "text/html"), QVXNetworkErrorCannotParseResponse},
        {"empty", FakeResponse::jsonText(""), QVXNetworkErrorCannotParseResponse},
        {"cut off", FakeResponse::json(QJsonObject{{"success", true}, {"data", "0123456789"}}).cutOffAfter(10),
         QVXNetworkErrorConnectionLost},
        {"no answer", FakeResponse::dropConnection(), QVXNetworkErrorConnectionLost},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRoutes();
        server.rest("GET", "get/thing", c.response);
        auto r = makeRequest("get/thing", &delegate);
        r->start();
        ASSERT_TRUE(delegate.waitForOutcomes(++n));
        EXPECT_FALSE(delegate.last().success);
        EXPECT_EQ(delegate.last().error.domain, QVXNetworkRequestErrorDomain);
        EXPECT_EQ(delegate.last().error.code, c.code) << delegate.last().error.toString().toStdString();
        EXPECT_FALSE(delegate.last().error.localizedDescription.isEmpty());
        // For an error status, the error also carries the HTTP status.
        if (c.code == QVXNetworkErrorBadServerResponse) {
            EXPECT_EQ(delegate.last().error.httpStatus, 403);
        }
    }
}

TEST_F(NetworkRequestTest, AnUntrustedCertificateIsRefusedUntilItsCaIsTrusted)
{
    // Without a trusted CA file, the fake server's certificate is refused before any HTTP request
    // reaches it.
    StandardDefaults().remove(tarnel::net::kTrustedCAFileKey);
    server.rest("GET", "get/x", ok());
    auto r = makeRequest("get/x", &delegate);
    r->start();
    ASSERT_TRUE(delegate.waitForOutcomes());
    EXPECT_TRUE(delegate.last().error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorServerCertificateUntrusted))
        << delegate.last().error.toString().toStdString();
    EXPECT_EQ(server.requestCount(), 0);

    // A server whose certificate comes from another CA stays refused while only ours is trusted.
    TestCertificateAuthority otherCa("Another Test CA");
    FakePlatformServer stranger(otherCa);
    ASSERT_TRUE(stranger.start());
    stranger.route("*", "/**", ok());
    // Trusts only the fixture server's CA, which must not extend to the second server's CA.
    server.trustCA();
    auto s = makeRequest(stranger.url("/RESTful/index.php/get/x").toString(), &delegate);
    // Forces GET because an absolute URL would otherwise go as POST.
    s->type = QVXRequestTypeGET;
    s->start();
    ASSERT_TRUE(delegate.waitForOutcomes(2));
    EXPECT_TRUE(delegate.last().error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorServerCertificateUntrusted));
    EXPECT_EQ(stranger.requestCount(), 0);

    // The same request started again now succeeds, and it is the first request this server
    // records.
    r->start();
    ASSERT_TRUE(delegate.waitForOutcomes(3));
    EXPECT_TRUE(delegate.last().success) << delegate.last().error.toString().toStdString();
    EXPECT_EQ(server.requestCount(), 1);
}

// The trusted certificates are read on a worker at start (some 190 ms with a trusted CA file set): a request made
// meanwhile is sent once they are there instead of holding the main thread on them, and one cancelled while it
// waits is never sent. The pool is held with one thread busy so the read is still to come when the requests start.
TEST_F(NetworkRequestTest, RequestsMadeWhileTheTrustedCertificatesAreReadWaitForThemOffTheMainThread)
{
    server.rest("GET", "get/x", ok());
    QThreadPool *pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    // With the pool shrunk to one thread and that thread blocked, the certificate read queues
    // behind the blocking task. Waiting on started ensures the task already holds the thread.
    pool->setMaxThreadCount(1);
    QSemaphore busy;
    QSemaphore started;
    pool->start([&] {
        started.release();
        busy.acquire();
    });
    started.acquire();
    tarnel::net::prepareTrustedCertificates();

    QObject context;
    int prepared = 0;
    // Returns true because the certificates are not ready yet. The callback must run once, on the
    // main thread.
    ASSERT_TRUE(tarnel::net::whenTrustedCertificatesPrepared(&context, [&] {
        EXPECT_TRUE(tarnel::isMainThread());
        ++prepared;
    }));
    auto sent = makeRequest("get/x", &delegate);
    sent->start();
    auto cancelled = makeRequest("get/x?second=1", &delegate);
    cancelled->start();
    drainEvents();
    EXPECT_TRUE(sent->isExecuting());
    EXPECT_EQ(server.requestCount(), 0) << "nothing leaves before the certificates are read";
    // Stopping while the request waits for the certificates must end it at once and keep it from
    // being sent.
    cancelled->stop();
    EXPECT_FALSE(cancelled->isExecuting());

    // Frees the pool thread so the queued read can run and the waiting request can go out.
    busy.release();
    ASSERT_TRUE(delegate.waitForOutcomes());
    EXPECT_TRUE(delegate.last().success) << delegate.last().error.toString().toStdString();
    EXPECT_EQ(prepared, 1);
    drainEvents();
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_EQ(delegate.outcomes.size(), 1) << "the stopped request is neither sent nor answered";
    // Restores the pool's size for later tests.
    pool->setMaxThreadCount(threads);

    // Read by now: nothing waits, and nothing is called.
    EXPECT_FALSE(tarnel::net::whenTrustedCertificatesPrepared(&context, [&] { ++prepared; }));
    drainEvents();
    EXPECT_EQ(prepared, 1);
}

TEST_F(NetworkRequestTest, TheDelegateHearsOnceOnTheMainThreadEvenWhenNobodyHoldsTheRequest)
{
    server.rest("GET", "get/slow", ok().withDelay(100));
    std::weak_ptr<TestRequest> watch;
    // The request is started from another thread, and the only shared_ptr dies when this lambda
    // returns. The delegate must still hear once, on the main thread.
    QThread *worker = QThread::create([&] {
        auto r = makeRequest("get/slow", &delegate);
        watch = r;
        r->start(); // from another thread; the reference dies with this function
    });
    worker->start();
    worker->wait();
    delete worker;
    ASSERT_TRUE(delegate.waitForOutcomes());
    drainEvents();
    ASSERT_EQ(delegate.outcomes.size(), 1);
    EXPECT_TRUE(delegate.last().success);
    EXPECT_TRUE(delegate.last().onMainThread);
    // The request must be freed eventually once its outcome is delivered.
    EXPECT_EVENTUALLY(watch.expired(), true);
}

TEST_F(NetworkRequestTest, ADelegateThatIsGoneIsNotCalled)
{
    server.rest("GET", "get/slow", ok().withDelay(100));
    auto gone = std::make_unique<RecordingRequestDelegate>();
    auto r = makeRequest("get/slow", gone.get());
    r->start();
    // Destroys the delegate while the request is in flight. The request must then report no
    // delegate, and its success filter must still run.
    gone.reset();
    ASSERT_EVENTUALLY(r->isExecuting(), false);
    EXPECT_EQ(r->delegate(), nullptr);
    EXPECT_EQ(r->successFilterRuns, 1);
}

TEST_F(NetworkRequestTest, CancelAllRequestsTellsEachDelegateOnceAndLater)
{
    server.rest("GET", "get/slow/*", ok().withDelay(3000));
    QList<std::shared_ptr<TestRequest>> rs;
    for (int i = 0; i < 3; ++i) {
        // Each request allows 3 attempts, but a cancellation must not lead to any retry question.
        rs << makeRequest(QString("get/slow/%1").arg(i), &delegate, 3);
        rs.last()->start();
    }
    // Waits until the server holds all three, so each one is cancelled mid-flight.
    ASSERT_TRUE(server.waitForRequests(3));
    QVXNetworkAgent::sharedInstance()->cancelAllRequests();
    EXPECT_TRUE(delegate.outcomes.isEmpty()); // never from inside the call
    // The running count drops to 0 within the call, though the outcomes come later.
    EXPECT_EQ(QVXNetworkAgent::sharedInstance()->runningRequestCount(), 0);
    ASSERT_TRUE(delegate.waitForOutcomes(3));
    drainEvents();
    ASSERT_EQ(delegate.outcomes.size(), 3);
    for (const auto &o : delegate.outcomes)
        EXPECT_TRUE(o.error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorCancelled));
    EXPECT_EQ(delegate.retryQuestions, 0);
    EXPECT_EQ(server.requestCount(), 3);
}

TEST_F(NetworkRequestTest, StopEndsARequestSilently)
{
    server.rest("GET", "get/slow", ok().withDelay(300));
    auto r = makeRequest("get/slow", &delegate);
    r->start();
    ASSERT_TRUE(server.waitForRequests(1));
    // Stopped after the server received it: it stops executing at once and stays silent even after
    // the 300 ms reply is due.
    r->stop();
    EXPECT_FALSE(r->isExecuting());
    tarnel::test::nothingHappensFor(600, "A stopped request tells nothing later",
                                    [&] { return delegate.outcomes.isEmpty(); });
    EXPECT_TRUE(delegate.outcomes.isEmpty());
}

TEST_F(NetworkRequestTest, ASilentServerTimesOut)
{
    // A 300 ms timeout against a 5000 ms reply delay. The shared agent must be configured again
    // for the change to apply.
    config.setTimeoutIntervalMs(300);
    QVXNetworkAgent::sharedInstance()->configure(config);
    server.rest("GET", "get/silent", ok().withDelay(5000));
    auto r = makeRequest("get/silent", &delegate);
    r->start();
    ASSERT_TRUE(delegate.waitForOutcomes());
    EXPECT_TRUE(delegate.last().error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorTimedOut))
        << delegate.last().error.toString().toStdString();
}

TEST_F(NetworkRequestTest, APrivateAgentOutlivesCancellingTheSharedOne)
{
    server.rest("POST", "post/app/token/expire", ok().withDelay(200));
    QVXNetworkAgent own;
    // A private agent with the shared config. Cancelling on the shared agent must not reach its
    // request.
    own.configure(QVXNetworkAgent::sharedInstance()->currentConfig());
    EXPECT_EQ(own.currentConfig().baseURL(), server.restBaseUrl());
    auto r = makeRequest("post/app/token/expire", &delegate);
    r->startWithAgent(&own);
    ASSERT_TRUE(server.waitForRequests(1));
    QVXNetworkAgent::sharedInstance()->cancelAllRequests();
    ASSERT_TRUE(delegate.waitForOutcomes());
    EXPECT_TRUE(delegate.last().success);
}

TEST_F(NetworkRequestTest, ARelativePathWithoutABaseUrlFails)
{
    LogCapture log;
    // An unconfigured agent has no base URL. The relative path fails with BadURL after start
    // returns, and nothing is sent.
    QVXNetworkAgent bare;
    auto r = makeRequest("get/x", &delegate);
    r->startWithAgent(&bare);
    EXPECT_TRUE(delegate.outcomes.isEmpty());
    ASSERT_TRUE(delegate.waitForOutcomes());
    EXPECT_TRUE(delegate.last().error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorBadURL));
    EXPECT_EQ(server.requestCount(), 0);
    // The log line names the request's class as written, without any namespace.
    EXPECT_TRUE(log.contains(QStringLiteral("[QVXNetworkAgent] TestRequest: no usable URL for path get/x")))
        << log.lines().join(QLatin1Char('\n')).toStdString();
}

TEST_F(NetworkRequestTest, NoParameterOrHeaderValueReachesTheLog)
{
    std::ostringstream captured;
    // Routes all log output into a string at trace level, so any logged parameter or header value
    // would show up.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    tarnel::logging::addSink(sink);
    const auto oldLevel = tarnel::logging::sharedLogger().level();
    tarnel::logging::setLevel(spdlog::level::trace);

    // A 500 then a 401 with two attempts, so the retry path is logged as well.
    server.restSequence("*", "post/login", {FakeResponse::status(500), FakeResponse::status(401)});
    server.rest("GET", "get/data", ok());
    auto a = makeRequest("post/login", &delegate, 2);
    a->parameters = {{"info", "SECRET-INFO"}, {"res", "SECRET-RES"}, {"password", "SECRET-PW"}};
    // A header value holding CR LF must not be sent. Neither "X-Bad" nor an injected "Injected"
    // header may reach the server.
    a->headers = {{"X-zelvo-App-Token", "SECRET-TOKEN"}, {"X-Bad", "a\r\nInjected: 1"}};
    a->start();
    auto b = makeRequest("get/data", &delegate);
    b->parameters = {{"md5", "SECRET-QUERY"}};
    b->start();
    const bool done = delegate.waitForOutcomes(2);

    // Restores the level and replaces all sinks with stderr before the ASSERT, so a failure cannot
    // leave logging captured.
    tarnel::logging::setLevel(oldLevel);
    tarnel::logging::setSinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
    ASSERT_TRUE(done);
    const std::string text = captured.str();
    // The path must appear in the log, which proves logging was on while the values stayed out.
    EXPECT_NE(text.find("post/login"), std::string::npos); // the layer did log
    for (const char *secret : {"SECRET-INFO", "SECRET-RES", "SECRET-PW", "SECRET-TOKEN", "SECRET-QUERY"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    for (const RecordedRequest &req : server.requests()) {
        EXPECT_FALSE(req.hasHeader("Injected"));
        EXPECT_FALSE(req.hasHeader("X-Bad"));
    }
}

} // namespace

TEST_F(NetworkRequestTest, StoppingARequestLeavesTheOthersOfItsAgentRunning)
{
    server.rest("GET", "get/kept", ok({{"which", "kept"}}));
    server.rest("GET", "get/stopped", ok({{"which", "stopped"}}));
    struct Case {
        const char *what;
        bool warm;         // the agent already holds a connection to the site
        bool stoppedFirst; // the stopped request was started before the other one
    };
    // Covers every mix of a first or a held connection with stopping the request started first or
    // last.
    const Case cases[] = {{"first connection, stopped one started last", false, false},
                          {"first connection, stopped one started first", false, true},
                          {"connection held, stopped one started last", true, false},
                          {"connection held, stopped one started first", true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QVXNetworkAgent agent; // its own connections, none yet
        agent.configure(config);
        RecordingRequestDelegate kept;
        RecordingRequestDelegate stopped;
        if (c.warm) {
            auto first = makeRequest("get/kept", &kept);
            first->startWithAgent(&agent);
            ASSERT_TRUE(kept.waitForOutcomes());
            ASSERT_TRUE(kept.last().success);
            kept.outcomes.clear();
        }
        auto a = makeRequest("get/kept", &kept);
        auto b = makeRequest("get/stopped", &stopped);
        if (c.stoppedFirst) {
            b->startWithAgent(&agent);
            a->startWithAgent(&agent);
        } else {
            a->startWithAgent(&agent);
            b->startWithAgent(&agent);
        }
        // Stops b right after both start, while a is still in flight on the same agent.
        b->stop();
        ASSERT_TRUE(kept.waitForOutcomes());
        EXPECT_TRUE(kept.last().success) << kept.last().error.toString().toStdString();
        // a must get its own reply, not the stopped request's.
        EXPECT_EQ(a->responseObject().toMap().value("which").toString(), "kept");
        EXPECT_EQ(agent.runningRequestCount(), 0);
        drainEvents();
        // The stopped request's delegate hears nothing, even after pending events have run.
        EXPECT_TRUE(stopped.outcomes.isEmpty());
    }
}
