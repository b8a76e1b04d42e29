/*
 * Tests of the conversion of server history entries into message stanzas. Each entry is a JSON
 * object holding a message's XML text plus its sender, receiver, times and read flag. The tests
 * cover how the resource comes from the id, own messages becoming outgoing copies, domains
 * rewritten through the two-site mapping, group messages addressed as room deliveries, and times
 * kept only in matching kinds. They also cover batches skipping bad entries, logs carrying ids
 * only, and conversion on a serial queue or split across threads keeping order. A last test covers
 * request parameters built from the last-group-message mapping.
 */
#include "chat/LastGroupMessageParams.h"
#include "chat/QVXJsonToXmppOperation.h"
#include "chat/QVXXmppDomainManager.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/PooledSerialQueue.h"

#include "chat/helpers/TwoSites.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/TestKit.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace tarnel::chat;
using tarnel::Jid;

namespace {

// The user's own full JID; entries from or to 2001 are the user's own messages.
const Jid kMe = Jid::make("2001", "xmpp.local", "dev-me");

QJsonObject json(const char *text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text), &error);
    EXPECT_TRUE(doc.isObject()) << text << ": " << error.errorString().toStdString();
    return doc.object();
}

// start() finishes the conversion before it returns: the completion block must already have run
// and the operation must be finished, so the result can be read at once.
std::optional<MessageStanza> convert(const QJsonObject &message, bool ignoreForeignJid = false, unsigned source = 0)
{
    QVXJsonToXmppOperation op(message, kMe, "5.2");
    op.setIgnoreForeignJid(ignoreForeignJid);
    op.setSourceType(source);
    bool completed = false;
    op.setCompletionBlock([&] { completed = true; });
    op.start();
    EXPECT_TRUE(completed);
    EXPECT_TRUE(op.isFinished());
    return op.resultMessage();
}

// The converted stanza must survive its own text form unchanged, like every stanza the program makes.
MessageStanza roundTripped(const MessageStanza &m)
{
    // Each converted stanza is written to text and parsed back, and must compare equal to itself.
    const std::optional<MessageStanza> back = MessageStanza::parse(m.toString());
    EXPECT_TRUE(back.has_value());
    EXPECT_EQ(back.value_or(MessageStanza()), m);
    return back.value_or(MessageStanza());
}

class JsonToXmpp : public testing::Test
{
protected:
    // The domain mapping is set again before each test, so the "site-a" and "site-b" names resolve
    // here.
    void SetUp() override { configureTwoSites(); }
};

} // namespace

TEST_F(JsonToXmpp, OneToOneMessageFromAnotherUser)
{
    // The XML's own to='x' and from='y' are replaced by the entry's fromJid and toJid.
    const auto m = convert(json(R"({
        "xml": "<message xmlns='jabber:client' id='dev-2-uuid-abcdefgh-1680000000000' type='chat' to='x' from='y'><body>hi</body><isForwarded xmlns='http://www.corvanta.com/im'>0</isForwarded></message>",
        "time": "1680000000.5", "fromJid": "2002@xmpp.local", "toJid": "2001@xmpp.local",
        "isRead": false, "foreignJid": "", "receivedAt": "1680000001", "readAt": ""})"));
    ASSERT_TRUE(m.has_value());
    const MessageStanza s = roundTripped(*m);
    // The id dev-2-uuid-abcdefgh-1680000000000 splits into five parts on '-'; dropping the last
    // two leaves "dev-2-uuid".
    EXPECT_EQ(s.from(), "2002@xmpp.local/dev-2-uuid") << "the sending device is the id minus its last two parts";
    EXPECT_EQ(s.to(), "2001@xmpp.local");
    EXPECT_EQ(s.body(), "hi");
    // The entry's "time" becomes the server receive time, and "receivedAt" becomes the user
    // receive time.
    EXPECT_EQ(s.receivedByServerTimeString(), "1680000000.5");
    EXPECT_EQ(s.receivedByUserTimeString(), "1680000001");
    EXPECT_TRUE(s.readByRemoteTimeString().isNull()) << "an empty read time adds nothing";
    EXPECT_FALSE(s.isReadElsewhere());
    EXPECT_FALSE(s.isOutgoingMessage());
    EXPECT_EQ(s.source(), MessageSourceType::Unknown);
    EXPECT_FALSE(s.element().hasAttribute(u"source")) << "no source unless marked old";
}

TEST_F(JsonToXmpp, ResourceIsTheIdWithoutItsLastTwoParts)
{
    // Ids of fewer than three parts are kept whole ("a-b", "abc"), and an empty id leaves the JID
    // bare.
    const struct {
        const char *id;
        const char *from;
    } cases[] = {
        {"a-b-c-d", "2002@xmpp.local/a-b"},
        {"a-b", "2002@xmpp.local/a-b"},
        {"abc", "2002@xmpp.local/abc"},
        {"", "2002@xmpp.local"},
    };
    for (const auto &c : cases) {
        QJsonObject o = json(R"({"fromJid": "2002@xmpp.local", "toJid": "2001@xmpp.local"})");
        o["xml"] = QStringLiteral("<message type='chat' id='%1'/>").arg(QString::fromUtf8(c.id));
        const auto m = convert(o);
        ASSERT_TRUE(m.has_value()) << c.id;
        EXPECT_EQ(m->from(), c.from) << c.id;
    }
}

TEST_F(JsonToXmpp, OwnMessagesBecomeOutgoingCopies)
{
    const auto m = convert(json(R"({
        "xml": "<message type='chat' id='dev-9-abcdefgh-1'><body>mine</body></message>",
        "fromJid": "2001@xmpp.local", "toJid": "2002@xmpp.local", "receivedAt": {}, "readAt": {}})"));
    ASSERT_TRUE(m.has_value());
    const MessageStanza s = roundTripped(*m);
    EXPECT_TRUE(s.isOutgoingMessage());
    EXPECT_EQ(s.outgoingMessageValue(), "2002@xmpp.local");
    EXPECT_EQ(s.to(), "2001@xmpp.local") << "addressed to the own bare JID";
    EXPECT_EQ(s.from(), "2001@xmpp.local/dev-9") << "sent from another of the user's devices";
    EXPECT_FALSE(s.receivedByUserTimeDic().has_value()) << "empty dictionaries add nothing";
    EXPECT_TRUE(s.isReadElsewhere()) << "a missing read flag means read";
}

TEST_F(JsonToXmpp, LinkedSiteDomainRewrite)
{
    // Without ignore, both sides get their domain from the mapping: the foreign side from its site
    // name ("site-b" is xmpp.b) and the other side the local xmpp.local, even with foreignJid "".
    // A missing, empty, non-string or unknown server name refuses the entry, and so does a side
    // other than "from" or "to" or a non-string foreignJid. With ignore set, or with foreignJid
    // null, the domains stay as given.
    const struct {
        const char *extra; // JSON members added to the object
        bool ignore;
        const char *from; // nullptr: conversion fails
        const char *to;
    } cases[] = {
        {R"("foreignJid": "from", "fromServerName": "site-b")", false, "3001@xmpp.b/d1", "2001@xmpp.local"},
        {R"("foreignJid": "to", "toServerName": "site-b")", false, "3001@xmpp.local/d1", "2001@xmpp.b"},
        {R"("foreignJid": "")", false, "3001@xmpp.local/d1", "2001@xmpp.local"},
        {R"("foreignJid": "from", "fromServerName": "site-b")", true, "3001@xmpp.other/d1", "2001@xmpp.other"},
        {R"("foreignJid": "from")", false, nullptr, nullptr},
        {R"("foreignJid": "from", "fromServerName": "")", false, nullptr, nullptr},
        {R"("foreignJid": "from", "fromServerName": 7)", false, nullptr, nullptr},
        {R"("foreignJid": "to", "toServerName": "site-x")", false, nullptr, nullptr},
        {R"("foreignJid": "sideways")", false, nullptr, nullptr},
        {R"("foreignJid": 1)", false, nullptr, nullptr},
        {R"("foreignJid": null)", false, "3001@xmpp.other/d1", "2001@xmpp.other"},
    };
    for (const auto &c : cases) {
        // The case's extra members are joined into the object text before its closing brace.
        const QByteArray text = QByteArray(R"({"xml": "<message type='chat' id='d1-abcdefgh-1'/>",
            "fromJid": "3001@xmpp.other", "toJid": "2001@xmpp.other", )")
            + c.extra + "}";
        const auto m = convert(json(text.constData()), c.ignore);
        if (!c.from) {
            EXPECT_FALSE(m.has_value()) << c.extra;
            continue;
        }
        ASSERT_TRUE(m.has_value()) << c.extra;
        EXPECT_EQ(m->from(), c.from) << c.extra;
        EXPECT_EQ(m->to(), c.to) << c.extra;
    }
}

TEST_F(JsonToXmpp, GroupMessagesAreAddressedLikeRoomDeliveries)
{
    // A group message comes from the room's bare JID followed by the sender's full JID, is
    // addressed to the user's own full JID, and keeps receipt and read times per member, with
    // numbers turned into text ("1680000002").
    const auto withFrom = convert(json(R"({
        "xml": "<message type='groupchat' id='d2-abcdefgh-1' to='g1@conference.xmpp.local' from='2002@xmpp.local/d2'><body>all</body></message>",
        "fromJid": "2002@xmpp.local", "receivedAt": {"2001": "1680000001.25", "2003@site-b": 1680000002}, "readAt": {"2001": "1680000003"}})"));
    ASSERT_TRUE(withFrom.has_value());
    const MessageStanza s = roundTripped(*withFrom);
    EXPECT_EQ(s.from(), "g1@conference.xmpp.local/2002@xmpp.local/d2");
    EXPECT_EQ(s.to(), kMe.full());
    EXPECT_EQ(s.receivedByUserTimeDic(),
              std::optional<QVariantMap>({{"2001", "1680000001.25"}, {"2003@site-b", "1680000002"}}));
    EXPECT_EQ(s.readByRemoteTimeDic(), std::optional<QVariantMap>({{"2001", "1680000003"}}));

    // With no from in the XML, the sender is fromJid with the resource from the id:
    // "d3-x-abcdefgh-1" gives "d3-x".
    const auto withoutFrom = convert(json(R"({
        "xml": "<message type='groupchat' id='d3-x-abcdefgh-1' to='g1@conference.xmpp.local'/>",
        "fromJid": "2003@xmpp.local"})"));
    ASSERT_TRUE(withoutFrom.has_value());
    EXPECT_EQ(withoutFrom->from(), "g1@conference.xmpp.local/2003@xmpp.local/d3-x");

    // The XML has no to attribute, so no room can be named and the entry is refused.
    EXPECT_FALSE(convert(json(R"({"xml": "<message type='groupchat' id='a-b-c' from='2002@x/d'/>",
        "fromJid": "2002@x"})"))
                     .has_value())
        << "no room address";
}

TEST_F(JsonToXmpp, ReceiptAndReadDataOfMixedKindsIsLeftOut)
{
    // The cases are: a receipt dictionary with no read data, a dictionary next to a string, a
    // string next to a number, and no times at all. In each, neither time is written as a string.
    for (const char *extra : {R"("receivedAt": {"2002": "1"})", R"("receivedAt": {"2002": "1"}, "readAt": "2")",
                              R"("receivedAt": "1", "readAt": 5)", ""}) {
        QByteArray text = R"({"xml": "<message type='chat' id='a-b-c'/>", "fromJid": "2002@xmpp.local",
            "toJid": "2001@xmpp.local", "isRead": "YES")";
        if (*extra)
            text += QByteArray(", ") + extra;
        text += "}";
        const auto m = convert(json(text.constData()));
        ASSERT_TRUE(m.has_value()) << extra;
        EXPECT_TRUE(m->receivedByUserTimeString().isNull()) << extra;
        EXPECT_TRUE(m->readByRemoteTimeString().isNull()) << extra;
        // isRead "YES" counts as read here.
        EXPECT_TRUE(m->isReadElsewhere()) << "string read flags use text truth";
    }
}

TEST_F(JsonToXmpp, HistoryIsMarkedOldWhenAsked)
{
    const QJsonObject o = json(R"({"xml": "<message type='chat' id='a-b-c'/>", "fromJid": "2002@xmpp.local",
        "toJid": "2001@xmpp.local", "isRead": 0})");
    // Source type 2 marks a message old, both as its source and as a source="old" attribute; types
    // 1 and 3 write no attribute.
    EXPECT_EQ(convert(o, false, 2)->source(), MessageSourceType::Old);
    EXPECT_EQ(convert(o, false, 2)->element().attribute(u"source"), "old");
    EXPECT_FALSE(convert(o, false, 1)->element().hasAttribute(u"source")) << "only old is written";
    EXPECT_FALSE(convert(o, false, 3)->element().hasAttribute(u"source"));
    // isRead 0 means not read elsewhere.
    EXPECT_FALSE(convert(o)->isReadElsewhere());
}

TEST_F(JsonToXmpp, ABadEntrySkipsOnlyItselfInABatch)
{
    // The second entry's XML is never closed, so it alone fails and the other two convert in
    // order.
    const QJsonArray batch{
        json(
            R"({"xml": "<message type='chat' id='a-b-1'><body>one</body></message>", "fromJid": "2002@xmpp.local", "toJid": "2001@xmpp.local"})"),
        json(
            R"({"xml": "<message type='chat' id='a-b-2'><body>two</body>", "fromJid": "2002@xmpp.local", "toJid": "2001@xmpp.local"})"),
        json(
            R"({"xml": "<message type='chat' id='a-b-3'><body>three</body></message>", "fromJid": "2002@xmpp.local", "toJid": "2001@xmpp.local"})"),
    };
    QVXJsonToXmppOperation op(batch, kMe, "5.2");
    op.start();
    const QList<MessageStanza> out = op.resultMessageArray();
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(out[0].body(), "one");
    EXPECT_EQ(out[1].body(), "three");
    // A batch gives results only through the array, never through resultMessage.
    EXPECT_FALSE(op.resultMessage().has_value());

    // A number, a null and an empty object are each skipped, leaving only the one good entry.
    QJsonArray junk{QJsonValue(5), QJsonValue(), json("{}"), batch[0]};
    QVXJsonToXmppOperation op2(junk, kMe, "5.2");
    op2.start();
    EXPECT_EQ(op2.resultMessageArray().size(), 1);

    // An empty object converts to no message.
    QVXJsonToXmppOperation empty(QJsonObject(), kMe, "5.2");
    empty.start();
    EXPECT_FALSE(empty.resultMessage().has_value());
}

// Chat content is the user's: conversion logs name messages by id, never their text, file names or places,
// whether a message converts or is refused.
TEST_F(JsonToXmpp, LogsCarryIdsNeverTheContent)
{
    tarnel::test::LogCapture log;
    // The body, the file name and the coordinates are each searched for in every log line below.
    const char *content =
        "<body>secret words</body>"
        "<attachment xmlns='http://www.corvanta.com/im'><fileName>secret-file.pdf</fileName></attachment>"
        "<location xmlns='http://www.corvanta.com/im' latitude='52.123456' longitude='13.654321'/>";
    auto entry = [&](const char *id, const char *extra, bool broken = false) {
        const QString xml =
            QStringLiteral("<message type='chat' id='%1'>%2%3").arg(id, content, broken ? "" : "</message>");
        QJsonObject o{{"xml", xml}, {"fromJid", "3001@xmpp.local"}, {"toJid", "2001@xmpp.local"}};
        const QJsonObject more = json(extra);
        for (auto it = more.begin(); it != more.end(); ++it)
            o.insert(it.key(), it.value());
        return o;
    };
    // Only "ok" converts. The next three are refused by the domain rewrite, the fifth is unclosed
    // XML, and the last is a bare string rather than an object.
    const QJsonArray batch{
        entry("ok-abcdefgh-1", "{}"),
        entry("nofrom-abcdefgh-2", R"({"foreignJid": "from"})"),
        entry("unknown-abcdefgh-3", R"({"foreignJid": "to", "toServerName": "site-x"})"),
        entry("sideways-abcdefgh-4", R"({"foreignJid": "sideways"})"),
        entry("broken-abcdefgh-5", "{}", true),
        QJsonValue(QStringLiteral("<message><body>secret words</body></message>")),
    };
    {
        // At the program's level a converted message writes no line of its own (a catch-up converts 100,000).
        QVXJsonToXmppOperation quiet(batch, kMe, "5.2");
        quiet.start();
        ASSERT_EQ(quiet.resultMessageArray().size(), 1);
        // At the default level, the converted message's id is not written.
        EXPECT_FALSE(log.lines().join('\n').contains(QLatin1String("ok-abcdefgh-1")));
        log.clear();
    }
    // Its line is debug level: taken in here too, so that every line is checked for content.
    tarnel::logging::setLevel(spdlog::level::debug);
    // The same batch is converted again, now with debug lines logged.
    QVXJsonToXmppOperation op(batch, kMe, "5.2");
    op.start();
    ASSERT_EQ(op.resultMessageArray().size(), 1);
    const QStringList lines = log.lines();
    // Only the four ids whose XML is whole are required in the log.
    for (const char *id : {"ok-abcdefgh-1", "nofrom-abcdefgh-2", "unknown-abcdefgh-3", "sideways-abcdefgh-4"})
        EXPECT_TRUE(lines.join('\n').contains(QLatin1String(id))) << id;
    // "secret" covers both the body and "secret-file.pdf", while "52.12" and "13.65" are the
    // leading digits of the coordinates.
    for (const QString &line : lines)
        for (const char *secret : {"secret", "52.12", "13.65"})
            EXPECT_FALSE(line.contains(QLatin1String(secret))) << line.toStdString();
}

TEST_F(JsonToXmpp, ConversionRunsOnASerialQueueAndReturnsOnTheMainThread)
{
    QJsonArray history;
    // 300 entries, of which entry 150 is not XML, so 299 are expected back.
    for (int i = 0; i < 300; ++i) {
        QJsonObject o = json(R"({"fromJid": "2002@xmpp.local", "toJid": "2001@xmpp.local", "time": "1"})");
        o["xml"] = i == 150 ? QStringLiteral("not xml")
                            : QStringLiteral("<message type='chat' id='d-x-%1'><body>%1</body></message>").arg(i);
        history.append(o);
    }
    tarnel::PooledSerialQueue queue(QStringLiteral("convert"));
    QList<MessageStanza> result;
    bool done = false;
    bool onMain = false;
    // Source type 2 makes every result old. The callback records whether it ran on the main
    // thread.
    QVXJsonToXmppOperation::convertOnQueue(queue, history, kMe, "5.2", false, 2, [&](QList<MessageStanza> stanzas) {
        onMain = tarnel::isMainThread();
        result = std::move(stanzas);
        done = true;
    });
    ASSERT_EVENTUALLY(done, true, 60000);
    EXPECT_TRUE(onMain);
    ASSERT_EQ(result.size(), 299);
    // i walks every entry while n walks the results, skipping entry 150, so each result is checked
    // against its place in the history.
    for (int i = 0, n = 0; i < 300; ++i) {
        if (i == 150)
            continue;
        EXPECT_EQ(result[n].body(), QString::number(i)) << "history order";
        EXPECT_EQ(result[n++].source(), MessageSourceType::Old);
    }
}

// Histories large enough to be shared out between threads come back as one list in their order, as one batch
// over the histories joined would: every part in its place, the entries that do not convert left out wherever
// they fall, the second history after the first.
TEST_F(JsonToXmpp, HistoriesConvertedInPartsKeepTheirOrder)
{
    // Entries listed in `broken` get unclosed XML. Entry 1500 becomes a bare number, which can
    // only happen inside the first history.
    auto history = [&](int first, int count, QSet<int> broken) {
        QJsonArray out;
        for (int i = first; i < first + count; ++i) {
            QJsonObject o = json(R"({"fromJid": "2002@xmpp.local", "toJid": "2001@xmpp.local", "time": "1"})");
            o["xml"] = broken.contains(i)
                ? QStringLiteral("<message type='chat' id='p-x-%1'>").arg(i)
                : QStringLiteral("<message type='chat' id='p-x-%1'><body>%1</body></message>").arg(i);
            out.append(i == 1500 ? QJsonValue(i) : QJsonValue(o));
        }
        return out;
    };
    // 2,600 and 1,700 messages: parts of about 1,075 (four threads at most), so parts end inside each history
    // and one ends where the first history does.
    const QList<QJsonArray> histories{history(0, 2600, {0, 1074, 1075, 2599}), QJsonArray(),
                                      history(2600, 1700, {2600, 3700, 4299})};
    // The eight entries expected to drop out: the four broken in the first history, the number at
    // 1500, and the three broken in the second. With parts of about 1,075, entries 1074 and 1075
    // fall on either side of the first part boundary.
    const QList<int> left{0, 1074, 1075, 1500, 2599, 2600, 3700, 4299};
    // The empty history in the middle adds nothing, so ids run straight from p-x-2599 into
    // p-x-2600 onward.
    const QList<MessageStanza> out = QVXJsonToXmppOperation::convertInParts(histories, kMe, "5.2", false);
    ASSERT_EQ(out.size(), 4300 - left.size());
    qsizetype n = 0;
    for (int i = 0; i < 4300; ++i) {
        if (left.contains(i))
            continue;
        EXPECT_EQ(out[n].elementID(), QStringLiteral("p-x-%1").arg(i)) << "position " << n;
        EXPECT_EQ(out[n].to(), "2001@xmpp.local");
        ++n;
    }
    // No histories give no messages.
    EXPECT_TRUE(QVXJsonToXmppOperation::convertInParts({}, kMe, "5.2", false).isEmpty());
    // A history of three entries, 7 to 9, converts whole, and the last body is "9".
    const QList<MessageStanza> few = QVXJsonToXmppOperation::convertInParts({history(7, 3, {})}, kMe, "5.2", false);
    ASSERT_EQ(few.size(), 3);
    EXPECT_EQ(few[2].body(), "9");
}

TEST(LastGroupMessageParams, EverySiteGetsBothKeys)
{
    // For each site, the two long keys become msgId and starttime, a missing key becomes an empty
    // string, and any other key is dropped.
    const QVariantMap in{
        {"site-b",
         QVariantMap{{"com.corvanta.key.last.message.for.fetching.message.id", "m1"},
                     {"com.corvanta.key.last.message.for.fetching.timestamp", "1680000000.5"},
                     {"extra", "ignored"}}},
        {"site-c", QVariantMap()},
        {"site-d", QVariantMap{{"com.corvanta.key.last.message.for.fetching.timestamp", "7"}}},
    };
    const QVariantMap out = convertLastGroupMessageMappingToRequestParams(in);
    EXPECT_EQ(out.value("site-b").toMap(), (QVariantMap{{"msgId", "m1"}, {"starttime", "1680000000.5"}}));
    EXPECT_EQ(out.value("site-c").toMap(), (QVariantMap{{"msgId", ""}, {"starttime", ""}}));
    EXPECT_EQ(out.value("site-d").toMap(), (QVariantMap{{"msgId", ""}, {"starttime", "7"}}));
    EXPECT_EQ(out.size(), 3);
    // An empty mapping gives no sites at all.
    EXPECT_TRUE(convertLastGroupMessageMappingToRequestParams({}).isEmpty());
}
