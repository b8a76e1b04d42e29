// A hit of the main search opened in the program: through the main window controller and the main screen it
// makes, Enter on a hit switches the side menu to the row that shows it (Phonebook for an entry or a contact,
// Chat for a conversation or a message) and shows the hit there; while those panes are not built yet, the
// switch alone. The search runs on a real phonebook manager and a real chat store; the phonebook and chat panes
// are stand-ins registered under their scene names.
#include "helpers/WindowControllerTest.h"
#include "account/QVXUserProfile.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVXPersistenceController.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "shell/QVKRootManager.h"
#include "helpers/SearchSources.h"
#include "support/TestKit.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/main/DesktopRootViewController.h"
#include "ui/main/QVKMenuViewController.h"
#include "ui/search/MainSearchWidgets.h"
#include "ui/main/DesktopRootWindowController.h"
#include "ui/phonebook/PhonebookWidgets.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QTest>
#include <QTimeZone>
#include <QTreeView>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chatstore;
using namespace tarnel::test;
using MenuItem = SideMenuState::MenuItem;

namespace {

// What a hit asked the pane to show.
QStringList shownHits;

class StandInPhonebookPane : public QWidget, public PhonebookPresenting
{
    Q_OBJECT
public:
    void showPhonebookRecord(const QVXPhonebookRecordPtr &record) override
    {
        shownHits << "record " + record->displayName();
    }
    void showLocalContact(const LocalContact &contact) override { shownHits << "contact " + contact.identifier; }
};

class StandInChatPane : public QWidget, public ConversationPresenting
{
    Q_OBJECT
public:
    QVConversationPtr shownConversation() const override { return shown; }
    void showConversation(const QVConversationPtr &conversation) override { showConversation(conversation, nullptr); }
    void showConversation(const QVConversationPtr &conversation, const QVMessagePtr &target) override
    {
        shown = conversation;
        shownHits << "conversation " + MainSearch::conversationName(*conversation) + " at "
                + (target ? target->uid() : QStringLiteral("-"));
    }
    QVConversationPtr shown;
};

// A chat pane that leaves the focus where it is when it shows a conversation: the main screen gives it to the
// pane's first control.
class StandInChatPaneWithField : public StandInChatPane
{
    Q_OBJECT
public:
    StandInChatPaneWithField() : field(new QLineEdit(this)) { field->setObjectName("composer"); }
    QLineEdit *field;
};

class MainSearchNavigationTest : public test::WindowControllerTest
{
protected:
    void SetUp() override
    {
        shownHits.clear();
        profile = std::make_shared<QVXUserProfile>();
        profile->setIsSignedIn(true);
        profile->setServer("pbx.example.com");
        profile->setExtension("1001");
        profile->setHasIMModule(true);
        profile->setServerVersion(QStringLiteral("5.2"));
        profile->setAclPermission(QVariantMap{{QStringLiteral("Conference"), QStringLiteral("0")}});
        phonebook = std::make_unique<QVXPhonebookManager>(profile);
        database = std::make_shared<QVChatDatabaseManager>(QStringLiteral("pbx.example.com"), QStringLiteral("1001"));
        ASSERT_TRUE(database->localContact());

        auto record = QVXPhonebookRecord::create();
        record->setRecordId("nora");
        record->setFirstName("Nora");
        record->setLastName("North");
        record->setPhoneNum("555 0100");
        phonebook->addRecord(record, false);
        addressBook = {LocalContact{}};
        addressBook[0].identifier = "ab-1";
        addressBook[0].givenName = "Nils";
        addressBook[0].familyName = "Nord";
        addressBook[0].fullName = "Nils Nord";

        Context &main = *database->persistenceController()->mainContext();
        auto nadia = main.insert<QVContact>();
        nadia->setUserId("nadia");
        nadia->setTargetUserIdToSendMsg("nadia");
        auto chat = main.insert<QVConversation>();
        chat->setLocalContact(database->localContact().get());
        chat->setRemoteContact(nadia.get());
        auto message = main.insert<QVMessage>();
        message->setUid("m1");
        message->setText("see the northern office");
        message->setTime(QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc()));
        message->setIsIncoming(true);
        message->setIsRead(true);
        message->setInConversation(chat.get());
        chat->setLastMessage(message.get());
        ASSERT_TRUE(main.save());

        // The real search screen, on this test's sources, as the main screen's dial-pad row.
        ScreenRegistry::shared().registerScene(
            QStringLiteral("QVKKeyPadViewController"), QStringLiteral("QVKMainScreenViewController"),
            [this](QWidget *parent) { return new QVKMainScreenViewController(sources(), parent); });
    }
    void TearDown() override
    {
        dropWindow();
        database.reset();
        phonebook.reset();
        drainEvents();
    }

    MainSearch::Sources sources() { return test::storeSearchSources(phonebook.get(), &addressBook, database); }

    // Signed in, the program's main screen on display, `text` typed into its search field.
    DesktopRootViewController &mainScreenSearching(const QString &text)
    {
        makeController().rootManager().setUserProfile(profile);
        controller->showMainScreen();
        controller->window()->show();
        auto *main = qobject_cast<DesktopRootViewController *>(controller->rootVC());
        EXPECT_NE(main, nullptr);
        search = qobject_cast<QVKMainScreenViewController *>(main->currentContent());
        EXPECT_NE(search, nullptr);
        QTest::keyClicks(search->searchField(), text);
        EXPECT_EVENTUALLY(search->mainSearch().isSearchingMessages(), false);
        return *main;
    }

    // Enter on the hit named `name` in the section `section`.
    void open(const QString &section, const QString &name)
    {
        QTreeView *outline = search->resultsView()->outlineView();
        const QAbstractItemModel &model = *outline->model();
        QModelIndex hit;
        for (int s = 0; s < model.rowCount(); ++s)
            if (model.index(s, 0).data().toString() == section)
                for (int row = 0; row < model.rowCount(model.index(s, 0)); ++row)
                    if (model.index(row, 0, model.index(s, 0)).data().toString() == name)
                        hit = model.index(row, 0, model.index(s, 0));
        ASSERT_TRUE(hit.isValid()) << section.toStdString() << " / " << name.toStdString();
        outline->setFocus();
        outline->setCurrentIndex(hit);
        QTest::keyClick(outline, Qt::Key_Return);
    }

    std::shared_ptr<QVXUserProfile> profile;
    std::unique_ptr<QVXPhonebookManager> phonebook;
    std::shared_ptr<QVChatDatabaseManager> database;
    LocalContactList addressBook;
    QPointer<QVKMainScreenViewController> search;
};

struct HitCase {
    const char *section;
    const char *name;
    MenuItem row;
    const char *shown; // what the stand-in pane was asked to show
};

const HitCase kHitCases[] = {
    {"Corvanta Contact", "Nora North", MenuItem::phonebook, "record Nora North"},
    {"Local Contact", "Nils Nord", MenuItem::phonebook, "contact ab-1"},
    {"Conversation", "nadia", MenuItem::chat, "conversation nadia at -"},
    {"Message", "nadia", MenuItem::chat, "conversation nadia at m1"},
};

} // namespace

TEST_F(MainSearchNavigationTest, UntilThePanesExistAHitSwitchesTheSideMenuToItsRow)
{
    // No phonebook or chat screen yet: their rows show the stand-in labels the main screen makes.
    ScreenRegistry::shared().registerScene(QStringLiteral("QVKPhonebookViewController"),
                                           QStringLiteral("QVKPhonebookViewController"),
                                           [](QWidget *) -> QWidget * { return nullptr; });
    ScreenRegistry::shared().registerScene(QStringLiteral("QVKChatStoryboard"),
                                           QStringLiteral("QVKChatRootViewController"),
                                           [](QWidget *) -> QWidget * { return nullptr; });
    for (const HitCase &c : kHitCases) {
        SCOPED_TRACE(c.shown);
        DesktopRootViewController &main = mainScreenSearching("n");
        ASSERT_FALSE(HasFailure());
        open(c.section, c.name);
        EXPECT_EQ(main.currentContent(), main.contentFor(c.row));
        EXPECT_EQ(main.menuVC()->tableView()->currentRow(), main.menuVC()->state().rowOf(c.row));
        EXPECT_EQ(main.currentContent()->objectName(),
                  c.row == MenuItem::chat ? "QVKChatRootViewController" : "QVKPhonebookViewController");
    }
    EXPECT_TRUE(shownHits.isEmpty());
}

TEST_F(MainSearchNavigationTest, AHitOpensItsRowAndShowsTheHitThere)
{
    ScreenRegistry::shared().registerScene(QStringLiteral("QVKPhonebookViewController"),
                                           QStringLiteral("QVKPhonebookViewController"),
                                           [](QWidget *) -> QWidget * { return new StandInPhonebookPane; });
    ScreenRegistry::shared().registerScene(QStringLiteral("QVKChatStoryboard"),
                                           QStringLiteral("QVKChatRootViewController"),
                                           [](QWidget *) -> QWidget * { return new StandInChatPane; });
    for (const HitCase &c : kHitCases) {
        SCOPED_TRACE(c.shown);
        shownHits.clear();
        DesktopRootViewController &main = mainScreenSearching("n");
        ASSERT_FALSE(HasFailure());
        open(c.section, c.name);
        EXPECT_EQ(main.currentContent(), main.contentFor(c.row));
        EXPECT_EQ(main.menuVC()->tableView()->currentRow(), main.menuVC()->state().rowOf(c.row));
        EXPECT_EQ(shownHits, QStringList{c.shown});
    }

    // A section row opens nothing and leaves the search on show.
    shownHits.clear();
    DesktopRootViewController &main = mainScreenSearching("n");
    QTreeView *outline = search->resultsView()->outlineView();
    outline->setFocus();
    outline->setCurrentIndex(outline->model()->index(0, 0));
    QTest::keyClick(outline, Qt::Key_Return);
    EXPECT_EQ(main.currentContent(), search.data());
    EXPECT_TRUE(shownHits.isEmpty());
}

// A hit opened from the search takes the keyboard along: the focus is on what the hit opened (the phonebook's
// detail rows or the contact's details, the chat pane's first control), the side menu's picture brings up
// nothing, and keys typed next reach the pane.
TEST_F(MainSearchNavigationTest, AnOpenedHitTakesTheKeyboard)
{
    ScreenRegistry::shared().registerScene(QStringLiteral("QVKPhonebookViewController"),
                                           QStringLiteral("QVKPhonebookViewController"),
                                           [](QWidget *parent) -> QWidget * { return new QVKPhonebookViewController(parent); });
    ScreenRegistry::shared().registerScene(QStringLiteral("QVKChatStoryboard"),
                                           QStringLiteral("QVKChatRootViewController"),
                                           [](QWidget *) -> QWidget * { return new StandInChatPaneWithField; });
    const struct {
        HitCase hit;
        const char *focus; // what has the keyboard afterwards
    } cases[] = {
        {kHitCases[0], "the record's detail rows"},
        {kHitCases[1], "the contact's details"},
        {kHitCases[2], "the chat pane's field"},
        {kHitCases[3], "the chat pane's field"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hit.shown);
        DesktopRootViewController &main = mainScreenSearching("n");
        ASSERT_FALSE(HasFailure());
        controller->window()->activateWindow();
        ASSERT_EVENTUALLY(QApplication::activeWindow() == controller->window(), true);
        open(c.hit.section, c.hit.name);
        QWidget *pane = main.currentContent();
        ASSERT_EQ(pane, main.contentFor(c.hit.row));
        QWidget *focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        EXPECT_TRUE(pane->isAncestorOf(focus)) << "the focus is on " << focus->metaObject()->className();
        EXPECT_NE(focus, main.menuVC()->avatarView());
        EXPECT_FALSE(main.menuVC()->editAvatarButtonBox()->isVisibleTo(main.menuVC()));

        QWidget *expected = nullptr;
        if (auto *phonebook = qobject_cast<QVKPhonebookViewController *>(pane)) {
            if (c.hit.row == MenuItem::phonebook && phonebook->split().detail() == PhonebookSplit::Detail::record)
                expected = phonebook->recordDetail()->tableView();
            else
                expected = phonebook->findChild<QVKLocalContactDetailView *>()->detailsLabel();
        } else {
            expected = static_cast<StandInChatPaneWithField *>(pane)->field;
        }
        EXPECT_EQ(focus, expected) << c.focus;
        if (auto *rows = qobject_cast<QListView *>(expected)) {
            EXPECT_EQ(rows->currentIndex().row(), 0) << "a screen reader starts at the first detail";
        }
        if (auto *field = qobject_cast<QLineEdit *>(expected)) {
            QTest::keyClicks(static_cast<QWidget *>(nullptr), "hi");
            EXPECT_EQ(field->text(), "hi") << "typed keys reach the pane";
            field->clear();
        }
    }
}

#include "main_search_navigation_test.moc"
