// Token requests against the fake platform server.
#include "account/QVXBaseURL.h"
#include "account/QVXNetworkTokenRequest.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "foundation/net/UrlEncoding.h"
#include "support/FakePlatformServer.h"
#include "support/RecordingRequestDelegate.h"
#include "support/TestKit.h"

#include <QDateTime>
#include <QJsonObject>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <gtest/gtest.h>

#include <sstream>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// A token request of the usual shape: the token first, then its own values.
class UserStateRequest : public QVXNetworkTokenRequest
{
public:
    // The token goes to the base before the user id is kept; the id only fills the path
    // placeholder later.
    UserStateRequest(const QString &token, QString userId) : QVXNetworkTokenRequest(token), m_userId(std::move(userId))
    {}
    // formatPath puts the user id into the placeholder, and the server's wildcard route captures
    // it, so a request for "user 7" yields exactly one capture, "user 7", space included.
    QString requestURL() const override { return tarnel::net::formatPath("get/im/user/%@/state", {m_userId}); }
    // The parameter value is a distinctive marker, so TheTokenNeverReachesTheLog can check that
    // parameters stay out of the log as well as the token.
    QVariantMap requestParameters() const override { return {{"res", "SECRET-RES"}}; }

private:
    QString m_userId;
};

// One that brings its own failure filter, which replaces the base's.
class QuietRequest : public QVXNetworkTokenRequest
{
public:
    using QVXNetworkTokenRequest::QVXNetworkTokenRequest;
    QString requestURL() const override { return QStringLiteral("post/quiet"); }
    // Overrides the base filter and only counts its runs, so the test can show this override runs
    // once and the base's 401 handling, which posts the token-invalid notification, does not run.
    void requestFailureFilter() override { ++filterRuns; }
    int filterRuns = 0;
};

// Each test gets a started fake server installed as the shared agent's site, a delegate that
// records outcomes, and an observer that collects token-invalid notifications into invalid.
class TokenRequestTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without a running server every request would fail on connection, so setup stops here.
        ASSERT_TRUE(server.start());
        const QVXNetworkConfig config = server.useAsSharedAgentSite();
        // The base URL of the account's site is the server's.
        EXPECT_EQ(QVXBaseURL::baseURLWithHost(server.host(), server.port()), config.baseURL());
        // The observer is tied to context, a fixture member, so it lives as long as the test; it
        // records the request named by each notification and requires an empty userInfo.
        tarnel::NotificationCenter::defaultCenter().addObserver(QVXTokenInvalidNotification, &context,
                                                                [this](const tarnel::Notification &n) {
                                                                    invalid << n.object.value<QVXNetworkRequest *>();
                                                                    EXPECT_TRUE(n.userInfo.isEmpty());
                                                                });
    }
    void TearDown() override
    {
        // Restores the default clock and shared agent so a fixed clock or site does not leak into
        // the next test; drainEvents then runs queued events before the members are destroyed.
        QVXNetworkTokenRequest::setClockForTesting({});
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }

    FakePlatformServer server;
    RecordingRequestDelegate delegate;
    QObject context;
    QList<QVXNetworkRequest *> invalid;
};

TEST_F(TokenRequestTest, NoTokenNoRequest)
{
    // Both a null and an empty token make create return nullptr, so no request object exists at
    // all.
    EXPECT_EQ(QVXNetworkTokenRequest::create<UserStateRequest>(QString(), "100"), nullptr);
    EXPECT_EQ(QVXNetworkTokenRequest::create<UserStateRequest>(QString(""), "100"), nullptr);

    // A token cleared after creation still sends nothing.
    auto r = QVXNetworkTokenRequest::create<UserStateRequest>("tok", "100");
    ASSERT_TRUE(r);
    // When the token is cleared after creation, start must report MissingToken through the
    // delegate; the zero request and connection counts show nothing reached the server.
    r->setToken(QString());
    r->setDelegate(&delegate);
    r->start();
    ASSERT_TRUE(delegate.waitForOutcomes());
    EXPECT_TRUE(delegate.last().error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorMissingToken));
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST_F(TokenRequestTest, EveryRequestCarriesTheTokenHeaders)
{
    server.rest("GET", "get/im/user/*/state", FakeResponse::json(QJsonObject{{"success", true}}));
    auto r = QVXNetworkTokenRequest::create<UserStateRequest>("tok-123", "user 7");
    r->setDelegate(&delegate);
    // The timestamp header is in whole seconds, so it must fall between these two readings taken
    // around start.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    r->start();
    ASSERT_TRUE(delegate.waitForOutcomes());
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(delegate.last().success);

    const RecordedRequest got = server.lastRequest();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.captures, QStringList{"user 7"});
    EXPECT_EQ(got.header("X-zelvo-Mobile"), "1");
    EXPECT_EQ(got.header("X-zelvo-App-Token"), "tok-123");
    bool ok = false;
    const qint64 stamp = got.header("X-Client-Timestamp").toLongLong(&ok);
    // On a parse failure the raw header value is printed for diagnosis.
    ASSERT_TRUE(ok) << got.header("X-Client-Timestamp").constData();
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

TEST_F(TokenRequestTest, RequestsOfTheSameSecondCarryTheSameTimestamp)
{
    // With the clock fixed, both requests read the same second and their whole header sets match;
    // size 3 means the mobile flag, the token and the timestamp only.
    QVXNetworkTokenRequest::setClockForTesting([] { return qint64(1700000000); });
    auto a = QVXNetworkTokenRequest::create<UserStateRequest>("t", "1");
    auto b = QVXNetworkTokenRequest::create<UserStateRequest>("t", "2");
    EXPECT_EQ(a->requestHeaderFields().value("X-Client-Timestamp"), "1700000000");
    EXPECT_EQ(a->requestHeaderFields(), b->requestHeaderFields());
    EXPECT_EQ(a->requestHeaderFields().size(), 3);
}

TEST_F(TokenRequestTest, Only401PostsTokenInvalidAndOncePerRequest)
{
    // Each case gives status, attempts allowed and expected notifications; {401, 3, 1} checks that
    // retried 401s still post one notification and deliver a single failed outcome.
    const struct {
        int status;
        int attempts;
        int notifications;
    } cases[] = {{401, 1, 1}, {401, 3, 1}, {403, 1, 0}, {500, 2, 0}, {404, 1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        invalid.clear();
        server.clearRoutes();
        server.clearRequests();
        // The "*" method route answers every attempt with the same status, so each retry sees it
        // again.
        server.rest("*", "get/im/user/*/state", FakeResponse::json(QJsonObject{{"success", false}}, c.status));
        RecordingRequestDelegate d;
        auto r = QVXNetworkTokenRequest::create<UserStateRequest>("tok", "9");
        r->setDelegate(&d);
        r->setNumberOfAttemptsLeft(c.attempts);
        r->start();
        ASSERT_TRUE(d.waitForOutcomes());
        // Notifications may arrive through the event loop, so queued events are run before
        // counting.
        drainEvents();
        ASSERT_EQ(d.outcomes.size(), 1);
        EXPECT_FALSE(d.last().success);
        EXPECT_EQ(d.last().statusCode, c.status);
        EXPECT_EQ(invalid.size(), c.notifications);
        if (c.notifications) {
            // Compared as the base pointer because the observer stored the notification object as
            // QVXNetworkRequest*.
            EXPECT_EQ(invalid.first(), static_cast<QVXNetworkRequest *>(r.get()));
        }
    }
}

TEST_F(TokenRequestTest, ASubclassFailureFilterReplacesTheBaseOne)
{
    server.rest("POST", "post/quiet", FakeResponse::status(401));
    auto r = QVXNetworkTokenRequest::create<QuietRequest>("tok");
    r->setDelegate(&delegate);
    r->start();
    ASSERT_TRUE(delegate.waitForOutcomes());
    drainEvents();
    EXPECT_EQ(r->filterRuns, 1);
    EXPECT_TRUE(invalid.isEmpty());
}

TEST_F(TokenRequestTest, TheTokenNeverReachesTheLog)
{
    std::ostringstream captured;
    // A sink captures all log text at trace level, so any logging of the request, headers or
    // parameters would show up.
    tarnel::logging::addSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
    const auto oldLevel = tarnel::logging::sharedLogger().level();
    tarnel::logging::setLevel(spdlog::level::trace);
    server.rest("*", "get/im/user/*/state", FakeResponse::status(401));
    auto r = QVXNetworkTokenRequest::create<UserStateRequest>("SECRET-TOKEN", "5");
    r->setDelegate(&delegate);
    r->start();
    const bool done = delegate.waitForOutcomes();
    // Level and sinks are restored before ASSERT_TRUE, which returns early on failure and would
    // otherwise leave the capture sink installed.
    tarnel::logging::setLevel(oldLevel);
    tarnel::logging::setSinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
    ASSERT_TRUE(done);
    const std::string text = captured.str();
    // The 401 must have logged an error, so the absence checks below cannot pass merely because
    // the log is empty.
    EXPECT_NE(text.find("error : "), std::string::npos);
    EXPECT_EQ(text.find("SECRET-TOKEN"), std::string::npos);
    EXPECT_EQ(text.find("SECRET-RES"), std::string::npos);
}

TEST(TokenSource, AnswersWhatTheInstalledSourceSays)
{
    // With no source installed currentToken is empty; the source is cleared again at the end so
    // later tests see none.
    QVXNetworkTokenRequest::setTokenSource({});
    EXPECT_TRUE(QVXNetworkTokenRequest::currentToken().isEmpty());
    QVXNetworkTokenRequest::setTokenSource([] { return QStringLiteral("from-profile"); });
    EXPECT_EQ(QVXNetworkTokenRequest::currentToken(), "from-profile");
    QVXNetworkTokenRequest::setTokenSource({});
}

} // namespace
