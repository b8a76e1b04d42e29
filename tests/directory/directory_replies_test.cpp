// What the directory's requests make of the server's replies, without the network: the "success" rules of
// the record, favourites and picture requests, the added record, and the corporate search page.
#include "directory/QVXAddPhonebookRecordRequest.h"
#include "directory/QVXDeletePhonebookRecordRequest.h"
#include "directory/QVXSearchCorporatePhonebookRequest.h"
#include "directory/QVXSetPhonebookRecordRequest.h"
#include "directory/QVXUpdateFavContactRequest.h"
#include "directory/QVXUploadPersonalAvatarRequest.h"
#include "support/FakeDirectorySite.h"
#include "support/PhonebookFixtures.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// The one record every request here is built around; its fields do not change what the reply rules
// accept.
QVXPhonebookRecordPtr record42()
{
    auto r = QVXPhonebookRecord::create();
    r->setRecordId(QStringLiteral("42"));
    r->setFirstName(QStringLiteral("Ann"));
    r->setLastName(QStringLiteral("Lee"));
    r->setPhoneNum(QStringLiteral("1042"));
    r->setRecordType(QStringLiteral("User"));
    return r;
}

using MakeRequest = std::function<std::shared_ptr<QVXNetworkRequest>()>;

struct SuccessCase {
    const char *body;
    bool editAccepts;     // set, add, delete and the picture upload: true or any non-zero number
    bool favoriteAccepts; // favourites: true or exactly 1
};

// Each body with the verdict of the edit requests and of favourites: 2 and -1 pass edits but not
// favourites, strings such as "1" or "true" pass neither, and a body that is no object fails both.
const SuccessCase kSuccessCases[] = {
    {R"({"success": true})", true, true},     {R"({"success": 1})", true, true},
    {R"({"success": 2})", true, false},       {R"({"success": -1})", true, false},
    {R"({"success": false})", false, false},  {R"({"success": 0})", false, false},
    {R"({"success": "1"})", false, false},    {R"({"success": "true"})", false, false},
    {R"({"success": null})", false, false},   {R"({"record": {"id": "7"}})", false, false},
    {R"([{"success": true}])", false, false}, {R"("success")", false, false},
};

} // namespace

TEST(DirectoryReplies, SuccessRulesOfEachRequest)
{
    const QString token = QStringLiteral("tok");
    const std::vector<std::pair<const char *, MakeRequest>> edits{
        {"set", [&] { return QVXNetworkTokenRequest::create<QVXSetPhonebookRecordRequest>(token, record42()); }},
        {"add", [&] { return QVXNetworkTokenRequest::create<QVXAddPhonebookRecordRequest>(token, record42()); }},
        {"delete", [&] { return QVXNetworkTokenRequest::create<QVXDeletePhonebookRecordRequest>(token, record42()); }},
        {"avatar upload",
         [&] { return QVXNetworkTokenRequest::create<QVXUploadPersonalAvatarRequest>(token, testPicture(), "201"); }},
    };
    for (const SuccessCase &c : kSuccessCases) {
        for (const auto &[name, make] : edits) {
            // Each request is made fresh for every body, so one reply never colours the next
            // verdict.
            EXPECT_EQ(make()->takeReplyForTesting(200, c.body), c.editAccepts) << name << ' ' << c.body;
        }
        // Favourites have their stricter rule, so they are checked apart from the edits.
        auto favorites = QVXNetworkTokenRequest::create<QVXUpdateFavContactRequest>(token, QList{record42()});
        EXPECT_EQ(favorites->takeReplyForTesting(200, c.body), c.favoriteAccepts) << "favourites " << c.body;
    }
    // A refused HTTP status fails whatever the body says.
    auto set = QVXNetworkTokenRequest::create<QVXSetPhonebookRecordRequest>(token, record42());
    // A 500 status fails the request even though the body says true.
    EXPECT_FALSE(set->takeReplyForTesting(500, R"({"success": true})"));
}

TEST(DirectoryReplies, AddedRecordComesFromTheReply)
{
    auto add = QVXNetworkTokenRequest::create<QVXAddPhonebookRecordRequest>(QStringLiteral("tok"), record42());
    ASSERT_TRUE(add->takeReplyForTesting(
        200, R"({"success": true, "record": {"id": "9001", "firstname": "Ann", "lastname": "Server"}})"));
    // The record is parsed from the reply's "record" object, with the server's id and names.
    ASSERT_TRUE(add->resultPhonebookRecord());
    EXPECT_EQ(add->resultPhonebookRecord()->recordId(), "9001");
    EXPECT_EQ(add->resultPhonebookRecord()->lastName(), "Server");
    // The result is a separate object from the record that was sent.
    EXPECT_NE(add->resultPhonebookRecord(), add->addRecord());

    // Without a "record" object the request still succeeds, with no record.
    for (const char *body : {R"({"success": true})", R"({"success": 1, "record": "9001"})",
                             R"({"success": true, "record": [{"id": "9001"}]})"}) {
        auto bare = QVXNetworkTokenRequest::create<QVXAddPhonebookRecordRequest>(QStringLiteral("tok"), record42());
        EXPECT_TRUE(bare->takeReplyForTesting(200, body)) << body;
        EXPECT_FALSE(bare->resultPhonebookRecord()) << body;
    }
}

TEST(DirectoryReplies, SearchPageAndTotal)
{
    // Fifty records with a string put in at index 3 and a number appended; neither non-object
    // entry becomes a record, so 50 remain in order.
    QJsonArray list = phonebookRecordsJson(50);
    list.insert(3, QStringLiteral("not a record"));
    list.append(QJsonValue(7));
    const QByteArray body =
        QJsonDocument(QJsonObject{{"success", true}, {"count", 120}, {"list", list}}).toJson(QJsonDocument::Compact);
    auto search = QVXNetworkTokenRequest::create<QVXSearchCorporatePhonebookRequest>(QStringLiteral("tok"),
                                                                                     QStringLiteral("ann"), 0, 50);
    ASSERT_TRUE(search->takeReplyForTesting(200, body));
    ASSERT_EQ(search->searchResults().size(), 50);
    // The total comes from "count", not from the length of the list.
    EXPECT_EQ(search->totalCount(), 120);
    EXPECT_EQ(search->searchResults().first()->recordId(), "1");
    EXPECT_EQ(search->searchResults().last()->recordId(), "50");

    struct Case {
        const char *body;
        bool accepted;
        qint64 total;
        qsizetype results;
    };
    // Only a non-object body is refused: "count" may be a string ("17" gives 17) or a fraction
    // (12.9 gives 12), and "success" false still counts as a reply.
    const Case cases[] = {
        {R"({"list": []})", true, 0, 0}, // no count: 0
        {R"({"count": "17", "list": [{"id": "1"}]})", true, 17, 1},
        {R"({"count": 12.9})", true, 12, 0},               // no list: no records
        {R"({"success": false, "count": 3})", true, 3, 0}, // any object is a reply
        {R"([{"id": "1"}])", false, 0, 0},
    };
    for (const Case &c : cases) {
        auto r = QVXNetworkTokenRequest::create<QVXSearchCorporatePhonebookRequest>(QStringLiteral("tok"),
                                                                                    QStringLiteral("x"), 0, 20);
        EXPECT_EQ(r->takeReplyForTesting(200, c.body), c.accepted) << c.body;
        EXPECT_EQ(r->totalCount(), c.total) << c.body;
        EXPECT_EQ(r->searchResults().size(), c.results) << c.body;
    }
}

TEST(DirectoryReplies, FavoriteDataKeepsItsShape)
{
    auto plain = record42();
    // Absent fields go out as JSON null, not as empty strings.
    auto quoted = QVXPhonebookRecord::createBlank(); // every field absent: nulls
    auto named = QVXPhonebookRecord::create();
    named->setRecordId(QStringLiteral("7"));
    named->setFirstName(QStringLiteral("Zoë \"Z\""));
    named->setLastName(QStringLiteral(""));
    EXPECT_EQ(QVXUpdateFavContactRequest::favoriteData({}), "[]");
    // Each entry keeps the key order bookid, type, group, displayData, with type always "local"
    // and group empty; quotes in names are escaped.
    EXPECT_EQ(
        QVXUpdateFavContactRequest::favoriteData({plain, quoted, named}),
        QStringLiteral(
            R"([{"bookid":"42","type":"local","group":"","displayData":{"firstname":"Ann","lastname":"Lee"}},)"
            R"({"bookid":null,"type":"local","group":"","displayData":{"firstname":null,"lastname":null}},)"
            R"({"bookid":"7","type":"local","group":"","displayData":{"firstname":"Zoë \"Z\"","lastname":""}}])"));
    // What goes out parses back as the entries it stands for.
    const QJsonDocument parsed = QJsonDocument::fromJson(QVXUpdateFavContactRequest::favoriteData({named}).toUtf8());
    EXPECT_EQ(parsed.array().at(0).toObject().value("displayData").toObject().value("firstname").toString(),
              QStringLiteral("Zoë \"Z\""));
}

TEST(DirectoryReplies, PictureTypesAreSniffed)
{
    // The type is read from the leading bytes, not from a name: PNG, JPEG and GIF signatures are
    // known.
    EXPECT_EQ(QVXUploadPersonalAvatarRequest::pictureMimeType(testPicture()), "image/png");
    // The length 7 is passed so the byte array holds exactly the four signature bytes and "abc".
    EXPECT_EQ(QVXUploadPersonalAvatarRequest::pictureMimeType(QByteArray("\xFF\xD8\xFF\xE0"
                                                                         "abc",
                                                                         7)),
              "image/jpeg");
    EXPECT_EQ(QVXUploadPersonalAvatarRequest::pictureMimeType("GIF89a...."), "image/gif");
    // Bytes with no known signature fall back to application/octet-stream.
    EXPECT_EQ(QVXUploadPersonalAvatarRequest::pictureMimeType("<html>nope</html>"), "application/octet-stream");
}
