// The corporate directory list against the fake platform site: pages of 20 with the "show more" row, failed
// pages, late replies to an earlier keyword, and the item model's consistency throughout.
#include "directory/QVKCorporateContacts.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "support/ModelChecks.h"
#include "support/FakePlatformServer.h"
#include "support/TestKit.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// A corporate directory that holds `matches` records for every keyword: record i of keyword K has the first
// name K and the last name i (and a direct number when i is even). Chosen keywords answer late or fail.
struct CorporateDirectory {
    // Both answer() and the test bodies take this lock before touching the fields below, so a test
    // can change what the directory says while the list is still asking it.
    mutable QMutex mutex;
    // Total records per keyword; with pages of 20 the default 45 splits into starts 0, 20 and 40,
    // and the last page holds records 40 to 44.
    int matches = 45;
    // A keyword in this set, or a start in the next one, gets a 403 reply whose body says
    // "success" false, whatever the range asked for.
    QSet<QString> failingKeywords;
    QSet<int> failingStarts;
    // Replies to this keyword arrive 400 ms late, so a later search can overtake them.
    QString slowKeyword;

    FakeResponse answer(const RecordedRequest &r)
    {
        QMutexLocker lock(&mutex);
        const QString keyword = r.parameter("query");
        const int start = r.parameter("start").toInt();
        const int limit = r.parameter("limit").toInt();
        // Failure is decided before any record is built, so a failing page never carries a partial
        // list.
        if (failingKeywords.contains(keyword) || failingStarts.contains(start))
            return FakeResponse::json(QJsonObject{{"success", false}}, 403);
        QJsonArray list;
        // The end is clamped to matches: start 40 with limit 20 runs i from 40 to 44, five
        // records, and a start at or past matches gives an empty list.
        for (int i = start; i < std::min(start + limit, matches); ++i) {
            QJsonObject record{{"id", QStringLiteral("%1-%2").arg(keyword).arg(i)},
                               {"firstname", keyword},
                               {"lastname", QString::number(i)}};
            // Only even records carry a number, 7000 plus i, so record 0 has "7000" and record 1
            // has none; the picker-mode checks rely on both.
            if (i % 2 == 0)
                record.insert("phone_number", QString::number(7000 + i));
            list.append(record);
        }
        // "count" is always the full total, not the page length, which is what lets the list tell
        // whether a further page exists.
        FakeResponse response = FakeResponse::json(QJsonObject{{"success", true}, {"list", list}, {"count", matches}});
        // The delay is added only here, after the failure return, so a failing keyword is never
        // also slow.
        if (keyword == slowKeyword)
            response.withDelay(400);
        return response;
    }
};

class CorporateContactsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Asserting here stops the test before any request when the fake site cannot start.
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
        server.rest("GET", "get/phonebook/corporatephonebook/view/list",
                    [this](const RecordedRequest &r) { return directory.answer(r); });
    }
    void TearDown() override
    {
        // The shared network agent is pointed at this test's server in SetUp, so it is reset
        // before that server goes away, and queued events are then run out.
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }

    // Runs a search or page and waits for its completion.
    testing::AssertionResult searchAndWait(const QString &keyword)
    {
        // The count is taken before the call so the wait passes only on a completion of this call,
        // not on one already counted.
        const int before = completions;
        corporate.search(keyword, [this] { ++completions; });
        return waitFor(
            "the completion count", [&] { return completions; }, testing::Gt(before));
    }
    testing::AssertionResult nextPageAndWait()
    {
        const int before = completions;
        corporate.loadNextPage([this] { ++completions; });
        return waitFor(
            "the completion count", [&] { return completions; }, testing::Gt(before));
    }
    void setMatches(int n)
    {
        QMutexLocker lock(&directory.mutex);
        directory.matches = n;
    }

    QStringList lastNamesShown() const
    {
        QStringList out;
        for (const auto &r : corporate.searchResults())
            out << r->lastName();
        return out;
    }
    // The show-more row, when present, is always the last top-level row and is told apart by its
    // ItemKindRole value rather than by its text.
    bool showMoreRowShown() const
    {
        const int n = corporate.rowCount();
        return n > 0
            && corporate.index(n - 1, 0).data(ContactOutlineModel::ItemKindRole).toInt()
            == ContactOutlineModel::ShowMoreItem;
    }

    FakePlatformServer server;
    CorporateDirectory directory;
    // A non-empty token lets requests go out; the signed-out list built with an empty token sends
    // nothing.
    QVKCorporateContacts corporate{"tok"};
    // Watches the model from construction on; problems() returns every consistency breach seen, so
    // an empty list at the end covers all changes in the test.
    ModelChecks checks{&corporate};
    int completions = 0;
};

// Inclusive on both ends: numbersFrom(0, 19) gives the 20 strings "0" to "19", matching the last
// names the fake directory hands out.
QStringList numbersFrom(int first, int last)
{
    QStringList out;
    for (int i = first; i <= last; ++i)
        out << QString::number(i);
    return out;
}

} // namespace

TEST_F(CorporateContactsTest, FortyFiveMatchesComeInPagesOfTwenty)
{
    ASSERT_TRUE(searchAndWait("ann"));
    RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.path, "/RESTful/index.php/get/phonebook/corporatephonebook/view/list");
    EXPECT_EQ(r.parameter("start"), "0");
    EXPECT_EQ(r.parameter("limit"), "20");
    EXPECT_EQ(r.parameter("query"), "ann");
    EXPECT_EQ(corporate.searchResults().size(), 20);
    // Twenty records plus the show-more row.
    EXPECT_EQ(corporate.rowCount(), 21);
    EXPECT_TRUE(corporate.hasMoreResults());
    ASSERT_TRUE(showMoreRowShown());
    const QModelIndex more = corporate.index(20, 0);
    EXPECT_EQ(more.data().toString(), "show more contacts");
    EXPECT_EQ(QVKCorporateContacts::showMoreItem(), "show more contacts");
    // The show-more row cannot be selected and never expands, even though it sits among records.
    EXPECT_FALSE(corporate.flags(more) & Qt::ItemIsSelectable);
    EXPECT_FALSE(corporate.hasChildren(more));
    EXPECT_EQ(corporate.recordAt(corporate.index(0, 0))->lastName(), "0");
    EXPECT_EQ(corporate.index(0, 0).data().toString(), corporate.searchResults().at(0)->displayName());

    ASSERT_TRUE(nextPageAndWait());
    EXPECT_EQ(server.lastRequest().parameter("start"), "20");
    EXPECT_EQ(corporate.currentPage(), 1);
    // Two pages of 20 plus the show-more row.
    EXPECT_EQ(corporate.rowCount(), 41);
    EXPECT_TRUE(showMoreRowShown());

    ASSERT_TRUE(nextPageAndWait());
    EXPECT_EQ(server.lastRequest().parameter("start"), "40");
    // 45 rows and no show-more row: the records shown now equal the reported count.
    EXPECT_EQ(corporate.rowCount(), 45);
    EXPECT_FALSE(corporate.hasMoreResults());
    EXPECT_FALSE(showMoreRowShown());
    EXPECT_EQ(lastNamesShown(), numbersFrom(0, 44));

    // Picker mode: records expand into their number rows; the show-more row never does.
    corporate.setShouldExpandPhoneNumber(true);
    // Record 0 has one number child; record 1 has an odd index and so no number, and it reports
    // children yet has zero child rows.
    EXPECT_EQ(corporate.rowCount(corporate.index(0, 0)), 1);
    EXPECT_TRUE(corporate.hasChildren(corporate.index(1, 0)));
    EXPECT_EQ(corporate.rowCount(corporate.index(1, 0)), 0);
    EXPECT_EQ(corporate.index(0, 0, corporate.index(0, 0)).data(ContactOutlineModel::NumberRole).toString(), "7000");
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST_F(CorporateContactsTest, ExactlyTwentyMatchesHaveNoShowMoreRow)
{
    // The count equals one page exactly, so nothing remains and no show-more row is added.
    setMatches(20);
    ASSERT_TRUE(searchAndWait("ann"));
    EXPECT_EQ(corporate.rowCount(), 20);
    EXPECT_FALSE(corporate.hasMoreResults());
    EXPECT_FALSE(showMoreRowShown());
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST_F(CorporateContactsTest, NewSearchStartsFromTheFirstPage)
{
    ASSERT_TRUE(searchAndWait("ann"));
    ASSERT_TRUE(nextPageAndWait());
    ASSERT_EQ(corporate.rowCount(), 41);

    ASSERT_TRUE(searchAndWait("bob"));
    // A new keyword starts again at 0 and replaces the earlier 40 rows instead of adding to them.
    EXPECT_EQ(server.lastRequest().parameter("start"), "0");
    EXPECT_EQ(server.lastRequest().parameter("query"), "bob");
    EXPECT_EQ(corporate.currentKeyword(), "bob");
    EXPECT_EQ(corporate.currentPage(), 0);
    EXPECT_EQ(corporate.searchResults().size(), 20);
    for (const auto &r : corporate.searchResults())
        EXPECT_EQ(r->firstName(), "bob");
    EXPECT_TRUE(showMoreRowShown());

    // The empty keyword goes out as it is.
    ASSERT_TRUE(searchAndWait(""));
    EXPECT_TRUE(server.lastRequest().hasParameter("query"));
    EXPECT_EQ(server.lastRequest().parameter("query"), "");
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST_F(CorporateContactsTest, NextPageBeforeAnySearchSendsNothing)
{
    int early = 0;
    // Paging before any search has nothing to page: no request goes out and the completion is not
    // called.
    corporate.loadNextPage([&] { ++early; });
    // The condition must hold for the whole 200 ms, catching a request or completion that comes
    // late.
    tarnel::test::nothingHappensFor(200, "Nothing is asked before the directory is set up", [&] {
        return server.requestCount() == 0 && early == 0 && corporate.rowCount() == 0;
    });
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(early, 0);
    EXPECT_EQ(corporate.rowCount(), 0);

    // Without a token nothing is ever sent.
    QVKCorporateContacts signedOut{QString()};
    int calls = 0;
    signedOut.search("ann", [&] { ++calls; });
    signedOut.loadNextPage([&] { ++calls; });
    tarnel::test::nothingHappensFor(200, "Nothing is asked without a session", [&] {
        return server.requestCount() == 0 && calls == 0 && signedOut.rowCount() == 0;
    });
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(signedOut.rowCount(), 0);
}

TEST_F(CorporateContactsTest, FailedPageKeepsWhatWasShownAndCanBeRetried)
{
    ASSERT_TRUE(searchAndWait("ann"));
    {
        QMutexLocker lock(&directory.mutex);
        // Only the second page fails; the first search already succeeded.
        directory.failingStarts.insert(20);
    }
    ASSERT_TRUE(nextPageAndWait()); // the completion runs on failure too
    EXPECT_EQ(server.lastRequest().parameter("start"), "20");
    // The failed page leaves the 20 rows shown and the show-more row in place.
    EXPECT_EQ(lastNamesShown(), numbersFrom(0, 19));
    EXPECT_TRUE(corporate.hasMoreResults());
    EXPECT_EQ(corporate.rowCount(), 21);
    EXPECT_TRUE(showMoreRowShown());

    {
        QMutexLocker lock(&directory.mutex);
        directory.failingStarts.clear();
    }
    ASSERT_TRUE(nextPageAndWait());
    // The retry asks for start 20 again: the failure did not move the page on.
    EXPECT_EQ(server.lastRequest().parameter("start"), "20");
    EXPECT_EQ(lastNamesShown(), numbersFrom(0, 39));
    EXPECT_EQ(corporate.rowCount(), 41);
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST_F(CorporateContactsTest, LateReplyToAnEarlierKeywordIsDropped)
{
    {
        QMutexLocker lock(&directory.mutex);
        // The "an" reply is delayed, so the "ann" search sent right after it answers first.
        directory.slowKeyword = "an";
    }
    int slowCompletions = 0;
    corporate.search("an", [&] { ++slowCompletions; });
    ASSERT_TRUE(searchAndWait("ann"));
    // Until the late reply has come in and been dropped.
    ASSERT_EVENTUALLY(corporate.requestsInFlight(), 0);
    EXPECT_EQ(server.requestCount(), 2);
    // The overtaken search's completion never runs and its records never reach the list.
    EXPECT_EQ(slowCompletions, 0);
    EXPECT_EQ(corporate.searchResults().size(), 20);
    for (const auto &r : corporate.searchResults())
        EXPECT_EQ(r->firstName(), "ann");

    // A page of an earlier search is dropped the same way.
    {
        QMutexLocker lock(&directory.mutex);
        directory.slowKeyword = "ann";
    }
    // This page of "ann" is delayed, and the "bo" search overtakes it.
    corporate.loadNextPage([] {});
    ASSERT_TRUE(searchAndWait("bo"));
    ASSERT_EVENTUALLY(corporate.requestsInFlight(), 0);
    EXPECT_EQ(corporate.searchResults().size(), 20);
    for (const auto &r : corporate.searchResults())
        EXPECT_EQ(r->firstName(), "bo");
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST_F(CorporateContactsTest, FailedNewSearchShowsNothingAndNoShowMoreRow)
{
    ASSERT_TRUE(searchAndWait("ann"));
    ASSERT_TRUE(showMoreRowShown());
    {
        QMutexLocker lock(&directory.mutex);
        directory.failingKeywords.insert("boom");
    }
    ASSERT_TRUE(searchAndWait("boom"));
    // A failed new search clears the earlier keyword's rows, show-more row included.
    EXPECT_EQ(corporate.rowCount(), 0);
    EXPECT_TRUE(corporate.searchResults().isEmpty());
    EXPECT_FALSE(corporate.hasMoreResults());
    EXPECT_EQ(checks.problems(), QStringList());
}
