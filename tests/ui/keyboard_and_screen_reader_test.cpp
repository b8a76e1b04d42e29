// The signed-in window as the keyboard and a screen reader meet it: every window and control named, counts
// said as text, the side menu's rows moved through with the arrows and opened with Enter, and the ringing window
// answered by a choice the user moved to, never by a key typed for another window. Names and roles are read
// through Qt's accessibility interface, as the desktop's screen reader reads them.
#include "helpers/WindowControllerTest.h"
#include "account/QVXUserProfile.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "shell/QVKRootManager.h"
#include "support/TestKit.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/shell/ShellScreens.h"
#include "ui/main/DesktopRootViewController.h"
#include "ui/main/IncomingCallWindows.h"
#include "ui/main/QVKIncomingScreenViewController.h"
#include "ui/main/QVKMenuViewController.h"
#include "ui/main/DesktopRootWindowController.h"

#include <QAccessible>
#include <QApplication>
#include <QMainWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

QString accessibleName(QObject *object)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(object);
    return iface ? iface->text(QAccessible::Name) : QStringLiteral("<no interface>");
}

QAccessible::Role accessibleRole(QObject *object)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(object);
    return iface ? iface->role() : QAccessible::NoRole;
}

// The names of an item view's rows, as its accessible children say them.
QStringList accessibleRowNames(QObject *view)
{
    QStringList names;
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(view);
    if (!iface)
        return names;
    for (int i = 0; i < iface->childCount(); ++i)
        if (QAccessibleInterface *child = iface->child(i); child && child->role() != QAccessible::ColumnHeader)
            names << child->text(QAccessible::Name);
    return names;
}

// The accessible row of an item view that a screen reader names so.
QAccessibleInterface *accessibleRow(QObject *view, const QString &name)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(view);
    for (int i = 0; iface && i < iface->childCount(); ++i)
        if (QAccessibleInterface *child = iface->child(i); child && child->text(QAccessible::Name) == name)
            return child;
    return nullptr;
}

std::shared_ptr<QVXUserProfile> chatAccount()
{
    auto p = std::make_shared<QVXUserProfile>();
    p->setServer(QStringLiteral("pbx.example"));
    p->setExtension(QStringLiteral("100"));
    p->setHasIMModule(true);
    p->setServerVersion(QStringLiteral("5.2"));
    p->setAclPermission(QVariantMap{{QStringLiteral("Conference"), QStringLiteral("0")}});
    return p;
}

class KeyboardAndScreenReaderTest : public test::WindowControllerTest
{
protected:
    // Signed in with chat (no conference), the real main screen on display.
    DesktopRootViewController *signedIn()
    {
        registerShellScreens(registry);
        registerMainScreens(registry);
        makeController().setScreenRegistry(&registry);
        controller->rootManager().setUserProfile(chatAccount());
        controller->showMainScreen();
        controller->window()->show();
        return qobject_cast<DesktopRootViewController *>(controller->rootVC());
    }

    ScreenRegistry registry;
};

} // namespace

TEST_F(KeyboardAndScreenReaderTest, TheMainWindowAndTheSideMenuAreNamedAndTheBadgesSaidAsText)
{
    DesktopRootViewController *main = signedIn();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(accessibleName(controller->window()), "Tarnel");
    QVKMenuTableView *rows = main->menuVC()->tableView();
    EXPECT_EQ(accessibleName(rows), "Main menu");
    EXPECT_EQ(accessibleName(main->menuVC()->avatarView()), "Your picture");

    SideMenuState &state = main->menuVC()->state();
    state.updateHistoryBadge(2);
    state.updateVoicemailBadge(5);
    EXPECT_EQ(accessibleRowNames(rows),
              (QStringList{"Call", "Chat", "Phonebook", "History, 2 missed", "Voicemail, 5 new"}));
    // A count back to 0 is no longer said.
    state.updateHistoryBadge(0);
    EXPECT_EQ(accessibleRowNames(rows).at(3), "History");
}

TEST_F(KeyboardAndScreenReaderTest, TheSideMenuMovesWithTheArrowsAndOpensWithEnter)
{
    DesktopRootViewController *main = signedIn();
    ASSERT_NE(main, nullptr);
    QVKMenuTableView *rows = main->menuVC()->tableView();
    QWidget *dialPad = main->currentContent();
    ASSERT_EQ(rows->currentRow(), 0);
    main->menuVC()->state().updateHistoryBadge(4);
    controller->window()->activateWindow();
    rows->setFocus();
    ASSERT_EVENTUALLY(rows->hasFocus(), true);

    // The arrows move the focus, not the pane: passing the history row keeps its missed calls.
    const QImage beforeMove = rows->grab().toImage();
    QTest::keyClick(rows, Qt::Key_Down);
    QTest::keyClick(rows, Qt::Key_Down);
    QTest::keyClick(rows, Qt::Key_Down);
    EXPECT_EQ(rows->currentRow(), 3);
    EXPECT_EQ(main->currentContent(), dialPad);
    EXPECT_EQ(main->menuVC()->state().badge(SideMenuState::MenuItem::history), 4);
    EXPECT_NE(rows->grab().toImage(), beforeMove) << "the row in focus is drawn so";
    QTest::keyClick(rows, Qt::Key_Up);
    ASSERT_EQ(rows->currentRow(), 2);

    // Enter opens the row in focus: the phonebook pane, its row selected.
    QTest::keyClick(rows, Qt::Key_Return);
    EXPECT_EQ(main->currentContent(), main->contentFor(SideMenuState::MenuItem::phonebook));
    EXPECT_EQ(rows->selectedItems().size(), 1);
    EXPECT_EQ(rows->row(rows->selectedItems().front()), 2);
    // Space as well: the history, whose missed calls are seen now.
    QTest::keyClick(rows, Qt::Key_Down);
    QTest::keyClick(rows, Qt::Key_Space);
    EXPECT_EQ(main->currentContent(), main->contentFor(SideMenuState::MenuItem::history));
    EXPECT_EQ(main->menuVC()->state().badge(SideMenuState::MenuItem::history), 0);

    // Without the focus the rows draw no focus frame.
    const QImage focused = rows->grab().toImage();
    rows->clearFocus();
    ASSERT_FALSE(rows->hasFocus());
    EXPECT_NE(rows->grab().toImage(), focused);
}

TEST_F(KeyboardAndScreenReaderTest, TheKeyboardReachesTheButtonThatChangesThePicture)
{
    DesktopRootViewController *main = signedIn();
    ASSERT_NE(main, nullptr);
    QVKMenuViewController *menu = main->menuVC();
    QWidget *picture = menu->avatarView();
    QWidget *change = menu->editAvatarButtonBox();
    QVKMenuTableView *rows = menu->tableView();
    controller->window()->activateWindow();
    rows->setFocus();
    ASSERT_EVENTUALLY(rows->hasFocus(), true);
    EXPECT_FALSE(change->isVisibleTo(menu));

    // Back from the rows the focus comes to the picture, which says what Space does there but brings up
    // nothing by its focus alone: the rows below stay where they are.
    const int rowsTop = rows->mapTo(menu, QPoint(0, 0)).y();
    for (int presses = 0; presses < 10 && QApplication::focusWidget() != picture; ++presses)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    ASSERT_EQ(QApplication::focusWidget(), picture);
    EXPECT_EQ(picture->accessibleDescription(), "Change picture…");
    EXPECT_FALSE(change->isVisibleTo(menu));
    EXPECT_EQ(rows->mapTo(menu, QPoint(0, 0)).y(), rowsTop);
    // Space brings up the button with the focus on it.
    QTest::keyClick(picture, Qt::Key_Space);
    ASSERT_EQ(QApplication::focusWidget(), change);
    EXPECT_TRUE(change->isVisibleTo(menu));
    EXPECT_EQ(accessibleName(change), "Change picture…");
    EXPECT_EQ(accessibleRole(change), QAccessible::Button);

    // The pointer passing over and away leaves it while it has the focus.
    menu->mouseOverBoxDidEnter(menu->avatarImageViewMouseOverBox());
    menu->mouseOverBoxDidExit(menu->avatarImageViewMouseOverBox());
    EXPECT_TRUE(change->isVisibleTo(menu));

    // Once the focus moves on, it goes away again.
    QTest::keyClick(change, Qt::Key_Tab);
    EXPECT_NE(QApplication::focusWidget(), change);
    EXPECT_FALSE(change->isVisibleTo(menu));
}

TEST_F(KeyboardAndScreenReaderTest, TheRingingWindowIsANamedNotificationAnsweredOnlyByAChoiceTheUserMovedTo)
{
    IncomingCallWindows windows;
    QList<bool> accepted;
    IncomingCallWindows::Actions actions;
    actions.callCount = [] { return 1; };
    actions.accept = [&](IncomingCallWindows::CallKey, bool video) { accepted.append(video); };
    actions.resolveName = [](const QString &number) { return number == "2003" ? QStringLiteral("Carol") : QString(); };
    actions.makeWindow = [&](const IncomingCallWindows::CallInfo &call, bool first) -> QWidget * {
        return new QVKIncomingScreenViewController(windows, call, first, first ? QStringLiteral("Carol") : QString());
    };
    windows.setActions(actions);
    int key = 0;
    IncomingCallWindows::CallInfo call;
    call.key = &key;
    call.state = IncomingCallWindows::IncomingReceived;
    call.number = QStringLiteral("2003");
    call.remoteVideo = true;
    call.paramsVideo = true;
    windows.callStateChanged(call);
    auto *window = qobject_cast<QVKIncomingScreenViewController *>(windows.windowFor(&key));
    ASSERT_NE(window, nullptr);

    // A notification: readers speak one as it shows, where a dialog shown without the focus says nothing.
    EXPECT_EQ(accessibleRole(window), QAccessible::Notification);
    EXPECT_EQ(accessibleName(window), "Incoming call from Carol");
    EXPECT_EQ(accessibleName(window->answerButton()), "Answer");
    EXPECT_EQ(accessibleName(window->answerWithVideoButton()), "Answer with Video");
    EXPECT_EQ(accessibleName(window->declineButton()), "Decline");

    // Given the keyboard (as a desktop may do when it comes up), the window itself has the focus and no choice
    // is the default: Enter, Space and Escape typed for another window choose nothing and leave it ringing.
    window->activateWindow();
    ASSERT_EVENTUALLY(window->isActiveWindow(), true);
    EXPECT_EQ(QApplication::focusWidget(), window);
    for (QPushButton *button : {window->answerButton(), window->answerWithVideoButton(), window->declineButton()})
        EXPECT_FALSE(button->isDefault()) << button->text().toStdString();
    for (Qt::Key typed : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_Escape})
        QTest::keyClick(QApplication::focusWidget(), typed);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(accepted.isEmpty());
    // Tab moves to the answer first, then to the answer with video and the decline; back to the answer, Enter
    // answers (with the camera off).
    QTest::keyClick(window, Qt::Key_Tab);
    EXPECT_EQ(window->focusWidget(), window->answerButton());
    QTest::keyClick(window, Qt::Key_Tab);
    EXPECT_EQ(window->focusWidget(), window->answerWithVideoButton());
    QTest::keyClick(window, Qt::Key_Tab);
    EXPECT_EQ(window->focusWidget(), window->declineButton());
    QTest::keyClick(window, Qt::Key_Backtab);
    QTest::keyClick(window, Qt::Key_Backtab);
    ASSERT_EQ(QApplication::focusWidget(), window->answerButton());
    EXPECT_TRUE(window->answerButton()->isDefault());
    EXPECT_TRUE(accepted.isEmpty());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(accepted, QList<bool>{false});
    // The answer's mnemonic answers too (its click plays out first): a deliberate key of this window.
    QTest::keyClick(window, Qt::Key_A, Qt::AltModifier);
    EXPECT_EVENTUALLY(accepted, (QList<bool>{false, false}));
}

// A screen reader's action on a side menu row opens its pane, as Enter and a click do (not merely selecting
// the row); on the row already on show it leaves that pane on show and its row selected.
TEST_F(KeyboardAndScreenReaderTest, TheSideMenuRowsAccessibleActionOpensItsPane)
{
    using MenuItem = SideMenuState::MenuItem;
    DesktopRootViewController *main = signedIn();
    ASSERT_NE(main, nullptr);
    QVKMenuTableView *rows = main->menuVC()->tableView();
    main->menuVC()->state().updateHistoryBadge(3);
    QSignalSpy opened(main->menuVC(), &QVKMenuViewController::rowActivated);
    const auto activate = [&](const QString &name) {
        QAccessibleInterface *row = accessibleRow(rows, name);
        ASSERT_TRUE(row && row->actionInterface()) << name.toStdString();
        const QStringList actions = row->actionInterface()->actionNames();
        ASSERT_FALSE(actions.isEmpty());
        row->actionInterface()->doAction(actions.front());
    };
    const auto selectedRow = [&] { return rows->selectedItems().size() == 1 ? rows->row(rows->selectedItems().front()) : -1; };

    activate(QStringLiteral("Phonebook"));
    EXPECT_EQ(main->currentContent(), main->contentFor(MenuItem::phonebook));
    EXPECT_EQ(selectedRow(), 2);
    EXPECT_EQ(opened.size(), 1);

    // The history: its missed calls are seen, as when it is clicked.
    activate(QStringLiteral("History, 3 missed"));
    EXPECT_EQ(main->currentContent(), main->contentFor(MenuItem::history));
    EXPECT_EQ(main->menuVC()->state().badge(MenuItem::history), 0);
    EXPECT_EQ(selectedRow(), 3);

    // Again on the row on show: the history stays, its row selected.
    activate(QStringLiteral("History"));
    ASSERT_EVENTUALLY(selectedRow(), 3);
    EXPECT_EQ(main->currentContent(), main->contentFor(MenuItem::history));

    // A click opens a row once.
    opened.clear();
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, rows->visualItemRect(rows->item(1)).center());
    EXPECT_EQ(main->currentContent(), main->contentFor(MenuItem::chat));
    EXPECT_EQ(selectedRow(), 1);
    test::drainEvents();
    EXPECT_EQ(opened.size(), 1);
}
