// The main screen without a window's worth of services: the side menu's rows, badges, message summaries and
// registration line, and the split view with its placeholders.
#include "account/QVXUserProfile.h"
#include "calling/AppCoreDelegate.h"
#include "calling/CallManager.h"
#include "chat/QVXParseXmppOperation.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "foundation/NotificationCenter.h"
#include "ui/main/MainScreenText.h"
#include "ui/common/Theme.h"
#include "foundation/UserDefaults.h"
#include "support/SchemePalettes.h"
#include "support/TestKit.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/shell/ShellScreens.h"
#include "ui/main/DesktopRootViewController.h"
#include "ui/desktop/LauncherBadge.h"
#include "ui/main/QVKMenuViewController.h"
#include "ui/main/SideMenuState.h"
#include "ui/main/DesktopRootWindowController.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "shell/QVKRootManager.h"
#include "shell/URLAction.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QMainWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>
#include <QThread>

#include <cstring>
#include <new>
#include <thread>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;
using MenuItem = SideMenuState::MenuItem;

namespace {

std::shared_ptr<QVXUserProfile> account(const QString &server, const QString &extension, bool chat, bool conference)
{
    auto p = std::make_shared<QVXUserProfile>();
    p->setServer(server);
    p->setExtension(extension);
    p->setHasIMModule(true);
    p->setServerVersion(QStringLiteral("5.2"));
    QVariantMap acl;
    if (!chat)
        acl.insert(QStringLiteral("InstantMessaging"), QStringLiteral("0"));
    if (!conference)
        acl.insert(QStringLiteral("Conference"), QStringLiteral("0"));
    p->setAclPermission(acl);
    return p;
}

class Window : public MainWindowControlling
{
public:
    void showLoginScreen(const std::optional<SignOutAlert> &alert) override
    {
        logins.append(alert ? alert->messageText : QStringLiteral("<none>"));
    }
    void showInCallWindow() override { ++inCallWindows; }
    QStringList logins;
    int inCallWindows = 0;
};

} // namespace

// Each case fixes the exact rows and their order for one pair of chat and conference permissions.
// Call, phonebook, history and voicemail appear in all four cases; chat and conference come and go
// with their flags.
TEST(SideMenuStateTest, RowsFollowTheAccountsPermissions)
{
    struct Case {
        bool chat;
        bool conference;
        QList<MenuItem> rows;
    };
    // The helper writes a "0" ACL entry only for a feature that is turned off. The first case
    // therefore expects a missing key to leave both the chat and the conference row in place.
    const Case cases[] = {
        {true,
         true,
         {MenuItem::call, MenuItem::conference, MenuItem::chat, MenuItem::phonebook, MenuItem::history,
          MenuItem::voicemail}},
        {false,
         true,
         {MenuItem::call, MenuItem::conference, MenuItem::phonebook, MenuItem::history, MenuItem::voicemail}},
        {true, false, {MenuItem::call, MenuItem::chat, MenuItem::phonebook, MenuItem::history, MenuItem::voicemail}},
        {false, false, {MenuItem::call, MenuItem::phonebook, MenuItem::history, MenuItem::voicemail}},
    };
    for (const Case &c : cases) {
        SideMenuState state;
        // A fresh SideMenuState for each case, so rows from an earlier profile cannot carry over
        // into the next one.
        state.setUserProfile(account(QStringLiteral("pbx.example"), QStringLiteral("1001"), c.chat, c.conference));
        EXPECT_EQ(state.requiredMenuItem(), c.rows) << "chat " << c.chat << " conference " << c.conference;
    }
    // Without a profile, rowsFor still yields four rows; this line checks only the count.
    EXPECT_EQ(SideMenuState::rowsFor(nullptr).size(), 4);
    // menuItem maps an index in the full six-row order (call 0, conference 1, chat 2, phonebook 3,
    // history 4, voicemail 5). Indexes outside 0 to 5, such as 6 or -1, give an empty optional.
    EXPECT_FALSE(SideMenuState::menuItem(6));
    EXPECT_FALSE(SideMenuState::menuItem(-1));
    EXPECT_EQ(SideMenuState::menuItem(4), MenuItem::history);
    // Each item has a fixed cell identifier string; voicemail's is checked here.
    EXPECT_EQ(SideMenuState::cellIdentifier(MenuItem::voicemail), QStringLiteral("QVMenuVoicemailTableCellViewId"));
}

// The count is the number before the slash in a single Voice-Message header: "2/5 (0/0)" gives 2,
// "12/0" gives 12, and a bare "7" gives 7. A missing header, an empty or non-numeric or negative
// first number, or two such headers give no count at all.
TEST(SideMenuStateTest, MessageSummaryTable)
{
    struct Case {
        const char *body;
        std::optional<qint64> count;
    };
    const Case cases[] = {
        {"Messages-Waiting: yes\r\nMessage-Account: sip:*97@pbx\r\nVoice-Message: 2/5 (0/0)\r\n", 2},
        {"Voice-Message: 0/5 (0/0)", 0},
        {"Voice-Message: 12/0", 12},
        {"Voice-Message: 7", 7},
        {"Messages-Waiting: no\r\n", std::nullopt},
        {"Voice-Message: ", std::nullopt},
        {"Voice-Message: x/5", std::nullopt},
        {"Voice-Message: /5", std::nullopt},
        {"Voice-Message: -1/5", std::nullopt},
        {"Voice-Message: 1/5\r\nVoice-Message: 2/5", std::nullopt}, // two lines: which one would count?
        {"", std::nullopt},
    };
    // Bodies are Latin-1 literals. The body is streamed into the failure message so a failing row
    // names its input.
    for (const Case &c : cases)
        EXPECT_EQ(SideMenuState::parseMessageSummary(QString::fromLatin1(c.body)), c.count) << c.body;
}

// The clock's date line leaves the weekday to the line below it and abbreviates the month.
TEST(SideMenuStateTest, ClockDateHasNoWeekday)
{
    // A fixed date, so each locale's expected text can be written out in full.
    const QDate date(2026, 12, 13);
    struct Case {
        const char *locale;
        const char *text;
    } cases[] = {{"en_GB", "13 Dec 2026"}, {"en_US", "Dec 13, 2026"}, {"de_DE", "13. Dez. 2026"}};
    for (const Case &c : cases) {
        const QLocale locale(QString::fromLatin1(c.locale));
        // mediumDateFormat returns a format string that QLocale::toString applies. The three
        // locales are checked against complete texts.
        EXPECT_EQ(locale.toString(date, SideMenuState::mediumDateFormat(locale)), QString::fromUtf8(c.text))
            << c.locale;
    }
    // For these locales only the shape of the format is checked: no full weekday name, no comma at
    // either end, and a year field.
    for (const char *name : {"fr_FR", "ja_JP", "zh_CN", "ar_EG", "pt_BR"}) {
        const QLocale locale(QString::fromLatin1(name));
        const QString format = SideMenuState::mediumDateFormat(locale);
        EXPECT_FALSE(format.contains(QStringLiteral("dddd"))) << name;
        EXPECT_FALSE(format.startsWith(QLatin1Char(',')) || format.endsWith(QLatin1Char(','))) << name;
        EXPECT_TRUE(format.contains(QStringLiteral("yy"))) << name;
    }
}

// The clock moves by the minute: its time has no seconds, in the locale's own short style.
TEST(SideMenuStateTest, ClockTimeHasNoSeconds)
{
    // The seconds are 33, so any seconds field left in a format would show "33" in the text.
    const QTime time(21, 24, 33);
    struct Case {
        const char *locale;
        const char *text;
    } cases[] = {{"C", "21:24"}, {"en_GB", "21:24"}, {"en_US", "9:24\u202fPM"}, {"de_DE", "21:24"}};
    for (const Case &c : cases) {
        const QLocale locale(QString::fromLatin1(c.locale));
        // The format comes from shortTimeFormat and is applied by QLocale, as the clock label
        // does.
        const QString text = locale.toString(time, SideMenuState::shortTimeFormat(locale));
        EXPECT_FALSE(text.contains(QStringLiteral("33"))) << c.locale << " " << text.toStdString();
        // For en_US only the "9:24" prefix is compared, which leaves open the character before the
        // day period. The other locales must match their whole expected text.
        if (QString::fromLatin1(c.locale) != QStringLiteral("en_US"))
            EXPECT_EQ(text, QString::fromUtf8(c.text)) << c.locale;
        else
            EXPECT_TRUE(text.startsWith(QStringLiteral("9:24"))) << text.toStdString();
    }
    // For more locales, only the format pattern is checked: no 's' (seconds) and at least one 'm'
    // (minutes).
    for (const char *name : {"fr_FR", "ja_JP", "zh_CN", "ar_EG", "pt_BR", "fi_FI", "it_IT"}) {
        const QLocale locale(QString::fromLatin1(name));
        const QString format = SideMenuState::shortTimeFormat(locale);
        EXPECT_FALSE(format.contains(QLatin1Char('s'))) << name;
        EXPECT_TRUE(format.contains(QLatin1Char('m'))) << name;
    }
}

// registrationStatus turns a state, the registered host, network reachability and the backup host
// into an image name, a text key and a backup flag. With no state the result is "failed". With no
// host it is "no-account" or "no-network", depending on reachability. None and Cleared both give
// "cleared".
TEST(SideMenuStateTest, RegistrationStatusTable)
{
    using S = SideMenuState::RegistrationStatus;
    using R = RegistrationModel::State;
    const QString backup = QStringLiteral("backup.example");
    struct Case {
        std::optional<R> state;
        std::optional<QString> host;
        bool reachable;
        S status;
    };
    // The two Ok rows differ only in their host: registering through the backup host sets the
    // third field, the backup flag, to true.
    const Case cases[] = {
        {std::nullopt, QStringLiteral("pbx.example"), true, {"status_error", "com.corvanta.registration.state.failed"}},
        {R::Ok, std::nullopt, true, {"status_error", "com.corvanta.registration.state.no-account"}},
        {R::Ok, std::nullopt, false, {"status_error", "com.corvanta.registration.state.no-network"}},
        {R::None, QStringLiteral("pbx.example"), true, {"status_error", "com.corvanta.registration.state.cleared"}},
        {R::Cleared, QStringLiteral("pbx.example"), true, {"status_error", "com.corvanta.registration.state.cleared"}},
        {R::Progress,
         QStringLiteral("pbx.example"),
         true,
         {"status_connecting", "com.corvanta.registration.state.connecting"}},
        {R::Ok, QStringLiteral("pbx.example"), true, {"status_connected", "com.corvanta.registration.state.connected"}},
        {R::Ok, backup, true, {"status_connected", "com.corvanta.registration.state.connected", true}},
        {R::Failed, QStringLiteral("pbx.example"), true, {"status_error", "com.corvanta.registration.state.failed"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SideMenuState::registrationStatus(c.state, c.host, c.reachable, backup), c.status)
            << int(c.state.value_or(R(-1))) << ' ' << c.host.value_or(QStringLiteral("<none>")).toStdString();
    // No backup server: the primary is never taken for it.
    EXPECT_FALSE(SideMenuState::registrationStatus(R::Ok, QString(), true, QString()).backup);
    // A status reached through the backup host carries the backup flag.
    const S viaBackup{"status_connected", "com.corvanta.registration.state.connected", true};
    // Its text is the translated text of its key followed by " (backup)".
    EXPECT_TRUE(viaBackup.text().endsWith(QStringLiteral(" (backup)")));
    EXPECT_TRUE(viaBackup.text().startsWith(mainScreenText(viaBackup.textKey)));
}

// The registration line follows the session's registration model through every state it announces; the
// network's reachability and the account's backup host are read at each announcement.
TEST(SideMenuStateTest, RegistrationLineFollowsTheRegistrationModel)
{
    using R = RegistrationModel::State;
    struct Case {
        std::optional<R> state;
        std::optional<QString> host;
        bool reachable;
        const char *image;
        const char *key;
        bool backup;
    };
    const QString primary = QStringLiteral("pbx.example");
    const QString backup = QStringLiteral("backup.example");
    const Case cases[] = {
        {R::Progress, primary, true, "status_connecting", "com.corvanta.registration.state.connecting", false},
        {R::Ok, primary, true, "status_connected", "com.corvanta.registration.state.connected", false},
        {R::Cleared, primary, true, "status_error", "com.corvanta.registration.state.cleared", false},
        {R::Failed, primary, true, "status_error", "com.corvanta.registration.state.failed", false},
        {R::None, primary, true, "status_error", "com.corvanta.registration.state.cleared", false},
        {R::Ok, backup, true, "status_connected", "com.corvanta.registration.state.connected", true},
        {R::Progress, backup, false, "status_connecting", "com.corvanta.registration.state.connecting", false},
        {std::nullopt, primary, true, "status_error", "com.corvanta.registration.state.failed", false},
        {R::Ok, std::nullopt, true, "status_error", "com.corvanta.registration.state.no-account", false},
        {R::Ok, std::nullopt, false, "status_error", "com.corvanta.registration.state.no-network", false},
    };
    // The backup server is set on the profile itself. The state reads it from there instead of
    // taking it as an argument, as the table test above does.
    auto profile = account(primary, QStringLiteral("1001"), true, true);
    profile->setBackupServer(backup);
    SideMenuState state;
    state.setUserProfile(profile);
    // Captured by reference, so each case can change what the reachability source reports before
    // the next announcement.
    bool reachable = true;
    SideMenuState::Sources sources;
    sources.networkReachable = [&] { return reachable; };
    state.setSources(sources);
    RegistrationModel model(nullptr);
    state.setRegistrationModel(&model);
    // Every announcement in the table must produce exactly one registrationChanged signal.
    QSignalSpy lines(&state, &SideMenuState::registrationChanged);
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 %2 %3")
                         .arg(c.state ? QString::number(int(*c.state)) : QStringLiteral("<none>"),
                              c.host.value_or(QStringLiteral("<none>")), c.reachable ? "reachable" : "unreachable")
                         .toStdString());
        // Reachability is set before the announcement, because the state reads it when the
        // announcement arrives.
        reachable = c.reachable;
        lines.clear();
        // Only the model's announcement drives the state here; the test never calls the state
        // directly.
        model.registrationDidChange(c.state, c.host);
        EXPECT_EQ(lines.size(), 1);
        const SideMenuState::RegistrationStatus expected{QString::fromLatin1(c.image), QString::fromLatin1(c.key),
                                                         c.backup};
        // RegistrationStatus compares by image, text key and backup flag.
        EXPECT_EQ(state.registration(), expected);
    }
    // Without the model the line stays where it is.
    state.setRegistrationModel(nullptr);
    // After detaching, an announcement from the model may emit nothing.
    lines.clear();
    model.registrationDidChange(R::Ok, primary);
    EXPECT_EQ(lines.size(), 0);
    // The line keeps the "no-network" status left by the last case in the table.
    EXPECT_EQ(state.registration().textKey, QStringLiteral("com.corvanta.registration.state.no-network"));
}

// The voicemail counts the server reports reach the badge, the stored count and the launcher through the
// registration model; a summary without a count changes nothing.
TEST(SideMenuStateTest, VoicemailCountsOfTheRegistrationModelReachTheBadge)
{
    auto profile = account(QStringLiteral("pbx.example"), QStringLiteral("1007"), true, true);
    // The stored count is keyed by server and extension. Removing it first keeps a count from an
    // earlier run out of the first step.
    SecureSuite().remove(SideMenuState::voicemailCountKey(profile->server(), profile->extension()));
    SideMenuState state;
    // The badge is made on a D-Bus connection referred to by a name that is never connected. Its
    // text is read back from the object itself.
    LauncherBadge badge(QDBusConnection(QStringLiteral("no bus")));
    state.setUserProfile(profile);
    state.setLauncherBadge(&badge);
    RegistrationModel model(nullptr);
    state.setRegistrationModel(&model);
    QSignalSpy badges(&state, &SideMenuState::badgeChanged);
    struct Step {
        const char *body;
        qint64 count; // the badge, the stored count and the model's count after it
        const char *launcher;
        int badgeSignals;
    };
    // Step one, 3/5, stores 3 and shows "3". Step two, "many", parses to nothing and changes
    // nothing, emitting no signal. Step three repeats 3 and still emits one signal. Step four, 0,
    // clears the launcher text.
    const Step steps[] = {
        {"Messages-Waiting: yes\r\nVoice-Message: 3/5 (0/0)\r\n", 3, "3", 1},
        {"Voice-Message: many/5", 3, "3", 0},
        {"Voice-Message: 3/5 (0/0)", 3, "3", 1},
        {"Voice-Message: 0/5 (0/0)", 0, "", 1},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.body);
        badges.clear();
        // The summary goes to the model only. The badge, the secure store and the launcher must
        // all follow from it.
        model.messageSummaryReceived(QString::fromLatin1(step.body));
        EXPECT_EQ(model.voicemailCount(), step.count);
        EXPECT_EQ(state.badge(MenuItem::voicemail), step.count);
        EXPECT_EQ(state.storedVoicemailCount(), step.count);
        EXPECT_EQ(badge.text(), QString::fromLatin1(step.launcher));
        EXPECT_EQ(badges.size(), step.badgeSignals);
    }
}

// The launcher shows unread chats plus missed calls plus voicemail: 2 + 1 + 3 gives "6". A total
// of zero leaves the launcher text empty.
TEST(SideMenuStateTest, BadgesSumOnTheLauncherAndClearBelowOne)
{
    struct Case {
        qint64 unread, missed, voicemail;
        QString text;
    };
    const Case cases[] = {{0, 0, 0, QString()},
                          {2, 1, 3, QStringLiteral("6")},
                          {0, 1, 0, QStringLiteral("1")},
                          {5, 0, 0, QStringLiteral("5")}};
    for (const Case &c : cases) {
        SideMenuState state;
        LauncherBadge badge(QDBusConnection(QStringLiteral("no bus")));
        auto profile = account(QStringLiteral("pbx.example"), QStringLiteral("1001"), true, true);
        // The count is seeded in the secure store before the profile is set, so setUserProfile
        // picks it up for this server and extension.
        SecureSuite().setInteger(SideMenuState::voicemailCountKey(profile->server(), profile->extension()),
                                 c.voicemail);
        state.setUserProfile(profile);
        SideMenuState::Sources sources;
        sources.missedCalls = [&] { return c.missed; };
        // The unread source hands its count back through a callback; here that callback is called
        // at once.
        sources.unreadChats = [&](std::function<void(qint64)> done) { done(c.unread); };
        state.setSources(sources);
        state.setLauncherBadge(&badge);
        // Both recounts run before the badges are read.
        state.refreshChatBadge();
        state.refreshDockBadge();
        EXPECT_EQ(state.badge(MenuItem::chat), c.unread);
        EXPECT_EQ(state.badge(MenuItem::voicemail), c.voicemail);
        EXPECT_EQ(badge.text(), c.text);
    }
}

// The unread count follows history stored after sign-in and read statuses from other devices, not only live
// messages: a burst of them recounts once, from the main thread even when announced from another.
TEST(SideMenuStateTest, ChatBadgeFollowsStoredHistoryAndReadStatuses)
{
    // The unread source asserts that it runs on the application's main thread, and it counts each
    // time it is asked.
    SideMenuState state;
    state.setUserProfile(account(QStringLiteral("pbx.example"), QStringLiteral("1001"), true, true));
    qint64 unread = 0;
    int asked = 0;
    SideMenuState::Sources sources;
    sources.unreadChats = [&](std::function<void(qint64)> done) {
        ++asked;
        EXPECT_EQ(QThread::currentThread(), qApp->thread());
        done(unread);
    };
    state.setSources(sources);
    // Subscribes the state to the message and read-status notifications. Without this call no post
    // below would trigger a recount.
    state.observeAnnouncements();
    // Any ask made while subscribing is left out of the final count.
    const int before = asked;
    unread = 5;
    // Forty batch notifications in a row. The final check expects them to cost a single recount.
    for (int batch = 0; batch < 40; ++batch)
        NotificationCenter::defaultCenter().post(chat::QVXParseXmppOperation::kMessageBatchParsedNotification);
    // waitUntil lets the queued recount run, then confirms the badge took the source's new value.
    waitUntil([&] { return state.badge(MenuItem::chat) == 5; });
    EXPECT_EQ(state.badge(MenuItem::chat), 5);
    unread = 2;
    // Posted from a separate thread, which is joined before waiting. The recount itself still has
    // to happen on the main thread, as the source asserts.
    std::thread([] {
        NotificationCenter::defaultCenter().post(QString::fromLatin1(chatstore::kReadStatusDidUpdateNotification));
    }).join();
    waitUntil([&] { return state.badge(MenuItem::chat) == 2; });
    EXPECT_EQ(state.badge(MenuItem::chat), 2);
    // One recount for the burst of forty and one for the read status: two in all.
    EXPECT_EQ(asked - before, 2);
}

TEST(SideMenuStateTest, WithoutChatTheUnreadTermIsZero)
{
    SideMenuState state;
    // The account has chat turned off.
    state.setUserProfile(account(QStringLiteral("pbx.example"), QStringLiteral("1001"), false, true));
    SideMenuState::Sources sources;
    sources.missedCalls = [] { return qint64(2); };
    sources.unreadChats = [](std::function<void(qint64)> done) { done(40); };
    state.setSources(sources);
    state.refreshDockBadge();
    // The unread source reports 40, yet the total is only the 2 missed calls, because chat is off
    // for this account.
    EXPECT_EQ(state.dockTotal(), 2);
}

TEST(SideMenuStateTest, VoicemailCountIsKeptPerServerAndExtension)
{
    SideMenuState state;
    // Three profiles that share either the server or the extension with another, to show that both
    // parts of the key matter.
    auto first = account(QStringLiteral("pbx.example"), QStringLiteral("1001"), true, true);
    auto second = account(QStringLiteral("pbx.example"), QStringLiteral("1002"), true, true);
    auto other = account(QStringLiteral("other.example"), QStringLiteral("1001"), true, true);
    state.setUserProfile(first);
    // Calling the state's own messageSummaryReceived stores 4 under the first profile's key.
    state.messageSummaryReceived(QStringLiteral("Voice-Message: 4/5 (0/0)"));
    EXPECT_EQ(state.badge(MenuItem::voicemail), 4);

    // Switching to either other profile reads that profile's key, which has nothing stored, so the
    // badge and the dock total are zero.
    for (const auto &profile : {second, other}) {
        state.setUserProfile(profile);
        EXPECT_EQ(state.badge(MenuItem::voicemail), 0)
            << profile->server().toStdString() << ' ' << profile->extension().toStdString();
        EXPECT_EQ(state.dockTotal(), 0);
    }
    // Here the profile is still "other", so this 1 is stored under other.example, not under the
    // first profile.
    state.messageSummaryReceived(QStringLiteral("Voice-Message: 1/5 (0/0)"));
    state.setUserProfile(first);
    // Back on the first profile, its own count of 4 is still there.
    EXPECT_EQ(state.badge(MenuItem::voicemail), 4);
    // A body that says nothing changes nothing.
    state.messageSummaryReceived(QStringLiteral("Voice-Message: many/5"));
    EXPECT_EQ(state.storedVoicemailCount(), 4);
    // An explicit zero is a real count: it replaces the stored 4 and clears the badge.
    state.messageSummaryReceived(QStringLiteral("Voice-Message: 0/5 (0/0)"));
    EXPECT_EQ(state.storedVoicemailCount(), 0);
    EXPECT_EQ(state.badge(MenuItem::voicemail), 0);
}

// The history badge is the missed-call count, read from the source when the call log changes.
TEST(SideMenuStateTest, OpeningTheHistoryResetsMissedCalls)
{
    SideMenuState state;
    state.setUserProfile(account(QStringLiteral("pbx.example"), QStringLiteral("1001"), true, true));
    qint64 missed = 3;
    SideMenuState::Sources sources;
    sources.missedCalls = [&] { return missed; };
    sources.resetMissedCalls = [&] { missed = 0; };
    state.setSources(sources);
    state.callLogDidUpdate();
    EXPECT_EQ(state.badge(MenuItem::history), 3);
    // Opening the history calls the reset source and then recounts, so the badge drops from 3 to
    // 0.
    state.historyWasOpened();
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(state.badge(MenuItem::history), 0);
}

// Sign-out frees the SIP engine before the main screen goes, and a recount may come in between. The engine's
// memory is overwritten once it is gone, as a reuse by the allocator would leave it: a menu that kept its
// address would read garbage there.
TEST(SideMenuStateTest, ARecountAfterTheSipEngineIsGoneReadsNothingOfIt)
{
    QVKMenuViewController menu;
    menu.setUserProfile(account(QStringLiteral("pbx.example"), QStringLiteral("1001"), true, true));
    // The engine is built with placement new in aligned local storage. That memory stays
    // addressable after the destructor runs, so it can be overwritten.
    alignas(CallManager) unsigned char storage[sizeof(CallManager)];
    auto *manager = new (storage) CallManager(QStringLiteral("1001"));
    menu.setCallManager(manager);
    // The destructor runs explicitly while the menu still holds the pointer passed in above.
    manager->~CallManager();
    // The whole storage is then filled with a fixed byte pattern.
    std::memset(storage, 0xA5, sizeof storage);

    // Every path that asks the engine: a call-log change, a badge recount, the history opened.
    NotificationCenter::defaultCenter().post(AppCoreDelegate::kCallLogDidUpdate);
    // The recount and the history tap are run after the notification; drainEvents then delivers
    // anything they queued.
    menu.state().refreshDockBadge();
    menu.callHistoryButtonDidTap();
    test::drainEvents();
    // After all three paths, the test expects a history badge of zero.
    EXPECT_EQ(menu.state().badge(MenuItem::history), 0);
}

// The forwarding box shows only while the forwarding source returns a non-empty number, and its
// label shows that number.
TEST(SideMenuStateTest, ForwardingBoxFollowsTheSchedule)
{
    QVKMenuViewController menu;
    QString number = QStringLiteral("+15551234");
    SideMenuState::Sources sources;
    sources.forwardToNumber = [&] { return number; };
    menu.state().setSources(sources);
    // The menu is shown first, because isVisible is false for any child of a hidden widget.
    menu.show();
    menu.state().numberingDataDidUpdate();
    EXPECT_TRUE(menu.callForwardStatusBox()->isVisible());
    EXPECT_EQ(menu.callForwardNumberLabel()->text(), number);
    // Clearing the captured string makes the source return an empty number on the next update.
    number.clear();
    menu.state().numberingDataDidUpdate();
    EXPECT_FALSE(menu.callForwardStatusBox()->isVisible());
}

// The side menu knows no main screen: a chosen row and the sign-out button are its signals, whoever listens.
TEST(SideMenuWidgetTest, ChosenRowsAndSignOutAreSignalsOfTheMenu)
{
    QVKMenuViewController menu;
    menu.setUserProfile(account(QStringLiteral("pbx.example"), QStringLiteral("1001"), true, true));
    QList<MenuItem> activated;
    // Activated items are recorded in order, so the check below sees both which rows were chosen
    // and their sequence.
    QObject::connect(&menu, &QVKMenuViewController::rowActivated, [&](MenuItem item) { activated << item; });
    QSignalSpy signOuts(&menu, &QVKMenuViewController::signOutRequested);
    menu.show();

    // Button taps and a Return key press on the focused row all go out through rowActivated.
    menu.chatButtonDidTap();
    menu.callHistoryButtonDidTap();
    const int phonebookRow = menu.state().rowOf(MenuItem::phonebook);
    // The focus on the row, as the arrows put it there (a selection would open the row by itself).
    menu.tableView()->setCurrentRow(phonebookRow, QItemSelectionModel::NoUpdate);
    QTest::keyClick(menu.tableView(), Qt::Key_Return);
    // Two taps and the Return key give exactly three activations, in that order. The focus stays
    // on the phonebook row.
    EXPECT_EQ(activated, (QList<MenuItem>{MenuItem::chat, MenuItem::history, MenuItem::phonebook}));
    EXPECT_EQ(menu.tableView()->currentRow(), phonebookRow);
    EXPECT_EQ(signOuts.count(), 0);

    // Sign-out has a signal of its own and adds nothing to the three activations.
    menu.signoutButton()->click();
    EXPECT_EQ(signOuts.count(), 1);
    EXPECT_EQ(activated.size(), 3);
}

TEST(SideMenuWidgetTest, RowsBadgesClockAndHover)
{
    QVKMenuViewController menu;
    menu.setUserProfile(account(QStringLiteral("pbx.example"), QStringLiteral("1001"), false, true));
    // With chat off, five rows remain, and the first row starts as the current one.
    ASSERT_EQ(menu.tableView()->count(), 5);
    EXPECT_EQ(menu.tableView()->currentRow(), 0);
    // The history count is stored on the row's item under kBadgeRole, where the row view reads it.
    menu.state().updateHistoryBadge(7);
    const int historyRow = menu.state().rowOf(MenuItem::history);
    EXPECT_EQ(menu.tableView()->item(historyRow)->data(QVKMenuTableRowView::kBadgeRole).toLongLong(), 7);
    // The clock timer runs only while the menu is shown. Showing the menu also fills in the time
    // label at once.
    EXPECT_FALSE(menu.isClockRunning());
    menu.show();
    EXPECT_TRUE(menu.isClockRunning());
    EXPECT_FALSE(menu.timeLabel()->text().isEmpty());
    menu.hide();
    EXPECT_FALSE(menu.isClockRunning());
    // The labels show minutes: the clock wakes once a minute, just after the turn.
    const struct {
        QTime now;
        int ms;
    } ticks[] = {{QTime(10, 0, 0, 0), 60020}, {QTime(10, 0, 59, 990), 30}, {QTime(23, 59, 30, 500), 29520}};
    for (const auto &t : ticks)
        EXPECT_EQ(QVKMenuViewController::msUntilNextMinute(t.now), t.ms) << t.now.toString().toStdString();

    // isVisibleTo(&menu) checks the button's own shown state relative to the menu, so these checks
    // work while the menu is hidden.
    EXPECT_FALSE(menu.editAvatarButtonBox()->isVisibleTo(&menu));
    // Entering and leaving the avatar's mouse-over box shows and hides the "Change picture"
    // button.
    menu.mouseOverBoxDidEnter(menu.avatarImageViewMouseOverBox());
    EXPECT_TRUE(menu.editAvatarButtonBox()->isVisibleTo(&menu));
    menu.mouseOverBoxDidExit(menu.avatarImageViewMouseOverBox());
    EXPECT_FALSE(menu.editAvatarButtonBox()->isVisibleTo(&menu));
    // A file that holds no picture uploads nothing.
    EXPECT_FALSE(menu.uploadAvatar(QStringLiteral("/nonexistent/picture.png")));
}

// The pointer resting on the picture brings up "Change picture…" over it; the rows below stay where they are
// as it comes and goes, so a click aimed at a row lands on that row.
TEST(SideMenuWidgetTest, ChangePictureComesUpOverThePictureAndMovesNoRow)
{
    QVKMenuViewController menu;
    menu.setUserProfile(account(QStringLiteral("pbx.example"), QStringLiteral("1001"), false, true));
    // A fixed size, so the geometry checks below do not depend on the default size.
    menu.resize(220, 680);
    menu.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu, tarnel::test::kStateWaitMs));
    QVKMenuTableView *rows = menu.tableView();
    // Flushes pending layout requests first, so the rectangle reflects any show or hide just done.
    // It then maps the rows widget into the menu's coordinates.
    const auto rowsAt = [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return QRect(rows->mapTo(&menu, QPoint(0, 0)), rows->size());
    };
    const QRect before = rowsAt();
    // The first row's rectangle inside the list is kept too, to catch a scroll or shift within the
    // list itself.
    const QRect firstRow = rows->visualItemRect(rows->item(0));
    QWidget *change = menu.editAvatarButtonBox();
    QWidget *picture = menu.avatarView();

    menu.mouseOverBoxDidEnter(menu.avatarImageViewMouseOverBox());
    ASSERT_TRUE(change->isVisibleTo(&menu));
    EXPECT_EQ(rowsAt(), before);
    EXPECT_EQ(rows->visualItemRect(rows->item(0)), firstRow);
    // On the picture, its whole caption inside the menu.
    const QRect button(change->mapTo(&menu, QPoint(0, 0)), change->size());
    const QRect pictureRect(picture->mapTo(&menu, QPoint(0, 0)), picture->size());
    EXPECT_TRUE(button.intersects(pictureRect));
    EXPECT_TRUE(menu.rect().contains(button));
    // The button is at least as wide as its size hint, so its caption is not squeezed.
    EXPECT_GE(change->width(), change->sizeHint().width());
    // The button must not overlap the area the rows took before it appeared.
    EXPECT_FALSE(button.intersects(before));

    menu.mouseOverBoxDidExit(menu.avatarImageViewMouseOverBox());
    EXPECT_FALSE(change->isVisibleTo(&menu));
    EXPECT_EQ(rowsAt(), before);
}

// The selected row reads in a light and a dark scheme: painted as the menu paints it, its text stands at
// least 4.5:1 against its fill, and the fill stands apart from the other rows. The light scheme keeps the
// menu's own blue under black text.
TEST(SideMenuWidgetTest, TheSelectedRowReadsInALightAndADarkScheme)
{
    const QPalette light = test::lightScheme();
    const QPalette dark = test::darkScheme();
    // Breeze's dark scheme: a highlight too bright for its own highlighted text.
    QPalette brightHighlight = dark;
    // Colour values copied into a copy of the dark scheme.
    brightHighlight.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
    brightHighlight.setColor(QPalette::HighlightedText, QColor(0xfc, 0xfc, 0xfc));
    const struct {
        const char *what;
        QPalette palette;
    } cases[] = {{"light", light}, {"dark", dark}, {"dark with a bright highlight", brightHighlight}};
    // The application palette is saved here and restored after the loop, so later tests start from
    // the original.
    const QPalette before = QApplication::palette();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The menu takes its colours from the scheme it starts in.
        QApplication::setPalette(c.palette);
        QVKMenuViewController menu;
        menu.setUserProfile(account(QStringLiteral("pbx.example"), QStringLiteral("1001"), true, true));
        QListWidget *rows = menu.tableView();
        // The option is set up as the list would set it up for a selected item, so the delegate
        // paints the row exactly as the menu does.
        QStyleOptionViewItem option;
        option.initFrom(rows);
        option.widget = rows;
        option.rect = QRect(0, 0, 220, 50);
        option.state |= QStyle::State_Selected;
        // The image is pre-filled with magenta. Pixel (2,2) near the corner is then sampled as the
        // row's painted fill.
        QImage image(option.rect.size(), QImage::Format_RGB32);
        image.fill(Qt::magenta);
        {
            QPainter painter(&image);
            // A large font puts more text pixels in the image to measure.
            QFont large = painter.font();
            large.setPixelSize(28);
            painter.setFont(large);
            rows->itemDelegate()->paint(&painter, option, rows->model()->index(0, 0));
        }
        const QColor fill = image.pixelColor(2, 2);
        // The search starts at 1, the contrast of a colour with itself. The highest contrast of
        // any pixel against the fill stands for the text's contrast.
        double textContrast = 1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                textContrast = std::max(textContrast, Theme::contrastRatio(image.pixelColor(x, y), fill));
        EXPECT_GE(textContrast, 4.5) << fill.name().toStdString();
        // The selected fill has to differ from the list's base colour, which unselected rows use.
        EXPECT_NE(fill, rows->palette().color(QPalette::Base));
        // selectedColours gives the pair the delegate paints with. Its background must equal the
        // sampled fill, and its own pair must also reach 4.5:1.
        const auto chosen = QVKMenuTableRowView::selectedColours(rows->palette());
        EXPECT_EQ(chosen.background.rgb(), fill.rgb());
        EXPECT_GE(Theme::contrastRatio(chosen.background, chosen.text), 4.5);
        // Only the light scheme pins exact colours: the menu's own fill and black text.
        if (std::strcmp(c.what, "light") == 0) {
            EXPECT_EQ(fill.rgb(), QColor(166, 202, 215).rgb());
            EXPECT_EQ(chosen.text.rgb(), QColor(Qt::black).rgb());
        }
    }
    QApplication::setPalette(before);
}

TEST(DesktopRootViewControllerTest, SplitViewWithPlaceholdersPerRow)
{
    // The registry builds the root view controller and its screens.
    ScreenRegistry registry;
    registerMainScreens(registry);
    QMainWindow window;
    auto *root = registry.instantiate<DesktopRootViewController>(QStringLiteral("QVKKeyPadViewController"),
                                                                 QStringLiteral("DesktopRootViewController"));
    // Null means the registry could not make the controller.
    ASSERT_NE(root, nullptr);
    window.setCentralWidget(root);
    window.show();
    // The menu's minimum and maximum widths are both kMenuWidth, so the split view cannot resize
    // it.
    EXPECT_EQ(root->menuVC()->minimumWidth(), DesktopRootViewController::kMenuWidth);
    EXPECT_EQ(root->menuVC()->maximumWidth(), DesktopRootViewController::kMenuWidth);
    // The initial content is the main (call) screen.
    ASSERT_NE(root->currentContent(), nullptr);
    EXPECT_EQ(root->currentContent()->objectName(), QStringLiteral("QVKMainScreenViewController"));

    root->menuVC()->setUserProfile(account(QStringLiteral("pbx.example"), QStringLiteral("1001"), true, true));
    struct Case {
        MenuItem item;
        const char *scene;
    };
    const Case cases[] = {
        {MenuItem::chat, "QVKChatRootViewController"},       {MenuItem::conference, "QVKConferenceRootViewController"},
        {MenuItem::phonebook, "QVKPhonebookViewController"}, {MenuItem::history, "QVKCallHistoryViewController"},
        {MenuItem::voicemail, "QVKVoicemailViewController"}, {MenuItem::call, "QVKMainScreenViewController"}};
    for (const Case &c : cases) {
        // contentFor is read before the tap. The check below expects the tap to show that same
        // widget, not a new one.
        QWidget *before = root->contentFor(c.item);
        root->menuVC()->state(); // the row action is the menu's
        switch (c.item) {
        case MenuItem::chat: root->menuVC()->chatButtonDidTap(); break;
        case MenuItem::conference: root->menuVC()->conferenceButtonDidTap(); break;
        case MenuItem::phonebook: root->menuVC()->phonebookButtonDidTap(); break;
        case MenuItem::history: root->menuVC()->callHistoryButtonDidTap(); break;
        case MenuItem::voicemail: root->menuVC()->voicemailButtonDidTap(); break;
        case MenuItem::call: root->menuVC()->keypadButtonDidTap(); break;
        }
        // The shown content is the cached screen for the row. It must have the expected object
        // name and be visible.
        EXPECT_EQ(root->currentContent(), before) << c.scene;
        EXPECT_EQ(root->currentContent()->objectName(), QString::fromLatin1(c.scene));
        EXPECT_TRUE(root->currentContent()->isVisible()) << c.scene;
        // The menu's current row follows the screen that was chosen.
        EXPECT_EQ(root->menuVC()->tableView()->currentRow(), root->menuVC()->state().rowOf(c.item));
        // The window's minimum size and the menu's width stay fixed across every switch.
        EXPECT_EQ(window.minimumSize(), DesktopRootViewController::kWindowMinimumSize);
        EXPECT_EQ(root->menuVC()->width(), DesktopRootViewController::kMenuWidth);
    }
}

TEST(DesktopRootViewControllerTest, SignOutClosesEveryWindowButTheMainOne)
{
    QMainWindow window;
    auto *root = new DesktopRootViewController;
    window.setCentralWidget(root);
    window.show();
    // Windows of the session: made before and after the main one, so their place in the list does not matter.
    QWidget before;
    before.show();
    QWidget after;
    after.show();
    Window controller;
    root->setWindowControlling(&controller);
    LauncherBadge badge(QDBusConnection(QStringLiteral("no bus")));
    // The launcher badge starts non-empty, so the check after sign-out shows that sign-out clears
    // it.
    badge.setCount(5);
    root->setDesktopServices(nullptr, &badge);
    root->setSignoutAlert(SignOutAlert{QStringLiteral("Token is expired")});

    // Sign-out hides every top-level window except the main one, clears the badge, and asks the
    // controller for the login screen with the alert text.
    root->signOutToLoginScreen();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(before.isVisible());
    EXPECT_FALSE(after.isVisible());
    EXPECT_EQ(badge.text(), QString());
    EXPECT_EQ(controller.logins, QStringList{QStringLiteral("Token is expired")});
    // The alert is shown once.
    root->signOutToLoginScreen();
    EXPECT_EQ(controller.logins.last(), QStringLiteral("<none>"));
}

TEST(DesktopRootViewControllerTest, CallsMadeElsewhereBringUpTheInCallWindow)
{
    DesktopRootViewController root;
    Window controller;
    root.setWindowControlling(&controller);
    // A call made elsewhere, announced through this notification, brings up the in-call window
    // once.
    NotificationCenter::defaultCenter().post(CallManager::kUserDidMakeCall);
    EXPECT_EQ(controller.inCallWindows, 1);
    // Without a SIP engine nothing is dialled and no window comes up.
    root.dialConference(QStringLiteral("8000"));
    EXPECT_EQ(controller.inCallWindows, 1);
}

// The turn that hands the main screen its session (and paints it) makes the shown row's screen only; the other
// rows' screens follow in the turns after it, and a row asked for before its turn is made then, once.
TEST(DesktopRootViewControllerTest, TheOtherRowsScreensAreMadeInTheTurnsAfterTheSessionIsHandedOver)
{
    ScreenRegistry registry;
    // Both the shell screens and the main screens are registered, because the window controller
    // makes screens of both kinds.
    registerShellScreens(registry);
    registerMainScreens(registry);
    {
        DesktopRootWindowController window(QVKRootManager::shared());
        window.setScreenRegistry(&registry);
        window.rootManager().setUserProfile(account(QStringLiteral("pbx.example"), QStringLiteral("100"), true, true));
        window.showMainScreen();
        window.window()->show();
        // A QPointer, so it reads null if the root is destroyed.
        QPointer<DesktopRootViewController> main = qobject_cast<DesktopRootViewController *>(window.rootVC());
        ASSERT_NE(main, nullptr);
        const QStringList others{"QVKConferenceRootViewController", "QVKChatRootViewController",
                                 "QVKPhonebookViewController", "QVKCallHistoryViewController",
                                 "QVKVoicemailViewController"};
        // Lists, in the order of `others`, the other rows' screens that exist as children of the
        // root, found by object name.
        auto made = [&main, &others] {
            QStringList names;
            for (const QString &name : others)
                if (main->findChild<QWidget *>(name))
                    names << name;
            return names;
        };
        EXPECT_EQ(main->currentContent()->objectName(), QStringLiteral("QVKMainScreenViewController"));
        // Right after the handover, only the shown main screen exists.
        EXPECT_EQ(made(), QStringList());

        // The history asked for first is made at once and kept.
        QWidget *history = main->contentFor(MenuItem::history);
        EXPECT_EQ(made(), QStringList{"QVKCallHistoryViewController"});

        // Draining the queued turns makes the remaining screens. History is not made again:
        // exactly one child carries its name.
        test::drainEvents();
        EXPECT_EQ(made(), others);
        EXPECT_EQ(main->contentFor(MenuItem::history), history);
        EXPECT_EQ(main->findChildren<QWidget *>(QStringLiteral("QVKCallHistoryViewController")).size(), 1);
    }
    // The shared managers are reset after the window's scope has closed. The final drain then runs
    // any work their teardown queued.
    QVKRootManager::resetSharedForTesting();
    QVXNetworkAgent::resetSharedForTesting();
    test::drainEvents();
}

TEST(DesktopRootViewControllerTest, TheMainWindowMakesItAndHandsOverItsServices)
{
    ScreenRegistry registry;
    registerShellScreens(registry);
    registerMainScreens(registry);
    {
        DesktopRootWindowController window(QVKRootManager::shared());
        window.setScreenRegistry(&registry);
        // Chat is on and conference off for this profile, which gives the five-row menu checked
        // below.
        window.rootManager().setUserProfile(account(QStringLiteral("pbx.example"), QStringLiteral("100"), true, false));
        window.showMainScreen();
        window.window()->show();
        QPointer<DesktopRootViewController> main = qobject_cast<DesktopRootViewController *>(window.rootVC());
        ASSERT_NE(main, nullptr);
        // The window holds the root as its content. The root gets the window's root manager, and
        // the root becomes that manager's delegate.
        EXPECT_EQ(window.contentViewController(), main.data());
        EXPECT_EQ(main->rootManager(), &window.rootManager());
        EXPECT_EQ(window.rootManager().delegate(), static_cast<QVKRootManagerDelegate *>(main.data()));
        ASSERT_NE(main->windowController(), nullptr);
        EXPECT_EQ(main->menuVC()->tableView()->count(), 5); // chat on, conference off

        // URL actions: a login waits for the login screen; a sign-out at the head is carried out and removed.
        QList<URLAction> &queue = window.rootManager().urlActions();
        // The queue is edited through the reference, so the root reads and empties the manager's
        // own list.
        queue = {URLAction::login(QStringLiteral("200@pbx.example")), URLAction::logout()};
        main->handleURLActions();
        // A login at the head is not handled here, and nothing is removed.
        EXPECT_EQ(queue.size(), 2);
        // With the login taken off, the sign-out is at the head; handling it removes it and leaves
        // the queue empty.
        queue.removeFirst();
        main->handleURLActions();
        EXPECT_TRUE(queue.isEmpty());

        // Sign-out goes back to the login screen through the window, with the alert.
        main->setSignoutAlert(SignOutAlert{QStringLiteral("Token is expired")});
        main->signOutToLoginScreen();
        // The root is deleted through the deferred-delete queue. Flushing that queue lets the
        // QPointer and the window's rootVC read null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(window.rootVC(), nullptr);
        EXPECT_FALSE(main);
        // After sign-out the window still holds some content controller.
        EXPECT_NE(window.contentViewController(), nullptr);
    }
    QVKRootManager::resetSharedForTesting();
    QVXNetworkAgent::resetSharedForTesting();
    test::drainEvents();
}
