// The main window's search: which sources each filter reaches, the order of the sections, the message preview
// rule, the way to a hit, a phonebook refresh followed, and a late message answer to an older keystroke
// dropped. On a real chat store file, a real phonebook manager and an address-book list handed in.
#include "account/QVXUserProfile.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVXPersistenceController.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/NotificationCenter.h"
#include "support/TestKit.h"
#include "ui/search/MainSearch.h"
#include "ui/search/MainSearchWidgets.h"

#include <QComboBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>
#include <QTreeWidget>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chatstore;
using namespace tarnel::test;
using Category = MainSearch::Category;

namespace {

QString excerptShown(const MessageExcerpt &e)
{
    if (e.matchStart < 0)
        return e.text;
    return e.text.left(e.matchStart) + "[" + e.text.mid(e.matchStart, e.matchLength) + "]"
        + e.text.mid(e.matchStart + e.matchLength);
}

struct Navigation {
    QString kind;
    QString what;
    QString target;
};

class RecordingNavigator : public MainSearchNavigator
{
public:
    void showPhonebookRecord(const QVXPhonebookRecordPtr &record) override
    {
        calls.push_back({"phonebook", record->displayName(), {}});
    }
    void showLocalContact(const LocalContact &contact) override { calls.push_back({"local", contact.identifier, {}}); }
    void showConversation(const QVConversationPtr &conversation, const QVMessagePtr &target) override
    {
        calls.push_back({"chat", MainSearch::conversationName(*conversation), target ? target->uid() : QString()});
    }
    std::vector<Navigation> calls;
};

// Holds each message search until the test answers it.
class HeldMessageSearcher : public MessageSearcher
{
public:
    void search(const QString &keyword, Completion done) override { held.push_back({keyword, std::move(done)}); }
    std::vector<std::pair<QString, Completion>> held;
};

class MainSearchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto profile = std::make_shared<QVXUserProfile>();
        profile->setServer("pbx.example.com");
        profile->setExtension("1001");
        phonebook = std::make_unique<QVXPhonebookManager>(profile);
        database = std::make_shared<QVChatDatabaseManager>(QStringLiteral("pbx.example.com"), QStringLiteral("1001"));
        ASSERT_TRUE(database->localContact());

        addRecord("Anna", "Alpha", "555 0100", "anna@example.com");
        addRecord("Carl", "Chen", "777 0200", "carl@example.com");
        addressBook = {localContact("ab-1", "Anna", "Local", "555 0199"),
                       localContact("ab-2", "Dora", "Delta", "888 0300")};

        auto anna = remote("anna");
        auto carl = remote("carl");
        annaChat = conversation(anna);
        message(annaChat, "m1", 10, "hello anna, call 555 when you can");
        message(conversation(carl), "m2", 20, "nothing to see");
        auto room = main().insert<QVGroupConversation>();
        room->setLocalContact(database->localContact().get());
        room->setGroupId("room1");
        room->setRoomName("Anna's team");
        room->addParticipant(database->localContact().get());
        message(room, "m3", 30, "team news");
        // Never a conversation hit: a group without a room name, a conversation without a remote contact.
        auto unnamed = main().insert<QVGroupConversation>();
        unnamed->setLocalContact(database->localContact().get());
        unnamed->setGroupId("anna-group");
        unnamed->addParticipant(database->localContact().get());
        message(unnamed, "m4", 40, "x");
        auto nobody = main().insert<QVConversation>();
        nobody->setLocalContact(database->localContact().get());
        message(nobody, "m5", 50, "y");
        ASSERT_TRUE(main().save());
    }
    void TearDown() override
    {
        search.reset();
        database.reset();
        phonebook.reset();
        drainEvents();
    }

    Context &main() { return *database->persistenceController()->mainContext(); }
    void addRecord(const QString &first, const QString &last, const QString &number, const QString &email)
    {
        auto r = QVXPhonebookRecord::create();
        r->setRecordId(first.toLower());
        r->setFirstName(first);
        r->setLastName(last);
        r->setPhoneNum(number);
        r->setEmail(email);
        phonebook->addRecord(r, false);
    }
    static LocalContact localContact(const QString &id, const QString &given, const QString &family,
                                     const QString &number)
    {
        LocalContact c;
        c.identifier = id;
        c.givenName = given;
        c.familyName = family;
        c.fullName = given + " " + family;
        c.phoneNumbers = {{"Mobile", number}};
        return c;
    }
    QVContactPtr remote(const QString &userId)
    {
        auto c = main().insert<QVContact>();
        c->setUserId(userId);
        c->setTargetUserIdToSendMsg(userId);
        return c;
    }
    QVConversationPtr conversation(const QVContactPtr &with)
    {
        auto c = main().insert<QVConversation>();
        c->setLocalContact(database->localContact().get());
        c->setRemoteContact(with.get());
        return c;
    }
    QVMessagePtr message(const QVConversationPtr &in, const QString &uid, qint64 seconds, const QString &text)
    {
        auto m = main().insert<QVMessage>();
        m->setUid(uid);
        m->setText(text);
        m->setTime(QDateTime::fromSecsSinceEpoch(1700000000 + seconds, QTimeZone::utc()));
        m->setIsIncoming(true);
        m->setIsRead(true);
        m->setInConversation(in.get());
        in->setLastMessage(m.get());
        return m;
    }

    MainSearch::Sources sources(std::shared_ptr<MessageSearcher> messages = nullptr)
    {
        MainSearch::Sources s;
        s.phonebookManager = phonebook.get();
        s.addressBookContacts = [this] { return addressBook; };
        const std::weak_ptr<QVChatDatabaseManager> weak = database;
        s.conversations = [weak] {
            auto m = weak.lock();
            return m ? m->allConversations() : std::vector<QVConversationPtr>{};
        };
        s.messages = messages ? messages : std::make_shared<DatabaseMessageSearcher>(database);
        return s;
    }
    MainSearch &makeSearch(std::shared_ptr<MessageSearcher> messages = nullptr)
    {
        search = std::make_unique<MainSearch>(sources(std::move(messages)));
        search->setNavigator(&navigator);
        return *search;
    }
    // Searches and waits for the message answer.
    void run(const QString &text)
    {
        search->setText(text);
        ASSERT_EVENTUALLY(search->isSearchingMessages(), false);
    }

    std::unique_ptr<QVXPhonebookManager> phonebook;
    std::shared_ptr<QVChatDatabaseManager> database;
    LocalContactList addressBook;
    QVConversationPtr annaChat;
    std::unique_ptr<MainSearch> search;
    RecordingNavigator navigator;
};

QStringList uids(const std::vector<QVMessagePtr> &messages)
{
    QStringList out;
    for (const auto &m : messages)
        out << m->uid();
    return out;
}

} // namespace

TEST(MessageExcerptTest, TwentyUnitsBeforeTheMatch)
{
    const QString pad25 = QStringLiteral("abcdefghijklmnopqrstuvwxy"); // 25 units
    const QString pad20 = pad25.left(20);
    const QString pad21 = pad25.left(21);
    const QString pad19 = pad25.left(19);
    struct Case {
        const char *name;
        QString text;
        QString keyword;
        QString shown; // the match in brackets
    };
    const std::vector<Case> cases{
        {"match at 25", pad25 + "KEY tail", "key", "...fghijklmnopqrstuvwxy[KEY] tail"},
        {"match at 20 stays whole", pad20 + "key", "KEY", pad20 + "[key]"},
        {"match at 21", pad21 + "key", "key", "...bcdefghijklmnopqrstu[key]"},
        {"match at 0", "key first", "KEY", "[key] first"},
        {"not found: whole", pad25 + "zz", "key", pad25 + "zz"},
        {"empty keyword: whole", "text", "", "text"},
        // Full-width letters match their narrow forms.
        {"width", QString::fromUtf16(u"price \uFF2B\uFF25\uFF39 now"), "key",
         QString::fromUtf16(u"price [\uFF2B\uFF25\uFF39] now")},
        {"case folding beyond ASCII", QString::fromUtf16(u"ΣΟΦΙΑ"), QString::fromUtf16(u"σοφ"),
         QString::fromUtf16(u"[ΣΟΦ]ΙΑ")},
        // The match is at 25, so the cut (at 5) would split the pair of the emoji at units 4-5: it keeps the
        // whole emoji.
        {"surrogate pair at the cut", QString::fromUtf16(u"abcd\U0001F600") + pad19 + "key", "key",
         QString::fromUtf16(u"...\U0001F600") + pad19 + "[key]"},
        // The match is at 25 again; the cut would fall between "e" and its accent (units 4-5): it keeps the letter with
        // its mark.
        {"combining mark at the cut", QString::fromUtf16(u"abcde\u0301") + pad19 + "key", "key",
         QString::fromUtf16(u"...e\u0301") + pad19 + "[key]"},
        // An emoji in the keyword and in the text before the match.
        {"keyword with an emoji", pad25 + QString::fromUtf16(u"x\U0001F600y"), QString::fromUtf16(u"\U0001F600Y"),
         "...ghijklmnopqrstuvwxyx[" + QString::fromUtf16(u"\U0001F600y") + "]"},
        // The dots in front are never taken for the match.
        {"keyword of dots", pad25 + "...", "..", "...fghijklmnopqrstuvwxy[..]."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(excerptShown(messageExcerpt(c.text, c.keyword)), c.shown) << c.name;
}

TEST_F(MainSearchTest, FilterAndSourceTable)
{
    makeSearch();
    struct Case {
        int tag;
        const char *keyword;
        QList<Category> sections;
        QStringList messages;
    };
    const std::vector<Case> cases{
        {0,
         "anna",
         {Category::corvantaContacts, Category::localContacts, Category::conversation, Category::message},
         {"m1"}},
        {1, "anna", {Category::corvantaContacts, Category::localContacts}, {}},
        {2, "555", {Category::corvantaContacts, Category::localContacts}, {}},
        {3, "anna", {Category::corvantaContacts}, {}},
        {4, "anna", {Category::conversation, Category::message}, {"m1"}},
        {4, "555", {Category::message}, {"m1"}},
        {0, "no such thing", {}, {}},
    };
    for (const Case &c : cases) {
        search->setText(QString());
        ASSERT_TRUE(search->setFilterTag(c.tag));
        run(c.keyword);
        EXPECT_EQ(search->searchCategories(), c.sections) << c.tag << " " << c.keyword;
        EXPECT_EQ(uids(search->messageResults()), c.messages) << c.tag << " " << c.keyword;
    }
    // "anna" in all: the record, the address-book card, the one-to-one chat and the room by its name.
    search->setFilterTag(0);
    run("anna");
    ASSERT_EQ(search->phonebookResults().size(), 1);
    EXPECT_EQ(search->phonebookResults().first()->firstName(), "Anna");
    ASSERT_EQ(search->localResults().size(), 1);
    EXPECT_EQ(search->localResults().first().identifier, "ab-1");
    QStringList names;
    for (const auto &conversation : search->conversationResults())
        names << MainSearch::conversationName(*conversation);
    names.sort();
    EXPECT_EQ(names, QStringList({"Anna's team", "anna"}));
    for (const Category category : search->searchCategories())
        EXPECT_NE(category, Category::coporateContacts);
}

TEST_F(MainSearchTest, TheFieldSwapsThePaneAndTheFilterIsKept)
{
    makeSearch();
    QSignalSpy panes(search.get(), &MainSearch::paneChanged);
    // A filter change on an empty field only stores the filter.
    EXPECT_TRUE(search->setFilterTag(4));
    EXPECT_EQ(search->generation(), 0u);
    EXPECT_FALSE(search->showsResults());
    EXPECT_FALSE(search->setFilterTag(5));
    EXPECT_FALSE(search->setFilterTag(-1));
    EXPECT_EQ(search->filter(), QVKMainScreenSearchFilter::chat);

    run("anna");
    EXPECT_TRUE(search->showsResults());
    EXPECT_EQ(search->searchCategories(), QList<Category>({Category::conversation, Category::message}));
    const quint64 searches = search->generation();
    // Deleting the last character brings the dial pad back, searches nothing and keeps the results.
    search->setText(QString());
    EXPECT_FALSE(search->showsResults());
    EXPECT_EQ(search->generation(), searches);
    EXPECT_EQ(search->searchCategories().size(), 2);
    EXPECT_EQ(panes.size(), 2);
}

TEST_F(MainSearchTest, NavigationOpensTheHit)
{
    makeSearch();
    run("anna");
    search->activate(Category::corvantaContacts, 0);
    search->activate(Category::localContacts, 0);
    search->activate(Category::message, 0);
    // Outside a section, and a section no search fills: nothing.
    search->activate(Category::message, 1);
    search->activate(Category::coporateContacts, 0);
    search->activate(Category::conversation, -1);
    ASSERT_EQ(navigator.calls.size(), 3u);
    EXPECT_EQ(navigator.calls[0].kind, "phonebook");
    EXPECT_EQ(navigator.calls[0].what, search->phonebookResults().first()->displayName());
    EXPECT_EQ(navigator.calls[1].kind, "local");
    EXPECT_EQ(navigator.calls[1].what, "ab-1");
    EXPECT_EQ(navigator.calls[2].kind, "chat");
    EXPECT_EQ(navigator.calls[2].what, "anna");
    EXPECT_EQ(navigator.calls[2].target, "m1");

    // A conversation opens with no target message.
    int room = -1;
    for (int i = 0; i < int(search->conversationResults().size()); ++i)
        if (MainSearch::conversationName(*search->conversationResults()[i]) == "Anna's team")
            room = i;
    ASSERT_GE(room, 0);
    search->activate(Category::conversation, room);
    ASSERT_EQ(navigator.calls.size(), 4u);
    EXPECT_EQ(navigator.calls[3].what, "Anna's team");
    EXPECT_TRUE(navigator.calls[3].target.isEmpty());
}

TEST_F(MainSearchTest, ThePhonebookSectionFollowsAPhonebookRefresh)
{
    makeSearch();
    run("bert");
    EXPECT_TRUE(search->searchCategories().isEmpty());
    QSignalSpy changes(search.get(), &MainSearch::resultsChanged);

    addRecord("Bert", "Brown", "999 0400", "bert@example.com");
    NotificationCenter::defaultCenter().post(QVXPhonebookRecordsFetchedNotification,
                                             QVariant::fromValue<QObject *>(phonebook.get()));
    EXPECT_EQ(search->searchCategories(), QList<Category>({Category::corvantaContacts}));
    ASSERT_EQ(search->phonebookResults().size(), 1);
    EXPECT_EQ(search->phonebookResults().first()->firstName(), "Bert");
    EXPECT_GE(changes.size(), 1);
}

TEST_F(MainSearchTest, ALateAnswerToAnOlderKeystrokeIsDropped)
{
    auto held = std::make_shared<HeldMessageSearcher>();
    makeSearch(held);
    search->setFilterTag(4);
    search->setText("a");
    search->setText("an");
    ASSERT_EQ(held->held.size(), 2u);
    EXPECT_TRUE(search->isSearchingMessages());
    const auto m1 = database->messagesContaining("hello");
    const auto m3 = database->messagesContaining("team news");
    ASSERT_EQ(m1.size(), 1u);
    ASSERT_EQ(m3.size(), 1u);

    // The older search answers first: dropped, the newer one is still awaited.
    held->held[0].second(m3);
    EXPECT_TRUE(search->messageResults().empty());
    EXPECT_TRUE(search->isSearchingMessages());
    held->held[1].second(m1);
    EXPECT_EQ(uids(search->messageResults()), QStringList{"m1"});
    EXPECT_FALSE(search->isSearchingMessages());

    // A new keystroke empties the message section at once, and an answer after the field was cleared and
    // typed again does not come back.
    search->setText("ann");
    EXPECT_TRUE(search->messageResults().empty());
    held->held[1].second(m3);
    EXPECT_TRUE(search->messageResults().empty());
}

TEST_F(MainSearchTest, TheMessageSearchRunsOffTheMainThread)
{
    makeSearch();
    search->setFilterTag(4);
    search->setText("hello");
    // The answer is never given while the keystroke is handled.
    EXPECT_TRUE(search->isSearchingMessages());
    EXPECT_TRUE(search->messageResults().empty());
    ASSERT_EVENTUALLY(search->isSearchingMessages(), false);
    EXPECT_EQ(uids(search->messageResults()), QStringList{"m1"});
    EXPECT_EQ(search->messageResults().front()->inConversation(), annaChat);
}

TEST_F(MainSearchTest, TheScreenTypesSearchesAndOpensWithTheKeyboard)
{
    QVKMainScreenViewController screen(sources());
    screen.mainSearch().setNavigator(&navigator);
    auto *keypad = new QWidget;
    screen.setKeypad(keypad);
    screen.show();
    EXPECT_EQ(screen.currentPane(), keypad);

    QTest::keyClicks(screen.searchField(), "hello");
    EXPECT_EQ(screen.currentPane(), screen.resultsView());
    ASSERT_EVENTUALLY(screen.mainSearch().isSearchingMessages(), false);
    QTreeWidget *outline = screen.resultsView()->outlineView();
    // Sections: conversations ("hello" is in no name) are empty, so only the message section.
    ASSERT_EQ(outline->topLevelItemCount(), 1);
    EXPECT_EQ(outline->topLevelItem(0)->text(0), "Message");
    ASSERT_EQ(outline->topLevelItem(0)->childCount(), 1);

    // Enter on the section row does nothing; on the message it opens the chat at that message.
    outline->setFocus();
    outline->setCurrentItem(outline->topLevelItem(0));
    QTest::keyClick(outline, Qt::Key_Return);
    EXPECT_TRUE(navigator.calls.empty());
    outline->setCurrentItem(outline->topLevelItem(0)->child(0));
    QTest::keyClick(outline, Qt::Key_Return);
    ASSERT_EQ(navigator.calls.size(), 1u);
    EXPECT_EQ(navigator.calls[0].target, "m1");

    // The filter pop-up carries the tags 0-4 in order.
    ASSERT_EQ(screen.popUpButton()->count(), 5);
    screen.popUpButton()->setCurrentIndex(3);
    EXPECT_EQ(screen.mainSearch().filter(), QVKMainScreenSearchFilter::email);

    screen.searchField()->clear();
    EXPECT_EQ(screen.currentPane(), keypad);
}
