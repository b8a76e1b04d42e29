// The directory's REST requests against the fake platform site: record edits, the corporate search, the
// favourites kept per account and their upload, and the upload of the user's own picture.
#include "account/QVXUserProfile.h"
#include "directory/QVXAddPhonebookRecordRequest.h"
#include "directory/QVXDeletePhonebookRecordRequest.h"
#include "directory/QVXPhonebookManager.h"
#include "directory/QVXSearchCorporatePhonebookRequest.h"
#include "directory/QVXSetPhonebookRecordRequest.h"
#include "directory/QVXUploadPersonalAvatarRequest.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "support/FakeDirectorySite.h"
#include "support/FakePlatformServer.h"
#include "support/PhonebookFixtures.h"
#include "support/RecordingRequestDelegate.h"
#include "support/TestKit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// A personal record whose number is "10" followed by the id and whose group is 3, so the request
// bodies can be checked field by field.
QVXPhonebookRecordPtr personal(const QString &id, const QString &first, const QString &last)
{
    auto r = QVXPhonebookRecord::create();
    r->setRecordId(id);
    r->setFirstName(first);
    r->setLastName(last);
    r->setPhoneNum(QStringLiteral("10") + id);
    r->setRecordType(QStringLiteral("User"));
    r->setGroupId(3);
    return r;
}

class DirectoryRequestsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
        // The fake directory site serves the record, search, favourites and picture routes from
        // the shared site state.
        installDirectorySite(server, site);
    }
    void TearDown() override
    {
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }

    // Counts outcomes before starting, then waits for one more; a refused request makes the result
    // false, which the expected failures below rely on.
    template<typename T> testing::AssertionResult run(const std::shared_ptr<T> &request)
    {
        const int before = int(delegate.outcomes.size());
        request->setDelegate(&delegate);
        request->start();
        return delegate.waitForSuccess(before + 1);
    }

    // Favourites are stored per server and extension; the token "tok-fav" differs from "tok" so
    // the upload can be shown to use the profile's token.
    std::shared_ptr<QVXUserProfile> profile(const QString &server = "pbx1", const QString &ext = "201")
    {
        auto p = std::make_shared<QVXUserProfile>();
        p->setServer(server);
        p->setExtension(ext);
        p->setNetworkToken("tok-fav");
        return p;
    }

    FakePlatformServer server;
    std::shared_ptr<FakeDirectorySite> site = std::make_shared<FakeDirectorySite>();
    RecordingRequestDelegate delegate;
};

} // namespace

TEST_F(DirectoryRequestsTest, RecordEditsGoToTheirPathsWithTheRecordBody)
{
    // Seeds record 42 with an old first name so the edit can be seen on the site.
    site->setRecords(QJsonArray{QJsonObject{{"id", "42"}, {"firstname", "Old"}}});
    auto record = personal("42", "Ann", "Lee");

    ASSERT_TRUE(run(QVXNetworkTokenRequest::create<QVXSetPhonebookRecordRequest>("tok", record)));
    RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/RESTful/index.php/put/app/phonebook/42");
    EXPECT_EQ(r.header("X-zelvo-App-Token"), "tok");
    EXPECT_EQ(r.parameter("firstname"), "Ann");
    EXPECT_EQ(r.parameter("lastname"), "Lee");
    EXPECT_EQ(r.parameter("phone_number"), "1042");
    EXPECT_EQ(r.parameter("recordType"), "User");
    // The group id 3 goes out as the string "3".
    EXPECT_EQ(r.parameter("group"), "3");
    EXPECT_EQ(r.parameter("id"), "42");
    EXPECT_EQ(site->record("42").value("firstname").toString(), "Ann");

    ASSERT_TRUE(run(QVXNetworkTokenRequest::create<QVXDeletePhonebookRecordRequest>("tok", record)));
    r = server.lastRequest();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/RESTful/index.php/delete/app/phonebook/42");
    EXPECT_EQ(r.parameter("firstname"), "Ann");
    EXPECT_TRUE(site->records().isEmpty());

    // The server refusing (the record is gone now) fails the request; the sender still has its record.
    auto again = QVXNetworkTokenRequest::create<QVXDeletePhonebookRecordRequest>("tok", record);
    // The record was deleted above, so the site refuses the second delete.
    EXPECT_FALSE(run(again));
    EXPECT_EQ(again->record(), record);

    // An identifier is one path segment, whatever it holds.
    auto odd = personal("a/b?c", "X", "Y");
    // Slash and question mark are percent-encoded, so the id stays one path segment and adds no
    // query.
    ASSERT_FALSE(run(QVXNetworkTokenRequest::create<QVXSetPhonebookRecordRequest>("tok", odd)));
    EXPECT_EQ(server.lastRequest().path, "/RESTful/index.php/put/app/phonebook/a%2Fb%3Fc");
}

TEST_F(DirectoryRequestsTest, AddGivesTheServersRecord)
{
    // The site hands out 777 as the next id, so the result can be told apart from the sent record,
    // which has none.
    site->setNextRecordId(777);
    auto sent = personal("", "New", "Person");
    auto add = QVXNetworkTokenRequest::create<QVXAddPhonebookRecordRequest>("tok", sent);
    ASSERT_TRUE(run(add));
    EXPECT_EQ(server.lastRequest().method, "POST");
    EXPECT_EQ(server.lastRequest().path, "/RESTful/index.php/post/app/phonebook/");
    EXPECT_EQ(server.lastRequest().parameter("firstname"), "New");
    ASSERT_TRUE(add->resultPhonebookRecord());
    EXPECT_EQ(add->resultPhonebookRecord()->recordId(), "777");
    EXPECT_EQ(add->resultPhonebookRecord()->firstName(), "New");
    EXPECT_TRUE(sent->recordId().isEmpty());

    // A success without "record" yields none.
    server.rest("POST", "post/app/phonebook/", FakeResponse::json(QJsonObject{{"success", true}}));
    auto bare = QVXNetworkTokenRequest::create<QVXAddPhonebookRecordRequest>("tok", sent);
    ASSERT_TRUE(run(bare));
    EXPECT_FALSE(bare->resultPhonebookRecord());

    server.rest("POST", "post/app/phonebook/", FakeResponse::json(QJsonObject{{"success", false}}));
    EXPECT_FALSE(run(QVXNetworkTokenRequest::create<QVXAddPhonebookRecordRequest>("tok", sent)));
}

TEST_F(DirectoryRequestsTest, CorporateSearchPages)
{
    // Only the first 120 of 130 records have an "Ann" first name, so "ann" matches 120 while the
    // empty keyword matches all 130.
    QJsonArray directory;
    for (int i = 1; i <= 130; ++i) {
        QJsonObject r = phonebookRecordJson(i);
        if (i <= 120)
            r.insert("firstname", QStringLiteral("Ann%1").arg(i));
        directory.append(r);
    }
    site->setCorporateDirectory(directory);

    auto first = QVXNetworkTokenRequest::create<QVXSearchCorporatePhonebookRequest>("tok", "ann", 0, 50);
    ASSERT_TRUE(run(first));
    const RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/RESTful/index.php/get/phonebook/corporatephonebook/view/list");
    const QList<QPair<QString, QString>> query{{"limit", "50"}, {"query", "ann"}, {"start", "0"}};
    // The recorded query holds exactly these three pairs, in this order.
    EXPECT_EQ(r.query, query);
    EXPECT_EQ(first->searchResults().size(), 50);
    EXPECT_EQ(first->totalCount(), 120);

    auto last = QVXNetworkTokenRequest::create<QVXSearchCorporatePhonebookRequest>("tok", "ann", 100, 50);
    ASSERT_TRUE(run(last));
    // Start 100 with limit 50 leaves only records 101 to 120.
    EXPECT_EQ(last->searchResults().size(), 20);
    EXPECT_EQ(last->searchResults().first()->firstName(), "Ann101");

    // An empty keyword still goes out, and lists everyone.
    auto everyone = QVXNetworkTokenRequest::create<QVXSearchCorporatePhonebookRequest>("tok", QString(), 0, 20);
    ASSERT_TRUE(run(everyone));
    EXPECT_TRUE(server.lastRequest().hasParameter("query"));
    EXPECT_EQ(everyone->totalCount(), 130);
}

TEST_F(DirectoryRequestsTest, FavouritesAreKeptPerAccountAndUploaded)
{
    QVXPhonebookManager m(profile("pbx1", "201"));
    m.loadRecords();
    m.addRecord(personal("42", "Ann", "Lee"), false);
    m.addRecord(personal("43", "Bob", "Ray"), false);
    auto linked = personal("44", "Linked", "Site");
    linked->setInServerName("site-b");
    m.addRecord(linked, false);

    m.addContactIdToLocalFav("42");
    // The stored key joins the server and the extension, so each account keeps its own list.
    EXPECT_EQ(StandardDefaults().stringArray("com.corvanta.key.favorite.contact:pbx1.201"), QStringList{"42"});
    m.addContactIdToLocalFav("44"); // not a local record: never sent
    m.addContactIdToLocalFav("43");

    std::vector<bool> results;
    m.uploadFavContactIdsWithCompletion([&](bool ok) { results.push_back(ok); });
    ASSERT_EVENTUALLY(results.size(), 1);
    EXPECT_TRUE(results.at(0));
    const RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.method, "POST");
    // The upload goes to the favourites route with the profile's token, not with the record
    // requests' token.
    EXPECT_EQ(r.path, "/RESTful/index.php/put/ziduzazadarodizi/ziduzazadarodizi/favoritebuddies");
    EXPECT_EQ(r.header("X-zelvo-App-Token"), "tok-fav");
    EXPECT_EQ(site->favoriteData(),
              R"([{"bookid":"42","type":"local","group":"","displayData":{"firstname":"Ann","lastname":"Lee"}},)"
              R"({"bookid":"43","type":"local","group":"","displayData":{"firstname":"Bob","lastname":"Ray"}}])");
    EXPECT_EQ(site->groupData(), "[]");

    // A favourite whose record went is not sent, but stays stored.
    m.removeRecord(m.recordWithId("42"), false);
    m.uploadFavContactIdsWithCompletion([&](bool ok) { results.push_back(ok); });
    ASSERT_EVENTUALLY(results.size(), 2);
    EXPECT_EQ(site->favoriteData(),
              R"([{"bookid":"43","type":"local","group":"","displayData":{"firstname":"Bob","lastname":"Ray"}}])");
    EXPECT_TRUE(m.localFavContactIds().contains("42"));

    // Another extension on the same server has favourites of its own; the first account's come back.
    QVXPhonebookManager other(profile("pbx1", "202"));
    other.loadRecords();
    EXPECT_TRUE(other.localFavContactIds().isEmpty());
    other.uploadFavContactIdsWithCompletion([&](bool ok) { results.push_back(ok); });
    ASSERT_EVENTUALLY(results.size(), 3);
    EXPECT_EQ(site->favoriteData(), "[]");
    EXPECT_EQ(site->groupData(), "[]");

    QVXPhonebookManager again(profile("pbx1", "201"));
    again.loadRecords();
    // The 201 account gets back all three stored ids, 44 included, though 44 was never sent.
    EXPECT_EQ(again.localFavContactIds(), (QSet<QString>{"42", "43", "44"}));
    again.removeContactIdFromFav("44");
    const QStringList stored = StandardDefaults().stringArray("com.corvanta.key.favorite.contact:pbx1.201");
    EXPECT_EQ(QSet<QString>(stored.begin(), stored.end()), (QSet<QString>{"42", "43"}));
}

TEST_F(DirectoryRequestsTest, FavouritesUploadOutcomes)
{
    QVXPhonebookManager m(profile());
    m.loadRecords();
    std::vector<std::pair<char, bool>> calls;

    // "success" false fails the upload.
    server.rest("POST", "put/ziduzazadarodizi/ziduzazadarodizi/favoritebuddies",
                FakeResponse::json(QJsonObject{{"success", false}}));
    m.uploadFavContactIdsWithCompletion([&](bool ok) { calls.push_back({'a', ok}); });
    ASSERT_EVENTUALLY(calls.size(), 1);
    EXPECT_EQ(calls.back(), std::make_pair('a', false));

    // An array body fails the upload even with status 200.
    server.rest("POST", "put/ziduzazadarodizi/ziduzazadarodizi/favoritebuddies", FakeResponse::jsonText("[1]"));
    m.uploadFavContactIdsWithCompletion([&](bool ok) { calls.push_back({'b', ok}); });
    ASSERT_EVENTUALLY(calls.size(), 2);
    EXPECT_EQ(calls.back(), std::make_pair('b', false));

    // One slot: the first answer calls the second completion; the second answer finds the slot empty.
    server.rest("POST", "put/ziduzazadarodizi/ziduzazadarodizi/favoritebuddies",
                FakeResponse::json(QJsonObject{{"success", true}}));
    m.uploadFavContactIdsWithCompletion([&](bool ok) { calls.push_back({'c', ok}); });
    m.uploadFavContactIdsWithCompletion([&](bool ok) { calls.push_back({'d', ok}); });
    // Four requests so far: the failed pair and the two back-to-back uploads.
    ASSERT_TRUE(server.waitForRequests(4));
    ASSERT_EVENTUALLY(calls.size(), 3u);
    tarnel::test::nothingHappensFor(200, "The second answer finds the slot empty: no fourth call follows",
                                    [&] { return calls.size() == 3u && calls.back() == std::make_pair('d', true); });
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls.back(), std::make_pair('d', true));

    // Without a token nothing is sent, and the completion hears it failed.
    auto noToken = profile("pbx1", "203");
    noToken->setNetworkToken(QString());
    QVXPhonebookManager signedOut(noToken);
    signedOut.uploadFavContactIdsWithCompletion([&](bool ok) { calls.push_back({'e', ok}); });
    ASSERT_EVENTUALLY(calls.size(), 4);
    EXPECT_EQ(calls.back(), std::make_pair('e', false));
    EXPECT_EQ(server.requestCount(), 4);
}

TEST_F(DirectoryRequestsTest, OwnPictureUploadsAsOneFilePartOfItsType)
{
    // A generated PNG whose bytes must reach the site unchanged.
    const QByteArray png = testPicture(24, 5);
    ASSERT_TRUE(run(QVXNetworkTokenRequest::create<QVXUploadPersonalAvatarRequest>("tok", png, "201")));
    RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/RESTful/index.php/put/im/user/201/avatar");
    ASSERT_EQ(r.parts.size(), 1);
    // The single part uses "change_avatar" as both field name and file name, with the sniffed
    // type.
    EXPECT_EQ(r.parts.at(0).name, "change_avatar");
    EXPECT_EQ(r.parts.at(0).fileName, "change_avatar");
    EXPECT_EQ(r.parts.at(0).contentType, "image/png");
    EXPECT_EQ(r.parts.at(0).data, png);
    // The site stored the bytes under the user with extension 201.
    EXPECT_EQ(site->avatar("user", "201")->bytes, png);

    // A JPEG signature followed by filler, enough for the type to be sniffed as image/jpeg.
    const QByteArray jpeg = QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(100, 'j');
    ASSERT_TRUE(run(QVXNetworkTokenRequest::create<QVXUploadPersonalAvatarRequest>("tok", jpeg, "201")));
    r = server.lastRequest();
    ASSERT_EQ(r.parts.size(), 1);
    EXPECT_EQ(r.parts.at(0).contentType, "image/jpeg");
    EXPECT_EQ(r.parts.at(0).data, jpeg);

    // The wildcard route answers any extension's picture upload with "success" false.
    server.rest("POST", "put/im/user/*/avatar", FakeResponse::json(QJsonObject{{"success", false}}));
    EXPECT_FALSE(run(QVXNetworkTokenRequest::create<QVXUploadPersonalAvatarRequest>("tok", png, "201")));
}
