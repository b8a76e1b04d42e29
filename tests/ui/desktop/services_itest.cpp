// Desktop notifications and the launcher badge on a private session bus, with a notification server and a
// dock of the test's own on it.
#include "account/QVXUserProfile.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "shell/QVKRootManager.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/shell/ShellScreens.h"
#include "ui/main/DesktopRootViewController.h"
#include "ui/main/DesktopRootWindowController.h"
#include "support/RecordingNotificationServer.h"
#include "support/SecretServiceSession.h"
#include "support/TestKit.h"
#include "ui/desktop/DesktopNotifications.h"
#include "ui/desktop/LauncherBadge.h"
#include "ui/main/SideMenuState.h"

#include <QMainWindow>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Stands in for the speakers: what the program played itself.
struct RecordingSoundPlayer final : AlertSoundPlayer {
    // Each play() call is appended in order. The tests compare this with an expected list, so an
    // empty list means the program itself played nothing.
    std::vector<AlertSound> played;
    void play(AlertSound sound) override { played.push_back(sound); }
};

// As traced in InlineReplyWhereTheServerOffersIt: the first field comes back as the response's
// actionIdentifier, "Reply" becomes the label of the inline-reply action, "Send" becomes the
// submit-button hint and "Input text here" becomes the placeholder hint.
const NotificationTextAction kReply{QStringLiteral("reply.action"), QStringLiteral("Reply"), QStringLiteral("Send"),
                                    QStringLiteral("Input text here")};

// Each test gets its own session bus, started by SecretServiceSession in BusOnly mode, and its own
// named client connection to it. Notification servers and the dock listener are put on that same
// bus address.
class DesktopServicesTest : public testing::Test
{
protected:
    // The sound server is redirected before the bus is checked. GoogleTest runs TearDown even when
    // SetUp stops early, so PULSE_SERVER is restored on every path once it has been saved.
    void SetUp() override
    {
        // Notifications that chime themselves reach a sound server nobody serves, never the desktop's.
        ASSERT_TRUE(noSoundServer.isValid());
        // A std::optional keeps "unset" apart from "set to an empty value", so TearDown can put
        // back exactly what was there.
        previousSoundServer =
            qEnvironmentVariableIsSet("PULSE_SERVER") ? std::optional(qgetenv("PULSE_SERVER")) : std::nullopt;
        // This points at a socket path inside the empty temporary directory, which the shown code
        // never creates.
        qputenv("PULSE_SERVER", "unix:" + noSoundServer.filePath(QStringLiteral("none")).toUtf8());
        TARNEL_REQUIRE_PEER(SecretServiceSession::isAvailable(), "dbus-daemon");
        // The session's log is streamed on failure so a daemon that would not start can be
        // diagnosed.
        ASSERT_TRUE(session.start(SecretServiceSession::Mode::BusOnly)) << session.log().toStdString();
        // The fixture's address makes the name unique per live fixture.
        // QDBusConnection::connectToBus hands back an existing connection when the name is already
        // in use.
        connectionName = QStringLiteral("tarnel-test-client-%1").arg(quintptr(this));
        // The connection is held in a unique_ptr so TearDown can drop this handle before closing
        // the named connection.
        bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(session.busAddress(), connectionName));
        ASSERT_TRUE(bus->isConnected());
    }
    void TearDown() override
    {
        // The handle is released first, then the named connection is closed.
        bus.reset();
        QDBusConnection::disconnectFromBus(connectionName);
        if (previousSoundServer)
            qputenv("PULSE_SERVER", *previousSoundServer);
        else
            qunsetenv("PULSE_SERVER");
    }

    // EXPECT is used rather than ASSERT because GoogleTest's ASSERT macros only work in functions
    // returning void. A server that is not serving still comes back, and the test fails later on
    // its checks.
    std::unique_ptr<RecordingNotificationServer> startServer(QStringList capabilities)
    {
        // The server goes on the same private bus address that the client connection uses.
        auto server = std::make_unique<RecordingNotificationServer>(session.busAddress(), std::move(capabilities));
        EXPECT_TRUE(server->isServing());
        return server;
    }

    // The category matches the one registered with kReply, so the reply action is offered wherever
    // a test registers it. The title comes out as the shown summary and the subtitle as the body.
    static DesktopNotification chatMessage(const QString &uid)
    {
        DesktopNotification n;
        n.identifier = uid;
        n.title = QStringLiteral("Alice");
        n.subtitle = QStringLiteral("see you at ten");
        n.category = QStringLiteral("allreply.action");
        return n;
    }

    // Members are destroyed in reverse order, so the bus handle goes first and the bus session
    // last.
    SecretServiceSession session;
    QTemporaryDir noSoundServer;
    std::optional<QByteArray> previousSoundServer;
    QString connectionName;
    std::unique_ptr<QDBusConnection> bus;
};

TEST_F(DesktopServicesTest, InlineReplyWhereTheServerOffersIt)
{
    // With "inline-reply" among the capabilities, the registered text action is shown as an inline
    // reply.
    auto server = startServer({QStringLiteral("body"), QStringLiteral("actions"), QStringLiteral("inline-reply")});
    DesktopNotifications notifications(*bus);
    notifications.registerCategory(QStringLiteral("allreply.action"), kReply);
    QSignalSpy responses(&notifications, &DesktopNotifications::responded);

    std::optional<bool> added;
    // The callback receives whether the server accepted the notification.
    notifications.add(chatMessage(QStringLiteral("uid-1")), [&](bool ok) { added = ok; });
    ASSERT_EVENTUALLY(added, std::optional<bool>(true));
    ASSERT_EQ(server->shown().size(), 1u);
    const auto &shown = server->shown().front();
    EXPECT_EQ(shown.summary, QStringLiteral("Alice"));
    EXPECT_EQ(shown.body, QStringLiteral("see you at ten"));
    // The actions list pairs identifiers with labels: "default" with "Open" and "inline-reply"
    // with the action's title.
    EXPECT_EQ(shown.actions,
              (QStringList{QStringLiteral("default"), QStringLiteral("Open"), QStringLiteral("inline-reply"),
                           QStringLiteral("Reply")}));
    EXPECT_EQ(shown.hints.value(QStringLiteral("x-kde-reply-placeholder-text")).toString(),
              QStringLiteral("Input text here"));
    EXPECT_EQ(shown.hints.value(QStringLiteral("x-kde-reply-submit-button-text")).toString(), QStringLiteral("Send"));

    // A reply from the server is mapped back to the notification's own identifier and to the
    // category's action identifier, carrying the typed text.
    server->reply(shown.id, QStringLiteral("on my way"));
    ASSERT_EVENTUALLY(responses.size(), 1);
    auto response = responses.at(0).at(0).value<NotificationResponse>();
    EXPECT_EQ(response.identifier, QStringLiteral("uid-1"));
    EXPECT_EQ(response.actionIdentifier, QStringLiteral("reply.action"));
    EXPECT_EQ(response.text, QStringLiteral("on my way"));

    // A click on the body answers with kDefaultAction and no text.
    server->invokeAction(shown.id, QStringLiteral("default"));
    ASSERT_EVENTUALLY(responses.size(), 2);
    response = responses.at(1).at(0).value<NotificationResponse>();
    EXPECT_EQ(response.identifier, QStringLiteral("uid-1"));
    EXPECT_EQ(response.actionIdentifier, DesktopNotifications::kDefaultAction);
    EXPECT_TRUE(response.text.isEmpty());
}

// Answering a notification brings the main window of the signed-in program forward, from wherever it was: hidden
// (its close button only hides it) or minimised. The desktop's activation token comes along with the click.
// (The focus itself is the window system's to grant; the offscreen platform of the tests grants it only once.)
TEST_F(DesktopServicesTest, AnsweringANotificationBringsTheMainWindowForward)
{
    // No category is registered here; both a click and an inline reply still count as an answer.
    auto server = startServer({QStringLiteral("body"), QStringLiteral("actions"), QStringLiteral("inline-reply")});
    DesktopNotifications notifications(*bus);
    QSignalSpy responses(&notifications, &DesktopNotifications::responded);
    ScreenRegistry registry;
    registerShellScreens(registry);
    registerMainScreens(registry);
    {
        // The controller is scoped in a block so it is destroyed before the shared root manager
        // and network agent are reset.
        DesktopRootWindowController controller(QVKRootManager::shared());
        controller.setScreenRegistry(&registry);
        // The notifications are handed to the controller, which is how their responses reach its
        // window.
        controller.setDesktopServices(&notifications, nullptr);
        // A profile with a server and an extension is set before the main screen is shown.
        auto profile = std::make_shared<QVXUserProfile>();
        profile->setServer(QStringLiteral("pbx.example"));
        profile->setExtension(QStringLiteral("100"));
        controller.rootManager().setUserProfile(profile);
        controller.showMainScreen();
        ASSERT_TRUE(qobject_cast<DesktopRootViewController *>(controller.rootVC()));
        QMainWindow *window = controller.window();

        struct Case {
            const char *where;
            std::function<void()> putAway;
            bool reply; // an inline reply instead of a click
            QString token;
        };
        // Only the first case carries an activation token. The others expect an empty token to
        // come through.
        const Case cases[] = {
            {"hidden, clicked", [window] { window->hide(); }, false, QStringLiteral("token-1")},
            {"minimised, clicked", [window] { window->showMinimized(); }, false, QString()},
            {"hidden, replied to", [window] { window->hide(); }, true, QString()},
        };
        // This counts the responses so far. It also makes each notification's identifier unique:
        // uid-0, uid-1 and uid-2.
        int answered = 0;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.where);
            // Each case starts from a shown window, so putAway always acts on a visible one.
            window->show();
            c.putAway();
            // Lets the hide or minimise take effect before the precondition is checked.
            drainEvents();
            ASSERT_TRUE(!window->isVisible() || window->isMinimized());
            std::optional<bool> added;
            notifications.add(chatMessage(QStringLiteral("uid-%1").arg(answered)), [&](bool ok) { added = ok; });
            ASSERT_EVENTUALLY(added, std::optional<bool>(true));
            // back() is the notification just added, since the server records every shown one in
            // order.
            const uint id = server->shown().back().id;
            if (c.reply)
                server->reply(id, QStringLiteral("on my way"));
            else
                server->invokeAction(id, DesktopNotifications::kDefaultAction, c.token);
            // The expected count is cumulative across cases: 1, 2, then 3.
            ASSERT_EVENTUALLY(responses.size(), ++answered);
            EXPECT_EQ(responses.last().at(0).value<NotificationResponse>().activationToken, c.token);
            EXPECT_TRUE(window->isVisible());
            EXPECT_FALSE(window->isMinimized());
        }
    }
    // Resets the shared singletons once the controller that used them is gone.
    QVKRootManager::resetSharedForTesting();
    QVXNetworkAgent::resetSharedForTesting();
}

TEST_F(DesktopServicesTest, WithoutInlineReplyTheActionOnlyOpens)
{
    // Without "inline-reply", even a registered text action shows only as the default Open action,
    // and no reply hints are sent.
    auto server = startServer({QStringLiteral("body"), QStringLiteral("actions")});
    DesktopNotifications notifications(*bus);
    notifications.registerCategory(QStringLiteral("allreply.action"), kReply);
    QSignalSpy responses(&notifications, &DesktopNotifications::responded);
    // add() is also called without a callback; the test waits on the server's record instead.
    notifications.add(chatMessage(QStringLiteral("uid-2")));
    notifications.add(chatMessage(QStringLiteral("uid-3")));
    ASSERT_EVENTUALLY(server->shown().size(), 2u);
    for (const auto &shown : server->shown()) {
        EXPECT_EQ(shown.actions, (QStringList{QStringLiteral("default"), QStringLiteral("Open")}));
        EXPECT_FALSE(shown.hints.contains(QStringLiteral("x-kde-reply-placeholder-text")));
    }
    // Each answer names its own notification; one closed by the server is forgotten.
    server->invokeAction(server->shown().at(1).id, QStringLiteral("default"));
    ASSERT_EVENTUALLY(responses.size(), 1);
    EXPECT_EQ(responses.at(0).at(0).value<NotificationResponse>().identifier, QStringLiteral("uid-3"));
    server->close(server->shown().at(0).id);
    // Gives the server's closed notice time to arrive before the late action on the same id.
    processEventsFor(100);
    server->invokeAction(server->shown().at(0).id, QStringLiteral("default"));
    tarnel::test::nothingHappensFor(200, "An action on a closed notification answers nothing",
                                    [&] { return responses.size() == 1; });
    EXPECT_EQ(responses.size(), 1);
}

// The first block has no server on the bus at all. Its DesktopNotifications is destroyed before a
// server starts.
TEST_F(DesktopServicesTest, NoServerOrARefusalReportsFailure)
{
    {
        DesktopNotifications notifications(*bus);
        std::optional<bool> added;
        notifications.add(chatMessage(QStringLiteral("uid-4")), [&](bool ok) { added = ok; });
        ASSERT_EVENTUALLY(added, std::optional<bool>(false));
    }
    auto server = startServer({QStringLiteral("actions")});
    // The second case has a server that is present but refuses the notification; it too reports
    // false.
    server->setFailing(true);
    DesktopNotifications notifications(*bus);
    std::optional<bool> added;
    notifications.add(chatMessage(QStringLiteral("uid-5")), [&](bool ok) { added = ok; });
    ASSERT_EVENTUALLY(added, std::optional<bool>(false));
}

// Each case's row gives the hints expected on the server (an empty QVariant means the hint is
// absent) and the sounds the program plays itself.
TEST_F(DesktopServicesTest, TheServerPlaysTheSoundWhereItCanElseTheProgramDoes)
{
    struct Case {
        const char *what;
        std::optional<QStringList> capabilities; // none: no server on the bus
        QString soundName;
        bool silent;
        QVariant soundNameHint;
        QVariant suppressHint;
        std::vector<AlertSound> played;
    };
    // Cases with sounds: with the capability, the name goes to the server as "sound-name"; a
    // silent notification sends only "suppress-sound". Without the capability, the program plays
    // Message for this name, Default for an empty one, and nothing when silent. With no server,
    // Default is played and add() reports false.
    const QString message = DesktopNotifications::kMessageSoundName;
    const QStringList withSound{QStringLiteral("body"), QStringLiteral("actions"), QStringLiteral("sound")};
    const QStringList withoutSound{QStringLiteral("body"), QStringLiteral("actions")};
    const Case cases[] = {
        {"server with sounds", withSound, message, false, message, QVariant(), {}},
        {"server with sounds, silent notification", withSound, message, true, QVariant(), true, {}},
        {"server without sounds", withoutSound, message, false, QVariant(), QVariant(), {AlertSound::Message}},
        {"server without sounds, default sound",
         withoutSound,
         QString(),
         false,
         QVariant(),
         QVariant(),
         {AlertSound::Default}},
        {"server without sounds, silent notification", withoutSound, message, true, QVariant(), QVariant(), {}},
        {"no server", std::nullopt, QString(), false, QVariant(), QVariant(), {AlertSound::Default}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<RecordingNotificationServer> server;
        if (c.capabilities)
            server = startServer(*c.capabilities);
        DesktopNotifications notifications(*bus);
        // The program is reported inactive in every case.
        notifications.setApplicationActive([] { return false; });
        auto player = std::make_shared<RecordingSoundPlayer>();
        notifications.setSoundPlayer(player);
        DesktopNotification n = chatMessage(QStringLiteral("uid-sound"));
        n.soundName = c.soundName;
        n.silent = c.silent;
        std::optional<bool> added;
        notifications.add(n, [&](bool ok) { added = ok; });
        // The expected result is true exactly when a server was started.
        ASSERT_EVENTUALLY(added, std::optional<bool>(bool(server)));
        EXPECT_EQ(player->played, c.played);
        if (!server)
            continue;
        ASSERT_EQ(server->shown().size(), 1u);
        const QVariantMap &hints = server->shown().front().hints;
        // QVariantMap::value returns an empty QVariant for a missing key, which is how an absent
        // hint is expected.
        EXPECT_EQ(hints.value(QStringLiteral("sound-name")), c.soundNameHint);
        EXPECT_EQ(hints.value(QStringLiteral("suppress-sound")), c.suppressHint);
    }
}

// A burst of one conversation's notifications, each sent once the one before was settled (as batches of a long
// burst come): with a server or without one, the program's own sound comes once per quiet period, and the
// server's capabilities are asked for once, not per notification.
TEST_F(DesktopServicesTest, ABurstChimesOncePerQuietPeriodWithOrWithoutAServerAndAsksOnce)
{
    // The server started here lacks the "sound" capability, so every chime is the program's own.
    struct Case {
        const char *what;
        bool server; // one that plays no sounds itself
        qint64 quietMs;
        size_t sounds;
    };
    constexpr int kBurst = 30;
    // A quiet period of 3600*1000 ms, one hour, outlasts the whole burst, so only the first of the
    // 30 notifications chimes. With 0 ms, every notification chimes, 30 in all.
    const Case cases[] = {
        {"no server, the burst within the quiet period", false, 3600 * 1000, 1},
        {"a server, the burst within the quiet period", true, 3600 * 1000, 1},
        {"no server, every notification after the quiet period", false, 0, kBurst},
        {"a server, every notification after the quiet period", true, 0, kBurst},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<RecordingNotificationServer> server;
        if (c.server)
            server = startServer({QStringLiteral("body"), QStringLiteral("actions")});
        DesktopNotifications notifications(*bus);
        notifications.setApplicationActive([] { return false; });
        notifications.setTagQuietMs(c.quietMs);
        auto player = std::make_shared<RecordingSoundPlayer>();
        notifications.setSoundPlayer(player);
        for (int i = 0; i < kBurst; ++i) {
            DesktopNotification n = chatMessage(QStringLiteral("uid-burst-%1").arg(i));
            n.soundName = DesktopNotifications::kMessageSoundName;
            n.tag = QStringLiteral("conversation-1");
            std::optional<bool> added;
            notifications.add(n, [&](bool ok) { added = ok; });
            // Each add is settled before the next one, so the notifications are strictly
            // sequential.
            ASSERT_EVENTUALLY(added, std::optional<bool>(c.server));
        }
        EXPECT_EQ(player->played, std::vector<AlertSound>(c.sounds, AlertSound::Message));
        // One capability request per DesktopNotifications instance, whatever the burst's length.
        EXPECT_EQ(notifications.capabilityRequests(), 1);
        if (server) {
            EXPECT_EQ(server->shown().size(), size_t(kBurst));
        }
    }
}

// The capabilities are asked for again only when the server's name changes owner: a server that starts after the
// program is asked once it is there, and one that goes leaves no capabilities behind, without a question.
TEST_F(DesktopServicesTest, TheCapabilitiesAreAskedForAgainOnlyWhenTheServerComesOrGoes)
{
    // A single instance lives through the whole test, so capabilityRequests() accumulates: 1 with
    // no server, 2 once a server comes, and still 2 after it goes.
    DesktopNotifications notifications(*bus);
    notifications.setApplicationActive([] { return false; });
    notifications.setSoundPlayer(std::make_shared<RecordingSoundPlayer>());
    int sent = 0;
    // waitUntil does not fail on its own; value_or(false) counts an add that never settled as a
    // failure.
    auto addAndSettle = [&] {
        std::optional<bool> added;
        notifications.add(chatMessage(QStringLiteral("uid-owner-%1").arg(++sent)), [&](bool ok) { added = ok; });
        waitUntil([&] { return added.has_value(); });
        return added.value_or(false);
    };
    EXPECT_FALSE(addAndSettle());
    EXPECT_FALSE(addAndSettle());
    EXPECT_FALSE(addAndSettle());
    EXPECT_EQ(notifications.capabilityRequests(), 1);
    EXPECT_TRUE(notifications.capabilities().isEmpty());

    const QStringList offered{QStringLiteral("body"), QStringLiteral("actions"), QStringLiteral("inline-reply")};
    {
        // The server is scoped to the block, so leaving it takes the server's name off the bus.
        auto server = startServer(offered);
        // Once the program has heard of it, the next notification asks it.
        EXPECT_EVENTUALLY((addAndSettle(), notifications.capabilities()), offered);
        EXPECT_EQ(notifications.capabilityRequests(), 2);
        EXPECT_TRUE(addAndSettle());
        EXPECT_TRUE(addAndSettle());
        EXPECT_EQ(notifications.capabilityRequests(), 2);
    }
    // The capabilities are cleared once the server has gone, without a new request, so the count
    // stays 2.
    EXPECT_EVENTUALLY(notifications.capabilities(), QStringList());
    EXPECT_FALSE(addAndSettle());
    EXPECT_FALSE(addAndSettle());
    EXPECT_EQ(notifications.capabilityRequests(), 2);
}

TEST_F(DesktopServicesTest, NewVoicemailIsAnnouncedOnlyWhenTheCountGrows)
{
    auto server = startServer({QStringLiteral("body")});
    DesktopNotifications notifications(*bus);
    SideMenuState state;
    state.setNotifications(&notifications);
    auto profile = std::make_shared<QVXUserProfile>();
    profile->setServer(QStringLiteral("pbx.example"));
    profile->setExtension(QStringLiteral("1001"));
    // A stored count of 1 is set for this server and extension before the profile is set, so the
    // summary's 2 counts as growth.
    SecureSuite().setInteger(SideMenuState::voicemailCountKey(profile->server(), profile->extension()), 1);
    state.setUserProfile(profile);

    // "2/5" gives 2 voicemails: more than the stored 1, so one notification is shown and 2 is
    // stored.
    state.messageSummaryReceived(QStringLiteral("Messages-Waiting: yes\r\nVoice-Message: 2/5 (0/0)\r\n"));
    ASSERT_EVENTUALLY(server->shown().size(), 1u);
    EXPECT_EQ(server->shown().front().summary, QStringLiteral("New voicemail"));
    EXPECT_EQ(server->shown().front().body, QStringLiteral("Currently you have 2 voicemail(s)"));
    EXPECT_EQ(state.storedVoicemailCount(), 2);

    // An unchanged 2 and then a drop to 0 show nothing more, and the drop to 0 clears the badge.
    state.messageSummaryReceived(QStringLiteral("Voice-Message: 2/5 (0/0)"));
    state.messageSummaryReceived(QStringLiteral("Voice-Message: 0/5 (0/0)"));
    tarnel::test::nothingHappensFor(300, "Nothing more is shown for the counts that only went down", [&] {
        return server->shown().size() == 1u && state.badge(SideMenuState::MenuItem::voicemail) == 0;
    });
    EXPECT_EQ(server->shown().size(), 1u);
    EXPECT_EQ(state.badge(SideMenuState::MenuItem::voicemail), 0);
}

TEST_F(DesktopServicesTest, LauncherBadgeSignalCarriesTheTotal)
{
    // The dock listener sits on the same private bus that the badge sends its signal on.
    LauncherEntryListener dock(session.busAddress());
    ASSERT_TRUE(dock.isListening());
    LauncherBadge badge(*bus);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Tarnel"));
    badge.setFallbackWindow(&window);

    SideMenuState state;
    auto profile = std::make_shared<QVXUserProfile>();
    profile->setServer(QStringLiteral("pbx.example"));
    profile->setExtension(QStringLiteral("1002"));
    profile->setHasIMModule(true);
    profile->setServerVersion(QStringLiteral("5.2"));
    // Stored voicemails 3, plus missed calls 1, plus unread chats 2: the badge total expected
    // below is 6.
    SecureSuite().setInteger(SideMenuState::voicemailCountKey(profile->server(), profile->extension()), 3);
    state.setUserProfile(profile);
    SideMenuState::Sources sources;
    qint64 missed = 1;
    sources.missedCalls = [&] { return missed; };
    sources.unreadChats = [](std::function<void(qint64)> done) { done(2); };
    state.setSources(sources);
    state.setLauncherBadge(&badge);
    state.refreshDockBadge();
    // -1 stands in for "no update yet", so the wait cannot match before a signal arrives.
    ASSERT_EVENTUALLY(dock.updates().empty() ? qint64(-1) : dock.updates().back().count, qint64(6));
    EXPECT_EQ(dock.updates().back().appUri, QStringLiteral("application://tarnel.desktop"));
    EXPECT_TRUE(dock.updates().back().countVisible);
    // A launcher can be told, so the title stays as it is.
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tarnel"));

    // Voicemail 0, missed calls 0 once the history is opened, and chats 0: the total is 0, and the
    // count is sent as not visible.
    state.messageSummaryReceived(QStringLiteral("Voice-Message: 0/0"));
    missed = 0;
    state.historyWasOpened();
    // The new sources are handed over again with setSources before the refresh.
    sources.unreadChats = [](std::function<void(qint64)> done) { done(0); };
    sources.missedCalls = [&] { return missed; };
    state.setSources(sources);
    state.refreshDockBadge();
    ASSERT_EVENTUALLY(dock.updates().back().countVisible, false);
    EXPECT_EQ(dock.updates().back().count, 0);
}

TEST(LauncherBadgeFallbackTest, WithoutABusTheTitleAndTrayCarryTheCount)
{
    // A connection named after no connection that was opened is not connected, so the badge uses
    // its fallback.
    LauncherBadge badge(QDBusConnection(QStringLiteral("no such connection")));
    ASSERT_TRUE(badge.usesFallback());
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Tarnel"));
    QSystemTrayIcon tray;
    tray.setToolTip(QStringLiteral("Tarnel"));
    badge.setFallbackWindow(&window);
    badge.setFallbackTrayIcon(&tray);
    QSignalSpy changes(&badge, &LauncherBadge::textChanged);
    // A count of 6 is shown as " (6)" after the base title, both in the window and in the tray's
    // tooltip.
    badge.setCount(6);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tarnel (6)"));
    EXPECT_EQ(tray.toolTip(), QStringLiteral("Tarnel (6)"));
    // A negative count shows no text and puts both titles back to the base "Tarnel".
    badge.setCount(-2);
    EXPECT_EQ(badge.text(), QString());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tarnel"));
    EXPECT_EQ(tray.toolTip(), QStringLiteral("Tarnel"));
    // One textChanged for each setCount that changed the text, two in all.
    EXPECT_EQ(changes.size(), 2);
}

} // namespace
