// The chat tab's side sheets: where a sheet and its click-swallowing layer lie for each presenter's settings,
// the covered controls (a chat room's message list among them) given back their enabled state when the sheet
// goes, and the new-conversation sheets over a real store and phonebook: a picked person's chat opened and
// listed, a closed sheet bringing the "no conversations" layer back; and a chat notification's click opening
// its conversation in the tab, which then counts as open for the next message.
#include "account/QVXUserProfile.h"
#include "chat/QVChatManager.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVXPersistenceController.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/Localization.h"
#include "support/TestKit.h"
#include "ui/chat/details/ChatDetailsWidgets.h"
#include "ui/chat/list/ChatListWidgets.h"
#include "ui/chat/pickers/ChatPickerWidgets.h"
#include "ui/chat/room/ChatRoomWidgets.h"
#include "ui/chat/common/ChatSheets.h"
#include "ui/desktop/ChatNotifications.h"
#include "ui/desktop/DesktopNotifications.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QMap>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chatstore;
using namespace tarnel::test;

namespace {

// Stands in for the chat room: a message list among other controls.
class StandInRoom : public QWidget, public MessageListHolder
{
public:
    StandInRoom()
    {
        auto *layout = new QVBoxLayout(this);
        list = new QListView(this);
        field = new QLineEdit(this);
        layout->addWidget(list);
        layout->addWidget(field);
        resize(1000, 700);
    }
    QWidget *messageListView() const override { return list; }
    QListView *list;
    QLineEdit *field;
};

} // namespace

TEST(ChatSheets, TheSheetAndItsLayerLieWhereThePresenterAsks)
{
    struct Case {
        std::optional<int> width, height, top;
        QRect sheet, layer;
    };
    const std::vector<Case> cases = {
        {400, {}, {}, QRect(600, 0, 400, 700), QRect(0, 0, 1000, 700)},
        {400, {}, 60, QRect(600, 60, 400, 640), QRect(0, 60, 1000, 640)},
        {400, 162, 60, QRect(600, 60, 400, 162), QRect(0, 60, 1000, 640)},
        {{}, {}, {}, QRect(0, 0, 1000, 700), QRect(0, 0, 1000, 700)},
    };
    for (const auto &c : cases) {
        StandInRoom room;
        room.show();
        QVKChatRoomPresentAnimator animator;
        animator.fixedWidth = c.width;
        animator.fixedHeight = c.height;
        animator.topOffSet = c.top;
        auto *sheet = new QWidget;
        animator.present(sheet, &room);
        EXPECT_EQ(sheet->geometry(), c.sheet);
        EXPECT_EQ(animator.backgroundView()->geometry(), c.layer);
        // The sheet follows the presenting screen's size.
        room.resize(1200, 800);
        EXPECT_EQ(sheet->geometry().right(), 1199);
        EXPECT_EQ(animator.backgroundView()->geometry().bottom(), 799);
    }
}

TEST(ChatSheets, TheStripAboveATopOffsetStaysUsable)
{
    // A room's title bar (its details and call buttons) above the list: a sheet hung 60 below the top leaves
    // it usable; a sheet from the top covers it like the rest.
    for (const std::optional<int> top : {std::optional<int>(60), std::optional<int>()}) {
        StandInRoom room;
        auto *details = new QPushButton(QStringLiteral("Details"), &room);
        auto *call = new QPushButton(QStringLiteral("Call"), &room);
        auto *bar = new QHBoxLayout;
        bar->addWidget(details);
        bar->addWidget(call);
        static_cast<QVBoxLayout *>(room.layout())->insertLayout(0, bar);
        room.show();
        QVKChatRoomPresentAnimator animator;
        animator.fixedWidth = 400;
        animator.topOffSet = top;
        animator.present(new QWidget, &room);
        ASSERT_LT(details->geometry().bottom(), 60);
        EXPECT_EQ(details->isEnabled(), top.has_value());
        EXPECT_EQ(call->isEnabled(), top.has_value());
        EXPECT_FALSE(room.list->isEnabled());
        EXPECT_FALSE(room.field->isEnabled());
        if (top) {
            QSignalSpy clicked(details, &QPushButton::clicked);
            QTest::mouseClick(details, Qt::LeftButton);
            EXPECT_EQ(clicked.size(), 1);
        }
        animator.dismiss();
        EXPECT_EVENTUALLY(animator.sheet() == nullptr, true);
        for (QWidget *w : {static_cast<QWidget *>(details), static_cast<QWidget *>(call),
                           static_cast<QWidget *>(room.list), static_cast<QWidget *>(room.field)})
            EXPECT_TRUE(w->isEnabled());
    }
}

TEST(ChatSheets, DismissingASheetGivesTheCoveredControlsTheirStateBack)
{
    StandInRoom room;
    room.show();
    room.field->setEnabled(false); // disabled before: stays so
    QVKChatRoomPresentAnimator animator;
    animator.fixedWidth = 400;
    auto *sheet = new QPushButton(QStringLiteral("sheet"));
    animator.present(sheet, &room);
    EXPECT_FALSE(room.list->isEnabled());
    EXPECT_FALSE(room.field->isEnabled());
    EXPECT_TRUE(sheet->isEnabled());
    EXPECT_TRUE(animator.isPresenting());

    QPointer<QWidget> layer = animator.backgroundView();
    animator.dismiss();
    ASSERT_EVENTUALLY(animator.sheet() == nullptr, true);
    drainEvents();
    EXPECT_TRUE(room.list->isEnabled());
    EXPECT_FALSE(room.field->isEnabled());
    EXPECT_TRUE(layer.isNull());
}

namespace {

class ChatSheetsTabTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto profile = std::make_shared<QVXUserProfile>();
        profile->setServer("sheets.example.com");
        profile->setExtension("1001");
        phonebook = std::make_unique<QVXPhonebookManager>(profile);
        for (const auto &[id, first] : {std::pair{"1001", "Me"}, {"2002", "Bea"}, {"2003", "Cai"}}) {
            auto r = QVXPhonebookRecord::create();
            r->setRecordId(id);
            r->setFirstName(first);
            r->setLastName(QStringLiteral("Lee"));
            r->setImUser(id);
            phonebook->addRecord(r, false);
        }
        database =
            std::make_shared<QVChatDatabaseManager>(QStringLiteral("sheets.example.com"), QStringLiteral("1001"));
        ASSERT_TRUE(database->localContact());
        root = std::make_unique<QVKChatRootViewController>();
        ChatList::Sources list;
        list.databaseManager = database;
        list.avatar = [](const QVConversation &, std::function<void(const QImage &)>) { return QImage(); };
        ChatRootState::Sources state;
        const std::weak_ptr<QVChatDatabaseManager> weak = database;
        state.hasConversations = [weak]() -> std::optional<bool> { return !weak.lock()->allConversations().empty(); };
        root->setSources(list, state, {nullptr, phonebook.get()});
        root->resize(1100, 700);
        root->show();
    }
    void TearDown() override
    {
        root.reset();
        database.reset();
        phonebook.reset();
        drainEvents();
    }
    static QStringList offered(ChatContactPicker &picker)
    {
        QStringList out;
        for (const auto &r : picker.currentRecords())
            out << r->displayName();
        return out;
    }

    std::unique_ptr<QVXPhonebookManager> phonebook;
    std::shared_ptr<QVChatDatabaseManager> database;
    std::unique_ptr<QVKChatRootViewController> root;
};

} // namespace

TEST_F(ChatSheetsTabTest, APickedPersonsChatIsOpenedListedAndSelected)
{
    EXPECT_TRUE(root->noChatLayer()->isVisible());
    root->presentNewChatSheet(QVKChatRootViewController::NewChatKind::single);
    auto *sheet = qobject_cast<QVKIMContactSelectionViewController *>(root->presentedSheet());
    ASSERT_TRUE(sheet);
    EXPECT_FALSE(root->noChatLayer()->isVisible());
    // The user is not offered to themselves; one person at a time, picked by a double click.
    EXPECT_EQ(offered(sheet->picker()), QStringList({"Bea Lee", "Cai Lee"}));
    EXPECT_FALSE(sheet->picker().multipleSelection());
    EXPECT_TRUE(sheet->selectedContactBox()->isHidden());
    emit sheet->tableView()->doubleClicked(sheet->tableView()->model()->index(1, 0));

    ASSERT_TRUE(root->shownConversation());
    EXPECT_EQ(root->shownConversation()->remoteContact()->userId(), "2003");
    ASSERT_EVENTUALLY(root->presentedSheet() == nullptr, true);
    EXPECT_FALSE(root->noChatLayer()->isVisible());
    QListView *list = root->chatSplitVC()->chatListVC()->outlineView();
    ASSERT_EQ(list->model()->rowCount(), 1);
    ASSERT_EQ(list->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(list->selectionModel()->selectedRows()[0].row(), 0);
}

TEST_F(ChatSheetsTabTest, ClosingASheetWithoutAConversationBringsTheEmptyLayerBack)
{
    root->presentNewChatSheet(QVKChatRootViewController::NewChatKind::group);
    auto *sheet = qobject_cast<QVKGroupCreationViewController *>(root->presentedSheet());
    ASSERT_TRUE(sheet);
    // The group sheet offers everyone but the user, several at a time.
    EXPECT_EQ(offered(sheet->picker()->picker()), QStringList({"Bea Lee", "Cai Lee"}));
    sheet->picker()->picker().clickRow(0);
    sheet->picker()->picker().clickRow(1);
    EXPECT_EQ(sheet->picker()->picker().selectedContacts().size(), 2);
    emit sheet->closeRequested();
    ASSERT_EVENTUALLY(root->presentedSheet() == nullptr, true);
    EXPECT_TRUE(root->noChatLayer()->isVisible());
}

TEST_F(ChatSheetsTabTest, AChatNotificationClickOpensItsConversationInTheTab)
{
    Context &main = *database->persistenceController()->mainContext();
    QVConversationPtr first, second;
    for (const auto &[user, seconds] : {std::pair{"2002", 10}, {"2003", 20}}) {
        auto contact = QVContact::contactWithUserId(user, QString(), &main, true);
        auto conversation =
            QVConversation::conversationWith(database->localContact().get(), contact.get(), &main, true);
        auto m = main.insert<QVMessage>();
        m->setUid(QStringLiteral("n-%1").arg(user));
        m->setText(QStringLiteral("ping"));
        m->setTime(QDateTime::fromSecsSinceEpoch(1700000000 + seconds, QTimeZone::utc()));
        m->setIsIncoming(true);
        m->setIsRead(false);
        m->setSenderContact(contact.get());
        m->setInConversation(conversation.get());
        conversation->setLastMessage(m.get());
        (first ? second : first) = conversation;
    }
    ASSERT_TRUE(main.save());
    root->chatSplitVC()->chatListVC()->chatList().reloadConversations();

    // The main screen's part: the Chat pane shows what a click asks for.
    ChatNotifications hub(nullptr);
    ChatNotifications::Hooks hooks;
    hooks.applicationActive = [] { return true; };
    hooks.openConversation = [this] { return root->shownConversation(); };
    hooks.localContact = [this] { return database->localContact(); };
    hooks.mainContext = [&main] { return &main; };
    hooks.showConversation = [this](const QVConversationPtr &c) { root->showConversation(c); };
    hub.setHooks(hooks);

    hub.respond({QStringLiteral("n-2002"), DesktopNotifications::kDefaultAction, QString(), QString()});
    ASSERT_TRUE(root->shownConversation());
    EXPECT_EQ(root->shownConversation()->objectID(), first->objectID());
    EXPECT_EQ(root->targetMessage(), nullptr);
    QListView *list = root->chatSplitVC()->chatListVC()->outlineView();
    ASSERT_EQ(list->selectionModel()->selectedRows().size(), 1);
    // Newest first: the clicked conversation is the second row.
    EXPECT_EQ(list->selectionModel()->selectedRows()[0].row(), 1);
    // Now open in the active window: its next message is not announced.
    const auto again = QVMessage::messageWithUid(QStringLiteral("n-2002"), database->localContact().get(), &main);
    EXPECT_EQ(ChatNotifications::decide(again, true, root->shownConversation().get(), database->localContact().get()),
              ChatNotifications::Decision::UserInConversation);
}

// With a group's details open beside the list and over its room, every Alt key the window offers is one
// control's (or one of the main window's menus): none is shared by a list button, a room button and a details
// button, in the details' view and while the group is renamed.
TEST_F(ChatSheetsTabTest, WithAGroupsDetailsOpenEveryMnemonicIsOneControls)
{
    Context *main = database->persistenceController()->mainContext();
    const QVContactPtr me = database->localContact();
    const QVContactPtr bea = QVContact::contactWithUserId(QStringLiteral("2002"), QString(), main, true);
    const auto group = QVGroupConversation::groupConversationWithGroupId(QStringLiteral("g-keys"), QString(), me.get(),
                                                                         main, true);
    group->setGroupType(GroupType::IM);
    group->setRoomName(QStringLiteral("Keys"));
    group->setParticipants({me, bea});
    group->setAdmins({me});
    database->persistenceController()->save();
    QVKChatRoomViewController *room = root->chatSplitVC()->chatRoomVC();
    ASSERT_TRUE(room);
    SessionServices services;
    services.databaseManager = database;
    services.phonebookManager = phonebook.get();
    room->receiveServices(services);
    root->showConversation(group);
    drainEvents();
    ASSERT_TRUE(room->isVisible());
    room->presentDetails();
    drainEvents();
    ASSERT_TRUE(room->presentedSheet());
    auto *details = room->presentedSheet()->findChild<QVKChatDetailsViewController *>();
    if (!details)
        details = qobject_cast<QVKChatDetailsViewController *>(room->presentedSheet());
    ASSERT_TRUE(details);
    // The members are read off the main thread.
    ASSERT_EVENTUALLY(details->details().membersLoading(), false);
    details->outlineView()->setCurrentIndex(details->outlineView()->model()->index(0, 0));
    drainEvents();
    ASSERT_TRUE(details->memberMenuButton()->isVisible());

    const auto owners = [&] {
        QMap<QString, QStringList> owners; // Alt key → captions
        for (const char *menu : {"com.corvanta.tarnel.menu.file", "com.corvanta.tarnel.menu.options",
                                 "com.corvanta.tarnel.menu.help"}) {
            const QString caption = localizedString(QString::fromLatin1(menu));
            owners[QKeySequence::mnemonic(caption).toString()] << caption;
        }
        for (QWidget *w : root->findChildren<QWidget *>()) {
            if (!w->isVisible() || !w->isEnabled())
                continue;
            QString caption;
            if (auto *button = qobject_cast<QAbstractButton *>(w))
                caption = button->text();
            else if (auto *label = qobject_cast<QLabel *>(w); label && label->buddy())
                caption = label->text();
            const QKeySequence key = QKeySequence::mnemonic(caption);
            if (!key.isEmpty())
                owners[key.toString()] << caption;
        }
        return owners;
    };
    const auto expectUnique = [](const QMap<QString, QStringList> &owners) {
        for (auto it = owners.cbegin(); it != owners.cend(); ++it)
            EXPECT_EQ(it.value().size(), 1) << it.key().toStdString() << ": " << it.value().join(u',').toStdString();
    };
    {
        SCOPED_TRACE("details");
        const auto shown = owners();
        expectUnique(shown);
        // The ones the details offer are among them.
        for (QAbstractButton *button : std::initializer_list<QAbstractButton *>{
                 details->editGroupNameButton(), details->memberMenuButton(), details->addParticipantButton(),
                 details->exitGroupButton(), details->clearConversationButton(), details->notificationButton()})
            EXPECT_FALSE(QKeySequence::mnemonic(button->text()).isEmpty()) << button->text().toStdString();
    }
    {
        SCOPED_TRACE("renaming");
        details->editGroupNameButton()->click();
        drainEvents();
        expectUnique(owners());
    }
}
