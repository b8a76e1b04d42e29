// The chat database manager: creation with its start-up repairs, the conversation list, the unread badge,
// message search and the synchronisation points, on a real store file.
#include "helpers/ManagerFixture.h"

#include "chatstore/QVSystemMessage.h"
#include "chatstore/TextSearch.h"
#include "foundation/UserDefaults.h"
#include "support/TestKit.h"

#include <QSet>

#include <sqlite3.h>

using namespace tarnel::chatstore;

namespace tarnel::test {
namespace {

QStringList uidsOf(const std::vector<QVMessagePtr> &messages)
{
    QStringList out;
    for (const auto &m : messages)
        out << m->uid();
    out.sort();
    return out;
}

std::vector<ObjectId> idsOf(const std::vector<QVConversationPtr> &conversations)
{
    std::vector<ObjectId> out;
    for (const auto &c : conversations)
        out.push_back(c->objectID());
    return out;
}

} // namespace

// ---- creation and migrations --------------------------------------------------------------------------------

TEST_F(ManagerTest, CreationRepairsOlderDataOnceAndFindsTheLocalContact)
{
    // What an older version left: contacts and groups with the old server suffixes, a conversation without a
    // last message, and no local contact for another extension yet.
    auto old = contact(QStringLiteral("2001@localhost"));
    auto plain = contact(QStringLiteral("2002"));
    auto inside = contact(QStringLiteral("2003@localhost.example"));
    auto g = group(QStringLiteral("sales@conference.localhost"));
    auto upper = group(QStringLiteral("ops@CONFERENCE.LOCALHOST"));
    auto c = conversation(plain);
    message(c, QStringLiteral("m1"), 10);
    message(c, QStringLiteral("m2"), 30);
    message(c, QStringLiteral("m3"), 20);
    c->setLastMessage(nullptr);
    auto empty = conversation(old);
    save();
    // The contact migration already ran for this store when the fixture's manager was made.
    EXPECT_TRUE(manager().contactMigrated());
    EXPECT_TRUE(StandardDefaults().boolValue(QStringLiteral("com.corvanta.database.migrated.pbx.example.com")));
    StandardDefaults().remove(QStringLiteral("com.corvanta.database.migrated.pbx.example.com"));
    EXPECT_FALSE(manager().contactMigrated());
    const ObjectId cid = c->objectID(), emptyId = empty->objectID(), oldId = old->objectID();

    recreate();
    EXPECT_TRUE(manager().contactMigrated());
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVContact WHERE userId = '2001'")), 1);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVContact WHERE userId = '2003@localhost.example'")), 1);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVConversation WHERE groupId = 'sales'")), 1);
    // Only the exact suffix goes.
    EXPECT_EQ(
        rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVConversation WHERE groupId = 'ops@CONFERENCE.LOCALHOST'")),
        1);
    auto repaired = main().existing<QVConversation>(cid);
    ASSERT_TRUE(repaired && repaired->lastMessage());
    EXPECT_EQ(repaired->lastMessage()->uid(), QStringLiteral("m2"));
    EXPECT_FALSE(main().existing<QVConversation>(emptyId)->lastMessage());
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVContact WHERE userId = '1001'")), 1);

    // A second manager: the contact migration does not run again, the group migration does.
    auto late = contact(QStringLiteral("2004@localhost"));
    group(QStringLiteral("late@conference.localhost"));
    // A group stored under both ids becomes one group with the messages of both.
    message(group(QStringLiteral("twice")), QStringLiteral("t1"), 40);
    message(group(QStringLiteral("twice@conference.localhost")), QStringLiteral("t2"), 50);
    save();
    const ObjectId localId = local()->objectID();
    recreate();
    EXPECT_EQ(local()->objectID(), localId);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVContact WHERE userId = '2004@localhost'")), 1);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVConversation WHERE groupId = 'late'")), 1);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVConversation WHERE groupId LIKE 'twice%'")), 1);
    EXPECT_EQ(
        rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage m JOIN QVConversation c ON c.id = m.inConversation "
                                  "WHERE c.groupId = 'twice'")),
        2);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVContact WHERE userId = '1001'")), 1);
    EXPECT_EQ(main().existing<QVContact>(oldId)->userId(), QStringLiteral("2001"));
    EXPECT_FALSE(main().hasChanges());

    // Another extension on the same server gets a local contact of its own.
    recreate(QStringLiteral("1002"));
    ASSERT_TRUE(local());
    EXPECT_EQ(local()->userId(), QStringLiteral("1002"));
    EXPECT_NE(local()->objectID(), localId);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVContact WHERE userId = '1002'")), 1);
}

TEST_F(ManagerTest, CreationWithAPersistenceController)
{
    auto controller = manager().persistenceController();
    m_local.reset();
    m_manager.reset();
    m_manager = std::make_unique<QVChatDatabaseManager>(controller, QStringLiteral("1001"));
    EXPECT_EQ(manager().persistenceController(), controller);
    EXPECT_EQ(manager().databaseIdentifier(), QStringLiteral("pbx.example.com"));
    ASSERT_TRUE(manager().localContact());
    EXPECT_EQ(manager().localContact()->userId(), QStringLiteral("1001"));
    EXPECT_TRUE(manager().localContact()->inServerName().isNull());
}

TEST_F(ManagerTest, WithoutALocalContactTheQueriesAnswerNothing)
{
    m_local.reset();
    m_manager.reset();
    m_manager = std::make_unique<QVChatDatabaseManager>(QLatin1String(kServer), QString());
    EXPECT_FALSE(manager().localContact());
    EXPECT_TRUE(manager().allConversations().empty());
    EXPECT_TRUE(manager().allConversationsWithoutLeftGroup().empty());
    EXPECT_TRUE(manager().messagesContaining(QStringLiteral("x")).empty());
    EXPECT_FALSE(manager().hasAnyMessage());
    EXPECT_FALSE(manager().lastMessageOnServer(QString(), false, &main()));
}

TEST_F(ManagerTest, DeletedMessageIdsAreReadFromTheStandardDefaults)
{
    EXPECT_EQ(manager().deletedMessagesKey(), QStringLiteral("pbx.example.com/1001/com.corvanta.key.deleted.messages"));
    EXPECT_TRUE(manager().deletedMessageIds().isEmpty());
    StandardDefaults().setArray(manager().deletedMessagesKey(),
                                {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a")});
    EXPECT_EQ(manager().deletedMessageIds(), (QSet<QString>{QStringLiteral("a"), QStringLiteral("b")}));
}

// ---- the conversation list and counts -----------------------------------------------------------------------

TEST_F(ManagerTest, ConversationListFiltersAndOrders)
{
    auto other = contact(QStringLiteral("1002"));
    auto a = conversation(contact(QStringLiteral("2001")));
    message(a, QStringLiteral("a1"), 3);
    auto b = conversation(contact(QStringLiteral("2002")));
    message(b, QStringLiteral("b1"), 5);
    auto deleted = conversation(contact(QStringLiteral("2003")));
    message(deleted, QStringLiteral("d1"), 9);
    deleted->setDeletedByUser(true);
    auto hidden = conversation(contact(QStringLiteral("2004")));
    message(hidden, QStringLiteral("h1"), 8);
    hidden->setOverview(false);
    auto member = group(QStringLiteral("g-member"));
    message(member, QStringLiteral("g1"), 4);
    auto left = group(QStringLiteral("g-left"), QString(), nullptr, false);
    message(left, QStringLiteral("l1"), 1);
    auto noMessages = conversation(contact(QStringLiteral("2005")));
    auto foreign = conversation(contact(QStringLiteral("2006")), other);
    message(foreign, QStringLiteral("f1"), 7);
    save();

    const std::vector<ObjectId> all{b->objectID(), member->objectID(), a->objectID(), left->objectID(),
                                    noMessages->objectID()};
    EXPECT_EQ(idsOf(manager().allConversations()), all);
    const std::vector<ObjectId> withoutLeft{b->objectID(), member->objectID(), a->objectID(), noMessages->objectID()};
    EXPECT_EQ(idsOf(manager().allConversationsWithoutLeftGroup()), withoutLeft);

    // Unsaved changes count as well: the list is read through the main context.
    b->setOverview(false);
    left->addParticipant(local().get());
    const std::vector<ObjectId> unsaved{member->objectID(), a->objectID(), left->objectID(), noMessages->objectID()};
    EXPECT_EQ(idsOf(manager().allConversationsWithoutLeftGroup()), unsaved);
}

TEST_F(ManagerTest, UnreadBadgeAddsTheServerCountsOfListedConversationsLater)
{
    auto deliver = [&] {
        std::optional<qint64> received;
        std::thread::id thread;
        manager().getUnreadMessagesCountWithCompletion([&](qint64 n) {
            received = n;
            thread = std::this_thread::get_id();
        });
        // Always later, also when asked on the main thread.
        EXPECT_FALSE(received.has_value());
        EXPECT_EVENTUALLY(received.has_value(), true, 30000);
        EXPECT_EQ(thread, std::this_thread::get_id());
        return received.value_or(-1);
    };
    EXPECT_EQ(deliver(), 0);

    auto listed = conversation(contact(QStringLiteral("2001")));
    listed->setMessageInitCount(5);
    message(listed, QStringLiteral("u1"), 1, true, 0, false);
    message(listed, QStringLiteral("u2"), 2, true, 0, false);
    message(listed, QStringLiteral("r1"), 3, true, 0, true);
    save();
    EXPECT_EQ(deliver(), 7);
    EXPECT_EQ(manager().unreadMessageCountInConversation(listed.get()), 2u);
    EXPECT_EQ(manager().unreadMessageCountInConversation(nullptr), 0u);

    // A deleted conversation's server count is not added, its stored unread messages are; another local
    // contact's never.
    auto deleted = conversation(contact(QStringLiteral("2002")));
    deleted->setMessageInitCount(3);
    deleted->setDeletedByUser(true);
    message(deleted, QStringLiteral("u3"), 4, true, 0, false);
    auto foreign = conversation(contact(QStringLiteral("2003")), contact(QStringLiteral("1002")));
    foreign->setMessageInitCount(4);
    message(foreign, QStringLiteral("u4"), 5, true, 0, false);
    save();
    EXPECT_EQ(deliver(), 8);
}

TEST_F(ManagerTest, HasAnyMessageCountsOnlyTheLocalContactsMessages)
{
    EXPECT_FALSE(manager().hasAnyMessage());
    auto foreign = conversation(contact(QStringLiteral("2001")), contact(QStringLiteral("1002")));
    message(foreign, QStringLiteral("f1"), 1);
    save();
    EXPECT_FALSE(manager().hasAnyMessage());
    message(conversation(contact(QStringLiteral("2002"))), QStringLiteral("m1"), 2);
    EXPECT_TRUE(manager().hasAnyMessage()); // unsaved
    save();
    EXPECT_TRUE(manager().hasAnyMessage());
}

// ---- search -------------------------------------------------------------------------------------------------

TEST_F(ManagerTest, SearchIgnoresLetterCaseAndTakesEveryCharacterLiterally)
{
    const QStringList texts{
        QStringLiteral("hello world"),
        QStringLiteral("Écoute bien"),
        QStringLiteral("écoute encore"),
        QStringLiteral("ПРИВЕТ всем"),
        QStringLiteral("ΣΟΦΙΑ"),
        QStringLiteral("100% sure"),
        QStringLiteral("1000 sure"),
        QStringLiteral("a_b"),
        QStringLiteral("axb"),
        QStringLiteral("it'; DROP TABLE x"),
        QStringLiteral("back\\slash"),
        QStringLiteral("日本語のテキスト"),
        QStringLiteral("Straße"),
        QStringLiteral("a😀b"),
        QString::fromUtf8("5 \u212A cold"),
    };
    struct Case {
        const char *search;
        QStringList expected; // indexes into texts, as uids "t<i>"
    };
    const std::vector<Case> cases{
        {"HELLO", {"t0"}},      {"é", {"t1", "t2"}},     {"ÉCOUTE", {"t1", "t2"}},
        {"привет", {"t3"}},     {"σοφια", {"t4"}},       {"100%", {"t5"}},
        {"%", {"t5"}},          {"a_b", {"t7"}},         {"_", {"t7"}},
        {"'; drop", {"t9"}},    {"\\", {"t10"}},         {"テキスト", {"t11"}},
        {"sure", {"t5", "t6"}}, {"STRAßE", {"t12"}},     {"😀B", {"t13"}},
        {"5 k", {"t14"}},       {"nothing like it", {}}, {"", {}},
    };
    auto c = conversation(contact(QStringLiteral("2001")));
    auto run = [&](const char *phase) {
        for (const Case &k : cases) {
            QStringList expected = k.expected;
            expected.sort();
            EXPECT_EQ(uidsOf(manager().messagesContaining(QString::fromUtf8(k.search))), expected)
                << phase << ": " << k.search;
        }
    };
    for (int i = 0; i < texts.size(); ++i)
        message(c, QStringLiteral("t%1").arg(i), i, true, 0, true, texts[i]);
    run("unsaved"); // judged in memory
    save();
    run("saved"); // judged by SQL
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage")), texts.size());
}

TEST_F(ManagerTest, SearchLeavesOutDeletedConversationsAndOtherUsers)
{
    auto kept = conversation(contact(QStringLiteral("2001")));
    message(kept, QStringLiteral("k"), 1, true, 0, true, QStringLiteral("the word"));
    auto deleted = conversation(contact(QStringLiteral("2002")));
    message(deleted, QStringLiteral("d"), 2, true, 0, true, QStringLiteral("the word"));
    deleted->setDeletedByUser(true);
    auto foreign = conversation(contact(QStringLiteral("2003")), contact(QStringLiteral("1002")));
    message(foreign, QStringLiteral("f"), 3, true, 0, true, QStringLiteral("the word"));
    auto g = group(QStringLiteral("g"));
    message(g, QStringLiteral("g"), 4, true, 0, true, QStringLiteral("The Word"));
    auto noText = conversation(contact(QStringLiteral("2004")));
    message(noText, QStringLiteral("n"), 5)->setText(QString());
    save();
    EXPECT_EQ(uidsOf(manager().messagesContaining(QStringLiteral("WORD"))), (QStringList{"g", "k"}));
    deleted->setDeletedByUser(false);
    EXPECT_EQ(uidsOf(manager().messagesContaining(QStringLiteral("WORD"))), (QStringList{"g", "k"}))
        << "stored messages are judged by the stored conversation";
    save();
    EXPECT_EQ(uidsOf(manager().messagesContaining(QStringLiteral("WORD"))), (QStringList{"d", "g", "k"}));
}

TEST(TextSearch, SqlFunctionTakesNullsAndBrokenText)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_TRUE(registerTextSearchFunctions(db));
    auto ask = [&](const char *sql) {
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sql;
        const int rc = sqlite3_step(st);
        const qint64 v = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_finalize(st);
        return v;
    };
    EXPECT_EQ(ask("SELECT tarnel_contains_ci('Hello', 'LL')"), 1);
    EXPECT_EQ(ask("SELECT tarnel_contains_ci(NULL, 'a')"), 0);
    EXPECT_EQ(ask("SELECT tarnel_contains_ci('a', NULL)"), 0);
    EXPECT_EQ(ask("SELECT tarnel_contains_ci('a', '')"), 0);
    EXPECT_EQ(ask("SELECT tarnel_contains_ci(CAST(x'41C3' AS TEXT), 'a')"), 1);     // cut-off sequence
    EXPECT_EQ(ask("SELECT tarnel_contains_ci(CAST(x'FF41E282' AS TEXT), 'A')"), 1); // stray bytes
    EXPECT_EQ(ask("SELECT tarnel_contains_ci(12345, '234')"), 1);
    EXPECT_EQ(ask("SELECT count(*) FROM (SELECT 'ÉA' AS t UNION ALL SELECT 'éa' UNION ALL SELECT 'ea') "
                  "WHERE tarnel_contains_ci(t, 'éA')"),
              2);
    sqlite3_close(db);
}

TEST(TextSearch, FoldsCaseAndKeepsEveryCharacterLiteral)
{
    EXPECT_TRUE(containsIgnoringCase(u"Straße", u"STRAßE"));
    EXPECT_TRUE(containsIgnoringCase(u"ÀÉÎÕÜ", u"àéîõü"));
    EXPECT_TRUE(containsIgnoringCase(u"a😀b", u"😀B"));
    EXPECT_FALSE(containsIgnoringCase(u"abc", u""));
    EXPECT_FALSE(containsIgnoringCase(u"", u"a"));
    EXPECT_FALSE(containsIgnoringCase(u"axc", u"a_c"));
    EXPECT_FALSE(containsIgnoringCase(u"abc", u"a%"));
    EXPECT_FALSE(containsIgnoringCase(u"e", u"é"));
}

// ---- synchronisation points ---------------------------------------------------------------------------------

TEST_F(ManagerTest, LastMessageOnServerSkipsOutgoingMessagesTheServerNeverTook)
{
    EXPECT_FALSE(manager().lastMessageOnServer(QString(), false, &main()));
    EXPECT_FALSE(manager().lastMessageOnServer(QString(), true, &main()));

    auto c = conversation(contact(QStringLiteral("2001")));
    message(c, QStringLiteral("in-1"), 10, true, 0);
    message(c, QStringLiteral("sent-2"), 20, false, 1);
    message(c, QStringLiteral("in-failed-state"), 15, true, 2);
    message(c, QStringLiteral("unsent-3"), 30, false, 0);
    message(c, QStringLiteral("failed-4"), 40, false, 2);
    auto d = conversation(contact(QStringLiteral("2002")));
    message(d, QStringLiteral("in-5"), 18, true, 0);
    // Not one-to-one on the own server: another server's contact, a group, another local contact.
    auto remote = conversation(contact(QStringLiteral("3001"), QStringLiteral("site-b")));
    message(remote, QStringLiteral("remote-9"), 90, true, 0);
    auto g = group(QStringLiteral("own-group"));
    message(g, QStringLiteral("group-8"), 80, true, 0);
    auto foreign = conversation(contact(QStringLiteral("2003")), contact(QStringLiteral("1002")));
    message(foreign, QStringLiteral("foreign-7"), 70, true, 0);
    // System messages do not count.
    auto system = main().insert<QVSystemMessage>();
    system->setUid(QStringLiteral("system-6"));
    system->setTime(at(60));
    system->setIsIncoming(true);
    system->setInConversation(c.get());
    save();

    auto newest = [&](const QString &server, bool isGroup) {
        const QVMessagePtr m = manager().lastMessageOnServer(server, isGroup, &main());
        return m ? m->uid() : QStringLiteral("(nil)");
    };
    EXPECT_EQ(newest(QString(), false), QStringLiteral("sent-2"));
    EXPECT_EQ(newest(QStringLiteral("site-b"), false), QStringLiteral("remote-9"));
    EXPECT_EQ(newest(QString(), true), QStringLiteral("group-8"));
    EXPECT_EQ(newest(QStringLiteral("site-c"), false), QStringLiteral("(nil)"));

    // Unsaved changes count: the sent message fails, a new incoming one arrives.
    for (const auto &m : c->messages())
        if (m->uid() == QLatin1String("sent-2"))
            m->setState(2);
    EXPECT_EQ(newest(QString(), false), QStringLiteral("in-5"));
    message(d, QStringLiteral("in-unsaved"), 25, true, 0);
    EXPECT_EQ(newest(QString(), false), QStringLiteral("in-unsaved"));
}

TEST_F(ManagerTest, LastMessageOnServerMatchesLinkedServerNamesAsPlainText)
{
    struct Group {
        const char *server; // nullptr: the own server
        const char *uid;
        qint64 seconds;
    };
    const std::vector<Group> groups{
        {nullptr, "own", 5},           {"10.0.0.5", "dotted", 7}, {"site.b2", "named", 9},
        {"10x0x0x5", "lookalike", 11}, {"", "empty-name", 13},
    };
    for (const Group &g : groups) {
        auto conv = group(QStringLiteral("room-%1").arg(QLatin1String(g.uid)),
                          g.server ? QString::fromUtf8(g.server) : QString());
        message(conv, QLatin1String(g.uid), g.seconds);
    }
    // A group with a remote contact is no room.
    auto odd = group(QStringLiteral("odd"), QStringLiteral("10.0.0.5"));
    odd->setRemoteContact(contact(QStringLiteral("2001")).get());
    message(odd, QStringLiteral("odd"), 99);
    save();

    struct Case {
        QString server;
        const char *expected;
    };
    const std::vector<Case> cases{
        {QString(), "own"},
        {QStringLiteral("10.0.0.5"), "dotted"},
        {QStringLiteral("10_0_0_5"), nullptr},
        {QStringLiteral("10%"), nullptr},
        {QStringLiteral("site.b2"), "named"},
        {QStringLiteral("SITE.B2"), nullptr},
        {QStringLiteral("10x0x0x5"), "lookalike"},
        {QStringLiteral(""), "empty-name"},
    };
    for (const Case &k : cases) {
        const QVMessagePtr m = manager().lastMessageOnServer(k.server, true, &main());
        EXPECT_EQ(m ? m->uid() : QString(), k.expected ? QString::fromUtf8(k.expected) : QString())
            << k.server.toStdString() << (k.server.isNull() ? " (nil)" : "");
    }
}

TEST_F(ManagerTest, LastMessageOnServerInAChildContext)
{
    auto c = conversation(contact(QStringLiteral("2001")));
    message(c, QStringLiteral("in-1"), 10);
    save();
    auto child = Context::createChild(main(), QStringLiteral("child"));
    QString uid;
    child->performAndWait([&] {
        const QVMessagePtr m = manager().lastMessageOnServer(QString(), false, child.get());
        uid = m ? m->uid() : QString();
        if (m) {
            EXPECT_EQ(m->managedObjectContext(), child.get());
        }
    });
    EXPECT_EQ(uid, QStringLiteral("in-1"));
}

} // namespace tarnel::test
