// Fetching the phonebook from the fake platform server: the request, both reply forms, the merge into the
// cache, the notification, and every way a reply can fail without touching the cached phonebook.
#include "account/QVXUserProfile.h"
#include "directory/ChatContactView.h"
#include "directory/PhonebookArchive.h"
#include "directory/QVXGetPhonebookRequest.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/NotificationCenter.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "support/FakePlatformServer.h"
#include "helpers/PhonebookTestHelpers.h"
#include "support/PhonebookFixtures.h"
#include "support/TestKit.h"

#include <QFile>
#include <QJsonArray>

#include <gtest/gtest.h>

using namespace tarnel::test;
using namespace tarnel;

namespace {

// Each test gets its own fake server, and every fetched notification is counted with the object of
// the latest one kept, so a test can wait for a fetch to end whatever its outcome.
class PhonebookFetchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without a running server no request could reach it, and an assertion failure here keeps
        // the test body from running.
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
        // The observer is tied to the fixture's own context object and its lambda captures this,
        // so it lives exactly as long as the fixture's fields it writes.
        tarnel::NotificationCenter::defaultCenter().addObserver(QVXPhonebookRecordsFetchedNotification, &context,
                                                                [this](const tarnel::Notification &n) {
                                                                    ++fetchedPosts;
                                                                    lastObject = n.object;
                                                                });
    }
    void TearDown() override
    {
        // The shared agent was pointed at this test's server in SetUp and is reset here; events
        // still queued are then delivered while the counter and context still exist.
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }

    // The version picks the reply form the tests expect: 5.2 asks the v2 path with a hierarchy,
    // 5.1 the plain path. An empty token makes a fetch send nothing.
    std::shared_ptr<QVXUserProfile> profile(const QString &version = "5.2", const QString &token = "tok-123")
    {
        auto p = std::make_shared<QVXUserProfile>();
        p->setServer("pbx.example.com");
        p->setExtension("201");
        p->setServerVersion(version);
        p->setNetworkToken(token);
        return p;
    }

    // Runs one fetch and waits for its notification.
    void fetch(QVXPhonebookManager &m)
    {
        // Reading the count first lets one test call fetch repeatedly: it waits for one more post,
        // not for a fixed total, for up to 30000 ms.
        const int before = fetchedPosts;
        m.fetchRecordsFromServer();
        ASSERT_EVENTUALLY(fetchedPosts > before, true, 30000);
    }

    // The raw cache file, compared byte for byte to show that a reply left the file untouched.
    QByteArray cacheBytes(QVXPhonebookManager &m) { return fileBytes(m.path()); }

    FakePlatformServer server;
    QObject context;
    int fetchedPosts = 0;
    QVariant lastObject;
};

} // namespace

// With no cache the load returns true, meaning a fetch was started, and the v2 reply fills both
// the records and the group hierarchy.
TEST_F(PhonebookFetchTest, SignInWithoutCacheFetchesTheHierarchyForm)
{
    server.rest("GET", "v2/get/app/phonebook/",
                FakeResponse::json(phonebookV2Json(phonebookRecordsJson(40), phonebookHierarchyJson())));
    QVXPhonebookManager m(profile("5.2"));
    EXPECT_TRUE(m.loadRecordsAndFetchWhenEmpty());
    ASSERT_EVENTUALLY(fetchedPosts, 1, 30000);

    const RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/RESTful/index.php/v2/get/app/phonebook/?allfields=1");
    EXPECT_EQ(r.header("X-zelvo-App-Token"), "tok-123");
    EXPECT_EQ(r.header("X-zelvo-Mobile"), "1");
    // The notification's object is the manager that fetched.
    EXPECT_EQ(lastObject.value<QVXPhonebookManager *>(), &m);

    EXPECT_EQ(m.allLocalRecord().size(), 40);
    EXPECT_EQ(m.recordWithPhoneNumber(phonebookPhoneNumber(7))->firstName(), "Given7");
    // All (1) > Sales (2), Support (3) > Night shift ("4").
    const auto &mapping = m.groupHierarchyMapping();
    // Four groups, one of them given with its identifier as text, still keyed by number in the
    // mapping.
    ASSERT_EQ(mapping.size(), 4);
    EXPECT_EQ(mapping.value(1)->name(), "All");
    EXPECT_EQ(mapping.value(1)->subgroups()->size(), 2);
    EXPECT_EQ(mapping.value(4)->name(), "Night shift");
    // A group without children has no subgroup list at all, rather than an empty one.
    EXPECT_FALSE(mapping.value(2)->subgroups().has_value());
    // Records of groups 1 to 4 (i % 4 + 1) sit in their groups; none are left at the root.
    EXPECT_EQ(mapping.value(2)->records()->size(), 10);
    EXPECT_TRUE(m.allLocalRecordsWithGroup()->records()->isEmpty());

    // Both files are there for the next sign-in (once the background write of the records is done), which
    // does not fetch.
    m.waitForSavedRecords();
    // This manager reads the files the first one wrote; with local records present the load
    // returns false and starts no fetch.
    QVXPhonebookManager next(profile("5.2"));
    EXPECT_FALSE(next.loadRecordsAndFetchWhenEmpty());
    EXPECT_EQ(next.allLocalRecord().size(), 40);
    EXPECT_EQ(next.groupHierarchyMapping().size(), 4);
    // Checks for 50 ms that the count stays at the first sign-in's single request.
    tarnel::test::nothingHappensFor(50, "No fetch follows for a full store",
                                    [&] { return server.requestCount() == 1; });
    EXPECT_EQ(server.requestCount(), 1);
}

// The plain reply is just the record array, so no hierarchy exists and every record stays at the
// root.
TEST_F(PhonebookFetchTest, OlderServersGetThePlainForm)
{
    server.rest("GET", "get/app/phonebook/", FakeResponse::json(phonebookRecordsJson(5)));
    QVXPhonebookManager m(profile("5.1"));
    fetch(m);
    EXPECT_EQ(server.lastRequest().target, "/RESTful/index.php/get/app/phonebook/?allfields=1");
    EXPECT_EQ(m.allLocalRecord().size(), 5);
    EXPECT_TRUE(m.groupHierarchyMapping().isEmpty());
    EXPECT_EQ(m.allLocalRecordsWithGroup()->records()->size(), 5) << "the root holds every local record";
}

// The hierarchy may be one group object or an array of them; array items that are not objects are
// skipped, and a value that is neither, or is absent, yields no top-level group.
TEST_F(PhonebookFetchTest, HierarchyAsOneObjectOrAsAList)
{
    const QJsonObject sales{{"name", "Sales"}, {"id", "2"}};
    const QJsonObject all{{"name", "All"}, {"id", 1}, {"included", QJsonArray{sales}}};
    struct Case {
        QJsonValue hierarchy;
        int topLevel;
    };
    // An object gives one top group; the array of All, Other and a string gives two; a string or
    // an undefined value gives none.
    const Case cases[] = {
        {all, 1},
        {QJsonArray{all, QJsonObject{{"name", "Other"}, {"id", 9}}, "not a group"}, 2},
        {QJsonValue("neither"), 0},
        {QJsonValue(QJsonValue::Undefined), 0},
    };
    for (const Case &c : cases) {
        server.rest("GET", "v2/get/app/phonebook/",
                    FakeResponse::json(phonebookV2Json(phonebookRecordsJson(3), c.hierarchy)));
        QVXPhonebookManager m(profile());
        fetch(m);
        EXPECT_EQ(m.allLocalRecordsWithGroup()->subgroups()->size(), c.topLevel);
        if (c.topLevel > 0) {
            // All is the first top group in both the object and the array case, and both its
            // identifier and its child's ("2" as text) are read as numbers.
            const QVXPhonebookGroupPtr top = m.allLocalRecordsWithGroup()->subgroups()->first();
            EXPECT_EQ(top->name(), "All");
            EXPECT_EQ(top->groupId(), 1);
            ASSERT_EQ(top->subgroups()->size(), 1);
            EXPECT_EQ(top->subgroups()->first()->name(), "Sales");
            EXPECT_EQ(top->subgroups()->first()->groupId(), 2);
            EXPECT_FALSE(top->subgroups()->first()->subgroups().has_value());
        }
        // Clearing also removes the groups file, so the next case starts from an empty cache.
        m.clearAllRecords();
    }
}

// One cache is built, then each failing reply is checked to leave the records, the cache file and
// the stored hierarchy unchanged while the notification still arrives.
TEST_F(PhonebookFetchTest, FailedOrMalformedRepliesKeepTheCachedPhonebook)
{
    // The cache: three server records, a linked server's record and a chat-only record.
    QVXPhonebookRecordPtr kept;
    {
        server.rest("GET", "v2/get/app/phonebook/",
                    FakeResponse::json(phonebookV2Json(phonebookRecordsJson(3), phonebookHierarchyJson())));
        QVXPhonebookManager m(profile());
        fetch(m);
        auto linked = QVXPhonebookRecord::create();
        linked->setImUser("remote");
        linked->setInServerName("site-b");
        // Saving here gives the cache the three fetched records plus the linked one; this manager
        // goes out of scope before the loop reads the file.
        m.addRecord(linked, true);
    }

    // HTTP errors, success false even with an empty list, a list that is null or not an array, a
    // body that is not an object, broken or empty JSON, a body cut off after 300 bytes, and a
    // dropped connection.
    const FakeResponse failures[] = {
        FakeResponse::status(500, R"({"success":false})"),
        FakeResponse::status(401),
        FakeResponse::status(404),
        FakeResponse::json(QJsonObject{{"success", false}, {"message", "maintenance"}}),
        FakeResponse::json(QJsonObject{{"success", false}, {"list", QJsonArray()}}),
        FakeResponse::json(QJsonObject{{"list", QJsonValue::Null}, {"hierarchy", phonebookHierarchyJson()}}),
        FakeResponse::json(QJsonObject{{"list", QJsonObject{{"id", "1"}}}}),
        FakeResponse::json(QJsonValue("text")),
        FakeResponse::jsonText(R"({"list":[{"id":"1")"),
        FakeResponse::jsonText(""),
        FakeResponse::json(phonebookV2Json(phonebookRecordsJson(200), {})).cutOffAfter(300),
        FakeResponse::dropConnection(),
    };
    int n = 0;
    for (const FakeResponse &failure : failures) {
        // The case number shows which failure broke an expectation.
        SCOPED_TRACE(n++);
        server.rest("GET", "v2/get/app/phonebook/", failure);
        QVXPhonebookManager m(profile());
        m.loadRecords();
        const QByteArray before = cacheBytes(m);
        // The record pointers are kept so the check after the fetch compares object identity and
        // order, not only content.
        const QList<QVXPhonebookRecordPtr> records = m.internalRecords();
        ASSERT_EQ(records.size(), 4);
        fetch(m);
        EXPECT_EQ(m.internalRecords(), records);
        EXPECT_EQ(cacheBytes(m), before);
        EXPECT_EQ(m.groupHierarchyMapping().size(), 4) << "the stored hierarchy stays too";
        // A fresh manager reading the files shows the hierarchy file survived too, not only the
        // copy in memory.
        QVXPhonebookManager reader(profile());
        reader.loadRecords();
        EXPECT_EQ(reader.groupHierarchyMapping().size(), 4);
    }
}

// A successful reply with an empty list removes the server's own records but keeps the linked
// record and the chat-only record made for an SMS contact.
TEST_F(PhonebookFetchTest, AnExplicitEmptyListEmptiesTheServerRecordsOnly)
{
    server.rest("GET", "v2/get/app/phonebook/", FakeResponse::json(phonebookV2Json(phonebookRecordsJson(3), {})));
    QVXPhonebookManager m(profile());
    fetch(m);
    auto linked = QVXPhonebookRecord::create();
    linked->setImUser("remote");
    linked->setInServerName("site-b");
    // Not saved here; the cache read at the end is the one the second fetch writes.
    m.addRecord(linked, false);
    // An SMS contact the phonebook lacks gets a chat-only record, appended after the linked one.
    auto imOnly = m.recordForContact(tarnel::ChatContactValue("sms_15550100"));

    // The server's own word that its phonebook is empty now.
    server.rest("GET", "v2/get/app/phonebook/", FakeResponse::json(phonebookV2Json(QJsonArray(), {})));
    fetch(m);
    EXPECT_TRUE(m.allLocalRecord().isEmpty());
    EXPECT_EQ(m.internalRecords(), QList<QVXPhonebookRecordPtr>({linked, imOnly}));
    m.waitForSavedRecords();
    QVXPhonebookManager reader(profile());
    reader.loadRecords();
    EXPECT_EQ(reader.recordCount(), 2);
}

// Fetching ids 2, 3 and 4 over ids 1 to 3 updates 2 and 3 as the same objects, appends 4, and
// drops 1 together with its phone-number entry.
TEST_F(PhonebookFetchTest, RefetchMergesInPlace)
{
    server.rest("GET", "v2/get/app/phonebook/", FakeResponse::json(phonebookV2Json(phonebookRecordsJson(3), {})));
    QVXPhonebookManager m(profile());
    fetch(m);
    const QVXPhonebookRecordPtr two = m.recordWithId("2");
    const QVXPhonebookRecordPtr three = m.recordWithId("3");

    QJsonArray next = phonebookRecordsJson(3, 2); // 2, 3, 4
    QJsonObject renamed = next.at(0).toObject();
    renamed.insert("firstname", "Renamed");
    next.replace(0, renamed);
    server.rest("GET", "v2/get/app/phonebook/", FakeResponse::json(phonebookV2Json(next, {})));
    fetch(m);
    EXPECT_EQ(recordIds(m.internalRecords()), QStringList({"2", "3", "4"}));
    EXPECT_EQ(m.recordWithId("2"), two);
    EXPECT_EQ(m.recordWithId("3"), three);
    EXPECT_EQ(two->firstName(), "Renamed");
    EXPECT_EQ(m.recordWithId("1"), nullptr);
    EXPECT_EQ(m.recordWithPhoneNumber(phonebookPhoneNumber(1)), nullptr);
}

// With an empty token no request goes out, yet fetch returns because the notification is still
// posted.
TEST_F(PhonebookFetchTest, WithoutATokenNothingIsSentButWaitersHearOfIt)
{
    QVXPhonebookManager m(profile("5.2", QString()));
    fetch(m);
    EXPECT_EQ(server.requestCount(), 0);
}

// The reply is held back 200 ms, and the manager is destroyed after the request reached the server
// but before the reply.
TEST_F(PhonebookFetchTest, ManagerGoneBeforeTheReply)
{
    server.rest("GET", "v2/get/app/phonebook/",
                FakeResponse::json(phonebookV2Json(phonebookRecordsJson(3), {})).withDelay(200));
    auto m = std::make_unique<QVXPhonebookManager>(profile());
    m->fetchRecordsFromServer();
    ASSERT_TRUE(server.waitForRequests(1));
    m.reset();
    // 400 ms outlasts the delay, so a late reply would have had time to post.
    tarnel::test::nothingHappensFor(400, "The dropped manager's fetch stores and announces nothing later",
                                    [&] { return fetchedPosts == 0; });
    EXPECT_EQ(fetchedPosts, 0);
    QVXPhonebookManager reader(profile());
    reader.loadRecords();
    // The dropped fetch wrote nothing to the cache either.
    EXPECT_EQ(reader.recordCount(), 0);
}

// 20000 records with the hierarchy: all arrive, the last is found by its number, and the
// background save writes every one.
TEST_F(PhonebookFetchTest, LargePhonebook)
{
    server.rest("GET", "v2/get/app/phonebook/",
                FakeResponse::json(phonebookV2Json(phonebookRecordsJson(20000), phonebookHierarchyJson())));
    QVXPhonebookManager m(profile());
    fetch(m);
    ASSERT_EQ(m.allLocalRecord().size(), 20000);
    EXPECT_EQ(m.recordWithPhoneNumber(phonebookPhoneNumber(19999))->recordId(), "19999");
    m.waitForSavedRecords();
    QVXPhonebookManager reader(profile());
    reader.loadRecords();
    EXPECT_EQ(reader.recordCount(), 20000);
}
