// The meet-me model and the meet-me request paths, parameters and reply parsers, without the network.
#include "pbx/MMConference.h"
#include "pbx/QVXConferencePasswordChangeRequest.h"
#include "pbx/QVXGetConferenceRoomRequest.h"
#include "pbx/QVXGetRecipientGroupListRequest.h"
#include "pbx/QVXInviteParticipantRequest.h"
#include "pbx/QVXKickParticipantRequest.h"
#include "pbx/QVXLockUnlockRoomRequest.h"
#include "pbx/QVXMuteUnmuteRequest.h"
#include "support/TestKit.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Checks the meet-me participant model and the meet-me request classes without a server.
// meetMeReply turns JSON text into a reply value, and makeParticipant builds participants that
// differ only in identifier and name. Each test either calls a static parser or constructs a
// request and reads its URL, verb, parameters or pre-send check. Participant equality and hashing
// go by identifier alone, and removeAll and QSet depend on that. Caller-supplied path pieces come
// out as single percent-encoded segments. Pins must be ASCII digits only, and a refusal must not
// repeat the rejected pin.
QJsonValue meetMeReply(const char *json) { return QJsonDocument::fromJson(json).object(); }

// Sets only the identifier and caller-ID name, so every other field keeps the default value
// checked at 45–49.
MMParticipant makeParticipant(const QString &identifier, const QString &name)
{
    MMParticipant p;
    p.setIdentifier(identifier);
    p.setCallerIdName(name);
    return p;
}

} // namespace

TEST(MeetMeModel, ParticipantsAreEqualByIdentifier)
{
    // a and b share identifier "3" and differ only in name; c has identifier "4" and the same name
    // as a.
    const MMParticipant a = makeParticipant("3", "Ann");
    const MMParticipant b = makeParticipant("3", "Ann on her mobile");
    const MMParticipant c = makeParticipant("4", "Ann");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    // Equal participants must hash alike, or the QSet at 58 would keep both a and b.
    EXPECT_EQ(qHash(a), qHash(b));

    const MMParticipant fresh;
    EXPECT_TRUE(fresh.identifier().isNull());
    EXPECT_EQ(fresh.joinRole(), 0);
    EXPECT_EQ(fresh.joinOption(), 0);
    EXPECT_FALSE(fresh.muted());
    // Two default participants both have null identifiers, yet they compare unequal, so equality
    // is not a plain comparison of the two identifier strings.
    const MMParticipant other;
    EXPECT_TRUE(fresh == fresh);
    EXPECT_FALSE(fresh == other); // no identifier: equal only to itself

    QList<MMParticipant> list{a, c, b};
    // removeAll compares with ==, so the name "someone" does not matter: a and b both go and only
    // c ("4") is left.
    list.removeAll(makeParticipant("3", "someone"));
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].identifier(), "4");
    // The set of {a, b, c} collapses to 2 because a and b share identifier "3".
    EXPECT_EQ(QSet<MMParticipant>({a, b, c}).size(), 2);
}

TEST(MeetMeModel, JoinCodesOnTheWire)
{
    // Role 0 reads "user"; both 1 and -1 read "admin".
    EXPECT_EQ(MMParticipant::joinRoleText(0), "user");
    EXPECT_EQ(MMParticipant::joinRoleText(1), "admin");
    EXPECT_EQ(MMParticipant::joinRoleText(-1), "admin");
    // 1 and 2 have their own names; 0 and the out-of-range 7 both fall back to "listenAndTalk".
    EXPECT_EQ(MMParticipant::joinOptionText(0), "listenAndTalk");
    EXPECT_EQ(MMParticipant::joinOptionText(1), "listenOnly");
    EXPECT_EQ(MMParticipant::joinOptionText(2), "talkOnly");
    EXPECT_EQ(MMParticipant::joinOptionText(7), "listenAndTalk");
}

TEST(MeetMeRequests, RoomListBecomesRoomsByNumber)
{
    // Rooms are keyed by confno. The bare string "804", the entry without confno and the entry
    // with an empty confno are all dropped. The numeric 803 is still keyed as "803". The second
    // "800" replaces the first, which leaves 4 rooms.
    const auto rooms = QVXGetConferenceRoomRequest::conferencesFromReply(meetMeReply(R"({"list": [
        {"confno": "800", "locked": "off", "limit": "10", "title": "Team", "user_cnt": 3},
        {"confno": "801", "locked": "on", "limit": 5},
        {"confno": "802"},
        {"confno": 803, "locked": "OFF", "limit": "abc"},
        "804", {"locked": "off"}, {"confno": ""},
        {"confno": "800", "locked": "on", "limit": 2}
    ]})"));
    ASSERT_EQ(rooms.size(), 4);
    EXPECT_EQ(rooms["800"]->number(), "800");
    EXPECT_TRUE(rooms["800"]->locked()); // the later entry replaced the earlier one
    EXPECT_EQ(rooms["800"]->participantLimit(), 2);
    EXPECT_TRUE(rooms["801"]->locked());
    EXPECT_EQ(rooms["801"]->participantLimit(), 5);
    EXPECT_TRUE(rooms["802"]->locked()); // a missing "locked" counts as locked
    // A missing limit and the non-numeric "abc" at 92 both give 0; the numeric 5 for 801 is kept.
    EXPECT_EQ(rooms["802"]->participantLimit(), 0);
    // The room list leaves participants unset, which is not the same as an empty list.
    EXPECT_FALSE(rooms["802"]->participants().has_value());
    EXPECT_TRUE(rooms["803"]->locked()); // only "off" unlocks
    EXPECT_EQ(rooms["803"]->participantLimit(), 0);

    // A missing list, an object in place of the array, and null all give an empty map rather than
    // an error.
    for (const char *reply : {R"({})", R"({"list": {}})", R"({"list": null})"})
        EXPECT_TRUE(QVXGetConferenceRoomRequest::conferencesFromReply(meetMeReply(reply)).isEmpty()) << reply;
    // Lowercase "off" unlocks, unlike the "OFF" of room 803.
    const auto unlocked = QVXGetConferenceRoomRequest::conferencesFromReply(
        meetMeReply(R"({"list": [{"confno": "9", "locked": "off"}]})"));
    EXPECT_FALSE(unlocked["9"]->locked());
}

TEST(MeetMeRequests, RecipientGroupsKeepTheirOrderAndEmptyNumbers)
{
    // Order follows the reply. The numeric id 6, the group with no recipient field (7) and the
    // bare string "8" are all dropped, leaving groups 5 and 9.
    const QList<MMRecipientGroup> groups = QVXGetRecipientGroupListRequest::recipientGroupsFromReply(meetMeReply(R"({
        "success": true, "list": [
        {"id": "5", "name": "Sales", "recipient": "201,202,,203"},
        {"id": 6, "name": "Numbers", "recipient": "204"},
        {"id": "7", "name": "No list"},
        "8",
        {"id": "9", "name": "Support", "recipient": " 301 ,302"}
    ]})"));
    ASSERT_EQ(groups.size(), 2);
    EXPECT_EQ(groups[0].groupId(), "5");
    EXPECT_EQ(groups[0].groupName(), "Sales");
    // The recipient text is split on commas with nothing trimmed: "201,202,,203" gives four
    // numbers, one of them empty, and 116 keeps the spaces around "301".
    EXPECT_EQ(groups[0].numbersInGroup(), QStringList({"201", "202", "", "203"}));
    EXPECT_EQ(groups[1].groupId(), "9");
    EXPECT_EQ(groups[1].numbersInGroup(), QStringList({" 301 ", "302"}));
    EXPECT_TRUE(QVXGetRecipientGroupListRequest::recipientGroupsFromReply(meetMeReply(R"({"list": {}})")).isEmpty());
}

TEST(MeetMeRequests, PathsAndParameters)
{
    EXPECT_EQ(QVXGetConferenceRoomRequest("tok").requestURL(), "get/conference/conference/room");
    EXPECT_EQ(QVXGetConferenceRoomRequest("tok").requestType(), QVXRequestTypeGET);
    // The group list is fetched as the first page, with its limit set to the largest qint64.
    EXPECT_EQ(QVXGetRecipientGroupListRequest("tok").requestURL(),
              "get/ziduzazadarodizi/recipientgroup/view/list?page=1&start=0&limit=9223372036854775807");

    struct MuteCase {
        qint64 role;
        const char *target;
        const char *path;
    };
    // With an empty target, role 1 reaches "all" and roles 0 and 2 reach "users". A non-empty
    // target replaces the role and is encoded as one segment: "3 4" becomes "3%204", and the
    // slashes in "3/../all" become %2F so it cannot reach "all".
    for (const MuteCase &c :
         {MuteCase{1, "", "room/800/participants/all"}, MuteCase{0, "", "room/800/participants/users"},
          MuteCase{2, "", "room/800/participants/users"}, MuteCase{1, "3", "room/800/participants/3"},
          MuteCase{0, "3 4", "room/800/participants/3%204"},
          MuteCase{0, "3/../all", "room/800/participants/3%2F..%2Fall"}}) {
        SCOPED_TRACE(c.path);
        // The arguments are token, room, role, mute flag and target.
        QVXMuteUnmuteRequest mute("tok", "800", c.role, true, c.target);
        EXPECT_EQ(mute.requestURL(), QString("put/conference/conference/") + c.path);
        // Mute and kick are both sent as POST, and the action word rides in the path prefix (put/
        // or delete/).
        EXPECT_EQ(mute.requestType(), QVXRequestTypePOST);
        EXPECT_EQ(QVXKickParticipantRequest("tok", "800", c.role, c.target).requestURL(),
                  QString("delete/conference/conference/") + c.path);
    }
    // Only the mute flag goes into the body, as the string "1" or "0"; the role and target are
    // carried in the path.
    EXPECT_EQ(QVXMuteUnmuteRequest("tok", "800", 0, true, "").requestParameters(), (QVariantMap{{"mute", "1"}}));
    EXPECT_EQ(QVXMuteUnmuteRequest("tok", "800", 0, false, "").requestParameters(), (QVariantMap{{"mute", "0"}}));
    EXPECT_TRUE(QVXKickParticipantRequest("tok", "800", 0, "3").requestParameters().isEmpty());
    EXPECT_EQ(QVXKickParticipantRequest("tok", "800", 0, "3").requestType(), QVXRequestTypePOST);

    // Locking goes to the room path itself, with lock "1" or "0".
    QVXLockUnlockRoomRequest lock("tok", "800", true);
    EXPECT_EQ(lock.requestURL(), "put/conference/conference/room/800");
    EXPECT_EQ(lock.requestParameters(), (QVariantMap{{"lock", "1"}}));
    EXPECT_EQ(QVXLockUnlockRoomRequest("tok", "800", false).requestParameters(), (QVariantMap{{"lock", "0"}}));

    // The arguments are group "5", number "0301", room "800", muted, role 1 and option 1. Because
    // a group is given, inviteGroup is sent and number is left out, and the role and option are
    // turned into text.
    QVXInviteParticipantRequest group("tok", "5", "0301", "800", true, 1, 1);
    EXPECT_EQ(group.requestURL(), "post/conference/conference/room/800/participants");
    EXPECT_EQ(group.requestParameters(),
              (QVariantMap{{"muted", "1"}, {"joinAs", "admin"}, {"inviteGroup", "5"}, {"joinOption", "listenOnly"}}));
    // With an empty group the number is sent in its place; option 2 becomes "talkOnly".
    EXPECT_EQ(QVXInviteParticipantRequest("tok", "", "0301", "800", false, 0, 2).requestParameters(),
              (QVariantMap{{"muted", "0"}, {"joinAs", "user"}, {"number", "0301"}, {"joinOption", "talkOnly"}}));

    // All four pin fields are always sent, even when empty.
    QVXConferencePasswordChangeRequest pin("tok", "800", "1234", "1234", "", "");
    EXPECT_EQ(pin.requestURL(), "put/conference/conference/room/800/password");
    EXPECT_EQ(pin.requestType(), QVXRequestTypePOST);
    EXPECT_EQ(pin.requestParameters(),
              (QVariantMap{{"pin", "1234"}, {"pin_verify", "1234"}, {"adminpin", ""}, {"adminpin_verify", ""}}));
    // A falsy Error means the request may be sent. Matching pins with empty admin pins pass,
    // because isPinText accepts "".
    EXPECT_FALSE(pin.checkBeforeSending());

    // Room numbers are one segment.
    EXPECT_EQ(QVXLockUnlockRoomRequest("tok", "800/participants/all", true).requestURL(),
              "put/conference/conference/room/800%2Fparticipants%2Fall");
    // A room of ".." or, at 172, an empty room gives a null URL rather than a path.
    EXPECT_TRUE(QVXInviteParticipantRequest("tok", "", "1", "..", false, 0, 0).requestURL().isNull());
    EXPECT_TRUE(QVXMuteUnmuteRequest("tok", "", 1, true, "").requestURL().isNull());
}

TEST(MeetMeRequests, PinsAreAsciiDigitsOnly)
{
    // The empty string and digit strings of any length are accepted.
    for (const char *pin : {"", "0", "1234", "000000", "98765432109876543210"})
        EXPECT_TRUE(QVXConferencePasswordChangeRequest::isPinText(pin)) << pin;
    // Letters, a leading space, a dash, non-ASCII digits and a trailing newline are all rejected.
    for (const QString &pin : {QString("12a4"), QString(" 1234"), QString("12-34"), QString::fromUtf8("١٢٣٤"),
                               QString::fromUtf8("１２３４"), QString("1234\n")})
        EXPECT_FALSE(QVXConferencePasswordChangeRequest::isPinText(pin)) << pin.toStdString();

    const QStringList good{"1234", "1234", "9999", "9999"};
    // Each of the four fields in turn gets "12x4". Every one must be refused, and the refusal text
    // must not include the bad pin.
    for (int i = 0; i < 4; ++i) {
        QStringList pins = good;
        pins[i] = "12x4";
        QVXConferencePasswordChangeRequest request("tok", "800", pins[0], pins[1], pins[2], pins[3]);
        const tarnel::Error refusal = request.checkBeforeSending();
        EXPECT_TRUE(refusal) << i;
        EXPECT_FALSE(refusal.toString().contains("12x4"));
    }
}
