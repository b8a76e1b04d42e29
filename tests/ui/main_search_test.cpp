// The main window's search: which sources each filter reaches, the order of the sections, the message preview
// rule, the way to a hit, a phonebook refresh followed, a late message answer to an older keystroke dropped,
// what each result row shows (through the outline's model) and the row kept when the message answer comes.
// On a real chat store file, a real phonebook manager, a real avatar cache and an address-book list handed in.
#include "account/QVXUserProfile.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVXPersistenceController.h"
#include "directory/AvatarCache.h"
#include "directory/QVKAvatarManager.h"
#include "directory/QVCorvantaContacts.h"
#include "directory/QVXPhonebookManager.h"
#include "directory/TurnBudget.h"
#include "foundation/NotificationCenter.h"
#include "helpers/SearchSources.h"
#include "support/TestKit.h"
#include "ui/search/MainSearch.h"
#include "ui/search/MainSearchResultModel.h"
#include "ui/common/ScreenEvents.h"
#include "ui/search/MainSearchWidgets.h"

#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QToolButton>
#include <QTreeView>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chatstore;
using namespace tarnel::test;
using Category = MainSearch::Category;
using Model = MainSearchResultModel;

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
class HeldMessageSearcher : public chatstore::MessageSearcher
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

    MainSearch::Sources sources(std::shared_ptr<chatstore::MessageSearcher> messages = nullptr,
                                QVKAvatarManager *avatars = nullptr)
    {
        MainSearch::Sources s = test::storeSearchSources(phonebook.get(), &addressBook, database, std::move(messages));
        s.avatarManager = avatars;
        return s;
    }
    MainSearch &makeSearch(std::shared_ptr<chatstore::MessageSearcher> messages = nullptr, QVKAvatarManager *avatars = nullptr)
    {
        search = std::make_unique<MainSearch>(sources(std::move(messages), avatars));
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

// The rows of a section of the outline, by its title.
QModelIndex sectionIndex(const QAbstractItemModel &model, const QString &title)
{
    for (int row = 0; row < model.rowCount(); ++row)
        if (model.index(row, 0).data().toString() == title)
            return model.index(row, 0);
    return {};
}

QModelIndex rowNamed(const QAbstractItemModel &model, const QString &section, const QString &name)
{
    const QModelIndex parent = sectionIndex(model, section);
    for (int row = 0; row < model.rowCount(parent); ++row)
        if (model.index(row, 0, parent).data().toString() == name)
            return model.index(row, 0, parent);
    return {};
}

QByteArray pngPicture(int side, QRgb colour)
{
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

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

// A refresh of a phonebook larger than one reload slice is reloaded in the background: meanwhile the search
// answers from the list before; once the reload lands, the section shows the new record and resultsChanged
// says so.
TEST_F(MainSearchTest, ALargePhonebookRefreshLandsInTheSectionAfterwards)
{
    for (int i = 0; i < int(QVCorvantaContacts::kReloadSlice); ++i)
        addRecord(QStringLiteral("Filler%1").arg(i), "Person", QStringLiteral("555%1").arg(i), QString());
    makeSearch();
    run("bert");
    EXPECT_TRUE(search->searchCategories().isEmpty());
    QSignalSpy changes(search.get(), &MainSearch::resultsChanged);

    addRecord("Bert", "Brown", "999 0400", "bert@example.com");
    NotificationCenter::defaultCenter().post(QVXPhonebookRecordsFetchedNotification,
                                             QVariant::fromValue<QObject *>(phonebook.get()));
    EXPECT_TRUE(search->searchCategories().isEmpty()) << "the list before answers while the reload is under way";
    const qsizetype before = changes.size();
    EXPECT_EVENTUALLY(search->searchCategories(), QList<Category>({Category::corvantaContacts}), 30000);
    ASSERT_EQ(search->phonebookResults().size(), 1);
    EXPECT_EQ(search->phonebookResults().first()->firstName(), "Bert");
    EXPECT_GT(changes.size(), before);
}

// The contact lists and search texts are prepared before anyone types, the phonebook's in the background (made
// by the first keystroke, a large phonebook held it for over 100 ms): the preparation ends by itself, searching nothing, and
// a fetch announced afterwards reaches the list the first keystroke searches. Sources set again are prepared
// again.
TEST_F(MainSearchTest, ThePhonebookIsPreparedBeforeTheFirstKeystroke)
{
    for (int i = 0; i < int(QVCorvantaContacts::kReloadSlice); ++i)
        addRecord(QStringLiteral("Filler%1").arg(i), "Person", QStringLiteral("555%1").arg(i), QString());
    makeSearch();
    EXPECT_TRUE(search->isPreparingContacts());
    ASSERT_EVENTUALLY(search->isPreparingContacts(), false, 30000);
    EXPECT_EQ(search->generation(), 0u);
    EXPECT_FALSE(search->showsResults());

    addRecord("Bert", "Brown", "999 0400", "bert@example.com");
    NotificationCenter::defaultCenter().post(QVXPhonebookRecordsFetchedNotification,
                                             QVariant::fromValue<QObject *>(phonebook.get()));
    EXPECT_TRUE(search->isPreparingContacts()) << "the fetch is reloaded in the background";
    ASSERT_EVENTUALLY(search->isPreparingContacts(), false, 30000);
    run("bert");
    EXPECT_EQ(search->searchCategories(), QList<Category>({Category::corvantaContacts}));
    ASSERT_EQ(search->phonebookResults().size(), 1);
    EXPECT_EQ(search->phonebookResults().first()->firstName(), "Bert");

    // Sources set again are prepared again.
    search->setText(QString());
    search->setSources(sources());
    EXPECT_TRUE(search->isPreparingContacts());
    ASSERT_EVENTUALLY(search->isPreparingContacts(), false, 30000);
    run("bert");
    ASSERT_EQ(search->phonebookResults().size(), 1);
    // A manager gone before its preparation is not read: the address book alone is prepared.
    search->setSources(sources());
    phonebook.reset();
    ASSERT_EVENTUALLY(search->isPreparingContacts(), false, 30000);
}

TEST_F(MainSearchTest, TheConversationsAreReadBeforeTheFirstKeystrokeAndAgainWhenTheStoreChanges)
{
    MainSearch::Sources counted = sources();
    int reads = 0;
    const auto read = counted.conversations;
    counted.conversations = [&reads, read] {
        ++reads;
        return read();
    };
    search = std::make_unique<MainSearch>(counted);
    ASSERT_EVENTUALLY(search->isPreparingContacts(), false, 30000);
    EXPECT_EQ(reads, 1) << "read before the first keystroke";
    const auto names = [this] {
        QStringList out;
        for (const auto &conversation : search->conversationResults())
            out << MainSearch::conversationName(*conversation);
        return out;
    };
    run("anna");
    EXPECT_EQ(names(), QStringList({"Anna's team", "anna"})); // the chat list's order: the latest first
    run("carl");
    EXPECT_EQ(names(), QStringList({"carl"}));
    EXPECT_EQ(reads, 1) << "the keystrokes read no conversation";

    // A room renamed and a conversation added are found at the next keystroke.
    for (const auto &conversation : database->allConversations())
        if (auto room = std::dynamic_pointer_cast<QVGroupConversation>(conversation);
            room && room->roomName() == "Anna's team")
            room->setRoomName("Carl's team");
    conversation(remote("carla"));
    ASSERT_TRUE(main().save());
    run("carl");
    EXPECT_EQ(names(), QStringList({"Carl's team", "carl", "carla"}));
    EXPECT_EQ(reads, 2);
    run("anna");
    EXPECT_EQ(names(), QStringList({"anna"}));
    EXPECT_EQ(reads, 2);

    // Left alone after a change, the search reads them again by itself.
    main().insert<QVContact>()->setUserId("dora");
    ASSERT_TRUE(main().save());
    ASSERT_EVENTUALLY(reads, 3, 30000);
    run("dora");
    EXPECT_EQ(reads, 3);
}

TEST_F(MainSearchTest, TheAddressBookIsPreparedInSlicesAndAKeystrokeMeanwhileFindsEveryCard)
{
    for (int i = 0; i < 200; ++i)
        addressBook << localContact(QStringLiteral("ab-x%1").arg(i), QStringLiteral("Xavier%1").arg(i), "Slice",
                                    QStringLiteral("444 %1").arg(1000 + i));
    TurnBudget::setTurnNsForTesting(0); // 32 cards a turn
    MainSearch::Sources counted = sources();
    int reads = 0;
    const auto read = counted.addressBookContacts;
    counted.addressBookContacts = [&reads, read] {
        ++reads;
        return read();
    };
    search = std::make_unique<MainSearch>(counted);
    ASSERT_EVENTUALLY(reads, 1, 30000);
    EXPECT_TRUE(search->isPreparingContacts()) << "the cards are still being made";
    run("xavier1");
    EXPECT_EQ(search->localResults().size(), 111); // Xavier1, Xavier10-19, Xavier100-199
    EXPECT_EQ(reads, 1);
    ASSERT_EVENTUALLY(search->isPreparingContacts(), false, 30000);
    run("slice");
    EXPECT_EQ(search->localResults().size(), 200);

    // Left to finish, the preparation files the whole book.
    search = std::make_unique<MainSearch>(counted);
    ASSERT_EVENTUALLY(search->isPreparingContacts(), false, 30000);
    EXPECT_EQ(reads, 2);
    run("444 11");
    EXPECT_EQ(search->localResults().size(), 0) << "a blank finds no number";
    run("44411");
    EXPECT_EQ(search->localResults().size(), 100);
    TurnBudget::resetForTesting();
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

// A keyword found in many messages: the hits are read into the main context a turn's worth at a time (the
// shortest turns here) and all come, in the store's order; an answer still on its way when the next search is
// asked is never given, so only the newest keystroke's hits are read.
TEST_F(MainSearchTest, ManyMessageHitsComeWholeInTheStoresOrderAndAnOutdatedAnswerNeverComes)
{
    TurnBudget::setTurnNsForTesting(0);
    QStringList expected;
    for (int i = 0; i < 100; ++i) {
        const QString uid = QStringLiteral("bulk%1").arg(i, 3, 10, QLatin1Char('0'));
        message(annaChat, uid, 100 + i, QStringLiteral("Bulk line ") + uid);
        expected << uid;
    }
    ASSERT_TRUE(main().save());
    chatstore::DatabaseMessageSearcher searcher(database);
    int olderAnswers = 0;
    std::optional<QStringList> newer;
    searcher.search("bulk", [&](std::vector<QVMessagePtr>) { ++olderAnswers; });
    searcher.search("bulk", [&](std::vector<QVMessagePtr> hits) { newer = uids(hits); });
    ASSERT_EVENTUALLY(newer.has_value(), true);
    EXPECT_EQ(*newer, expected);
    drainEvents();
    EXPECT_EQ(olderAnswers, 0);
    TurnBudget::resetForTesting();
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
    QTreeView *outline = screen.resultsView()->outlineView();
    const QAbstractItemModel &model = *outline->model();
    // Sections: conversations ("hello" is in no name) are empty, so only the message section.
    ASSERT_EQ(model.rowCount(), 1);
    const QModelIndex section = model.index(0, 0);
    EXPECT_EQ(section.data().toString(), "Message");
    ASSERT_EQ(model.rowCount(section), 1);

    // Enter on the section row does nothing; on the message it opens the chat at that message.
    outline->setFocus();
    outline->setCurrentIndex(section);
    QTest::keyClick(outline, Qt::Key_Return);
    EXPECT_TRUE(navigator.calls.empty());
    QTest::keyClick(outline, Qt::Key_Down);
    EXPECT_EQ(outline->currentIndex(), model.index(0, 0, section));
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

// Every section is open with all its hits beneath it, and only the sections are expanded: a hit is marked as
// never having rows of its own, so the outline keeps nothing per hit (a one-letter keyword finds thousands).
TEST_F(MainSearchTest, TheOutlineOpensEverySectionAndExpandsNoHit)
{
    for (int i = 0; i < 40; ++i)
        addRecord(QStringLiteral("Annika%1").arg(i), "Many", QStringLiteral("555 1%1").arg(i, 3, 10, QLatin1Char('0')),
                  QString());
    QVKMainScreenViewController screen(sources());
    screen.resize(400, 300);
    screen.show();
    QTreeView *outline = screen.resultsView()->outlineView();
    QSignalSpy expanded(outline, &QTreeView::expanded);
    QTest::keyClicks(screen.searchField(), "ann");
    // A screen reader reads the rows as soon as the keystroke is handled, before the outline's next event.
    QAccessibleInterface *reader = QAccessible::queryAccessibleInterface(outline);
    ASSERT_NE(reader, nullptr);
    QStringList heard;
    for (int i = 0; i < reader->childCount(); ++i)
        if (QAccessibleInterface *row = reader->child(i))
            heard << row->text(QAccessible::Name);
    EXPECT_TRUE(heard.contains("Corvanta Contact")) << heard.join(" | ").toStdString();
    EXPECT_TRUE(heard.contains("Annika39 Many, Phone: 555 1039")) << heard.join(" | ").toStdString();
    ASSERT_EVENTUALLY(screen.mainSearch().isSearchingMessages(), false);
    drainEvents();
    const QAbstractItemModel &model = *outline->model();
    // Anna and the 40 Annikas, the address book's Anna, the room "Anna's team" and the message to anna.
    const std::vector<std::pair<QString, int>> sections = {
        {"Corvanta Contact", 41}, {"Local Contact", 1}, {"Conversation", 2}, {"Message", 1}};
    ASSERT_EQ(model.rowCount(), int(sections.size()));
    int shown = 0;
    for (int section = 0; section < model.rowCount(); ++section) {
        const QModelIndex title = model.index(section, 0);
        EXPECT_EQ(title.data().toString(), sections[size_t(section)].first);
        EXPECT_EQ(model.rowCount(title), sections[size_t(section)].second) << title.data().toString().toStdString();
        EXPECT_TRUE(outline->isExpanded(title)) << title.data().toString().toStdString();
        for (int row = 0; row < model.rowCount(title); ++row) {
            const QModelIndex hit = model.index(row, 0, title);
            EXPECT_TRUE(model.flags(hit) & Qt::ItemNeverHasChildren);
            EXPECT_FALSE(outline->isExpanded(hit)) << hit.data().toString().toStdString();
        }
    }
    // The outline lists every title and every hit, one after the other.
    for (QModelIndex at = model.index(0, 0); at.isValid(); at = outline->indexBelow(at))
        ++shown;
    EXPECT_EQ(shown, 4 + 41 + 1 + 2 + 1);
    // Only section rows were ever expanded, however often the outline was rebuilt while typing.
    for (const QList<QVariant> &signal : std::as_const(expanded))
        EXPECT_FALSE(signal.at(0).value<QModelIndex>().parent().isValid());
}

// A screen reader finds the search's controls by name, and the keyboard goes from hit to hit: the section titles
// are neither selected nor stopped at.
TEST_F(MainSearchTest, TheControlsAreNamedAndTheKeyboardPassesOverSectionTitles)
{
    QVKMainScreenViewController screen(sources());
    screen.mainSearch().setNavigator(&navigator);
    screen.show();
    auto *clear = screen.searchField()->findChild<QToolButton *>();
    ASSERT_NE(clear, nullptr);
    auto nameOf = [](QObject *o) {
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(o);
        return iface ? iface->text(QAccessible::Name) : QString();
    };
    EXPECT_EQ(nameOf(clear), "Clear search");
    EXPECT_EQ(nameOf(screen.resultsView()->outlineView()), "Search results");

    QTest::keyClicks(screen.searchField(), "anna");
    ASSERT_EVENTUALLY(screen.mainSearch().isSearchingMessages(), false);
    QTreeView *outline = screen.resultsView()->outlineView();
    const QAbstractItemModel &model = *outline->model();
    // The hits in the outline's order; every section is a title that is never selected.
    std::vector<QModelIndex> hits;
    for (int section = 0; section < model.rowCount(); ++section) {
        const QModelIndex title = model.index(section, 0);
        EXPECT_FALSE(model.flags(title) & Qt::ItemIsSelectable) << title.data().toString().toStdString();
        for (int row = 0; row < model.rowCount(title); ++row) {
            hits.push_back(model.index(row, 0, title));
            EXPECT_TRUE(model.flags(hits.back()) & Qt::ItemIsSelectable);
        }
    }
    ASSERT_GE(model.rowCount(), 2);
    const QModelIndex firstHit = model.index(0, 0, model.index(0, 0));
    const QModelIndex lastSection = model.index(model.rowCount() - 1, 0);
    const QModelIndex lastHit = model.index(model.rowCount(lastSection) - 1, 0, lastSection);
    ASSERT_TRUE(firstHit.isValid() && lastHit.isValid());
    EXPECT_EQ(hits.front(), firstHit);
    EXPECT_EQ(hits.back(), lastHit);
    const QModelIndex firstOfLastSection = model.index(0, 0, lastSection);
    const QModelIndex beforeLastSection = outline->indexAbove(lastSection);
    ASSERT_TRUE(beforeLastSection.isValid() && beforeLastSection.parent().isValid());

    screen.activateWindow();
    outline->setFocus();
    ASSERT_EVENTUALLY(outline->hasFocus(), true);
    struct Step {
        Qt::Key key;
        QModelIndex focused;
    };
    const Step steps[] = {
        {Qt::Key_Home, firstHit},
        {Qt::Key_Up, firstHit},
        {Qt::Key_End, lastHit},
        {Qt::Key_Home, firstHit},
    };
    for (const Step &s : steps) {
        QTest::keyClick(outline, s.key);
        EXPECT_EQ(outline->currentIndex(), s.focused) << QTest::toString(s.key);
    }
    // Over the title between two sections, both ways.
    outline->setCurrentIndex(beforeLastSection);
    QTest::keyClick(outline, Qt::Key_Down);
    EXPECT_EQ(outline->currentIndex(), firstOfLastSection);
    QTest::keyClick(outline, Qt::Key_Up);
    EXPECT_EQ(outline->currentIndex(), beforeLastSection);
}

// Down in the search field goes into the results, on the first hit (past its section's title), as in the chat's
// pickers; while the keypad shows (nothing typed) the field keeps it.
TEST_F(MainSearchTest, DownInTheFieldEntersTheResultsOnTheFirstHit)
{
    QVKMainScreenViewController screen(sources());
    screen.mainSearch().setNavigator(&navigator);
    auto *keypad = new QWidget;
    screen.setKeypad(keypad);
    screen.show();
    screen.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&screen, tarnel::test::kStateWaitMs));
    screen.searchField()->setFocus();
    QTest::keyClick(screen.searchField(), Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), screen.searchField());

    QTest::keyClicks(screen.searchField(), "anna");
    ASSERT_EVENTUALLY(screen.mainSearch().isSearchingMessages(), false);
    QTreeView *outline = screen.resultsView()->outlineView();
    const QAbstractItemModel &model = *outline->model();
    ASSERT_GE(model.rowCount(), 1);
    const QModelIndex firstHit = model.index(0, 0, model.index(0, 0));
    ASSERT_TRUE(firstHit.isValid());
    QTest::keyClick(screen.searchField(), Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), outline);
    EXPECT_EQ(outline->currentIndex(), firstHit);
    QTest::keyClick(outline, Qt::Key_Return);
    EXPECT_EQ(navigator.calls.size(), 1u) << "Enter opens the hit the keyboard is on";
}

TEST_F(MainSearchTest, APhonebookRowShowsItsCompanyLineAndOnlyTheNumbersItHas)
{
    struct Case {
        const char *name;
        QString company, department, email;
        QString phone, mobile, other;
        QString companyLine;
        // What a screen reader hears: every line drawn, each number after its caption.
        QString spoken;
    };
    const std::vector<Case> cases{
        {"all three", "Zelvo", "Sales", "a@zelvo.example", "100", "200", "300", "Zelvo, Sales, a@zelvo.example",
         "all three Tableau, Zelvo, Sales, a@zelvo.example, Phone: 100, Mobile: 200, Other: 300"},
        {"no company", "", "Sales", "b@zelvo.example", "101", "", "", "Sales, b@zelvo.example",
         "no company Tableau, Sales, b@zelvo.example, Phone: 101"},
        {"company only", "Zelvo", "", "", "", "202", "", "Zelvo", "company only Tableau, Zelvo, Mobile: 202"},
        {"none", "", "", "", "", "", "303", "", "none Tableau, Other: 303"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto r = QVXPhonebookRecord::create();
        r->setRecordId(QStringLiteral("row%1").arg(i));
        r->setFirstName(QString::fromLatin1(cases[i].name));
        r->setLastName("Tableau");
        r->setCompany(cases[i].company);
        r->setDepartment(cases[i].department);
        r->setEmail(cases[i].email);
        r->setPhoneNum(cases[i].phone);
        r->setMobileNumber(cases[i].mobile);
        r->setOtherNumber(cases[i].other);
        phonebook->addRecord(r, false);
    }
    makeSearch();
    run("tableau");
    Model model;
    model.setSearch(search.get());
    ASSERT_EQ(model.rowCount(), 1);
    for (const Case &c : cases) {
        const QString name = QString::fromLatin1(c.name) + " Tableau";
        const QModelIndex row = rowNamed(model, "Corvanta Contact", name);
        ASSERT_TRUE(row.isValid()) << c.name;
        EXPECT_EQ(row.data(Model::KindRole).toInt(), int(Model::RowKind::phonebookRecord));
        // Every entry has the company line, empty or not; a number line only when the number is set.
        ASSERT_TRUE(row.data(Model::CompanyLineRole).isValid()) << c.name;
        EXPECT_EQ(row.data(Model::CompanyLineRole).toString(), c.companyLine) << c.name;
        const std::pair<int, QString> numbers[] = {
            {Model::PhoneNumberRole, c.phone}, {Model::MobileNumberRole, c.mobile}, {Model::OtherNumberRole, c.other}};
        for (const auto &[role, number] : numbers) {
            EXPECT_EQ(row.data(role).isValid(), !number.isEmpty()) << c.name << " role " << role;
            EXPECT_EQ(row.data(role).toString(), number) << c.name;
        }
        EXPECT_EQ(row.data(Qt::AccessibleTextRole).toString(), c.spoken) << c.name;
    }
}

TEST_F(MainSearchTest, ARowShowsACachedPictureAndNeverStartsADownload)
{
    QTemporaryDir cacheFolder;
    ASSERT_TRUE(cacheFolder.isValid());
    QVKAvatarManager::setScreenScaleForTesting(1);
    QVKAvatarManager avatars(nullptr, QUrl("https://pbx.example.com/api/"),
                             std::make_shared<AvatarCache>(cacheFolder.path()));
    // Only Anna's thumbnail is cached; Carl's full-size picture is, which a row does not use.
    const QByteArray picture = pngPicture(24, qRgb(200, 40, 40));
    ASSERT_TRUE(avatars.cache().store(QVKAvatarManager::cacheKey(avatars.avatarURL("anna.im", false, false)), picture));
    ASSERT_TRUE(avatars.cache().store(QVKAvatarManager::cacheKey(avatars.avatarURL("carl.im", false, true)), picture));
    const auto records = phonebook->allLocalRecord();
    for (const auto &record : records) {
        if (record->firstName() == "Anna")
            record->setImUser("anna.im");
        if (record->firstName() == "Carl")
            record->setImUser("carl.im");
    }
    addRecord("Cora", "Chen", "777 0300", "cora@example.com"); // no chat user at all

    makeSearch(nullptr, &avatars);
    Model model;
    model.setSearch(search.get());
    // The phonebook entries, then the address-book card.
    search->setFilterTag(int(QVKMainScreenSearchFilter::name));
    run("a");
    model.reload();
    const QImage anna = rowNamed(model, "Corvanta Contact", "Anna Alpha").data(Model::AvatarRole).value<QImage>();
    ASSERT_FALSE(anna.isNull());
    EXPECT_EQ(anna.size(), QSize(24, 24));
    EXPECT_EQ(anna.pixel(3, 3), qRgb(200, 40, 40));
    for (const QString &name : QStringList{"Carl Chen", "Cora Chen"}) {
        const QModelIndex row = rowNamed(model, "Corvanta Contact", name);
        ASSERT_TRUE(row.isValid()) << name.toStdString();
        EXPECT_TRUE(row.data(Model::AvatarRole).value<QImage>().isNull()) << name.toStdString();
    }
    EXPECT_EQ(avatars.pendingDownloadCount(), 0);

    // An address-book card: its full name and the default picture, no company or number lines.
    const QModelIndex card = rowNamed(model, "Local Contact", "Anna Local");
    ASSERT_TRUE(card.isValid());
    EXPECT_EQ(card.data(Model::KindRole).toInt(), int(Model::RowKind::localContact));
    EXPECT_TRUE(card.data(Model::AvatarRole).value<QImage>().isNull());
    for (const int role : {int(Model::CompanyLineRole), int(Model::PhoneNumberRole), int(Model::MobileNumberRole),
                           int(Model::OtherNumberRole)})
        EXPECT_FALSE(card.data(role).isValid()) << role;
    QVKAvatarManager::setScreenScaleForTesting(0);
}

TEST_F(MainSearchTest, ConversationAndMessageRowsShowThePreviewAndTheUnreadCount)
{
    // A conversation with two unread messages, and one that has no last message to preview.
    auto annabel = conversation(remote("annabel"));
    message(annabel, "u1", 60, "are you there?")->setIsRead(false);
    message(annabel, "u2", 70, "call me back")->setIsRead(false);
    auto annika = conversation(remote("annika"));
    message(annika, "u3", 80, "old news");
    annika->setLastMessage(nullptr);
    ASSERT_TRUE(main().save());

    makeSearch();
    search->setFilterTag(int(QVKMainScreenSearchFilter::chat));
    run("ann");
    Model model;
    model.setSearch(search.get());
    struct Case {
        const char *name;
        QString preview;
        qint64 unread;
        QString spoken;
    };
    const std::vector<Case> cases{
        {"anna", "hello anna, call 555 when you can", 0, "anna, hello anna, call 555 when you can"},
        {"annabel", "call me back", 2, "annabel, call me back, 2 unread"},
    };
    for (const Case &c : cases) {
        const QModelIndex row = rowNamed(model, "Conversation", c.name);
        ASSERT_TRUE(row.isValid()) << c.name;
        EXPECT_EQ(row.data(Model::KindRole).toInt(), int(Model::RowKind::conversation));
        EXPECT_EQ(row.data(Model::PreviewRole).toString(), c.preview) << c.name;
        EXPECT_EQ(row.data(Model::UnreadCountRole).toLongLong(), c.unread) << c.name;
        EXPECT_EQ(row.data(Qt::AccessibleTextRole).toString(), c.spoken) << c.name;
    }
    const QModelIndex quiet = rowNamed(model, "Conversation", "annika");
    ASSERT_TRUE(quiet.isValid());
    EXPECT_EQ(quiet.data(Model::PreviewRole).toString(), QString());

    // A message row: its conversation's name and unread count, the excerpt with the match's place.
    run("back");
    model.reload();
    const QModelIndex hit = rowNamed(model, "Message", "annabel");
    ASSERT_TRUE(hit.isValid());
    EXPECT_EQ(hit.data(Model::KindRole).toInt(), int(Model::RowKind::message));
    EXPECT_EQ(hit.data(Model::PreviewRole).toString(), "call me back");
    EXPECT_EQ(hit.data(Model::PreviewMatchRole).toPoint(), QPoint(8, 4));
    EXPECT_EQ(hit.data(Model::UnreadCountRole).toLongLong(), 2);
    // Said as drawn: the conversation, the excerpt, the unread count in its bubble.
    EXPECT_EQ(hit.data(Qt::AccessibleTextRole).toString(), "annabel, call me back, 2 unread");

    // The room read meanwhile: the same hit shows the store's count, without another search.
    database->readAllMessagesInConversation(annabel.get());
    emit ScreenEvents::shared().chatDataDidUpdate();
    EXPECT_EQ(hit.data(Model::UnreadCountRole).toLongLong(), 0);
    EXPECT_EQ(hit.data(Qt::AccessibleTextRole).toString(), "annabel, call me back");
}

TEST_F(MainSearchTest, TheMessageAnswerKeepsTheSelectedRowAndTheScrollPosition)
{
    auto held = std::make_shared<HeldMessageSearcher>();
    QVKMainScreenViewController screen(sources(held));
    screen.resize(360, 190);
    screen.show();
    QTest::keyClicks(screen.searchField(), "anna");
    ASSERT_FALSE(held->held.empty());
    QTreeView *outline = screen.resultsView()->outlineView();
    const QAbstractItemModel &model = *outline->model();
    ASSERT_FALSE(sectionIndex(model, "Message").isValid());
    const QModelIndex room = rowNamed(model, "Conversation", "Anna's team");
    ASSERT_TRUE(room.isValid());
    outline->setCurrentIndex(room);
    QScrollBar *bar = outline->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 1) << "the outline must scroll for this test";
    bar->setValue(bar->maximum() - 1);
    const int scrolled = bar->value();

    // The answer adds the message section and rebuilds the outline: the room stays selected, the view where it
    // was.
    const auto hits = database->messagesContaining("hello");
    ASSERT_EQ(hits.size(), 1u);
    held->held.back().second(hits);
    drainEvents();
    ASSERT_TRUE(sectionIndex(model, "Message").isValid());
    const QModelIndex current = outline->currentIndex();
    EXPECT_EQ(current.data().toString(), "Anna's team");
    EXPECT_EQ(current.data(Model::KindRole).toInt(), int(Model::RowKind::conversation));
    EXPECT_TRUE(outline->selectionModel()->isSelected(current));
    EXPECT_EQ(bar->value(), scrolled);

    // A phonebook refresh for the same keyword keeps them too.
    NotificationCenter::defaultCenter().post(QVXPhonebookRecordsFetchedNotification,
                                             QVariant::fromValue<QObject *>(phonebook.get()));
    drainEvents();
    EXPECT_EQ(outline->currentIndex().data().toString(), "Anna's team");
    EXPECT_EQ(bar->value(), scrolled);

    // A new keyword starts again at the top with nothing selected.
    QTest::keyClick(screen.searchField(), Qt::Key_Backspace);
    EXPECT_FALSE(outline->currentIndex().isValid());
    EXPECT_EQ(bar->value(), 0);
}

// The session's search over an account without the phonebook's "view" right lists none of its entries, by any
// filter, while the address book and the chats are searched as before.
TEST_F(MainSearchTest, AnAccountWithoutThePhonebookRightFindsNoneOfItsEntries)
{
    struct Case {
        const char *view; // the account's "Phonebook" "view"
        bool listed;
    };
    for (const Case &c : {Case{"0", false}, Case{"1", true}}) {
        SCOPED_TRACE(c.view);
        auto profile = std::make_shared<QVXUserProfile>();
        profile->setServer("pbx.example.com");
        profile->setExtension("1001");
        profile->setAclPermission(QVariantMap{{"Phonebook", QVariantMap{{"view", QString::fromLatin1(c.view)}}}});
        SessionServices services;
        services.userProfile = profile;
        services.phonebookManager = phonebook.get();
        MainSearch::Sources s = QVKMainScreenViewController::sourcesOf(services);
        s.addressBookContacts = [this] { return addressBook; };
        search = std::make_unique<MainSearch>(s);
        for (int tag : {0, 1, 2, 3}) {
            search->setText(QString());
            ASSERT_TRUE(search->setFilterTag(tag));
            run(tag == 2 ? "555" : "anna");
            EXPECT_EQ(search->searchCategories().contains(Category::corvantaContacts), c.listed) << tag;
            EXPECT_EQ(search->phonebookResults().isEmpty(), !c.listed) << tag;
        }
        search->setText(QString());
        ASSERT_TRUE(search->setFilterTag(1));
        run("anna");
        EXPECT_TRUE(search->searchCategories().contains(Category::localContacts)) << "the address book still is";
    }
}
