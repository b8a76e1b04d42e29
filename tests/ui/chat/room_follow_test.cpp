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
#include "ui/chat/details/ChatDetailsWidgets.h"
#include "ui/chat/list/ChatListWidgets.h"
#include "ui/chat/room/ChatRoomWidgets.h"
#include "ui/chat/room/RoomBubbleActions.h"
#include "ui/chat/gallery/FileDialogs.h"
#include "ui/chat/pickers/ChatPickerWidgets.h"
#include "ui/maps/MapServices.h"
#include "ui/maps/MapWidgets.h"

#include <QApplication>
#include <QItemSelectionModel>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QScrollBar>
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
        SessionServices services;
        services.databaseManager = database;
        services.phonebookManager = phonebook.get();
        room()->receiveServices(services);
        root->resize(1024, 700);
        root->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(root.get()));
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
    ASSERT_EVENTUALLY(details.isNull(), true, 2000);
    EXPECT_EQ(room()->presentedSheet(), nullptr);
    // The room is usable again: its list takes input.
    EXPECT_TRUE(room()->messageOutlineView()->isEnabled());
    EXPECT_EQ(room()->conversationDisplayNameLabel()->text(), "Milo Brandt");

    // The gallery likewise.
    RoomBubbleActions::of(*room()).presentGallery();
    QPointer<QWidget> gallery = RoomBubbleActions::of(*room()).gallery();
    ASSERT_TRUE(gallery);
    click(group);
    ASSERT_EVENTUALLY(gallery.isNull(), true, 2000);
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
    processEventsFor(300);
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
    ASSERT_EVENTUALLY(room()->presentedSheet() == nullptr, true, 2000);
    EXPECT_EQ(root->chatSplitVC()->roomPane(), root->chatSplitVC()->emptyRoomVC());
    EXPECT_EQ(room()->room().conversation(), nullptr);
    // The row that took the group's place is not marked as open.
    processEventsFor(400);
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
    ASSERT_EVENTUALLY(room()->conversationDisplayNameLabel()->text(), QString("Launch crew"), 2000);
    EXPECT_TRUE(room()->conversationDisplayNameLabel()->accessibleName().contains("Launch crew"));
}

TEST_F(ChatRoomFollowTest, FocusReturnsToTheComposerWhenASheetCloses)
{
    root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root.get()));
    click(person);
    QPlainTextEdit *composer = room()->messageTextView();
    composer->setFocus();
    ASSERT_EVENTUALLY(composer->hasFocus(), true, 2000);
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
        ASSERT_EVENTUALLY(gone.isNull(), true, 2000);
        EXPECT_EQ(QApplication::focusWidget(), composer);
        QTest::keyClicks(QApplication::focusWidget(), " soon");
    }
    EXPECT_EQ(composer->toPlainText(), "see you soon soon");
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
        processEventsFor(50);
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
    ASSERT_EVENTUALLY(results->model()->rowCount() >= 17, true, 5000);
    ASSERT_EVENTUALLY(results->verticalScrollBar()->isVisible(), true, 2000);
    processEventsFor(100);
    EXPECT_EQ(results->horizontalScrollBar()->maximum(), 0);
    for (int row = 0; row < results->model()->rowCount(); ++row)
        EXPECT_LE(results->visualRect(results->model()->index(row, 0)).right(), results->viewport()->width() - 1);
    // Narrower still (the splitter moved): still within.
    root->chatSplitVC()->splitter()->setSizes({300, 724});
    processEventsFor(100);
    EXPECT_EQ(results->horizontalScrollBar()->maximum(), 0);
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
        if (!field->isClearButtonEnabled())
            continue;
        field->setText(QStringLiteral("x"));
        for (QToolButton *button : field->findChildren<QToolButton *>(Qt::FindDirectChildrenOnly)) {
            EXPECT_EQ(button->accessibleName(), "Clear search") << field->accessibleName().toStdString();
            ++named;
        }
    }
    EXPECT_GE(named, 4);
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
        ASSERT_TRUE(QTest::qWaitForWindowActive(preview));
        ASSERT_TRUE(preview->closeButton());
        EXPECT_FALSE(preview->closeButton()->text().isEmpty());
        if (byButton)
            preview->closeButton()->click();
        else
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : preview.data(), Qt::Key_Escape);
        ASSERT_EVENTUALLY(preview.isNull(), true, 2000);
    }
}

TEST_F(ChatRoomFollowTest, TheGalleryAndTheLocationPickerGrowWithALargeWindow)
{
    root->resize(1600, 1000);
    processEventsFor(50);
    click(person);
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
    ASSERT_EVENTUALLY(gone.isNull(), true, 2000);

    room()->presentLocationPicker();
    auto *picker = room()->findChild<maps::QVKSendLocationViewController *>();
    ASSERT_TRUE(picker);
    EXPECT_GT(picker->width(), 480);
    EXPECT_EQ(picker->height(), roomHeight - 60);
    // At the smallest window they keep their usual widths.
    root->resize(1024, 700);
    processEventsFor(50);
    EXPECT_EQ(picker->width(), 480);
}
