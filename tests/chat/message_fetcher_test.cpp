// The local pager over a conversation's stored messages: newest page first, each page oldest first.
#include "chat/QVXMessageFetcher.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVXPersistenceController.h"
#include "support/TestKit.h"

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;
using namespace tarnel::test;

namespace {

// One delegate success captured as plain data: the message texts in the order they arrived, the
// page index the fetcher reported, and its more-pages flag.
struct Page {
    QStringList texts;
    quint64 page;
    bool more;
};

// Test delegate that appends every success to pages and every failure's page index to failures, so
// tests can check how many callbacks came, in which order, and what each one carried.
struct PageRecorder : QVXMessageFetcherDelegate {
    QList<Page> pages;
    QList<quint64> failures;
    void didSuccessWithFetchedMessages(QVXMessageFetcher *, const std::vector<QVMessagePtr> &messages, quint64 page,
                                       bool more) override
    {
        QStringList texts;
        for (const auto &m : messages)
            texts << m->text();
        pages.append({texts, page, more});
    }
    void didFailWithError(QVXMessageFetcher *, const Error &, quint64 page) override { failures << page; }
};

class MessageFetcherTest : public testing::Test
{
protected:
    void SetUp() override
    {
        controller = std::make_shared<QVXPersistenceController>(QStringLiteral("fetcher.example.com"));
        ASSERT_TRUE(controller->isLoaded());
        Context *c = controller->mainContext();
        auto local = QVContact::contactWithUserId(QStringLiteral("1001"), QString(), c, true);
        auto remote = QVContact::contactWithUserId(QStringLiteral("2002"), QString(), c, true);
        conversation = QVConversation::conversationWith(local.get(), remote.get(), c, true);
        // Twenty-five messages m1 to m25 are stamped one second apart after this start, so m25 is
        // the newest. Pages of ten therefore come as m16–m25, then m6–m15, then m1–m5.
        const QDateTime start = QDateTime::fromSecsSinceEpoch(1'700'000'000);
        for (int i = 1; i <= 25; ++i)
            messages.push_back(QVMessage::newMessageWithUid(QString(), QStringLiteral("m%1").arg(i), nullptr,
                                                            remote.get(), true, start.addSecs(i), true, 0, QString(),
                                                            conversation.get(), c, false));
        // The messages are saved before any test runs, so the fetcher reads them as stored rows
        // rather than unsaved objects in the context.
        ASSERT_TRUE(c->save());
    }
    void TearDown() override
    {
        // Messages and the conversation are released and pending events are drained before the
        // controller goes. Callbacks queued by background fetches then run while the store still
        // exists.
        messages.clear();
        conversation.reset();
        drainEvents();
        controller.reset();
    }
    // Builds the expected texts "m<from>" to "m<to>" inclusive, oldest first, the same order in
    // which each page is delivered.
    static QStringList texts(int from, int to)
    {
        QStringList out;
        for (int i = from; i <= to; ++i)
            out << QStringLiteral("m%1").arg(i);
        return out;
    }

    std::shared_ptr<QVXPersistenceController> controller;
    QVConversationPtr conversation;
    std::vector<QVMessagePtr> messages;
};

TEST_F(MessageFetcherTest, PagesOfTenFromTwentyFiveMessagesAreTenTenAndFive)
{
    // The same three fetches run once synchronously and once in the background. ASSERT_EVENTUALLY
    // waits for the recorder to grow in both modes, and isPreviousAsyncFetch must match the mode
    // used.
    for (bool background : {false, true}) {
        SCOPED_TRACE(background ? "in the background" : "directly");
        PageRecorder recorder;
        QVXMessageFetcher fetcher(conversation, 10);
        fetcher.setDelegate(&recorder);
        for (int i = 0; i < 3; ++i) {
            fetcher.fetchNextPage(background);
            ASSERT_EVENTUALLY(recorder.pages.size(), i + 1);
            EXPECT_EQ(fetcher.isPreviousAsyncFetch(), background);
        }
        ASSERT_EQ(recorder.pages.size(), 3);
        EXPECT_EQ(recorder.pages[0].texts, texts(16, 25));
        EXPECT_EQ(recorder.pages[1].texts, texts(6, 15));
        EXPECT_EQ(recorder.pages[2].texts, texts(1, 5));
        EXPECT_EQ(recorder.pages[0].page, 0u);
        EXPECT_EQ(recorder.pages[2].page, 2u);
        EXPECT_TRUE(recorder.pages[0].more);
        EXPECT_TRUE(recorder.pages[1].more);
        EXPECT_FALSE(recorder.pages[2].more);
        // currentPage counts the pages fetched, so it is 3 after three calls, while the indexes
        // reported to the delegate run from 0 to 2.
        EXPECT_EQ(fetcher.currentPage(), 3u);
        EXPECT_TRUE(recorder.failures.isEmpty());
    }
}

TEST_F(MessageFetcherTest, AShortPageOfAConversationWithServerHistoryWaitsForTheServer)
{
    // With remote history flagged, the 25 local messages fall short of a page of 30. The test
    // expects currentPage to move to 1 at once while no page reaches the delegate throughout the
    // wait.
    conversation->setHasMoreMessagesOnRemote(true);
    PageRecorder recorder;
    QVXMessageFetcher fetcher(conversation, 30);
    fetcher.setDelegate(&recorder);
    fetcher.fetchNextPage(false);
    tarnel::test::nothingHappensFor(20, "No page is fetched meanwhile",
                                    [&] { return recorder.pages.isEmpty() && fetcher.currentPage() == 1u; });
    EXPECT_TRUE(recorder.pages.isEmpty());
    EXPECT_EQ(fetcher.currentPage(), 1u);
}

TEST_F(MessageFetcherTest, UpToATargetMessageComesAsPageZeroWithTenOlderOnes)
{
    PageRecorder recorder;
    QVXMessageFetcher fetcher(conversation, 5);
    fetcher.setDelegate(&recorder);
    // Page size 5 with target m20: the delivered page spans m11 to m25, which is the target, every
    // newer message and older ones down to m11. It is reported as page 0, and more is set because
    // m1 to m10 remain.
    fetcher.fetchLocalMessagesUntilTargetMessage(messages[19].get()); // m20: five newer ones
    ASSERT_EQ(recorder.pages.size(), 1);
    EXPECT_EQ(recorder.pages[0].texts, texts(11, 25));
    EXPECT_EQ(recorder.pages[0].page, 0u);
    EXPECT_TRUE(recorder.pages[0].more);
}

} // namespace
