// The main thread and the child context's queue working at once, the way the live chat and the history
// parser share the store, with background counts on the side. Also run under ThreadSanitizer (make tsan).
#include "helpers/StoreFixture.h"

#include "chatstore/StoreQueries.h"
#include "support/TestKit.h"

#include <QTimeZone>

#include <atomic>

using namespace tarnel::chatstore;

namespace tarnel::test {
namespace {

constexpr int kBatches = 24;
constexpr int kPerBatch = 64;
constexpr int kChildUsers = 10;
constexpr int kMainMessages = 300;

FetchRequest conversationWith(ObjectId local, ObjectId remote)
{
    FetchRequest r(Entity::Conversation);
    r.where(QStringLiteral("t.\"localContact\" = ? AND t.\"remoteContact\" = ? AND t.\"deletedByUser\" IS NOT 1"),
            {local.row, remote.row}, [local, remote](const ManagedObject &o) {
                const Value &deleted = o.value(ConversationCol::deletedByUser);
                return o.referenceId(ConversationCol::localContact) == local
                    && o.referenceId(ConversationCol::remoteContact) == remote
                    && !(std::holds_alternative<qint64>(deleted) && std::get<qint64>(deleted) == 1);
            });
    return r;
}

// Find-or-create as the chat engine does it, in whatever context it runs.
QVConversationPtr conversationFor(StoreTest &t, Context &c, const QVContactPtr &me, const QString &userId)
{
    auto found = c.fetchAs<QVContact>(queries::contactsWithUserId(userId, {}));
    QVContactPtr remote = found.empty() ? t.contact(c, userId) : found.front();
    EXPECT_LE(found.size(), 1u) << "duplicate contact " << userId.toStdString();
    auto convs = c.fetchAs<QVConversation>(conversationWith(me->objectID(), remote->objectID()));
    EXPECT_LE(convs.size(), 1u) << "duplicate conversation with " << userId.toStdString();
    return convs.empty() ? t.conversation(c, me, remote) : convs.front();
}

} // namespace

class TwoThreadsTest : public StoreTest
{};

TEST_F(TwoThreadsTest, MainAndChildWorkAtOnceWithoutLosingOrDoublingAnything)
{
    auto me = contact(main(), QStringLiteral("1001"));
    ASSERT_TRUE(main().save());
    const ObjectId meId = me->objectID();
    auto child = Context::createChild(main(), QStringLiteral("test.history"));
    std::atomic<int> batchesDone{0};
    std::atomic<qint64> backgroundCounts{0};

    for (int b = 0; b < kBatches; ++b)
        child->perform([&, b] {
            auto self = child->existing<QVContact>(meId);
            ASSERT_TRUE(self);
            for (int i = 0; i < kPerBatch; ++i) {
                const int n = b * kPerBatch + i;
                auto conv = conversationFor(*this, *child, self, QString::number(2000 + n % kChildUsers));
                message(*child, conv, QStringLiteral("h%1").arg(n), 1000000 + n, n % 4 != 0);
            }
            EXPECT_TRUE(child->save());
            child->reset();
            ++batchesDone;
        });

    // Meanwhile the main thread: live messages of its own users, edits, saves and counts.
    int live = 0;
    while (batchesDone.load() < kBatches || live < kMainMessages) {
        // A count every tenth live message: once they are all made, the loop goes on (the child still writing)
        // without starting more, so that the counts started are exactly a tenth of them.
        const bool added = live < kMainMessages;
        if (added) {
            auto conv = conversationFor(*this, main(), me, QString::number(5000 + live % 5));
            message(main(), conv, QStringLiteral("l%1").arg(live), 2000000 + live, true);
            ++live;
        }
        auto convs = main().fetchAs<QVConversation>(queries::conversationList(meId, 5));
        if (!convs.empty())
            convs[size_t(live) % convs.size()]->setMessageInitCount(live);
        EXPECT_GE(main().count(queries::unreadMessagesOfLocalContact(meId)), 0);
        if (added && live % 10 == 0) {
            m_container->performBackgroundTask([&, meId](Context &bg) {
                if (bg.count(queries::unreadMessagesOfLocalContact(meId)) >= 0)
                    ++backgroundCounts;
            });
            EXPECT_TRUE(main().save());
        }
        processEventsFor(1);
    }
    ASSERT_EVENTUALLY(backgroundCounts.load(), kMainMessages / 10, 60000);
    child->performAndWait([] {});
    drainEvents();
    ASSERT_TRUE(main().save());
    child.reset();

    reopen();
    EXPECT_EQ(main().count(QVContact::fetchRequest()), 1 + kChildUsers + 5);
    EXPECT_EQ(main().count(QVConversation::fetchRequest()), kChildUsers + 5);
    EXPECT_EQ(main().count(QVMessage::fetchRequest()), kBatches * kPerBatch + kMainMessages);
    EXPECT_EQ(main().count(queries::unreadMessagesOfLocalContact(meId)), kBatches * kPerBatch / 4);
    for (const auto &conv : main().fetchAs<QVConversation>(QVConversation::fetchRequest())) {
        auto newest = main().fetchAs<QVMessage>(queries::newestMessagesInConversation(conv->objectID(), 1));
        ASSERT_EQ(newest.size(), 1u);
        EXPECT_EQ(conv->lastMessage(), newest[0]) << conv->remoteContact()->userId().toStdString();
    }
}

} // namespace tarnel::test
