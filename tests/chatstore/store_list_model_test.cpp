// A list model over the conversation list: pages, and exact row changes for what the main context, a child
// context and a background context change, saved or not.
#include "helpers/StoreFixture.h"

#include "chatstore/StoreListModel.h"
#include "chatstore/StoreQueries.h"
#include "support/ModelChecks.h"
#include "support/TestKit.h"

#include <QTimeZone>

#include <functional>
#include <utility>

using namespace tarnel::chatstore;

namespace tarnel::test {
namespace {

// The signal log prints role numbers, so "roles 257,258" in the expected strings below means the
// last text and last time roles, and "roles 0" means Qt::DisplayRole.
constexpr int kLastTextRole = Qt::UserRole + 1; // 257
constexpr int kLastTimeRole = Qt::UserRole + 2; // 258

// The conversations of one local contact: the remote contact's nickname (else user id), the last message's
// text and time.
class ConversationRowsModel : public StoreListModel
{
public:
    // The page size is set before requery, so the first load already holds only one page: three
    // rows in the paging test.
    ConversationRowsModel(std::shared_ptr<Context> context, ObjectId localContact, int pageSize)
        : StoreListModel(std::move(context)), m_localContact(localContact)
    {
        setPageSize(pageSize);
        requery();
    }
    // Replacing the contact requeries the list, which the test expects to show as one removal of
    // every old row and one insertion of the new rows.
    void showConversationsOf(ObjectId localContact)
    {
        m_localContact = localContact;
        requery();
    }
    // A cleared model has no rows, cannot fetch more, and sends no signals for later changes until
    // showConversationsOf asks for a list again.
    void empty() { clear(); }
    // How often the model asked for its list since the last call.
    int takeFetchCount() { return std::exchange(m_fetches, 0); }

    // Reads only the rows loaded so far, because rowCount covers the loaded pages and not the
    // whole list.
    QStringList names() const
    {
        QStringList out;
        for (int row = 0; row < rowCount(); ++row)
            out.append(index(row).data().toString());
        return out;
    }

protected:
    // Counts each call in the mutable m_fetches because this method is const; the coalescing test
    // expects one call for several notifications heard in one turn of the event loop.
    FetchRequest listRequest() const override
    {
        ++m_fetches;
        return queries::conversationList(m_localContact, 0);
    }
    // These are the roles the change signals name; a change touching only the nickname is expected
    // as "roles 0", and a new last message as "roles 257,258".
    QList<int> rowRoles() const override { return {Qt::DisplayRole, kLastTextRole, kLastTimeRole}; }
    // A conversation without a remote contact shows an empty name, and one without a last message
    // shows empty text and time 0. An empty nickname falls back to the user id, which is how rows
    // built by the fixture show "c1" and so on.
    QVariant objectData(const ManagedObject &object, int role) const override
    {
        // The static_cast relies on the list request returning conversation objects only.
        const auto &conversation = static_cast<const QVConversation &>(object);
        switch (role) {
        case Qt::DisplayRole: {
            auto remote = conversation.remoteContact();
            if (!remote)
                return QString();
            return remote->nickname().isEmpty() ? remote->userId() : remote->nickname();
        }
        case kLastTextRole: return conversation.lastMessage() ? conversation.lastMessage()->text() : QString();
        case kLastTimeRole:
            return conversation.lastMessage() ? conversation.lastMessage()->time().toMSecsSinceEpoch() : 0;
        }
        return {};
    }

private:
    ObjectId m_localContact;
    // Mutable so the const listRequest can count its calls.
    mutable int m_fetches = 0;
};

// The messages of one conversation newest first, as a chat room lists them: where a message stands follows from
// its own values, so a change is placed in memory. A row shows its text, its time, and its sender's nickname
// (an object of another table it shows beside its own).
constexpr int kSenderRole = Qt::UserRole + 3; // 259

class MessageRowsModel : public StoreListModel
{
public:
    MessageRowsModel(std::shared_ptr<Context> context, ObjectId conversation, int pageSize)
        : StoreListModel(std::move(context)), m_conversation(conversation)
    {
        setPageSize(pageSize);
        requery();
    }
    // A row with no object is listed as an empty string, so the count of entries still equals
    // rowCount.
    QStringList uids() const
    {
        QStringList out;
        for (int row = 0; row < rowCount(); ++row)
            out.append(objectAt(row) ? static_cast<const QVMessage &>(*objectAt(row)).uid() : QString());
        return out;
    }

protected:
    FetchRequest listRequest() const override { return queries::newestMessagesInConversation(m_conversation, 0); }
    // The message time reuses the role number of the conversation's last time, so a moved message
    // is logged as "roles 258".
    QList<int> rowRoles() const override { return {Qt::DisplayRole, kLastTimeRole, kSenderRole}; }
    QVariant objectData(const ManagedObject &object, int role) const override
    {
        const auto &message = static_cast<const QVMessage &>(object);
        switch (role) {
        case Qt::DisplayRole: return message.text();
        case kLastTimeRole: return message.time().toMSecsSinceEpoch();
        case kSenderRole: return message.senderContact() ? message.senderContact()->nickname() : QString();
        }
        return {};
    }
    bool rowsShowing(ObjectId, QSet<ObjectId> *) const override { return true; }
    bool listFollowsOwnValues() const override { return true; }
    // Registers the sender contact, when a message has one, as shown by that row; that is how
    // renaming "sam" reaches the m2 row as "change 3-3 roles 259" while the message itself is
    // unchanged.
    void objectsShownBy(const ManagedObject &object, const QVariantList &, std::vector<ObjectId> *shown) const override
    {
        if (const ObjectId sender = object.referenceId(MessageCol::senderContact))
            shown->push_back(sender);
    }

private:
    ObjectId m_conversation;
};

} // namespace

// Keeps the conversations of the latest userWithConversations call by name, so cases can refer to
// them as "c1" and so on.
class StoreListModelTest : public StoreTest
{
public:
    // A local contact with a conversation per name, the first name's last message at 1000 ms, the next at
    // 2000 ms and so on (so the list shows them last name first).
    QVContactPtr userWithConversations(const QString &userId, const QStringList &names)
    {
        // Each remote contact's user id is the conversation's name, so the display role shows that
        // name until a nickname is set.
        auto me = contact(main(), userId);
        for (qsizetype i = 0; i < names.size(); ++i) {
            auto conv = conversation(main(), me, contact(main(), names[i]));
            // With i counting from 0, names[0] gets 1000 ms and c7 of seven names gets 7000 ms, so
            // the list sorts with the last name first.
            message(main(), conv, names[i] + QStringLiteral("-1"), 1000 * (i + 1));
            m_conversations[names[i]] = conv;
        }
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a helper that
        // returns a value.
        EXPECT_TRUE(main().save());
        return me;
    }
    // An unknown name gives a null pointer, which is QHash::value's default.
    QVConversationPtr conversationWith(const QString &name) { return m_conversations.value(name); }

    QHash<QString, QVConversationPtr> m_conversations;
};

TEST_F(StoreListModelTest, PagesJoinAtTheEndUntilTheListIsComplete)
{
    auto me = userWithConversations(QStringLiteral("1000"), {"c1", "c2", "c3", "c4", "c5", "c6", "c7"});
    ConversationRowsModel model(m_container->sharedViewContext(), me->objectID(), 3);
    ModelSignalLog log(&model);
    // Page size 3 loads c7, c6 and c5 first; c5's last message was written at 5 × 1000 = 5000 ms,
    // which row 2 is expected to show.
    EXPECT_EQ(model.names(), QStringList({"c7", "c6", "c5"}));
    EXPECT_EQ(model.index(0).data(kLastTextRole), QVariant(QStringLiteral("text of c7-1")));
    EXPECT_EQ(model.index(2).data(kLastTimeRole), QVariant(qint64(5000)));
    EXPECT_TRUE(model.canFetchMore({}));

    // The second page appends c4, c3 and c2 as rows 3 to 5 in one insertion.
    model.fetchMore({});
    EXPECT_EQ(log.take(), QStringList({"insert 3-5"}));
    EXPECT_EQ(model.names(), QStringList({"c7", "c6", "c5", "c4", "c3", "c2"}));
    EXPECT_TRUE(model.canFetchMore({}));

    // Only c1 is left, so this page is a single row and the list is complete.
    model.fetchMore({});
    EXPECT_EQ(log.take(), QStringList({"insert 6-6"}));
    EXPECT_EQ(model.names(), QStringList({"c7", "c6", "c5", "c4", "c3", "c2", "c1"}));
    EXPECT_FALSE(model.canFetchMore({}));
    // Once the list is complete, fetchMore sends no signal.
    model.fetchMore({});
    EXPECT_EQ(log.take(), QStringList());
    // Only now: the tester fetches every page there is as soon as it watches.
    ModelChecks checks(&model);
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST_F(StoreListModelTest, AChangeOfTheMainContextIsSignalledExactlySavedOrNot)
{
    struct Case {
        const char *name;
        std::function<void(StoreListModelTest &)> change;
        QStringList rows;
        QStringList signalled;
    };
    // Every list starts as c5, c4, c3, c2, c1.
    const std::vector<Case> cases = {
        {"a new message moves its conversation to the top",
         [](StoreListModelTest &t) { t.message(t.main(), t.conversationWith("c2"), "c2-2", 6000); },
         {"c2", "c5", "c4", "c3", "c1"},
         {"move 3 before 0", "change 0-0 roles 257,258"}},
        {"an older message changes nothing shown",
         [](StoreListModelTest &t) { t.message(t.main(), t.conversationWith("c3"), "c3-0", 500); },
         {"c5", "c4", "c3", "c2", "c1"},
         {}},
        {"a deleted conversation goes",
         [](StoreListModelTest &t) { t.main().deleteObject(t.conversationWith("c4")); },
         {"c5", "c3", "c2", "c1"},
         {"remove 1-1"}},
        {"a hidden conversation goes",
         [](StoreListModelTest &t) { t.conversationWith("c1")->setOverview(false); },
         {"c5", "c4", "c3", "c2"},
         {"remove 4-4"}},
        {"a new conversation arrives where it sorts",
         [](StoreListModelTest &t) {
             auto conv = t.conversation(t.main(), t.conversationWith("c1")->localContact(), t.contact(t.main(), "c6"));
             t.message(t.main(), conv, "c6-1", 3500);
         },
         {"c5", "c4", "c6", "c3", "c2", "c1"},
         {"insert 2-2"}},
        {"a renamed remote contact changes its row's text alone",
         [](StoreListModelTest &t) { t.conversationWith("c3")->remoteContact()->setNickname("Cleo"); },
         {"c5", "c4", "Cleo", "c2", "c1"},
         {"change 2-2 roles 0"}},
        {"an edited last message changes its preview alone",
         [](StoreListModelTest &t) { t.conversationWith("c5")->lastMessage()->setText("edited"); },
         {"c5", "c4", "c3", "c2", "c1"},
         {"change 0-0 roles 257"}},
        {"two conversations swap places",
         [](StoreListModelTest &t) {
             t.message(t.main(), t.conversationWith("c1"), "c1-2", 9000);
             t.message(t.main(), t.conversationWith("c2"), "c2-2", 8000);
         },
         {"c1", "c2", "c5", "c4", "c3"},
         {"move 4 before 0", "move 4 before 1", "change 0-0 roles 257,258", "change 1-1 roles 257,258"}},
    };
    // Each case gets a fresh local contact id (2000, 2001, ...) and so its own five conversations
    // in the same store, untouched by earlier cases.
    int user = 2000;
    // Each case runs twice, first with the change left unsaved and then saved, and both runs must
    // signal the same rows.
    for (bool saved : {false, true})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (saved ? ", saved" : ", unsaved"));
            // Names repeat between cases, so the map is cleared to make conversationWith find only
            // this case's conversations.
            m_conversations.clear();
            auto me = userWithConversations(QString::number(user++), {"c1", "c2", "c3", "c4", "c5"});
            // A page of 50 loads all five conversations at once, so no case depends on paging.
            ConversationRowsModel model(m_container->sharedViewContext(), me->objectID(), 50);
            ModelChecks checks(&model);
            ModelSignalLog log(&model);
            ASSERT_EQ(model.names(), QStringList({"c5", "c4", "c3", "c2", "c1"}));

            // The change is followed by processPendingChanges and drainEvents, so the model has
            // heard and handled it before the signals are compared.
            c.change(*this);
            if (saved) {
                ASSERT_TRUE(main().save());
            }
            main().processPendingChanges();
            drainEvents();
            EXPECT_EQ(log.take(), c.signalled);
            EXPECT_EQ(model.names(), c.rows);
            // For an unsaved change, the later save must send no further signal, because the rows
            // already show the change.
            if (!saved) {
                ASSERT_TRUE(main().save());
                drainEvents();
                EXPECT_EQ(log.take(), QStringList()) << "the save itself changes nothing shown";
            }
            // Every list in the cases is still fully loaded after its change.
            EXPECT_FALSE(model.canFetchMore({}));
            EXPECT_EQ(checks.problems(), QStringList());
        }
}

TEST_F(StoreListModelTest, ChangesOfAChildContextReachAPartlyLoadedList)
{
    auto me = userWithConversations(QStringLiteral("3000"), {"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"});
    ConversationRowsModel model(m_container->sharedViewContext(), me->objectID(), 3);
    ModelSignalLog log(&model);
    model.fetchMore({}); // c3, c2 and c1 are not loaded
    ASSERT_EQ(log.take(), QStringList({"insert 3-5"}));
    ASSERT_EQ(model.names(), QStringList({"c9", "c8", "c7", "c6", "c5", "c4"}));
    // The child's saves go into the main context, which the model watches, so the model sees them
    // before the main context is saved.
    auto child = Context::createChild(main(), QStringLiteral("test.child"));
    // Runs the block on the child's own queue and saves there, waiting until both are done.
    auto onChild = [&](const std::function<void(Context &)> &block) {
        child->performAndWait([&] {
            block(*child);
            ASSERT_TRUE(child->save());
        });
    };
    // Looks up the child's own instance of a conversation made in the main context, by object id.
    auto in = [&](Context &c, const char *name) {
        return c.existing<QVConversation>(conversationWith(name)->objectID());
    };

    // From beyond the loaded rows to the top: the list grows by that row.
    onChild([&](Context &c) { message(c, in(c, "c1"), "c1-2", 9900); });
    // The change arrives asynchronously, so the names are polled. c1's new message at 9900 ms
    // sorts above c9, which is the newest loaded row, so the row joins at the top and the loaded
    // part grows from six rows to seven.
    ASSERT_EVENTUALLY(model.names(), QStringList({"c1", "c9", "c8", "c7", "c6", "c5", "c4"}));
    EXPECT_EQ(log.take(), QStringList({"insert 0-0"}));
    EXPECT_TRUE(model.canFetchMore({}));

    // A loaded row goes: the next row fills the window up again.
    onChild([&](Context &c) { c.deleteObject(in(c, "c8")); });
    // c8 was row 2; after it goes, c3 (3000 ms), the newest unloaded row, is appended as row 6, so
    // seven rows stay loaded.
    ASSERT_EVENTUALLY(model.names(), QStringList({"c1", "c9", "c7", "c6", "c5", "c4", "c3"}));
    EXPECT_EQ(log.take(), QStringList({"remove 2-2", "insert 6-6"}));
    EXPECT_TRUE(model.canFetchMore({}));

    // The main context's save of what the child pushed shows nothing new.
    ASSERT_TRUE(main().save());
    // The push was already shown, so saving it to the store must add no signal.
    drainEvents();
    EXPECT_EQ(log.take(), QStringList());

    // c3 is now loaded as row 6, so its new message moves that row to the top instead of inserting
    // one.
    onChild([&](Context &c) { message(c, in(c, "c3"), "c3-2", 9950); });
    ASSERT_EVENTUALLY(model.names(), QStringList({"c3", "c1", "c9", "c7", "c6", "c5", "c4"}));
    EXPECT_EQ(log.take(), QStringList({"move 6 before 0", "change 0-0 roles 257,258"}));

    // c2 is the only conversation not loaded yet, so one more page completes the list.
    model.fetchMore({});
    EXPECT_EQ(log.take(), QStringList({"insert 7-7"}));
    EXPECT_EQ(model.names(), QStringList({"c3", "c1", "c9", "c7", "c6", "c5", "c4", "c2"}));
    EXPECT_FALSE(model.canFetchMore({}));
    // The child is released before the checks so no more changes can come from it.
    child.reset();
    // The tester would have loaded every page at once; it checks the rows the changes left.
    ModelChecks checks(&model);
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST_F(StoreListModelTest, AListThatKeepsItsSizeLetsRowsGoAtItsEndButNotTheKeptOne)
{
    auto me = userWithConversations(QStringLiteral("3200"), {"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"});
    ConversationRowsModel model(m_container->sharedViewContext(), me->objectID(), 3);
    // With the window keeping its size, a row entering above the loaded rows pushes the last
    // loaded row out rather than making the list longer.
    model.setWindowKeepsItsSize(true);
    // The second page is loaded before the log starts, so the log holds only what the changes
    // signal.
    model.fetchMore({});
    ModelSignalLog log(&model);
    ASSERT_EQ(model.names(), QStringList({"c9", "c8", "c7", "c6", "c5", "c4"}));
    auto newest = [&](const char *name, qint64 time) {
        message(main(), conversationWith(name), name + QStringLiteral("-2"), time);
    };

    // From beyond the loaded rows to the top: the last loaded row makes room.
    newest("c1", 9100);
    ASSERT_TRUE(main().save());
    drainEvents();
    EXPECT_EQ(log.take(), QStringList({"remove 5-5", "insert 0-0"}));
    EXPECT_EQ(model.names(), QStringList({"c1", "c9", "c8", "c7", "c6", "c5"}));
    EXPECT_TRUE(model.canFetchMore({}));

    // The kept row stays loaded when it is pushed down, with the rows above it; the others wait for fetchMore.
    model.setKeptObject(conversationWith("c5")->objectID());
    newest("c2", 9200);
    newest("c3", 9300);
    ASSERT_TRUE(main().save());
    drainEvents();
    EXPECT_EQ(log.take(), QStringList({"insert 0-1"}));
    EXPECT_EQ(model.names(), QStringList({"c3", "c2", "c1", "c9", "c8", "c7", "c6", "c5"}));
    // With nothing kept, the next new top row pushes out the last loaded row, which is row 7 (c5),
    // so there are eight rows again.
    model.setKeptObject({});
    newest("c4", 9400);
    ASSERT_TRUE(main().save());
    drainEvents();
    EXPECT_EQ(log.take(), QStringList({"remove 7-7", "insert 0-0"}));
    EXPECT_EQ(model.names(), QStringList({"c4", "c3", "c2", "c1", "c9", "c8", "c7", "c6"}));

    // c5 is the only unloaded row left, so this fetch completes the list at nine rows.
    model.fetchMore({});
    EXPECT_EQ(log.take(), QStringList({"insert 8-8"}));
    EXPECT_EQ(model.names(), QStringList({"c4", "c3", "c2", "c1", "c9", "c8", "c7", "c6", "c5"}));
    EXPECT_FALSE(model.canFetchMore({}));
    // Once the whole list is loaded, a new row joins it.
    auto another = conversation(main(), me, contact(main(), QStringLiteral("c10")));
    message(main(), another, QStringLiteral("c10-1"), 9500);
    ASSERT_TRUE(main().save());
    drainEvents();
    EXPECT_EQ(log.take(), QStringList({"insert 0-0"}));
    EXPECT_EQ(model.rowCount(), 10);
    ModelChecks checks(&model);
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST_F(StoreListModelTest, ChangesHeardBeforeTheEventLoopTurnsAreFetchedOnce)
{
    auto me = userWithConversations(QStringLiteral("3500"), {"c1", "c2", "c3", "c4", "c5"});
    ConversationRowsModel model(m_container->sharedViewContext(), me->objectID(), 50);
    ModelChecks checks(&model);
    ModelSignalLog log(&model);
    // Discards the count left by the constructor's own load, so only the fetches caused by the
    // changes are counted.
    model.takeFetchCount();
    auto child = Context::createChild(main(), QStringLiteral("test.child.turn"));
    auto pushMessage = [&](const char *name, const char *text, qint64 time) {
        child->performAndWait([&] {
            message(*child, child->existing<QVConversation>(conversationWith(name)->objectID()), text, time);
            ASSERT_TRUE(child->save());
        });
    };

    // As a catch-up does: batches pushed by a child, each announced, then the main context's save; and an
    // edit of the main context's own, all before the event loop turns (four notifications).
    pushMessage("c1", "c1-2", 6000);
    // processPendingChanges after each push announces that batch separately; with the nickname
    // edit and the save, that makes four notifications before drainEvents lets the event loop
    // turn.
    main().processPendingChanges();
    pushMessage("c2", "c2-2", 7000);
    main().processPendingChanges();
    conversationWith("c3")->remoteContact()->setNickname(QStringLiteral("Cleo"));
    main().processPendingChanges();
    ASSERT_TRUE(main().save());
    drainEvents();
    // The four notifications heard in one turn cause a single list fetch.
    EXPECT_EQ(model.takeFetchCount(), 1);
    EXPECT_EQ(model.names(), QStringList({"c2", "c1", "c5", "c4", "Cleo"}));
    // From c5, c4, c3, c2, c1: c2 (7000 ms) moves from row 3 to row 0, then c1 (6000 ms) moves
    // from row 4 to row 1, leaving c3 at row 4 with only its name changed.
    EXPECT_EQ(log.take(),
              QStringList({"move 3 before 0", "move 4 before 1", "change 0-0 roles 257,258", "change 1-1 roles 257,258",
                           "change 4-4 roles 0"}));

    // A change in a later turn is a fetch of its own.
    pushMessage("c4", "c4-2", 8000);
    ASSERT_TRUE(main().save());
    drainEvents();
    EXPECT_EQ(model.takeFetchCount(), 1);
    EXPECT_EQ(model.names(), QStringList({"c4", "c2", "c1", "c5", "Cleo"}));
    EXPECT_EQ(log.take(), QStringList({"move 3 before 0", "change 0-0 roles 257,258"}));
    child.reset();
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST_F(StoreListModelTest, ASaveOfABackgroundContextIsMergedIntoTheRows)
{
    auto me = userWithConversations(QStringLiteral("4000"), {"c1", "c2", "c3"});
    ConversationRowsModel model(m_container->sharedViewContext(), me->objectID(), 50);
    ModelChecks checks(&model);
    ModelSignalLog log(&model);
    // The ids are read in the main context, because the background context has its own instances
    // and needs ids to find them.
    const ObjectId remote = conversationWith("c2")->remoteContact()->objectID();
    const ObjectId gone = conversationWith("c3")->objectID();
    // The background context works on the store directly rather than as a child of the main
    // context, so its save must be merged into the main context before the model sees it.
    auto background = Context::createBackground(m_container->store(), QStringLiteral("test.background"));
    background->performAndWait([&] {
        background->existing<QVContact>(remote)->setNickname(QStringLiteral("Bea"));
        // c3 is row 0 (3000 ms); deleting it makes c2 row 0, which is why the removal is logged
        // first and the nickname change is then logged at row 0.
        background->deleteObject(background->existingObject(gone));
        ASSERT_TRUE(background->save());
    });
    ASSERT_EVENTUALLY(model.names(), QStringList({"Bea", "c1"}));
    EXPECT_EQ(log.take(), QStringList({"remove 0-0", "change 0-0 roles 0"}));
    background.reset();
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST_F(StoreListModelTest, AnotherListAndClearingAreRowChangesToo)
{
    // The second local contact's conversation "b1" is created after the first contact's, in the
    // same store, and must not appear in the first list.
    auto first = userWithConversations(QStringLiteral("5000"), {"a1", "a2", "shared"});
    auto second = userWithConversations(QStringLiteral("5001"), {"b1"});
    ConversationRowsModel model(m_container->sharedViewContext(), first->objectID(), 50);
    ModelChecks checks(&model);
    ModelSignalLog log(&model);
    ASSERT_EQ(model.names(), QStringList({"shared", "a2", "a1"}));

    // Switching contacts removes the three old rows in one signal and inserts the one new row in
    // another.
    model.showConversationsOf(second->objectID());
    EXPECT_EQ(log.take(), QStringList({"remove 0-2", "insert 0-0"}));
    EXPECT_EQ(model.names(), QStringList({"b1"}));

    model.empty();
    EXPECT_EQ(log.take(), QStringList({"remove 0-0"}));
    EXPECT_FALSE(model.canFetchMore({}));
    // A cleared list follows nothing until it is asked for again.
    message(main(), conversationWith("b1"), QStringLiteral("b1-2"), 9000);
    main().processPendingChanges();
    drainEvents();
    EXPECT_EQ(log.take(), QStringList());
    EXPECT_EQ(model.rowCount(), 0);

    // Asking again loads the three conversations in one insertion.
    model.showConversationsOf(first->objectID());
    EXPECT_EQ(log.take(), QStringList({"insert 0-2"}));
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST_F(StoreListModelTest, AMessageListPlacesAChangeInMemoryAndReadsOnlyTheRowsItChanged)
{
    struct Case {
        const char *name;
        int pageSize; // 5: every message loaded; 3: m5, m4, m3 of five
        std::function<void(StoreListModelTest &, const QVConversationPtr &, const QVConversationPtr &)> change;
        QStringList rows;
        QStringList signalled;
        int rowsRead;
        int fetches; // of the list, beside the placement in memory
    };
    // Fetches through the conversation's own context and returns the message with that uid, or a
    // null pointer when none has it.
    auto inConversation = [](const QVConversationPtr &conv, const char *uid) {
        for (const auto &m : conv->managedObjectContext()->fetchAs<QVMessage>(
                 queries::newestMessagesInConversation(conv->objectID(), 0)))
            if (m->uid() == QLatin1String(uid))
                return m;
        return QVMessagePtr();
    };
    // Builds a UTC time from milliseconds, so the time given to setTime is the time the row shows.
    auto at = [](qint64 msecs) { return QDateTime::fromMSecsSinceEpoch(msecs, QTimeZone::utc()); };
    // Every list starts as m5 (5000 ms), m4, m3, m2, m1 (1000 ms); m2 was sent by "sam".
    const std::vector<Case> cases = {
        {"a new message arrives at the top", 5,
         [](StoreListModelTest &t, const QVConversationPtr &c, const QVConversationPtr &) { t.message(t.main(), c, "m6", 6000); },
         {"m6", "m5", "m4", "m3", "m2", "m1"}, {"insert 0-0"}, 1, 0},
        {"a late message arrives where it sorts", 5,
         [](StoreListModelTest &t, const QVConversationPtr &c, const QVConversationPtr &) { t.message(t.main(), c, "m35", 3500); },
         {"m5", "m4", "m35", "m3", "m2", "m1"}, {"insert 2-2"}, 1, 0},
        {"an edited message changes its row alone", 5,
         [&](StoreListModelTest &, const QVConversationPtr &c, const QVConversationPtr &) { inConversation(c, "m4")->setText("edited"); },
         {"m5", "m4", "m3", "m2", "m1"}, {"change 1-1 roles 0"}, 1, 0},
        {"a message whose time changed moves", 5,
         [&](StoreListModelTest &, const QVConversationPtr &c, const QVConversationPtr &) { inConversation(c, "m5")->setTime(at(1500)); },
         {"m4", "m3", "m2", "m5", "m1"}, {"move 0 before 4", "change 3-3 roles 258"}, 1, 0},
        {"a deleted message goes", 5,
         [&](StoreListModelTest &t, const QVConversationPtr &c, const QVConversationPtr &) { t.main().deleteObject(inConversation(c, "m3")); },
         {"m5", "m4", "m2", "m1"}, {"remove 2-2"}, 0, 0},
        {"a message of another conversation is not read", 5,
         [](StoreListModelTest &t, const QVConversationPtr &, const QVConversationPtr &other) { t.message(t.main(), other, "x1", 7000); },
         {"m5", "m4", "m3", "m2", "m1"}, {}, 0, 0},
        {"the conversation's own change reads no row", 5,
         [](StoreListModelTest &, const QVConversationPtr &c, const QVConversationPtr &) { c->setCallState(NumberValue(qint64(1))); },
         {"m5", "m4", "m3", "m2", "m1"}, {}, 0, 0},
        {"a renamed sender reads the rows that show it", 5,
         [&](StoreListModelTest &, const QVConversationPtr &c, const QVConversationPtr &) { inConversation(c, "m2")->senderContact()->setNickname("Sam"); },
         {"m5", "m4", "m3", "m2", "m1"}, {"change 3-3 roles 259"}, 1, 0},
        {"partly loaded: a message older than the window waits for fetchMore", 3,
         [](StoreListModelTest &t, const QVConversationPtr &c, const QVConversationPtr &) { t.message(t.main(), c, "m0", 500); },
         {"m5", "m4", "m3"}, {}, 0, 0},
        {"partly loaded: a new message joins the window", 3,
         [](StoreListModelTest &t, const QVConversationPtr &c, const QVConversationPtr &) { t.message(t.main(), c, "m45", 4500); },
         {"m5", "m45", "m4", "m3"}, {"insert 1-1"}, 1, 0},
        {"partly loaded: the last loaded row edited stays", 3,
         [&](StoreListModelTest &, const QVConversationPtr &c, const QVConversationPtr &) { inConversation(c, "m3")->setText("edited"); },
         {"m5", "m4", "m3"}, {"change 2-2 roles 0"}, 1, 0},
        // Memory cannot tell which unloaded rows now come before it: the fetch decides, and the window reaches
        // down to it as it does for every row it had.
        {"partly loaded: a row moving past the window's end takes the fetch", 3,
         [&](StoreListModelTest &, const QVConversationPtr &c, const QVConversationPtr &) { inConversation(c, "m4")->setTime(at(100)); },
         {"m5", "m3", "m2", "m1", "m4"}, {"move 1 before 3", "change 2-2 roles 258", "insert 2-3"}, 3, 1},
    };
    // Each case uses three new numbers: one for the local contact, one for the conversation's
    // partner and one for the other conversation's partner; sam's id is then built from the next
    // number.
    int user = 6000;
    for (bool saved : {false, true})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (saved ? ", saved" : ", unsaved"));
            auto me = contact(main(), QString::number(user++));
            auto conv = conversation(main(), me, contact(main(), QString::number(user++)));
            auto other = conversation(main(), me, contact(main(), QString::number(user++)));
            auto sam = contact(main(), QStringLiteral("sam%1").arg(user));
            for (int i = 1; i <= 5; ++i) {
                auto m = message(main(), conv, QStringLiteral("m%1").arg(i), 1000 * i);
                // Only m2 has a sender, so only row 3 (m5 at row 0, ..., m2 at row 3) shows a
                // nickname; the renamed sender case changes that row alone.
                if (i == 2)
                    m->setSenderContact(sam.get());
            }
            // The messages are saved before the model exists, so its first load reads them from
            // the store.
            ASSERT_TRUE(main().save());
            MessageRowsModel model(m_container->sharedViewContext(), conv->objectID(), c.pageSize);
            ModelSignalLog log(&model);
            // With page size 3 only the first three uids (m5, m4, m3) are loaded.
            ASSERT_EQ(model.uids(), QStringList({"m5", "m4", "m3", "m2", "m1"}).mid(0, c.pageSize));
            // The counts are taken after the first load, so only the reads and fetches caused by
            // the change are compared.
            const qint64 readBefore = model.rowsReadCount();
            const qint64 fetchesBefore = model.listFetchCount();

            c.change(*this, conv, other);
            if (saved) {
                ASSERT_TRUE(main().save());
            }
            // Both the saved and the unsaved run announce pending changes and let the event loop
            // turn before anything is compared.
            main().processPendingChanges();
            drainEvents();
            EXPECT_EQ(log.take(), c.signalled);
            EXPECT_EQ(model.uids(), c.rows);
            // Inserted or changed rows are read from the store, a deleted one is not, and the move
            // out of a partly loaded window reads three rows with one list fetch.
            EXPECT_EQ(model.rowsReadCount() - readBefore, c.rowsRead);
            EXPECT_EQ(model.listFetchCount() - fetchesBefore, c.fetches);
            // After the save, nothing new may be signalled, whether the change was saved before or
            // not.
            ASSERT_TRUE(main().save());
            drainEvents();
            EXPECT_EQ(log.take(), QStringList()) << "the save itself changes nothing shown";
            // The checks are built after the change, so they look at the rows that change left.
            ModelChecks checks(&model);
            EXPECT_EQ(checks.problems(), QStringList());
        }
}

} // namespace tarnel::test
