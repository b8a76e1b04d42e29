// Every item model of the program under Qt's item-model tester while it goes through its typical changes:
// filled, searched or filtered, paged, updated and emptied. The store-backed list base has its own test over a
// real store (tests/chatstore/store_list_model_test.cpp). A model added to the program gets a case here.
#include "account/QVXUserProfile.h"
#include "calling/AppCoreDelegate.h"
#include "calling/CallLogModel.h"
#include "calling/CallManager.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/PersistentContainer.h"
#include "chatstore/QVXPersistenceController.h"
#include "directory/QVCorvantaContacts.h"
#include "directory/QVKCorporateContacts.h"
#include "directory/QVLocalContacts.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/NotificationCenter.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "helpers/CallingTestKit.h"
#include "pbx/MMConferenceManager.h"
#include "support/FakePlatformServer.h"
#include "support/FakeVoicemailSite.h"
#include "support/ModelChecks.h"
#include "support/TestKit.h"
#include "ui/chat/list/ChatList.h"
#include "ui/chat/composer/PendingAttachments.h"
#include "ui/chat/details/ChatDetailsWidgets.h"
#include "ui/chat/gallery/MediaGallery.h"
#include "ui/chat/common/ChatSheets.h"
#include "ui/chat/pickers/ChatContactPicker.h"
#include "ui/chat/pickers/ForwardTargetPicker.h"
#include "ui/chat/room/ChatRoom.h"
#include "ui/maps/MapWidgets.h"
#include "ui/search/MainSearch.h"
#include "ui/phonebook/ContactDetail.h"
#include "ui/meetme/MeetMeLogic.h"
#include "ui/meetme/MeetMeModels.h"
#include "ui/search/MainSearchResultModel.h"
#include "ui/voicemail/VoicemailBox.h"
#include "ui/voicemail/VoicemailListModel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>
#include <linphone++/linphone.hh>

using namespace tarnel;
using namespace tarnel::chatstore;
using namespace tarnel::test;

namespace {

// Builds a phonebook record with only an id, first and last name and one phone number, so each
// test can add the fields its case needs to the returned record.
QVXPhonebookRecordPtr modelRecord(const QString &id, const QString &first, const QString &last, const QString &number)
{
    auto r = QVXPhonebookRecord::create();
    r->setRecordId(id);
    r->setFirstName(first);
    r->setLastName(last);
    r->setPhoneNum(number);
    return r;
}

// Builds an address-book contact with one number labelled "Mobile"; the full name joins given and
// family name with one space, so "Ada" and "Apple" give "Ada Apple".
LocalContact modelLocalContact(const QString &id, const QString &given, const QString &family, const QString &number)
{
    LocalContact c;
    c.identifier = id;
    c.givenName = given;
    c.familyName = family;
    c.fullName = given + QLatin1Char(' ') + family;
    c.phoneNumbers = {{QStringLiteral("Mobile"), number}};
    return c;
}

// The server and extension here match the strings the chat database tests pass to their database;
// the voicemail and conference tests add a token or a server version to their own copy.
std::shared_ptr<QVXUserProfile> modelProfile()
{
    auto profile = std::make_shared<QVXUserProfile>();
    profile->setServer("pbx.example.com");
    profile->setExtension("1001");
    return profile;
}

} // namespace

// The records go in before the model is given the phonebook, and the model's rows change only at
// each reloadPhonebookRecords call, which is why every change below is followed by a reload.
TEST(ItemModels, ServerPhonebookList)
{
    QVXPhonebookManager phonebook(modelProfile());
    QVCorvantaContacts model;
    // The tester is attached before the first fill, so it watches every signal from the empty
    // model onward; problems() at the end collects whatever it objected to across all the steps.
    ModelChecks checks(&model);
    auto anna = modelRecord("1", "Anna", "Alpha", "555 0100");
    phonebook.addRecord(anna, false);
    phonebook.addRecord(modelRecord("2", "Carl", "Chen", "777 0200"), false);
    model.setPhonebookManager(&phonebook);

    model.reloadPhonebookRecords(); // fill
    EXPECT_EQ(model.rowCount(), 2);
    model.setShouldExpandPhoneNumber(true);
    // With expansion turned on just above, the first record gets a mobile number beside its phone
    // number, and a third record joins, both taking effect at the next reload.
    anna->setMobileNumber("555 0111"); // update: a number row more
    phonebook.addRecord(modelRecord("3", "Anton", "Ash", "555 0300"), false);
    model.reloadPhonebookRecords();
    model.setIsSearching(true); // search
    model.searchPhonebookRecords("an");
    EXPECT_EQ(model.rowCount(), 2);
    // The same text is searched again as a number through the filter; an empty query then leaves
    // no rows rather than the whole list, as the next check expects.
    model.searchPhonebookRecords("555", QVKMainScreenSearchFilter::number);
    model.searchPhonebookRecords("");
    EXPECT_EQ(model.rowCount(), 0);
    model.setIsSearching(false);
    // Drops the first record while the expanded rows are still shown, then the reload and the
    // later turn of expansion each rebuild the rows from the smaller phonebook.
    phonebook.removeRecord(anna, false);
    model.reloadPhonebookRecords();
    model.setShouldExpandPhoneNumber(false);
    // Removes every remaining record, so the final reload must take the model from rows to zero.
    for (const auto &r : phonebook.allLocalRecord()) // empty
        phonebook.removeRecord(r, false);
    model.reloadPhonebookRecords();
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST(ItemModels, LocationSearchResults)
{
    // The signal log records the kind of each change signal the model sends, in order, for the
    // check at the end.
    maps::LocationSearchResultModel model;
    ModelChecks checks(&model);
    ModelSignalLog log(&model);
    // The first placemark has no house number; the second has one, which the address role puts
    // before the street with a space, giving "1 Museumstraat".
    maps::Placemark dam;
    dam.name = QStringLiteral("Dam Square");
    dam.thoroughfare = QStringLiteral("Dam");
    dam.locality = QStringLiteral("Amsterdam");
    maps::Placemark museum;
    museum.name = QStringLiteral("Rijksmuseum");
    museum.subThoroughfare = QStringLiteral("1");
    museum.thoroughfare = QStringLiteral("Museumstraat");
    model.setResults({dam, museum}); // fill (a search)
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.index(1).data().toString(), "Rijksmuseum");
    EXPECT_EQ(model.index(1).data(maps::LocationSearchResultModel::AddressRole).toString(), "1 Museumstraat");
    // Even a new list that is a subset of the old one is expected to arrive as a whole reset, not
    // as row removals: three setResults calls give exactly three "reset" entries.
    model.setResults({museum}); // the next search replaces the list
    EXPECT_EQ(model.index(0).data().toString(), "Rijksmuseum");
    model.setResults({}); // empty
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(log.take(), QStringList({"reset", "reset", "reset"}));
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST(ItemModels, AddressBookList)
{
    // The test keeps its own contact list, edits it, and hands it over again at each reload; the
    // model's rows follow only these reloads.
    QVLocalContacts model;
    ModelChecks checks(&model);
    LocalContactList book = {modelLocalContact("ab-1", "Anna", "Local", "555 0199"),
                             modelLocalContact("ab-2", "Dora", "Delta", "888 0300")};
    model.reloadLocalContacts(book); // fill
    EXPECT_EQ(model.rowCount(), 2);
    model.setShouldExpandPhoneNumber(true);
    // Adds a second, "Work" number to the first contact while number expansion is on, then a third
    // contact, both shown by the next reload.
    book[0].phoneNumbers.append({QStringLiteral("Work"), QStringLiteral("555 0200")}); // update
    book.append(modelLocalContact("ab-3", "Ada", "Apple", "555 0400"));
    model.reloadLocalContacts(book);
    model.setIsSearching(true); // search
    // A one-letter text search and a number search run while searching is on; the empty query
    // afterwards must leave zero rows.
    model.searchLocalContacts("a");
    model.searchLocalContacts("555", QVKMainScreenSearchFilter::number);
    model.searchLocalContacts("");
    EXPECT_EQ(model.rowCount(), 0);
    model.setIsSearching(false);
    // Drops the first contact and reloads, then reloads with an empty list to empty the model.
    book.removeFirst();
    model.reloadLocalContacts(book);
    model.reloadLocalContacts(LocalContactList()); // empty
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST(ItemModels, CorporateDirectoryList)
{
    // The fake server answers the model's requests for the whole test; the shared network agent is
    // reset at the end so no later test reaches it.
    FakePlatformServer server;
    ASSERT_TRUE(server.start());
    server.useAsSharedAgentSite();
    // 25 matches for every keyword but "none", in pages as asked.
    server.rest("GET", "get/phonebook/corporatephonebook/view/list", [](const RecordedRequest &r) {
        // Each reply holds the slice of matches from start up to start plus limit, capped at the
        // match count: with 25 matches, start 20 and limit 20 give the five entries 20 to 24 and a
        // count of 25.
        const QString keyword = r.parameter("query");
        const int matches = keyword == QLatin1String("none") ? 0 : 25;
        const int start = r.parameter("start").toInt();
        QJsonArray list;
        for (int i = start; i < std::min(start + r.parameter("limit").toInt(), matches); ++i)
            list.append(QJsonObject{{"id", QStringLiteral("%1-%2").arg(keyword).arg(i)},
                                    {"firstname", keyword},
                                    {"lastname", QString::number(i)},
                                    {"phone_number", QString::number(7000 + i)}});
        return FakeResponse::json(QJsonObject{{"success", true}, {"list", list}, {"count", matches}});
    });
    {
        QVKCorporateContacts model("tok");
        ModelChecks checks(&model);
        int completions = 0;
        // Every search and page call bumps the counter from its callback, so wait(n) polls until
        // the counter passes n, that is, until the (n+1)th request has finished.
        auto wait = [&](int before) {
            return waitFor(
                "the model's completions", [&] { return completions; }, testing::Gt(before));
        };
        model.search("ann", [&] { ++completions; }); // fill
        ASSERT_TRUE(wait(0));
        // 21 rows means one page of 20 matches plus the "show more" row.
        EXPECT_EQ(model.rowCount(), 21); // a page and the "show more" row
        model.setShouldExpandPhoneNumber(true);
        // The second page brings matches 20 to 24; with all 25 loaded the "show more" row goes,
        // which leaves exactly 25 rows.
        model.loadNextPage([&] { ++completions; }); // page
        ASSERT_TRUE(wait(1));
        EXPECT_EQ(model.rowCount(), 25);
        model.search("bob", [&] { ++completions; }); // another search
        ASSERT_TRUE(wait(2));
        // For "none" the server sends no entries and a count of 0, so neither match rows nor a
        // "show more" row remain.
        model.search("none", [&] { ++completions; }); // empty
        ASSERT_TRUE(wait(3));
        EXPECT_EQ(model.rowCount(), 0);
        // A search after the empty one must fill the model again with a page and its "show more"
        // row.
        model.search("cy", [&] { ++completions; });
        ASSERT_TRUE(wait(4));
        EXPECT_EQ(model.rowCount(), 21);
        // Clearing drops the rows and sets the current page back to 0, so the next search starts
        // again from the first page.
        model.clearResults(); // the list's source switched away and back
        EXPECT_EQ(model.rowCount(), 0);
        EXPECT_EQ(model.currentPage(), 0);
        EXPECT_EQ(checks.problems(), QStringList());
    }
    // Resetting the shared agent and draining events lets pending network callbacks finish before
    // the next test starts.
    QVXNetworkAgent::resetSharedForTesting();
    drainEvents();
}

TEST(ItemModels, ContactDetailRows)
{
    ContactDetailModel model;
    ModelChecks checks(&model);
    // The record has an extension, a mobile number and an email; the model shows three rows with
    // the email third, and a fax set later adds a fourth row.
    auto record = modelRecord("1", "Ann", "Berg", "2001");
    record->setMobileNumber("555 0101");
    record->setEmail("ann@example.com");
    model.setRows(contactDetailRows(*record)); // fill
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.index(2).data(ContactDetailModel::ValueRole).toString(), "ann@example.com");
    record->setFax("2099"); // another record shown
    // The detail rows are built again from the changed record and replace the old rows in one
    // setRows call.
    model.setRows(contactDetailRows(*record));
    EXPECT_EQ(model.rowCount(), 4);
    model.setRows({}); // empty
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST(ItemModels, MainSearchResults)
{
    // Every source the main search reads gets one entry matching "ann": a phonebook record, an
    // address-book contact, a conversation whose remote user id equals the record's id, and an
    // unread incoming message whose text contains the word.
    QVXPhonebookManager phonebook(modelProfile());
    phonebook.addRecord(modelRecord("anna", "Anna", "Alpha", "555 0100"), false);
    auto database = std::make_shared<QVChatDatabaseManager>(QStringLiteral("pbx.example.com"), QStringLiteral("1001"));
    // The conversation below needs the database's local contact, so the test stops here if there
    // is none.
    ASSERT_TRUE(database->localContact());
    Context &main = *database->persistenceController()->mainContext();
    auto remote = main.insert<QVContact>();
    remote->setUserId("anna");
    remote->setTargetUserIdToSendMsg("anna");
    auto conversation = main.insert<QVConversation>();
    conversation->setLocalContact(database->localContact().get());
    conversation->setRemoteContact(remote.get());
    auto message = main.insert<QVMessage>();
    message->setUid("m1");
    message->setText("hello anna");
    message->setTime(QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc()));
    message->setIsIncoming(true);
    message->setIsRead(false);
    message->setInConversation(conversation.get());
    conversation->setLastMessage(message.get());
    // The objects are saved before any search, so the message searcher can find the message in the
    // store.
    ASSERT_TRUE(main.save());

    LocalContactList book = {modelLocalContact("ab-1", "Anna", "Local", "555 0199")};
    MainSearch::Sources sources;
    sources.phonebookManager = &phonebook;
    sources.addressBookContacts = [&book] { return book; };
    // The conversation source holds the database only weakly, so resetting the database at the end
    // frees it; once it is gone the source returns an empty list.
    const std::weak_ptr<QVChatDatabaseManager> weak = database;
    sources.conversations = [weak] {
        auto m = weak.lock();
        return m ? m->allConversations() : std::vector<QVConversationPtr>{};
    };
    sources.messages = std::make_shared<chatstore::DatabaseMessageSearcher>(database);
    {
        MainSearch search(sources);
        MainSearchResultModel model;
        ModelChecks checks(&model);
        model.setSearch(&search);
        // The message search finishes on its own time; the model reads the search's results only
        // when reload is called, so each step waits for the message search to settle first.
        auto run = [&](const QString &text) {
            search.setText(text);
            ASSERT_EVENTUALLY(search.isSearchingMessages(), false);
            model.reload();
        };
        // Four top-level rows, one per source, each holding its matches as child rows.
        run("ann"); // fill: every section
        EXPECT_EQ(model.rowCount(), 4);
        // Reads each role of each child row in every section, so the tester sees data calls across
        // the whole tree.
        for (int section = 0; section < model.rowCount(); ++section)
            for (int row = 0; row < model.rowCount(model.index(section, 0)); ++row)
                for (int role : {int(Qt::DisplayRole), int(MainSearchResultModel::PreviewRole),
                                 int(MainSearchResultModel::UnreadCountRole)})
                    model.index(row, 0, model.index(section, 0)).data(role);
        // Restricting the filter to chats and searching again shrinks the sections; the filter
        // goes back to all so that the following searches cover every source.
        search.setFilterTag(int(QVKMainScreenSearchFilter::chat)); // filter
        run("ann");
        search.setFilterTag(int(QVKMainScreenSearchFilter::all));
        // Adds a phonebook record that matches the longer query "anni", so the next search finds a
        // different set of rows.
        phonebook.addRecord(modelRecord("annika", "Annika", "Berg", "555 0500"), false); // update
        run("anni");
        run(""); // empty
        EXPECT_EQ(model.rowCount(), 0);
        EXPECT_EQ(checks.problems(), QStringList());
    }
    // Releasing the database after the scope, then draining events, lets deferred work finish
    // before the next test.
    database.reset();
    drainEvents();
}

TEST(ItemModels, ChatConversationListAndSearchResults)
{
    auto database = std::make_shared<QVChatDatabaseManager>(QStringLiteral("pbx.example.com"), QStringLiteral("1001"));
    ASSERT_TRUE(database->localContact());
    Context &main = *database->persistenceController()->mainContext();
    // Each conversation has a remote contact whose nickname equals its user id, and one unread
    // incoming message with a time offset by the given seconds, set as its last message.
    auto conversationWith = [&](const QString &userId, qint64 seconds) {
        auto remote = main.insert<QVContact>();
        remote->setUserId(userId);
        remote->setNickname(userId);
        auto conversation = main.insert<QVConversation>();
        conversation->setLocalContact(database->localContact().get());
        conversation->setRemoteContact(remote.get());
        auto message = main.insert<QVMessage>();
        message->setUid(userId + QStringLiteral("-m"));
        message->setText(QStringLiteral("hello ") + userId);
        message->setTime(QDateTime::fromSecsSinceEpoch(1700000000 + seconds, QTimeZone::utc()));
        message->setIsIncoming(true);
        message->setIsRead(false);
        message->setInConversation(conversation.get());
        conversation->setLastMessage(message.get());
        return conversation;
    };
    // Creates one and a half pages of conversations with ids padded to three digits; a page size
    // of 20, for example, gives 30 conversations, user000 to user029.
    for (int i = 0; i < 3 * ConversationListModel::kPageSize / 2; ++i)
        conversationWith(QStringLiteral("user%1").arg(i, 3, 10, QLatin1Char('0')), i);
    ASSERT_TRUE(main.save());
    {
        ChatList list;
        ChatList::Sources sources;
        sources.databaseManager = database;
        // The avatar source returns an empty image and never calls its callback, so the list has
        // no avatars to wait for.
        sources.avatar = [](const QVConversation &, std::function<void(const QImage &)>) { return QImage(); };
        list.setSources(sources);
        auto &model = *list.conversations();
        EXPECT_EQ(model.rowCount(), ConversationListModel::kPageSize); // fill: the first page
        // The testers attach after the first page is in, so the fill itself is not among the
        // changes they check.
        ModelChecks listChecks(list.conversations());
        ModelChecks searchChecks(list.searchResults());
        for (int row = 0; row < model.rowCount(); ++row)
            for (int role :
                 {int(Qt::DisplayRole), int(ConversationListModel::TimeRole), int(ConversationListModel::PreviewRole),
                  int(ConversationListModel::UnreadCountRole), int(ConversationListModel::AvatarRole)})
                model.index(row, 0).data(role);
        // Fetches until the model reports nothing more, which must leave every stored conversation
        // in the list.
        while (model.canFetchMore({})) // paging
            model.fetchMore({});
        EXPECT_EQ(model.rowCount(), 3 * ConversationListModel::kPageSize / 2);
        // An offset of 100000 seconds puts this conversation later than every other one, so the
        // newest-first list must show it in row 0.
        conversationWith(QStringLiteral("newest"), 100000); // update
        ASSERT_TRUE(main.save());
        // Draining lets the store's change notifications reach the list before it reloads.
        drainEvents();
        list.reloadConversations();
        EXPECT_EQ(model.index(0, 0).data().toString(), QStringLiteral("newest"));
        EXPECT_EQ(model.rowCount(), 3 * ConversationListModel::kPageSize / 2 + 1);
        // "user00" matches the ten ids user000 to user009 by name and also in their "hello"
        // messages, giving two groups of ten, each preceded by one row: 1 + 10 + 1 + 10.
        list.search(QStringLiteral("user00")); // search
        ASSERT_EVENTUALLY(list.isSearchingMessages(), false);
        EXPECT_EQ(list.searchResults()->rowCount(), 1 + 10 + 1 + 10);
        for (int row = 0; row < list.searchResults()->rowCount(); ++row)
            for (int role : {int(Qt::DisplayRole), int(ChatSearchResultModel::PreviewRole),
                             int(ChatSearchResultModel::NameMatchRole), int(ChatSearchResultModel::KindRole)})
                list.searchResults()->index(row, 0).data(role);
        // A null search text empties the results at once, with no wait for a message search.
        list.search(QString()); // emptying
        EXPECT_EQ(list.searchResults()->rowCount(), 0);
        // Marking every conversation deleted and saving empties the list through the store's
        // notifications alone, with no reload call.
        for (const auto &conversation : database->allConversations())
            conversation->setDeletedByUser(true);
        ASSERT_TRUE(main.save());
        drainEvents();
        EXPECT_EQ(model.rowCount(), 0);
        EXPECT_EQ(listChecks.problems(), QStringList());
        EXPECT_EQ(searchChecks.problems(), QStringList());
    }
    database.reset();
    drainEvents();
}

TEST(ItemModels, ChatRoomMessages)
{
    auto database = std::make_shared<QVChatDatabaseManager>(QStringLiteral("pbx.example.com"), QStringLiteral("1001"));
    ASSERT_TRUE(database->localContact());
    Context &main = *database->persistenceController()->mainContext();
    // One conversation with one remote contact receives all of the messages below.
    auto remote = main.insert<QVContact>();
    remote->setUserId(QStringLiteral("2002"));
    auto conversation = main.insert<QVConversation>();
    conversation->setLocalContact(database->localContact().get());
    conversation->setRemoteContact(remote.get());
    auto add = [&](const QString &uid, qint64 seconds) {
        auto message = main.insert<QVMessage>();
        message->setUid(uid);
        message->setText(QStringLiteral("text ") + uid);
        message->setTime(QDateTime::fromSecsSinceEpoch(1700000000 + seconds, QTimeZone::utc()));
        message->setIsIncoming(seconds % 2 == 0);
        message->setInConversation(conversation.get());
        return message;
    };
    // The messages are one hour apart, so the 230 of them span more than nine days, and day
    // headers appear among the rows.
    for (int i = 0; i < 230; ++i)
        add(QStringLiteral("m%1").arg(i), i * 3600);
    ASSERT_TRUE(main.save());
    {
        ChatRoom room;
        ChatRoom::Sources sources;
        sources.databaseManager = database;
        room.setSources(sources);
        // Loading the conversation shows only the newest page of 100 messages.
        room.loadConversation(conversation);
        ModelChecks listChecks(room.messages());
        ModelChecks rowsChecks(room.rows());
        EXPECT_EQ(room.messages()->rowCount(), 100); // fill: the newest page
        // The loading row comes and goes above the messages; a transfer's progress changes one row.
        room.rows()->setLoadingRowShown(true);
        EXPECT_EQ(room.rows()->rowCount(), 101);
        EXPECT_TRUE(room.rows()->index(0, 0).data(MessageRowsModel::LoadingRowRole).toBool());
        // The transfer of the newest message reports half its progress, then ends.
        room.window()->setTransferProgress(QStringLiteral("m229"), 0.5);
        room.window()->endTransfer(QStringLiteral("m229"));
        room.rows()->setLoadingRowShown(false);
        // Reading the time, kind and day-header roles on every row makes the models compute each
        // row's value while the tester watches.
        auto readAll = [&] {
            for (int row = 0; row < room.messages()->rowCount(); ++row)
                for (int role : {int(Qt::DisplayRole), int(MessageWindowModel::TimeRole),
                                 int(MessageWindowModel::KindRole), int(MessageListModel::DayHeaderRole)})
                    room.messages()->index(row, 0).data(role);
        };
        readAll();
        // Each call that loads older messages returns true; paging stops at the first false, when
        // all 230 are in.
        while (room.loadOlderStoredMessages()) // paging
            readAll();
        EXPECT_EQ(room.messages()->rowCount(), 230);
        // The tester pages the window itself, so it watches it once the room has paged everything in.
        ModelChecks windowChecks(room.window());
        // The new message is one hour after the last stored one, so it lands at the end of the
        // list.
        add(QStringLiteral("newest"), 230 * 3600); // update
        // Editing a message already shown changes that one row once the save's notification
        // arrives.
        room.window()->messageWith(QStringLiteral("m5"))->setText(QStringLiteral("changed"));
        ASSERT_TRUE(main.save());
        drainEvents();
        readAll();
        EXPECT_EQ(room.messages()->rowCount(), 231);
        // Deletes every message in the store; after the save and the drain, all the models must
        // have emptied on their own.
        for (const auto &message : main.fetchAs<QVMessage>(QVMessage::fetchRequest())) // emptying
            main.deleteObject(message);
        ASSERT_TRUE(main.save());
        drainEvents();
        EXPECT_EQ(room.messages()->rowCount(), 0);
        EXPECT_EQ(windowChecks.problems(), QStringList());
        EXPECT_EQ(listChecks.problems(), QStringList());
        EXPECT_EQ(rowsChecks.problems(), QStringList());
    }
    database.reset();
    drainEvents();
}

TEST(ItemModels, MediaGalleryAttachments)
{
    auto database = std::make_shared<QVChatDatabaseManager>(QStringLiteral("pbx.example.com"), QStringLiteral("1001"));
    ASSERT_TRUE(database->localContact());
    Context &main = *database->persistenceController()->mainContext();
    auto remote = main.insert<QVContact>();
    remote->setUserId(QStringLiteral("2002"));
    auto conversation = main.insert<QVConversation>();
    conversation->setLocalContact(database->localContact().get());
    conversation->setRemoteContact(remote.get());
    // Every message carries one PNG attachment with size 0, a minute apart; ids padded to three
    // digits run g000 to g239.
    auto add = [&](const QString &uid, int minute) {
        auto message = main.insert<QVMessage>();
        message->setUid(uid);
        message->setTime(QDateTime::fromSecsSinceEpoch(1700000000 + minute * 60, QTimeZone::utc()));
        message->setInConversation(conversation.get());
        auto attachment = QVAttachment::attachmentWithFileName(uid + QStringLiteral(".png"), "image/png", 0, &main);
        message->setAttachment(attachment.get());
        return message;
    };
    for (int i = 0; i < 240; ++i)
        add(QStringLiteral("g%1").arg(i, 3, 10, QLatin1Char('0')), i);
    ASSERT_TRUE(main.save());
    {
        // The model reads through the container's shared view context, not the main context the
        // test writes to.
        MediaGalleryModel model(database->persistenceController()->persistentContainer()->sharedViewContext());
        model.setConversation(conversation); // fill
        // Choosing the conversation loads the first 200 attachments; the fetch loop then brings in
        // the remaining 40.
        EXPECT_EQ(model.rowCount(), 200);
        while (model.canFetchMore(QModelIndex())) // paging
            model.fetchMore(QModelIndex());
        EXPECT_EQ(model.rowCount(), 240);
        // The tester pages a list itself, so it watches this one once it holds every row.
        ModelChecks checks(&model);
        // g003 sits in row 3 and g004 in row 4, so the rows run oldest first in id order.
        model.setTicked(QStringLiteral("g003"), true); // ticks, progress and arrival change one row each
        model.setProgress(QStringLiteral("g004"), 0.5);
        model.markDownloaded(QStringLiteral("g004"));
        EXPECT_TRUE(model.index(4, 0).data(MediaGalleryModel::DownloadedRole).toBool());
        EXPECT_EQ(model.index(3, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
        // Adds an attachment message after all the others, saved and delivered while the tester
        // watches.
        add(QStringLiteral("g999"), 999); // update
        ASSERT_TRUE(main.save());
        drainEvents();
        // A null conversation clears every row.
        model.setConversation(nullptr); // emptying
        EXPECT_EQ(model.rowCount(), 0);
        EXPECT_EQ(checks.problems(), QStringList());
    }
    database.reset();
    drainEvents();
}

TEST(ItemModels, ChatContactPickerAndItsChips)
{
    ChatContactPicker picker;
    // Both models read from the picker, so they change only through picker calls.
    ChatContactPickerModel model(&picker);
    SelectedContactsModel chips(&picker);
    ModelChecks checks(&model);
    ModelChecks chipChecks(&chips);
    picker.setMultipleSelection(true);
    // The picker's third argument is the user's own record: three records give two rows, so the
    // own record is not listed.
    auto own = modelRecord("me", "Me", "Self", "100");
    auto anna = modelRecord("anna", "Anna", "Alpha", "1");
    QList<QVXPhonebookRecordPtr> records = {own, anna, modelRecord("carl", "Carl", "Chen", "2")};
    for (const auto &r : records)
        r->setImUser(r->recordId());
    picker.configure(records, {anna}, own); // fill
    EXPECT_EQ(model.rowCount(), 2);
    // Clicking the second row adds one chip.
    picker.clickRow(1); // update
    EXPECT_EQ(chips.rowCount(), 1);
    picker.setSearchText(QStringLiteral("ann")); // filter
    EXPECT_EQ(model.rowCount(), 1);
    // A search that matches nobody empties the list but leaves the chip; removing the chip empties
    // the chip model.
    picker.setSearchText(QStringLiteral("nobody")); // emptying
    EXPECT_EQ(model.rowCount(), 0);
    picker.removeChip(0);
    EXPECT_EQ(chips.rowCount(), 0);
    // Configuring with no records, no second list and no own record leaves both models empty.
    picker.configure({}, {}, nullptr);
    EXPECT_EQ(checks.problems(), QStringList());
    EXPECT_EQ(chipChecks.problems(), QStringList());
}

TEST(ItemModels, ForwardTargetsAndGroupMembers)
{
    auto database = std::make_shared<QVChatDatabaseManager>(QStringLiteral("pbx.example.com"), QStringLiteral("1001"));
    ASSERT_TRUE(database->localContact());
    Context &main = *database->persistenceController()->mainContext();
    // A one-to-one conversation and a group named "Crew" with the local contact and the same
    // remote contact as members, saved before either picker reads them.
    auto bea = QVContact::contactWithUserId(QStringLiteral("2002"), QString(), &main, true);
    auto conversation = QVConversation::conversationWith(database->localContact().get(), bea.get(), &main, true);
    auto group = QVGroupConversation::groupConversationWithGroupId(QStringLiteral("g1"), QString(),
                                                                   database->localContact().get(), &main, true);
    group->setRoomName(QStringLiteral("Crew"));
    group->setParticipants({database->localContact(), bea});
    database->persistenceController()->save();

    ForwardTargetPicker forward;
    ForwardTargetModel targets(&forward);
    ModelChecks forwardChecks(&targets);
    auto carl = modelRecord("carl", "Carl", "Chen", "2");
    carl->setImUser(QStringLiteral("3003"));
    // Five rows: two conversations and one phonebook contact, plus one row per section; the "carl"
    // filter leaves one section with its single contact, two rows.
    forward.setTargets({conversation, group}, {carl}); // fill: two sections
    EXPECT_EQ(targets.rowCount(), 5);
    forward.setSearchText(QStringLiteral("carl")); // filter
    EXPECT_EQ(targets.rowCount(), 2);
    forward.setSearchText(QStringLiteral("nobody")); // emptying
    EXPECT_EQ(targets.rowCount(), 0);
    // Clearing the search text brings back all five rows.
    forward.setSearchText(QString());
    EXPECT_EQ(targets.rowCount(), 5);
    EXPECT_EQ(forwardChecks.problems(), QStringList());

    ChatDetails details;
    GroupMemberModel members(&details);
    ModelChecks memberChecks(&members);
    ChatDetails::Sources sources;
    sources.databaseManager = database;
    details.setSources(sources);
    // The members are read off the main thread, so the counts below are waited for.
    details.setConversation(group); // fill (the members read off the main thread)
    EXPECT_EVENTUALLY(members.rowCount(), 2);
    // Changing the group's members takes effect in the model only at the explicit reload.
    group->setParticipants({database->localContact()});
    details.reload(); // update
    EXPECT_EVENTUALLY(members.rowCount(), 1);
    // A null conversation empties the members at once, with no wait.
    details.setConversation(nullptr); // emptying
    EXPECT_EQ(members.rowCount(), 0);
    EXPECT_EQ(memberChecks.problems(), QStringList());
}

TEST(ItemModels, PendingAttachments)
{
    // A real 300 by 200 image is written so its preview can be decoded; the other two files are
    // never created and are used only as URLs.
    QTemporaryDir dir;
    const QString picture = dir.path() + QStringLiteral("/p.png");
    QImage image(300, 200, QImage::Format_RGB32);
    image.fill(Qt::green);
    ASSERT_TRUE(image.save(picture));
    PendingAttachmentModel model;
    ModelChecks checks(&model);
    QSignalSpy decoded(&model, &PendingAttachmentModel::previewDecoded);
    const QUrl a = QUrl::fromLocalFile(picture), b = QUrl::fromLocalFile(dir.path() + QStringLiteral("/b.pdf")),
               c = QUrl::fromLocalFile(dir.path() + QStringLiteral("/c.txt"));
    // Two URLs give three rows and no URLs give one, so the model always holds one row more than
    // its URLs.
    model.setURLs({a, b}); // fill
    EXPECT_EQ(model.rowCount(), 3);
    // The preview is not ready right after the fill; it is decoded in the background and signalled
    // through previewDecoded.
    EXPECT_FALSE(model.index(0).data(PendingAttachmentModel::PreviewRole).isValid());
    ASSERT_EVENTUALLY(decoded.size(), 1); // update: the preview arrives
    EXPECT_TRUE(model.index(0).data(PendingAttachmentModel::PreviewRole).isValid());
    // Adding a URL and then dropping one lets the tester check the insert and the removal
    // separately.
    model.setURLs({a, b, c});
    model.setURLs({a, c});
    model.setURLs({c, a}); // reordered: a reset
    model.setURLs({});     // emptying
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST(ItemModels, VoicemailList)
{
    FakePlatformServer server;
    ASSERT_TRUE(server.start());
    server.useAsSharedAgentSite();
    auto site = std::make_shared<FakeVoicemailSite>();
    // Three unread messages with ids 40, 41 and 42 go into mailbox 1001, the profile's extension.
    for (int i = 0; i < 3; ++i)
        site->addMessage("1001", voicemailEntryJson(QString::number(40 + i), "0301", "Ann", "9", "t", false, false),
                         "AUDIO");
    installVoicemailSite(server, site);
    auto profile = modelProfile();
    // The box's requests carry this token.
    profile->setNetworkToken("tok-models");
    {
        // The box and its model live in this scope, so they are gone before the shared agent is
        // reset.
        VoicemailBox box;
        VoicemailListModel model(&box);
        ModelChecks checks(&model);
        box.setSources({profile, {}, nullptr});
        box.fetch(); // fill
        ASSERT_EVENTUALLY(model.rowCount(), 3);
        // Reads each role of each row, check state included.
        for (int row = 0; row < model.rowCount(); ++row)
            for (int role : {int(Qt::DisplayRole), int(Qt::CheckStateRole), int(VoicemailListModel::DurationRole),
                             int(VoicemailListModel::UnreadRole), int(VoicemailListModel::HasFileRole)})
                model.index(row).data(role);
        // Ticks every row and then unticks the second; the deletion confirmed afterwards names
        // messages 40 and 42, which leaves one row.
        box.setAllTicked(true); // update
        box.setTicked(1, false);
        box.confirmDelete("40,42"); // removal
        ASSERT_EVENTUALLY(model.rowCount(), 1);
        // The last message is removed from the site directly, so only the next fetch can take the
        // model to zero rows.
        site->remove(QString(), "41");
        box.fetch(); // emptying
        ASSERT_EVENTUALLY(model.rowCount(), 0);
        EXPECT_EQ(checks.problems(), QStringList());
    }
    QVXNetworkAgent::resetSharedForTesting();
    drainEvents();
}

TEST(ItemModels, MeetMeRoomsAndParticipants)
{
    auto profile = modelProfile();
    // The server version is set before the manager is built, which takes the profile as its third
    // argument.
    profile->setServerVersion("5.0");
    MMConferenceManager manager(nullptr, nullptr, profile);
    // Wraps a room map the way a conference-list reply nests it, under "data" and then "m", and
    // hands it to the manager as a full reply.
    auto live = [&](const QJsonObject &rooms) {
        manager.qvx_updateConferenceListWithResponse(QJsonObject{{"data", QJsonObject{{"m", rooms}}}});
    };
    auto caller = [](const QString &usernum) { return QJsonObject{{"usernum", usernum}, {"talk", "Yes"}}; };
    ConferenceRoomListModel rooms(&manager);
    ModelChecks roomChecks(&rooms);
    // The participant model follows room "800" through this control, while the room model follows
    // every room the manager holds.
    ConferenceControl control(&manager, "800");
    ParticipantListModel participants(&control);
    ModelChecks participantChecks(&participants);

    // Two rooms, "800" with two callers and "30" with none, give two room rows and two participant
    // rows.
    live(QJsonObject{{"800", QJsonObject{{"p1", caller("1")}, {"p2", caller("2")}}}, {"30", QJsonObject{}}}); // fill
    EXPECT_EQ(rooms.rowCount(), 2);
    EXPECT_EQ(participants.rowCount(), 2);
    for (int row = 0; row < rooms.rowCount(); ++row)
        rooms.index(row).data(ConferenceRoomListModel::InfoRole);
    // Each event is sent as compact JSON text to the manager's websocket handler, tagged as a
    // conference event for room "800".
    auto event = [&](const QJsonObject &fields) {
        QJsonObject e = fields;
        e.insert("e", "Meetme");
        e.insert("Meetme", "800");
        manager.webSocketDidReceiveMessage(QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact)));
    };
    // One join, one mute and one leave: two callers, plus one, minus one, leaves two participant
    // rows.
    event({{"Event", "MeetmeJoin"}, {"Usernum", "3"}}); // update: a row more
    event({{"Event", "MeetmeMute"}, {"Usernum", "2"}, {"Status", "on"}});
    event({{"Event", "MeetmeLeave"}, {"Usernum", "1"}});
    EXPECT_EQ(participants.rowCount(), 2);
    for (int row = 0; row < participants.rowCount(); ++row)
        for (int role : {int(Qt::DisplayRole), int(ParticipantListModel::JoinTimeRole),
                         int(ParticipantListModel::MutedRole), int(ParticipantListModel::DetailRole)})
            participants.index(row).data(role);
    // The full reply adds room "1000", drops room "30" and replaces the callers of "800" with one
    // new caller.
    live(QJsonObject{{"1000", QJsonObject{}}, {"800", QJsonObject{{"p9", caller("9")}}}}); // a full reply re-sorts
    EXPECT_EQ(participants.rowCount(), 1);
    // Room "800" stays with no callers, so the participant list empties while the room remains.
    live(QJsonObject{{"800", QJsonObject{}}}); // emptying
    EXPECT_EQ(participants.rowCount(), 0);
    EXPECT_EQ(roomChecks.problems(), QStringList());
    EXPECT_EQ(participantChecks.problems(), QStringList());
}

// The call history's logs: filled from the engine's database, a log the engine announces inserted where the
// newest-first order puts it, one deleted, the rest cleared.
TEST(ItemModels, CallHistoryLogs)
{
    // The call manager starts a real engine for extension 1001; SIP logging is turned off before
    // it starts.
    disableSipLogging();
    auto manager = std::make_unique<CallManager>(QStringLiteral("1001"));
    manager->createAndStart(testCustomizer());
    const auto core = manager->core();
    ASSERT_TRUE(core);
    // Clearing the engine's logs first means only the logs made below exist.
    core->clearCallLogs();
    // Each log is a successful incoming call from the given remote address to extension 1001,
    // started at the given time.
    const auto logAt = [&](time_t start, const char *remote) {
        return core->createCallLog(core->createAddress(remote), core->createAddress("sip:1001@127.0.0.1"),
                                   linphone::Call::Dir::Incoming, 30, start, start, linphone::Call::Status::Success,
                                   false, 4.0f);
    };
    // Created out of start order, 1000, 3000 and 2000; the model sorts them newest first, so 2003
    // is row 0 and 2002 is row 2.
    logAt(1000, "sip:2002@127.0.0.1");
    logAt(3000, "sip:2003@127.0.0.1");
    logAt(2000, "sip:2004@127.0.0.1");
    // The key the shell gives a call's log while the call runs.
    for (const auto &log : core->getCallLogs())
        log->setRefKey("1001");
    // The model reads the engine's logs when it is constructed.
    CallLogModel model(manager.get()); // fill
    ModelChecks checks(&model);
    // The counter records each insert, remove and reset signal, for the checks below.
    ModelSignalCounts counts(&model);
    ASSERT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.index(0).data(CallLogModel::RemoteUserRole), QStringLiteral("2003"));
    EXPECT_EQ(model.index(2).data(Qt::DisplayRole), QStringLiteral("2002"));
    // Reads every role the model names on every row.
    for (int row = 0; row < model.rowCount(); ++row)
        for (int role : model.roleNames().keys())
            model.index(row).data(role);
    // The engine announces a log: inserted between the two it started between.
    const auto announced = logAt(2500, "sip:2005@127.0.0.1");
    // The new log starts at 2500, between 3000 and 2000, so it must arrive in row 1 through a
    // single insert signal.
    announced->setRefKey("1001");
    // The notification carries the core delegate as its value and the new log in its user info, as
    // the engine's own update would.
    NotificationCenter::defaultCenter().post(AppCoreDelegate::kCallLogDidUpdate,
                                             QVariant::fromValue(manager->coreDelegate()),
                                             CallLogDidUpdateInfo{announced}.toUserInfo());
    ASSERT_EQ(model.rowCount(), 4);
    EXPECT_EQ(model.entryAt(1).remoteUser, QStringLiteral("2005"));
    EXPECT_EQ(counts.inserted.size(), 1);
    // Removing row 0 drops the 3000 log, moves the 2500 one to the top, and leaves three logs in
    // the engine.
    EXPECT_TRUE(model.removeLog(0)); // removal
    EXPECT_EQ(model.entryAt(0).remoteUser, QStringLiteral("2005"));
    EXPECT_EQ(counts.removed.size(), 1);
    EXPECT_EQ(core->getCallLogs().size(), 3u);
    // The model is empty at once, while the engine's logs are deleted afterwards.
    model.removeAllLogs(); // emptying
    EXPECT_EQ(model.rowCount(), 0);
    // The keys above live only in the library's list, never in its database: read back from there, the logs
    // are nobody's, so they go a slice per turn rather than all at once.
    ASSERT_EVENTUALLY(model.removingLogs(), false);
    EXPECT_TRUE(core->getCallLogs().empty());
    // Zero resets means every change in this test reached the model as row inserts and removals.
    EXPECT_EQ(counts.resets.size(), 0);
    EXPECT_EQ(checks.problems(), QStringList());
}
