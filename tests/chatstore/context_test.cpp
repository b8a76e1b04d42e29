// One context on its own: fetches see its unsaved inserts, edits and deletions, one object per row, saves
// that touch the file only when there is something to write, failures that keep the changes, objects whose
// rows are gone, and the notifications with the changed ids.
#include "helpers/StoreFixture.h"

#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/SqliteStore.h"
#include "chatstore/StoreQueries.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "support/HeldWriter.h"
#include "support/TestKit.h"

#include <QObject>
#include <QScopeGuard>
#include <QTimeZone>

#include <atomic>
#include <future>

using namespace tarnel::chatstore;

namespace tarnel::test {
namespace {

std::vector<QString> userIds(const std::vector<std::shared_ptr<QVContact>> &contacts)
{
    std::vector<QString> out;
    for (const auto &c : contacts)
        out.push_back(c->userId() + (c->inServerName().isNull() ? QString() : QLatin1Char('@') + c->inServerName()));
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<QString> uids(const std::vector<std::shared_ptr<QVMessage>> &messages)
{
    std::vector<QString> out;
    for (const auto &m : messages)
        out.push_back(m->uid());
    return out;
}

// The store's announcements carry lists of ids under the keys observers have always read (a batch has no
// inserted ones); missing keys read as no ids. The database manager's carry the conversation's id.
TEST(StoreNotificationInfo, UserInfoRoundTripsAndMissingKeysReadAsNothing)
{
    const ObjectId a(Table::Message, 1), b(Table::Conversation, 2), c(Table::Contact, 3);
    const ContextChangesInfo changes{{a}, {b, c}, {}};
    const QVariantMap info = changes.toUserInfo();
    EXPECT_EQ(info.keys(), (QStringList{"deleted", "inserted", "updated"}));
    EXPECT_EQ(info.value("updated").toList().size(), 2);
    const ContextChangesInfo back = ContextChangesInfo::fromUserInfo(info);
    EXPECT_EQ(back.inserted, changes.inserted);
    EXPECT_EQ(back.updated, changes.updated);
    EXPECT_TRUE(back.deleted.empty());

    const QVariantMap batch = StoreBatchInfo{{a}, {b}}.toUserInfo();
    EXPECT_EQ(batch.keys(), (QStringList{"deleted", "updated"}));
    EXPECT_EQ(StoreBatchInfo::fromUserInfo(batch).deleted, std::vector<ObjectId>{b});
    EXPECT_TRUE(ContextChangesInfo::fromUserInfo(batch).inserted.empty());

    const QVariantMap conversation = ConversationNotificationInfo{b}.toUserInfo();
    EXPECT_EQ(conversation.keys(), QStringList{QLatin1String(kManagedObjectIdKey)});
    EXPECT_EQ(ConversationNotificationInfo::fromUserInfo(conversation).conversation, b);

    EXPECT_TRUE(ContextChangesInfo::fromUserInfo({}).updated.empty());
    EXPECT_TRUE(StoreBatchInfo::fromUserInfo({{"updated", 5}}).updated.empty());
    EXPECT_TRUE(ConversationNotificationInfo::fromUserInfo({}).conversation.isNull());
}

} // namespace

class ContextTest : public StoreTest
{};

TEST_F(ContextTest, FetchesSeeUnsavedInsertsEditsAndDeletions)
{
    struct Case {
        const char *name;
        std::function<void(ContextTest &, Context &)> change;
        std::vector<QString> expected; // contacts "2001" on the local server
    };
    const Case cases[] = {
        {"nothing changed", [](ContextTest &, Context &) {}, {QStringLiteral("2001")}},
        {"new matching insert",
         [](ContextTest &t, Context &c) { t.contact(c, QStringLiteral("2001")); },
         {QStringLiteral("2001"), QStringLiteral("2001")}},
        {"insert on another server",
         [](ContextTest &t, Context &c) { t.contact(c, QStringLiteral("2001"), QStringLiteral("site-b")); },
         {QStringLiteral("2001")}},
        {"stored row edited to match",
         [](ContextTest &, Context &c) {
             c.fetchAs<QVContact>(queries::contactsWithUserId(QStringLiteral("2002"), {}))[0]->setUserId(
                 QStringLiteral("2001"));
         },
         {QStringLiteral("2001"), QStringLiteral("2001")}},
        {"stored row edited away",
         [](ContextTest &, Context &c) {
             c.fetchAs<QVContact>(queries::contactsWithUserId(QStringLiteral("2001"), {}))[0]->setUserId(
                 QStringLiteral("2009"));
         },
         {}},
        {"stored row marked deleted by the user",
         [](ContextTest &, Context &c) {
             c.fetchAs<QVContact>(queries::contactsWithUserId(QStringLiteral("2001"), {}))[0]->setDeletedByUser(true);
         },
         {}},
        {"stored row deleted",
         [](ContextTest &, Context &c) {
             c.deleteObject(c.fetchAs<QVContact>(queries::contactsWithUserId(QStringLiteral("2001"), {}))[0]);
         },
         {}},
    };
    contact(main(), QStringLiteral("2001"));
    contact(main(), QStringLiteral("2002"));
    contact(main(), QStringLiteral("2001"), QStringLiteral("site-a"));
    ASSERT_TRUE(main().save());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.change(*this, main());
        const FetchRequest r = queries::contactsWithUserId(QStringLiteral("2001"), {});
        EXPECT_EQ(userIds(main().fetchAs<QVContact>(r)), c.expected);
        EXPECT_EQ(main().count(r), qint64(c.expected.size()));
        EXPECT_EQ(main().fetchObjectIds(r).size(), c.expected.size());
        main().reset();
    }
}

TEST_F(ContextTest, SortedWindowsMergeUnsavedChangesWithStoredRows)
{
    auto me = contact(main(), QStringLiteral("1001"));
    auto conv = conversation(main(), me, contact(main(), QStringLiteral("2001")));
    std::vector<QVMessagePtr> stored;
    for (int i = 1; i <= 10; ++i)
        stored.push_back(message(main(), conv, QStringLiteral("m%1").arg(i), i * 1000));
    ASSERT_TRUE(main().save());

    message(main(), conv, QStringLiteral("new"), 11000);                         // newest of all
    stored[2]->setTime(QDateTime::fromMSecsSinceEpoch(20000, QTimeZone::utc())); // m3 moves to the top
    main().deleteObject(stored[9]);                                              // m10 goes
    const FetchRequest newest = queries::newestMessagesInConversation(conv->objectID(), 3);
    const std::vector<QString> expected{QStringLiteral("m3"), QStringLiteral("new"), QStringLiteral("m9")};
    EXPECT_EQ(uids(main().fetchAs<QVMessage>(newest)), expected);
    FetchRequest page = newest;
    page.fetchOffset = 2;
    EXPECT_EQ(uids(main().fetchAs<QVMessage>(page)),
              (std::vector<QString>{QStringLiteral("m9"), QStringLiteral("m8"), QStringLiteral("m7")}));
    EXPECT_EQ(main().count(queries::newestMessagesInConversation(conv->objectID(), 0)), 10);
    ASSERT_TRUE(main().save());
    EXPECT_EQ(uids(main().fetchAs<QVMessage>(newest)), expected);
    reopen();
    EXPECT_EQ(uids(main().fetchAs<QVMessage>(newest)), expected);
}

TEST_F(ContextTest, OneObjectPerRow)
{
    auto c = contact(main(), QStringLiteral("2001"));
    auto fetched = main().fetchAs<QVContact>(queries::contactsWithUserId(QStringLiteral("2001"), {}));
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0], c);
    ASSERT_TRUE(main().save());
    EXPECT_EQ(main().existingObject(c->objectID()), c);
    EXPECT_EQ(main().fetchAs<QVContact>(QVContact::fetchRequest())[0], c);
    const ObjectId id = c->objectID();
    c.reset();
    fetched.clear();
    auto again = main().existing<QVContact>(id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again, main().existingObject(id));
    EXPECT_EQ(again->userId(), QStringLiteral("2001"));
}

// A list of ids (a group's members) is answered as resolve() answers each id, in the given order and without the
// ids that have no row: held objects as they are (unsaved edits, new ones), deleted ones left out, and the rows
// the context does not hold read with one statement for them all.
TEST_F(ContextTest, ResolvingAListReadsTheRowsNotHeldTogetherAndAnswersAsResolveDoes)
{
    const ObjectId a = contact(main(), QStringLiteral("3001"))->objectID();
    const ObjectId b = contact(main(), QStringLiteral("3002"))->objectID();
    const ObjectId c = contact(main(), QStringLiteral("3003"))->objectID();
    const ObjectId d = contact(main(), QStringLiteral("3004"))->objectID();
    ASSERT_TRUE(main().save());
    const ObjectId none(Table::Contact, d.row + 1000);

    // Another main context over the file holds none of them until asked.
    const auto other = Context::createMain(m_container->store(), QStringLiteral("other"));
    const auto edited = other->existing<QVContact>(b);
    edited->setNickname(QStringLiteral("Bee"));
    other->deleteObject(other->existingObject(c));
    const auto added = contact(*other, QStringLiteral("3005"));
    const quint64 before = other->lookUpsMade();

    const auto got = other->resolveAll({d, none, b, c, added->objectID(), a, d});
    EXPECT_EQ(other->lookUpsMade() - before, 1u);
    std::vector<QString> ids;
    for (const auto &o : got)
        ids.push_back(std::static_pointer_cast<QVContact>(o)->userId());
    EXPECT_EQ(ids, (std::vector<QString>{"3004", "3002", "3005", "3001", "3004"}));
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], got[4]);
    EXPECT_EQ(got[1], edited);
    EXPECT_EQ(std::static_pointer_cast<QVContact>(got[1])->nickname(), QStringLiteral("Bee"));
    EXPECT_EQ(got[2], added);
    // One object per row: resolving one of them again finds the same object without reading.
    EXPECT_EQ(other->existingObject(a), got[3]);
    EXPECT_EQ(other->lookUpsMade() - before, 1u);
    EXPECT_TRUE(other->resolveAll({}).empty());
}

TEST_F(ContextTest, SaveWithoutChangesLeavesTheFileAlone)
{
    contact(main(), QStringLiteral("2001"));
    ASSERT_TRUE(main().save());
    const quint64 before = store().writeGeneration();
    EXPECT_FALSE(main().hasChanges());
    EXPECT_TRUE(main().save());
    auto c = main().fetchAs<QVContact>(QVContact::fetchRequest())[0];
    c->setUserId(QStringLiteral("2001")); // the same value is no change
    EXPECT_FALSE(main().hasChanges());
    EXPECT_TRUE(main().save());
    EXPECT_EQ(store().writeGeneration(), before);
}

TEST_F(ContextTest, AFailedSaveKeepsEveryChangeAndWritesNothing)
{
    LogCapture log;
    ASSERT_TRUE(store().execOnWriterForTesting(QStringLiteral(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.QVMessage BEGIN SELECT RAISE(ABORT, 'disk says no'); END")));
    auto me = contact(main(), QStringLiteral("1001"));
    auto conv = conversation(main(), me, contact(main(), QStringLiteral("2001")));
    auto m = message(main(), conv, QStringLiteral("m1"), 1000);
    QString error;
    EXPECT_FALSE(main().save(&error));
    EXPECT_TRUE(error.contains(QStringLiteral("disk says no"))) << error.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("disk says no")));
    EXPECT_TRUE(main().hasChanges());
    EXPECT_TRUE(m->isInserted());
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVContact"), 0); // all or nothing
    ASSERT_TRUE(store().execOnWriterForTesting(QStringLiteral("DROP TRIGGER temp.refuse")));
    EXPECT_TRUE(main().save());
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage"), 1);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVContact"), 2);
}

TEST_F(ContextTest, ObjectsWhoseRowIsGoneNeverCrash)
{
    LogCapture log;
    auto me = contact(main(), QStringLiteral("1001"));
    auto conv = conversation(main(), me, contact(main(), QStringLiteral("2001")));
    auto m = message(main(), conv, QStringLiteral("m1"), 1000);
    ASSERT_TRUE(main().save());

    // Removed behind the context's back: the next edit finds no row, the save still succeeds.
    ASSERT_TRUE(
        store().execOnWriterForTesting(QStringLiteral("DELETE FROM QVMessage WHERE id = %1").arg(m->objectID().row)));
    m->setText(QStringLiteral("edited"));
    EXPECT_TRUE(main().save());
    EXPECT_TRUE(m->isGone());
    EXPECT_TRUE(log.contains(QStringLiteral("no longer existed")));
    EXPECT_EQ(m->uid(), QStringLiteral("m1"));

    // Removed by another context's save: merged in, the object reads as before and points nowhere.
    auto background = m_container->newBackgroundContext();
    const ObjectId convId = conv->objectID();
    background->performAndWait([&] {
        background->deleteObject(background->existingObject(convId));
        ASSERT_TRUE(background->save());
    });
    ASSERT_EVENTUALLY(conv->isGone(), true);
    EXPECT_TRUE(conv->overview().boolValue());
    EXPECT_FALSE(conv->localContact());
    EXPECT_FALSE(main().existingObject(convId));
    conv->setOverview(false); // ignored
    EXPECT_TRUE(conv->overview().boolValue());
    EXPECT_TRUE(main().save());

    // After a reset and after the context went away.
    auto c = main().existing<QVContact>(me->objectID());
    main().reset();
    EXPECT_TRUE(c->isGone());
    EXPECT_EQ(c->managedObjectContext(), nullptr);
    EXPECT_EQ(c->userId(), QStringLiteral("1001"));
    c->setUserId(QStringLiteral("x"));
    EXPECT_TRUE(c->localConversations().empty());
    auto d = main().existing<QVContact>(me->objectID());
    m_container.reset();
    EXPECT_EQ(d->userId(), QStringLiteral("1001"));
    EXPECT_TRUE(d->isGone());
    EXPECT_TRUE(d->localConversations().empty());
}

TEST_F(ContextTest, ChangesAndSavesAreAnnouncedWithTheirIds)
{
    QObject receiver;
    std::vector<QVariantMap> changed, saved;
    auto &center = NotificationCenter::defaultCenter();
    center.addObserver(
        QLatin1String(kObjectsDidChangeNotification), &receiver,
        [&](const Notification &n) { changed.push_back(n.userInfo); }, main().notificationObject());
    center.addObserver(
        QLatin1String(kContextDidSaveNotification), &receiver,
        [&](const Notification &n) { saved.push_back(n.userInfo); }, main().notificationObject());
    auto ids = [](const QVariantMap &info) { return ContextChangesInfo::fromUserInfo(info); };

    auto a = contact(main(), QStringLiteral("2001"));
    auto b = contact(main(), QStringLiteral("2002"));
    ASSERT_EVENTUALLY(changed.empty(), false);
    EXPECT_EQ(ids(changed.back()).inserted, (std::vector<ObjectId>{a->objectID(), b->objectID()}));
    ASSERT_TRUE(main().save());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(ids(saved.back()).inserted, (std::vector<ObjectId>{a->objectID(), b->objectID()}));

    changed.clear();
    a->setNickname(QStringLiteral("Ann"));
    main().deleteObject(b);
    drainEvents();
    ASSERT_EQ(changed.size(), 1u) << "changes of one turn of the event loop come together";
    EXPECT_EQ(ids(changed.back()).updated, std::vector<ObjectId>{a->objectID()});
    EXPECT_EQ(ids(changed.back()).deleted, std::vector<ObjectId>{b->objectID()});
    ASSERT_TRUE(main().save());
    EXPECT_EQ(ids(saved.back()).updated, std::vector<ObjectId>{a->objectID()});
    EXPECT_EQ(ids(saved.back()).deleted, std::vector<ObjectId>{b->objectID()});
}

TEST_F(ContextTest, ObjectIdsAreValuesThatSurviveTextAndVariants)
{
    auto m = main().insert<QVMessage>();
    const ObjectId id = m->objectID();
    EXPECT_FALSE(id.isNull());
    EXPECT_EQ(ObjectId::fromUriRepresentation(id.uriRepresentation()), id);
    EXPECT_EQ(QVariant::fromValue(id).value<ObjectId>(), id);
    for (const char *bad : {"", "x-tarnel-chatstore://QVNothing/1", "x-tarnel-chatstore://QVMessage/-4",
                            "x-tarnel-chatstore://QVMessage/abc", "http://QVMessage/1"})
        EXPECT_TRUE(ObjectId::fromUriRepresentation(QLatin1String(bad)).isNull()) << bad;
    // Permanent from the insert: the same id after the save.
    ASSERT_TRUE(main().save());
    EXPECT_EQ(m->objectID(), id);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT id FROM QVMessage")), id.row);
}

namespace {

QString repeatedText(const QString &piece, int times)
{
    QString out;
    out.reserve(piece.size() * times);
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

} // namespace

// A list's fetch reads long texts only up to kBoundedTextBytes of UTF-8: the object holds the start (never a
// character cut in two), and every getter of the text reads the rest, so nothing else sees a shortened text.
TEST_F(ContextTest, ABoundedFetchHoldsTheStartOfLongTextsAndReadsTheWholeWhenAsked)
{
    ASSERT_EQ(kBoundedTextBytes, 8192);
    struct Case {
        const char *uid;
        QString text;
        bool partial;
        QString start; // what the object holds after the fetch
    };
    const QString euros = QStringLiteral("a") + repeatedText(QStringLiteral("\u20AC"), 5000); // 1 + 3 bytes each
    const QString unbroken(200000, QLatin1Char('x'));
    const QString accents(100000, QChar(0xE9)); // 2 bytes each
    const QString exact(8192, QLatin1Char('y'));
    const Case cases[] = {
        {"unbroken", unbroken, true, QString(8192, QLatin1Char('x'))},
        {"accents", accents, true, QString(4096, QChar(0xE9))},
        // 8,192 bytes end inside the 2,731st euro sign: the start stops before it.
        {"euros", euros, true, QStringLiteral("a") + repeatedText(QStringLiteral("\u20AC"), 2730)},
        {"exact", exact, false, exact},
        {"short", QStringLiteral("OK"), false, QStringLiteral("OK")},
        {"empty", QStringLiteral(""), false, QStringLiteral("")},
        {"none", QString(), false, QString()},
    };
    auto me = contact(main(), QStringLiteral("1001"));
    auto conv = conversation(main(), me, contact(main(), QStringLiteral("2001")));
    qint64 at = 1000;
    for (const Case &c : cases)
        message(main(), conv, QString::fromLatin1(c.uid), at++)->setText(c.text);
    ASSERT_TRUE(main().save());
    main().reset();

    FetchRequest request = queries::newestMessagesInConversation(conv->objectID(), 0);
    request.boundedTextColumns = {MessageCol::text};
    const auto fetched = main().fetchAs<QVMessage>(request);
    ASSERT_EQ(fetched.size(), std::size(cases));
    for (const auto &m : fetched) {
        const auto c = std::find_if(std::begin(cases), std::end(cases),
                                    [&](const Case &c) { return m->uid() == QLatin1String(c.uid); });
        ASSERT_NE(c, std::end(cases));
        SCOPED_TRACE(c->uid);
        bool whole = false;
        const QString held = m->loadedText(&whole);
        EXPECT_EQ(m->isPartlyLoaded(MessageCol::text), c->partial);
        EXPECT_EQ(whole, !c->partial);
        EXPECT_TRUE(held == c->start) << held.size();
        EXPECT_EQ(held.isNull(), c->text.isNull());
        // The getter reads the whole, once.
        EXPECT_TRUE(m->text() == c->text);
        EXPECT_FALSE(m->isPartlyLoaded(MessageCol::text));
        EXPECT_TRUE(m->loadedText() == c->text);
    }
}

// What other code does with an object fetched in part never loses the stored text: a change of another column
// saves and merges without touching it, and a new text equal to the start held is still written.
TEST_F(ContextTest, AnObjectHeldInPartKeepsItsStoredTextThroughEditsSavesAndMerges)
{
    const QString unbroken(200000, QLatin1Char('x'));
    auto me = contact(main(), QStringLiteral("1001"));
    auto conv = conversation(main(), me, contact(main(), QStringLiteral("2001")));
    message(main(), conv, QStringLiteral("long"), 1000)->setText(unbroken);
    message(main(), conv, QStringLiteral("other"), 1001)->setText(unbroken);
    ASSERT_TRUE(main().save());
    main().reset();
    FetchRequest request = queries::newestMessagesInConversation(conv->objectID(), 0);
    request.boundedTextColumns = {MessageCol::text};
    auto fetched = main().fetchAs<QVMessage>(request);
    ASSERT_EQ(fetched.size(), 2u);
    auto other = fetched[0], edited = fetched[1];
    ASSERT_EQ(edited->uid(), QStringLiteral("long"));
    ASSERT_TRUE(edited->isPartlyLoaded(MessageCol::text) && other->isPartlyLoaded(MessageCol::text));

    // Another column changed here and saved: the text stays as stored, still held in part.
    other->setIsRead(false);
    ASSERT_TRUE(main().save());
    EXPECT_TRUE(other->isPartlyLoaded(MessageCol::text));
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT length(text) FROM QVMessage WHERE uid = 'other'")), 200000);

    // Changed by another context: merged in, the start still held, the whole still the stored one.
    auto background = m_container->newBackgroundContext();
    const ObjectId otherId = other->objectID();
    background->performAndWait([&] {
        background->existing<QVMessage>(otherId)->setIsDelivered(true);
        ASSERT_TRUE(background->save());
    });
    ASSERT_EVENTUALLY(other->isDelivered().boolValue(), true);
    EXPECT_TRUE(other->isPartlyLoaded(MessageCol::text));
    EXPECT_TRUE(other->text() == unbroken);

    // The new text is the very start the object held: still a change, and written.
    const QString start = edited->loadedText();
    ASSERT_EQ(start.size(), kBoundedTextBytes);
    edited->setText(start);
    EXPECT_TRUE(main().hasChanges());
    ASSERT_TRUE(main().save());
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT length(text) FROM QVMessage WHERE uid = 'long'")), kBoundedTextBytes);
    EXPECT_TRUE(edited->text() == start);
}

// An object held in part whose row goes before the rest was read keeps what it holds as the start it is: its
// row deleted behind the context's back, deleted by another context (merged in), or the object detached by a
// reset. The getters read no text then, never the first 8 KiB as if they were the message.
TEST_F(ContextTest, AStartWhoseRowIsGoneIsNeverTakenForTheWholeText)
{
    const QString unbroken(200000, QLatin1Char('x'));
    const QString start(kBoundedTextBytes, QLatin1Char('x'));
    struct Case {
        const char *name;
        std::function<void(ContextTest &, const ObjectId &)> removeRow;
        qint64 rowsLeft;
    };
    const Case cases[] = {
        {"deleted behind the context's back",
         [](ContextTest &t, const ObjectId &id) {
             ASSERT_TRUE(t.store().execOnWriterForTesting(
                 QStringLiteral("DELETE FROM QVMessage WHERE id = %1").arg(id.row)));
         },
         0},
        {"deleted by another context",
         [](ContextTest &t, const ObjectId &id) {
             auto background = t.m_container->newBackgroundContext();
             background->performAndWait([&] {
                 background->deleteObject(background->existingObject(id));
                 ASSERT_TRUE(background->save());
             });
         },
         0},
        // The row stays, but the object has nothing left to read it from.
        {"detached by a reset", [](ContextTest &t, const ObjectId &) { t.main().reset(); }, 1},
    };
    auto me = contact(main(), QStringLiteral("1001"));
    auto conv = conversation(main(), me, contact(main(), QStringLiteral("2001")));
    ASSERT_TRUE(main().save());
    qint64 at = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString uid = QStringLiteral("long-%1").arg(at);
        message(main(), conv, uid, at++)->setText(unbroken);
        ASSERT_TRUE(main().save());
        main().reset();
        drainEvents();
        FetchRequest request = queries::newestMessagesInConversation(conv->objectID(), 0);
        request.boundedTextColumns = {MessageCol::text};
        const auto fetched = main().fetchAs<QVMessage>(request);
        ASSERT_EQ(fetched.size(), 1u);
        const auto held = fetched[0];
        ASSERT_TRUE(held->isPartlyLoaded(MessageCol::text));
        c.removeRow(*this, held->objectID());
        drainEvents();
        EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage WHERE uid = '%1'").arg(uid)), c.rowsLeft);

        EXPECT_TRUE(held->text().isNull()) << held->text().size();
        EXPECT_TRUE(held->isPartlyLoaded(MessageCol::text));
        bool whole = true;
        EXPECT_TRUE(held->loadedText(&whole) == start);
        EXPECT_FALSE(whole);
        // Asked again: still no text, still only the start.
        EXPECT_TRUE(held->text().isNull());
        EXPECT_TRUE(held->isPartlyLoaded(MessageCol::text));
        conv = main().existing<QVConversation>(conv->objectID());
        ASSERT_TRUE(conv);
    }
}

// A main context's save behind of a long body is written on the store's writer thread: the call returns before
// the file has it (and says so), the main context and what it tells observers stay as with a save written at
// once, later saves behind are written after it in order, and a deletion waits for it.
TEST_F(ContextTest, ALongSaveBehindIsWrittenOnTheWriterThreadInOrderAndAnnouncedOnceWritten)
{
    QObject receiver;
    std::vector<ContextChangesInfo> saved;
    NotificationCenter::defaultCenter().addObserver(
        QLatin1String(kContextDidSaveNotification), &receiver,
        [&](const Notification &n) {
            EXPECT_TRUE(isMainThread());
            saved.push_back(ContextChangesInfo::fromUserInfo(n.userInfo));
        },
        main().notificationObject());
    auto me = contact(main(), QStringLiteral("1001"));
    auto conv = conversation(main(), me, contact(main(), QStringLiteral("2001")));
    ASSERT_TRUE(main().save());
    saved.clear();

    // The writer thread held until the test lets it go: what save() left to it cannot have happened yet.
    std::promise<void> hold;
    store().writeBehind([held = hold.get_future().share()] { held.wait(); });
    const QString body(600000, QChar(0xE9)); // 1.2 MB of UTF-8
    auto big = message(main(), conv, QStringLiteral("big"), 2000);
    big->setText(body);
    ASSERT_EQ(main().saveBehind({}), Context::BehindSave::Handed);
    EXPECT_FALSE(main().hasChanges());
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage WHERE uid = 'big'")), 0);
    // The main context still finds it, and a small save behind after it goes behind it.
    const auto listed = main().fetchAs<QVMessage>(queries::newestMessagesInConversation(conv->objectID(), 0));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], big);
    big->setIsRead(false);
    ASSERT_EQ(main().saveBehind({}), Context::BehindSave::Handed);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage WHERE uid = 'big'")), 0);
    hold.set_value();

    ASSERT_EVENTUALLY(saved.size(), 2u);
    EXPECT_EQ(saved[0].inserted, std::vector<ObjectId>{big->objectID()});
    EXPECT_EQ(saved[1].updated, std::vector<ObjectId>{big->objectID()});
    EXPECT_FALSE(big->hasChanges());
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT length(text) FROM QVMessage WHERE uid = 'big' AND isRead = 0")),
              600000);
    auto background = m_container->newBackgroundContext();
    const ObjectId id = big->objectID();
    background->performAndWait([&] { EXPECT_TRUE(background->existing<QVMessage>(id)->text() == body); });

    // A deletion right after another long save behind is written after it.
    auto second = message(main(), conv, QStringLiteral("second"), 3000);
    second->setText(body);
    ASSERT_EQ(main().saveBehind({}), Context::BehindSave::Handed);
    main().deleteObject(second);
    ASSERT_TRUE(main().save());
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage WHERE uid = 'second'")), 0);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage")), 1);
}

// A save() is in the file when it returns true, whatever its size: a long body is no reason to return before the
// write. Behind writes handed over before, it waits for them and writes after them; a failed one among them is
// written again with it, and a failure is told as such, the changes kept for the next save. (A long save once
// went to the writer thread and returned true at once; when that write failed nobody heard, and the changes,
// no longer marked unsaved, were lost at close.)
TEST_F(ContextTest, ASaveIsInTheFileWhenItSaysSoWhateverItsSizeAndWhatWasHandedBefore)
{
    auto me = contact(main(), QStringLiteral("1001"));
    auto conv = conversation(main(), me, contact(main(), QStringLiteral("2001")));
    ASSERT_TRUE(main().save());
    const QString body(600000, QChar(0xE9)); // 1.2 MB of UTF-8

    auto big = message(main(), conv, QStringLiteral("big"), 2000);
    big->setText(body);
    ASSERT_TRUE(main().save());
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT length(text) FROM QVMessage WHERE uid = 'big'")), 600000);
    EXPECT_FALSE(main().hasChanges());

    LogCapture log;
    ASSERT_TRUE(store().execOnWriterForTesting(QStringLiteral(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.QVMessage BEGIN SELECT RAISE(ABORT, 'disk says no'); END")));
    auto refused = message(main(), conv, QStringLiteral("refused"), 3000);
    refused->setText(body);
    QString error;
    EXPECT_FALSE(main().save(&error));
    EXPECT_TRUE(error.contains(QStringLiteral("disk says no"))) << error.toStdString();
    EXPECT_TRUE(main().hasChanges());
    EXPECT_TRUE(refused->isInserted());

    // Behind a write handed over that fails: this save waits for it, and says how both went.
    auto handed = message(main(), conv, QStringLiteral("handed"), 4000);
    bool told = false, toldOk = true;
    ASSERT_EQ(main().saveBehind([&](bool written, double) {
        told = true;
        toldOk = written;
    }),
              Context::BehindSave::Handed);
    big->setIsRead(false);
    EXPECT_FALSE(main().save());
    EXPECT_TRUE(main().hasChanges());
    EXPECT_TRUE(handed->isInserted());
    EXPECT_FALSE(handed->isGone());
    ASSERT_EVENTUALLY(told, true);
    EXPECT_FALSE(toldOk);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage")), 1);

    ASSERT_TRUE(store().execOnWriterForTesting(QStringLiteral("DROP TRIGGER temp.refuse")));
    ASSERT_TRUE(main().save());
    EXPECT_FALSE(main().hasChanges());
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage")), 3);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage WHERE uid = 'big' AND isRead = 0")), 1);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT length(text) FROM QVMessage WHERE uid = 'refused'")), 600000);
    reopen();
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage")), 3);
}

// A write behind that fails, followed by one already handed over that changes the same new row: the second finds
// no row to change, yet the row is not gone. It is still a change, inserted whole by the next save. (It was
// marked gone, and what the first write held was lost.)
TEST_F(ContextTest, ARowWhoseWriteBehindFailedIsNotGoneWhenALaterWriteFindsItMissing)
{
    auto me = contact(main(), QStringLiteral("1001"));
    auto conv = conversation(main(), me, contact(main(), QStringLiteral("2001")));
    ASSERT_TRUE(main().save());
    LogCapture log;
    std::vector<bool> told;
    auto tell = [&](bool written, double) { told.push_back(written); };
    {
        HeldWriter writer(store());
        auto first = message(main(), conv, QStringLiteral("first"), 2000);
        ASSERT_EQ(main().saveBehind(tell), Context::BehindSave::Handed);
        first->setIsRead(false);
        first->setText(QStringLiteral("edited"));
        ASSERT_EQ(main().saveBehind(tell), Context::BehindSave::Handed);
        ASSERT_TRUE(store().execOnWriterForTesting(QStringLiteral(
            "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.QVMessage BEGIN SELECT RAISE(ABORT, 'disk says no'); "
            "END")));
    }
    ASSERT_EVENTUALLY(told.size(), 2u);
    EXPECT_EQ(told, (std::vector<bool>{false, true}));
    const auto first = QVMessage::messageWithUid(QStringLiteral("first"), me.get(), &main());
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->isGone());
    EXPECT_TRUE(first->isInserted());
    EXPECT_TRUE(main().hasChanges());
    EXPECT_FALSE(log.contains(QStringLiteral("no longer existed")));

    ASSERT_TRUE(store().execOnWriterForTesting(QStringLiteral("DROP TRIGGER temp.refuse")));
    ASSERT_TRUE(main().save());
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage WHERE uid = 'first' AND isRead = 0 AND "
                                        "text = 'edited'")),
              1);
}

// The same, with the save tried again after the failure handed over before the later write is done (a catch-up
// tries a failed write again after a pause, which a busy machine's writer may still be behind): the row's
// insertion is in that save, so the later write finding the row missing does not make it gone, and when that
// save fails too the row is still a change, inserted whole by the next. (It was marked gone and never written.)
TEST_F(ContextTest, ARowWhoseWriteBehindFailedIsNotGoneWhenItsSaveAgainIsHandedBeforeTheLaterWriteIsDone)
{
    auto me = contact(main(), QStringLiteral("1001"));
    auto conv = conversation(main(), me, contact(main(), QStringLiteral("2001")));
    ASSERT_TRUE(main().save());
    LogCapture log;
    std::vector<bool> told;
    auto tell = [&](bool written, double) { told.push_back(written); };
    ASSERT_TRUE(store().execOnWriterForTesting(
        QStringLiteral("CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.QVMessage WHEN NEW.uid = 'first' BEGIN "
                       "SELECT RAISE(ABORT, 'disk says no'); END")));
    HeldWriter beforeFirst(store());
    auto first = message(main(), conv, QStringLiteral("first"), 2000);
    ASSERT_EQ(main().saveBehind(tell), Context::BehindSave::Handed);
    HeldWriter beforeSecond(store());
    first->setIsRead(false);
    ASSERT_EQ(main().saveBehind(tell), Context::BehindSave::Handed);

    beforeFirst.release();
    ASSERT_EVENTUALLY(told.size(), 1u);
    EXPECT_TRUE(first->isInserted());
    // Saved again while the second write still waits.
    first->setText(QStringLiteral("edited"));
    ASSERT_EQ(main().saveBehind(tell), Context::BehindSave::Handed);
    beforeSecond.release();
    ASSERT_EVENTUALLY(told.size(), 3u);
    EXPECT_EQ(told, (std::vector<bool>{false, true, false}));
    EXPECT_FALSE(first->isGone());
    EXPECT_TRUE(first->isInserted());
    EXPECT_TRUE(main().hasChanges());
    EXPECT_FALSE(log.contains(QStringLiteral("no longer existed")));

    ASSERT_TRUE(store().execOnWriterForTesting(QStringLiteral("DROP TRIGGER temp.refuse")));
    ASSERT_TRUE(main().save());
    EXPECT_FALSE(main().hasChanges());
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage WHERE uid = 'first' AND isRead = 0 AND "
                                        "text = 'edited'")),
              1);
}

// A run of saves behind, each handed over before the one before it is written (a catch-up hands its next batches
// over while the last ones are written): once an object's own write is done, what another context writes to its
// row reaches it, though a later write of other rows is still under way. (Every object written stayed "being
// written" until the writer had nothing left: it kept its values against everyone else's writes meanwhile, and
// stayed among the changed objects, which a run of writes one behind the other never let go of.)
TEST_F(ContextTest, AnObjectWrittenBehindTakesOthersWritesOnceItsOwnWriteIsDoneWhileLaterOnesGoOn)
{
    auto me = contact(main(), QStringLiteral("1001"));
    auto conv = conversation(main(), me, contact(main(), QStringLiteral("2001")));
    ASSERT_TRUE(main().save());
    int written = 0;
    auto tell = [&](bool ok, double) { written += ok ? 1 : 0; };
    std::promise<void> holdFirst;
    std::promise<void> holdSecond;
    store().writeBehind([held = holdFirst.get_future().share()] { held.wait(); });
    auto first = message(main(), conv, QStringLiteral("first"), 2000);
    ASSERT_EQ(main().saveBehind(tell), Context::BehindSave::Handed);
    store().writeBehind([held = holdSecond.get_future().share()] { held.wait(); });
    auto second = message(main(), conv, QStringLiteral("second"), 3000);
    ASSERT_EQ(main().saveBehind(tell), Context::BehindSave::Handed);
    auto releaseSecond = qScopeGuard([&] { holdSecond.set_value(); });

    holdFirst.set_value();
    ASSERT_EVENTUALLY(written, 1);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage WHERE uid = 'second'")), 0);
    // Another writer changes the row in the file, and the main context hears of it (as of another stack's save).
    ASSERT_TRUE(store().execOnWriterForTesting(
        QStringLiteral("UPDATE QVMessage SET text = 'edited elsewhere' WHERE uid = 'first'")));
    StoreChanges elsewhere;
    elsewhere.updated = {first->objectID()};
    main().mergeChanges(elsewhere);
    EXPECT_EQ(first->text(), QStringLiteral("edited elsewhere"));
    EXPECT_FALSE(main().hasChanges());

    releaseSecond.dismiss();
    holdSecond.set_value();
    ASSERT_EVENTUALLY(written, 2);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage WHERE uid = 'second'")), 1);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage WHERE uid = 'first' AND "
                                        "text = 'edited elsewhere'")),
              1);
    EXPECT_FALSE(main().hasChanges());
}

// A store closed (the program quitting) while a long save behind is still on the writer thread keeps the save.
TEST_F(ContextTest, ALongSaveBehindStillBeingWrittenWhenTheStoreClosesReachesTheFile)
{
    auto me = contact(main(), QStringLiteral("1001"));
    auto conv = conversation(main(), me, contact(main(), QStringLiteral("2001")));
    ASSERT_TRUE(main().save());
    std::promise<void> hold;
    store().writeBehind([held = hold.get_future().share()] { held.wait(); });
    const QString body(600000, QLatin1Char('z'));
    message(main(), conv, QStringLiteral("big"), 2000)->setText(body);
    ASSERT_EQ(main().saveBehind({}), Context::BehindSave::Handed);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage")), 0);
    hold.set_value();
    reopen();
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT length(text) FROM QVMessage WHERE uid = 'big'")), 600000);
    const auto all = main().fetchAs<QVMessage>(QVMessage::fetchRequest());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0]->text() == body);
}

// A save behind (what a catch-up's batches use) is written on the writer thread whatever its size: the call
// returns before the file has it, the main context shows it meanwhile, and the caller hears once it is written,
// after the save was announced, never inside the call. A write that fails is told as such and its changes are
// changes again, for the next save.
TEST_F(ContextTest, ASaveBehindIsToldOnceTheFileHasItOrThatItFailed)
{
    QObject receiver;
    QStringList order;
    NotificationCenter::defaultCenter().addObserver(
        QLatin1String(kContextDidSaveNotification), &receiver, [&](const Notification &) { order << "announced"; },
        main().notificationObject());
    auto me = contact(main(), QStringLiteral("1001"));
    auto conv = conversation(main(), me, contact(main(), QStringLiteral("2001")));
    ASSERT_TRUE(main().save());
    order.clear();

    std::promise<void> hold;
    store().writeBehind([held = hold.get_future().share()] { held.wait(); });
    auto small = message(main(), conv, QStringLiteral("small"), 2000);
    int told = 0;
    bool toldOk = false;
    qint64 onDiskWhenTold = -1;
    bool inCall = true;
    ASSERT_EQ(Context::BehindSave::Handed, main().saveBehind([&](bool written, double announceMs) {
        EXPECT_TRUE(isMainThread());
        EXPECT_FALSE(inCall);
        EXPECT_GE(announceMs, 0.0);
        ++told;
        toldOk = written;
        onDiskWhenTold = rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage WHERE uid = 'small'"));
        order << "told";
    }));
    inCall = false;
    EXPECT_FALSE(main().hasChanges());
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage WHERE uid = 'small'")), 0);
    const auto listed = main().fetchAs<QVMessage>(queries::newestMessagesInConversation(conv->objectID(), 0));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], small);
    drainEvents();
    EXPECT_EQ(told, 0);
    hold.set_value();
    ASSERT_EVENTUALLY(told, 1);
    EXPECT_TRUE(toldOk);
    EXPECT_EQ(onDiskWhenTold, 1);
    EXPECT_EQ(order, (QStringList{"announced", "told"}));

    // Nothing to write: told all the same, later.
    inCall = true;
    ASSERT_EQ(Context::BehindSave::Written, main().saveBehind([&](bool written, double) {
        EXPECT_FALSE(inCall);
        ++told;
        toldOk = written;
    }));
    inCall = false;
    ASSERT_EVENTUALLY(told, 2);
    EXPECT_TRUE(toldOk);

    LogCapture log;
    ASSERT_TRUE(store().execOnWriterForTesting(QStringLiteral(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.QVMessage BEGIN SELECT RAISE(ABORT, 'disk says no'); END")));
    auto refused = message(main(), conv, QStringLiteral("refused"), 3000);
    ASSERT_EQ(Context::BehindSave::Handed, main().saveBehind([&](bool written, double) {
        ++told;
        toldOk = written;
    }));
    ASSERT_EVENTUALLY(told, 3);
    EXPECT_FALSE(toldOk);
    EXPECT_TRUE(log.contains(QStringLiteral("disk says no")));
    EXPECT_TRUE(main().hasChanges());
    EXPECT_TRUE(refused->isInserted());
    ASSERT_TRUE(store().execOnWriterForTesting(QStringLiteral("DROP TRIGGER temp.refuse")));
    EXPECT_TRUE(main().save());
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage")), 2);
}

// A background task asked for after a save was handed to the writer thread reads the file with that save in it:
// its read waits for the writes handed over before it began. The side menu's badge is such a task: while a
// catch-up's batch was being written it counted none of the messages the room already showed, and read 0.
// The writer is held here until the task either counted (a task that does not wait counts 0) or waits.
TEST_F(ContextTest, ABackgroundTaskAskedForAfterASaveBehindCountsWhatItWrites)
{
    auto me = contact(main(), QStringLiteral("1001"));
    auto conv = conversation(main(), me, contact(main(), QStringLiteral("2001")));
    ASSERT_TRUE(main().save());

    HeldWriter writer(store());
    message(main(), conv, QStringLiteral("unread"), 2000, false);
    ASSERT_EQ(Context::BehindSave::Handed, main().saveBehind({}));
    EXPECT_TRUE(store().hasWritesBehind());

    LogCapture log;
    logging::setLevel(spdlog::level::debug);
    std::atomic<qint64> counted{-1};
    m_container->performBackgroundTask(
        [&counted, local = me->objectID()](Context &c) { counted = c.count(queries::unreadMessagesOfLocalContact(local)); });
    ASSERT_EVENTUALLY(counted.load() >= 0 || log.contains(QStringLiteral("reads after the writes handed")), true);
    writer.release();
    ASSERT_EVENTUALLY(counted.load() >= 0, true);
    EXPECT_EQ(counted.load(), 1);
    ASSERT_EVENTUALLY(store().hasWritesBehind(), false);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage WHERE isRead = 0")), 1);
}

// A run of saves behind keeps, as saves on the main thread do, only the objects of its last write alive for the
// work that follows: an object of an earlier write that nobody holds any more goes (a catch-up of 100,000
// messages written behind held every one of them).
TEST_F(ContextTest, SavesBehindLetGoOfTheObjectsOfTheWriteBefore)
{
    auto me = contact(main(), QStringLiteral("1001"));
    auto conv = conversation(main(), me, contact(main(), QStringLiteral("2001")));
    ASSERT_TRUE(main().save());
    int told = 0;
    auto saveBehindAndWait = [&] {
        const int before = told;
        ASSERT_EQ(Context::BehindSave::Handed, main().saveBehind([&](bool written, double) {
            EXPECT_TRUE(written);
            ++told;
        }));
        ASSERT_EVENTUALLY(told, before + 1);
    };
    std::weak_ptr<QVMessage> first = message(main(), conv, QStringLiteral("first"), 1000);
    saveBehindAndWait();
    std::weak_ptr<QVMessage> second = message(main(), conv, QStringLiteral("second"), 2000);
    saveBehindAndWait();
    message(main(), conv, QStringLiteral("third"), 3000);
    saveBehindAndWait();
    drainEvents();
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(second.expired());
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage")), 3);
}

} // namespace tarnel::test
