// The request runner against the fake platform server: each outcome reaches the completion it was started with,
// typed as the request was made, and nothing reaches an owner that is gone.
#include "foundation/net/QVXNetworkAgent.h"
#include "foundation/net/QVXRequestRunner.h"
#include "support/FakePlatformServer.h"
#include "support/TestKit.h"

#include <QJsonObject>

#include <gtest/gtest.h>

using namespace tarnel::test;
using namespace tarnel;

namespace {

// A request with a member of its own, which a completion reads without casting.
class NamedRequest : public QVXNetworkRequest
{
public:
    NamedRequest(QString p, QString n) : path(std::move(p)), name(std::move(n)) {}
    QString requestURL() const override { return path; }
    QString path;
    QString name;
};

class OtherRequest : public NamedRequest
{
public:
    using NamedRequest::NamedRequest;
    int extra = 7;
};

class RequestRunnerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
        server.rest("GET", "get/ok/*", FakeResponse::json(QJsonObject{{"success", true}}));
        server.rest("GET", "get/refused/*", FakeResponse::status(404));
        server.rest("GET", "get/slow/*", FakeResponse::json(QJsonObject{{"success", true}}).withDelay(300));
    }
    void TearDown() override
    {
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }

    FakePlatformServer server;
};

TEST_F(RequestRunnerTest, EachOutcomeReachesItsOwnTypedCompletion)
{
    QVXRequestRunner runner;
    QStringList heard;
    int countInsideCompletion = -1;
    auto first = std::make_shared<NamedRequest>(QStringLiteral("get/ok/1"), QStringLiteral("first"));
    auto second = std::make_shared<OtherRequest>(QStringLiteral("get/refused/2"), QStringLiteral("second"));
    ASSERT_TRUE(runner.start(
        first,
        [&](NamedRequest &r) {
            heard << QStringLiteral("ok ") + r.name;
            countInsideCompletion = runner.inFlight();
        },
        [&](NamedRequest &r) { heard << QStringLiteral("failed ") + r.name; }));
    ASSERT_TRUE(runner.start(
        second, [&](OtherRequest &r) { heard << QStringLiteral("ok ") + r.name; },
        [&](OtherRequest &r) { heard << QStringLiteral("failed %1 %2").arg(r.name).arg(r.extra); }));
    EXPECT_EQ(runner.inFlight(), 2);

    ASSERT_EVENTUALLY(runner.inFlight(), 0);
    heard.sort();
    EXPECT_EQ(heard, (QStringList{QStringLiteral("failed second 7"), QStringLiteral("ok first")}));
    // The answered request had already left the count when its completion ran (the other may be either).
    EXPECT_LE(countInsideCompletion, 1);
}

TEST_F(RequestRunnerTest, ACompletionMayStartTheNextRequest)
{
    QVXRequestRunner runner;
    QStringList heard;
    ASSERT_TRUE(runner.start(
        std::make_shared<NamedRequest>(QStringLiteral("get/ok/a"), QStringLiteral("a")), [&](NamedRequest &r) {
            heard << r.name;
            runner.start(std::make_shared<NamedRequest>(QStringLiteral("get/ok/b"), QStringLiteral("b")),
                         [&](NamedRequest &next) { heard << next.name; });
        }));
    ASSERT_EVENTUALLY(heard.size(), 2);
    EXPECT_EQ(heard, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(runner.inFlight(), 0);
}

TEST_F(RequestRunnerTest, NoRequestStartsNothing)
{
    QVXRequestRunner runner;
    bool called = false;
    EXPECT_FALSE(runner.start(
        std::shared_ptr<NamedRequest>(), [&](NamedRequest &) { called = true; },
        [&](NamedRequest &) { called = true; }));
    EXPECT_EQ(runner.inFlight(), 0);
    drainEvents();
    EXPECT_FALSE(called);
}

// An owner that goes away (its runner with it), and one that stops its requests: neither hears anything.
TEST_F(RequestRunnerTest, NothingReachesARunnerThatIsGoneOrStopped)
{
    int calls = 0;
    auto gone = std::make_shared<NamedRequest>(QStringLiteral("get/slow/gone"), QStringLiteral("gone"));
    {
        QVXRequestRunner runner;
        runner.start(
            gone, [&](NamedRequest &) { ++calls; }, [&](NamedRequest &) { ++calls; });
    }
    // The request still runs to its end on the server's side; once it has, nothing may have been called.
    ASSERT_EVENTUALLY(gone->isExecuting(), false);

    QVXRequestRunner stopped;
    auto halted = std::make_shared<NamedRequest>(QStringLiteral("get/slow/stopped"), QStringLiteral("stopped"));
    stopped.start(
        halted, [&](NamedRequest &) { ++calls; }, [&](NamedRequest &) { ++calls; });
    ASSERT_TRUE(server.waitForRequests(2));
    stopped.stopAll();
    EXPECT_EQ(stopped.inFlight(), 0);
    EXPECT_FALSE(halted->isExecuting());
    tarnel::test::nothingHappensFor(
        600, "Nothing calls a halted request back, also once the server has answered (it takes less than this)",
        [&] { return calls == 0; });
    EXPECT_EQ(calls, 0);
}

} // namespace
