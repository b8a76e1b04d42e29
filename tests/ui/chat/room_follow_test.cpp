// The chat tab as the user moves between conversations: a sheet opened over the room for one conversation
// (details, media) never stays over the next one, and what it does acts on the conversation it was opened
// for; clearing the open group brings the empty pane back with no row selected; a rename reaches the open
// room's title.
#include "account/QVXUserProfile.h"
#include "chat/QVChatManager.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVXPersistenceController.h"
#include "directory/QVXPhonebookManager.h"
#include "support/TestKit.h"
#include "ui/chat/common/ChatSheets.h"
#include "ui/chat/common/ChatText.h"
#include "ui/chat/details/ChatDetailsWidgets.h"
#include "ui/chat/list/ChatListWidgets.h"
#include "ui/chat/room/ChatRoomWidgets.h"
#include "ui/chat/room/RoomBubbleActions.h"
#include "ui/chat/bubbles/BubbleText.h"
#include "ui/chat/composer/ComposerViews.h"
#include "ui/chat/gallery/FileDialogs.h"
#include "ui/chat/pickers/ChatPickerWidgets.h"
#include "ui/common/PlainText.h"
#include "ui/maps/MapServices.h"
#include "ui/maps/MapWidgets.h"

#include <QAction>
#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QItemSelectionModel>
#include <QLayout>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QScrollBar>
#include <QTextDocument>
#include <QSplitter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimeZone>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chatstore;
using namespace tarnel::test;

namespace {

class ChatRoomFollowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto profile = std::make_shared<QVXUserProfile>();
        profile->setServer("follow.example.com");
        profile->setExtension("1001");
        phonebook = std::make_unique<QVXPhonebookManager>(profile);
        database =
            std::make_shared<QVChatDatabaseManager>(QStringLiteral("follow.example.com"), QStringLiteral("1001"));
        ASSERT_TRUE(database->localContact());
        Context &main = this->main();
        // A group the user is in ("Demo team", newest) and a one-to-one conversation with Milo.
        group = main.insert<QVGroupConversation>();
        group->setLocalContact(database->localContact().get());
        group->setGroupId(QStringLiteral("demo-team"));
        group->setRoomName(QStringLiteral("Demo team"));
        group->addParticipant(database->localContact().get());
        auto milo = QVContact::contactWithUserId(QStringLiteral("2002"), QString(), &main, true);
        milo->setNickname(QStringLiteral("Milo Brandt"));
        person = QVConversation::conversationWith(database->localContact().get(), milo.get(), &main, true);
        int seconds = 0;
        for (const QVConversationPtr &c : {QVConversationPtr(person), QVConversationPtr(group)}) {
            auto m = main.insert<QVMessage>();
            m->setUid(QStringLiteral("m%1").arg(seconds));
            m->setText(QStringLiteral("hello"));
            m->setTime(QDateTime::fromSecsSinceEpoch(1700000000 + 10 * ++seconds, QTimeZone::utc()));
            m->setIsIncoming(true);
            m->setIsRead(true);
            m->setSenderContact(milo.get());
            m->setInConversation(c.get());
            c->setLastMessage(m.get());
        }
        ASSERT_TRUE(main.save());

        root = std::make_unique<QVKChatRootViewController>();
        ChatList::Sources list;
        list.databaseManager = database;
        list.avatar = [](const QVConversation &, std::function<void(const QImage &)>) { return QImage(); };
        ChatRootState::Sources state;
        const std::weak_ptr<QVChatDatabaseManager> weak = database;
        state.hasConversations = [weak]() -> std::optional<bool> { return !weak.lock()->allConversations().empty(); };
        root->setSources(list, state, {nullptr, phonebook.get()});
        services.databaseManager = database;
        services.phonebookManager = phonebook.get();
        room()->receiveServices(services);
        root->resize(1024, 700);
        root->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(root.get(), tarnel::test::kStateWaitMs));
        root->chatSplitVC()->chatListVC()->chatList().reloadConversations();
    }
    void TearDown() override
    {
        root.reset();
        group.reset();
        person.reset();
        database.reset();
        phonebook.reset();
        drainEvents();
    }
    Context &main() { return *database->persistenceController()->mainContext(); }
    QVKChatRoomViewController *room() const { return root->chatSplitVC()->chatRoomVC(); }
    QListView *listView() const { return root->chatSplitVC()->chatListVC()->outlineView(); }
    // Clicks the list's row of a conversation, as the user opens it.
    void click(const QVConversationPtr &conversation)
    {
        ChatList &list = root->chatSplitVC()->chatListVC()->chatList();
        for (int row = 0; row < list.conversations()->rowCount(); ++row)
            if (list.conversations()->conversationAt(row)->objectID() == conversation->objectID()) {
                const QRect at = listView()->visualRect(listView()->model()->index(row, 0));
                QTest::mouseClick(listView()->viewport(), Qt::LeftButton, {}, at.center());
                return;
            }
        ADD_FAILURE() << "no row for the conversation";
    }

    std::unique_ptr<QVXPhonebookManager> phonebook;
    std::shared_ptr<QVChatDatabaseManager> database;
    SessionServices services;
    QVGroupConversationPtr group;
    QVConversationPtr person;
    std::unique_ptr<QVKChatRootViewController> root;
};

} // namespace

TEST_F(ChatRoomFollowTest, TheDetailsAndTheGalleryCloseWhenAnotherConversationIsOpened)
{
    click(group);
    ASSERT_TRUE(root->shownConversation());
    ASSERT_EQ(root->shownConversation()->objectID(), group->objectID());
    room()->presentDetails();
    QPointer<QWidget> details = room()->presentedSheet();
    ASSERT_TRUE(qobject_cast<QVKChatDetailsViewController *>(details));

    click(person);
    ASSERT_EQ(root->shownConversation()->objectID(), person->objectID());
    ASSERT_EVENTUALLY(details.isNull(), true);
    EXPECT_EQ(room()->presentedSheet(), nullptr);
    // The room is usable again: its list takes input.
    EXPECT_TRUE(room()->messageOutlineView()->isEnabled());
    EXPECT_EQ(room()->conversationDisplayNameLabel()->text(), "Milo Brandt");

    // The gallery likewise.
    RoomBubbleActions::of(*room()).presentGallery();
    QPointer<QWidget> gallery = RoomBubbleActions::of(*room()).gallery();
    ASSERT_TRUE(gallery);
    click(group);
    ASSERT_EVENTUALLY(gallery.isNull(), true);
    EXPECT_TRUE(room()->messageOutlineView()->isEnabled());
    // Nothing was cleared on the way.
    EXPECT_FALSE(group->isDeleted());
    EXPECT_FALSE(person->isDeleted());
    EXPECT_EQ(root->shownConversation()->objectID(), group->objectID());
}

TEST_F(ChatRoomFollowTest, ReopeningTheSameConversationKeepsItsSheet)
{
    click(group);
    room()->presentDetails();
    QPointer<QWidget> details = room()->presentedSheet();
    ASSERT_TRUE(details);
    // Loaded again (a reply's jump, leaving the group): the sheet is still about what the room shows.
    room()->loadConversation(group);
    tarnel::test::nothingHappensFor(300, "The sheet is not closed meanwhile",
                                    [&] { return !details.isNull() && room()->presentedSheet() == details.data(); });
    EXPECT_FALSE(details.isNull());
    EXPECT_EQ(room()->presentedSheet(), details.data());
}

TEST_F(ChatRoomFollowTest, ClearingTheOpenGroupShowsTheEmptyPaneWithNoRowSelected)
{
    click(group);
    room()->presentDetails();
    auto *details = qobject_cast<QVKChatDetailsViewController *>(room()->presentedSheet());
    ASSERT_TRUE(details);
    details->details().clearConversation();
    ASSERT_EVENTUALLY(room()->presentedSheet() == nullptr, true);
    EXPECT_EQ(root->chatSplitVC()->roomPane(), root->chatSplitVC()->emptyRoomVC());
    EXPECT_EQ(room()->room().conversation(), nullptr);
    tarnel::test::nothingHappensFor(400, "The row that took the group's place is not marked as open",
                                    [&] { return listView()->selectionModel()->selectedRows().isEmpty(); });
    EXPECT_TRUE(listView()->selectionModel()->selectedRows().isEmpty());
    // A click on Milo opens him as usual.
    click(person);
    EXPECT_EQ(root->chatSplitVC()->roomPane(), room());
    EXPECT_EQ(root->shownConversation()->objectID(), person->objectID());
}

TEST_F(ChatRoomFollowTest, ARenameReachesTheOpenRoomsTitle)
{
    click(group);
    EXPECT_EQ(room()->conversationDisplayNameLabel()->text(), "Demo team");
    group->setRoomName(QStringLiteral("Launch crew"));
    ASSERT_TRUE(main().save());
    ASSERT_EVENTUALLY(room()->conversationDisplayNameLabel()->text(), QString("Launch crew"));
    EXPECT_TRUE(room()->conversationDisplayNameLabel()->accessibleName().contains("Launch crew"));
}

TEST_F(ChatRoomFollowTest, FocusReturnsToTheComposerWhenASheetCloses)
{
    root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root.get(), tarnel::test::kStateWaitMs));
    click(person);
    QPlainTextEdit *composer = room()->messageTextView();
    composer->setFocus();
    ASSERT_EVENTUALLY(composer->hasFocus(), true);
    QTest::keyClicks(composer, "see you");

    struct Sheet {
        const char *name;
        std::function<void()> open;
    };
    const std::vector<Sheet> sheets = {
        {"details", [this] { room()->presentDetails(); }},
        {"gallery", [this] { RoomBubbleActions::of(*room()).presentGallery(); }},
    };
    for (const Sheet &sheet : sheets) {
        SCOPED_TRACE(sheet.name);
        sheet.open();
        QWidget *shown = room()->presentedSheet() ? room()->presentedSheet()
                                                  : static_cast<QWidget *>(RoomBubbleActions::of(*room()).gallery());
        ASSERT_TRUE(shown);
        // While it shows, focus is in the sheet, never on a control outside the room.
        ASSERT_TRUE(QApplication::focusWidget());
        EXPECT_TRUE(shown->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == shown);
        QPointer<QWidget> gone = shown;
        ASSERT_TRUE(QMetaObject::invokeMethod(gone, "closeRequested"));
        ASSERT_EVENTUALLY(gone.isNull(), true);
        EXPECT_EQ(QApplication::focusWidget(), composer);
        QTest::keyClicks(QApplication::focusWidget(), " soon");
    }
    EXPECT_EQ(composer->toPlainText(), "see you soon soon");
}

// The list's own search field from the keyboard: Down goes into the results, Return opens the chosen one, and
// Return in the field opens the first result when none was chosen.
TEST_F(ChatRoomFollowTest, DownInTheSearchFieldEntersTheResultsAndReturnOpensTheChosenOne)
{
    root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root.get(), tarnel::test::kStateWaitMs));
    QVKChatListViewController *list = root->chatSplitVC()->chatListVC();
    QLineEdit *field = list->searchField();
    QListView *results = list->searchView();

    field->setFocus();
    QTest::keyClicks(field, "Milo");
    ASSERT_TRUE(list->chatList().isSearching());
    ASSERT_EVENTUALLY(list->chatList().isSearchingMessages(), false);
    QTest::keyClick(field, Qt::Key_Down);
    EXPECT_TRUE(results->hasFocus()) << "Down enters the results";
    ASSERT_TRUE(results->currentIndex().isValid());
    EXPECT_EQ(results->currentIndex().row(), 1) << "the first result, under its section's title";
    EXPECT_EQ(root->shownConversation(), nullptr) << "chosen, not opened yet";
    QTest::keyClick(results, Qt::Key_Return);
    ASSERT_TRUE(root->shownConversation());
    EXPECT_EQ(root->shownConversation()->objectID(), person->objectID());

    field->setFocus();
    field->clear();
    QTest::keyClicks(field, "Demo");
    ASSERT_EVENTUALLY(list->chatList().isSearchingMessages(), false);
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(root->shownConversation());
    EXPECT_EQ(root->shownConversation()->objectID(), group->objectID()) << "Return in the field";
}

// A search hit in the conversation whose details sheet is open is not shown under the sheet: the sheet closes
// and the hit is the current message, with the room usable.
TEST_F(ChatRoomFollowTest, AHitInTheConversationUnderItsDetailsClosesTheSheetAndShowsTheHit)
{
    click(group);
    room()->presentDetails();
    QPointer<QWidget> details = room()->presentedSheet();
    ASSERT_TRUE(details);
    QVMessagePtr hit;
    for (const auto &m : main().fetchAs<QVMessage>(QVMessage::fetchRequest()))
        if (m->uid() == "m1")
            hit = m;
    ASSERT_TRUE(hit);
    root->showConversation(group, hit);
    ASSERT_EVENTUALLY(details.isNull(), true);
    EXPECT_EQ(room()->presentedSheet(), nullptr);
    EXPECT_TRUE(room()->messageOutlineView()->isEnabled());
    ASSERT_EVENTUALLY(room()->messageOutlineView()->currentIndex().data(MessageWindowModel::UidRole).toString(),
                      QString("m1"));
}

// The tab's title and the connection state beside it read as two words ("Chat  Disconnected"), not one.
TEST_F(ChatRoomFollowTest, TheConnectionStateStandsApartFromTheTabsTitle)
{
    root->statusLabel()->setText(chatText(QStringLiteral("com.corvanta.chat.connection.disconnected")));
    const QLabel *title = root->titleLabel();
    const QLabel *status = root->statusLabel();
    // Once the bar has laid the new text out.
    EXPECT_EVENTUALLY(title->geometry().center().y() / 4 - status->geometry().center().y() / 4, 0) << "on one line";
    EXPECT_EVENTUALLY(status->geometry().left() - title->geometry().right(), testing::Ge(6))
        << "a gap between the words";
}

// The search's rows show the same unread counts as the list: a conversation read meanwhile shows none there.
TEST_F(ChatRoomFollowTest, TheSearchResultsUnreadCountsFollowTheStore)
{
    auto unread = main().insert<QVMessage>();
    unread->setUid(QStringLiteral("unread-from-milo"));
    unread->setText(QStringLiteral("are you there?"));
    unread->setTime(QDateTime::fromSecsSinceEpoch(1700000100, QTimeZone::utc()));
    unread->setIsIncoming(true);
    unread->setIsRead(false);
    unread->setInConversation(person.get());
    ASSERT_TRUE(main().save());
    ChatList &list = root->chatSplitVC()->chatListVC()->chatList();
    QTest::keyClicks(root->chatSplitVC()->chatListVC()->searchField(), "Milo");
    ASSERT_EVENTUALLY(list.isSearchingMessages(), false);
    const QModelIndex row = list.searchResults()->index(1);
    ASSERT_EQ(list.searchResults()->conversationAt(1)->objectID(), person->objectID());
    EXPECT_EQ(row.data(ChatSearchResultModel::UnreadCountRole).toLongLong(), 1);

    database->readAllMessagesInConversation(person.get());
    list.reloadConversations();
    EXPECT_EQ(row.data(ChatSearchResultModel::UnreadCountRole).toLongLong(), 0);
}

namespace {

// How many pixels of `area` in the widget's picture differ from its top left pixel (the row's background).
int inkIn(QWidget *widget, const QRect &area)
{
    const QImage picture = widget->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb background = picture.pixel(0, 0);
    int ink = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            ink += picture.pixel(x, y) != background;
    return ink;
}

} // namespace

TEST_F(ChatRoomFollowTest, GroupMembersShowTheirExtensionBesideTheName)
{
    auto milo = QVContact::contactWithUserId(QStringLiteral("2002"), QString(), &main(), false);
    group->addParticipant(milo.get());
    ASSERT_TRUE(main().save());
    click(group);
    room()->presentDetails();
    auto *details = qobject_cast<QVKChatDetailsViewController *>(room()->presentedSheet());
    ASSERT_TRUE(details);
    QListView *members = details->outlineView();
    // The members are read off the main thread.
    ASSERT_EVENTUALLY(details->details().membersLoading(), false);
    int row = -1;
    for (int r = 0; r < members->model()->rowCount(); ++r)
        if (members->model()->index(r, 0).data().toString().startsWith("Milo"))
            row = r;
    ASSERT_GE(row, 0);
    const QModelIndex index = members->model()->index(row, 0);
    // Said by a screen reader with the name; drawn at the row's trailing end.
    EXPECT_EQ(index.data(Qt::AccessibleTextRole).toString(), "Milo Brandt, 2002");
    const QRect rect = members->visualRect(index);
    const int tail = QFontMetrics(members->font()).horizontalAdvance("2002") + 30;
    EXPECT_GT(inkIn(members->viewport(), QRect(rect.right() - tail, rect.top() + 2, tail - 2, rect.height() - 4)), 0);
}

TEST_F(ChatRoomFollowTest, ALastMessageOfSeveralLinesShowsAsOneLineInItsRow)
{
    // Milo's row drawn with a line break in his last message, then with a blank in its place: the same line.
    ChatList &list = root->chatSplitVC()->chatListVC()->chatList();
    const auto previewOf = [&](const QString &text) {
        person->lastMessage()->setText(text);
        EXPECT_TRUE(main().save());
        list.reloadConversations();
        // The reload is done on return; what it posted (the view's delayed layout) runs here.
        drainEvents();
        const QRect row = listView()->visualRect(listView()->model()->index(list.conversations()->rowOf(person->objectID()), 0));
        // The preview's half of the row, right of the picture.
        return listView()->viewport()->grab(QRect(row.left() + 70, row.center().y() + 1, row.width() - 140,
                                                  row.height() / 2 - 2)).toImage().convertToFormat(QImage::Format_RGB32);
    };
    const QImage broken = previewOf(QStringLiteral("see you at ten\ntomorrow"));
    const QImage blank = previewOf(QStringLiteral("see you at ten tomorrow"));
    EXPECT_TRUE(broken == blank);
}

TEST_F(ChatRoomFollowTest, SearchResultsAreNoWiderThanTheirPane)
{
    // More results than the pane holds: the list needs its vertical scroll bar.
    for (int n = 0; n < 15; ++n) {
        auto peer = QVContact::contactWithUserId(QStringLiteral("30%1").arg(n, 2, 10, QLatin1Char('0')), QString(),
                                                 &main(), true);
        peer->setNickname(QStringLiteral("Peer number %1").arg(n));
        auto c = QVConversation::conversationWith(database->localContact().get(), peer.get(), &main(), true);
        auto m = main().insert<QVMessage>();
        m->setUid(QStringLiteral("peer%1").arg(n));
        m->setText(QStringLiteral("see you there"));
        m->setTime(QDateTime::fromSecsSinceEpoch(1600000000 + n, QTimeZone::utc()));
        m->setIsIncoming(true);
        m->setIsRead(true);
        m->setInConversation(c.get());
        c->setLastMessage(m.get());
    }
    ASSERT_TRUE(main().save());
    QVKChatListViewController *listVC = root->chatSplitVC()->chatListVC();
    listVC->chatList().reloadConversations();
    listVC->searchField()->setText(QStringLiteral("e"));
    QListView *results = listVC->searchView();
    ASSERT_EVENTUALLY(results->model()->rowCount() >= 17, true);
    ASSERT_EVENTUALLY(results->verticalScrollBar()->isVisible(), true);
    // The rows laid out again at the width the scroll bar leaves: none reaches past it.
    const auto widestRowPastTheViewport = [&] {
        int widest = 0;
        for (int row = 0; row < results->model()->rowCount(); ++row)
            widest = std::max(widest, results->visualRect(results->model()->index(row, 0)).right());
        return widest - (results->viewport()->width() - 1);
    };
    EXPECT_EVENTUALLY(widestRowPastTheViewport(), testing::Le(0));
    EXPECT_EVENTUALLY(results->horizontalScrollBar()->maximum(), 0);
    // Narrower still (the splitter moved to the list's least width): still within.
    root->chatSplitVC()->splitter()->setSizes({300, 724});
    ASSERT_EVENTUALLY(root->chatSplitVC()->splitter()->sizes().value(0), 300);
    EXPECT_EVENTUALLY(widestRowPastTheViewport(), testing::Le(0));
    EXPECT_EVENTUALLY(results->horizontalScrollBar()->maximum(), 0);
}

TEST_F(ChatRoomFollowTest, EverySearchFieldsClearButtonIsNamedForScreenReaders)
{
    QList<QLineEdit *> fields = {root->chatSplitVC()->chatListVC()->searchField()};
    QVKForwardMessageChatListViewController forward;
    fields << forward.findChildren<QLineEdit *>();
    QVKIMContactSelectionViewController contacts;
    fields << contacts.findChildren<QLineEdit *>();
    maps::QVKSendLocationViewController location(maps::MapServices{});
    fields << location.findChildren<QLineEdit *>();
    int named = 0;
    for (QLineEdit *field : fields) {
        // The shared named clear button (addNamedClearButton).
        if (!field->findChild<QAction *>(QStringLiteral("clearAction")))
            continue;
        field->setText(QStringLiteral("x"));
        for (QToolButton *button : field->findChildren<QToolButton *>(Qt::FindDirectChildrenOnly)) {
            EXPECT_EQ(button->accessibleName(), "Clear search") << field->accessibleName().toStdString();
            ++named;
        }
    }
    EXPECT_GE(named, 4);
}

// Qt's own clear button can be named only through the name of its private action, which a Qt release may change
// at will: the screens' clear buttons are the shared named one, and that name is looked up nowhere.
TEST(NamedClearButtons, NoScreenLooksUpQtsPrivateClearAction)
{
    const QString privateName = QStringLiteral("_q_qlineedit") + QStringLiteral("clearaction");
    QStringList lookups;
    int files = 0;
    QDirIterator it(sourcePath(QStringLiteral("../src")), {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        ++files;
        if (QString::fromUtf8(file.readAll()).contains(privateName))
            lookups << file.fileName();
    }
    EXPECT_GT(files, 100);
    EXPECT_EQ(lookups, QStringList());
}

TEST(OpenWithDesktop, AFileNoApplicationOpensIsSaidInAMessageBox)
{
    QWidget window;
    window.show();
    EXPECT_TRUE(openWithDesktop(&window, QUrl::fromLocalFile("/tmp/report.pdf"), [](const QUrl &) { return true; }));
    EXPECT_TRUE(window.findChildren<QMessageBox *>().isEmpty());
    EXPECT_FALSE(
        openWithDesktop(&window, QUrl::fromLocalFile("/tmp/<b>report<b>.xyz"), [](const QUrl &) { return false; }));
    const auto boxes = window.findChildren<QMessageBox *>();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes.front()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(boxes.front()->text().contains("<b>report<b>.xyz"));
    boxes.front()->close();
}

TEST(MapPreviewTest, EscAndItsOwnButtonCloseIt)
{
    for (const bool byButton : {false, true}) {
        QPointer<maps::QVKMapPreviewViewController> preview = new maps::QVKMapPreviewViewController(maps::MapServices{});
        preview->setAttribute(Qt::WA_DeleteOnClose);
        preview->setPinnedLocation(maps::GeoCoordinate{52.5, 13.4});
        preview->show();
        preview->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(preview, tarnel::test::kStateWaitMs));
        ASSERT_TRUE(preview->closeButton());
        EXPECT_FALSE(preview->closeButton()->text().isEmpty());
        if (byButton)
            preview->closeButton()->click();
        else
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : preview.data(), Qt::Key_Escape);
        ASSERT_EVENTUALLY(preview.isNull(), true);
    }
}

TEST_F(ChatRoomFollowTest, TheGalleryAndTheLocationPickerGrowWithALargeWindow)
{
    root->resize(1600, 1000);
    ASSERT_EVENTUALLY(root->size(), QSize(1600, 1000));
    click(person);
    ASSERT_EVENTUALLY(room()->width() > 1000, true);
    const int roomWidth = room()->width();
    const int roomHeight = room()->height();
    ASSERT_GT(roomWidth, 1000);
    RoomBubbleActions::of(*room()).presentGallery();
    QWidget *gallery = RoomBubbleActions::of(*room()).gallery();
    ASSERT_TRUE(gallery);
    EXPECT_GT(gallery->width(), 400);
    EXPECT_NEAR(gallery->width(), roomWidth * 0.45, 2);
    EXPECT_EQ(gallery->height(), roomHeight - 60);
    QPointer<QWidget> gone = gallery;
    QMetaObject::invokeMethod(gallery, "closeRequested");
    ASSERT_EVENTUALLY(gone.isNull(), true);

    room()->presentLocationPicker();
    auto *picker = room()->findChild<maps::QVKSendLocationViewController *>();
    ASSERT_TRUE(picker);
    EXPECT_GT(picker->width(), 480);
    EXPECT_EQ(picker->height(), roomHeight - 60);
    // At the smallest window they keep their usual widths.
    root->resize(1024, 700);
    EXPECT_EVENTUALLY(picker->width(), 480);
}

// ---- two sheets over the room ----------------------------------------------------------------------------------

namespace {

enum class Sheet { details, gallery, forward, location, wholeText, mapPreview };

const char *nameOf(Sheet sheet)
{
    switch (sheet) {
    case Sheet::details: return "details";
    case Sheet::gallery: return "gallery";
    case Sheet::forward: return "forward";
    case Sheet::location: return "location";
    case Sheet::wholeText: return "whole text";
    case Sheet::mapPreview: return "map preview";
    }
    return "";
}

enum class Change { anotherConversation, notificationClick, cleared, deleted, signOut, byHandInOrder, byHandReversed };

const char *nameOf(Change change)
{
    switch (change) {
    case Change::anotherConversation: return "another conversation";
    case Change::notificationClick: return "a notification's click";
    case Change::cleared: return "cleared in the details";
    case Change::deleted: return "deleted";
    case Change::signOut: return "sign-out and in";
    case Change::byHandInOrder: return "closed by hand, first opened first";
    case Change::byHandReversed: return "closed by hand, last opened first";
    }
    return "";
}

class ChatRoomTwoSheetsTest : public ChatRoomFollowTest
{
protected:
    // A group of its own per case (a case may delete it), with a text and a location message.
    QVGroupConversationPtr newGroup(int n)
    {
        Context &main = this->main();
        auto made = main.insert<QVGroupConversation>();
        made->setLocalContact(database->localContact().get());
        made->setGroupId(QStringLiteral("sheets-%1").arg(n));
        made->setRoomName(QStringLiteral("Sheets %1").arg(n));
        made->addParticipant(database->localContact().get());
        const auto milo = QVContact::contactWithUserId(QStringLiteral("2002"), QString(), &main, false);
        QVMessagePtr last;
        for (int k = 0; k < 2; ++k) {
            auto m = main.insert<QVMessage>();
            m->setUid(QStringLiteral("s%1-%2").arg(n).arg(k));
            m->setText(k == 0 ? QStringLiteral("the agenda") : QString());
            if (k == 1) {
                m->setLatitude(NumberValue(52.5));
                m->setLongitude(NumberValue(13.4));
            }
            // Newer than every other conversation: its row is the list's first.
            m->setTime(QDateTime::fromSecsSinceEpoch(1800000000 + 10 * n + k, QTimeZone::utc()));
            m->setIsIncoming(true);
            m->setIsRead(true);
            m->setSenderContact(milo.get());
            m->setInConversation(made.get());
            last = m;
        }
        made->setLastMessage(last.get());
        EXPECT_TRUE(main.save());
        root->chatSplitVC()->chatListVC()->chatList().reloadConversations();
        return made;
    }
    RoomBubbleActions &actions() { return RoomBubbleActions::of(*room()); }
    QModelIndex rowOf(const QString &uid) const
    {
        MessageRowsModel *rows = room()->room().rows();
        return rows ? rows->index(rows->rowOfUid(uid), 0) : QModelIndex();
    }
    maps::QVKSendLocationViewController *locationPicker() const
    {
        return room()->findChild<maps::QVKSendLocationViewController *>();
    }
    maps::QVKMapPreviewViewController *mapPreview() const
    {
        return root->findChild<maps::QVKMapPreviewViewController *>();
    }
    bubbles::WholeTextViewer *wholeText() const { return room()->bubbleParts().delegate->wholeTextViewer(); }

    void open(Sheet sheet, int n)
    {
        const QString uid = QStringLiteral("s%1-0").arg(n);
        switch (sheet) {
        case Sheet::details: room()->presentDetails(); break;
        case Sheet::gallery: actions().presentGallery(); break;
        case Sheet::forward: room()->presentForward(room()->room().window()->messageWith(uid)); break;
        case Sheet::location: room()->presentLocationPicker(); break;
        case Sheet::wholeText:
            ASSERT_TRUE(rowOf(uid).isValid());
            room()->bubbleParts().delegate->showWholeText(rowOf(uid));
            break;
        case Sheet::mapPreview: actions().handle(bubbles::BubbleAction::showMap, QStringLiteral("s%1-1").arg(n)); break;
        }
    }
    QWidget *shown(Sheet sheet) const
    {
        switch (sheet) {
        case Sheet::details:
            return qobject_cast<QVKChatDetailsViewController *>(room()->presentedSheet());
        case Sheet::gallery: return RoomBubbleActions::of(*room()).gallery();
        case Sheet::forward:
            return qobject_cast<QVKForwardMessageChatListViewController *>(room()->presentedSheet());
        case Sheet::location: return locationPicker();
        case Sheet::wholeText: return wholeText();
        case Sheet::mapPreview: return mapPreview();
        }
        return nullptr;
    }
    // As the user closes each: its own close button (the whole text's window closed).
    void closeByHand(Sheet sheet)
    {
        QWidget *widget = shown(sheet);
        if (!widget)
            return;
        QPointer<QWidget> gone = widget;
        switch (sheet) {
        case Sheet::details:
        case Sheet::gallery:
        case Sheet::forward: ASSERT_TRUE(QMetaObject::invokeMethod(widget, "closeRequested")); break;
        case Sheet::location: ASSERT_TRUE(QMetaObject::invokeMethod(widget, "dismissRequested")); break;
        case Sheet::wholeText: widget->close(); break;
        case Sheet::mapPreview: static_cast<maps::QVKMapPreviewViewController *>(widget)->closeButton()->click(); break;
        }
        ASSERT_EVENTUALLY(gone.isNull() || !gone->isVisible(), true);
    }
    bool anySheetShows() const
    {
        for (const Sheet sheet : {Sheet::details, Sheet::gallery, Sheet::forward, Sheet::location, Sheet::wholeText,
                                  Sheet::mapPreview})
            if (QWidget *widget = shown(sheet); widget && widget->isVisible())
                return true;
        return room()->presentedSheet() != nullptr;
    }
    // The controls a sheet covers, each enabled (a message list or composer left disabled takes no input).
    QStringList disabledControls() const
    {
        QStringList disabled;
        for (QWidget *child : room()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            if (!child->isWindow() && !child->isEnabled())
                disabled << QString::fromLatin1(child->metaObject()->className()) + QLatin1Char(' ')
                        + child->objectName();
        const std::pair<const char *, QWidget *> named[] = {
            {"list", room()->messageOutlineView()},      {"composer", room()->messageTextView()},
            {"attach", room()->attachmentButton()},      {"picture", room()->pictureAttachmentButton()},
            {"record or send", room()->sendButton()},
        };
        for (const auto &[name, widget] : named)
            if (!widget->isEnabled())
                disabled << QString::fromLatin1(name);
        return disabled;
    }
    void signOutAndIn()
    {
        root->receiveServices(SessionServices{});
        ChatList::Sources list;
        list.databaseManager = database;
        list.avatar = [](const QVConversation &, std::function<void(const QImage &)>) { return QImage(); };
        ChatRootState::Sources state;
        const std::weak_ptr<QVChatDatabaseManager> weak = database;
        state.hasConversations = [weak]() -> std::optional<bool> { return !weak.lock()->allConversations().empty(); };
        root->setSources(list, state, {nullptr, phonebook.get()});
        room()->receiveServices(services);
        ChatList &chats = root->chatSplitVC()->chatListVC()->chatList();
        chats.reloadConversations();
        ASSERT_EVENTUALLY(chats.conversations()->rowOf(person->objectID()) >= 0, true);
    }
};

} // namespace

// Any two of the room's sheets, then any way the room moves on or the user closes them: the room is usable again
// (every control enabled, no sheet left, focus back in the composer), in this conversation and the next.
TEST_F(ChatRoomTwoSheetsTest, TwoSheetsThenAnyChangeLeaveTheRoomUsable)
{
    root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root.get(), tarnel::test::kStateWaitMs));
    const Sheet sheets[] = {Sheet::details,  Sheet::gallery,   Sheet::forward,
                            Sheet::location, Sheet::wholeText, Sheet::mapPreview};
    const Change changes[] = {Change::anotherConversation, Change::notificationClick, Change::cleared,
                              Change::deleted,             Change::signOut,           Change::byHandInOrder,
                              Change::byHandReversed};
    int n = 0;
    for (const Change change : changes)
        for (size_t i = 0; i < std::size(sheets); ++i)
            for (size_t j = i + 1; j < std::size(sheets); ++j) {
                const Sheet first = sheets[i];
                const Sheet second = sheets[j];
                // Clearing is done in the details sheet.
                if (change == Change::cleared && first != Sheet::details)
                    continue;
                SCOPED_TRACE(std::string(nameOf(first)) + " + " + nameOf(second) + ", " + nameOf(change));
                ++n;
                const QVGroupConversationPtr here = newGroup(n);
                click(here);
                ASSERT_TRUE(root->shownConversation());
                ASSERT_EQ(root->shownConversation()->objectID(), here->objectID());
                ASSERT_EVENTUALLY(rowOf(QStringLiteral("s%1-0").arg(n)).isValid(), true);
                root->activateWindow();
                room()->messageTextView()->setFocus();
                ASSERT_EVENTUALLY(disabledControls().isEmpty(), true);

                open(first, n);
                ASSERT_EVENTUALLY(shown(first) != nullptr, true);
                open(second, n);
                // Details and forward share the room's one sheet: the second waits for the first to go.
                if (!(first == Sheet::details && second == Sheet::forward)) {
                    ASSERT_EVENTUALLY(shown(second) != nullptr, true);
                }

                switch (change) {
                case Change::anotherConversation:
                    // The map preview is window-modal: no click reaches the list while it shows.
                    closeByHand(Sheet::mapPreview);
                    click(person);
                    break;
                case Change::notificationClick: root->showConversation(person); break;
                case Change::cleared:
                    ASSERT_TRUE(shown(Sheet::details));
                    static_cast<QVKChatDetailsViewController *>(shown(Sheet::details))->details().clearConversation();
                    break;
                case Change::deleted:
                    main().deleteObject(here);
                    ASSERT_TRUE(main().save());
                    break;
                case Change::signOut: signOutAndIn(); break;
                case Change::byHandInOrder:
                    closeByHand(first);
                    closeByHand(second);
                    break;
                case Change::byHandReversed:
                    closeByHand(second);
                    closeByHand(first);
                    break;
                }
                ASSERT_EVENTUALLY(anySheetShows(), false);
                ASSERT_EVENTUALLY(disabledControls(), QStringList());
                // The room empties when its conversation goes (cleared, deleted, signed out): the next one opened
                // is usable.
                if (!root->shownConversation() || !room()->room().conversation()) {
                    click(person);
                    ASSERT_TRUE(root->shownConversation());
                }
                EXPECT_EVENTUALLY(disabledControls(), QStringList());
                root->activateWindow();
                ASSERT_TRUE(QTest::qWaitForWindowActive(root.get(), tarnel::test::kStateWaitMs));
                EXPECT_EVENTUALLY(QApplication::focusWidget() == room()->messageTextView(), true);
                QTest::keyClicks(QApplication::focusWidget(), "ok");
                EXPECT_EQ(room()->messageTextView()->toPlainText(), "ok");
                room()->messageTextView()->clear();
                // The list stays short (it pages older conversations in): the case's group goes.
                if (!here->isDeleted()) {
                    main().deleteObject(here);
                    ASSERT_TRUE(main().save());
                }
            }
    EXPECT_EQ(n, 15 * 6 + 5);
}

// Each of the room's sheets from the keyboard alone: it opens with focus on a field that takes keys (the forward
// picker's search: a name typed at once lands there, Down enters the results), Esc closes it, and focus is back
// in the composer, wherever it was when the sheet came (a message in the list).
TEST_F(ChatRoomTwoSheetsTest, EverySheetOpensOnItsFirstFieldAndClosesWithEscBackToTheComposer)
{
    root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root.get(), tarnel::test::kStateWaitMs));
    const QVGroupConversationPtr here = newGroup(1);
    click(here);
    ASSERT_EVENTUALLY(rowOf(QStringLiteral("s1-0")).isValid(), true);
    struct Case {
        Sheet sheet;
        std::function<QWidget *(QWidget *sheet)> firstField;
    };
    const Case cases[] = {
        {Sheet::details, [](QWidget *w) { return static_cast<QVKChatDetailsViewController *>(w)->outlineView(); }},
        {Sheet::gallery, [](QWidget *w) { return static_cast<QVKMediaGalleryViewController *>(w)->collectionView(); }},
        {Sheet::forward,
         [](QWidget *w) { return static_cast<QVKForwardMessageChatListViewController *>(w)->searchField(); }},
        // Without map services its search is off: its list of places.
        {Sheet::location, [](QWidget *w) { return static_cast<maps::QVKSendLocationViewController *>(w)->tableView(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(nameOf(c.sheet));
        // The user was on a message of the list.
        room()->messageOutlineView()->setCurrentIndex(rowOf(QStringLiteral("s1-0")));
        room()->messageOutlineView()->setFocus();
        ASSERT_EVENTUALLY(room()->messageOutlineView()->hasFocus(), true);
        open(c.sheet, 1);
        QWidget *sheet = shown(c.sheet);
        ASSERT_TRUE(sheet);
        QWidget *first = c.firstField(sheet);
        ASSERT_TRUE(first);
        EXPECT_TRUE(sheet->isAncestorOf(first));
        EXPECT_TRUE(first->focusPolicy() & Qt::TabFocus);
        EXPECT_EQ(QApplication::focusWidget(), first);
        if (c.sheet == Sheet::forward) {
            auto *forward = static_cast<QVKForwardMessageChatListViewController *>(sheet);
            QTest::keyClicks(QApplication::focusWidget(), "milo");
            EXPECT_EQ(forward->searchField()->text(), "milo");
            // Its section's title, then Milo's conversation.
            ASSERT_EVENTUALLY(forward->outlineView()->model()->rowCount(), 2);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
            EXPECT_EQ(QApplication::focusWidget(), forward->outlineView());
            EXPECT_EQ(forward->outlineView()->currentIndex().row(), 1);
            EXPECT_TRUE(forward->outlineView()->currentIndex().data().toString().startsWith("Milo Brandt"));
        }
        QPointer<QWidget> gone = sheet;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        ASSERT_EVENTUALLY(gone.isNull(), true);
        EXPECT_EQ(QApplication::focusWidget(), room()->messageTextView());
        EXPECT_EQ(disabledControls(), QStringList());
    }
}

// A long conversation name ends in an ellipsis where its place ends (before the Media button; within the details
// sheet), never drawn under the next control; the whole name is its tooltip, as plain text, and what a screen
// reader says.
TEST_F(ChatRoomFollowTest, ALongNameIsElidedAndWholeInItsTooltipAndAccessibleName)
{
    const QString name = QStringLiteral("<b>Quarterly</b> planning of the regional support and operations teams, "
                                        "with the partners from the northern offices");
    group->setRoomName(name);
    ASSERT_TRUE(main().save());
    click(group);
    ASSERT_EQ(root->shownConversation()->objectID(), group->objectID());
    room()->presentDetails();
    auto *details = qobject_cast<QVKChatDetailsViewController *>(room()->presentedSheet());
    ASSERT_TRUE(details);
    room()->layout()->activate();
    details->layout()->activate();
    auto *media = room()->findChild<QToolButton *>(QStringLiteral("showMediaGallery"));
    ASSERT_TRUE(media);
    struct Case {
        const char *name;
        ElidingLabel *label;
        QWidget *next; // the control after it on its row (none: the row's end)
    };
    const Case cases[] = {
        {"room title", qobject_cast<ElidingLabel *>(room()->conversationDisplayNameLabel()), media},
        {"details header", qobject_cast<ElidingLabel *>(details->usernameLabel()), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.label);
        EXPECT_EQ(c.label->text(), name);
        const QString shown = c.label->shownText();
        EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
        EXPECT_TRUE(name.startsWith(shown.chopped(1).trimmed())) << shown.toStdString();
        EXPECT_LE(c.label->fontMetrics().horizontalAdvance(shown), c.label->contentsRect().width());
        const QRect at(c.label->mapTo(c.label->window(), QPoint(0, 0)), c.label->size());
        if (c.next)
            EXPECT_LE(at.right(), QRect(c.next->mapTo(c.next->window(), QPoint(0, 0)), c.next->size()).left());
        else
            EXPECT_LE(at.right(), QRect(details->mapTo(details->window(), QPoint(0, 0)), details->size()).right());
        EXPECT_EQ(c.label->toolTip(), PlainText::toolTip(name));
        EXPECT_TRUE(c.label->accessibleName().contains(name));
    }
}

// A quarter-megabyte draft: leaving its conversation and opening it again shows the text as it was left, neither
// cleared nor put back again through the whole text (each was a stall of hundreds of milliseconds), in both of the
// draft's shapes (one long paragraph, many lines); what is typed after goes on from it.
TEST_F(ChatRoomFollowTest, ALongDraftIsNotSetAgainWhenItsConversationIsLeftAndOpenedAgain)
{
    QString sentences;
    for (int n = 1; sentences.size() < 250000; ++n)
        sentences += QStringLiteral("Line %1 of the quarterly report: calls answered, queues and rooms. ").arg(n);
    sentences.truncate(250000);
    QString lines = sentences;
    for (qsizetype i = 60; i < lines.size(); i += 70)
        lines[i] = QLatin1Char('\n');
    root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root.get(), tarnel::test::kStateWaitMs));
    auto *composer = static_cast<QVKMessageInputTextView *>(room()->messageTextView());
    for (const QString &draft : {sentences, lines}) {
        SCOPED_TRACE(draft == lines ? "lines" : "one paragraph");
        person->setDraftText(draft);
        ASSERT_TRUE(main().save());
        click(person);
        ASSERT_TRUE(composer->messageText() == draft);
        // Laying out a quarter-megabyte text takes seconds on a busy machine.
        ASSERT_EVENTUALLY(composer->isReflowing(), false, test::kSuiteBoundWaitMs);
        QTextDocument *shown = composer->document();
        int largest = 0;
        QObject::connect(shown, &QTextDocument::contentsChange, composer,
                [&largest](int, int removed, int added) { largest = std::max({largest, removed, added}); });
        for (int round = 0; round < 2; ++round) {
            click(group);
            EXPECT_TRUE(composer->messageText().isEmpty());
            click(person);
            EXPECT_TRUE(composer->messageText() == draft);
            EXPECT_EQ(composer->document(), shown);
        }
        EXPECT_EQ(largest, 0);
        QTest::keyClicks(composer, "!");
        EXPECT_EVENTUALLY(room()->room().text() == draft + "!", true);
        EXPECT_EVENTUALLY(person->draftText() == draft + "!", true);
        QObject::disconnect(shown, nullptr, composer, nullptr);
        click(group);
    }
}

// ---- the tab's own sheets and a pane change --------------------------------------------------------------------

// Each of the tab's new-conversation sheets, then each way another pane takes the place of the one it covers (a
// conversation opened from the list or from a notification over the empty room; the open conversation going
// while the sheet covers the room): the sheet goes with its pane, never comes back unasked, and New
// Conversation opens its sheets again at once, over the pane on show. The room opened meanwhile fits its
// composer to the draft's one line.
TEST_F(ChatRoomTwoSheetsTest, TheTabsSheetsGoWithThePaneTheyCoverAndNewConversationWorksAfter)
{
    using Kind = QVKChatRootViewController::NewChatKind;
    enum class PaneChange { listClick, notificationClick, roomClosed };
    const std::pair<Kind, const char *> kinds[] = {{Kind::single, "single chat"}, {Kind::group, "group chat"}};
    const std::pair<PaneChange, const char *> changes[] = {{PaneChange::listClick, "a conversation clicked"},
                                                           {PaneChange::notificationClick, "a notification's click"},
                                                           {PaneChange::roomClosed, "the open conversation deleted"}};
    person->setDraftText(QStringLiteral("see you at ten"));
    ASSERT_TRUE(main().save());
    int n = 0;
    for (const auto &[kind, kindName] : kinds)
        for (const auto &[change, changeName] : changes) {
            SCOPED_TRACE(std::string(kindName) + ", " + changeName);
            ++n;
            const QVGroupConversationPtr here = newGroup(n);
            if (change == PaneChange::roomClosed) {
                click(here);
                ASSERT_EQ(root->chatSplitVC()->roomPane(), room());
            } else {
                // Nothing open: the empty room.
                root->chatSplitVC()->loadConversation(nullptr, nullptr);
                ASSERT_EQ(root->chatSplitVC()->roomPane(), root->chatSplitVC()->emptyRoomVC());
            }
            root->presentNewChatSheet(kind);
            QPointer<QWidget> sheet = root->presentedSheet();
            ASSERT_TRUE(sheet);
            ASSERT_EQ(sheet->parentWidget(), root->chatSplitVC()->roomPane());

            switch (change) {
            case PaneChange::listClick: click(person); break;
            case PaneChange::notificationClick: root->showConversation(person); break;
            case PaneChange::roomClosed:
                main().deleteObject(here);
                ASSERT_TRUE(main().save());
                break;
            }
            const QWidget *pane = change == PaneChange::roomClosed ? static_cast<QWidget *>(root->chatSplitVC()->emptyRoomVC())
                                                                   : static_cast<QWidget *>(room());
            ASSERT_EVENTUALLY(root->chatSplitVC()->roomPane() == pane, true);
            ASSERT_EVENTUALLY(sheet.isNull(), true);
            EXPECT_EQ(root->presentedSheet(), nullptr);
            if (change != PaneChange::roomClosed) {
                EXPECT_EQ(root->shownConversation()->objectID(), person->objectID());
                EXPECT_EQ(room()->messageTextView()->toPlainText(), "see you at ten");
                // One line of draft, one line of composer (the most is 100).
                EXPECT_EVENTUALLY(room()->messageTextView()->height() < 50, true);
                EXPECT_EVENTUALLY(disabledControls(), QStringList());
            }

            // New Conversation works at once, over the pane on show, both ways.
            for (const Kind again : {Kind::single, Kind::group}) {
                root->presentNewChatSheet(again);
                QPointer<QWidget> next = root->presentedSheet();
                ASSERT_TRUE(next);
                EXPECT_TRUE(next->isVisible());
                EXPECT_EQ(next->parentWidget(), root->chatSplitVC()->roomPane());
                ASSERT_TRUE(QMetaObject::invokeMethod(next, "closeRequested"));
                ASSERT_EVENTUALLY(next.isNull(), true);
            }
            // The empty room coming back brings no sheet with it.
            if (change != PaneChange::roomClosed) {
                root->chatSplitVC()->loadConversation(nullptr, nullptr);
                tarnel::test::nothingHappensFor(200, "No sheet comes back with it later", [&] {
                    return root->presentedSheet() == nullptr
                        && (root->chatSplitVC()
                                ->emptyRoomVC()
                                ->findChildren<QVKIMContactSelectionViewController *>()
                                .isEmpty())
                        && (root->chatSplitVC()
                                ->emptyRoomVC()
                                ->findChildren<QVKGroupCreationViewController *>()
                                .isEmpty());
                });
                EXPECT_EQ(root->presentedSheet(), nullptr);
                EXPECT_TRUE(root->chatSplitVC()->emptyRoomVC()->findChildren<QVKIMContactSelectionViewController *>().isEmpty());
                EXPECT_TRUE(root->chatSplitVC()->emptyRoomVC()->findChildren<QVKGroupCreationViewController *>().isEmpty());
            }
            if (!here->isDeleted()) {
                main().deleteObject(here);
                ASSERT_TRUE(main().save());
            }
        }
}
