// One conversation per pair of contacts and one group per local contact, group id and server, whichever
// context made them: the main context and the child context racing to create the same conversation, a copy
// stored by another context meanwhile, the file's own rule, and an older file holding copies mended on open.
#include "helpers/EntityFixture.h"

#include "chatstore/Schema.h"
#include "chatstore/SqliteStore.h"
#include "support/TestKit.h"

#include <QTimeZone>

#include <future>

#include <sqlite3.h>

using namespace tarnel::chatstore;

namespace tarnel::test {

namespace {

QDateTime uniquenessAt(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()); }

QVMessagePtr say(Context &c, const QVConversationPtr &conversation, const QString &uid, qint64 ms)
{
    return QVMessage::newMessageWithUid(uid, QStringLiteral("text"), nullptr, nullptr, true, uniquenessAt(ms), false, 1,
                                        QString(), conversation.get(), &c, false);
}

void uniquenessExec(sqlite3 *db, const QString &sql)
{
    char *msg = nullptr;
    if (sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &msg) != SQLITE_OK) {
        ADD_FAILURE() << msg << " in " << sql.toStdString();
        sqlite3_free(msg);
    }
}

} // namespace

class ConversationUniquenessTest : public EntityTest
{
public:
    void SetUp() override
    {
        EntityTest::SetUp();
        ann = contact(main(), QStringLiteral("2001"));
        ASSERT_TRUE(main().save());
        m_child = Context::createChild(main(), QStringLiteral("test.child"));
    }
    void TearDown() override
    {
        m_child.reset();
        ann.reset();
        EntityTest::TearDown();
    }
    Context &child() { return *m_child; }
    void onChild(const std::function<void()> &block) { m_child->performAndWait(block); }
    QStringList uidsIn(const QVConversationPtr &c)
    {
        QStringList out;
        for (const auto &m : c->messages())
            out << m->uid();
        out.sort();
        return out;
    }

    QVContactPtr ann;
    std::shared_ptr<Context> m_child;
};

// A history batch in the child and a live message in the main context, each creating the conversation
// before it could see the other's: when the child's changes reach the main context the two are one, the
// look-ups answer it from then on, and what the child still does with its copy lands there too.
TEST_F(ConversationUniquenessTest, MainAndChildCreatingTheSameConversationEndWithOne)
{
    for (const bool mainSavedFirst : {false, true}) {
        SCOPED_TRACE(mainSavedFirst ? "main context saved first" : "nothing saved before the child's push");
        auto partner = contact(main(), mainSavedFirst ? QStringLiteral("3001") : QStringLiteral("3002"));
        ASSERT_TRUE(main().save());
        const QString p = mainSavedFirst ? QStringLiteral("s") : QStringLiteral("u");
        QVConversationPtr inChild;
        onChild([&] {
            inChild = QVConversation::conversationWith(local.get(), partner.get(), &child(), true);
            ASSERT_TRUE(inChild);
            say(child(), inChild, p + "h1", 1000);
        });
        const QVConversationPtr inMain = QVConversation::conversationWith(local.get(), partner.get(), &main(), true);
        ASSERT_TRUE(inMain);
        ASSERT_NE(inMain->objectID(), inChild->objectID());
        say(main(), inMain, p + "live", 2000);
        if (mainSavedFirst) {
            ASSERT_TRUE(main().save());
        }
        onChild([&] { ASSERT_TRUE(child().save()); });

        const QVConversationPtr found = QVConversation::conversationWith(local.get(), partner.get(), &main(), false);
        ASSERT_EQ(found, inMain) << "the main context's own copy stays";
        EXPECT_EQ(uidsIn(found), (QStringList{p + "h1", p + "live"}));
        EXPECT_EQ(QVConversation::conversationWithLocalContact(local.get(), partner.get(), &main()), inMain);
        EXPECT_EQ(main().existingObject(inChild->objectID()), inMain);

        // The child's next batch: its look-up answers the kept one, and a message it still files under its
        // own copy (and that copy's last message) reach the kept one as well.
        onChild([&] {
            const auto again = QVConversation::conversationWith(local.get(), partner.get(), &child(), false);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->objectID(), inMain->objectID());
            say(child(), inChild, p + "h2", 3000);
            ASSERT_TRUE(child().save());
        });
        ASSERT_TRUE(main().save());
        EXPECT_EQ(uidsIn(inMain), (QStringList{p + "h1", p + "h2", p + "live"}));
        EXPECT_EQ(inMain->lastMessage()->uid(), p + "h2");
        EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVConversation WHERE remoteContact = %1")
                                 .arg(partner->objectID().row)),
                  1);
        EXPECT_EQ(
            rowsOnDisk(
                QStringLiteral("SELECT count(*) FROM QVMessage WHERE inConversation = %1").arg(inMain->objectID().row)),
            3);
        EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage")), mainSavedFirst ? 6 : 3);
    }
}

// The same race on a group: the child applies the server's description to its copy, the main context files a
// live message under a copy of its own. Nothing is deleted: one group holds both messages, the name and the
// members.
TEST_F(ConversationUniquenessTest, MainAndChildCreatingTheSameGroupEndWithOne)
{
    LogCapture log;
    QVGroupConversationPtr inChild;
    onChild([&] {
        inChild = QVGroupConversation::groupConversationFromJSON(
            QVariantMap{{"unique_id", "g7"},
                        {"name", "Team"},
                        {"group_type", "PRIVATE"},
                        {"member",
                         QVariantList{QVariantMap{{"username", "2001"}, {"type", "OWNER"}},
                                      QVariantMap{{"username", "1001"}}}}},
            local.get(), &child());
        ASSERT_TRUE(inChild);
        say(child(), inChild, "h1", 1000);
    });
    const auto inMain = QVGroupConversation::groupConversationWithGroupId("g7", QString(), local.get(), &main(), true);
    ASSERT_TRUE(inMain);
    say(main(), inMain, "live", 2000);
    onChild([&] { ASSERT_TRUE(child().save()); });

    const auto found = QVGroupConversation::groupConversationWithGroupId("g7", QString(), local.get(), &main(), false);
    ASSERT_EQ(found, inMain);
    ASSERT_TRUE(main().save());
    EXPECT_EQ(uidsIn(found), (QStringList{"h1", "live"}));
    EXPECT_EQ(found->roomName(), "Team");
    EXPECT_EQ(found->groupType().integerValue(), GroupType::Private);
    EXPECT_EQ(found->participants().size(), 2u);
    ASSERT_EQ(found->admins().size(), 1u);
    EXPECT_EQ(found->admins().front()->userId(), "2001");
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVConversation WHERE groupId = 'g7'"), 1);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage"), 2);
    EXPECT_EQ(
        rowsOnDisk(
            QStringLiteral("SELECT count(*) FROM QVGroupParticipant WHERE groupId = %1").arg(inMain->objectID().row)),
        2);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVGroupParticipant"), 2) << "no membership of the copy that went";
    EXPECT_FALSE(log.contains("more than one group found"));
}

// Before the child's push reaches the main context, the child sees both copies; it answers the main
// context's one (the one that will stay), never nothing.
TEST_F(ConversationUniquenessTest, AChildSeeingBothCopiesAnswersTheOneThatStays)
{
    QVConversationPtr inChild;
    onChild([&] { inChild = QVConversation::conversationWith(local.get(), ann.get(), &child(), true); });
    const auto inMain = QVConversation::conversationWith(local.get(), ann.get(), &main(), true);
    onChild([&] {
        const auto found = QVConversation::conversationWith(local.get(), ann.get(), &child(), false);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->objectID(), inMain->objectID());
        const auto groupInChild =
            QVGroupConversation::groupConversationWithGroupId("g", QString(), local.get(), &child(), true);
        ASSERT_TRUE(groupInChild);
    });
    const auto groupInMain =
        QVGroupConversation::groupConversationWithGroupId("g", QString(), local.get(), &main(), true);
    onChild([&] {
        const auto found =
            QVGroupConversation::groupConversationWithGroupId("g", QString(), local.get(), &child(), false);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->objectID(), groupInMain->objectID());
        ASSERT_TRUE(child().save());
    });
    ASSERT_TRUE(main().save());
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVConversation"), 2);
}

// The repair of a contact stored twice, run in the child: the conversations it moves to the kept contact meet
// the one already there and become one; what the child deleted is deleted in the file too.
TEST_F(ConversationUniquenessTest, ADuplicateContactRepairedInTheChildLeavesOneConversation)
{
    auto twin = contact(main(), QStringLiteral("2001"));
    auto withAnn = conversation(main(), local, ann);
    say(main(), withAnn, "a1", 1000);
    auto withTwin = conversation(main(), local, twin);
    say(main(), withTwin, "a2", 2000);
    ASSERT_TRUE(main().save());
    onChild([&] {
        const auto kept = QVContact::contactWithUserId(QStringLiteral("2001"), QString(), &child(), false);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->objectID(), ann->objectID());
    });
    ASSERT_TRUE(main().save());
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVContact WHERE userId = '2001'"), 1);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVConversation"), 1);
    EXPECT_EQ(
        rowsOnDisk(
            QStringLiteral("SELECT count(*) FROM QVMessage WHERE inConversation = %1").arg(withAnn->objectID().row)),
        2);
    EXPECT_EQ(QVConversation::conversationWith(local.get(), ann.get(), &main(), false), withAnn);
    EXPECT_EQ(withAnn->lastMessage()->uid(), "a2");
}

// Another context (a second controller of the same store, a background context) stored the conversation
// while the main context held its own unsaved copy: the save keeps the stored one and moves everything over;
// the main context's copy then stands for it.
TEST_F(ConversationUniquenessTest, ASaveMeetingACopyStoredMeanwhileMergesIntoIt)
{
    const auto mine = QVConversation::conversationWith(local.get(), ann.get(), &main(), true);
    say(main(), mine, "mine", 2000);
    mine->setMessageInitCount(2);
    ObjectId storedId;
    {
        auto other = Context::createBackground(m_container->store(), QStringLiteral("other"));
        other->performAndWait([&] {
            const auto stored = QVConversation::conversationWith(local.get(), ann.get(), other.get(), true);
            say(*other, stored, "theirs", 1000);
            stored->setMessageInitCount(3);
            storedId = stored->objectID();
            ASSERT_TRUE(other->save());
        });
    }
    ASSERT_TRUE(main().save());
    EXPECT_TRUE(mine->isGone());
    const auto kept = main().existing<QVConversation>(storedId);
    ASSERT_TRUE(kept);
    EXPECT_EQ(main().existingObject(mine->objectID()), kept);
    EXPECT_EQ(uidsIn(kept), (QStringList{"mine", "theirs"}));
    EXPECT_EQ(kept->lastMessage()->uid(), "mine");
    EXPECT_EQ(kept->messageInitCount().integerValue(), 5);
    // Whoever still holds the merged-away copy changes the kept one.
    mine->setMessageInitCount(0);
    say(main(), mine, "later", 3000);
    ASSERT_TRUE(main().save());
    EXPECT_EQ(kept->messageInitCount().integerValue(), 0);
    EXPECT_EQ(kept->lastMessage()->uid(), "later");
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage WHERE inConversation = %1").arg(storedId.row)),
              3);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVConversation"), 1);
}

// The file refuses a second conversation of a pair or a second group of one id and server, whoever writes.
TEST_F(ConversationUniquenessTest, TheFileKeepsOnePerIdentity)
{
    const qint64 l = local->objectID().row, a = ann->objectID().row;
    struct Case {
        const char *name;
        QString second;
        bool accepted;
    };
    const QString pair =
        QStringLiteral("INSERT INTO QVConversation (id, entity, localContact, remoteContact) VALUES (%1, 3, %2, %3)");
    const QString group = QStringLiteral(
        "INSERT INTO QVConversation (id, entity, localContact, groupId, inServerName) VALUES (%1, 4, %2, 'g', %3)");
    ASSERT_TRUE(store().execOnWriterForTesting(pair.arg(100).arg(l).arg(a)));
    ASSERT_TRUE(store().execOnWriterForTesting(group.arg(101).arg(l).arg("NULL")));
    const Case cases[] = {
        {"the same pair", pair.arg(200).arg(l).arg(a), false},
        {"the pair the other way round", pair.arg(201).arg(a).arg(l), true},
        {"the same group on the own server", group.arg(202).arg(l).arg("NULL"), false},
        {"the same group id with an empty server name", group.arg(203).arg(l).arg("''"), true},
        {"the same group id on another server", group.arg(204).arg(l).arg("'site-b'"), true},
        {"that one again", group.arg(205).arg(l).arg("'site-b'"), false},
        {"a group of another local contact", group.arg(206).arg(a).arg("NULL"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_EQ(store().execOnWriterForTesting(c.second, &error), c.accepted) << error.toStdString();
    }
}

// A file of the previous version may hold copies (the older look-ups made them); opening it merges them in
// place, keeping every message, member and count, and then the file keeps one per identity.
TEST_F(ConversationUniquenessTest, AnOlderFileWithCopiesIsMendedOnOpen)
{
    const qint64 l = local->objectID().row, a = ann->objectID().row;
    auto bob = contact(main(), QStringLiteral("2002"));
    ASSERT_TRUE(main().save());
    const qint64 b = bob->objectID().row;
    m_child.reset();
    bob.reset();
    ann.reset();
    local.reset();
    m_container.reset();
    drainEvents();

    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &db), SQLITE_OK);
    uniquenessExec(db,
         QStringLiteral("DROP INDEX QVConversation_onePerPair; DROP INDEX QVConversation_onePerGroup; "
                        "PRAGMA user_version=2"));
    // With ann: a conversation the user deleted (older) and the one in use; with bob only one.
    // Group g: three copies, one of them deleted by the user; group g on site-b and with an empty server
    // name are other groups.
    uniquenessExec(db,
         QStringLiteral(
             "INSERT INTO QVConversation (id, entity, localContact, remoteContact, deletedByUser, messageInitCount, "
             "lastMessage) VALUES (10, 3, %1, %2, 1, 4, 101), (11, 3, %1, %2, 0, 1, 102), (12, 3, %1, %3, 0, 0, NULL);"
             "INSERT INTO QVConversation (id, entity, localContact, groupId, inServerName, deletedByUser, roomName, "
             "hasMoreMessagesOnRemote, lastMessage) VALUES (20, 4, %1, 'g', NULL, 1, 'Old name', 1, 103), "
             "(21, 4, %1, 'g', NULL, 0, NULL, 0, 104), (22, 4, %1, 'g', NULL, 0, 'Team', 0, NULL), "
             "(23, 4, %1, 'g', 'site-b', 0, NULL, 0, NULL), (24, 4, %1, 'g', '', 0, NULL, 0, NULL);"
             "INSERT INTO QVMessage (id, entity, uid, time, inConversation) VALUES "
             "(101, 8, 'a-old', 1000, 10), (102, 8, 'a-new', 2000, 11), (103, 8, 'g-newest', 9000, 20), "
             "(104, 8, 'g-mid', 5000, 21), (105, 8, 'g-plain', 4000, 22);"
             "INSERT INTO QVGroupParticipant (groupId, contactId) VALUES (20, %2), (21, %1), (22, %3), (22, %1);"
             "INSERT INTO QVGroupAdmin (groupId, contactId) VALUES (22, %3);")
             .arg(l)
             .arg(a)
             .arg(b));
    sqlite3_close(db);

    LogCapture log;
    reopen();
    EXPECT_TRUE(log.contains(QStringLiteral("conversations stored more than once were merged")));
    EXPECT_EQ(rowsOnDisk("PRAGMA user_version"), schema::kVersion);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage"), 5);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVConversation"), 5);
    // The pair: the one in use stays, with the deleted one's message; the newer last message stays.
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage WHERE inConversation = 11"), 2);
    EXPECT_EQ(rowsOnDisk("SELECT lastMessage FROM QVConversation WHERE id = 11"), 102);
    EXPECT_EQ(rowsOnDisk("SELECT messageInitCount FROM QVConversation WHERE id = 11"), 5);
    EXPECT_EQ(rowsOnDisk("SELECT deletedByUser FROM QVConversation WHERE id = 11"), 0);
    // The group: the older of the two the user did not delete stays, with everything of the other two.
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage WHERE inConversation = 21"), 3);
    EXPECT_EQ(rowsOnDisk("SELECT lastMessage FROM QVConversation WHERE id = 21"), 103);
    EXPECT_EQ(rowsOnDisk("SELECT hasMoreMessagesOnRemote FROM QVConversation WHERE id = 21"), 1);
    EXPECT_EQ(rowsOnDisk("SELECT deletedByUser FROM QVConversation WHERE id = 21"), 0);
    EXPECT_EQ(rowsOnDisk("SELECT roomName = 'Team' FROM QVConversation WHERE id = 21"), 1);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVGroupParticipant WHERE groupId = 21"), 3);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVGroupParticipant"), 3);
    EXPECT_EQ(
        rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVGroupAdmin WHERE groupId = 21 AND contactId = %1").arg(b)),
        1);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVConversation WHERE id IN (12, 23, 24)"), 3);

    // From now on the file holds the rule.
    EXPECT_FALSE(store().execOnWriterForTesting(
        QStringLiteral("INSERT INTO QVConversation (id, entity, localContact, remoteContact) VALUES (30, 3, %1, %2)")
            .arg(l)
            .arg(a)));
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM sqlite_master WHERE name = 'QVConversation_onePerGroup'"), 1);
}


// A file of version 6 may hold one person as two contacts (two merges of a group's members that ran at once each
// made them): opening it makes them one, everything that named the copy naming the kept one, and the
// conversations that then name one pair twice one as well.
TEST_F(ConversationUniquenessTest, AnOlderFileWithAPersonStoredTwiceIsMendedOnOpen)
{
    const qint64 l = local->objectID().row;
    m_child.reset();
    ann.reset();
    local.reset();
    m_container.reset();
    drainEvents();

    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &db), SQLITE_OK);
    uniquenessExec(db, QStringLiteral("PRAGMA user_version=6"));
    // 3001 twice (50 with a conversation of its own with the user: kept; 51 a copy a group merge made), 3002 on
    // the own server and on site-b (two people), 3003 twice but one copy deleted by the user (left as it is).
    uniquenessExec(db,
         QStringLiteral(
             "INSERT INTO QVContact (id, entity, userId, inServerName, deletedByUser) VALUES "
             "(50, 1, '3001', NULL, 0), (51, 1, '3001', NULL, 0), (52, 1, '3002', NULL, 0), "
             "(53, 1, '3002', 'site-b', 0), (54, 1, '3003', NULL, 0), (55, 1, '3003', NULL, 1);"
             "INSERT INTO QVConversation (id, entity, localContact, remoteContact, lastMessage) VALUES "
             "(60, 3, %1, 50, 201), (61, 3, %1, 51, 202);"
             "INSERT INTO QVConversation (id, entity, localContact, groupId, inServerName) VALUES "
             "(62, 4, %1, 'g1', NULL), (63, 4, %1, 'g2', NULL);"
             "INSERT INTO QVMessage (id, entity, uid, time, inConversation, senderContact) VALUES "
             "(201, 8, 'one', 1000, 60, 50), (202, 8, 'two', 2000, 61, 51), (203, 8, 'in-g2', 3000, 63, 51);"
             "INSERT INTO QVGroupParticipant (groupId, contactId) VALUES (62, 50), (62, 51), (63, 51), (63, 52);"
             "INSERT INTO QVGroupAdmin (groupId, contactId) VALUES (63, 51);"
             "INSERT INTO QVExternalNumber (id, entity, externalUserId, user) VALUES (70, 2, '+3155', 51);")
             .arg(l));
    sqlite3_close(db);

    LogCapture log;
    reopen();
    EXPECT_TRUE(log.contains(QStringLiteral("1 contacts stored more than once were merged")));
    EXPECT_EQ(rowsOnDisk("PRAGMA user_version"), schema::kVersion);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVContact WHERE userId = '3001'"), 1);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVContact WHERE id = 50"), 1);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVContact WHERE userId = '3002'"), 2);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVContact WHERE userId = '3003'"), 2);
    // The two conversations with 3001 are one, with both messages; the copy's groups, admin role, messages and
    // number are the kept contact's.
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVConversation WHERE entity = 3"), 1);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage WHERE inConversation = 60"), 2);
    EXPECT_EQ(rowsOnDisk("SELECT lastMessage FROM QVConversation WHERE id = 60"), 202);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage WHERE senderContact = 50"), 3);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVGroupParticipant WHERE groupId = 62"), 1);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVGroupParticipant WHERE groupId = 63 AND contactId = 50"), 1);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVGroupAdmin WHERE groupId = 63 AND contactId = 50"), 1);
    EXPECT_EQ(rowsOnDisk("SELECT user FROM QVExternalNumber WHERE id = 70"), 50);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM sqlite_master WHERE name = 'QVConversation_onePerPair'"), 1);
    // The store's own look-up finds the one contact.
    const auto found = QVContact::contactWithUserId(QStringLiteral("3001"), QString(), &main(), false);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->objectID().row, 50);
}

// A batch in the child reads a conversation, the main context gives it a newer last message meanwhile, and the
// batch then files an older message under it: the newer one stays the conversation's last, in the main context
// and in the file.
TEST_F(ConversationUniquenessTest, AnOlderMessageFromTheChildLeavesTheNewerLastMessage)
{
    const auto conversation = QVConversation::conversationWith(local.get(), ann.get(), &main(), true);
    say(main(), conversation, "first", 1000);
    ASSERT_TRUE(main().save());
    std::promise<void> read, changed, done;
    child().perform([&] {
        const auto inChild = child().existing<QVConversation>(conversation->objectID());
        EXPECT_EQ(inChild->lastMessage()->uid(), "first");
        read.set_value();
        changed.get_future().wait();
        say(child(), inChild, "echo", 5000);
        EXPECT_TRUE(child().save());
        done.set_value();
    });
    read.get_future().wait();
    say(main(), conversation, "live", 9000);
    ASSERT_TRUE(main().save());
    changed.set_value();
    done.get_future().wait();
    ASSERT_TRUE(main().save());
    EXPECT_EQ(uidsIn(conversation), (QStringList{"echo", "first", "live"}));
    EXPECT_EQ(conversation->lastMessage()->uid(), "live");
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVConversation c JOIN QVMessage m ON m.id = c.lastMessage "
                                        "WHERE c.id = %1 AND m.uid = 'live'")
                             .arg(conversation->objectID().row)),
              1);
}

} // namespace tarnel::test
