// The phonebook tab and the contact picker against the fake platform site and a real Evolution Data Server on
// a private bus: an added entry shown as the server stored it, an edit the server refuses leaving the record
// and the cache as they were, an accepted edit, a deletion through the question sheet, the corporate
// directory's next page when its "show more" row scrolls into view, and the picker's pick from each source.
#include "account/QVXUserProfile.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "directory/ContactNameOrder.h"
#include "directory/ContactStoreProvider.h"
#include "directory/QVCorvantaContacts.h"
#include "directory/QVKAvatarManager.h"
#include "directory/QVKCorporateContacts.h"
#include "directory/QVLocalContacts.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "support/EvolutionDataServer.h"
#include "support/FakeDirectorySite.h"
#include "support/FakePlatformServer.h"
#include "support/ModelChecks.h"
#include "support/PeerProcesses.h"
#include "support/TestKit.h"
#include "ui/phonebook/PhonebookCells.h"
#include "ui/phonebook/PhonebookWidgets.h"
#include "ui/search/MainSearch.h"

#include "helpers/SearchSources.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <QAccessible>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

#include <gtest/gtest.h>

#include <optional>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Most waits on the fake site below share the kit's state-wait bound through this one name, so
// changing it here changes them together.
constexpr int kSiteWaitMs = tarnel::test::kStateWaitMs;

QJsonObject siteRecord(int id, const QString &first, const QString &last, const QString &direct)
{
    return QJsonObject{{"id", QString::number(id)},
                       {"firstname", first},
                       {"lastname", last},
                       {"phone_number", direct},
                       {"recordType", "User"},
                       {"company", "Zelvo"},
                       {"group", 1},
                       {"email", first.toLower() + "@example.com"}};
}

// One call that the placeCall callback received. The defaulted equality lets a whole vector of
// calls be compared in a single EXPECT_EQ.
struct PlacedSiteCall {
    QString number;
    QString name;
    bool video = false;
    friend bool operator==(const PlacedSiteCall &, const PlacedSiteCall &) = default;
};

// Each test starts from a started fake platform server that the shared network agent talks to,
// with a directory site holding Ann, Bo and Cy (ids 1 to 3). A manager holds the same three
// records, and they are already saved to its cache.
class PhonebookSiteTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Display names in the expectations read given name first ("Ann Berg"), so the order
        // setting is fixed before any view or manager reads it.
        UserDefaults::standard().setString(ContactNameOrder::displayOrderSettingKey(), "givenNameFirst");
        // The server must be listening before the shared agent is pointed at it and the site's
        // routes are installed on it.
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
        installDirectorySite(server, site);
        const QJsonArray records{siteRecord(1, "Ann", "Berg", "2001"), siteRecord(2, "Bo", "Dahl", "2002"),
                                 siteRecord(3, "Cy", "Ito", "2003")};
        // The site and the manager get the same three records, so client and server begin in step
        // and ids 1 to 3 resolve on both sides.
        site->setRecords(records);
        profile = std::make_shared<QVXUserProfile>();
        profile->setServer("pbx.example.com");
        profile->setExtension("1001");
        profile->setNetworkToken("tok-phonebook");
        manager = std::make_unique<QVXPhonebookManager>(profile);
        for (const QJsonValue &r : records)
            manager->addRecord(QVXPhonebookRecord::fromJSON(r.toObject()), false);
        // The cache file has to exist for cachedLastName to read; a failed save stops the test
        // here rather than later.
        ASSERT_TRUE(manager->saveRecords());
    }
    void TearDown() override
    {
        // Resets the shared agent so a configuration made by one test, such as the 300 ms timeout
        // below, does not reach the next one. The events are then drained before the fixture's
        // objects go.
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }

    // Wires the views to the fixture's profile and manager. The manager is lent as a raw pointer,
    // while the fixture keeps ownership. The call hook records every call and reports it as placed
    // by returning true.
    PhonebookSplit::Sources sources()
    {
        PhonebookSplit::Sources s;
        s.userProfile = profile;
        s.phonebookManager = manager.get();
        s.placeCall = [this](const QString &number, const QString &name, bool video) {
            calls.push_back({number, name, video});
            return true;
        };
        return s;
    }
    // What the cache file holds now, read by a manager of its own.
    QString cachedLastName(const QString &id)
    {
        manager->waitForSavedRecords();
        QVXPhonebookManager reader(profile);
        reader.loadRecords();
        const QVXPhonebookRecordPtr r = reader.recordWithId(id);
        return r ? r->lastName() : QStringLiteral("<none>");
    }
    testing::AssertionResult waitForRequests(PhonebookSplit &split)
    {
        // Polls until the split has no requests in flight (0), giving up after kSiteWaitMs. The
        // result is returned as an assertion, so callers can ASSERT on it.
        return waitFor("the requests in flight", [&] { return split.requestsInFlight(); }, 0, kSiteWaitMs);
    }

    FakePlatformServer server;
    // Created with the fixture so that SetUp can install it on the server and fill it.
    std::shared_ptr<FakeDirectorySite> site = std::make_shared<FakeDirectorySite>();
    std::shared_ptr<QVXUserProfile> profile;
    std::unique_ptr<QVXPhonebookManager> manager;
    // Every call placed through the sources' hook, in order.
    std::vector<PlacedSiteCall> calls;
};

} // namespace

TEST_F(PhonebookSiteTest, AddShowsTheServersRecord)
{
    QVKPhonebookViewController screen;
    screen.setSources(sources());
    // The window is sized and shown because isVisible only holds for a shown widget, and the click
    // below goes to the button on screen.
    screen.resize(1100, 700);
    screen.show();
    ASSERT_TRUE(screen.addContactButton()->isVisible());
    QTest::mouseClick(screen.addContactButton(), Qt::LeftButton);
    QVKEditContactViewController *form = screen.editForm();
    ASSERT_TRUE(form);
    EXPECT_EQ(form->windowTitle(), "New Contact");

    // The form refuses a name without a number: the label turns red and nothing is sent.
    form->field(QVContactInputField::firstName)->setText("Dora");
    form->field(QVContactInputField::lastName)->setText("Lund");
    // With first and last name but no number, the save is refused. No POST reaches the server, and
    // the phone label's colour no longer matches the untouched mobile label, which serves as the
    // reference colour.
    EXPECT_FALSE(form->saveForm());
    EXPECT_TRUE(server.requests(FakePlatformServer::restPath("post/app/phonebook/")).isEmpty());
    EXPECT_NE(form->label(QVContactInputField::phoneNumber)->palette().color(QPalette::WindowText),
              form->label(QVContactInputField::mobileNumber)->palette().color(QPalette::WindowText));

    form->field(QVContactInputField::phoneNumber)->setText("2010");
    EXPECT_TRUE(form->saveForm());
    // After the number is filled in, the save goes out, and the test waits for the server's answer
    // before looking at the result.
    ASSERT_TRUE(waitForRequests(screen.split()));

    // 9001 is the identifier the fake site handed out for this add. The record is looked up by
    // that id, which shows the manager holds the server's copy and not the form's.
    const QVXPhonebookRecordPtr added = manager->recordWithId("9001");
    ASSERT_TRUE(added) << "the server's copy, with the identifier it gave";
    EXPECT_EQ(added->displayName(), "Dora Lund");
    EXPECT_EQ(site->record("9001").value("phone_number").toString(), "2010");
    // The detail pane now shows the added record, and the name label, list row and cache all agree
    // with it without a refresh.
    EXPECT_EQ(screen.split().detailRecord(), added);
    EXPECT_EQ(screen.recordDetail()->displayNameLabel()->text(), "Dora Lund");
    EXPECT_TRUE(screen.split().indexOfRecord(added).isValid()) << "listed at once";
    EXPECT_EQ(cachedLastName("9001"), "Lund");
    // The client leaves the record's type to the platform, which files a personal entry as "User": the new
    // entry can be edited and deleted at once.
    EXPECT_EQ(server.requests(FakePlatformServer::restPath("post/app/phonebook/")).first().parameter("recordType"),
              "");
    EXPECT_EQ(added->recordType(), "User");
    EXPECT_TRUE(screen.recordDetail()->editButton()->isVisibleTo(&screen));
    EXPECT_TRUE(screen.recordDetail()->deleteButton()->isVisibleTo(&screen));
}

// What the user adds, renames and deletes in the phonebook tab is what the main search finds at once: no
// refresh between.
TEST_F(PhonebookSiteTest, AddRenameAndDeleteReachTheMainSearchAtOnce)
{
    // A chat database for the same server and extension feeds the search's other sources. The
    // local address book is empty, so only phonebook names turn up.
    auto database =
        std::make_shared<chatstore::QVChatDatabaseManager>(QStringLiteral("pbx.example.com"), QStringLiteral("1001"));
    const LocalContactList addressBook;
    MainSearch search(test::storeSearchSources(manager.get(), &addressBook, database));
    // Types the text into the search and returns the display names of the phonebook results it
    // finds.
    const auto found = [&](const QString &text) {
        search.setText(text);
        QStringList names;
        for (const QVXPhonebookRecordPtr &r : search.phonebookResults())
            names << r->displayName();
        return names;
    };
    // The search has read the phonebook once before the edits.
    EXPECT_EVENTUALLY(found("Ann"), QStringList{"Ann Berg"});

    QVKPhonebookViewController screen;
    screen.setSources(sources());
    screen.addContactButton()->click();
    QVKEditContactViewController *form = screen.editForm();
    ASSERT_TRUE(form);
    form->field(QVContactInputField::firstName)->setText("Plain");
    form->field(QVContactInputField::lastName)->setText("Tester");
    form->field(QVContactInputField::phoneNumber)->setText("2010");
    ASSERT_TRUE(form->saveForm());
    ASSERT_TRUE(waitForRequests(screen.split()));
    EXPECT_EVENTUALLY(found("Tester"), QStringList{"Plain Tester"});

    // The fake site gives this add the id 9001, as in the test above.
    const QVXPhonebookRecordPtr added = manager->recordWithId("9001");
    ASSERT_TRUE(added);
    screen.showPhonebookRecord(added);
    screen.recordDetail()->editButton()->click();
    form = screen.editForm();
    ASSERT_TRUE(form);
    form->field(QVContactInputField::lastName)->setText("Renamed");
    ASSERT_TRUE(form->saveForm());
    ASSERT_TRUE(waitForRequests(screen.split()));
    EXPECT_EVENTUALLY(found("Renamed"), QStringList{"Plain Renamed"});
    // After the rename, the old last name finds nothing, so the search dropped the old entry and
    // did not just add the new one.
    EXPECT_EVENTUALLY(found("Tester"), QStringList());

    screen.showPhonebookRecord(added);
    screen.recordDetail()->deleteButton()->click();
    // The delete button raises the question sheet as a child of the screen. Clicking its "Delete"
    // button confirms it.
    auto *sheet = screen.findChild<QMessageBox *>();
    ASSERT_TRUE(sheet);
    for (QAbstractButton *b : sheet->buttons())
        if (b->text() == "Delete")
            b->click();
    ASSERT_TRUE(waitForRequests(screen.split()));
    ASSERT_FALSE(manager->recordWithId("9001"));
    EXPECT_EVENTUALLY(found("Renamed"), QStringList());
    // Searching the first name also finds nothing, so the entry is gone entirely rather than only
    // renamed.
    EXPECT_EVENTUALLY(found("Plain"), QStringList());
}

TEST_F(PhonebookSiteTest, RefusedUpdateLeavesRecordAndCacheAsTheyWere)
{
    // Every edit's PUT is answered with success false, so the server refuses this edit.
    server.rest("POST", "put/app/phonebook/*", FakeResponse::json(QJsonObject{{"success", false}}));
    QVKPhonebookViewController screen;
    screen.setSources(sources());
    const QVXPhonebookRecordPtr ann = manager->recordWithId("1");
    screen.showPhonebookRecord(ann);
    ASSERT_TRUE(screen.recordDetail()->editButton()->isVisibleTo(&screen));
    screen.recordDetail()->editButton()->click();
    QVKEditContactViewController *form = screen.editForm();
    ASSERT_TRUE(form);
    EXPECT_EQ(form->field(QVContactInputField::lastName)->text(), "Berg");
    form->field(QVContactInputField::lastName)->setText("Berglund");
    // The company is cleared as well, so the check on "Zelvo" below shows that no field of the
    // refused edit reached the record.
    form->field(QVContactInputField::company)->setText("");
    ASSERT_TRUE(form->saveForm());
    // Nothing changes before the server answers.
    EXPECT_EQ(ann->lastName(), "Berg");
    ASSERT_TRUE(waitForRequests(screen.split()));

    // Exactly one PUT went out, and it carried the new last name. The refusal is therefore the
    // server's answer to the real edit, not a request that was never sent.
    ASSERT_EQ(server.requests(FakePlatformServer::restPath("put/app/phonebook/*")).size(), 1);
    EXPECT_EQ(server.requests(FakePlatformServer::restPath("put/app/phonebook/*")).first().parameter("lastname"),
              "Berglund");
    EXPECT_EQ(ann->lastName(), "Berg");
    EXPECT_EQ(ann->company(), "Zelvo");
    EXPECT_EQ(cachedLastName("1"), "Berg");
    EXPECT_EQ(screen.lastFailureMessage(),
              "The phonebook server did not accept the changes. The contact keeps its earlier details.");
    EXPECT_EQ(screen.recordDetail()->displayNameLabel()->text(), "Ann Berg");
}

TEST_F(PhonebookSiteTest, AcceptedUpdateReachesTheRecordTheCacheAndTheDetail)
{
    QVKPhonebookViewController screen;
    screen.setSources(sources());
    const QVXPhonebookRecordPtr ann = manager->recordWithId("1");
    screen.showPhonebookRecord(ann);
    screen.recordDetail()->editButton()->click();
    QVKEditContactViewController *form = screen.editForm();
    ASSERT_TRUE(form);
    form->field(QVContactInputField::lastName)->setText("Berglund");
    ASSERT_TRUE(form->saveForm());
    ASSERT_TRUE(waitForRequests(screen.split()));
    EXPECT_EQ(site->record("1").value("lastname").toString(), "Berglund");
    // The manager still holds the same pointer, so anyone keeping the record sees the new name.
    EXPECT_EQ(manager->recordWithId("1"), ann) << "the same object, changed in place";
    EXPECT_EQ(ann->lastName(), "Berglund");
    EXPECT_EQ(cachedLastName("1"), "Berglund");
    EXPECT_EQ(screen.recordDetail()->displayNameLabel()->text(), "Ann Berglund");
    // A successful edit leaves no failure message behind.
    EXPECT_EQ(screen.lastFailureMessage(), "");
}

TEST_F(PhonebookSiteTest, DeleteThroughTheSheet)
{
    QVKPhonebookViewController screen;
    screen.setSources(sources());
    screen.resize(1100, 700);
    screen.show();
    const QVXPhonebookRecordPtr bo = manager->recordWithId("2");
    // Bo is marked as a local favourite so the test can show that deletion clears the mark.
    manager->addContactIdToLocalFav("2");
    screen.showPhonebookRecord(bo);
    EXPECT_TRUE(screen.recordDetail()->favoriteButton()->isChecked());

    // Cancel keeps everything.
    screen.recordDetail()->deleteButton()->click();
    // While the sheet is open, the screen holds Bo as the deletion waiting for an answer.
    ASSERT_EQ(screen.pendingDeletion(), bo);
    auto *sheet = screen.findChild<QMessageBox *>();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->text(), "Delete this contact from the phonebook?");
    ASSERT_EQ(sheet->buttons().size(), 2);
    QPushButton *cancel = nullptr;
    QPushButton *remove = nullptr;
    for (QAbstractButton *b : sheet->buttons()) {
        if (b->text() == "Cancel")
            cancel = static_cast<QPushButton *>(b);
        if (b->text() == "Delete")
            remove = static_cast<QPushButton *>(b);
    }
    ASSERT_TRUE(cancel && remove);
    cancel->click();
    // Drains events so that anything Cancel might have queued would have sent its request before
    // the count is checked.
    drainEvents();
    EXPECT_EQ(screen.split().requestsInFlight(), 0);
    EXPECT_TRUE(manager->recordWithId("2"));

    screen.recordDetail()->deleteButton()->click();
    sheet = screen.findChild<QMessageBox *>();
    ASSERT_TRUE(sheet);
    for (QAbstractButton *b : sheet->buttons())
        if (b->text() == "Delete")
            b->click();
    // The favourite mark goes at once.
    EXPECT_FALSE(manager->localFavContactIds().contains("2"));
    ASSERT_TRUE(waitForRequests(screen.split()));
    EXPECT_FALSE(manager->recordWithId("2"));
    EXPECT_TRUE(site->record("2").isEmpty());
    // After the deletion, the detail pane shows nothing, the row is gone, and the cache has no
    // entry for id 2.
    EXPECT_EQ(screen.split().detail(), PhonebookSplit::Detail::none);
    EXPECT_FALSE(screen.split().indexOfRecord(bo).isValid());
    EXPECT_EQ(cachedLastName("2"), "<none>");
}

TEST_F(PhonebookSiteTest, NextCorporatePageWhenShowMoreScrollsIntoView)
{
    QJsonArray corporate;
    // 45 corporate entries, Kim00 to Kim44 with numbers 7000 to 7044. The names are padded to two
    // digits, so Kim00 is the first row. Pages of 20 give three requests: 20, 40, then 45.
    for (int i = 0; i < 45; ++i)
        corporate.append(siteRecord(500 + i, QStringLiteral("Kim%1").arg(i, 2, 10, QLatin1Char('0')), "Corp",
                                    QString::number(7000 + i)));
    site->setCorporateDirectory(corporate);

    QVKPhonebookViewController screen;
    screen.setSources(sources());
    // The window is kept small so that, with 20 rows, the "show more" row lies below the visible
    // rows.
    screen.resize(900, 500);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen, tarnel::test::kStateWaitMs));
    // Tab 1 is the corporate directory. Typing only fills the field, and Return starts the search.
    screen.segmentedControl()->setCurrentIndex(1);
    ASSERT_EQ(screen.split().contactType(), QVKPhonebookContactType::corporate);
    screen.searchField()->setText("kim");
    drainEvents();
    EXPECT_TRUE(server.requests(FakePlatformServer::restPath("get/phonebook/corporatephonebook/view/list")).isEmpty())
        << "typing searches nothing";
    QTest::keyClick(screen.searchField(), Qt::Key_Return);
    QVKCorporateContacts *list = screen.split().corporateContacts();
    ASSERT_EVENTUALLY(list->searchResults().size() == 20 && !list->isLoading(), true, kSiteWaitMs);
    drainEvents();
    // A screen reader hears a directory row as it is drawn: name, company, e-mail, then the number.
    QAccessibleInterface *rows = QAccessible::queryAccessibleInterface(screen.contactTableViewController()->outlineView());
    ASSERT_TRUE(rows && rows->childCount() > 0);
    QAccessibleInterface *firstRow = rows->child(0);
    // Walks past any column-header children to reach the first data row.
    for (int i = 0; i < rows->childCount() && firstRow->role() == QAccessible::ColumnHeader; ++i)
        firstRow = rows->child(i);
    // The row is read as name, company, e-mail, then the number with its kind.
    EXPECT_EQ(firstRow->text(QAccessible::Name), "Kim00 Corp, Zelvo, kim00@example.com, 7000 (Direct Number)");
    // The "show more" row is below the visible rows: no next page yet.
    EXPECT_FALSE(screen.contactTableViewController()->showMoreRowVisible());
    EXPECT_EQ(server.requests(FakePlatformServer::restPath("get/phonebook/corporatephonebook/view/list")).size(), 1);

    QTreeView *outline = screen.contactTableViewController()->outlineView();
    // Scrolling the "show more" row into view is what asks for the next page. After the second
    // page loads, the row drops out of view again, so the test has to scroll a second time.
    outline->scrollToBottom();
    ASSERT_EVENTUALLY(list->searchResults().size() == 40 && !list->isLoading(), true, kSiteWaitMs);
    drainEvents();
    outline->scrollToBottom();
    ASSERT_EVENTUALLY(list->searchResults().size() == 45 && !list->isLoading(), true, kSiteWaitMs);
    drainEvents();
    // Once all 45 are in, there is nothing more to load, and exactly three list requests were
    // made.
    EXPECT_FALSE(list->hasMoreResults());
    EXPECT_EQ(server.requests(FakePlatformServer::restPath("get/phonebook/corporatephonebook/view/list")).size(), 3);

    // A corporate row calls by its number with the record's name, the first row included.
    const QModelIndex first = list->index(0, 0);
    // Calls by the first row's number. The one placed call carries the record's display name and
    // video false.
    screen.split().callNumber("7000", list->recordAt(first), false);
    EXPECT_EQ(calls, (std::vector<PlacedSiteCall>{{"7000", "Kim00 Corp", false}}));
}

TEST_F(PhonebookSiteTest, PickerReturnsTheChosenNumberFromEachSource)
{
    // The test needs the evolution-data-server peer.
    TARNEL_REQUIRE_PEER(EvolutionDataServer::installed(), "evolution-data-server");
    EvolutionDataServer *eds = EvolutionDataServer::shared();
    ASSERT_TRUE(eds) << EvolutionDataServer::startError().toStdString();
    // The book is emptied and then given one contact, Dora, with a single cell number. That is why
    // the address-book tab shows exactly one contact below.
    ASSERT_TRUE(eds->removeAllContacts()) << eds->lastError().toStdString();
    ASSERT_TRUE(eds->addContacts({QStringLiteral("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:dora\r\nN:Lund;Dora;;;\r\n"
                                                 "FN:Dora Lund\r\nTEL;TYPE=CELL:+41 79 555 0101\r\nEND:VCARD\r\n")}))
        << eds->lastError().toStdString();
    // The corporate directory holds a single entry, Kim Corp, so the search for "kim" yields one
    // result with one number.
    QJsonArray corporate{siteRecord(600, "Kim", "Corp", "7100")};
    site->setCorporateDirectory(corporate);

    ContactStoreProvider provider;
    int loads = 0;
    QObject counter;
    // Counts the address-book loads. The observer is tied to the counter object and removed at the
    // end of the test, before the captured locals go.
    NotificationCenter::defaultCenter().addObserver(LocalContactDidFetchNotification, &counter,
                                                    [&](const Notification &) { ++loads; });
    provider.start();
    provider.loadAllContactsWithCompletion();
    // Up to 30 s for the real book's first load.
    ASSERT_EVENTUALLY(loads >= 1, true, 30000);

    QVKSelectContactViewController screen;
    ContactPicker::Sources s;
    s.userProfile = profile;
    s.phonebookManager = manager.get();
    s.contactStoreProvider = &provider;
    screen.setSources(s);
    ContactPicker &picker = screen.picker();
    // Watches the local-contacts model for the rest of the test. The test ends by asserting that
    // the watch recorded no problems.
    ModelChecks checks(picker.localContacts());
    std::vector<QString> picked;
    int dismissed = 0;
    // Every picked number and every dismissal is counted. Each pick should dismiss the picker
    // once.
    QObject::connect(&screen, &QVKSelectContactViewController::didSelectNumber,
                     [&](const QString &n) { picked.push_back(n); });
    QObject::connect(&screen, &QVKSelectContactViewController::dismissRequested, [&] { ++dismissed; });
    QTreeView *outline = screen.contactTableViewController()->outlineView();
    screen.show();

    // Server phonebook: a name row picks nothing and the picker stays; a number row picks.
    screen.searchField()->setFocus();
    // "bo" matches only Bo Dahl. The top row is the contact's name, and its children are the
    // contact's numbers.
    QTest::keyClicks(screen.searchField(), "bo");
    ContactOutlineModel *model = picker.currentModel();
    ASSERT_EQ(model->rowCount(), 1);
    const QModelIndex bo = model->index(0, 0);
    outline->setCurrentIndex(bo);
    // Return on the name row picks nothing and leaves the picker open. Return on the first number
    // row then picks Bo's direct number, 2002.
    QTest::keyClick(outline, Qt::Key_Return);
    EXPECT_EQ(dismissed, 0);
    outline->setCurrentIndex(model->index(0, 0, bo));
    QTest::keyClick(outline, Qt::Key_Return);

    // Corporate directory: Return searches the typed text.
    screen.segmentedControl()->setCurrentIndex(1);
    // Switching to another source clears the search text.
    EXPECT_EQ(screen.searchField()->text(), "");
    QTest::keyClicks(screen.searchField(), "kim");
    QTest::keyClick(screen.searchField(), Qt::Key_Return);
    ASSERT_EVENTUALLY(picker.corporateContacts()->searchResults().size(), 1, kSiteWaitMs);
    model = picker.currentModel();
    const QModelIndex kim = model->index(0, 0);
    ASSERT_EQ(model->rowCount(kim), 1);
    outline->setCurrentIndex(model->index(0, 0, kim));
    QTest::keyClick(outline, Qt::Key_Return);

    // Address book, loaded from the real book.
    screen.segmentedControl()->setCurrentIndex(2);
    model = picker.currentModel();
    ASSERT_EVENTUALLY(model->rowCount(), 1, 30000);
    // In the address book, the contact sits one level further down, under a top row. Dora is the
    // first child of the first top row, and her one number is her first child.
    const QModelIndex dora = model->index(0, 0, model->index(0, 0));
    ASSERT_EQ(model->rowCount(dora), 1);
    outline->setCurrentIndex(model->index(0, 0, dora));
    QTest::keyClick(outline, Qt::Key_Return);

    // Three picks, one from each source and in that order, with three dismissals.
    EXPECT_EQ(picked, (std::vector<QString>{"2002", "7100", "+41 79 555 0101"}));
    EXPECT_EQ(dismissed, 3);
    EXPECT_EQ(checks.problems(), QStringList());
    NotificationCenter::defaultCenter().removeObserver(&counter);
}

TEST_F(PhonebookSiteTest, ListPicturesComeFromTheCacheAndAreFetchedBehindTheRows)
{
    // The site has a picture only for 2001. Record 1 is linked to 2001, and record 2 to 2002,
    // which has none. Cy has no link and so asks for no picture.
    site->setAvatar("user", "2001", testPicture(16, 3));
    manager->recordWithId("1")->setImUser("2001");
    manager->recordWithId("2")->setImUser("2002"); // has no picture on the site
    // The avatar manager downloads from the fake server's REST address.
    QVKAvatarManager avatars(nullptr, server.restBaseUrl());
    PhonebookSplit::Sources s = sources();
    s.avatarManager = &avatars;

    QVKPhonebookViewController screen;
    screen.setSources(s);
    screen.resize(1100, 700);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen, tarnel::test::kStateWaitMs));
    PhonebookRowDelegate *rows = screen.contactTableViewController()->rowDelegate();
    // Nothing was cached: the rows painted default pictures and started both downloads behind them.
    ASSERT_EVENTUALLY(rows->picturesRequested(), 2, kSiteWaitMs);
    ASSERT_EVENTUALLY(rows->picture("2001").isNull(), false, kSiteWaitMs);
    // The test waits for the cache writes so that the second list can find 2001's picture on disk.
    // The site sent exactly one picture body.
    avatars.waitForCacheWork();
    EXPECT_TRUE(rows->picture("2002").isNull());
    EXPECT_EQ(site->avatarBodiesSent(), 1);

    // A list shown later finds the picture in the cache and asks the site for nothing more.
    QVKPhonebookViewController again;
    again.setSources(s);
    again.resize(1100, 700);
    again.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&again, tarnel::test::kStateWaitMs));
    PhonebookRowDelegate *later = again.contactTableViewController()->rowDelegate();
    // The second list takes 2001's picture from the cache and asks again only for 2002, which has
    // no picture: one request.
    ASSERT_EVENTUALLY(later->picturesRequested(), 1, kSiteWaitMs)
        << "only the person without a picture is asked for again";
    EXPECT_FALSE(later->picture("2001").isNull());
    drainEvents();
}

// In a phonebook large enough to be listed in the background, an added entry's detail opens at once and its
// row is selected and scrolled to once the list has it.
TEST_F(PhonebookSiteTest, AnAddedEntryOfALargePhonebookIsSelectedAndScrolledTo)
{
    // Adds twice the reload slice of extra entries, so the list is filled in at least two slices.
    // Their ids start at 100000 and their numbers at 300000, clear of the site's ids and of 9001.
    for (int i = 0; i < 2 * int(QVCorvantaContacts::kReloadSlice); ++i) {
        auto r = QVXPhonebookRecord::create();
        r->setRecordId(QString::number(100000 + i));
        r->setFirstName(QStringLiteral("Person%1").arg(i, 5, 10, QLatin1Char('0')));
        r->setLastName(QStringLiteral("Zed"));
        r->setPhoneNum(QString::number(300000 + i));
        manager->addRecord(r, false);
    }
    QVKPhonebookViewController screen;
    screen.setSources(sources());
    screen.resize(1024, 700);
    screen.show();
    // The background listing finishes before the add, so the wait below is for the new row alone.
    ASSERT_EVENTUALLY(screen.split().corvantaContacts()->isReloading(), false, kSiteWaitMs);
    QTest::mouseClick(screen.addContactButton(), Qt::LeftButton);
    QVKEditContactViewController *form = screen.editForm();
    ASSERT_TRUE(form);
    form->field(QVContactInputField::firstName)->setText("Dora");
    form->field(QVContactInputField::lastName)->setText("Lund");
    form->field(QVContactInputField::phoneNumber)->setText("2010");
    EXPECT_TRUE(form->saveForm());
    ASSERT_TRUE(waitForRequests(screen.split()));

    const QVXPhonebookRecordPtr added = manager->recordWithId("9001");
    ASSERT_TRUE(added);
    // The detail shows the new record at once, before its row exists in the list.
    EXPECT_EQ(screen.split().detailRecord(), added);
    QTreeView *outline = screen.contactTableViewController()->outlineView();
    ASSERT_TRUE(outline);
    ASSERT_EVENTUALLY(screen.split().indexOfRecord(added).isValid(), true, kSiteWaitMs);
    drainEvents();
    const QModelIndex row = screen.split().indexOfRecord(added);
    EXPECT_EQ(outline->currentIndex(), row);
    EXPECT_TRUE(outline->selectionModel()->isSelected(row));
    const QRect shown = outline->visualRect(row);
    // Its row becomes current and selected, and its rectangle meets the viewport, which shows the
    // list scrolled to it.
    EXPECT_TRUE(outline->viewport()->rect().intersects(shown)) << "scrolled to";
}

// An edit, an add and a deletion while the server takes its time: the button that sent it says so and takes
// no press, a second try sends nothing (one press, one request), and the answer puts the button back. A
// request that gets no answer in time says so, not that the server refused it.
TEST_F(PhonebookSiteTest, AChangeUnderWaySaysSoTakesOnePressAndATimeOutSaysSo)
{
    // The enum values index the routes array below, so the two must stay in the same order.
    enum Kind { edit, add, deletion };
    const QString timedOut =
        "The phonebook server did not answer in time. Refresh the phonebook to see whether the change was made.";
    // The answered deletion removes record 3, so the timed-out deletion uses record 2. All
    // timed-out cases come after the answered ones, so every answered case runs before any short
    // timeout is configured.
    const struct {
        const char *name;
        Kind kind;
        const char *recordId; // the record changed (none for an add)
        bool timesOut;
    } cases[] = {
        {"an edit answered", edit, "1", false},      {"an add answered", add, nullptr, false},
        {"a deletion answered", deletion, "3", false}, {"an edit timed out", edit, "1", true},
        {"an add timed out", add, nullptr, true},     {"a deletion timed out", deletion, "2", true},
    };
    const char *routes[] = {"put/app/phonebook/*", "post/app/phonebook/", "delete/app/phonebook/*"};
    QVKPhonebookViewController screen;
    screen.setSources(sources());
    screen.resize(1100, 700);
    screen.show();
    int asked = 0;
    // Counts the edit forms and delete questions requested. A change under way must raise neither.
    QObject::connect(&screen.split(), &PhonebookSplit::editContactRequested, [&] { ++asked; });
    QObject::connect(&screen.split(), &PhonebookSplit::deleteConfirmationRequested, [&] { ++asked; });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString route = FakePlatformServer::restPath(routes[c.kind]);
        // A 300 ms timeout against a 3000 ms reply makes the request run out of time. The 800 ms
        // delay for answered cases keeps the busy state visible long enough to check.
        if (c.timesOut) {
            QVXNetworkConfig config(server.restBaseUrl());
            config.setTimeoutIntervalMs(300);
            QVXNetworkAgent::sharedInstance()->configure(config);
        }
        // An add expects the new record in the reply, with id 9100. Edits and deletions get a
        // plain success reply.
        const QJsonObject reply = c.kind == add
            ? QJsonObject{{"success", true}, {"record", siteRecord(9100, "Eva", "Ek", "2100")}}
            : successReply(true);
        server.rest("POST", routes[c.kind], FakeResponse::json(reply).withDelay(c.timesOut ? 3000 : 800));
        // These values are taken before the press, so the test can check that one press sends one
        // request and that an answered case leaves the failure message unchanged.
        const qsizetype sentBefore = server.requests(route).size();
        const QString failureBefore = screen.lastFailureMessage();
        const QVXPhonebookRecordPtr record = c.recordId ? manager->recordWithId(c.recordId) : nullptr;
        QVKContactDetailViewController *detail = screen.recordDetail();
        QAbstractButton *button = nullptr;
        const char *busyText = nullptr;
        const char *idleText = nullptr;
        switch (c.kind) {
        case edit: {
            screen.showPhonebookRecord(record);
            detail->editButton()->click();
            QVKEditContactViewController *form = screen.editForm();
            ASSERT_TRUE(form);
            // The company is set to the case's name, so each edit differs from the one before.
            form->field(QVContactInputField::company)->setText(c.name);
            ASSERT_TRUE(form->saveForm());
            button = detail->editButton();
            busyText = "Saving…";
            idleText = "&Edit…";
            break;
        }
        case add: {
            screen.addContactButton()->click();
            QVKEditContactViewController *form = screen.editForm();
            ASSERT_TRUE(form);
            form->field(QVContactInputField::firstName)->setText("Eva");
            form->field(QVContactInputField::phoneNumber)->setText("2100");
            ASSERT_TRUE(form->saveForm());
            button = screen.addContactButton();
            busyText = "Adding…";
            idleText = "&Add Contact";
            break;
        }
        case deletion:
            screen.showPhonebookRecord(record);
            detail->deleteButton()->click();
            // Answers the delete question yes without clicking the sheet.
            screen.answerDeleteQuestion(true);
            button = detail->deleteButton();
            busyText = "Deleting…";
            idleText = "&Delete…";
            break;
        }
        // Under way: said on the button, which takes no press; a second try sends nothing.
        EXPECT_EQ(screen.split().requestsInFlight(), 1);
        EXPECT_FALSE(button->isEnabled());
        EXPECT_EQ(button->text(), busyText);
        EXPECT_EQ(button->accessibleName(), busyText);
        const int askedBefore = asked;
        // A second try must be refused while the change is under way: for an add, another save and
        // another form; for an edit or deletion, a save, a delete, a form and a question. None may
        // add a request.
        if (c.kind == add) {
            auto again = QVXPhonebookRecord::create();
            again->setFirstName("Eva");
            again->setPhoneNum("2100");
            EXPECT_FALSE(screen.split().saveContact(again, nullptr));
            screen.split().showEditContact(nullptr);
        } else {
            auto copy = QVXPhonebookRecord::create();
            copy->setFirstName("Copy");
            copy->setPhoneNum("2999");
            EXPECT_FALSE(screen.split().saveContact(copy, record));
            EXPECT_FALSE(screen.split().deleteContact(record));
            screen.split().showEditContact(record);
            screen.split().confirmDeleteContact(record);
        }
        EXPECT_EQ(asked, askedBefore) << "no form or question for a change under way";
        EXPECT_EQ(screen.split().requestsInFlight(), 1);

        ASSERT_TRUE(waitForRequests(screen.split()));
        EXPECT_EQ(server.requests(route).size(), sentBefore + 1);
        // A timeout says so with its own message. An answered case leaves the failure message as
        // it was.
        EXPECT_EQ(screen.lastFailureMessage(), c.timesOut ? timedOut : failureBefore);
        // An answered deletion is checked by the record being gone. Every other case checks that
        // the button is back to its idle text and accepts presses again.
        if (c.kind == deletion && !c.timesOut) {
            EXPECT_FALSE(manager->recordWithId(c.recordId));
        } else {
            EXPECT_TRUE(button->isEnabled());
            EXPECT_EQ(button->text(), idleText);
        }
    }
}

// Quit or sign-out while a contact is being added waits for the server's answer: a taken add lets the exit
// go on, a failed one is told and stops it, so the new contact never goes without a word. Nothing on its way:
// the exit goes on at once.
TEST_F(PhonebookSiteTest, AnExitWaitsForAnAddOnItsWayAndStopsWhenItFailed)
{
    QVKPhonebookViewController screen;
    screen.setSources(sources());
    screen.resize(1100, 700);
    screen.show();
    // The screen is used through its session-end interface, the part a quit or sign-out calls.
    SessionEndWaiting &waiting = screen;
    std::optional<bool> proceeded;
    // With nothing in flight, the answer comes back within the call itself, and it says go on.
    waiting.askToEnd([&](bool proceed) { proceeded = proceed; });
    EXPECT_EQ(proceeded, std::optional<bool>(true)) << "nothing on its way";

    const struct {
        const char *name;
        FakeResponse reply;
        bool proceeds;
        const char *told;
    } cases[] = {
        {"taken", FakeResponse::json(QJsonObject{{"success", true}, {"record", siteRecord(9200, "Eva", "Ek", "2100")}})
                      .withDelay(500),
         true, ""},
        {"the server gone", FakeResponse::dropConnection(), false, "The phonebook server did not add the contact. Nothing was changed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case puts its own reply on the add route before pressing Add.
        server.rest("POST", "post/app/phonebook/", c.reply);
        screen.addContactButton()->click();
        QVKEditContactViewController *form = screen.editForm();
        ASSERT_TRUE(form);
        form->field(QVContactInputField::firstName)->setText("Eva");
        form->field(QVContactInputField::phoneNumber)->setText("2100");
        ASSERT_TRUE(form->saveForm());
        ASSERT_EQ(screen.split().requestsInFlight(), 1);
        const qsizetype recordsBefore = manager->recordCount();
        proceeded.reset();
        waiting.askToEnd([&](bool proceed) { proceeded = proceed; });
        // While the add is in flight, askToEnd does not answer yet. It answers once the server's
        // reply or the failure comes in.
        EXPECT_FALSE(proceeded.has_value()) << "waits for the answer";
        ASSERT_EVENTUALLY(proceeded.has_value(), true, kSiteWaitMs);
        EXPECT_EQ(*proceeded, c.proceeds);
        EXPECT_EQ(screen.lastFailureMessage(), c.told);
        // Only a taken add adds a record. A failed one leaves the count as it was and tells the
        // user why the exit stopped.
        EXPECT_EQ(manager->recordCount(), recordsBefore + (c.proceeds ? 1 : 0));
    }
}

TEST_F(PhonebookSiteTest, AFetchAskedBeforeAnEditMadeHereNeverUndoesIt)
{
    int fetched = 0;
    QObject context;
    NotificationCenter::defaultCenter().addObserver(QVXPhonebookRecordsFetchedNotification, &context,
                                                    [&](const Notification &n) {
                                                        if (n.object.isValid())
                                                            ++fetched; // a fetch's end, not an edit's notice
                                                    });
    // A fetch counts as ended once a new fetch notice has come and the manager has finished
    // merging it.
    const auto fetchEnded = [&](int before) {
        return waitFor("the fetches ended", [&] { return fetched > before && !manager->isMerging(); }, true,
                       kSiteWaitMs);
    };
    // From now on the phonebook the site lists when asked waits until the test lets it go.
    HeldReplies lists;
    // Both list routes answer through a handler that holds each reply until the test releases it
    // by index. lists.count() tells how many list requests have arrived so far.
    const FakePlatformServer::Handler list = lists.holding([site = site](const RecordedRequest &) {
        return FakeResponse::json(QJsonObject{{"success", true}, {"list", site->records()}});
    });
    server.rest("GET", "get/app/phonebook/", list);
    server.rest("GET", "v2/get/app/phonebook/", list);
    manager->fetchRecordsFromServer();
    // A count of 1 shows the fetch's request reached the site and is being held.
    ASSERT_EVENTUALLY(lists.count(), 1, kSiteWaitMs) << "the phonebook was not asked";

    // While it is on its way: Bo renamed, Cy deleted and Dee added, each here.
    QVKPhonebookViewController screen;
    screen.setSources(sources());
    screen.showPhonebookRecord(manager->recordWithId("2"));
    screen.recordDetail()->editButton()->click();
    ASSERT_TRUE(screen.editForm());
    screen.editForm()->field(QVContactInputField::lastName)->setText("Renamed");
    ASSERT_TRUE(screen.editForm()->saveForm());
    ASSERT_TRUE(waitForRequests(screen.split()));
    // The delete goes straight through the split and returns true when it is sent. The test then
    // waits for the server's answer.
    ASSERT_TRUE(screen.split().deleteContact(manager->recordWithId("3")));
    ASSERT_TRUE(waitForRequests(screen.split()));
    screen.addContactButton()->click();
    ASSERT_TRUE(screen.editForm());
    screen.editForm()->field(QVContactInputField::firstName)->setText("Dee");
    screen.editForm()->field(QVContactInputField::lastName)->setText("New");
    screen.editForm()->field(QVContactInputField::phoneNumber)->setText("2004");
    ASSERT_TRUE(screen.editForm()->saveForm());
    ASSERT_TRUE(waitForRequests(screen.split()));
    // The site has taken all three local changes before the held fetch is let go.
    ASSERT_EQ(site->record("2").value("lastname").toString(), "Renamed");
    ASSERT_TRUE(site->record("3").isEmpty());
    ASSERT_TRUE(manager->recordWithId("9001"));

    int before = fetched;
    // Releases the fetch that was asked before the edits. Its merge must not undo the rename, the
    // deletion or the add, in the manager or in the cache.
    lists.release(0);
    ASSERT_TRUE(fetchEnded(before)) << "the phonebook asked before never came";
    ASSERT_TRUE(manager->recordWithId("2"));
    EXPECT_EQ(manager->recordWithId("2")->lastName(), "Renamed") << "the contact renamed here has its old name";
    EXPECT_FALSE(manager->recordWithId("3")) << "the contact deleted here came back";
    EXPECT_TRUE(manager->recordWithId("9001")) << "the contact added here went";
    EXPECT_EQ(cachedLastName("2"), "Renamed");
    EXPECT_EQ(cachedLastName("3"), "<none>");

    // Two fetches: the first answered last. The second, asked after Eve was added elsewhere, lists her.
    manager->fetchRecordsFromServer();
    ASSERT_EVENTUALLY(lists.count(), 2, kSiteWaitMs);
    QJsonArray records = site->records();
    records.append(siteRecord(5, "Eve", "Falk", "2005"));
    site->setRecords(records);
    manager->fetchRecordsFromServer();
    ASSERT_EVENTUALLY(lists.count(), 3, kSiteWaitMs);
    before = fetched;
    // The newer fetch is released first, so Eve is present before the older one arrives.
    lists.release(2);
    ASSERT_TRUE(fetchEnded(before)) << "the newer phonebook never came";
    ASSERT_TRUE(manager->recordWithId("5"));
    before = fetched;
    // The older fetch, answered last, must not remove Eve or undo the rename.
    lists.release(1);
    ASSERT_TRUE(fetchEnded(before)) << "the older phonebook's end was not told";
    EXPECT_TRUE(manager->recordWithId("5")) << "the older phonebook, answered last, was merged over the newer";
    EXPECT_EQ(manager->recordWithId("2")->lastName(), "Renamed");

    // A fetch asked after the edits is the site's word: Bo renamed elsewhere takes that name.
    records = site->records();
    // Renames Bo on the site alone, as an edit made elsewhere.
    for (qsizetype i = 0; i < records.size(); ++i)
        if (records[i].toObject().value("id").toString() == "2")
            records[i] = siteRecord(2, "Bo", "Elsewhere", "2002");
    site->setRecords(records);
    // This fetch was asked after every local edit had been confirmed, so its name for Bo wins.
    manager->fetchRecordsFromServer();
    ASSERT_EVENTUALLY(lists.count(), 4, kSiteWaitMs);
    before = fetched;
    lists.release(3);
    ASSERT_TRUE(fetchEnded(before));
    EXPECT_EQ(manager->recordWithId("2")->lastName(), "Elsewhere")
        << "an edit confirmed by a later fetch still stood over the site's word";
    // Removes the observer before the locals it captures go out of scope.
    NotificationCenter::defaultCenter().removeObserver(&context);
}
