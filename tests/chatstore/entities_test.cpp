// The object model: every entity and attribute survives a save and a reopen, number attributes keep "no
// value" apart from 0, defaults, derived attributes, sub-entities in fetches, relationships with their
// inverses, and what deleting an object takes with it.
#include "helpers/StoreFixture.h"

#include "chatstore/QVBlockAllItem.h"
#include "chatstore/QVExternalNumber.h"
#include "chatstore/QVSpecialConversation.h"
#include "chatstore/StoreQueries.h"

#include <QJsonDocument>
#include <QTimeZone>

#include <sqlite3.h>

#include <limits>

using namespace tarnel::chatstore;

namespace tarnel::test {
namespace {

// A distinct value for attribute number i of a given type.
QVariant sampleValue(ColumnType type, int i, const QString &name)
{
    // Values depend on the column index i, so no two columns of a table share a value and a
    // swapped column would show.
    switch (type) {
    // Booleans go in as the integers 0 or 1, which is the form the read-back comparison expects.
    case ColumnType::Bool: return QVariant(qint64(i % 2));
    case ColumnType::Integer: return QVariant(qint64(100 + i));
    case ColumnType::Real: return QVariant(1.25 + i);
    // A non-ASCII character checks that text round-trips as UTF-8.
    case ColumnType::Text: return QVariant(QStringLiteral("text of %1 ✓").arg(name));
    // Starts with a NUL byte and holds a 0xff byte, so the blob is not valid text and must be kept
    // byte for byte.
    case ColumnType::Blob: return QVariant(QByteArray("\x00\x01\xff", 3) + name.toUtf8());
    // The milliseconds are not whole seconds, so a date column that dropped them would fail the
    // comparison.
    case ColumnType::Date: return QVariant(QDateTime::fromMSecsSinceEpoch(1709640000123 + i * 1000, QTimeZone::utc()));
    case ColumnType::Json:
        return QVariant(QVariantMap{{QStringLiteral("reader%1").arg(i), QStringLiteral("1709640000.5")}});
    // Reference columns are filled in by the caller with a new target object.
    case ColumnType::Ref: return {};
    }
    return {};
}

// Inserts a new object of the referenced table's root entity, giving a reference column a real
// object to point at.
std::shared_ptr<ManagedObject> targetFor(Context &c, Table table) { return c.insertObject(schema::rootEntity(table)); }

} // namespace

class EntitiesTest : public StoreTest
{};

TEST_F(EntitiesTest, EveryAttributeOfEveryEntitySurvivesSaveAndReopen)
{
    // What one object must read back after reopening: its id, its entity, and each attribute value
    // that was set.
    struct Expected {
        ObjectId id;
        Entity entity;
        std::vector<std::pair<QString, QVariant>> values;
    };
    std::vector<Expected> expected;
    // Runs through the entity enum from Contact to BlockAllItem, inserting one object per entity.
    for (int e = int(Entity::Contact); e <= int(Entity::BlockAllItem); ++e) {
        const Entity entity = Entity(e);
        auto obj = main().insertObject(entity);
        ASSERT_TRUE(obj);
        Expected x{obj->objectID(), entity, {}};
        const TableDef &td = schema::table(obj->table());
        for (size_t i = 0; i < td.columns.size(); ++i) {
            const ColumnDef &cd = td.columns[i];
            // A table is shared by an entity and its sub-entities. Only columns whose mask has
            // this entity's bit belong to it.
            if (!(cd.entities & entityBit(entity)))
                continue;
            const QString name = QLatin1String(cd.name);
            QVariant v = sampleValue(cd.type, int(i), name);
            // A reference value is the object id of a freshly inserted target.
            if (cd.type == ColumnType::Ref)
                v = QVariant::fromValue(targetFor(main(), cd.target)->objectID());
            // Every attribute of the entity must accept its value.
            ASSERT_TRUE(obj->setValueForKey(name, v)) << schema::entityName(entity).toStdString() << "." << cd.name;
            x.values.emplace_back(name, v);
        }
        expected.push_back(x);
    }
    ASSERT_TRUE(main().save());
    reopen();
    for (const Expected &x : expected) {
        // After reopening, the object is loaded from the file by its id.
        auto obj = main().existingObject(x.id);
        ASSERT_TRUE(obj) << schema::entityName(x.entity).toStdString();
        // The entity comes back as well, so a sub-entity row in a shared table is not read as its
        // parent.
        EXPECT_EQ(obj->entity(), x.entity);
        for (const auto &[name, v] : x.values)
            EXPECT_EQ(obj->valueForKey(name), v)
                << schema::entityName(x.entity).toStdString() << "." << name.toStdString();
    }
    // The classes match the entities.
    EXPECT_TRUE(
        std::dynamic_pointer_cast<QVSystemMessage>(main().existingObject(expected[int(Entity::SystemMessage) - 1].id)));
    EXPECT_TRUE(std::dynamic_pointer_cast<QVGroupConversation>(
        main().existingObject(expected[int(Entity::GroupConversation) - 1].id)));
    EXPECT_TRUE(
        std::dynamic_pointer_cast<QVBlockAllItem>(main().existingObject(expected[int(Entity::BlockAllItem) - 1].id)));
}

TEST_F(EntitiesTest, NumbersWithoutValueStayApartFromZeroAndEmptyTextFromNone)
{
    // m sets nothing. n sets each attribute to a false, zero or empty value.
    auto m = main().insert<QVMessage>();
    auto n = main().insert<QVMessage>();
    n->setIsDelivered(false);
    n->setIsReadByRemote(0);
    n->setLatitude(0.0);
    n->setText(QStringLiteral(""));
    n->setReadTimeDict(QVariantMap{});
    ASSERT_TRUE(main().save());
    reopen();
    auto m2 = main().existing<QVMessage>(m->objectID());
    auto n2 = main().existing<QVMessage>(n->objectID());
    ASSERT_TRUE(m2 && n2);
    // m's unset attributes read as having no value, yet an unset boolean still gives false from
    // boolValue.
    EXPECT_FALSE(m2->isDelivered().hasValue());
    EXPECT_FALSE(m2->isDelivered().boolValue());
    EXPECT_FALSE(m2->isReadByRemote().hasValue());
    EXPECT_FALSE(m2->latitude().hasValue());
    // Unset text reads as null, and an unset map reads as an invalid QVariant.
    EXPECT_TRUE(m2->text().isNull());
    EXPECT_FALSE(m2->readTimeDict().isValid());
    // n's false, 0 and 0.0 keep a value after reopening.
    EXPECT_TRUE(n2->isDelivered().hasValue());
    EXPECT_FALSE(n2->isDelivered().boolValue());
    EXPECT_TRUE(n2->isReadByRemote().hasValue());
    EXPECT_EQ(n2->isReadByRemote().integerValue(), 0);
    EXPECT_TRUE(n2->latitude().hasValue());
    // Empty text stays empty rather than null, and an empty map stays an empty map.
    EXPECT_FALSE(n2->text().isNull());
    EXPECT_TRUE(n2->text().isEmpty());
    EXPECT_EQ(n2->readTimeDict(), QVariant(QVariantMap{}));
}

TEST_F(EntitiesTest, ValuesAFileHoldsBeyondTheirRangeReadAsTheNearestOrNone)
{
    // A file edited by hand (or damaged) may hold any real in a date or integer column.
    auto m = main().insert<QVMessage>();
    // m is the only message, so the UPDATE without a WHERE clause below sets exactly its row.
    m->setUid(QStringLiteral("m"));
    ASSERT_TRUE(main().save());
    const qint64 max = std::numeric_limits<qint64>::max(), min = std::numeric_limits<qint64>::min();
    // Each raw real is written into both the integer column state and the date column time.
    const struct {
        const char *value;
        qint64 state;     // the integer column
        bool timeIsValid; // the date column
    } cases[] = {
        {"1e300", max, true},
        {"-1e300", min, true},
        {"9223372036854775808.0", max, true},
        {"-9223372036854775809.0", min, true},
        {"1.5", 1, true},
        {"-2.9", -2, true},
    };
    // Worked cases: 1e300 and 2^63 read as qint64 max, and their negatives as min. 1.5 reads as 1
    // and -2.9 as -2, so integers saturate and otherwise truncate toward zero. The time is valid
    // in every case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // The container is released first, so the file can be changed with plain SQLite calls
        // while no store holds it open.
        m_container.reset();
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &db), SQLITE_OK);
        const QByteArray sql = QByteArray("UPDATE QVMessage SET state = ") + c.value + ", time = " + c.value;
        ASSERT_EQ(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        // Reopening reads the values back from the file rather than from objects still held.
        reopen();
        auto read = main().existing<QVMessage>(m->objectID());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->state().integerValue(), c.state);
        // After this check, the section identifier is derived from the same out-of-range time, and
        // that call only has to return.
        EXPECT_EQ(read->time().isValid(), c.timeIsValid);
        (void)read->sectionIdentifier();
    }
    // The number type keeps a real; as an integer it saturates, and NaN (which SQLite itself never stores) is 0.
    EXPECT_EQ(NumberValue(1e300).integerValue(), max);
    EXPECT_EQ(NumberValue(-std::numeric_limits<double>::infinity()).integerValue(), min);
    // NaN as an integer is 0.
    EXPECT_EQ(NumberValue(std::numeric_limits<double>::quiet_NaN()).integerValue(), 0);
}

TEST_F(EntitiesTest, NewObjectsCarryTheModelDefaults)
{
    // Each case lists attributes with the value a freshly inserted object of that entity reads,
    // where {} means no value.
    struct Case {
        Entity entity;
        std::vector<std::pair<const char *, QVariant>> defaults;
    };
    const Case cases[] = {
        {Entity::Conversation,
         {{"overview", qint64(1)},
          {"deletedByUser", qint64(0)},
          {"messageInitCount", qint64(0)},
          {"hasMoreMessagesOnRemote", {}}}},
        {Entity::GroupConversation,
         {{"overview", qint64(1)},
          {"deletedByUser", qint64(0)},
          {"messageInitCount", qint64(0)},
          {"isVisible", {}},
          {"groupType", {}}}},
        {Entity::Contact, {{"deletedByUser", qint64(0)}, {"inServerName", {}}}},
        {Entity::Message, {{"isDelivered", {}}, {"isRead", {}}, {"state", {}}, {"isBroadcastMessage", {}}}},
    };
    for (const Case &c : cases) {
        // Checked straight after insert, before any save.
        auto fresh = main().insertObject(c.entity);
        for (const auto &[key, value] : c.defaults)
            EXPECT_EQ(fresh->valueForKey(QLatin1String(key)), value)
                << schema::entityName(c.entity).toStdString() << "." << key;
    }
    // A conversation created with only its two contacts is listed and counts no extra unread messages.
    auto me = contact(main(), QStringLiteral("1001"));
    auto you = contact(main(), QStringLiteral("2001"));
    auto conv = conversation(main(), me, you);
    EXPECT_TRUE(conv->overview().boolValue());
    EXPECT_FALSE(conv->deletedByUser().boolValue());
    EXPECT_EQ(conv->messageInitCount().integerValue(), 0);
    ASSERT_TRUE(main().save());
    // The conversation list for me, with 20 as its second argument, finds the conversation:
    // overview 1 and deletedByUser 0 keep it listed.
    EXPECT_EQ(main().fetch(queries::conversationList(me->objectID(), 20)).size(), 1u);
}

TEST_F(EntitiesTest, CombinedKeysFollowTheirAttributes)
{
    // The combined key is worked out again after each change to either part.
    auto c = contact(main(), QStringLiteral("2001"));
    // Without a server name, the key is the bare user id.
    EXPECT_EQ(c->userIdAtServerNameIfNonNil(), QStringLiteral("2001"));
    c->setInServerName(QStringLiteral("site-b"));
    // With a server name, it is the user id, an @ and the server name, as in 2001@site-b.
    EXPECT_EQ(c->userIdAtServerNameIfNonNil(), QStringLiteral("2001@site-b"));
    c->setUserId(QStringLiteral("2002"));
    EXPECT_EQ(c->userIdAtServerNameIfNonNil(), QStringLiteral("2002@site-b"));
    // Setting a null server name goes back to the bare id.
    c->setInServerName(QString());
    EXPECT_EQ(c->userIdAtServerNameIfNonNil(), QStringLiteral("2002"));

    auto g = main().insert<QVGroupConversation>();
    g->setGroupId(QStringLiteral("42"));
    EXPECT_EQ(g->groupIdAtServerNameIfNonNil(), QStringLiteral("42"));
    g->setInServerName(QStringLiteral("site.c-3"));
    EXPECT_EQ(g->groupIdAtServerNameIfNonNil(), QStringLiteral("42@site.c-3"));
    g->setInServerName(QString());
    EXPECT_EQ(g->groupIdAtServerNameIfNonNil(), QStringLiteral("42"));
}

TEST_F(EntitiesTest, SectionIdentifierIsTheLocalDayAndFollowsTheTime)
{
    auto m = main().insert<QVMessage>();
    // A message without a time has an empty section identifier.
    EXPECT_TRUE(m->sectionIdentifier().isEmpty());
    m->setTime(QDateTime(QDate(2024, 3, 5), QTime(13, 0), Qt::LocalTime));
    // The local date as yyyyMMdd: 5 March 2024 at 13:00 gives 20240305.
    EXPECT_EQ(m->sectionIdentifier(), QStringLiteral("20240305"));
    // Changing the time changes the identifier: 31 December 2023 at 23:30 local time gives
    // 20231231, following the local day.
    m->setTime(QDateTime(QDate(2023, 12, 31), QTime(23, 30), Qt::LocalTime));
    EXPECT_EQ(m->sectionIdentifier(), QStringLiteral("20231231"));
    ASSERT_TRUE(main().save());
    reopen();
    auto again = main().existing<QVMessage>(m->objectID());
    // After reopening, the identifier is derived again from the stored time.
    EXPECT_EQ(again->sectionIdentifier(), QStringLiteral("20231231"));
}

TEST_F(EntitiesTest, FetchOfAParentEntityIncludesSubEntitiesUnlessExcluded)
{
    auto plain = main().insert<QVConversation>();
    auto group = main().insert<QVGroupConversation>();
    auto msg = main().insert<QVMessage>();
    auto notice = main().insert<QVSystemMessage>();
    // The same counts must hold for objects only in the context and for saved ones.
    auto check = [&](const char *when) {
        SCOPED_TRACE(when);
        // A Conversation fetch counts the group conversation too.
        EXPECT_EQ(main().count(QVConversation::fetchRequest()), 2);
        FetchRequest onlyPlain = QVConversation::fetchRequest();
        // With includesSubentities off, only the plain conversation matches.
        onlyPlain.includesSubentities = false;
        auto plainOnly = main().fetchObjectIds(onlyPlain);
        ASSERT_EQ(plainOnly.size(), 1u);
        EXPECT_EQ(plainOnly[0], plain->objectID());
        // A fetch of the sub-entity finds only its own objects.
        auto groupsOnly = main().fetchObjectIds(QVGroupConversation::fetchRequest());
        ASSERT_EQ(groupsOnly.size(), 1u);
        EXPECT_EQ(groupsOnly[0], group->objectID());
        // Messages work the same way: the system message counts as a message unless sub-entities
        // are excluded.
        EXPECT_EQ(main().count(QVMessage::fetchRequest()), 2);
        FetchRequest onlyMessages = QVMessage::fetchRequest();
        onlyMessages.includesSubentities = false;
        EXPECT_EQ(main().count(onlyMessages), 1);
        EXPECT_EQ(main().count(QVSystemMessage::fetchRequest()), 1);
    };
    check("unsaved");
    ASSERT_TRUE(main().save());
    check("saved");
    // msg and notice exist only to be counted.
    Q_UNUSED(msg)
    Q_UNUSED(notice)
}

TEST_F(EntitiesTest, RelationshipsAndTheirInverses)
{
    auto me = contact(main(), QStringLiteral("1001"));
    auto ann = contact(main(), QStringLiteral("2001"));
    auto bob = contact(main(), QStringLiteral("2002"));
    auto withAnn = conversation(main(), me, ann);
    auto withBob = conversation(main(), me, bob);
    auto group = main().insert<QVGroupConversation>();
    group->setLocalContact(me.get());
    group->setGroupId(QStringLiteral("7"));
    auto m1 = message(main(), withAnn, QStringLiteral("m1"), 1000);
    m1->setSenderContact(ann.get());
    auto m2 = message(main(), withAnn, QStringLiteral("m2"), 2000);
    m2->setSenderContact(me.get());
    auto number = main().insert<QVExternalNumber>();
    number->setExternalUserId(QStringLiteral("sms_123"));
    number->setUser(ann.get());
    auto attachment = main().insert<QVAttachment>();
    m1->setAttachment(attachment.get());
    // The participants are me and ann, and ann is the only admin.
    group->setParticipants({me, ann});
    group->addAdmin(ann.get());
    // The block item points at bob through both of its references.
    auto block = main().insert<QVBlockAllItem>();
    block->setAffectContact(bob.get());
    block->setOfContact(bob.get());

    // Sorts the ids, so the order of a relationship does not affect the comparison.
    auto ids = [](const auto &list) {
        std::vector<ObjectId> out;
        for (const auto &o : list)
            out.push_back(o->objectID());
        std::sort(out.begin(), out.end());
        return out;
    };
    // Checks each relationship from both ends, loading every object again through the context.
    auto check = [&](const char *when) {
        SCOPED_TRACE(when);
        auto conv = main().existing<QVConversation>(withAnn->objectID());
        auto a = main().existing<QVContact>(ann->objectID());
        auto b = main().existing<QVContact>(bob->objectID());
        auto self = main().existing<QVContact>(me->objectID());
        auto g = main().existing<QVGroupConversation>(group->objectID());
        auto first = main().existing<QVMessage>(m1->objectID());
        ASSERT_TRUE(conv && a && b && self && g && first);
        // conv's messages and each message's inConversation agree.
        EXPECT_EQ(ids(conv->messages()), (std::vector<ObjectId>{m1->objectID(), m2->objectID()}));
        EXPECT_EQ(first->inConversation()->objectID(), withAnn->objectID());
        EXPECT_EQ(ids(a->messagesSent()), std::vector<ObjectId>{m1->objectID()});
        // The local contact sees all three of its conversations, the group included.
        EXPECT_EQ(ids(self->localConversations()),
                  (std::vector<ObjectId>{withAnn->objectID(), withBob->objectID(), group->objectID()}));
        EXPECT_EQ(ids(a->remoteConversations()), std::vector<ObjectId>{withAnn->objectID()});
        EXPECT_EQ(ids(a->externalNumbers()), std::vector<ObjectId>{number->objectID()});
        EXPECT_EQ(first->attachment()->objectID(), attachment->objectID());
        EXPECT_EQ(main().existing<QVAttachment>(attachment->objectID())->inMessage()->objectID(), m1->objectID());
        EXPECT_EQ(ids(g->participants()), (std::vector<ObjectId>{me->objectID(), ann->objectID()}));
        EXPECT_EQ(ids(a->groups()), std::vector<ObjectId>{group->objectID()});
        EXPECT_EQ(ids(g->admins()), std::vector<ObjectId>{ann->objectID()});
        EXPECT_EQ(ids(a->adminGroups()), std::vector<ObjectId>{group->objectID()});
        // me is a participant but not an admin, so its admin groups are empty.
        EXPECT_TRUE(self->adminGroups().empty());
        // withAnn's last message is m2, and m2 points back to withAnn.
        EXPECT_EQ(conv->lastMessage()->objectID(), m2->objectID());
        EXPECT_EQ(main().existing<QVMessage>(m2->objectID())->asLastMessageInConversation()->objectID(),
                  withAnn->objectID());
        // Both of bob's lists hold the block item.
        EXPECT_EQ(ids(b->blocklist()), std::vector<ObjectId>{block->objectID()});
        EXPECT_EQ(ids(b->blockAllList()), std::vector<ObjectId>{block->objectID()});
    };
    // The same checks run on unsaved objects, after saving, and after reopening.
    check("unsaved");
    ASSERT_TRUE(main().save());
    check("saved");
    reopen();
    check("reopened");

    // Moving things keeps both sides right.
    auto conv = main().existing<QVConversation>(withAnn->objectID());
    auto other = main().existing<QVConversation>(withBob->objectID());
    auto second = main().existing<QVMessage>(m2->objectID());
    auto first = main().existing<QVMessage>(m1->objectID());
    auto g = main().existing<QVGroupConversation>(group->objectID());
    auto a = main().existing<QVContact>(ann->objectID());
    // Moving m2 to withBob removes it from withAnn's messages.
    second->setInConversation(other.get());
    other->setLastMessage(second.get()); // a message is the last one of at most one conversation
    EXPECT_EQ(ids(conv->messages()), std::vector<ObjectId>{m1->objectID()});
    EXPECT_EQ(ids(other->messages()), std::vector<ObjectId>{m2->objectID()});
    // Making m2 withBob's last message clears withAnn's last message.
    EXPECT_FALSE(conv->lastMessage());
    EXPECT_EQ(second->asLastMessageInConversation()->objectID(), withBob->objectID());
    auto spare = main().insert<QVMessage>();
    spare->setAttachment(first->attachment().get()); // an attachment belongs to one message
    // m1 loses the attachment that spare took.
    EXPECT_FALSE(first->attachment());
    // Removing ann from the group also empties ann's side of the relation.
    g->removeParticipant(a.get());
    EXPECT_TRUE(a->groups().empty());
    ASSERT_TRUE(main().save());
    reopen();
    // All the moves survive a save and a reopen.
    EXPECT_FALSE(main().existing<QVConversation>(withAnn->objectID())->lastMessage());
    EXPECT_EQ(main().existing<QVConversation>(withBob->objectID())->lastMessage()->objectID(), m2->objectID());
    EXPECT_FALSE(main().existing<QVMessage>(m1->objectID())->attachment());
    EXPECT_EQ(main().existing<QVMessage>(spare->objectID())->attachment()->objectID(), attachment->objectID());
    EXPECT_EQ(ids(main().existing<QVGroupConversation>(group->objectID())->participants()),
              std::vector<ObjectId>{me->objectID()});
}

TEST_F(EntitiesTest, OlderEntitiesKeepTheirOwnAttributes)
{
    // One contact serves as both the student and the agent of the older hotline entities.
    auto student = contact(main(), QStringLiteral("s1"));
    auto agentConv = main().insertObject(Entity::HotlineAgentConversation);
    auto studentConv = main().insertObject(Entity::HotlineStudentConversation);
    const QDateTime created = QDateTime::fromMSecsSinceEpoch(1600000000000, QTimeZone::utc());
    // createdAt and agent belong to the agent conversation.
    EXPECT_TRUE(agentConv->setValueForKey(QStringLiteral("createdAt"), created));
    EXPECT_TRUE(agentConv->setValueForKey(QStringLiteral("agent"), QVariant::fromValue(student->objectID())));
    EXPECT_TRUE(studentConv->setValueForKey(QStringLiteral("student"), QVariant::fromValue(student->objectID())));
    // setValueForKey returns false for an attribute the entity lacks.
    EXPECT_FALSE(studentConv->setValueForKey(QStringLiteral("createdAt"), created))
        << "not an attribute of that entity";
    auto special = main().insert<QVSpecialConversation>();
    special->setName(QStringLiteral("older list"));
    ASSERT_TRUE(main().save());
    reopen();
    auto s = main().existing<QVContact>(student->objectID());
    // After reopening, the contact's inverse relations find both conversations.
    EXPECT_EQ(s->studentConversation()->objectID(), studentConv->objectID());
    ASSERT_EQ(s->agentConversations().size(), 1u);
    EXPECT_EQ(s->agentConversations()[0]->valueForKey(QStringLiteral("createdAt")).toDateTime(), created);
    // The special conversation keeps its name.
    EXPECT_EQ(main().existing<QVSpecialConversation>(special->objectID())->name(), QStringLiteral("older list"));
}

TEST_F(EntitiesTest, DeletingFollowsTheDeleteRules)
{
    auto me = contact(main(), QStringLiteral("1001"));
    auto ann = contact(main(), QStringLiteral("2001"));
    // keep will hold k1, sent by ann. doomed holds m1 with an attachment, and m2.
    auto keep = conversation(main(), me, contact(main(), QStringLiteral("2002")));
    auto doomed = conversation(main(), me, ann);
    auto m1 = message(main(), doomed, QStringLiteral("m1"), 1000);
    auto m2 = message(main(), doomed, QStringLiteral("m2"), 2000);
    auto attachment = main().insert<QVAttachment>();
    m1->setAttachment(attachment.get());
    auto kept1 = message(main(), keep, QStringLiteral("k1"), 1500);
    kept1->setSenderContact(ann.get());
    auto group = main().insert<QVGroupConversation>();
    group->setParticipants({me, ann});
    auto number = main().insert<QVExternalNumber>();
    number->setUser(ann.get());
    ASSERT_TRUE(main().save());

    // A conversation takes its messages and their attachments along.
    main().deleteObject(doomed);
    // Deleting marks the object deleted at once. Its messages and m1's attachment vanish from the
    // context before any save.
    EXPECT_TRUE(doomed->isDeleted());
    EXPECT_FALSE(main().existingObject(m1->objectID()));
    EXPECT_FALSE(main().existingObject(attachment->objectID()));
    // Only k1 is still counted.
    EXPECT_EQ(main().count(QVMessage::fetchRequest()), 1);
    ASSERT_TRUE(main().save());
    // After saving, the rows are gone from the file too.
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage"), 1);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVAttachment"), 0);
    // m2 is gone from the context once the deletion is saved.
    EXPECT_TRUE(m2->isGone());

    // A deleted last message leaves its conversation without one.
    main().deleteObject(kept1);
    // k1 was keep's last message, so deleting it clears keep's reference.
    EXPECT_FALSE(keep->lastMessage());
    ASSERT_TRUE(main().save());
    // No conversation row keeps a last message.
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVConversation WHERE lastMessage IS NOT NULL"), 0);

    // A contact is let go of by everything that pointed at it.
    main().deleteObject(ann);
    // Before any save, deleting ann takes it out of the group's participants and clears the
    // number's user.
    EXPECT_TRUE(group->participants().size() == 1);
    EXPECT_FALSE(number->user());
    ASSERT_TRUE(main().save());
    reopen();
    EXPECT_EQ(main().existing<QVGroupConversation>(group->objectID())->participants().size(), 1u);
    EXPECT_FALSE(main().existing<QVExternalNumber>(number->objectID())->user());
    // One participant row is left on disk.
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVGroupParticipant"), 1);
}

} // namespace tarnel::test
