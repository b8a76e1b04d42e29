// The chat tab's conversation list on a real chat store file: which conversations are listed and in which
// order, what a row shows (name, time and delivery mark, draft or preview, unread bubble, search highlight),
// the search into names and messages, opening what is clicked, the open conversation kept selected across a
// reload, the reloads a catch-up asks for answered together, and the tab's connection line.
#include "chat/QVXParseXmppOperation.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVXPersistenceController.h"
#include "helpers/StoredElsewhere.h"
#include "foundation/NotificationCenter.h"
#include "support/ModelChecks.h"
#include "support/TestKit.h"
#include "ui/chat/common/ConversationRowText.h"
#include "ui/common/ScreenEvents.h"
#include "ui/chat/list/ChatList.h"
#include "ui/chat/list/ChatListWidgets.h"
#include "ui/chat/list/ChatRootState.h"

#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QAccessible>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chatstore;
using namespace tarnel::test;

namespace {

// Renders a highlight as plain text with brackets around the match, so one string comparison
// checks both the cut text and the match position. For example, text "design team" with matchStart
// 0 and matchLength 6 gives "[design] team".
QString marked(const chatlist::HighlightedText &h)
{
    // A negative matchStart means nothing matched, and the text comes back unchanged without
    // brackets.
    if (h.matchStart < 0)
        return h.text;
    return h.text.left(h.matchStart) + "[" + h.text.mid(h.matchStart, h.matchLength) + "]"
        + h.text.mid(h.matchStart + h.matchLength);
}

// Answers each message search at once from the store's own statement, on the main thread, but later.
class ChatListTest : public ::testing::Test
{
protected:
    // Each test gets its own store for a local user. The helpers below link every conversation to
    // that local contact, so its absence stops the test at once.
    void SetUp() override
    {
        database = std::make_shared<QVChatDatabaseManager>(QStringLiteral("chat.example.com"), QStringLiteral("1001"));
        ASSERT_TRUE(database->localContact());
    }
    // The list goes first because its sources hold a copy of the database pointer. The events are
    // then drained so that deferred work, such as a pending reload, runs here and not inside the
    // next test.
    void TearDown() override
    {
        list.reset();
        database.reset();
        drainEvents();
    }

    Context &main() { return *database->persistenceController()->mainContext(); }
    QVContactPtr me() { return database->localContact(); }
    // Both the user id and the send target are set to the same id. A null nickname leaves the
    // nickname unset, while an empty string sets it to empty, which the row test relies on to show
    // an empty name.
    QVContactPtr person(const QString &userId, const QString &nickname = QString())
    {
        auto c = main().insert<QVContact>();
        c->setUserId(userId);
        c->setTargetUserIdToSendMsg(userId);
        if (!nickname.isNull())
            c->setNickname(nickname);
        return c;
    }
    // A one-to-one conversation between the local contact and `with`.
    QVConversationPtr chatWith(const QVContactPtr &with)
    {
        auto c = main().insert<QVConversation>();
        c->setLocalContact(me().get());
        c->setRemoteContact(with.get());
        return c;
    }
    // With `member` false the local contact is never added as a participant, giving a group the
    // user has left. A null roomName leaves the room name unset, so the row falls back to the
    // group id, as "g-plain" shows.
    QVGroupConversationPtr group(const QString &groupId, const QString &roomName, bool member = true)
    {
        auto g = main().insert<QVGroupConversation>();
        g->setLocalContact(me().get());
        g->setGroupId(groupId);
        if (!roomName.isNull())
            g->setRoomName(roomName);
        if (member)
            g->addParticipant(me().get());
        return g;
    }
    // A message `seconds` after a fixed moment; incoming unless told otherwise.
    QVMessagePtr message(const QVConversationPtr &in, const QString &uid, qint64 seconds, const QString &text,
                         bool read = true, bool incoming = true)
    {
        // Time is a fixed base plus `seconds` in UTC, so ordering depends only on the offsets the
        // tests pass in.
        auto m = main().insert<QVMessage>();
        m->setUid(uid);
        m->setText(text);
        m->setTime(QDateTime::fromSecsSinceEpoch(1700000000 + seconds, QTimeZone::utc()));
        m->setIsIncoming(incoming);
        m->setIsRead(read);
        m->setInConversation(in.get());
        // The last message moves only to a strictly newer one. Messages inserted oldest-last, as
        // in the 250-message loop, therefore leave the newest as last, and a tie keeps the earlier
        // message.
        if (!in->lastMessage() || in->lastMessage()->time() < m->time())
            in->setLastMessage(m.get());
        return m;
    }
    // The store and no avatars.
    ChatList::Sources storeSources()
    {
        // The avatar source returns an empty image and never calls its callback.
        ChatList::Sources sources;
        sources.databaseManager = database;
        sources.avatar = [](const QVConversation &, std::function<void(const QImage &)>) { return QImage(); };
        return sources;
    }
    ChatList &makeList()
    {
        // This replaces any earlier list. The phonebook lookup reads `phonebookNames` when a row
        // asks for it, and QHash::value gives an empty string for unknown ids.
        list = std::make_unique<ChatList>();
        ChatList::Sources sources = storeSources();
        sources.phonebookName = [this](const QString &userId) { return phonebookNames.value(userId); };
        list->setSources(sources);
        return *list;
    }
    QStringList names(const QAbstractItemModel &model)
    {
        // This reads column 0's display text row by row, so in the search model the section
        // headers appear among the names.
        QStringList out;
        for (int row = 0; row < model.rowCount(); ++row)
            out.append(model.index(row, 0).data().toString());
        return out;
    }
    // Searches and waits for the message answer.
    void run(const QString &text)
    {
        // `search` returns before the message part has answered. Waiting until it stops searching
        // messages makes the result rows complete before the test reads them.
        list->search(text);
        ASSERT_EVENTUALLY(list->isSearchingMessages(), false);
    }

    std::shared_ptr<QVChatDatabaseManager> database;
    std::unique_ptr<ChatList> list;
    // This is read through the lambda installed by makeList, keyed by user id.
    QHash<QString, QString> phonebookNames;
};

} // namespace

TEST(ChatListRowText, TheSearchTextIsMarkedWithItsLeadAndAMissingOneShowsPlain)
{
    struct Case {
        QString text;
        QString search;
        int lead;
        QString shown;
    };
    // Lead is how many characters are kept before the match. "design" starts at index 27 in the
    // first text, so with lead 10 the cut starts at 17 ("g for the ") and "..." marks the dropped
    // start. A match at 0 needs no cut and no dots.
    const std::vector<Case> cases = {
        {"Quarterly planning for the design team", "design", 10, "...g for the [design] team"},
        {"Quarterly planning for the design team", "DESIGN", 10, "...g for the [design] team"},
        {"Quarterly planning for the design team", "quarterly", 10, "[Quarterly] planning for the design team"},
        // Match at 20 (counted from 0) stays whole; from 21 it is cut to 20 characters before the match.
        {"abcdefghijklmnopqrstkey at twenty", "key", 20, "abcdefghijklmnopqrst[key] at twenty"},
        {"abcdefghijklmnopqrstukey at twenty-one", "key", 20, "...bcdefghijklmnopqrstu[key] at twenty-one"},
        // Full-width letters match their narrow forms.
        {"Ｄｅｓｉｇｎ review", "design", 10, "[Ｄｅｓｉｇｎ] review"},
        // Not there (the row shows the phonebook's name, the search compared the contact's): plain, whole.
        {"Anna Alpha", "nick", 10, "Anna Alpha"},
        {"Anna Alpha", "", 10, "Anna Alpha"},
    };
    // The failure output names the text and search so that a failing case can be found.
    for (const auto &c : cases)
        EXPECT_EQ(marked(chatlist::highlighted(c.text, c.search, c.lead)), c.shown) << c.text << " / " << c.search;
}

TEST(ChatListRowText, TheUnreadBubbleShowsEveryCountInFull)
{
    // Zero yields an empty string, so no bubble is drawn; 250 stays "250" with no cap.
    EXPECT_EQ(chatlist::unreadBubbleText(0), QString());
    EXPECT_EQ(chatlist::unreadBubbleText(1), QStringLiteral("1"));
    EXPECT_EQ(chatlist::unreadBubbleText(250), QStringLiteral("250"));
}

TEST(ChatListRowText, TheConnectionLineFollowsStreamAndFetchState)
{
    struct Case {
        int stream;
        int fetch;
        QString key;
        bool startFailed = false;
    };
    // With startFailed set, the failure key holds for every stream value but 4, which gives empty.
    // Otherwise stream 1 splits on fetch (0 gives connecting, 1 and 5 give disconnected), stream 4
    // gives fetching only for fetch 2 and 3, and streams 0, 2 and 3 give connecting.
    const std::vector<Case> cases = {
        // A start that failed is told until one succeeds; once the stream is in, nothing is.
        {1, 0, "com.corvanta.chat.connection.start.failed", true},
        {2, 0, "com.corvanta.chat.connection.start.failed", true},
        {1, 1, "com.corvanta.chat.connection.start.failed", true},
        {4, 1, "", true},
        {1, 1, "com.corvanta.chat.connection.disconnected"},
        {1, 5, "com.corvanta.chat.connection.disconnected"},
        {1, 0, "com.corvanta.chat.connection.connecting"},
        {4, 2, "com.corvanta.chat.fetching.messages"},
        {4, 3, "com.corvanta.chat.fetching.messages"},
        {4, 0, ""},
        {4, 1, ""},
        {4, 4, ""},
        {4, 5, ""},
        {0, 4, "com.corvanta.chat.connection.connecting"},
        {2, 4, "com.corvanta.chat.connection.connecting"},
        {3, 1, "com.corvanta.chat.connection.connecting"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ChatRootState::titleKey(c.stream, c.fetch, c.startFailed), c.key)
            << c.stream << "/" << c.fetch << "/" << c.startFailed;
}

// Expected: rows are ordered by last message, newest first, and "quiet", with no message at all,
// comes last. The conversation with no remote contact and no group id, the one with overview off
// and the one deleted by the user are all left out. The left group stays in.
TEST_F(ChatListTest, ListsLeftGroupsNeverIdLessOnesAndSilentOnesLast)
{
    auto anna = chatWith(person("anna", "Anna N"));
    message(anna, "a1", 30, "hi");
    auto left = group("left-room", "Left room", false);
    message(left, "l1", 20, "bye");
    auto quiet = chatWith(person("quiet"));
    auto idless = main().insert<QVConversation>();
    idless->setLocalContact(me().get());
    message(idless, "x1", 50, "nobody");
    auto hidden = chatWith(person("hidden"));
    hidden->setOverview(false);
    message(hidden, "h1", 60, "hidden");
    auto deleted = chatWith(person("deleted"));
    deleted->setDeletedByUser(true);
    message(deleted, "d1", 70, "deleted");
    auto plain = group("g-plain", QString());
    message(plain, "g1", 10, "team");
    // This is saved before the list is made, so the list loads these conversations from the store.
    ASSERT_TRUE(main().save());

    makeList();
    // "g-plain" has no room name, so its group id is shown.
    EXPECT_EQ(names(*list->conversations()), QStringList({"Anna N", "Left room", "g-plain", "quiet"}));
}

TEST_F(ChatListTest, ARowShowsNameTimeMarkDraftOrPreviewAndUnreadCount)
{
    // The phonebook name is expected to win over the contact's nickname "nick".
    phonebookNames.insert("book", "Booked Person");
    auto booked = chatWith(person("book", "nick"));
    // Outgoing and read, this gives the newest row at offset 100, with a delivery mark and no
    // unread count.
    auto own = message(booked, "b1", 100, "my own words", true, false);
    own->setIsDelivered(true);
    auto nicknamed = chatWith(person("nick", ""));
    message(nicknamed, "n1", 90, "from nick", false);
    auto bare = chatWith(person("bare"));
    // The offsets 80 down to -169 keep "u0" as the last message, and all 250 messages are unread.
    for (int i = 0; i < 250; ++i)
        message(bare, QStringLiteral("u%1").arg(i), 80 - i, QStringLiteral("unread %1").arg(i), false);
    ASSERT_TRUE(main().save());
    // A draft wins over the last message, also a newer one.
    nicknamed->setDraftText(QStringLiteral("half a thought"));

    makeList();
    auto &model = *list->conversations();
    ASSERT_EQ(model.rowCount(), 3);
    auto at = [&](int row, int role) { return model.index(row, 0).data(role); };
    // The expected time is built the same way the row formats it, in local time, so the assertion
    // holds in any machine time zone.
    const QString localTime = QDateTime::fromSecsSinceEpoch(1700000100, QTimeZone::utc())
                                  .toLocalTime()
                                  .toString(QStringLiteral("dd/MM/yy HH:mm"));
    EXPECT_EQ(at(0, Qt::DisplayRole).toString(), QStringLiteral("Booked Person"));
    EXPECT_EQ(at(0, ConversationListModel::TimeRole).toString(), localTime + QStringLiteral(" · Delivered"));
    EXPECT_EQ(at(0, ConversationListModel::PreviewRole).toString(), QStringLiteral("my own words"));
    EXPECT_EQ(at(0, ConversationListModel::UnreadCountRole).toLongLong(), 0);
    // An empty nickname is a name.
    EXPECT_EQ(at(1, Qt::DisplayRole).toString(), QString());
    // A draft shows with its prefix instead of the last message's text.
    EXPECT_EQ(at(1, ConversationListModel::PreviewRole).toString(),
              QStringLiteral("\u270F\uFE0FDraft: half a thought"));
    EXPECT_EQ(at(1, ConversationListModel::UnreadCountRole).toLongLong(), 1);
    EXPECT_EQ(at(2, Qt::DisplayRole).toString(), QStringLiteral("bare"));
    EXPECT_EQ(at(2, ConversationListModel::UnreadCountRole).toLongLong(), 250);
    // A screen reader hears the row's lines and its count.
    EXPECT_EQ(at(0, Qt::AccessibleTextRole).toString(),
              QStringLiteral("Booked Person, ") + localTime + QStringLiteral(" · Delivered, my own words"));
    // The unread count is spoken as "250 unread" at the end of the accessible text.
    EXPECT_TRUE(at(2, Qt::AccessibleTextRole).toString().endsWith(QStringLiteral(", 250 unread")));
    nicknamed->setDraftText(QString());
    // A long preview is said by its start, as far as a row could ever show.
    nicknamed->setDraftText(QString(100000, QLatin1Char('x')));
    // The long draft is saved and the list is rebuilt, so the new rows read it.
    ASSERT_TRUE(main().save());
    auto &relisted = *makeList().conversations();
    const QModelIndex longRow = relisted.index(1, 0);
    // The preview role keeps the whole draft. The prefix is 9 UTF-16 units: 2 for the emoji pair
    // and 7 for "Draft: ".
    ASSERT_EQ(longRow.data(ConversationListModel::PreviewRole).toString().size(), 100000 + 9);
    // The spoken preview is cut to 200 units, 9 for the prefix plus 191 for the text, then an
    // ellipsis. The empty name adds no leading part, so the text starts with the time.
    EXPECT_EQ(longRow.data(Qt::AccessibleTextRole).toString(),
              longRow.data(ConversationListModel::TimeRole).toString() + QString::fromUtf8(", \u270F\uFE0FDraft: ")
                  + QString(191, QLatin1Char('x')) + QString::fromUtf8("…, 1 unread"));
    nicknamed->setDraftText(QString());
}

TEST(ChatListRowLine, ARowsLineHoldsNoMoreThanARowCouldShow)
{
    // The row's eliding lays out all the line it is given: a listed draft of any length gives it the start.
    const QString pair = QString::fromUtf8("\U0001F600");
    struct Case {
        const char *name;
        QString text;
        QString line;
    };
    // Each break character becomes one blank, so "\r\t" becomes two. The bound is 1000 units: 1000
    // stay whole, and more are cut to 1000 plus "…". A pair that would end at unit 1001 is dropped
    // whole rather than split, leaving 999. 1000 lines of "ab\n" give 333 "ab " plus "a" before
    // the cut.
    const Case cases[] = {
        {"breaks become blanks", QStringLiteral("a\nb\r\tc"), QStringLiteral("a b  c")},
        {"exactly the bound", QString(1000, QLatin1Char('x')), QString(1000, QLatin1Char('x'))},
        {"a pasted draft", QString(200000, QLatin1Char('x')), QString(1000, QLatin1Char('x')) + QString::fromUtf8("…")},
        {"a pair across the bound", QString(999, QLatin1Char('x')) + pair + QStringLiteral("y"),
         QString(999, QLatin1Char('x')) + QString::fromUtf8("…")},
        {"lines of a long draft", QStringLiteral("ab\n").repeated(1000), QStringLiteral("ab ").repeated(333)
         + QStringLiteral("a") + QString::fromUtf8("…")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chatlist::oneLine(c.text), c.line);
    }
}

TEST_F(ChatListTest, ALongLastMessageIsPreviewedByItsStartWithoutReadingItWhole)
{
    auto chat = chatWith(person("long", "Lena"));
    ASSERT_TRUE(main().save());
    // This stores a 200000-character message outside the main context, so the list has to load it
    // from the store itself.
    const ObjectId messageId =
        storeMessageFromAnotherContext(*database, chat->objectID(), QStringLiteral("long"), QString(200000, QLatin1Char('x')),
                                       QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc()), true);

    makeList();
    auto &model = *list->conversations();
    ASSERT_EQ(model.rowCount(), 1);
    const QString preview = model.index(0, 0).data(ConversationListModel::PreviewRole).toString();
    // 1001 is the 1000-unit bound plus the ellipsis.
    EXPECT_EQ(preview.size(), 1001);
    EXPECT_TRUE(preview == QString(1000, QLatin1Char('x')) + QString::fromUtf8("…"));
    EXPECT_FALSE(model.index(0, 0).data(ConversationListModel::TimeRole).toString().isEmpty());
    // The list read the message's start only.
    const auto held = main().existing<QVMessage>(messageId);
    ASSERT_TRUE(held);
    // The text column is expected to be only partly loaded, so the list never read the message
    // whole.
    EXPECT_TRUE(held->isPartlyLoaded(MessageCol::text));
}

TEST_F(ChatListTest, TheDeliveryMarkOfTheOwnLastMessage)
{
    struct Case {
        bool incoming;
        std::optional<bool> readByRemote;
        std::optional<bool> delivered;
        std::optional<int> state;
        QString mark;
    };
    // Only outgoing messages in state 1 get a mark. Read by the remote side wins over delivered,
    // and delivered wins over sent. States 0 and 2 and any incoming message give no mark.
    const std::vector<Case> cases = {
        {false, true, true, 1, " · Read"},
        {false, false, true, 1, " · Delivered"},
        {false, false, false, 1, " · Sent"},
        {false, {}, {}, 0, ""},
        {false, {}, {}, 2, ""},
        {true, true, true, 1, ""},
    };
    auto conversation = chatWith(person("marks"));
    for (const auto &c : cases) {
        // Random uids keep the six messages in one conversation distinct. deliveryMark takes the
        // message itself, so which one is last does not matter here.
        auto m = message(conversation, QUuid::createUuid().toString(), 5, "x", true, c.incoming);
        if (c.readByRemote)
            m->setIsReadByRemote(*c.readByRemote);
        if (c.delivered)
            m->setIsDelivered(*c.delivered);
        if (c.state)
            m->setState(*c.state);
        // The failure output names the direction and state of the failing case.
        EXPECT_EQ(chatlist::deliveryMark(*m), c.mark) << c.incoming << " " << c.state.value_or(-1);
    }
}

TEST_F(ChatListTest, SearchFindsNamesIgnoringCaseAndMessagesInStoreOrder)
{
    // The nickname "Anna Design" and the room name "Design team" are the two name matches for
    // "design".
    auto anna = chatWith(person("anna", "Anna Design"));
    auto carl = chatWith(person("carl", "Carl"));
    auto team = group("team", "Design team");
    // Stored in this order; the newest first would be the other way round.
    message(carl, "c1", 10, "the budget plan");
    message(anna, "a1", 20, "no match here");
    message(team, "t1", 30, "BUDGET review");
    message(anna, "a2", 40, "budget, again");
    ASSERT_TRUE(main().save());
    makeList();

    run("design");
    auto &results = *list->searchResults();
    // No message contains "design", so only the CHATS section appears, with a header row first.
    EXPECT_EQ(names(results), QStringList({"CHATS", "Anna Design", "Design team"}));
    // This is read as start 5 and length 6 within "Anna Design".
    EXPECT_EQ(results.index(1, 0).data(ChatSearchResultModel::NameMatchRole).toPoint(), QPoint(5, 6));

    // Messages only: their section is the first, in the store's order.
    run("Budget");
    // No name contains "budget", so the result is one header plus three message rows.
    ASSERT_EQ(results.rowCount(), 4);
    EXPECT_EQ(results.index(0, 0).data().toString(), QStringLiteral("MESSAGES"));
    QStringList previews;
    for (int row = 1; row < results.rowCount(); ++row)
        previews.append(results.index(row, 0).data(ChatSearchResultModel::PreviewRole).toString());
    EXPECT_EQ(previews, QStringList({"the budget plan", "BUDGET review", "budget, again"}));
    // A message row's display text is its conversation's name.
    EXPECT_EQ(results.index(2, 0).data().toString(), QStringLiteral("Design team"));

    // Blanks are a search; nothing found is an empty outline.
    run("   ");
    // A blank-only search still counts as searching but lists nothing, not even a header. Only an
    // empty string ends the search.
    EXPECT_TRUE(list->isSearching());
    EXPECT_EQ(results.rowCount(), 0);
    list->search(QString());
    EXPECT_FALSE(list->isSearching());
}

TEST_F(ChatListTest, ClickingOpensTheConversationOrTheMessageInIt)
{
    auto anna = chatWith(person("anna", "Anna"));
    auto hit = message(anna, "a1", 20, "find the needle");
    ASSERT_TRUE(main().save());
    makeList();
    QSignalSpy opened(list.get(), &ChatList::conversationActivated);

    // A conversation row opens with a null message.
    list->activateConversationRow(0);
    run("needle");
    ASSERT_EQ(list->searchResults()->rowCount(), 2);
    // The section header is row 0, and the two signals counted below prove that it emitted
    // nothing.
    list->activateSearchRow(0); // the section: nothing
    list->activateSearchRow(1);
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[0][0].value<QVConversationPtr>()->objectID(), anna->objectID());
    EXPECT_EQ(opened[0][1].value<QVMessagePtr>(), nullptr);
    EXPECT_EQ(opened[1][0].value<QVConversationPtr>()->objectID(), anna->objectID());
    // A message row opens its conversation together with that message.
    EXPECT_EQ(opened[1][1].value<QVMessagePtr>()->uid(), QStringLiteral("a1"));
    (void)hit;
}

// A screen reader's action on a conversation row (which selects it through the accessibility interface)
// opens it, as a click and Enter do; the arrows only move, and the list's own selecting opens nothing.
TEST_F(ChatListTest, AScreenReadersActionOnARowOpensItsConversation)
{
    auto anna = chatWith(person("anna", "Anna"));
    auto bert = chatWith(person("bert", "Bert"));
    message(anna, "a1", 30, "a");
    message(bert, "b1", 20, "b");
    ASSERT_TRUE(main().save());
    // The full pane is used, shown at a fixed size, so that the view builds accessible row
    // interfaces. modelsChanged is called after setSources so the view gets the list's models.
    QVKChatListViewController pane;
    pane.chatList().setSources(storeSources());
    pane.modelsChanged();
    pane.resize(360, 500);
    pane.show();
    QListView *view = pane.outlineView();
    ASSERT_EQ(names(*view->model()), QStringList({"Anna", "Bert"}));
    QSignalSpy opened(&pane.chatList(), &ChatList::conversationActivated);

    QAccessibleInterface *rows = QAccessible::queryAccessibleInterface(view);
    ASSERT_NE(rows, nullptr);
    QAccessibleInterface *bertRow = nullptr;
    for (int i = 0; i < rows->childCount(); ++i)
        if (QAccessibleInterface *row = rows->child(i); row && row->text(QAccessible::Name).startsWith("Bert"))
            bertRow = row;
    ASSERT_TRUE(bertRow && bertRow->actionInterface());
    const QStringList actions = bertRow->actionInterface()->actionNames();
    ASSERT_FALSE(actions.isEmpty());
    bertRow->actionInterface()->doAction(actions.front());
    // The signal may arrive through queued events, so the test waits for it.
    ASSERT_EVENTUALLY(opened.size(), 1);
    EXPECT_EQ(opened[0][0].value<QVConversationPtr>()->objectID(), bert->objectID());
    EXPECT_EQ(view->currentIndex().row(), 1);

    // The arrows move the selection and open nothing; nor does the list selecting a row itself.
    view->setFocus();
    QTest::keyClick(view, Qt::Key_Up);
    drainEvents();
    EXPECT_EQ(view->currentIndex().row(), 0);
    // A programmatic change of the current row, as the list makes itself, must not emit
    // `conversationActivated`.
    view->selectionModel()->setCurrentIndex(view->model()->index(1, 0), QItemSelectionModel::ClearAndSelect);
    drainEvents();
    EXPECT_EQ(opened.size(), 1);
}

TEST_F(ChatListTest, TheOpenConversationStaysSelectedAcrossAReload)
{
    auto anna = chatWith(person("anna", "Anna"));
    auto bert = chatWith(person("bert", "Bert"));
    auto cleo = chatWith(person("cleo", "Cleo"));
    message(anna, "a1", 30, "a");
    message(bert, "b1", 20, "b");
    message(cleo, "c1", 10, "c");
    ASSERT_TRUE(main().save());

    // The root controller is used because `showConversation` goes through it and selects the row
    // in the nested list view.
    QVKChatRootViewController root;
    root.setSources(storeSources(), {});
    QListView *view = root.chatSplitVC()->chatListVC()->outlineView();
    ChatList &chatList = root.chatSplitVC()->chatListVC()->chatList();

    // A notification click opens Cleo: her row is selected.
    root.showConversation(cleo);
    EXPECT_EQ(root.shownConversation()->objectID(), cleo->objectID());
    ASSERT_EQ(view->selectionModel()->selectedRows().size(), 1);
    // Cleo, with the oldest message at offset 10, is the last of three rows.
    EXPECT_EQ(view->selectionModel()->selectedRows()[0].row(), 2);

    // A new message moves Bert to the top; after the reload Cleo is still the selected one.
    message(bert, "b2", 40, "newer");
    ASSERT_TRUE(main().save());
    // The events are drained so the list has heard of the save before the explicit reload.
    drainEvents();
    chatList.reloadConversations();
    // Bert's new offset of 40 beats Anna's 30. Cleo happens to stay at row 2, so the selection is
    // checked by name.
    EXPECT_EQ(names(*view->model()), QStringList({"Bert", "Anna", "Cleo"}));
    ASSERT_EQ(view->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(view->selectionModel()->selectedRows()[0].data().toString(), QStringLiteral("Cleo"));

    // Gone from the list: nothing selected.
    cleo->setDeletedByUser(true);
    ASSERT_TRUE(main().save());
    drainEvents();
    chatList.reloadConversations();
    // The deleted conversation drops out of the list, and nothing else gets selected instead.
    EXPECT_TRUE(view->selectionModel()->selectedRows().isEmpty());
}

TEST_F(ChatListTest, NewerConversationsPushRowsOutOfAPartlyLoadedListButNotTheOpenOne)
{
    std::vector<QVConversationPtr> chats;
    for (int i = 0; i < 100; ++i) {
        // Zero-padded ids keep the display names in step with the indices; message offset i makes
        // p099 the newest at the start.
        chats.push_back(chatWith(person(QStringLiteral("p%1").arg(i, 3, 10, QLatin1Char('0')))));
        message(chats.back(), QStringLiteral("m%1").arg(i), i, QStringLiteral("text %1").arg(i));
    }
    ASSERT_TRUE(main().save());
    QVKChatRootViewController root;
    root.setSources(storeSources(), {});
    QListView *view = root.chatSplitVC()->chatListVC()->outlineView();
    ChatList &chatList = root.chatSplitVC()->chatListVC()->chatList();
    ASSERT_EQ(view->model()->rowCount(), ConversationListModel::kPageSize);
    // As a catch-up does: messages for conversations below the loaded rows, stored batch by batch.
    auto catchUp = [&](int from, int to, bool heard = true) {
        for (int i = from; i < to; ++i)
            message(chats[size_t(i)], QStringLiteral("new%1").arg(i), 1000 + i, QStringLiteral("new"));
        ASSERT_TRUE(main().save());
        if (heard)
            drainEvents();
    };

    // Nothing open: the list stays as long as it was, its first rows.
    catchUp(0, 30);
    EXPECT_EQ(view->model()->rowCount(), ConversationListModel::kPageSize);
    // p029 down to p000 now fill rows 0–29, and p099 downward follows them, so row 39 holds p090.
    EXPECT_EQ(view->model()->index(0, 0).data().toString(), QStringLiteral("p029"));
    EXPECT_EQ(view->model()->index(39, 0).data().toString(), QStringLiteral("p090"));
    EXPECT_TRUE(view->model()->canFetchMore({}));

    // The open conversation's row stays loaded as newer ones push it down, and selected after the reload.
    root.showConversation(chats[92]);
    ASSERT_EQ(view->selectionModel()->selectedRows().size(), 1);
    // Below the 30 moved rows, p092 is 7 rows after p099: 30 + 7 = 37.
    ASSERT_EQ(view->selectionModel()->selectedRows()[0].row(), 37);
    catchUp(30, 60);
    chatList.reloadConversations();
    // After 60 newer conversations, p092 sits at 60 + 7 = 67. The list grows to 68 rows to keep it
    // loaded rather than keeping its earlier length.
    EXPECT_EQ(view->model()->rowCount(), 68);
    ASSERT_EQ(view->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(view->selectionModel()->selectedRows()[0].row(), 67);
    EXPECT_EQ(view->selectionModel()->selectedRows()[0].data().toString(), QStringLiteral("p092"));

    // Also when the reload comes before the list heard of the changes that pushed it down.
    catchUp(60, 90, false);
    chatList.reloadConversations();
    // With 90 newer conversations, p092 sits at 90 + 7 = 97, giving 98 rows.
    EXPECT_EQ(view->model()->rowCount(), 98);
    ASSERT_EQ(view->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(view->selectionModel()->selectedRows()[0].row(), 97);
    EXPECT_EQ(view->selectionModel()->selectedRows()[0].data().toString(), QStringLiteral("p092"));
    drainEvents();
    // Hearing the saves afterwards does not change the length again.
    EXPECT_EQ(view->model()->rowCount(), 98);

    // The rows pushed out come back with the next page.
    view->model()->fetchMore({});
    EXPECT_EQ(view->model()->rowCount(), 100);
    // The next page adds the two remaining rows, p092 being already listed, and p091 follows it at
    // row 98.
    EXPECT_EQ(view->model()->index(98, 0).data().toString(), QStringLiteral("p091"));
}

TEST_F(ChatListTest, ACatchUpOfManyBatchesReloadsOnceAndEveryReloadIsAnnounced)
{
    auto anna = chatWith(person("anna", "Anna"));
    message(anna, "a1", 30, "a");
    ASSERT_TRUE(main().save());
    makeList();
    int announced = 0;
    QObject observer;
    QObject::connect(&ScreenEvents::shared(), &ScreenEvents::chatDataDidUpdate, &observer, [&] { ++announced; });

    for (int batch = 0; batch < 300; ++batch)
        NotificationCenter::defaultCenter().post(chat::QVXParseXmppOperation::kMessageBatchParsedNotification);
    EXPECT_EQ(list->reloadCount(), 0);
    ASSERT_EVENTUALLY(list->reloadCount(), 1);
    // The check watches for twice the pause, so a second reload scheduled by a later batch would
    // show up as a count of 2.
    tarnel::test::nothingHappensFor(2 * ChatList::kReloadPauseMs, "a reload left waiting (the pause passes once more)",
                                    [&] { return list->reloadCount() == 1 && announced == 1; });
    EXPECT_EQ(list->reloadCount(), 1);
    EXPECT_EQ(announced, 1);

    // A reload that changes nothing is announced too.
    list->reloadConversations();
    EXPECT_EQ(announced, 2);
}

// The details screen got a group's new picture: the list reloads after the pause, so its row draws it.
TEST_F(ChatListTest, AGroupsNewPictureFromTheDetailsReloadsTheList)
{
    auto anna = chatWith(person("anna", "Anna"));
    message(anna, "a1", 30, "a");
    ASSERT_TRUE(main().save());
    makeList();
    ASSERT_EQ(list->reloadCount(), 0);
    // Two signals for different groups; neither reloads synchronously, and the reload comes after
    // the pause.
    emit ScreenEvents::shared().groupPictureDidChange(QStringLiteral("g1"));
    emit ScreenEvents::shared().groupPictureDidChange(QStringLiteral("g2"));
    EXPECT_EQ(list->reloadCount(), 0);
    ASSERT_EVENTUALLY(list->reloadCount(), 1);
}

TEST_F(ChatListTest, AReloadKeepsTheScrollPosition)
{
    for (int i = 0; i < 80; ++i)
        message(chatWith(person(QStringLiteral("p%1").arg(i, 2, 10, QLatin1Char('0')))), QStringLiteral("m%1").arg(i),
                i, QStringLiteral("text %1").arg(i));
    ASSERT_TRUE(main().save());
    QVKChatListViewController pane;
    pane.chatList().setSources(storeSources());
    pane.modelsChanged();
    pane.resize(360, 500);
    pane.show();
    QListView *view = pane.outlineView();
    // All pages are fetched so that the scroll range covers all 80 rows.
    while (view->model()->canFetchMore({}))
        view->model()->fetchMore({});
    ASSERT_EQ(view->model()->rowCount(), 80);
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2);
    const int scrolled = view->verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0);

    // A message for the conversation at the very bottom moves it to the top; nothing else moves.
    message(database->allConversations().back(), "late", 1000, "late");
    ASSERT_TRUE(main().save());
    drainEvents();
    pane.chatList().reloadConversations();
    EXPECT_EQ(view->model()->rowCount(), 80);
    // p00 is now at the top, which confirms that `back()` was the bottom conversation.
    EXPECT_EQ(view->model()->index(0, 0).data().toString(), QStringLiteral("p00"));
    // The bar value must match exactly: moving one row from bottom to top leaves the rows in view
    // shifted by one, yet the offset is kept.
    EXPECT_EQ(view->verticalScrollBar()->value(), scrolled);
}

TEST(ChatRootStateTest, TheTabConnectsWhenShownAndReconnectsAfterAWebSocketFailure)
{
    struct Case {
        std::optional<int> stream;
        bool initDone;
        QStringList onAppear;
    };
    // On appearance, streams 1 and 2 connect when init is done, and stream 1 without init sends
    // the init request. Stream 4 and an unknown stream call nothing.
    const std::vector<Case> cases = {
        {1, true, {"connect"}}, {2, true, {"connect"}}, {1, false, {"init"}},
        {4, true, {}},          {4, false, {}},         {std::nullopt, true, {}},
    };
    for (const auto &c : cases) {
        QStringList calls;
        ChatRootState state;
        ChatRootState::Sources sources;
        // The lambdas capture `c` by reference; `state` dies at the end of each iteration, so it
        // never outlives the case.
        sources.streamState = [&] { return c.stream; };
        sources.fetchState = [] { return 1; };
        sources.isInitSuccess = [&] { return c.initDone; };
        sources.connect = [&] { calls << "connect"; };
        sources.sendInitRequest = [&] { calls << "init"; };
        sources.reconnect = [&] { calls << "reconnect"; };
        state.setSources(sources);
        state.didAppear();
        EXPECT_EQ(calls, c.onAppear) << c.stream.value_or(-1) << " " << c.initDone;
        calls.clear();
        // Activation alone does nothing; after a websocket failure it reconnects once.
        state.applicationDidBecomeActive();
        state.webSocketDidFail();
        state.applicationDidBecomeActive();
        state.applicationDidBecomeActive();
        // Only the first activation after the failure reconnects, and only when a stream state is
        // known.
        EXPECT_EQ(calls, c.stream ? QStringList{"reconnect"} : QStringList{}) << c.stream.value_or(-1);
    }
}

TEST(ChatRootStateTest, TheStatusLineAndTheEmptyLayerFollowTheirSources)
{
    int stream = 4, fetch = 2;
    std::optional<bool> has = false;
    ChatRootState state;
    ChatRootState::Sources sources;
    // The explicit return type converts the int to std::optional<int>.
    sources.streamState = [&]() -> std::optional<int> { return stream; };
    sources.fetchState = [&] { return fetch; };
    sources.hasConversations = [&] { return has; };
    state.setSources(sources);
    QSignalSpy titles(&state, &ChatRootState::titleChanged);
    state.willAppear();
    // willAppear sets both the title and the empty layer from the sources.
    EXPECT_EQ(state.title(), QStringLiteral("Fetching messages…"));
    EXPECT_TRUE(state.showsNoChatLayer());
    fetch = 4;
    state.updateTitle();
    EXPECT_EQ(state.title(), QString());
    stream = 1;
    state.updateTitle();
    EXPECT_EQ(state.title(), QStringLiteral("Disconnected"));
    // The three changes are the fetching title, empty and "Disconnected"; each update whose title
    // differs emits once.
    EXPECT_EQ(titles.size(), 3);
    has = true; // the first conversation: hidden on the next appearance
    state.willAppear();
    EXPECT_FALSE(state.showsNoChatLayer());
    has = std::nullopt; // unknown: hidden
    // An unknown answer hides the layer, as a true one does.
    state.updateNoChatLayer();
    EXPECT_FALSE(state.showsNoChatLayer());
}
