// The panel connection's pure parts: its endpoints and how it reads the server's frames.
#include "account/QVXWebSocketManager.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using tarnel::PanelServerMessage;
using tarnel::QVXWebSocketManager;
using Kind = PanelServerMessage::Kind;

TEST(PanelEndpoint, FollowsTheServerIdentifier)
{
    struct Case {
        QString host;
        QString serverId;
        QString url; // empty: no usable endpoint
    };
    // The "::1" row expects the host in brackets in the URL, and dots, dashes and underscores in
    // an identifier pass through unchanged.
    const Case cases[] = {
        {"pbx.example.com", "7", "wss://pbx.example.com:8443/las-7-12122/"},
        {"pbx.example.com", "srv-2.a_b", "wss://pbx.example.com:8443/las-srv-2.a_b-12122/"},
        {"pbx.example.com", "", "wss://pbx.example.com:12122/sockjs/websocket"},
        {"pbx.example.com", QString(), "wss://pbx.example.com:12122/sockjs/websocket"},
        {"10.0.0.5", "12", "wss://10.0.0.5:8443/las-12-12122/"},
        {"::1", "", "wss://[::1]:12122/sockjs/websocket"},
        // An identifier from the server never becomes more than one plain piece of the path.
        {"pbx.example.com", "7/../admin", ""},
        {"pbx.example.com", "7?x=1", ""},
        {"pbx.example.com", "7@evil.example", ""},
        {"pbx.example.com", "7 8", ""},
        // Nor does a host become a user part, a path or another port.
        {"", "7", ""},
        {"evil.example/x", "", ""},
        {"user@pbx.example.com", "", ""},
        {"pbx.example.com:99", "", ""},
    };
    for (const Case &c : cases) {
        const QUrl url = QVXWebSocketManager::webSocketURLWithHost(c.host, c.serverId);
        // For the refused rows only invalidity is checked, because the text of an invalid QUrl is
        // not fixed; the streamed host, identifier and result name the failing row.
        if (c.url.isEmpty())
            EXPECT_FALSE(url.isValid()) << c.host.toStdString() << " / " << c.serverId.toStdString() << " gave "
                                        << url.toString().toStdString();
        else
            EXPECT_EQ(url.toString(), c.url) << c.host.toStdString() << " / " << c.serverId.toStdString();
    }
}

// The timings are compared as raw counts, so changing the duration type of either field would
// change these numbers even if the time stayed the same.
TEST(PanelEndpoint, DefaultsAreTheProducts)
{
    const tarnel::WebSocketTimings t;
    EXPECT_EQ(t.heartbeatInterval.count(), 30000);
    EXPECT_EQ(t.reconnectDelay.count(), 5000);
    // The heartbeat is a carriage return followed by a line feed, compared byte for byte.
    EXPECT_EQ(QVXWebSocketManager::kHeartbeatPayload, QByteArray("\r\n"));
    EXPECT_EQ(QVXWebSocketManager::kDisconnectTimestampKey, "com.corvanta.key.disconnect.timestamp");
}

// Each row gives the kind, the success flag and the commands the parse should produce.
TEST(PanelFrames, AreReadByShape)
{
    // The uuid is upper case, and the lower-case row below reads as Other, so matching is
    // case-sensitive.
    const QString uuid = QStringLiteral("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    struct Case {
        const char *text;
        Kind kind;
        bool success;
        const char *commands; // JSON array, or nullptr for none
    };
    // As the rows show, a reply counts as successful only when "success" is the JSON boolean true.
    // Commands come out of a reply only when it succeeded and data.cmd is an array. A reload needs
    // the exact lower-case word "reload", a string type and a "data" key, which may be null, and
    // it yields one command mapping the type to the data.
    const Case cases[] = {
        // Authentication replies: matched by the uuid of our last "appAuth".
        {R"({"uuid":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","success":true})", Kind::AuthenticationReply, true, nullptr},
        {R"({"uuid":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","success":true,"data":{"cmd":[{"AppLogout":"D1"},{"Phonebook":"1"}]}})",
         Kind::AuthenticationReply, true, R"([{"AppLogout":"D1"},{"Phonebook":"1"}])"},
        {R"({"uuid":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","success":true,"data":{"cmd":[]}})",
         Kind::AuthenticationReply, true, "[]"},
        {R"({"uuid":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","success":true,"data":{"cmd":"Phonebook"}})",
         Kind::AuthenticationReply, true, nullptr},
        {R"({"uuid":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","success":false,"data":{"cmd":[{"Phonebook":"1"}]}})",
         Kind::AuthenticationReply, false, nullptr},
        {R"({"uuid":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","success":"true"})", Kind::AuthenticationReply, false,
         nullptr},
        {R"({"uuid":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"})", Kind::AuthenticationReply, false, nullptr},
        // Another uuid (a meet-me reply, or an older authentication) is not ours.
        {R"({"uuid":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","success":true})", Kind::Other, false, nullptr},
        {R"({"uuid":"11111111-2222-3333-4444-555555555555","success":true,"data":{"cmd":[{"AppLogoutWipe":""}]}})",
         Kind::Other, false, nullptr},
        // Reloads.
        {R"({"clientCmd":"reload","type":"Phonebook","data":"1"})", Kind::Reload, false, R"([{"Phonebook":"1"}])"},
        {R"({"clientCmd":"reload","type":"Meetme","data":{"x":[1,2]}})", Kind::Reload, false,
         R"([{"Meetme":{"x":[1,2]}}])"},
        {R"({"clientCmd":"reload","type":"Phonebook","data":null})", Kind::Reload, false, R"([{"Phonebook":null}])"},
        {R"({"clientCmd":"reload","type":"Phonebook"})", Kind::Other, false, nullptr},
        {R"({"clientCmd":"reload","type":7,"data":"1"})", Kind::Other, false, nullptr},
        {R"({"clientCmd":"Reload","type":"Phonebook","data":"1"})", Kind::Other, false, nullptr},
        // A refused reply that also carries a reload is read as the reload.
        {R"({"uuid":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","success":false,"clientCmd":"reload","type":"Phonebook","data":"1"})",
         Kind::Reload, false, R"([{"Phonebook":"1"}])"},
        // Everything else.
        {R"({"e":"Meetme","Meetme":"6000","Event":"MeetmeJoin"})", Kind::Other, false, nullptr},
        {R"([{"uuid":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","success":true}])", Kind::Other, false, nullptr},
        {R"("reload")", Kind::Other, false, nullptr},
        {"not json at all", Kind::Other, false, nullptr},
        {"", Kind::Other, false, nullptr},
        {R"({"uuid":"0F1E2D3C)", Kind::Other, false, nullptr},
    };
    // A failed ASSERT inside this loop ends the whole test, so later rows go unchecked after the
    // first mismatch in whether commands are present.
    for (const Case &c : cases) {
        const PanelServerMessage m = PanelServerMessage::parse(QString::fromUtf8(c.text), uuid);
        EXPECT_EQ(m.kind, c.kind) << c.text;
        EXPECT_EQ(m.success, c.success) << c.text;
        // This is an ASSERT rather than an EXPECT so that the optional is never dereferenced when
        // it is empty.
        ASSERT_EQ(m.commands.has_value(), c.commands != nullptr) << c.text;
        if (c.commands) {
            // The commands are compared as compact JSON text, so the order of the elements and the
            // spacing-free form of the expected literals both matter.
            EXPECT_EQ(QJsonDocument::fromVariant(*m.commands).toJson(QJsonDocument::Compact), QByteArray(c.commands))
                << c.text;
        }
    }
}

// With no uuid held, a uuid that is empty, missing or null must not count as a match, so success
// alone never makes a frame a reply.
TEST(PanelFrames, NothingIsAReplyBeforeAnAuthenticationWasSent)
{
    // The same holds even when the frame says success is true.
    for (const char *text : {R"({"uuid":"","success":true})", R"({"success":true})", R"({"uuid":null,"success":true})"})
        EXPECT_EQ(PanelServerMessage::parse(QString::fromUtf8(text), QString()).kind, Kind::Other) << text;
}

// The data values cover a string, an object, a double and a boolean, to show that each survives
// the read unchanged.
TEST(PanelFrames, ReloadCommandsRoundTripThroughTheirWireForm)
{
    // What the reader makes of a reload is what a server would have to send to mean it.
    for (const QJsonValue &data :
         {QJsonValue("1"), QJsonValue(QJsonObject{{"a", 1}}), QJsonValue(2.5), QJsonValue(false)}) {
        const QJsonObject frame{{"clientCmd", "reload"}, {"type", "Phonebook"}, {"data", data}};
        const PanelServerMessage m = PanelServerMessage::parse(
            QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)), QStringLiteral("U"));
        ASSERT_EQ(m.kind, Kind::Reload);
        ASSERT_TRUE(m.commands && m.commands->size() == 1);
        // A reload command is a one-entry map whose key is the type and whose value is the data,
        // so rebuilding the frame from these two values must give back the original object.
        const QVariantMap command = m.commands->first().toMap();
        ASSERT_EQ(command.size(), 1);
        const QJsonObject back{
            {"clientCmd", "reload"}, {"type", command.firstKey()}, {"data", QJsonValue::fromVariant(command.first())}};
        // QJsonObject equality compares keys and values, not the order of the text.
        EXPECT_EQ(back, frame);
    }
}

// The commands announcement carries its list under the one key its observers read; a missing or odd value
// reads as no command.
TEST(PanelCommandInfo, RoundTripsAndReadsNothingFromMissingOrOddValues)
{
    // Each command is a one-key map, the same shape the frame reader produces.
    const QVariantList commands{QVariantMap{{"Logout", "1"}}, QVariantMap{{"Phonebook", "1"}}};
    const QVariantMap info = tarnel::WebSocketCommandInfo{commands}.toUserInfo();
    // The user info holds exactly one key, so nothing else is written alongside the list.
    EXPECT_EQ(info.keys(), QStringList{tarnel::QVXWebSocketCommandUserInfoKey});
    EXPECT_EQ(tarnel::WebSocketCommandInfo::fromUserInfo(info).commands, commands);
    // An empty map and a non-list value such as 5 both read as an empty list rather than failing.
    EXPECT_TRUE(tarnel::WebSocketCommandInfo::fromUserInfo({}).commands.isEmpty());
    EXPECT_TRUE(
        tarnel::WebSocketCommandInfo::fromUserInfo({{tarnel::QVXWebSocketCommandUserInfoKey, 5}}).commands.isEmpty());
}
