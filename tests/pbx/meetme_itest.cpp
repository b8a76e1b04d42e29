// The meet-me requests against the fake platform server: the room list and recipient groups, a PIN change
// (accepted, refused, never logged, never sent without a token), and room numbers and targets that stay one
// path segment.
#include "account/QVXNetworkTokenRequest.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "foundation/net/QVXNetworkError.h"
#include "pbx/QVXConferencePasswordChangeRequest.h"
#include "pbx/QVXGetConferenceRoomRequest.h"
#include "pbx/QVXGetRecipientGroupListRequest.h"
#include "pbx/QVXInviteParticipantRequest.h"
#include "pbx/QVXKickParticipantRequest.h"
#include "pbx/QVXMuteUnmuteRequest.h"
#include "support/FakePlatformServer.h"
#include "support/LogCapture.h"
#include "support/RecordingRequestDelegate.h"
#include "support/TestKit.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

class MeetMeTest : public ::testing::Test
{
protected:
    // Each test gets its own fake server, and the shared agent is pointed at it. TearDown resets
    // that agent and drains events so that no request outlives its test.
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
    }
    void TearDown() override
    {
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }

    // Counts the results seen so far, so the wait is for this request alone. A single attempt
    // means a failing reply is not retried, which keeps the server's request counts exact. The
    // result fails when the request ends in failure.
    testing::AssertionResult run(const std::shared_ptr<QVXNetworkRequest> &request)
    {
        const int before = delegate.successes() + delegate.failures();
        request->setNumberOfAttemptsLeft(1);
        request->setDelegate(&delegate);
        request->start();
        return delegate.waitForSuccess(before + 1);
    }

    FakePlatformServer server;
    RecordingRequestDelegate delegate;
};

} // namespace

TEST_F(MeetMeTest, RoomListAndRecipientGroups)
{
    // The rooms are keyed by confno. "off" unlocks a room and the string "10" reads as limit 10,
    // while room 801, which has no "locked" field, reads as locked.
    server.rest("GET", "get/conference/conference/room",
                FakeResponse::jsonText(R"({"list": [{"confno": "800", "locked": "off", "limit": "10"},
                                                    {"confno": "801"}]})"));
    auto rooms = QVXNetworkTokenRequest::create<QVXGetConferenceRoomRequest>("tok-mm");
    ASSERT_TRUE(run(rooms));
    EXPECT_EQ(server.lastRequest().method, "GET");
    const auto fetched = rooms->fetchedConferences();
    ASSERT_EQ(fetched.keys(), QStringList({"800", "801"}));
    EXPECT_FALSE(fetched["800"]->locked());
    EXPECT_EQ(fetched["800"]->participantLimit(), 10);
    EXPECT_TRUE(fetched["801"]->locked());

    // A bare array instead of an object with "list" fails the request.
    server.rest("GET", "get/conference/conference/room", FakeResponse::jsonText(R"([{"confno": "800"}])"));
    EXPECT_FALSE(run(QVXNetworkTokenRequest::create<QVXGetConferenceRoomRequest>("tok-mm")));

    server.rest("GET", "get/ziduzazadarodizi/recipientgroup/view/list",
                FakeResponse::jsonText(R"({"success": true, "list": [{"id": "5", "name": "Sales",
                                           "recipient": "201,202"}]})"));
    auto groups = QVXNetworkTokenRequest::create<QVXGetRecipientGroupListRequest>("tok-mm");
    ASSERT_TRUE(run(groups));
    const RecordedRequest r = server.lastRequest();
    // Paging is fixed at page 1 from 0 with the largest qint64 as the limit, so every group comes
    // back in one reply. The "recipient" text is split on commas into numbers.
    EXPECT_EQ(r.parameter("page"), "1");
    EXPECT_EQ(r.parameter("start"), "0");
    EXPECT_EQ(r.parameter("limit"), "9223372036854775807");
    ASSERT_EQ(groups->fetchedRecipientGroups().size(), 1);
    EXPECT_EQ(groups->fetchedRecipientGroups()[0].numbersInGroup(), QStringList({"201", "202"}));

    // Each of these fails: success false, no list, a list that is an object, and a success that is
    // the number 1 instead of boolean true.
    for (const char *reply : {R"({"success": false, "list": []})", R"({"success": true})",
                              R"({"success": true, "list": {}})", R"({"success": 1, "list": []})"}) {
        SCOPED_TRACE(reply);
        server.rest("GET", "get/ziduzazadarodizi/recipientgroup/view/list", FakeResponse::jsonText(reply));
        EXPECT_FALSE(run(QVXNetworkTokenRequest::create<QVXGetRecipientGroupListRequest>("tok-mm")));
    }
}

TEST_F(MeetMeTest, PinChangeNeedsSuccessAndNeverLogsThePins)
{
    LogCapture log;
    // The "*" in the route stands for the room number segment.
    server.rest("POST", "put/conference/conference/room/*/password", FakeResponse::json(successReply(true)));
    // The arguments are token, room, PIN, PIN check, admin PIN and admin check. All four are sent
    // as parameters of a POST whose path starts with "put".
    ASSERT_TRUE(run(QVXNetworkTokenRequest::create<QVXConferencePasswordChangeRequest>(
        "tok-mm", QString("800"), QString("482913"), QString("482913"), QString("770155"), QString("770155"))));
    const RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/RESTful/index.php/put/conference/conference/room/800/password");
    EXPECT_EQ(r.parameter("pin"), "482913");
    EXPECT_EQ(r.parameter("pin_verify"), "482913");
    EXPECT_EQ(r.parameter("adminpin"), "770155");
    EXPECT_EQ(r.parameter("adminpin_verify"), "770155");

    // Only boolean true counts as success: false, a missing field and the string "true" all fail.
    for (const char *reply : {R"({"success": false})", R"({})", R"({"success": "true"})"}) {
        SCOPED_TRACE(reply);
        server.rest("POST", "put/conference/conference/room/*/password", FakeResponse::jsonText(reply));
        EXPECT_FALSE(run(QVXNetworkTokenRequest::create<QVXConferencePasswordChangeRequest>(
            "tok-mm", QString("800"), QString("482913"), QString("482913"), QString(""), QString(""))));
    }
    // A 500 whose body repeats the PIN must fail too, and the log scan below covers that body as
    // well.
    server.rest("POST", "put/conference/conference/room/*/password", FakeResponse::status(500, "pin=482913"));
    EXPECT_FALSE(run(QVXNetworkTokenRequest::create<QVXConferencePasswordChangeRequest>(
        "tok-mm", QString("800"), QString("482913"), QString("482913"), QString(""), QString(""))));

    // A PIN with anything but ASCII digits is never sent.
    const int sent = server.requestCount();
    // A space and a letter make the PIN invalid, so the request fails before anything reaches the
    // server.
    EXPECT_FALSE(run(QVXNetworkTokenRequest::create<QVXConferencePasswordChangeRequest>(
        "tok-mm", QString("800"), QString("48 29x"), QString("48 29x"), QString(""), QString(""))));
    EXPECT_EQ(server.requestCount(), sent);

    // The log is scanned once, after every case, so no success, refusal or error path may print
    // either PIN.
    for (const QString &line : log.lines()) {
        EXPECT_FALSE(line.contains("482913")) << line.toStdString();
        EXPECT_FALSE(line.contains("770155")) << line.toStdString();
        EXPECT_FALSE(line.contains("48 29x")) << line.toStdString();
    }
}

TEST_F(MeetMeTest, APinChangeWhoseTokenWasClearedIsNeverSent)
{
    server.rest("POST", "put/conference/conference/room/*/password", FakeResponse::json(successReply(true)));
    // The token check comes before the PIN check: valid PINs and refused ones alike stop at the token.
    for (const QString &pin : {QString("482913"), QString("48x")}) {
        SCOPED_TRACE(pin.toStdString());
        auto change = QVXNetworkTokenRequest::create<QVXConferencePasswordChangeRequest>("tok-mm", QString("800"), pin,
                                                                                         pin, QString(), QString());
        // Clearing the token after creation must still stop the request, with the missing-token
        // error and not a PIN error.
        change->setToken(QString());
        EXPECT_FALSE(run(change));
        EXPECT_TRUE(delegate.last().error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorMissingToken));
    }
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(MeetMeTest, RoomNumbersAndTargetsStayOneSegment)
{
    // "**" accepts any POST path, so these tests check only how the path is built.
    server.rest("POST", "**", FakeResponse::json(successReply(true)));
    // The target "3/../all" is encoded into one segment, and mute true is sent as "1". The nine
    // segments prove no slash slipped through.
    ASSERT_TRUE(run(QVXNetworkTokenRequest::create<QVXMuteUnmuteRequest>("tok-mm", QString("800"), qint64(0), true,
                                                                         QString("3/../all"))));
    EXPECT_EQ(server.lastRequest().path,
              "/RESTful/index.php/put/conference/conference/room/800/participants/3%2F..%2Fall");
    EXPECT_EQ(server.lastRequest().parameter("mute"), "1");
    EXPECT_EQ(server.lastRequest().segments.size(), 9);

    // Query and fragment characters in the room stay in the path, encoded. A null target becomes
    // the "all" segment.
    ASSERT_TRUE(run(QVXNetworkTokenRequest::create<QVXKickParticipantRequest>("tok-mm", QString("800?x=1#"), qint64(1),
                                                                              QString())));
    EXPECT_EQ(server.lastRequest().path,
              "/RESTful/index.php/delete/conference/conference/room/800%3Fx%3D1%23/participants/all");

    ASSERT_TRUE(run(QVXNetworkTokenRequest::create<QVXInviteParticipantRequest>(
        "tok-mm", QString("5"), QString("0301"), QString("800"), false, qint64(0), qint64(0))));
    // With group "5" the request carries inviteGroup and no number parameter.
    EXPECT_EQ(server.lastRequest().parameter("inviteGroup"), "5");
    EXPECT_FALSE(server.lastRequest().hasParameter("number"));

    const int sent = server.requestCount();
    // A ".." room cannot stay one segment, so the request fails with BadURL and the server count
    // stays unchanged.
    EXPECT_FALSE(
        run(QVXNetworkTokenRequest::create<QVXMuteUnmuteRequest>("tok-mm", QString(".."), qint64(1), true, QString())));
    EXPECT_EQ(delegate.last().error.code, QVXNetworkErrorBadURL);
    EXPECT_EQ(server.requestCount(), sent);
}
