// The call comes to where the user is, under a real window manager: openbox with two workspaces on an Xvfb of
// the test's own, 1600 × 1000. The program's main window, signed in against the demo site (1102 calls once the
// account is registered), runs in a child of this test on that display; the test reads the window manager's
// view (each window's workspace and frame) over an X connection of its own, and moves windows and workspaces
// as the user does with a pager:
// - the main window, maximised on the voicemail tab, is on workspace 2 while the user is on workspace 1, where
//   the call rings; Answer brings the call window to workspace 1;
// - the user then takes the window back to workspace 2: it stays there;
// - on workspace 2, the call goes into its mini window: the mini window lies on the screen and covers none of
//   the main window's controls (Refresh and Greetings… are at its top right);
// - the main window taken to workspace 1, "back to the call window" from the mini window brings it to 2.
#include "calling/CallManager.h"
#include "calling/CodecManager.h"
#include "chat/QVChatManager.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "helpers/CallingTestKit.h"
#include "helpers/WindowControllerTest.h"
#include "shell/QVKRootManager.h"
#include "support/ChildProcess.h"
#include "support/DemoSiteProcess.h"
#include "support/Kamailio.h"
#include "support/ProsodyServer.h"
#include "support/PulseAudioNullSource.h"
#include "support/TestKit.h"
#include "support/WindowManagerDisplay.h"
#include "helpers/DemoSiteWindowTest.h"
#include "ui/calls/CallScreens.h"
#include "ui/main/DesktopRootViewController.h"
#include "ui/main/DesktopRootWindowController.h"
#include "ui/main/QVKIncomingScreenViewController.h"
#include "ui/main/QVKMenuViewController.h"
#include "ui/main/SideMenuState.h"
#include "ui/shell/QVKLoginViewController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>
#include <linphone++/linphone.hh>

#include <memory>
#include <optional>

using namespace tarnel;
using namespace tarnel::test;

namespace {

const QRect kScreen(0, 0, 1600, 1000);

QString text(const std::optional<uint32_t> &value) { return value ? QString::number(*value) : QStringLiteral("none"); }

QString text(const std::optional<QRect> &r)
{
    return r ? QStringLiteral("%1,%2,%3,%4").arg(r->x()).arg(r->y()).arg(r->width()).arg(r->height())
             : QStringLiteral("none");
}

template<typename T> T *shownTopLevel()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *found = qobject_cast<T *>(w); found && found->isVisible())
            return found;
    return nullptr;
}

// The controls of `window` (buttons, fields, choosers) a window over `area` would cover, by name.
QStringList controlsUnder(QWidget *window, const QRect &area)
{
    QStringList covered;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        const bool control = qobject_cast<QAbstractButton *>(w) || qobject_cast<QLineEdit *>(w)
            || qobject_cast<QComboBox *>(w);
        if (!control || !w->isVisible() || w->visibleRegion().isEmpty())
            continue;
        if (QRect(w->mapToGlobal(QPoint(0, 0)), w->size()).intersects(area)) {
            const auto *button = qobject_cast<QAbstractButton *>(w);
            covered << (button && !button->text().isEmpty() ? button->text() : w->objectName());
        }
    }
    return covered;
}

// The child: the program's window on the display the parent started. Reports what the window manager says at
// each step; a step that cannot be taken ends the walk with "failed=<why>".
int walkWorkspaces()
{
    X11Desktop desk(qEnvironmentVariable("DISPLAY"));
    const auto fail = [](const QString &why) {
        report(QStringLiteral("failed"), why);
        return 1;
    };
    if (!desk.isConnected())
        return fail(QStringLiteral("no X connection"));
    PulseAudioNullSource pulse;
    DemoSiteProcess site;
    QString why;
    if (!pulse.start(&why) || !site.start(&why) || !site.trustItsCA())
        return fail(why);
    SecureSuite().setInteger(CallManager::kLoggingSettingsKey, 0);
    QVKRootManager::resetSharedForTesting();
    ManualReachabilitySource unreachable{ReachabilityStatus::NotReachable};
    QVKRootManager::shared().setOptions(demoSiteOptions(site, &unreachable));
    int result = 0;
    {
        DesktopRootWindowController controller(QVKRootManager::shared());
        QMainWindow *window = controller.window();
        controller.windowDidLoad();
        window->resize(1024, 700);
        window->show();
        if (!QTest::qWaitForWindowExposed(window, tarnel::test::kStateWaitMs))
            return fail(QStringLiteral("the window never showed"));
        const auto mainScreen = [&] { return qobject_cast<DesktopRootViewController *>(controller.rootVC()); };
        const auto core = [&] {
            CallManager *calls = controller.rootManager().callManager();
            return calls ? calls->core() : nullptr;
        };

        // Signed in through the form.
        auto *login = qobject_cast<QVKLoginViewController *>(controller.contentViewController());
        if (!login)
            return fail(QStringLiteral("no login form"));
        typeTheDemoAccount(login, site);
        if (!waitUntil([&] { return mainScreen() && controller.contentViewController() == mainScreen(); }, 30000))
            return fail(QStringLiteral("no main screen after the sign-in"));

        // The voicemail tab, maximised: its Refresh and Greetings… are at the window's top right.
        QVKMenuTableView *menu = mainScreen()->menuVC()->tableView();
        for (int row = 0; row < menu->count(); ++row)
            if (menu->item(row)->data(Qt::UserRole).toInt() == int(SideMenuState::MenuItem::voicemail))
                menu->setCurrentRow(row);
        window->showMaximized();
        if (!waitUntil([&] { return desk.frameOf(quint32(window->winId())).value_or(QRect()).width() >= 1500; }))
            return fail(QStringLiteral("the window was not maximised: ") + text(desk.frameOf(quint32(window->winId()))));

        // 1102 rings on workspace 1; the main window is on workspace 2.
        if (!waitUntil([&] { return shownTopLevel<QVKIncomingScreenViewController>() != nullptr; }, 40000))
            return fail(QStringLiteral("1102 never rang"));
        auto *ring = shownTopLevel<QVKIncomingScreenViewController>();
        const auto mainId = quint32(window->winId());
        desk.moveWindow(mainId, 1);
        desk.switchTo(0);
        waitUntil([&] { return desk.workspaceOf(mainId) == 1u && desk.currentWorkspace() == 0u; });
        report(QStringLiteral("mainBeforeAnswer"), text(desk.workspaceOf(mainId)));
        waitUntil([&] { return desk.workspaceOf(quint32(ring->winId())).has_value(); });
        report(QStringLiteral("ringWorkspace"), text(desk.workspaceOf(quint32(ring->winId()))));
        if (!ring->answerButton())
            return fail(QStringLiteral("the ring window has no Answer"));
        QTest::mouseClick(ring->answerButton(), Qt::LeftButton);
        const auto inCall = [&] {
            return qobject_cast<QVKRootInCallViewController *>(controller.rootInCallVC());
        };
        if (!waitUntil([&] { return inCall() && controller.contentViewController() == inCall(); }))
            return fail(QStringLiteral("the answered call never showed"));
        waitUntil([&] { return desk.workspaceOf(mainId) == 0u; });
        report(QStringLiteral("afterAnswer"), text(desk.workspaceOf(mainId)));

        // The user takes the window back to workspace 2 (a pager's move) and it stays: nothing pulls it back while
        // the call goes on (a check that nothing happens, so it waits a fixed time: three ticks of its clock).
        desk.moveWindow(mainId, 1);
        waitUntil([&] { return desk.workspaceOf(mainId) == 1u; });
        processEventsFor(3000);
        report(QStringLiteral("afterUserMovedIt"), text(desk.workspaceOf(mainId)));

        // On workspace 2 the call goes into its mini window, over the maximised main window's voicemail tab.
        desk.switchTo(1);
        waitUntil([&] { return desk.currentWorkspace() == 1u; });
        QTest::mouseClick(inCall()->inCallVC()->minimizeButton(), Qt::LeftButton);
        if (!waitUntil([&] { return shownTopLevel<QVKMiniInCallViewController>() != nullptr; }))
            return fail(QStringLiteral("no mini window"));
        auto *mini = shownTopLevel<QVKMiniInCallViewController>();
        const auto miniId = quint32(mini->winId());
        // Placed once its frame is known: on the screen, or as far as it goes.
        waitUntil([&] { return kScreen.contains(desk.frameOf(miniId).value_or(QRect(-1, -1, 1, 1))); });
        drainEvents();
        const std::optional<QRect> miniFrame = desk.frameOf(miniId);
        report(QStringLiteral("miniFrame"), text(miniFrame));
        report(QStringLiteral("miniCovers"), miniFrame ? controlsUnder(window, *miniFrame).join(u'|') : QString());

        // The main window on workspace 1, the user with the mini window on 2: back to the call window.
        desk.moveWindow(mainId, 0);
        waitUntil([&] { return desk.workspaceOf(mainId) == 0u; });
        QTest::mouseDClick(mini, Qt::LeftButton);
        waitUntil([&] { return desk.workspaceOf(mainId) == 1u; });
        report(QStringLiteral("afterBackToCall"), text(desk.workspaceOf(mainId)));

        if (inCall())
            QTest::mouseClick(inCall()->inCallVC()->hangUpButton(), Qt::LeftButton);
        if (!waitUntil([&] { return core() && core()->getCallsNb() == 0; }))
            result = fail(QStringLiteral("the call did not end"));
    }
    resetProgramManagers();
    return result;
}

const ChildEntry kWorkspaceWalk("call-workspace-walk", walkWorkspaces);

QRect rectOf(const QString &value)
{
    const QStringList parts = value.split(u',');
    return parts.size() == 4 ? QRect(parts[0].toInt(), parts[1].toInt(), parts[2].toInt(), parts[3].toInt()) : QRect();
}

} // namespace

TEST(CallWorkspaceTest, TheCallComesToTheUsersWorkspaceAndItsMiniWindowCoversNoControl)
{
    TARNEL_REQUIRE_PEER(WindowManagerDisplay::isAvailable(), "openbox (with Xvfb)");
    TARNEL_REQUIRE_PEER(Kamailio::isAvailable(), "kamailio");
    TARNEL_REQUIRE_PEER(ProsodyServer::isAvailable(), "prosody");
    TARNEL_REQUIRE_PEER(PulseAudioNullSource::isAvailable(), "pulseaudio");
    WindowManagerDisplay display;
    QString why;
    ASSERT_TRUE(display.start({kScreen.size(), 2}, &why)) << why.toStdString();

    const std::unique_ptr<QProcess> child = startChild(QStringLiteral("call-workspace-walk"), {}, display.environment());
    ASSERT_TRUE(child->waitForStarted(30000));
    ASSERT_TRUE(child->waitForFinished(400000));
    const QByteArray out = child->readAllStandardOutput();
    const QMap<QString, QString> seen = childReport(out);
    const std::string log = child->readAllStandardError().right(6000).toStdString();
    QStringList reported;
    for (auto it = seen.cbegin(); it != seen.cend(); ++it)
        reported << it.key() + u'=' + it.value();
    SCOPED_TRACE("the child reported " + reported.join(QStringLiteral("; ")).toStdString());
    ASSERT_EQ(seen.value("failed"), QString()) << log;
    EXPECT_EQ(child->exitCode(), 0) << log;

    EXPECT_EQ(seen.value("ringWorkspace"), "0") << "the call rang away from the user";
    ASSERT_EQ(seen.value("mainBeforeAnswer"), "1") << "the pager's move did not take the window to workspace 2";
    EXPECT_EQ(seen.value("afterAnswer"), "0") << "the answered call stayed on workspace 2";
    EXPECT_EQ(seen.value("afterUserMovedIt"), "1") << "the window did not stay where the user put it";
    const QRect mini = rectOf(seen.value("miniFrame"));
    EXPECT_TRUE(kScreen.contains(mini)) << "the mini window's frame " << seen.value("miniFrame").toStdString()
                                        << " is not on the screen";
    EXPECT_EQ(seen.value("miniCovers"), QString()) << "the mini window covers the main window's controls";
    EXPECT_EQ(seen.value("afterBackToCall"), "1") << "back to the call window left it on the other workspace";
}
