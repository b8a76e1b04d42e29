// A child context on its own queue: its save reaches the main context, and the file only with the main
// save; it sees what it pushed and the main context's unsaved state; ids cross threads; pushed edits
// merge with the main context's own edits attribute by attribute.
#include "helpers/StoreFixture.h"

#include "chatstore/QueryValues.h"
#include "chatstore/StoreQueries.h"
#include "foundation/NotificationCenter.h"
#include "support/TestKit.h"

#include <QObject>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <map>

using namespace tarnel::chatstore;

namespace tarnel::test {

class ChildContextTest : public StoreTest
{
public:
    void SetUp() override
    {
        StoreTest::SetUp();
        m_child = Context::createChild(main(), QStringLiteral("test.child"));
        ASSERT_TRUE(m_child);
    }
    void TearDown() override
    {
        m_child.reset();
        StoreTest::TearDown();
    }
    Context &child() { return *m_child; }
    // Runs block on the child's queue and waits for it.
    void onChild(const std::function<void()> &block) { m_child->performAndWait(block); }
    // The contacts' user ids, sorted.
    static QStringList userIds(const std::vector<std::shared_ptr<ManagedObject>> &found)
    {
        QStringList ids;
        for (const auto &o : found)
            ids << std::get<QString>(o->value(ContactCol::userId));
        ids.sort();
        return ids;
    }

    std::shared_ptr<Context> m_child;
};

TEST_F(ChildContextTest, ASaveReachesTheMainContextAndTheFileOnlyWithTheMainSave)
{
    QObject receiver;
    std::vector<ObjectId> announced;
    NotificationCenter::defaultCenter().addObserver(
        QLatin1String(kObjectsDidChangeNotification), &receiver,
        [&](const Notification &n) {
            for (const ObjectId &id : ContextChangesInfo::fromUserInfo(n.userInfo).inserted)
                announced.push_back(id);
        },
        main().notificationObject());

    ObjectId messageId, conversationId;
    onChild([&] {
        auto me = contact(child(), QStringLiteral("1001"));
        auto conv = conversation(child(), me, contact(child(), QStringLiteral("2001")));
        auto m = message(child(), conv, QStringLiteral("m1"), 1000);
        messageId = m->objectID();
        conversationId = conv->objectID();
        EXPECT_TRUE(child().save());
        EXPECT_FALSE(child().hasChanges());
    });
    auto m = main().existing<QVMessage>(messageId);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->isInserted());
    EXPECT_EQ(m->inConversation()->objectID(), conversationId);
    EXPECT_TRUE(main().hasChanges());
    EXPECT_EQ(main().count(QVMessage::fetchRequest()), 1);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage"), 0);
    ASSERT_EVENTUALLY(announced.size(), 4);
    ASSERT_TRUE(main().save());
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage"), 1);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVContact"), 2);
    EXPECT_FALSE(m->isInserted());
}

TEST_F(ChildContextTest, AfterItsSaveAndResetTheChildStillFindsWhatItPushed)
{
    // The history parser's pattern: batch, save, reset, next batch, all before the main thread saved.
    ObjectId first;
    onChild([&] {
        first = contact(child(), QStringLiteral("2001"))->objectID();
        ASSERT_TRUE(child().save());
        child().reset();
    });
    onChild([&] {
        auto found = child().fetchAs<QVContact>(queries::contactsWithUserId(QStringLiteral("2001"), {}));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]->objectID(), first);
        found[0]->setNickname(QStringLiteral("Ann"));
        ASSERT_TRUE(child().save());
        child().reset();
    });
    onChild([&] {
        auto found = child().fetchAs<QVContact>(queries::contactsWithUserId(QStringLiteral("2001"), {}));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]->nickname(), QStringLiteral("Ann"));
    });
    ASSERT_TRUE(main().save());
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVContact"), 1);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVContact WHERE nickname = 'Ann'"), 1);
}

// A push moves the values of objects nobody else holds into the parent instead of copying them: the parent
// gets every value either way, and an object still held keeps its own.
TEST_F(ChildContextTest, APushLeavesHeldObjectsWholeAndTheParentEveryValue)
{
    ObjectId heldId, droppedId;
    QVMessagePtr held;
    onChild([&] {
        auto me = contact(child(), QStringLiteral("1001"));
        auto conv = conversation(child(), me, contact(child(), QStringLiteral("2001")));
        held = message(child(), conv, QStringLiteral("held"), 1000);
        heldId = held->objectID();
        droppedId = message(child(), conv, QStringLiteral("dropped"), 2000)->objectID();
        ASSERT_TRUE(child().save());
        EXPECT_EQ(held->uid(), QStringLiteral("held"));
        EXPECT_EQ(held->text(), QStringLiteral("text of held"));
        // Changed again before the main context took the first push in: the second push lands on the first.
        auto again = child().existing<QVMessage>(droppedId);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->text(), QStringLiteral("text of dropped"));
        again->setText(QStringLiteral("changed"));
        held->setText(QStringLiteral("held, changed"));
        again.reset();
        ASSERT_TRUE(child().save());
        EXPECT_EQ(held->text(), QStringLiteral("held, changed"));
        EXPECT_EQ(held->uid(), QStringLiteral("held"));
    });
    const auto heldInMain = main().existing<QVMessage>(heldId);
    const auto droppedInMain = main().existing<QVMessage>(droppedId);
    ASSERT_TRUE(heldInMain);
    ASSERT_TRUE(droppedInMain);
    EXPECT_EQ(heldInMain->uid(), QStringLiteral("held"));
    EXPECT_EQ(heldInMain->text(), QStringLiteral("held, changed"));
    EXPECT_EQ(droppedInMain->uid(), QStringLiteral("dropped"));
    EXPECT_EQ(droppedInMain->text(), QStringLiteral("changed"));
    EXPECT_EQ(droppedInMain->time().toMSecsSinceEpoch(), 2000);
    ASSERT_TRUE(main().save());
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage WHERE uid = 'dropped' AND text = 'changed'"), 1);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage WHERE uid = 'held' AND text = 'held, changed'"), 1);
    onChild([&] { held.reset(); });
}

TEST_F(ChildContextTest, TheChildSeesTheMainContextsUnsavedState)
{
    auto kept = contact(main(), QStringLiteral("2002"));
    auto gone = contact(main(), QStringLiteral("2003"));
    ASSERT_TRUE(main().save());
    auto fresh = contact(main(), QStringLiteral("2001")); // unsaved
    kept->setNickname(QStringLiteral("Bob"));             // unsaved edit
    main().deleteObject(gone);                            // unsaved deletion
    ObjectId messageId;
    onChild([&] {
        auto found = child().fetchAs<QVContact>(queries::contactsWithUserId(QStringLiteral("2001"), {}));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]->objectID(), fresh->objectID());
        EXPECT_EQ(child().existing<QVContact>(kept->objectID())->nickname(), QStringLiteral("Bob"));
        EXPECT_FALSE(child().existingObject(gone->objectID()));
        EXPECT_EQ(child().count(QVContact::fetchRequest()), 2);
        // Referring to the parent's unsaved object by its id.
        auto m = child().insert<QVMessage>();
        m->setSenderContact(found[0].get());
        messageId = m->objectID();
        ASSERT_TRUE(child().save());
    });
    ASSERT_TRUE(main().save());
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT senderContact FROM QVMessage WHERE id = %1").arg(messageId.row)),
              fresh->objectID().row);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVContact"), 2);
}

// A fetch with a row test judges the parent's unsaved rows by it first: it finds the same objects as its
// predicate alone, and makes none of the rows the test turns away into objects to be judged.
TEST_F(ChildContextTest, ARowTestLeavesTheParentsOtherUnsavedRowsAlone)
{
    for (int i = 0; i < 50; ++i)
        contact(main(), QStringLiteral("3%1").arg(i, 3, 10, QLatin1Char('0'))); // unsaved
    const QSet<QString> wanted{QStringLiteral("3007"), QStringLiteral("3042")};
    int judged = 0;
    FetchRequest request(Entity::Contact);
    request.where(QStringLiteral("t.\"userId\" IN ('3007', '3042')"), {}, [&judged, wanted](const ManagedObject &o) {
        ++judged;
        const auto *id = std::get_if<QString>(&o.value(ContactCol::userId));
        return id && wanted.contains(*id);
    });
    onChild([&] {
        FetchRequest tested = request;
        tested.rowTest = [wanted](qint64, const Row &values) {
            const auto *id = std::get_if<QString>(&values[std::size_t(ContactCol::userId)]);
            return id && wanted.contains(*id);
        };
        EXPECT_EQ(userIds(child().fetch(tested)), (QStringList{"3007", "3042"}));
        EXPECT_EQ(judged, 2);
        judged = 0;
        child().reset();
        EXPECT_EQ(userIds(child().fetch(request)), (QStringList{"3007", "3042"}));
        EXPECT_EQ(judged, 50) << "without it, every unsaved row of the parent";
    });
}

// A keyed look-up (the catch-up's look-up of a batch's ids) finds the parent's unsaved rows by their keys, and
// the index follows the parent: a row added or re-keyed there is found by its new key, not by its old one.
TEST_F(ChildContextTest, AKeyedFetchFindsTheParentsUnsavedRowsByTheirKeys)
{
    std::vector<QVContactPtr> contacts;
    for (int i = 0; i < 50; ++i)
        contacts.push_back(contact(main(), QStringLiteral("3%1").arg(i, 3, 10, QLatin1Char('0')))); // unsaved
    int judged = 0;
    const auto keyed = [&judged](const QSet<QString> &wanted) {
        FetchRequest request(Entity::Contact);
        request.where(QStringLiteral("t.\"userId\" IN (SELECT value FROM json_each(?))"),
                      {queries::jsonList(QStringList(wanted.cbegin(), wanted.cend()))},
                      [&judged, wanted](const ManagedObject &o) {
                          ++judged;
                          const auto *id = std::get_if<QString>(&o.value(ContactCol::userId));
                          return id && wanted.contains(*id);
                      });
        request.keyColumn = int(ContactCol::userId);
        request.keyTexts = wanted;
        return request;
    };
    onChild([&] {
        EXPECT_EQ(userIds(child().fetch(keyed({QStringLiteral("3007"), QStringLiteral("3042"),
                                               QStringLiteral("4000")}))),
                  (QStringList{"3007", "3042"}));
        EXPECT_EQ(judged, 2);
    });
    contacts[7]->setUserId(QStringLiteral("4007"));
    contact(main(), QStringLiteral("4000"));
    onChild([&] {
        EXPECT_EQ(userIds(child().fetch(keyed({QStringLiteral("3007"), QStringLiteral("4000")}))),
                  (QStringList{"4000"}));
        EXPECT_EQ(userIds(child().fetch(keyed({QStringLiteral("4007")}))), (QStringList{"4007"}));
        contact(child(), QStringLiteral("4001")); // the child's own unsaved row
        EXPECT_EQ(userIds(child().fetch(keyed({QStringLiteral("4001"), QStringLiteral("3042")}))),
                  (QStringList{"3042", "4001"}));
    });
    ASSERT_TRUE(main().save());
    onChild([&] {
        EXPECT_EQ(userIds(child().fetch(keyed({QStringLiteral("3042"), QStringLiteral("4007")}))),
                  (QStringList{"3042", "4007"}))
            << "from the file once the parent saved";
    });
}

TEST_F(ChildContextTest, IdsCrossThreadsBothWays)
{
    auto me = contact(main(), QStringLiteral("1001"));
    auto conv = conversation(main(), me, contact(main(), QStringLiteral("2001")));
    ASSERT_TRUE(main().save());
    const ObjectId conversationId = conv->objectID();
    std::atomic<bool> handedOver{false};
    ObjectId received;
    child().perform([&, conversationId] {
        auto c = child().existing<QVConversation>(conversationId);
        ASSERT_TRUE(c);
        auto m = message(child(), c, QStringLiteral("outgoing"), 5000);
        const ObjectId id = m->objectID(); // permanent before any save
        ASSERT_TRUE(child().save());
        runOnMainThread([&, id] {
            received = id;
            handedOver = true;
        });
    });
    ASSERT_EVENTUALLY(handedOver.load(), true);
    auto m = main().existing<QVMessage>(received);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->uid(), QStringLiteral("outgoing"));
    EXPECT_EQ(conv->lastMessage(), m);
}

TEST_F(ChildContextTest, PushedEditsMergeWithTheMainContextsOwnEdits)
{
    auto me = contact(main(), QStringLiteral("1001"));
    auto conv = conversation(main(), me, contact(main(), QStringLiteral("2001")));
    ASSERT_TRUE(main().save());
    conv->setMessageInitCount(5); // the main context's own unsaved edit
    const ObjectId id = conv->objectID();
    onChild([&] {
        auto c = child().existing<QVConversation>(id);
        c->setScreenSharingId(QStringLiteral("share-1"));
        ASSERT_TRUE(child().save());
    });
    EXPECT_TRUE(main().hasChanges());
    EXPECT_EQ(conv->screenSharingId(), QStringLiteral("share-1"));
    EXPECT_EQ(conv->messageInitCount().integerValue(), 5);
    ASSERT_TRUE(main().save());
    reopen();
    auto again = main().existing<QVConversation>(id);
    EXPECT_EQ(again->screenSharingId(), QStringLiteral("share-1"));
    EXPECT_EQ(again->messageInitCount().integerValue(), 5);
}

TEST_F(ChildContextTest, DeletionsAndMembershipsArePushedToo)
{
    auto me = contact(main(), QStringLiteral("1001"));
    auto ann = contact(main(), QStringLiteral("2001"));
    auto conv = conversation(main(), me, ann);
    auto m = message(main(), conv, QStringLiteral("m1"), 1000);
    auto group = main().insert<QVGroupConversation>();
    ASSERT_TRUE(main().save());
    onChild([&] {
        child().deleteObject(child().existingObject(m->objectID()));
        child()
            .existing<QVGroupConversation>(group->objectID())
            ->addParticipant(child().existing<QVContact>(ann->objectID()).get());
        ASSERT_TRUE(child().save());
    });
    EXPECT_TRUE(main().hasChanges());
    EXPECT_TRUE(m->isDeleted());
    EXPECT_FALSE(conv->lastMessage());
    ASSERT_EQ(group->participants().size(), 1u);
    EXPECT_EQ(ann->groups().size(), 1u);
    ASSERT_TRUE(main().save());
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage"), 0);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVGroupParticipant"), 1);
}

// One membership asked or changed by itself answers as the whole list does, in every layer: the file, the main
// context's unsaved changes, the child's own and a contact the child deleted; a change that changes nothing
// records nothing, and one that does is announced as the group's update.
TEST_F(ChildContextTest, OneMembershipIsAskedAndChangedByItselfInEveryLayer)
{
    const QStringList names{"ann", "bob", "cat", "dan", "eve"};
    std::map<QString, QVContactPtr> people;
    for (const QString &name : names)
        people[name] = contact(main(), name);
    auto group = main().insert<QVGroupConversation>();
    for (const char *name : {"ann", "bob", "eve"})
        group->addParticipant(people[name].get());
    ASSERT_TRUE(main().save());
    const ObjectId groupId = group->objectID();

    // Nothing to change: no change recorded, nothing announced.
    group->addParticipant(people["ann"].get());
    group->removeParticipant(people["cat"].get());
    EXPECT_FALSE(main().hasChanges());

    QObject receiver;
    std::vector<ObjectId> updated;
    NotificationCenter::defaultCenter().addObserver(
        QLatin1String(kObjectsDidChangeNotification), &receiver,
        [&](const Notification &n) {
            for (const ObjectId &id : ContextChangesInfo::fromUserInfo(n.userInfo).updated)
                updated.push_back(id);
        },
        main().notificationObject());
    group->removeParticipant(people["bob"].get());
    group->addParticipant(people["cat"].get());
    main().processPendingChanges();
    EXPECT_NE(std::find(updated.begin(), updated.end(), groupId), updated.end()) << "the group is announced";

    // What each view holds: its answer one by one, and the whole list, against what is written here.
    const auto members = [&](Context &context) {
        auto g = context.existing<QVGroupConversation>(groupId);
        QStringList one, listed;
        for (const QString &name : names) {
            if (g->hasParticipant(context.existing<QVContact>(people[name]->objectID()).get()))
                one << name;
            // Asked by id, with another context's copy of the contact: the same answer.
            EXPECT_EQ(g->hasParticipant(people[name].get()),
                      context.isLinked(Link::GroupParticipants, groupId, people[name]->objectID()));
        }
        for (const QVContactPtr &c : g->participants())
            listed << c->userId();
        listed.sort();
        return std::make_pair(one, listed);
    };
    const QStringList mainView{"ann", "cat", "eve"};
    EXPECT_EQ(members(main()), std::make_pair(mainView, mainView));

    const QStringList childView{"cat", "dan"};
    onChild([&] {
        auto g = child().existing<QVGroupConversation>(groupId);
        EXPECT_EQ(members(child()), std::make_pair(mainView, mainView)) << "the parent's unsaved changes";
        g->removeParticipant(child().existing<QVContact>(people["ann"]->objectID()).get());
        g->addParticipant(child().existing<QVContact>(people["dan"]->objectID()).get());
        child().deleteObject(child().existingObject(people["eve"]->objectID()));
        EXPECT_EQ(members(child()), std::make_pair(childView, childView)) << "the child's own changes";
        ASSERT_TRUE(child().save());
    });
    EXPECT_EQ(members(main()), std::make_pair(childView, childView)) << "pushed into the main context";
    ASSERT_TRUE(main().save());
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVGroupParticipant"), 2);
    std::map<QString, ObjectId> ids;
    for (const auto &[name, c] : people)
        ids[name] = c->objectID();
    people.clear();
    reopen();
    auto again = main().existing<QVGroupConversation>(groupId);
    ASSERT_TRUE(again);
    QStringList fromFile;
    for (const QString &name : names)
        if (main().isLinked(Link::GroupParticipants, groupId, ids[name]))
            fromFile << name;
    EXPECT_EQ(fromFile, childView);
}

TEST_F(ChildContextTest, PerformKeepsOrderAndPerformAndWaitNests)
{
    std::vector<int> order;
    std::mutex mutex;
    for (int i = 0; i < 5; ++i)
        child().perform([&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
    bool nested = false;
    onChild([&] {
        EXPECT_TRUE(child().isOnContextThread());
        child().performAndWait([&] { nested = true; });
    });
    EXPECT_TRUE(nested);
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(child().isOnContextThread());
}

// A message the child pushed is announced as inserted; a change the main context makes to it before saving it
// (the server's acknowledgement of an own message) is announced as a change, or lists showing the row never
// read it again.
TEST_F(ChildContextTest, AChangeToAPushedObjectNotYetSavedIsAnnouncedAsAChange)
{
    QObject receiver;
    std::vector<ObjectId> inserted, updated;
    NotificationCenter::defaultCenter().addObserver(
        QLatin1String(kObjectsDidChangeNotification), &receiver,
        [&](const Notification &n) {
            const ContextChangesInfo info = ContextChangesInfo::fromUserInfo(n.userInfo);
            inserted.insert(inserted.end(), info.inserted.begin(), info.inserted.end());
            updated.insert(updated.end(), info.updated.begin(), info.updated.end());
        },
        main().notificationObject());
    ObjectId messageId;
    onChild([&] {
        auto me = contact(child(), QStringLiteral("1001"));
        auto conv = conversation(child(), me, contact(child(), QStringLiteral("2001")));
        messageId = message(child(), conv, QStringLiteral("m-ack"), 1000)->objectID();
        EXPECT_TRUE(child().save());
    });
    auto m = main().existing<QVMessage>(messageId);
    ASSERT_TRUE(m);
    ASSERT_EVENTUALLY(std::count(inserted.begin(), inserted.end(), messageId), 1);
    ASSERT_TRUE(m->isInserted()); // not saved yet
    m->setState(1);
    main().processPendingChanges();
    EXPECT_EQ(std::count(updated.begin(), updated.end(), messageId), 1);

    // A change made before the insertion was announced stays part of that announcement.
    inserted.clear();
    updated.clear();
    auto fresh = main().insert<QVMessage>();
    fresh->setUid(QStringLiteral("m-fresh"));
    main().processPendingChanges();
    EXPECT_EQ(std::count(inserted.begin(), inserted.end(), fresh->objectID()), 1);
    EXPECT_EQ(std::count(updated.begin(), updated.end(), fresh->objectID()), 0);
}

// The child copies its view of the main context's unsaved state only when that state shows something else: a
// write handed to the writer thread, its end and its announcement change nothing the child sees (the file then
// holds the very values), and neither does taking in what the child pushed. What the main context or another
// context changes afterwards reaches the child all the same, also for a row written behind meanwhile.
TEST_F(ChildContextTest, TheChildCopiesItsViewOfTheParentOnlyWhenWhatItSeesChanged)
{
    auto me = contact(main(), QStringLiteral("1001"));
    auto ann = contact(main(), QStringLiteral("2001"));
    ann->setNickname(QStringLiteral("Ann"));
    const ObjectId annId = ann->objectID();
    // Looked up afresh each time: nothing in the child holds the object in between.
    auto nicknameInChild = [&] {
        QString nickname = QStringLiteral("(none)");
        onChild([&] {
            if (const auto found = child().existing<QVContact>(annId))
                nickname = found->nickname();
        });
        return nickname;
    };
    EXPECT_EQ(nicknameInChild(), QStringLiteral("Ann"));
    const quint64 copies = child().parentViewCopies();
    EXPECT_GE(copies, 1u);

    int told = 0;
    ASSERT_EQ(Context::BehindSave::Handed, main().saveBehind([&](bool written, double) {
        EXPECT_TRUE(written);
        ++told;
    }));
    EXPECT_EQ(nicknameInChild(), QStringLiteral("Ann")) << "while the write runs";
    ASSERT_EVENTUALLY(told, 1);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVContact WHERE nickname = 'Ann'"), 1);
    EXPECT_EQ(nicknameInChild(), QStringLiteral("Ann")) << "once it is written";
    EXPECT_EQ(child().parentViewCopies(), copies);

    // Another context writes the row written behind: once the main context has heard, the child sees the file.
    std::atomic<bool> saved{false};
    m_container->performBackgroundTask([&saved, annId](Context &c) {
        c.existing<QVContact>(annId)->setNickname(QStringLiteral("Annie"));
        saved = c.save();
    });
    ASSERT_EVENTUALLY(saved.load(), true);
    ASSERT_EVENTUALLY(ann->nickname(), QStringLiteral("Annie"));
    EXPECT_EQ(nicknameInChild(), QStringLiteral("Annie"));

    // The main context changes it again, unsaved: the child sees that.
    ann->setNickname(QStringLiteral("Anna"));
    EXPECT_EQ(nicknameInChild(), QStringLiteral("Anna"));

    // The child pushes a new contact and an edit of the saved one; the main context takes them in. The push is
    // the one change the child has to copy; taking it in shows nothing new.
    ASSERT_TRUE(main().save());
    ObjectId bobId;
    onChild([&] {
        bobId = contact(child(), QStringLiteral("2002"))->objectID();
        child().existing<QVContact>(me->objectID())->setNickname(QStringLiteral("Me"));
        ASSERT_TRUE(child().save());
        child().reset();
    });
    EXPECT_EQ(nicknameInChild(), QStringLiteral("Anna"));
    const quint64 afterPush = child().parentViewCopies();
    EXPECT_TRUE(main().hasChanges()); // takes the push in
    EXPECT_EQ(me->nickname(), QStringLiteral("Me"));
    onChild([&] {
        EXPECT_TRUE(child().existing<QVContact>(bobId));
        EXPECT_EQ(child().existing<QVContact>(me->objectID())->nickname(), QStringLiteral("Me"));
        EXPECT_EQ(userIds(child().fetch(QVContact::fetchRequest())), (QStringList{"1001", "2001", "2002"}));
    });
    EXPECT_EQ(child().parentViewCopies(), afterPush);
    ASSERT_TRUE(main().save());
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVContact WHERE nickname = 'Me'"), 1);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVContact"), 3);
}

// A child's view of its parent outlives writes behind that no longer bump the parent's version: pushes, the
// parent's writes behind and its own edits in turn, a pushed row's key changed, and the view shows what a fresh
// view of another child shows.
TEST_F(ChildContextTest, AViewAfterPushesAndWritesBehindShowsWhatAFreshViewShows)
{
    auto me = contact(main(), QStringLiteral("1001"));
    auto conv = conversation(main(), me, contact(main(), QStringLiteral("2001")));
    ASSERT_TRUE(main().save());
    const ObjectId convId = conv->objectID();
    const auto byUids = [](const QStringList &uids) {
        const QSet<QString> wanted(uids.cbegin(), uids.cend());
        FetchRequest request(Entity::Message);
        request.where(QStringLiteral("t.\"uid\" IN (SELECT value FROM json_each(?))"), {queries::jsonList(uids)},
                      [wanted](const ManagedObject &o) {
                          const auto *uid = std::get_if<QString>(&o.value(MessageCol::uid));
                          return uid && wanted.contains(*uid);
                      });
        request.keyColumn = int(MessageCol::uid);
        request.keyTexts = wanted;
        return request;
    };
    // What a child sees: the uids found by key and all messages' uids and texts, with the conversation's count.
    const auto seen = [&](Context &c, const QStringList &uids) {
        QStringList out;
        for (const auto &o : c.fetch(byUids(uids)))
            out << QStringLiteral("key:") + std::get<QString>(o->value(MessageCol::uid));
        for (const auto &o : c.fetch(QVMessage::fetchRequest()))
            out << std::get<QString>(o->value(MessageCol::uid)) + QLatin1Char('=')
                    + std::get<QString>(o->value(MessageCol::text));
        out << QStringLiteral("count=%1").arg(c.existing<QVConversation>(convId)->messageInitCount().integerValue());
        out.sort();
        return out;
    };
    int written = 0;
    ObjectId renamed;
    for (int round = 0; round < 4; ++round) {
        onChild([&] {
            auto c = child().existing<QVConversation>(convId);
            for (int i = 0; i < 3; ++i) {
                auto m = message(child(), c, QStringLiteral("r%1-%2").arg(round).arg(i), 1000 * (10 * round + i));
                m->setText(QStringLiteral("text %1-%2").arg(round).arg(i));
                if (round == 0 && i == 1)
                    renamed = m->objectID();
            }
            c->setMessageInitCount(round + 1);
            if (round == 2) // an edit of a row pushed before, its key among the changes
                child().existing<QVMessage>(renamed)->setUid(QStringLiteral("renamed"));
            ASSERT_TRUE(child().save());
            child().reset();
            // Found by key at once: the pushed rows are in the view.
            EXPECT_EQ(child().fetch(byUids({QStringLiteral("r%1-0").arg(round)})).size(), 1u);
        });
        if (round == 1)
            conv->setMessageInitCount(7); // the main context's own edit
        if (round < 3) {
            const int before = written;
            ASSERT_EQ(Context::BehindSave::Handed, main().saveBehind([&](bool ok, double) {
                EXPECT_TRUE(ok);
                ++written;
            }));
            ASSERT_EVENTUALLY(written, before + 1);
        }
    }
    const QStringList uids{"r0-0", "r0-1", "renamed", "r1-2", "r3-0", "r3-2", "none"};
    QStringList viewed, fresh;
    onChild([&] { viewed = seen(child(), uids); });
    auto other = Context::createChild(main(), QStringLiteral("test.child2"));
    other->performAndWait([&] { fresh = seen(*other, uids); });
    EXPECT_EQ(viewed, fresh);
    EXPECT_TRUE(viewed.contains(QStringLiteral("key:renamed")));
    EXPECT_FALSE(viewed.contains(QStringLiteral("key:r0-1")));
    EXPECT_TRUE(viewed.contains(QStringLiteral("key:r3-2")));
    EXPECT_TRUE(viewed.contains(QStringLiteral("count=4")));
    EXPECT_EQ(viewed.size(), 5 + 12 + 1);
    other.reset();
    ASSERT_TRUE(main().save());
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage"), 12);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage WHERE uid = 'renamed'"), 1);
}

// The objects a save behind wrote stay until the next one is written; then those nobody holds end, and those
// held go on being the ones found by their ids. What a child pushed new is found like what the main context
// made itself.
TEST_F(ChildContextTest, ObjectsOfAnEarlierSaveBehindEndUnlessHeldAndTheirRowsAreFoundAgain)
{
    auto me = contact(main(), QStringLiteral("1001"));
    auto conv = conversation(main(), me, contact(main(), QStringLiteral("2001")));
    ASSERT_TRUE(main().save());
    const ObjectId convId = conv->objectID();
    std::vector<std::vector<ObjectId>> pushed(3);
    int written = 0;
    QVMessagePtr held;
    std::weak_ptr<QVMessage> unheld;
    for (int round = 0; round < 3; ++round) {
        onChild([&] {
            auto c = child().existing<QVConversation>(convId);
            // More than a few: a catch-up's save lets go of many at once.
            for (int i = 0; i < 100; ++i) {
                auto m = message(child(), c, QStringLiteral("r%1-%2").arg(round).arg(i), 1000 * (100 * round + i));
                m->setText(QStringLiteral("text %1-%2").arg(round).arg(i));
                pushed[size_t(round)].push_back(m->objectID());
            }
            ASSERT_TRUE(child().save());
            child().reset();
        });
        ASSERT_EQ(Context::BehindSave::Handed, main().saveBehind([&](bool ok, double) {
            EXPECT_TRUE(ok);
            ++written;
        }));
        ASSERT_EVENTUALLY(written, round + 1);
        if (round == 0) {
            held = main().existing<QVMessage>(pushed[0][0]);
            ASSERT_TRUE(held);
            EXPECT_FALSE(held->isInserted());
            unheld = main().existing<QVMessage>(pushed[0][1]);
            EXPECT_FALSE(unheld.expired()) << "kept until the next save";
        }
    }
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_TRUE(unheld.expired());
    EXPECT_EQ(main().existing<QVMessage>(pushed[0][0]).get(), held.get());
    const auto again = main().existing<QVMessage>(pushed[0][1]);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->uid(), QStringLiteral("r0-1"));
    EXPECT_EQ(again->text(), QStringLiteral("text 0-1"));
    EXPECT_EQ(main().existing<QVMessage>(pushed[2][99])->text(), QStringLiteral("text 2-99"));
    held->setText(QStringLiteral("edited"));
    again->setText(QStringLiteral("edited too"));
    ASSERT_TRUE(main().save());
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage"), 300);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage WHERE uid = 'r0-0' AND text = 'edited'"), 1);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage WHERE uid = 'r0-1' AND text = 'edited too'"), 1);
}

} // namespace tarnel::test
