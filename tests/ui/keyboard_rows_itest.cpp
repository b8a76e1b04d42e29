// Where the keyboard starts in the lists the user reads, in their windows under a window manager that gives the
// keyboard (openbox on a display of the test's own): a row chosen and scrolled out of view since is no choice when
// the keyboard comes back (the window active again, Tab), nor is the first row Qt makes current for a list with
// none; the first arrow starts from a row in view and Enter or Delete act on nothing before it. A row a refresh
// removes takes the choice along, and a chat list reload never moves the keyboard's row. The chat list is also
// walked in generated sequences of scrolls, the keyboard leaving and coming back, re-sorting refreshes and
// catch-ups, arrows, Enter and clicks; a walk prints its seed as it starts (TARNEL_FOCUS_WALK_SEED=<seed> replays one).
// Planted back one at a time, each fault mended here fails the walks on their first seed: the keyboard coming back
// to a row out of view, a reload taking the keyboard's row back to the open conversation, a row pushed past the
// loaded rows leaving the choice to the row that took its place.
//
// The cases run in a child of the test on the window manager's display (the offscreen platform gives every window
// shown the keyboard, so a case there would prove nothing about focus): each checks that its window has the
// keyboard before it types, and types through the window as the user's keys arrive.
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVXPersistenceController.h"
#include "directory/ContactOutlineModel.h"
#include "support/ChildProcess.h"
#include "support/TestKit.h"
#include "support/WindowManagerDisplay.h"
#include "ui/calls/CallHistoryWidgets.h"
#include "ui/chat/details/ChatDetailsWidgets.h"
#include "ui/chat/gallery/MediaGalleryWidgets.h"
#include "ui/chat/list/ChatList.h"
#include "ui/chat/list/ChatListWidgets.h"
#include "ui/chat/pickers/ChatPickerWidgets.h"
#include "ui/common/KeyboardRows.h"
#include "ui/maps/MapWidgets.h"
#include "ui/meetme/MeetMeScreens.h"
#include "ui/phonebook/PhonebookWidgets.h"
#include "ui/search/MainSearchWidgets.h"
#include "ui/voicemail/VoicemailScreens.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QRadioButton>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTest>
#include <QTimeZone>
#include <QTreeView>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

using namespace tarnel;
using namespace tarnel::chatstore;

namespace {

// The screens in windows of their own under the window manager: another program's window to give the keyboard
// to, and keys typed into whichever window has it.
class KeysWhereTheUserLooksTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "runs under a window manager only";
        elsewhere = std::make_unique<QWidget>();
        elsewhere->setWindowTitle(QStringLiteral("Another program"));
        elsewhereField = new QLineEdit(elsewhere.get());
        (new QVBoxLayout(elsewhere.get()))->addWidget(elsewhereField);
        elsewhere->resize(300, 80);
        elsewhere->move(900, 40);
    }
    void TearDown() override
    {
        elsewhere.reset();
        test::drainEvents();
    }

    // Shown, and given the keyboard by the window manager.
    static testing::AssertionResult showWithKeyboard(QWidget *window)
    {
        window->show();
        if (!QTest::qWaitForWindowExposed(window, test::kStateWaitMs))
            return testing::AssertionFailure() << "the window never showed";
        window->activateWindow();
        return test::waitFor(
            "the window has the keyboard", [&] { return QGuiApplication::focusWindow() == window->windowHandle(); },
            true);
    }
    // The user goes to another program's window and comes back to `window`: the focus widget there gets the
    // keyboard back from the window manager.
    testing::AssertionResult leaveAndComeBack(QWidget *window)
    {
        elsewhere->show();
        elsewhere->activateWindow();
        if (const auto away = test::waitFor(
                "the other window has the keyboard",
                [&] { return QGuiApplication::focusWindow() == elsewhere->windowHandle() && elsewhereField->hasFocus(); },
                true);
            !away)
            return away;
        window->activateWindow();
        return test::waitFor(
            "the window has the keyboard again", [&] { return QGuiApplication::focusWindow() == window->windowHandle(); },
            true);
    }
    // A key as the user types it: into the window that has the keyboard, which must be `window`.
    static testing::AssertionResult type(QWidget *window, Qt::Key key, Qt::KeyboardModifiers modifiers = {})
    {
        if (QGuiApplication::focusWindow() != window->windowHandle())
            return testing::AssertionFailure() << "the window does not have the keyboard";
        QTest::keyClick(QGuiApplication::focusWindow(), key, modifiers);
        return testing::AssertionSuccess();
    }
    // Tab (or Shift+Tab) until `view` has the keyboard, from whatever has it in its window.
    static testing::AssertionResult tabInto(QAbstractItemView *view, Qt::Key key)
    {
        for (int i = 0; i < 40 && QApplication::focusWidget() != view; ++i)
            if (const auto typed = type(view->window(), key); !typed)
                return typed;
        if (QApplication::focusWidget() != view)
            return testing::AssertionFailure() << "Tab never reached the list";
        return testing::AssertionSuccess();
    }
    // A click on a row, through the window.
    static void click(QAbstractItemView *view, const QModelIndex &index)
    {
        QWidget *top = view->window();
        QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {},
                          view->viewport()->mapTo(top, view->visualRect(index).center()));
    }
    // The rows of the view's model in view (any part of them).
    static std::set<int> rowsInView(const QAbstractItemView *view)
    {
        std::set<int> rows;
        for (int row = 0; row < view->model()->rowCount(); ++row)
            if (rowIsInView(view, view->model()->index(row, 0)))
                rows.insert(row);
        return rows;
    }
    static std::string shown(const std::set<int> &rows)
    {
        std::ostringstream out;
        for (int row : rows)
            out << row << ' ';
        return out.str();
    }

    std::unique_ptr<QWidget> elsewhere;
    QLineEdit *elsewhereField = nullptr;
};

// ---- every list ---------------------------------------------------------------------------------------------

// A list of the program's screens: the screen made for the test, and its list.
struct ListSite {
    const char *name;
    std::function<std::unique_ptr<QWidget>(QAbstractItemView *&list)> make;
};

std::unique_ptr<QWidget> chatListPane(QAbstractItemView *&list, bool search)
{
    auto pane = std::make_unique<QVKChatListViewController>();
    list = search ? pane->searchView() : pane->outlineView();
    if (search)
        pane->searchField()->setText(QStringLiteral("row"));
    return pane;
}

const ListSite kListSites[] = {
    {"chat list", [](QAbstractItemView *&list) { return chatListPane(list, false); }},
    {"chat list search", [](QAbstractItemView *&list) { return chatListPane(list, true); }},
    {"call history",
     [](QAbstractItemView *&list) -> std::unique_ptr<QWidget> {
         auto page = std::make_unique<QVKCallHistoryViewController>();
         list = page->tableView();
         return page;
     }},
    {"voicemail",
     [](QAbstractItemView *&list) -> std::unique_ptr<QWidget> {
         auto tab = std::make_unique<QVKVoicemailViewController>();
         list = tab->tableView();
         return tab;
     }},
    {"phonebook",
     [](QAbstractItemView *&list) -> std::unique_ptr<QWidget> {
         auto pane = std::make_unique<QVKPhonebookContactTableViewController>();
         list = pane->outlineView();
         return pane;
     }},
    {"main search",
     [](QAbstractItemView *&list) -> std::unique_ptr<QWidget> {
         auto results = std::make_unique<QVKMainScreenSearchResultViewController>();
         list = results->outlineView();
         return results;
     }},
    {"chat contact picker",
     [](QAbstractItemView *&list) -> std::unique_ptr<QWidget> {
         auto picker = std::make_unique<QVKIMContactSelectionViewController>();
         list = picker->tableView();
         return picker;
     }},
    {"forward target picker",
     [](QAbstractItemView *&list) -> std::unique_ptr<QWidget> {
         auto picker = std::make_unique<QVKForwardMessageChatListViewController>();
         list = picker->outlineView();
         return picker;
     }},
    {"meet-me rooms",
     [](QAbstractItemView *&list) -> std::unique_ptr<QWidget> {
         auto tab = std::make_unique<QVKConferenceRootViewController>();
         list = tab->roomList();
         return tab;
     }},
    {"meet-me participants",
     [](QAbstractItemView *&list) -> std::unique_ptr<QWidget> {
         auto room = std::make_unique<QVKConferenceControlViewController>(nullptr, QStringLiteral("800"));
         list = room->tableView();
         return room;
     }},
    {"meet-me invite groups",
     [](QAbstractItemView *&list) -> std::unique_ptr<QWidget> {
         // The rows are groups (their first, by the test's rows' index): the tree shows with the group mode.
         auto form = std::make_unique<QVKInviteParticipantViewController>(
             QList<MMRecipientGroup>{MMRecipientGroup(QStringLiteral("g1"), QStringLiteral("Sales"), {})});
         form->findChild<QRadioButton *>(QStringLiteral("groupModeButton"))->click();
         list = form->findChild<QTreeView *>(QStringLiteral("recipientGroupPicker"));
         return form;
     }},
    {"group member list",
     [](QAbstractItemView *&list) -> std::unique_ptr<QWidget> {
         auto details = std::make_unique<QVKChatDetailsViewController>();
         list = details->outlineView();
         return details;
     }},
    {"chat media gallery",
     [](QAbstractItemView *&list) -> std::unique_ptr<QWidget> {
         auto gallery = std::make_unique<QVKMediaGalleryViewController>();
         list = gallery->collectionView();
         // Cells the size of the pictures' it draws.
         static_cast<QListView *>(list)->setGridSize(QSize(120, 96));
         return gallery;
     }},
    {"location search results",
     [](QAbstractItemView *&list) -> std::unique_ptr<QWidget> {
         auto picker = std::make_unique<maps::QVKSendLocationViewController>(maps::MapServices());
         list = picker->tableView();
         return picker;
     }},
};

// The list's own view, widgets and keys, over rows of the test's (what the keyboard does is the view's, whatever
// the rows hold): 200 rows "row 000" … "row 199", drawn plainly.
testing::AssertionResult withRows(QAbstractItemView *list, QStandardItemModel &rows)
{
    if (!list)
        return testing::AssertionFailure() << "no list";
    for (int i = 0; i < 200; ++i)
    {
        auto *row = new QStandardItem(QStringLiteral("row %1").arg(i, 3, 10, QLatin1Char('0')));
        row->setData(0, Qt::UserRole);
        rows.appendRow(row);
    }
    list->setItemDelegate(new QStyledItemDelegate(list));
    list->setModel(&rows);
    return testing::AssertionSuccess();
}

// The screen in a window of the test's, below a field of its own (the keyboard comes to the list from it by Tab),
// given the keyboard; its list over the test's rows, shown (the rooms' list shows once there are rooms).
struct ShownSite {
    std::unique_ptr<QWidget> window;
    QLineEdit *before = nullptr;
    QAbstractItemView *list = nullptr;
};
testing::AssertionResult showSite(const ListSite &site, QStandardItemModel &rows, ShownSite &shown)
{
    shown.window = std::make_unique<QWidget>();
    shown.window->setWindowTitle(QString::fromLatin1(site.name));
    auto *layout = new QVBoxLayout(shown.window.get());
    shown.before = new QLineEdit(shown.window.get());
    layout->addWidget(shown.before);
    std::unique_ptr<QWidget> screen = site.make(shown.list);
    layout->addWidget(screen.release(), 1);
    if (const auto given = withRows(shown.list, rows); !given)
        return given;
    shown.window->resize(700, 560);
    if (const auto keyboard = KeysWhereTheUserLooksTest::showWithKeyboard(shown.window.get()); !keyboard)
        return keyboard;
    shown.list->show();
    return test::waitFor(
        "the list shown, taller than its view",
        [&] { return shown.list->isVisible() && shown.list->verticalScrollBar()->maximum() > 0; }, true);
}

// Per list, as the user meets it: a row chosen with a click, the list scrolled to its end with the wheel so that row
// is out of view, the user in another program's window and back; then Down. And with nothing chosen, the list
// scrolled to its middle, the keyboard coming by Tab; then Up.
TEST_F(KeysWhereTheUserLooksTest, DISABLED_EveryListStartsTheKeysFromWhatIsInViewWhenTheKeyboardComesBack)
{
    for (const ListSite &site : kListSites) {
        SCOPED_TRACE(site.name);
        QStandardItemModel rows;
        ShownSite shownSite;
        ASSERT_TRUE(showSite(site, rows, shownSite));
        QWidget *screen = shownSite.window.get();
        QAbstractItemView *list = shownSite.list;
        QScrollBar *bar = list->verticalScrollBar();

        // Chosen, then out of view.
        bar->setValue(0);
        const std::set<int> top = rowsInView(list);
        ASSERT_TRUE(top.count(2) == 1) << shown(top);
        click(list, rows.index(2, 0));
        ASSERT_EQ(list->currentIndex().row(), 2);
        ASSERT_EQ(QApplication::focusWidget(), list);
        bar->setValue(bar->maximum());
        const std::set<int> end = rowsInView(list);
        ASSERT_EQ(end.count(2), 0u);
        ASSERT_TRUE(leaveAndComeBack(screen));
        ASSERT_EQ(QApplication::focusWidget(), list);
        EXPECT_FALSE(list->currentIndex().isValid())
            << "row " << list->currentIndex().row() << ", out of view, is still the one Enter and Delete act on";
        ASSERT_TRUE(type(screen, Qt::Key_Down));
        EXPECT_EQ(end.count(list->currentIndex().row()), 1u)
            << "Down chose row " << list->currentIndex().row() << "; in view: " << shown(end);
        EXPECT_EQ(bar->value(), bar->maximum()) << "the list left where the user reads";

        // Nothing chosen, the keyboard by Tab.
        list->selectionModel()->clear();
        bar->setValue(bar->maximum() / 2);
        const std::set<int> middle = rowsInView(list);
        ASSERT_FALSE(middle.empty());
        ASSERT_EQ(middle.count(0), 0u);
        QWidget *before = shownSite.before;
        before->setFocus(Qt::OtherFocusReason);
        ASSERT_EVENTUALLY(QApplication::focusWidget() == before, true);
        ASSERT_TRUE(tabInto(list, Qt::Key_Tab));
        EXPECT_FALSE(list->currentIndex().isValid())
            << "row " << list->currentIndex().row() << " was made current out of view; in view: " << shown(middle);
        ASSERT_TRUE(type(screen, Qt::Key_Up));
        EXPECT_EQ(middle.count(list->currentIndex().row()), 1u)
            << "Up chose row " << list->currentIndex().row() << "; in view: " << shown(middle);
        EXPECT_EQ(bar->value(), bar->maximum() / 2) << "the list left where the user reads";
        shownSite.window.reset();
        test::drainEvents();
    }
}

// A row a refresh removes takes the keyboard's choice along where something else than the user removes rows (the
// server's rooms and participants, the phonebook's refresh, the chat list's re-sort): Qt would make the row that took
// its place current, and Enter, Kick or Open would act on it.
TEST_F(KeysWhereTheUserLooksTest, DISABLED_ARowARefreshRemovesTakesTheChoiceAlong)
{
    const char *const sites[] = {"chat list", "phonebook", "meet-me rooms", "meet-me participants"};
    for (const char *name : sites) {
        SCOPED_TRACE(name);
        const ListSite *site = nullptr;
        for (const ListSite &s : kListSites)
            if (QLatin1String(s.name) == QLatin1String(name))
                site = &s;
        ASSERT_TRUE(site);
        QStandardItemModel rows;
        ShownSite shownSite;
        ASSERT_TRUE(showSite(*site, rows, shownSite));
        QAbstractItemView *list = shownSite.list;
        click(list, rows.index(3, 0));
        ASSERT_EQ(list->currentIndex().data().toString(), QStringLiteral("row 003"));
        rows.removeRow(3);
        EXPECT_FALSE(list->currentIndex().isValid())
            << list->currentIndex().data().toString().toStdString() << " took the place of the row chosen";
        ASSERT_TRUE(type(shownSite.window.get(), Qt::Key_Down));
        EXPECT_EQ(list->currentIndex().data().toString(), QStringLiteral("row 000")) << "Down starts from the top in view";
        shownSite.window.reset();
        test::drainEvents();
    }
}

// Down in a search field goes into its results: a result chosen before and scrolled out of view since is no choice,
// the first result in view is (the chat list's search, as every field that uses the shared way down does).
TEST_F(KeysWhereTheUserLooksTest, DISABLED_DownFromTheSearchFieldEntersTheResultsWhereTheUserLooks)
{
    QStandardItemModel rows;
    ShownSite shownSite;
    ASSERT_TRUE(showSite(kListSites[1], rows, shownSite));
    QWidget *window = shownSite.window.get();
    QAbstractItemView *list = shownSite.list;
    QLineEdit *field = window->findChild<QVKChatListViewController *>()->searchField();
    click(list, rows.index(2, 0));
    ASSERT_EQ(list->currentIndex().row(), 2);
    QScrollBar *bar = list->verticalScrollBar();
    bar->setValue(bar->maximum());
    const std::set<int> end = rowsInView(list);
    ASSERT_EQ(end.count(2), 0u);
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, field->mapTo(window, field->rect().center()));
    ASSERT_EVENTUALLY(QApplication::focusWidget() == field, true);
    ASSERT_TRUE(type(window, Qt::Key_Down));
    ASSERT_EQ(QApplication::focusWidget(), list);
    EXPECT_EQ(end.count(list->currentIndex().row()), 1u)
        << "Down chose row " << list->currentIndex().row() << "; in view: " << shown(end);
    EXPECT_LE(list->currentIndex().row(), *end.begin() + 1) << "the first result in view";
    EXPECT_EQ(bar->value(), bar->maximum()) << "the list left where the user reads";
}

// The contact lists' own model, with its people handed over as a list does: names by key.
class PeopleOutline : public ContactOutlineModel
{
public:
    PeopleOutline() { setShowsResults(true); }
    void show(QList<ContactOutlineEntry> people) { replaceResults(std::move(people)); }

protected:
    QVariant personData(Key key, int role) const override
    {
        return role == Qt::DisplayRole ? QVariant(QStringLiteral("person %1").arg(key)) : QVariant();
    }
};

// A person's numbers change under the keyboard (a refresh of the phonebook): the number row the user chose in the
// picker never turns into another number in place, for Enter to pick one the user never chose.
TEST_F(KeysWhereTheUserLooksTest, DISABLED_ANumberRowARefreshChangesIsNoLongerChosen)
{
    QWidget window;
    auto *pane = new QVKPhonebookContactTableViewController(&window);
    (new QVBoxLayout(&window))->addWidget(pane);
    PeopleOutline people;
    people.setShouldExpandPhoneNumber(true);
    const auto ada = [](const QString &first) {
        return ContactOutlineEntry{1, 1, {{QStringLiteral("work"), first}, {QStringLiteral("mobile"), QStringLiteral("200")}}};
    };
    people.show({ada(QStringLiteral("100"))});
    pane->setModel(&people);
    pane->setPickerMode(true);
    window.resize(500, 400);
    ASSERT_TRUE(showWithKeyboard(&window));
    QTreeView *list = pane->outlineView();
    const QModelIndex person = people.index(0, 0);
    ASSERT_EVENTUALLY(list->isExpanded(person) && list->visualRect(people.index(0, 0, person)).isValid(), true);
    std::vector<QString> picked;
    QObject::connect(pane, &QVKPhonebookContactTableViewController::rowActivated, pane,
                     [&](const QModelIndex &index) { picked.push_back(index.data(ContactOutlineModel::NumberRole).toString()); });
    click(list, people.index(0, 0, person));
    ASSERT_EQ(list->currentIndex().data(ContactOutlineModel::NumberRole).toString(), QStringLiteral("100"));

    people.show({ada(QStringLiteral("300"))});
    EXPECT_NE(list->currentIndex().data(ContactOutlineModel::NumberRole).toString(), QStringLiteral("300"))
        << "the chosen row turned into the new number";
    ASSERT_TRUE(type(&window, Qt::Key_Return));
    EXPECT_TRUE(std::find(picked.begin(), picked.end(), QStringLiteral("300")) == picked.end())
        << "Enter picked 300, which the user never chose";
}

// ---- the chat list over the store --------------------------------------------------------------------------

// The chat tab over a real store: 200 conversations "p000" … "p199", each with a message, p199 the newest (the list
// loads 40 at first, and 40 more each time it is scrolled to its end).
constexpr int kChats = 200;
class ChatListKeysTest : public KeysWhereTheUserLooksTest
{
public:
    void SetUp() override
    {
        KeysWhereTheUserLooksTest::SetUp();
        if (HasFatalFailure())
            return;
        // A store of its own: the cases of a run share their home.
        static int stores = 0;
        database = std::make_shared<QVChatDatabaseManager>(QStringLiteral("rows%1.example.com").arg(++stores),
                                                           QStringLiteral("1001"));
        ASSERT_TRUE(database->localContact());
        for (int i = 0; i < kChats; ++i) {
            auto who = main().insert<QVContact>();
            const QString id = QStringLiteral("p%1").arg(i, 3, 10, QLatin1Char('0'));
            who->setUserId(id);
            who->setTargetUserIdToSendMsg(id);
            who->setNickname(id);
            auto chat = main().insert<QVConversation>();
            chat->setLocalContact(database->localContact().get());
            chat->setRemoteContact(who.get());
            chats.push_back(chat);
            say(i);
        }
        ASSERT_TRUE(main().save());
        root = std::make_unique<QVKChatRootViewController>();
        ChatList::Sources sources;
        sources.databaseManager = database;
        sources.avatar = [](const QVConversation &, std::function<void(const QImage &)>) { return QImage(); };
        root->setSources(sources, {});
        root->resize(900, 600);
        ASSERT_TRUE(showWithKeyboard(root.get()));
        chatList().reloadConversations();
        ASSERT_EVENTUALLY(view()->model() && view()->model()->rowCount() > 0 && view()->verticalScrollBar()->maximum() > 0,
                          true);
        connect();
    }
    void TearDown() override
    {
        root.reset();
        chats.clear();
        database.reset();
        KeysWhereTheUserLooksTest::TearDown();
    }
    void connect()
    {
        QObject::connect(&chatList(), &ChatList::conversationActivated, root.get(),
                         [this](const QVConversationPtr &c, const QVMessagePtr &) { opened.push_back(nameOf(c)); });
    }

    Context &main() { return *database->persistenceController()->mainContext(); }
    ChatList &chatList() const { return root->chatSplitVC()->chatListVC()->chatList(); }
    QListView *view() const { return root->chatSplitVC()->chatListVC()->outlineView(); }
    static QString nameOf(const QVConversationPtr &c) { return c ? c->remoteContact()->userId() : QString(); }
    // A new message in the i-th conversation, newer than every other: its row goes to the top.
    void say(int i)
    {
        auto m = main().insert<QVMessage>();
        m->setUid(QStringLiteral("m%1").arg(++said));
        m->setText(QStringLiteral("news %1").arg(said));
        m->setTime(QDateTime::fromSecsSinceEpoch(1700000000 + said, QTimeZone::utc()));
        m->setIsIncoming(true);
        m->setIsRead(true);
        m->setInConversation(chats[size_t(i)].get());
        chats[size_t(i)]->setLastMessage(m.get());
    }
    // The refresh the store's change and the list's reload make.
    testing::AssertionResult refreshWith(std::initializer_list<int> news)
    {
        for (int i : news)
            say(i);
        if (!main().save())
            return testing::AssertionFailure() << "the store did not save";
        test::drainEvents();
        chatList().reloadConversations();
        test::drainEvents();
        return testing::AssertionSuccess();
    }
    QString rowName(const QModelIndex &index) const { return index.isValid() ? index.data().toString() : QString(); }
    QModelIndex rowOf(const QString &name) const
    {
        for (int row = 0; row < view()->model()->rowCount(); ++row)
            if (view()->model()->index(row, 0).data().toString() == name)
                return view()->model()->index(row, 0);
        return {};
    }
    std::set<QString> namesInView() const
    {
        std::set<QString> names;
        for (int row : rowsInView(view()))
            names.insert(view()->model()->index(row, 0).data().toString());
        return names;
    }

    std::shared_ptr<QVChatDatabaseManager> database;
    std::vector<QVConversationPtr> chats;
    std::unique_ptr<QVKChatRootViewController> root;
    std::vector<QString> opened;
    int said = 0;
};

// The user moves down the list with the keyboard from the open conversation; a message re-sorts the list and the
// list reloads: the keyboard's row stays the conversation the user moved to, and Enter opens it.
TEST_F(ChatListKeysTest, DISABLED_AReloadLeavesTheKeyboardOnTheRowTheUserMovedTo)
{
    click(view(), rowOf(QStringLiteral("p199")));
    ASSERT_EVENTUALLY(opened.size() == 1 && root->shownConversation() != nullptr, true);
    ASSERT_EQ(opened.back(), QStringLiteral("p199"));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(type(root.get(), Qt::Key_Down));
    ASSERT_EQ(rowName(view()->currentIndex()), QStringLiteral("p196"));
    ASSERT_TRUE(refreshWith({20}));
    ASSERT_EQ(rowName(view()->model()->index(0, 0)), QStringLiteral("p020"));
    EXPECT_EQ(rowName(view()->currentIndex()), QStringLiteral("p196")) << "the reload moved the keyboard's row";
    ASSERT_TRUE(type(root.get(), Qt::Key_Return));
    ASSERT_EVENTUALLY(opened.size() == 2, true);
    EXPECT_EQ(opened.back(), QStringLiteral("p196"));
}

// The row the keyboard chose is pushed past the loaded rows by newer conversations (a catch-up) while the user reads
// the top of the list: Enter opens nothing (Qt made the conversation that took its place current, out of view), and
// Down starts from what is in view.
TEST_F(ChatListKeysTest, DISABLED_ARowPushedOutOfTheLoadedRowsIsNoChoice)
{
    click(view(), rowOf(QStringLiteral("p199")));
    ASSERT_EVENTUALLY(opened.size() == 1, true);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(type(root.get(), Qt::Key_Down));
    const QString chosen = QStringLiteral("p179");
    ASSERT_EQ(rowName(view()->currentIndex()), chosen);
    view()->verticalScrollBar()->setValue(0);
    test::drainEvents();
    ASSERT_TRUE(view()->model()->canFetchMore({}));
    // As many newer conversations as push it past the end, from those not loaded (the oldest).
    const int pushes = view()->model()->rowCount() - rowOf(chosen).row() + 1;
    ASSERT_LT(pushes, 60);
    for (int i = 0; i < pushes; ++i)
        say(i);
    ASSERT_TRUE(refreshWith({}));
    ASSERT_FALSE(rowOf(chosen).isValid()) << chosen.toStdString() << " is still loaded";
    ASSERT_EQ(QApplication::focusWidget(), view());
    EXPECT_FALSE(view()->currentIndex().isValid())
        << rowName(view()->currentIndex()).toStdString() << " took the keyboard's row";
    ASSERT_TRUE(type(root.get(), Qt::Key_Return));
    test::drainEvents();
    EXPECT_EQ(opened.size(), 1u) << "Enter opened " << opened.back().toStdString();
    ASSERT_TRUE(type(root.get(), Qt::Key_Down));
    EXPECT_EQ(rowName(view()->currentIndex()), QStringLiteral("p%1").arg(pushes - 1, 3, 10, QLatin1Char('0')))
        << "Down starts from the top in view";
}

// The walk: generated sequences of the user's acts on the chat list. After every step, while the list has the
// keyboard its row is the one the user last chose or none; when the keyboard comes back its row is none or one in
// view; and the first key after that acts on a row in view (an arrow moves from one, or chooses one) or on the
// conversation the user last chose, never on an unseen row at a stale place.
const unsigned kWalkSeeds[] = {1u, 2u, 3u, 2718281828u, 3141592653u};
constexpr int kWalkSteps = 80;

class ChatListWalk
{
public:
    enum class Act { scroll, leaveWindow, tabAway, refresh, catchUp, up, down, enter, click };

    ChatListWalk(ChatListKeysTest &test, unsigned seed) : t(test), random(seed) {}

    // False (with the trail) at the first broken invariant.
    testing::AssertionResult run(int steps)
    {
        QListView *list = t.view();
        click(list->model()->index(0, 0));
        for (int step = 0; step < steps; ++step) {
            const Act act = next();
            if (testing::AssertionResult done = perform(act); !done)
                return done << "\n  at step " << step << "\n" << trail.str();
        }
        return testing::AssertionSuccess();
    }
    // What the walk did: its acts, and how many first keys after the keyboard came back it checked.
    std::string summary() const
    {
        std::ostringstream out;
        for (const auto &[act, count] : done)
            out << nameOf(act) << " " << count << ", ";
        out << "first keys checked " << firstKeys;
        return out.str();
    }

private:
    Act next()
    {
        const bool listHasKeys = QApplication::focusWidget() == t.view();
        std::vector<Act> acts = {Act::scroll, Act::refresh, Act::refresh, Act::catchUp, Act::click};
        if (listHasKeys)
            acts.insert(acts.end(), {Act::leaveWindow, Act::tabAway, Act::up, Act::down, Act::up, Act::down, Act::enter});
        return acts[std::uniform_int_distribution<size_t>(0, acts.size() - 1)(random)];
    }
    static const char *nameOf(Act act)
    {
        switch (act) {
        case Act::scroll: return "scroll";
        case Act::leaveWindow: return "another window and back";
        case Act::tabAway: return "Shift+Tab away and Tab back";
        case Act::refresh: return "a message re-sorts the list";
        case Act::catchUp: return "a catch-up re-sorts the list";
        case Act::up: return "Up";
        case Act::down: return "Down";
        case Act::enter: return "Enter";
        case Act::click: return "click";
        }
        return "?";
    }
    QString current() const { return t.rowName(t.view()->currentIndex()); }

    void click(const QModelIndex &index)
    {
        KeysWhereTheUserLooksTest::click(t.view(), index);
        chosen = t.rowName(index);
        firstKeyAfterReturn = false;
    }

    testing::AssertionResult perform(Act act)
    {
        QListView *list = t.view();
        QScrollBar *bar = list->verticalScrollBar();
        trail << "  " << nameOf(act);
        ++done[act];
        if (firstKeyAfterReturn && (act == Act::up || act == Act::down || act == Act::enter))
            ++firstKeys;
        switch (act) {
        case Act::scroll:
            bar->setValue(std::uniform_int_distribution<int>(0, bar->maximum())(random));
            test::drainEvents();
            break;
        case Act::leaveWindow:
        case Act::tabAway: {
            if (act == Act::leaveWindow) {
                if (const auto back = t.leaveAndComeBack(t.root.get()); !back)
                    return back;
            } else {
                if (const auto away = t.type(t.root.get(), Qt::Key_Backtab); !away)
                    return away;
                if (QApplication::focusWidget() == list)
                    return testing::AssertionFailure() << "Shift+Tab left the keyboard in the list";
                if (const auto in = t.type(t.root.get(), Qt::Key_Tab); !in)
                    return in;
            }
            if (QApplication::focusWidget() != list)
                return testing::AssertionFailure() << "the keyboard did not come back to the list";
            firstKeyAfterReturn = true;
            const QModelIndex now = list->currentIndex();
            if (now.isValid() && !rowIsInView(list, now))
                return testing::AssertionFailure()
                    << "the keyboard came back to " << t.rowName(now).toStdString() << ", out of view";
            break;
        }
        case Act::refresh: {
            const int who = std::uniform_int_distribution<int>(0, kChats - 1)(random);
            trail << " (p" << QString::number(who).rightJustified(3, u'0').toStdString() << ")";
            if (const auto refreshed = t.refreshWith({who}); !refreshed)
                return refreshed;
            break;
        }
        case Act::catchUp: {
            // Messages for as many conversations as the list loads, the oldest first: the rows loaded before are
            // pushed down, those at the end out of the loaded rows.
            const int count = t.view()->model()->rowCount();
            std::vector<int> news;
            for (int i = 0; i < count && i < kChats; ++i)
                news.push_back(std::uniform_int_distribution<int>(0, kChats - 1)(random));
            trail << " (" << news.size() << " conversations)";
            for (int who : news)
                t.say(who);
            if (const auto refreshed = t.refreshWith({}); !refreshed)
                return refreshed;
            break;
        }
        case Act::up:
        case Act::down: {
            const QString before = current();
            const std::set<QString> inView = t.namesInView();
            const bool beforeInView = !before.isEmpty() && inView.count(before);
            if (const auto typed = t.type(t.root.get(), act == Act::up ? Qt::Key_Up : Qt::Key_Down); !typed)
                return typed;
            const QString after = current();
            trail << " (" << before.toStdString() << " -> " << after.toStdString() << ")";
            if (firstKeyAfterReturn && !before.isEmpty() && !beforeInView && before != chosen)
                return testing::AssertionFailure()
                    << "the first arrow after the keyboard came back moved from " << before.toStdString()
                    << ", out of view, which the user never chose";
            if (firstKeyAfterReturn && before.isEmpty() && !after.isEmpty() && !inView.count(after))
                return testing::AssertionFailure()
                    << "the first arrow after the keyboard came back chose " << after.toStdString() << ", out of view";
            if (!after.isEmpty())
                chosen = after;
            firstKeyAfterReturn = false;
            break;
        }
        case Act::enter: {
            const QString before = current();
            const std::set<QString> inView = t.namesInView();
            const size_t openedBefore = t.opened.size();
            if (const auto typed = t.type(t.root.get(), Qt::Key_Return); !typed)
                return typed;
            test::drainEvents();
            const QString opened = t.opened.size() > openedBefore ? t.opened.back() : QString();
            trail << " (" << (opened.isEmpty() ? std::string("nothing") : opened.toStdString()) << ")";
            if (!opened.isEmpty() && opened != chosen && !(firstKeyAfterReturn && inView.count(opened)))
                return testing::AssertionFailure()
                    << "Enter opened " << opened.toStdString() << "; the user last chose " << chosen.toStdString()
                    << (inView.count(opened) ? "" : ", and it was out of view");
            if (!opened.isEmpty() && opened != before)
                return testing::AssertionFailure() << "Enter opened " << opened.toStdString() << ", not the row "
                                                   << before.toStdString() << " it was on";
            firstKeyAfterReturn = false;
            break;
        }
        case Act::click: {
            const std::set<int> rows = rowsInViewWhole(list);
            if (rows.empty())
                break;
            auto at = rows.begin();
            std::advance(at, std::uniform_int_distribution<size_t>(0, rows.size() - 1)(random));
            trail << " (" << t.rowName(list->model()->index(*at, 0)).toStdString() << ")";
            click(list->model()->index(*at, 0));
            test::drainEvents();
            break;
        }
        }
        trail << "\n";
        // While the list has the keyboard, its row is the user's choice or none.
        if (QApplication::focusWidget() == list && !current().isEmpty() && current() != chosen)
            return testing::AssertionFailure() << "the keyboard's row is " << current().toStdString()
                                               << "; the user last chose " << chosen.toStdString();
        return testing::AssertionSuccess();
    }
    // Rows wholly in view (a click lands on them).
    static std::set<int> rowsInViewWhole(const QAbstractItemView *view)
    {
        std::set<int> rows;
        for (int row = 0; row < view->model()->rowCount(); ++row)
            if (view->viewport()->rect().contains(view->visualRect(view->model()->index(row, 0))))
                rows.insert(row);
        return rows;
    }

    ChatListKeysTest &t;
    std::mt19937 random;
    QString chosen;
    bool firstKeyAfterReturn = false;
    std::ostringstream trail;
    std::map<Act, int> done;
    int firstKeys = 0;
};

TEST_F(ChatListKeysTest, DISABLED_WalksOfScrollsFocusRefreshesAndKeysKeepTheKeysOnRowsTheUserSees)
{
    std::vector<unsigned> seeds(std::begin(kWalkSeeds), std::end(kWalkSeeds));
    if (qEnvironmentVariableIsSet("TARNEL_FOCUS_WALK_SEED"))
        seeds = {unsigned(qEnvironmentVariable("TARNEL_FOCUS_WALK_SEED").toULong())};
    for (const unsigned seed : seeds) {
        std::cout << "focus walk seed " << seed << " (replay: TARNEL_FOCUS_WALK_SEED=" << seed << ")" << std::endl;
        ChatListWalk walk(*this, seed);
        EXPECT_TRUE(walk.run(kWalkSteps)) << "seed " << seed;
        std::cout << "  " << walk.summary() << std::endl;
        if (HasFailure())
            return;
        // The next walk starts over: the list back at its top with the keyboard.
        view()->verticalScrollBar()->setValue(0);
        test::drainEvents();
    }
}

// ---- under the window manager ------------------------------------------------------------------------------

const tarnel::test::ChildEntry kKeysUnderOpenbox("keys-where-the-user-looks-under-openbox", [] {
    static char program[] = "keys-where-the-user-looks";
    static char filter[] = "--gtest_filter=KeysWhereTheUserLooksTest.*:ChatListKeysTest.*:"
                           "ChatRoomWindowTest.ARowTheFocusReachedByTab*:ChatRoomWindowTest.AMessageChosenThatWentOutOfView*:"
                           "ChatRoomWindowTest.PageKeys*";
    static char disabled[] = "--gtest_also_run_disabled_tests";
    char *argv[] = {program, filter, disabled, nullptr};
    int argc = 3;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
});

} // namespace

TEST(KeysWhereTheUserLooksUnderOpenboxTest, EveryListKeepsTheKeysOnRowsTheUserSeesUnderAWindowManager)
{
    TARNEL_REQUIRE_PEER(test::WindowManagerDisplay::isAvailable(), "openbox (with Xvfb)");
    test::WindowManagerDisplay display;
    QString why;
    ASSERT_TRUE(display.start({QSize(1600, 1000), 2, test::WindowManagerDisplay::Manager::openbox}, &why))
        << why.toStdString();
    const std::unique_ptr<QProcess> child =
        test::startChild(QStringLiteral("keys-where-the-user-looks-under-openbox"), {}, display.environment());
    ASSERT_TRUE(child->waitForStarted(test::kStateWaitMs));
    // A bound on a hang, not a guess at the length.
    ASSERT_TRUE(child->waitForFinished(600000));
    const QByteArray out = child->readAllStandardOutput();
    const QByteArray err = child->readAllStandardError();
    for (const QByteArray &line : out.split('\n'))
        if (line.contains("focus walk seed") || line.contains("first keys checked"))
            std::cout << line.toStdString() << '\n';
    EXPECT_TRUE(out.contains("[  PASSED  ] 10 tests.") && !out.contains("[  FAILED  ]") && !out.contains("[  SKIPPED ]"))
        << out.right(60000).toStdString() << err.right(4000).toStdString();
    EXPECT_EQ(child->exitCode(), 0);
}
