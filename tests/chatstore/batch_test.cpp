// Store-level batch update and delete: one statement on the file, the ids of what changed (cascades
// included), the objects held by contexts brought up to date, and the notifications after them.
#include "helpers/StoreFixture.h"

#include "chatstore/StoreQueries.h"
#include "foundation/NotificationCenter.h"
#include "support/TestKit.h"

#include <QObject>

using namespace tarnel::chatstore;

namespace tarnel::test {

// Every test starts from a saved file holding two conversations of me (with Ann and with a third
// contact), eight messages with Ann, three with the other contact, one attachment and a group of
// me and Ann, so batch statements find these rows on disk.
class BatchTest : public StoreTest
{
public:
    void SetUp() override
    {
        StoreTest::SetUp();
        me = contact(main(), QStringLiteral("1001"));
        ann = contact(main(), QStringLiteral("2001"));
        withAnn = conversation(main(), me, ann);
        withBob = conversation(main(), me, contact(main(), QStringLiteral("2002")));
        // Messages a5 to a7 are created read, which leaves a0 to a4 unread with Ann; with Bob's
        // three unread messages, eight rows start with isRead = 0.
        for (int i = 0; i < 8; ++i)
            annMessages.push_back(message(main(), withAnn, QStringLiteral("a%1").arg(i), 1000 + i, i >= 5));
        for (int i = 0; i < 3; ++i)
            bobMessages.push_back(message(main(), withBob, QStringLiteral("b%1").arg(i), 1000 + i, false));
        // The attachment hangs off a0, so deleting Ann's conversation must cascade through the
        // message to the attachment.
        auto attachment = main().insert<QVAttachment>();
        annMessages[0]->setAttachment(attachment.get());
        group = main().insert<QVGroupConversation>();
        group->setLocalContact(me.get());
        group->setParticipants({me, ann});
        ASSERT_TRUE(main().save());
    }

    QVContactPtr me, ann;
    QVConversationPtr withAnn, withBob;
    QVGroupConversationPtr group;
    std::vector<QVMessagePtr> annMessages, bobMessages;
};

TEST_F(BatchTest, UpdateReturnsTheChangedIdsAndRefreshesHeldObjects)
{
    QObject receiver;
    std::vector<QVariantMap> batches, changes;
    auto &center = NotificationCenter::defaultCenter();
    center.addObserver(QLatin1String(kStoreDidExecuteBatchNotification), &receiver,
                       [&](const Notification &n) { batches.push_back(n.userInfo); });
    center.addObserver(
        QLatin1String(kObjectsDidChangeNotification), &receiver,
        [&](const Notification &n) { changes.push_back(n.userInfo); }, main().notificationObject());

    annMessages[0]->setText(QStringLiteral("unsaved edit")); // survives the batch: a different attribute
    BatchUpdateRequest r(Entity::Message);
    // The predicate names the table as t, and each ? is bound in turn from arguments; here the one
    // argument is the row of Ann's conversation.
    r.predicateSql = QStringLiteral("t.\"inConversation\" = ? AND t.\"isRead\" = 0");
    r.arguments = {withAnn->objectID().row};
    r.propertiesToUpdate = {{MessageCol::isRead, qint64(1)}};
    const BatchResult result = main().execute(r);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    // Only a0 to a4 match, in creation order, and the ids are compared in that exact order.
    std::vector<ObjectId> expected;
    for (int i = 0; i < 5; ++i)
        expected.push_back(annMessages[size_t(i)]->objectID());
    EXPECT_EQ(result.objectIds, expected);
    EXPECT_TRUE(annMessages[1]->isRead().boolValue());
    EXPECT_TRUE(annMessages[0]->isRead().boolValue());
    EXPECT_EQ(annMessages[0]->text(), QStringLiteral("unsaved edit"));
    EXPECT_FALSE(bobMessages[0]->isRead().boolValue());
    // The three left unread are Bob's, and both the context's count and the file agree on that.
    EXPECT_EQ(main().count(queries::unreadMessagesOfLocalContact(me->objectID())), 3);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage WHERE isRead = 0"), 3);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(StoreBatchInfo::fromUserInfo(batches[0]).updated, expected);
    // The context's change notification can arrive after execute returns, so it is polled for.
    // std::includes needs both ranges sorted by the same ordering.
    ASSERT_EVENTUALLY(changes.empty(), false);
    auto updated = ContextChangesInfo::fromUserInfo(changes.back()).updated;
    EXPECT_TRUE(std::includes(updated.begin(), updated.end(), expected.begin(), expected.end()));

    // Nothing matching: fine, nothing changed.
    const BatchResult again = main().execute(r);
    EXPECT_TRUE(again.ok);
    EXPECT_TRUE(again.objectIds.empty());
}

TEST_F(BatchTest, DeleteReportsCascadesAndLeavesHeldObjectsGone)
{
    QObject receiver;
    std::vector<QVariantMap> batches;
    NotificationCenter::defaultCenter().addObserver(QLatin1String(kStoreDidExecuteBatchNotification), &receiver,
                                                    [&](const Notification &n) { batches.push_back(n.userInfo); });
    // The attachment's id is read before the batch, because afterwards the message that leads to
    // it is gone.
    const ObjectId attachment = annMessages[0]->attachment()->objectID();
    BatchDeleteRequest r(Entity::Conversation);
    r.predicateSql = QStringLiteral("t.\"localContact\" = ?");
    r.arguments = {me->objectID().row};
    const BatchResult result = main().execute(r);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    // The group is deleted with the two plain conversations because its local contact is also me.
    EXPECT_EQ(result.objectIds, (std::vector<ObjectId>{withAnn->objectID(), withBob->objectID(), group->objectID()}));
    const auto &deleted = result.changes.deleted;
    for (const auto &m : annMessages)
        EXPECT_TRUE(std::binary_search(deleted.begin(), deleted.end(), m->objectID()));
    EXPECT_TRUE(std::binary_search(deleted.begin(), deleted.end(), attachment));
    // 3 conversations + 8 of Ann's messages + 3 of Bob's + 1 attachment = 15. Group participant
    // rows are links, not objects, so they are not counted.
    EXPECT_EQ(deleted.size(), 3u + 8u + 3u + 1u);
    // The members of the group saw their memberships change.
    EXPECT_TRUE(std::binary_search(result.changes.updated.begin(), result.changes.updated.end(), ann->objectID()));
    EXPECT_TRUE(withAnn->isGone());
    EXPECT_TRUE(annMessages[3]->isGone());
    // The held, gone message keeps no link to its conversation, and the contacts held no longer
    // list the deleted conversations or group.
    EXPECT_FALSE(annMessages[3]->inConversation());
    EXPECT_TRUE(me->localConversations().empty());
    EXPECT_TRUE(ann->groups().empty());
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage"), 0);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVGroupParticipant"), 0);
    // Contacts are not in the cascade, so me, Ann and Bob's contact remain.
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVContact"), 3);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(StoreBatchInfo::fromUserInfo(batches[0]).deleted.size(), deleted.size());
    EXPECT_TRUE(main().save()); // nothing left to write, nothing fails
}

TEST_F(BatchTest, AFailingBatchChangesNothingAndSaysSo)
{
    LogCapture log;
    BatchUpdateRequest r(Entity::Message);
    // The unknown column makes the statement fail. The result carries the error, and the log
    // records the failure.
    r.predicateSql = QStringLiteral("t.\"noSuchColumn\" = ?");
    r.arguments = {qint64(1)};
    r.propertiesToUpdate = {{MessageCol::isRead, qint64(1)}};
    const BatchResult result = main().execute(r);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.error.isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("batch update of QVMessage failed")));
    // Still all eight rows unread: 5 of Ann's and 3 of Bob's, so nothing was written.
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage WHERE isRead = 0"), 8);
}

TEST_F(BatchTest, OtherContextsMergeTheBatchOnTheirOwnThread)
{
    // The child fetches the message on its own queue before the batch runs, so it holds a copy
    // that the merge has to update.
    auto child = Context::createChild(main(), QStringLiteral("test.child"));
    QVMessagePtr held;
    const ObjectId id = bobMessages[1]->objectID();
    child->performAndWait([&] { held = child->existing<QVMessage>(id); });
    BatchUpdateRequest r(Entity::Message);
    r.predicateSql = QStringLiteral("t.\"id\" = ?");
    r.arguments = {id.row};
    r.propertiesToUpdate = {{MessageCol::isRead, qint64(1)}, {MessageCol::text, QStringLiteral("changed")}};
    ASSERT_TRUE(main().execute(r).ok);
    // The held message's text and read mark, as the child context sees them on its own thread.
    const auto seenByChild = [&] {
        std::pair<QString, bool> seen;
        child->performAndWait([&] { seen = {held->text(), held->isRead().boolValue()}; });
        return seen;
    };
    // The child merges on its own thread some time after execute returns, so each poll reads the
    // values inside performAndWait.
    ASSERT_EVENTUALLY(seenByChild(), testing::Pair(QStringLiteral("changed"), true));
    // The child's object is released on the child's queue, the same queue that fetched it and read
    // its values.
    child->performAndWait([&] { held.reset(); });
}

} // namespace tarnel::test
