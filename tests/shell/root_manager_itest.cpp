// The root manager against real peers: the fake platform server (REST), the fake panel server (websocket),
// kamailio (SIP, on two loopback addresses standing for a site's primary and backup hosts) and prosody (chat).
// Each test signs one account in through the stored record, as a start with a saved account does.
#include "account/QVProfileManager.h"
#include "account/QVXNetworkTokenRequest.h"
#include "account/QVXUUID.h"
#include "account/QVXUserProfile.h"
#include "calling/AppCoreDelegate.h"
#include "calling/CallLogModel.h"
#include "calling/CallManager.h"
#include "calling/CodecManager.h"
#include "calling/QVKCallCenter.h"
#include "calling/SipAccount.h"
#include "chat/QVChatManager.h"
#include "chat/QVChatStreamManager.h"
#include "chatstore/LPContactManager.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "directory/AvatarCache.h"
#include "directory/ContactNameResolver.h"
#include "directory/ContactStoreProvider.h"
#include "directory/QVKAvatarManager.h"
#include "directory/QVXGetPhonebookRequest.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/Log.h"
#include "foundation/LogSetup.h"
#include "foundation/NotificationCenter.h"
#include "foundation/QVXMessageSettings.h"
#include "foundation/Reachability.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "helpers/CallingTestKit.h"
#include "pbx/MMConferenceManager.h"
#include "pbx/MailGreetingFiles.h"
#include "pbx/QVNumberingPlanDataManager.h"
#include "pbx/QVVoicemailRecord.h"
#include "shell/QVKRootManager.h"
#include "support/FakeChatSite.h"
#include "support/FakePanelServer.h"
#include "support/FakePlatformServer.h"
#include "support/FakeSignInSite.h"
#include "support/HeldFile.h"
#include "support/Kamailio.h"
#include "support/LogCapture.h"
#include "support/PhonebookFixtures.h"
#include "support/ProsodyServer.h"
#include "support/TestKit.h"
#include "support/headset/SpokesDriver.h"
#include "calling/SpokesClient.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QBuffer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTimer>
#include <QJsonObject>

#include <gtest/gtest.h>
#include <linphone++/linphone.hh>

#include <unistd.h>

using namespace tarnel;
using namespace tarnel::test;
using RS = linphone::RegistrationState;

// Registers ProsodyEnvironment with gtest, which owns it and runs its set-up before the first test
// and its tear-down after the last. The static pointer exists only so that this call runs during
// static initialisation, before the tests start.
static auto *const prosodyEnvironment = testing::AddGlobalTestEnvironment(new ProsodyEnvironment);

namespace {

// The primary and backup hosts of the site. Both are given to kamailio in SetUpTestSuite and
// stored in the profile by account(). Registrations::okAt matches them as substrings of a
// registrar address.
const QString kPrimary = QStringLiteral("127.0.0.1");
const QString kBackup = QStringLiteral("127.0.0.2");
const QString kExtension = QStringLiteral("1001");
// Used only by the remote-wipe test, to show that data filed under a second extension on the same
// host survives the wipe.
const QString kOtherExtension = QStringLiteral("1002");
// The same token is set as the panel's expected token, installed on the fake sign-in site and
// stored in the profile. The panel therefore authenticates, and the REST requests carry the token
// the tests check in headers.
const QString kToken = QStringLiteral("net-token-1001");

// What the screens hear.
struct RecordingDelegate : QVKRootManagerDelegate {
    // Counts signOutToLoginScreen calls. Tests poll it with ASSERT_EVENTUALLY, and the problems
    // test sets it back to zero by hand between its cases.
    int signOuts = 0;
    // Counts showSignOutFailureAlert calls, the sheet a refused sign-out brings up.
    int failureSheets = 0;
    // Appended in the same call that counts signOuts, so entry n is the alert of the n-th
    // sign-out.
    QStringList alertsShown; // the alert in force at each signOutToLoginScreen ("" for none)
    // The alert the root manager stored through setSignoutAlert. It is kept until the next
    // signOutToLoginScreen reads and clears it.
    std::optional<SignOutAlert> alert;
    // Every sessionProblemDidChange is appended, so a test can check that exactly one change
    // arrived and what it carried.
    QList<SessionProblem> problems;

    void signOutToLoginScreen() override
    {
        ++signOuts;
        // The message text is recorded before reset, so a later sign-out with no new alert records
        // an empty string, not the previous message.
        alertsShown << (alert ? alert->messageText : QString());
        alert.reset();
    }
    void showSignOutFailureAlert() override { ++failureSheets; }
    // Returns whatever setSignoutAlert last stored, so the root manager reads back its own pending
    // alert.
    std::optional<SignOutAlert> signoutAlert() const override { return alert; }
    void setSignoutAlert(const std::optional<SignOutAlert> &a) override { alert = a; }
    void sessionProblemDidChange(const SessionProblem &p) override { problems << p; }
};

// Every registration report of the SIP engine: state and the registrar's address.
class Registrations : public QObject
{
public:
    // Observes the engine's registration notification with this object as the observer. Each
    // report is appended to seen in arrival order and is never trimmed here.
    Registrations()
    {
        NotificationCenter::defaultCenter().addObserver(
            AppCoreDelegate::kRegistrationStateChanged, this, [this](const Notification &n) {
                // A report without a state is recorded as RS::None, and one without a config is
                // recorded with an empty address, so every report adds exactly one entry.
                const auto info = RegistrationStateChangedInfo::fromUserInfo(n.userInfo);
                const auto cfg = info.config;
                seen.append(
                    {info.state.value_or(RS::None), cfg ? QString::fromStdString(cfg->getServerAddr()) : QString()});
            });
    }
    bool okAt(const QString &host) const
    {
        for (const auto &[state, server] : seen)
            if (state == RS::Ok && server.contains(host))
                return true;
        return false;
    }
    // Pairs of registration state and registrar address, in the order the notifications came.
    QList<std::pair<RS, QString>> seen;
};

// What a start finds: the stored record with its sealed passwords.
bool storedAccountIsValid()
{
    // Reads the record as a fresh start would. The passwords are loaded in a separate step, so
    // validity covers the record and its sealed passwords together.
    QVXUserProfile stored = QVXUserProfile::loadUserProfile();
    stored.loadPasswords();
    // The tests read false as "the next start shows the login screen".
    return stored.isValidUserProfile();
}

int countRequests(const FakePlatformServer &server, const QString &relative)
{
    return server.requests(FakePlatformServer::restPath(relative)).size();
}

} // namespace

class RootManagerTest : public testing::Test
{
protected:
    // Starts one kamailio for the whole suite, listening on both hosts. When kamailio is not
    // installed the pointer stays null, and SetUp checks availability before it asserts on the
    // pointer.
    static void SetUpTestSuite()
    {
        if (!Kamailio::isAvailable())
            return;
        registrar = new Kamailio;
        Kamailio::Options options;
        options.hosts = {kPrimary, kBackup};
        // On a failed start the log is reported and the pointer reset to null. Each test's
        // ASSERT_NE in SetUp then fails instead of using a registrar that is not running.
        if (!registrar->start(options)) {
            ADD_FAILURE() << "kamailio did not start:\n" << registrar->log().toStdString();
            delete registrar;
            registrar = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        // Deleting a null pointer is a no-op, so this also holds when kamailio never started.
        delete registrar;
        registrar = nullptr;
    }

    void SetUp() override
    {
        // Peer availability is checked before anything is started, so a machine without kamailio
        // or prosody stops here.
        TARNEL_REQUIRE_PEER(Kamailio::isAvailable(), "kamailio");
        TARNEL_REQUIRE_PEER(ProsodyServer::isAvailable(), "prosody");
        ASSERT_NE(registrar, nullptr);
        ASSERT_TRUE(platform.start());
        platform.trustCA();
        ASSERT_TRUE(panel.start());
        // The panel accepts only kToken, the token account() stores, so a session built from the
        // stored record authenticates.
        panel.setExpectedToken(kToken);

        // Each test gets a new prosody user from its own SetUp call. The chat site, the profile
        // and the XMPP password below all refer to this one user.
        xmppUser = ProsodyServer::shared().newUser(QStringLiteral("root"));
        FakeChatSite chat;
        chat.xmppDomain = ProsodyServer::shared().domain();
        chat.xmppUsername = xmppUser;
        chat.xmppPin = ProsodyServer::passwordOf(xmppUser);
        // The fake chat site answers with this user's domain, name and password.
        installChatSite(platform, chat);
        FakeSignInAccount signIn;
        signIn.extension = kExtension;
        signIn.token = kToken;
        // The sign-in site answers for kExtension with kToken, matching the stored profile.
        installSignInSite(platform, signIn);
        // The phonebook reply has three records. SignInBuildsEveryManager and the remote-wipe test
        // wait for a record count of 3 from it.
        platform.rest("GET", "v2/get/app/phonebook/", FakeResponse::json(phonebookV2Json(phonebookRecordsJson(3), {})));
        // An empty room list. The first test expects exactly one request for it, and the
        // token-expiry test replaces it with a 401.
        platform.rest("GET", "get/conference/conference/room", FakeResponse::json(QJsonObject{}));

        // The SIP library's log is not looked at here.
        SecureSuite().setInteger(CallManager::kLoggingSettingsKey, 1);
        // The SIP port is stored as kamailio's port so that registration reaches it. The
        // remote-wipe test checks that this key survives the wipe.
        SecureSuite().setString(SipAccount::kServerPortKey, QString::number(registrar->port()));
    }

    void TearDown() override
    {
        // The singletons are reset with the root manager first, then chat, the network agent and
        // codecs. drainEvents runs afterwards so that deferred work of the ended session runs
        // before the next test.
        QVKRootManager::resetSharedForTesting();
        chat::QVChatManager::resetSharedForTesting();
        QVXNetworkAgent::resetSharedForTesting();
        CodecManager::resetSharedForTesting();
        drainEvents();
    }

    // The stored record of a signed-in account on the fake site.
    QVXUserProfile account(bool allowChat = true) const
    {
        // Fills in what a finished sign-in leaves: both hosts, the fake platform's HTTP port,
        // kamailio's SIP password and prosody's XMPP credentials.
        QVXUserProfile p;
        p.setIsSignedIn(true);
        p.setHasIMModule(true);
        p.setServer(kPrimary);
        p.setHttpPort(platform.port());
        p.setBackupServer(kBackup);
        p.setExtension(kExtension);
        p.setPin(QStringLiteral("pin-1001"));
        p.setNetworkToken(kToken);
        p.setServerVersion(QStringLiteral("5.2"));
        p.setSipUsername(kExtension);
        p.setSipPassword(registrar->password());
        p.setXmppUsername(xmppUser);
        p.setXmppPassword(ProsodyServer::passwordOf(xmppUser));
        p.setXmppDomain(ProsodyServer::shared().domain());
        // Starts from the acl a test may have set. allowChat false adds InstantMessaging "0". When
        // nothing is set, setAclPermission is not called and the defaults stay.
        QVariantMap permissions = acl;
        if (!allowChat)
            permissions.insert(QStringLiteral("InstantMessaging"), QStringLiteral("0"));
        if (!permissions.isEmpty())
            p.setAclPermission(permissions);
        return p;
    }

    QVKRootManagerOptions options()
    {
        QVKRootManagerOptions o;
        // The panel's URL with a 200 ms reconnect delay.
        o.webSocket.endpoint = panel.url();
        o.webSocket.timings.reconnectDelay = std::chrono::milliseconds(200);
        o.xmppPort = ProsodyServer::shared().port();
        // Headsets are started only when a test sets headsets before signing in.
        o.startHeadsets = headsets;
        // No desktop address book unless a test asks for the program's own.
        o.makeContactStore = nullptr;
        // The probes never judge a host here: the tests decide the fail-over themselves.
        o.serviceMonitor.reachability = &unreachable;
        // Each call builds a loopback SIP engine on media ports taken from test::nextMediaPorts().
        o.customizeSipEngine = test::loopbackSipEngine(test::nextMediaPorts());
        return o;
    }

    // Saves the account as the sign-in does, starts the hub (which restores it) and builds the session.
    QVKRootManager &signIn(bool allowChat = true)
    {
        // The record and its passwords are saved first, because the hub restores from storage when
        // shared() first makes it.
        const QVXUserProfile stored = account(allowChat);
        stored.saveUserProfile();
        stored.savePasswords();
        QVKRootManager &root = QVKRootManager::shared();
        // Options and delegate are set before initializeAllInstance, so the build uses these
        // options and reports to this delegate.
        root.setOptions(options());
        root.setDelegate(&delegate);
        // The hub restored the record when it was made; after a sign-out the sign-in hands it the new one.
        std::shared_ptr<QVXUserProfile> profile = root.userProfile();
        // After a sign-out the hub's profile is null (the sign-out test checks this), or it may
        // not be signed in. The freshly saved record is then loaded with its passwords, as the
        // sign-in hands it over.
        if (!profile || !profile->isSignedIn()) {
            profile = std::make_shared<QVXUserProfile>(QVXUserProfile::loadUserProfile());
            profile->loadPasswords();
        }
        // Builds the whole session from that profile; see the step order in the first test.
        root.initializeAllInstance(profile);
        return root;
    }

    // Up and connected: registered, the panel authenticated, the chat stream authenticated.
    void waitUntilConnected(QVKRootManager &root, bool chat = true)
    {
        // Registration is checked on the primary host only, because a fresh session is expected to
        // register there first.
        ASSERT_EVENTUALLY(registrations.okAt(kPrimary), true);
        ASSERT_EVENTUALLY(root.webSocketManager() && root.webSocketManager()->isAuthenticated(), true);
        if (!chat)
            return;
        // Waits up to 30000 ms for the stream's state() to reach 4, the value these tests wait for
        // when chat is expected to be up.
        ASSERT_EVENTUALLY(root.chatManager() && root.chatManager()->streamManager() && root.chatManager()->streamManager()->state() == 4, true, 30000);
    }

    // One registrar for the whole suite, created in SetUpTestSuite.
    static Kamailio *registrar;
    bool headsets = false;
    // The account's permissions (the sign-in reply's "aclPermission"); none: every default.
    QVariantMap acl;
    FakePlatformServer platform;
    FakePanelServer panel;
    // A reachability source fixed at NotReachable. options() hands it to the service monitor, so
    // probes never move a host and tests switch hosts by calling the root manager.
    ManualReachabilitySource unreachable{ReachabilityStatus::NotReachable};
    QString xmppUser;
    RecordingDelegate delegate;
    // Built with the fixture, so it records every registration report of the test from the start.
    Registrations registrations;
};

// Out-of-class definition of the static pointer; it stays null until SetUpTestSuite sets it.
Kamailio *RootManagerTest::registrar = nullptr;

// ---- the signed-in state

TEST_F(RootManagerTest, SignInBuildsEveryManagerInOrderAndConnectsThem)
{
    // Capture starts before signIn so that the build's step lines are in the log.
    LogCapture log;
    QVKRootManager &root = signIn();
    waitUntilConnected(root);

    // The build order the hub is expected to log, one line per step.
    const QStringList steps{"initialized phonebookManager",     "initialized contactStoreProvider",
                            "initialized contactNameResolver",  "initialized callManager",
                            "initialized callCenter",           "initialized webSocketManager",
                            "initialized conferenceManager",    "initialized avatarManager",
                            "initialized databaseManager",      "initialized spokesClient",
                            "initialized chatManager",          "initialized streamManager",
                            "chat manager called start",        "chat manager sent init request",
                            "initialized dataManager",          "observing commands and token expiry",
                            "initialized serviceMonitorManager"};
    // Keeps matching steps in log order. A step logged twice appears twice and a missing one
    // shortens the list, so either case fails the equality.
    QStringList seen;
    for (const QString &line : log.lines())
        for (const QString &step : steps)
            if (line.endsWith(QStringLiteral("[QVKRootManager] ") + step))
                seen << step;
    EXPECT_EQ(seen, steps);

    EXPECT_TRUE(root.isBuilt());
    EXPECT_TRUE(root.phonebookManager() && root.contactNameResolver() && root.callCenter() && root.conferenceManager()
                && root.avatarManager() && root.databaseManager() && root.spokesClient() && root.dataManager()
                && root.serviceMonitorManager());
    // Null because options() sets makeContactStore to nullptr.
    EXPECT_EQ(root.contactStoreProvider(), nullptr); // no address book given
    EXPECT_TRUE(root.sessionProblem().isNone()) << root.sessionProblem().reason.toStdString();
    // The device choices were applied to the devices the core listed as it started, not looked for again.
    EXPECT_TRUE(log.contains("[CallManager] updateAudioCaptureDevice"));
    // Zero listings means the capture device was set from the list the core made at start, with no
    // later query.
    EXPECT_EQ(root.callManager()->soundDeviceListings(), 0u);
    // The empty phonebook cache was fetched; the room list and the chat init were asked for.
    EXPECT_EVENTUALLY(root.phonebookManager()->recordCount(), 3);
    EXPECT_EQ(countRequests(platform, "get/conference/conference/room"), 1);
    // Exactly one chat init request per sign-in.
    EXPECT_EQ(countRequests(platform, "post/im/user/*/init"), 1);
    EXPECT_TRUE(root.chatManager()->isInitSuccess());
    // The REST layer reads the signed-in token, and the resolver answers the call list.
    EXPECT_EQ(QVXNetworkTokenRequest::currentToken(), kToken);
    // Number 2 of the fixture records resolves to a name once the phonebook is loaded.
    EXPECT_EQ(root.contactNameResolver()->resolve(phonebookPhoneNumber(2)).isNull(), false);

    // Monitored: SIP, HTTP, the event dispatcher (meet-me from 4.2) and chat, in that order.
    QList<MonitoringServiceType> kinds;
    // Services are collected in the monitor's order, so the comparison also checks their order.
    for (const MonitoringService &s : root.serviceMonitorManager()->services())
        kinds << s.type;
    EXPECT_EQ(kinds,
              (QList<MonitoringServiceType>{MonitoringServiceType::sip, MonitoringServiceType::http,
                                            MonitoringServiceType::eventDispatcher, MonitoringServiceType::im}));
    EXPECT_EQ(delegate.signOuts, 0);
}

// The sign-in does not wait for the phonebook's cache: with a cache that cannot be read yet, the session is
// built and running, and the cached records arrive once the file gives them; no fetch follows a cache with
// local records.
TEST_F(RootManagerTest, SignInDoesNotWaitForThePhonebookCache)
{
    QByteArray bytes;
    QString cache;
    {
        // A writer for the same account writes the file the session will read, at the same path.
        QVXPhonebookManager writer(std::make_shared<QVXUserProfile>(account()));
        QVXGetPhonebookRequest::Parsed parsed;
        ASSERT_TRUE(QVXGetPhonebookRequest::parseResponse(phonebookRecordsJson(5), &parsed));
        for (const QVXPhonebookRecordPtr &r : parsed.records)
            writer.addRecord(r, false);
        ASSERT_TRUE(writer.saveRecords());
        // The path and bytes are taken inside the block, so the writer is gone before the file is
        // held.
        cache = writer.path();
        QFile file(cache);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        bytes = file.readAll();
    }
    // Per this test's own comment, the held cache cannot be read until release(), which lets
    // signIn be observed while loading.
    HeldFile held(cache, bytes);
    ASSERT_TRUE(held.ok());
    QVKRootManager &root = signIn();
    ASSERT_TRUE(root.phonebookManager());
    // The session is built while the phonebook is still loading, with no records yet.
    EXPECT_TRUE(root.phonebookManager()->isLoading()) << "the cache is still being read";
    EXPECT_EQ(root.phonebookManager()->recordCount(), 0);
    EXPECT_TRUE(root.isBuilt());
    held.release();
    // Five, the records written above, once the file can be read.
    EXPECT_EVENTUALLY(root.phonebookManager()->recordCount(), 5);
    EXPECT_EQ(root.contactNameResolver()->resolve(phonebookPhoneNumber(2)).isNull(), false);
    waitUntilConnected(root);
    // No fetch, because the cache already held records.
    EXPECT_EQ(countRequests(platform, "v2/get/app/phonebook/"), 0) << "the cache held local records";
}

// An account without the phonebook's "view" right: no cached phonebook is read, none is fetched at sign-in
// or on the panel's "Phonebook" command, and nothing of it is named.
TEST_F(RootManagerTest, WithoutThePhonebookRightNothingOfItIsReadOrFetched)
{
    {
        // One record is cached, so a count of zero later shows the cache was not read.
        QVXPhonebookManager writer(std::make_shared<QVXUserProfile>(account()));
        writer.addRecord(QVXGetPhonebookRequest::recordsFromList(phonebookRecordsJson(1)).value(0), false);
        ASSERT_TRUE(writer.saveRecords());
    }
    // Both phonebook kinds are given view "0" through the acl, which account() stores as the
    // profile's permissions.
    acl = QVariantMap{{"Phonebook", QVariantMap{{"view", "0"}}}, {"CorporatePhonebook", QVariantMap{{"view", "0"}}}};
    QVKRootManager &root = signIn();
    waitUntilConnected(root);
    // The same command map a panel "Phonebook" command carries.
    root.handleCommand(QVariantMap{{QStringLiteral("Phonebook"), QString()}});
    // The condition is checked over 500 ms, covering both the v2 and the older phonebook path.
    tarnel::test::nothingHappensFor(500, "Nothing is fetched for the command meanwhile", [&] {
        return countRequests(platform, "v2/get/app/phonebook/") == 0
            && countRequests(platform, "get/app/phonebook/") == 0 && root.phonebookManager()->recordCount() == 0
            && root.contactNameResolver()->resolve(phonebookPhoneNumber(1)).isNull();
    });
    EXPECT_EQ(countRequests(platform, "v2/get/app/phonebook/"), 0);
    EXPECT_EQ(countRequests(platform, "get/app/phonebook/"), 0);
    EXPECT_EQ(root.phonebookManager()->recordCount(), 0);
    EXPECT_TRUE(root.contactNameResolver()->resolve(phonebookPhoneNumber(1)).isNull());
}

// Quitting closes the chat store, so no write-ahead log is left beside it; the account stays signed in and the
// rest of the session is not ended for it.
TEST_F(RootManagerTest, QuittingClosesTheChatStoreAndLeavesNoWriteAheadLog)
{
    QVKRootManager &root = signIn();
    waitUntilConnected(root);
    ASSERT_TRUE(root.chatManager() && root.chatManager()->isInitSuccess());
    ASSERT_TRUE(root.databaseManager());
    // The store path is taken while open. SQLite keeps its write-ahead log beside it with a "-wal"
    // suffix.
    const QString store = root.databaseManager()->persistenceController()->storePath();
    ASSERT_TRUE(QFile::exists(store + QStringLiteral("-wal"))) << "the store runs with its log while open";

    // Drops the database manager and stops chat while the account stays signed in.
    root.closeChatStoreAtQuit();
    EXPECT_EQ(root.databaseManager(), nullptr);
    EXPECT_FALSE(chat::QVChatManager::sharedManager().isRunning());
    // Checked eventually, because the log file may go away only after the close finishes.
    EXPECT_EVENTUALLY(QFile::exists(store + QStringLiteral("-wal")), false);
    EXPECT_TRUE(QFile::exists(store));
    // The profile stays signed in both in memory and in storage, and the call manager still
    // exists.
    EXPECT_TRUE(root.userProfile() && root.userProfile()->isSignedIn());
    EXPECT_TRUE(QVXUserProfile::loadUserProfile().isSignedIn());
    EXPECT_NE(root.callManager(), nullptr);
}

TEST_F(RootManagerTest, WithoutChatPermissionNoChatEngineStreamOrProbe)
{
    // account(false) adds InstantMessaging "0".
    QVKRootManager &root = signIn(false);
    waitUntilConnected(root, false);
    EXPECT_EQ(root.chatManager(), nullptr);
    EXPECT_FALSE(chat::QVChatManager::sharedManager().isRunning());
    EXPECT_EQ(chat::QVChatManager::sharedManager().streamManager(), nullptr);
    // Over 300 ms no chat init request is sent.
    tarnel::test::nothingHappensFor(300, "Chat stays off: nothing of it is asked",
                                    [&] { return countRequests(platform, "post/im/user/*/init") == 0; });
    EXPECT_EQ(countRequests(platform, "post/im/user/*/init"), 0);
    // The monitor lists no im service when chat is off.
    for (const MonitoringService &s : root.serviceMonitorManager()->services())
        EXPECT_NE(s.type, MonitoringServiceType::im);
}

TEST_F(RootManagerTest, StartWithoutSignedInRecordLeavesTheRestLayerAlone)
{
    QVXUserProfile stored = account();
    // The saved record is not signed in, as after a sign-out.
    stored.setIsSignedIn(false);
    stored.saveUserProfile();
    // The agent is reset so that its config shows only what the next hub does.
    QVXNetworkAgent::resetSharedForTesting();
    QVKRootManager &root = QVKRootManager::shared();
    // The hub restores even a signed-out record; its server is still the primary host.
    EXPECT_EQ(root.userProfile()->server(), kPrimary);
    // The REST base URL stays empty while the record is signed out.
    EXPECT_TRUE(QVXNetworkAgent::sharedInstance()->currentConfig().baseURL().isEmpty());
    // A signed-in record points the REST layer at its server.
    QVKRootManager::resetSharedForTesting();
    account().saveUserProfile();
    QVKRootManager::shared();
    // With a signed-in record the new hub sets the agent's base URL to the fake platform.
    EXPECT_EQ(QVXNetworkAgent::sharedInstance()->currentConfig().baseURL(), platform.restBaseUrl());
}

// The program's own address book: handed to the chat store's contact look-ups at the build, connected only
// once the program says its first window is up, and taken back from the chat store before it goes.
TEST_F(RootManagerTest, TheDesktopAddressBookStartsOnlyWhenAskedAndLeavesTheChatStoreAtSignOut)
{
    int fetches = 0;
    QObject observer;
    // Counts LocalContactDidFetchNotification posts, one per address-book load.
    NotificationCenter::defaultCenter().addObserver(LocalContactDidFetchNotification, &observer,
                                                    [&](const Notification &) { ++fetches; });
    // Chat is off, so waitUntilConnected does not need the stream.
    const QVXUserProfile stored = account(false);
    stored.saveUserProfile();
    stored.savePasswords();
    QVKRootManager &root = QVKRootManager::shared();
    QVKRootManagerOptions o = options();
    // A default-constructed options object carries the product's own factory; this overrides the
    // nullptr from options().
    o.makeContactStore = QVKRootManagerOptions().makeContactStore; // the product's default
    root.setOptions(o);
    root.setDelegate(&delegate);
    // Builds with the profile the hub restored when shared() made it.
    root.initializeAllInstance(root.userProfile());
    waitUntilConnected(root, false);

    // The dynamic_cast gives null if the store is of another type, and the assertion then fails.
    auto *provider = dynamic_cast<ContactStoreProvider *>(root.contactStoreProvider());
    ASSERT_NE(provider, nullptr);
    // The chat store's contact search is the provider's from the build on.
    EXPECT_EQ(chatstore::LPContactManager::shared().storeSearch(), provider->search());
    // The first load was asked for at the build, but nothing connects before the start.
    drainEvents();
    EXPECT_EQ(fetches, 0);
    EXPECT_FALSE(root.isContactStoreStarted());

    root.startContactStore();
    // startContactStore is what makes the first load arrive.
    EXPECT_EVENTUALLY(fetches, 1);

    root.logout();
    ASSERT_EVENTUALLY(delegate.signOuts, 1);
    // After sign-out the provider is gone, and the chat store's search is cleared with it.
    EXPECT_EQ(root.contactStoreProvider(), nullptr);
    EXPECT_EQ(chatstore::LPContactManager::shared().storeSearch(), nullptr);
}

// The logging switch at run time: the file sink once however often it is turned on, and nothing after it
// is turned off.
TEST_F(RootManagerTest, LoggerOperationsInstallOneFileSinkAndRemoveEverything)
{
    QVKRootManager &root = QVKRootManager::shared();
    // Runs against the hub with no sign-in; the logger needs no session.
    root.setUpLogger();
    const auto sink = root.fileLogger();
    ASSERT_TRUE(sink);
    // A second set-up keeps the same sink object.
    root.setUpLogger();
    EXPECT_EQ(root.fileLogger(), sink);
    root.removeLogger();
    EXPECT_EQ(root.fileLogger(), nullptr);
    // Both the hub's handle and logging's global file logger are cleared.
    EXPECT_EQ(logging::fileLogger(), nullptr);
}

// ---- sign-out by the user

TEST_F(RootManagerTest, SignOutStopsEverythingExpiresTheTokenAndASecondSignInRunsOneCore)
{
    QVKRootManager &root = signIn();
    waitUntilConnected(root);
    // The first core is kept to check that it is turned off and that the second sign-in gets a
    // different one.
    const auto firstCore = root.callManager()->core();
    ASSERT_TRUE(firstCore);

    // Asks the platform to expire the token; the sign-out completes once it answers.
    root.logout();
    ASSERT_EVENTUALLY(delegate.signOuts, 1);
    // One sign-out with an empty alert: a sign-out by the user shows no message.
    EXPECT_EQ(delegate.alertsShown, QStringList{QString()});
    EXPECT_EQ(countRequests(platform, "post/app/token/expire"), 1);
    // The expiry request names the signed-out extension in its username parameter.
    EXPECT_EQ(platform.requests(FakePlatformServer::restPath("post/app/token/expire")).first().parameter("username"),
              kExtension);
    EXPECT_FALSE(root.isBuilt());
    EXPECT_EQ(root.webSocketManager(), nullptr);
    EXPECT_EQ(root.serviceMonitorManager(), nullptr);
    EXPECT_EQ(root.userProfile(), nullptr);
    EXPECT_EQ(firstCore->getGlobalState(), linphone::GlobalState::Off);
    EXPECT_FALSE(chat::QVChatManager::sharedManager().isRunning());
    // Panel connections are checked eventually, since the socket may close after the sign-out call
    // returns.
    EXPECT_EVENTUALLY(panel.openConnections(), 0);
    // The stored account is gone: the next start shows the login screen.
    EXPECT_FALSE(storedAccountIsValid());

    // Signing in again: one new core, the old one stays off.
    registrations.seen.clear();
    // After the logout the hub's profile is null, so signIn reloads the freshly saved record.
    QVKRootManager &again = signIn();
    waitUntilConnected(again);
    ASSERT_TRUE(again.callManager()->core());
    EXPECT_NE(again.callManager()->core(), firstCore);
    // The old core is still off after the new core has started.
    EXPECT_EQ(firstCore->getGlobalState(), linphone::GlobalState::Off);
}

TEST_F(RootManagerTest, RefusedSignOutKeepsTheSessionRunningAndCancelKeepsIt)
{
    // The expiry request fails with 500 and success false.
    platform.rest("POST", "post/app/token/expire", FakeResponse::json(QJsonObject{{"success", false}}, 500));
    QVKRootManager &root = signIn();
    waitUntilConnected(root);

    root.logout();
    // The refused sign-out shows the failure sheet and does not sign out.
    ASSERT_EVENTUALLY(delegate.failureSheets, 1);
    EXPECT_EQ(delegate.signOuts, 0);
    // Everything still runs: the session the window shows is complete.
    EXPECT_TRUE(root.isBuilt());
    EXPECT_EQ(root.callManager()->core()->getGlobalState(), linphone::GlobalState::On);
    EXPECT_TRUE(root.webSocketManager()->isAuthenticated());
    // The stream is still at state 4, as in waitUntilConnected.
    EXPECT_EQ(root.chatManager()->streamManager()->state(), 4);
    EXPECT_TRUE(storedAccountIsValid());

    // Cancelling leaves the session and the stored account as they were.
    root.cancelSignOut();
    tarnel::test::nothingHappensFor(200, "The cancelled sign-out ends nothing",
                                    [&] { return root.isBuilt() && storedAccountIsValid(); });
    EXPECT_TRUE(root.isBuilt());
    EXPECT_TRUE(storedAccountIsValid());

    // "Retry" asks again; "Sign out anyway" ends the session without the server.
    root.logout();
    ASSERT_EVENTUALLY(delegate.failureSheets, 2);
    const auto core = root.callManager()->core();
    // Called right after the sheet; the sign-out count is then checked without waiting, and the
    // stored account is gone.
    root.signOutAnyway();
    EXPECT_EQ(delegate.signOuts, 1);
    EXPECT_FALSE(root.isBuilt());
    EXPECT_EQ(core->getGlobalState(), linphone::GlobalState::Off);
    EXPECT_FALSE(storedAccountIsValid());
}

TEST_F(RootManagerTest, UnauthorisedAnswerToTheExpiryRequestIsOneSignOut)
{
    // A 401 to the expiry request is handled as an expired token.
    platform.rest("POST", "post/app/token/expire", FakeResponse::json(QJsonObject{{"success", false}}, 401));
    QVKRootManager &root = signIn();
    waitUntilConnected(root);
    root.logout();
    ASSERT_EVENTUALLY(delegate.signOuts, 1);
    // Over 300 ms there is one sign-out with the token-expired alert, no failure sheet, and no
    // valid stored account.
    tarnel::test::nothingHappensFor(300, "No second sign-out follows", [&] {
        return delegate.signOuts == 1 && delegate.failureSheets == 0
            && delegate.alertsShown == QStringList{QVKRootManager::kTokenExpiredAlert} && !storedAccountIsValid();
    });
    EXPECT_EQ(delegate.signOuts, 1);
    EXPECT_EQ(delegate.failureSheets, 0);
    EXPECT_EQ(delegate.alertsShown, QStringList{QVKRootManager::kTokenExpiredAlert});
    EXPECT_FALSE(storedAccountIsValid());
}

// ---- token expiry and commands

TEST_F(RootManagerTest, UnauthorisedAnswerSignsOutWithoutExpiryRequestAndLaterOnesAreIgnored)
{
    QVKRootManager &root = signIn();
    waitUntilConnected(root);
    const auto core = root.callManager()->core();
    // A device token is stored with value "d", so its removal on the expired-token sign-out can be
    // checked.
    QVXMessageSettings::setString(QStringLiteral("d"), QVKRootManager::kDeviceTokenKey);

    // The platform answers a token request with 401.
    platform.rest("GET", "get/conference/conference/room", FakeResponse::status(401));
    root.conferenceManager()->fetchConferenceList();
    ASSERT_EVENTUALLY(delegate.signOuts, 1);
    EXPECT_EQ(delegate.alertsShown, QStringList{QVKRootManager::kTokenExpiredAlert});
    // No expiry request is sent, because the token is already rejected.
    EXPECT_EQ(countRequests(platform, "post/app/token/expire"), 0);
    // The in-memory profile loses its network token.
    EXPECT_TRUE(root.userProfile()->networkToken().isEmpty());
    EXPECT_FALSE(QVXMessageSettings::hasObjectForKeyInUserDefaults(QVKRootManager::kDeviceTokenKey));
    EXPECT_EQ(core->getGlobalState(), linphone::GlobalState::Off);
    EXPECT_FALSE(storedAccountIsValid());

    // A later invalid-token notification after the sign-out must be ignored.
    NotificationCenter::defaultCenter().post(QVKRootManager::kTokenInvalidNotification);
    tarnel::test::nothingHappensFor(300, "A later invalid token signs out nobody again", [&] {
        return delegate.signOuts == 1 && countRequests(platform, "post/app/token/expire") == 0;
    });
    EXPECT_EQ(delegate.signOuts, 1);
    EXPECT_EQ(countRequests(platform, "post/app/token/expire"), 0);
}

TEST_F(RootManagerTest, AppLogoutActsOnlyForThisDevice)
{
    QVKRootManager &root = signIn();
    waitUntilConnected(root);

    // Only a reload whose value is QVXUUID::UUID() is expected to sign out; these two values are
    // not that, and nothing is signed out.
    ASSERT_TRUE(panel.sendReload(QStringLiteral("AppLogout"), QStringLiteral("00000000-0000-0000-0000-000000000000")));
    ASSERT_TRUE(panel.sendReload(QStringLiteral("AppLogout"), QJsonValue()));
    tarnel::test::nothingHappensFor(500, "Nobody is signed out by a logout for another session", [&] {
        return delegate.signOuts == 0 && root.webSocketManager()->isAuthenticated();
    });
    EXPECT_EQ(delegate.signOuts, 0);
    EXPECT_TRUE(root.webSocketManager()->isAuthenticated());

    // The device's own identifier signs out with the token-expired alert and no expiry request.
    ASSERT_TRUE(panel.sendReload(QStringLiteral("AppLogout"), QVXUUID::UUID()));
    ASSERT_EVENTUALLY(delegate.signOuts, 1);
    EXPECT_EQ(delegate.alertsShown, QStringList{QVKRootManager::kTokenExpiredAlert});
    EXPECT_EQ(countRequests(platform, "post/app/token/expire"), 0);
}

TEST_F(RootManagerTest, CommandsOfOneNotificationRunInOrder)
{
    // The phonebook refresh comes first: it still has the token that the sign-out after it removes. The
    // sign-out ends the session's REST requests (the chat's stop cancels the shared agent's), the refresh
    // among them, so whether it reaches the site depends on how fast the connection is: what shows the order
    // is that the refresh was sent before the session ended.
    LogCapture log;
    // Debug level makes the agent log one line per request it sends; the counts below use those
    // lines.
    tarnel::logging::setLevel(spdlog::level::debug); // the agent's line for each request sent
    // Both commands arrive as the panel authenticates: the phonebook refresh first, then a logout
    // for this device.
    panel.setAuthenticationCommands(
        QJsonArray{QJsonObject{{"Phonebook", "1"}}, QJsonObject{{"AppLogout", QVXUUID::UUID()}}});
    QVKRootManager &root = signIn();
    // The root reference is not used after the sign-out.
    ASSERT_EVENTUALLY(delegate.signOuts, 1);
    (void)root;
    const QStringList lines = log.lines();
    // Lines before the chat manager's stop line belong to the running session, and lines after it
    // to the ending.
    const qsizetype stop = lines.indexOf(QStringLiteral("[QVChatManager] stop"));
    ASSERT_GE(stop, 0);
    const QString path = FakePlatformServer::restPath(QStringLiteral("v2/get/app/phonebook/"));
    // The log line the agent writes for the first attempt of the phonebook GET.
    const QString sent = QStringLiteral("[QVXNetworkAgent] GET %1 (attempt 1)").arg(path);
    // One fetch at the build (the cache was empty), one for the command; none after the stop.
    EXPECT_EQ(lines.mid(0, stop).count(sent), 2);
    EXPECT_EQ(lines.mid(stop).count(sent), 0);
    EXPECT_FALSE(log.contains(QStringLiteral("no network token: the phonebook is not fetched")));
    // Every phonebook request that reached the site carried kToken in its header.
    for (const RecordedRequest &r : platform.requests(path))
        EXPECT_EQ(r.header("X-zelvo-App-Token"), kToken.toUtf8());
}

TEST_F(RootManagerTest, CallCommandsAnswerHoldAndResumeTheCallTheyName)
{
    QVKRootManager &root = signIn(false);
    waitUntilConnected(root, false);

    // A caller registered as 2002 rings us through the registrar.
    QTemporaryDir callerDir;
    // A second linphone core is set up from a config string: loopback binding, its own SIP and RTP
    // ports, no TCP or TLS, no video, and storage in the temporary folder.
    const std::string dir = callerDir.path().toStdString();
    const int rtp = test::nextMediaPorts();
    const std::string text = "[storage]\nuri=" + dir
        + "/peer.db\n[sip]\nsip_port=" + std::to_string(test::nextSipPort()) + "\nsip_tcp_port=0\nsip_tls_port=0\nbind_address=127.0.0.1\n"
          "store_auth_info=0\nipv6=0\nguess_hostname=0\n[rtp]\nbind_address=127.0.0.1\naudio_rtp_port="
        + std::to_string(rtp) + "-" + std::to_string(rtp + 11) + "\n[video]\ncapture=0\ndisplay=0\n";
    auto factory = linphone::Factory::get();
    // The core is built from the config, with no listener.
    auto caller = factory->createCoreWithConfig(factory->createConfigFromString(text), nullptr);
    ASSERT_TRUE(caller);
    caller->setUseFiles(true);
    caller->setMediaEncryption(linphone::MediaEncryption::SRTP);
    caller->setCallLogsDatabasePath(dir + "/calls.db");
    // start returns 0 on success.
    ASSERT_EQ(caller->start(), 0);
    // The caller core is iterated every 20 ms on the Qt event loop, because linphone does its work
    // only inside iterate.
    QTimer iterate;
    QObject::connect(&iterate, &QTimer::timeout, [&] { caller->iterate(); });
    iterate.start(20);
    const std::string host = kPrimary.toStdString();
    const std::string port = std::to_string(registrar->port());
    // Registers 2002 with kamailio on the primary host, with the registrar as both server and
    // route.
    auto params = caller->createAccountParams();
    auto server = factory->createAddress("sip:" + host + ":" + port);
    params->setIdentityAddress(factory->createAddress("sip:2002@" + host));
    params->setServerAddress(server);
    params->setRoutesAddresses({server});
    params->enableRegister(true);
    // The caller's credentials use the registrar's shared password.
    caller->addAuthInfo(factory->createAuthInfo("2002", "", registrar->password().toStdString(), "", "", host));
    auto callerAccount = caller->createAccount(params);
    ASSERT_EQ(caller->addAccount(callerAccount), 0);
    caller->setDefaultAccount(callerAccount);
    // The caller must be registered before it invites, or the registrar cannot route the call.
    ASSERT_EVENTUALLY(callerAccount->getState(), RS::Ok);
    // Calls kExtension through the registrar on the primary host.
    ASSERT_TRUE(caller->invite("sip:" + kExtension.toStdString() + "@" + host));

    auto core = root.callManager()->core();
    ASSERT_EVENTUALLY(core->getCallsNb(), 1);
    auto incoming = core->getCalls().front();
    // Commands name a call by its call-log call id.
    const QString callId = QString::fromStdString(incoming->getCallLog()->getCallId());

    // An id that matches no call, and an empty id, are both expected to leave the call ringing.
    root.handleCallCommand(QStringLiteral("AppAnswerCall"), QStringLiteral("not-a-call"));
    root.handleCallCommand(QStringLiteral("AppAnswerCall"), QString());
    tarnel::test::nothingHappensFor(200, "No call is answered by a command naming none",
                                    [&] { return incoming->getState() == linphone::Call::State::IncomingReceived; });
    EXPECT_EQ(incoming->getState(), linphone::Call::State::IncomingReceived);

    // Posted the way the panel's commands arrive. The unknown second command must not stop the
    // first one from answering.
    NotificationCenter::defaultCenter().post(
        QVKRootManager::kCommandNotification, QVariant(),
        QVariantMap{{QVKRootManager::kCommandUserInfoKey,
                     QVariantList{QVariantMap{{QStringLiteral("AppAnswerCall"), callId}},
                                  QVariantMap{{QStringLiteral("NoSuchCommand"), callId}}}}});
    EXPECT_EVENTUALLY(incoming->getState(), linphone::Call::State::StreamsRunning);
    NotificationCenter::defaultCenter().post(
        QVKRootManager::kCommandNotification, QVariant(),
        QVariantMap{
            {QVKRootManager::kCommandUserInfoKey, QVariantList{QVariantMap{{QStringLiteral("AppHoldCall"), callId}}}}});
    // The hold command pauses the named call.
    EXPECT_EVENTUALLY(incoming->getState(), linphone::Call::State::Paused);
    NotificationCenter::defaultCenter().post(
        QVKRootManager::kCommandNotification, QVariant(),
        QVariantMap{{QVKRootManager::kCommandUserInfoKey,
                     QVariantList{QVariantMap{{QStringLiteral("AppResumeCall"), callId}}}}});
    EXPECT_EVENTUALLY(incoming->getState(), linphone::Call::State::StreamsRunning);
    // Resuming keeps the camera off.
    EXPECT_FALSE(incoming->cameraEnabled());

    // The call is ended and the caller's events are run for 300 ms before the iteration stops and
    // the core shuts down.
    caller->terminateAllCalls();
    processEventsFor(300);
    iterate.stop();
    caller->stop();
}

// ---- remote wipe

TEST_F(RootManagerTest, RemoteWipeSignsOutAndRemovesOnlyThatExtensionsData)
{
    using namespace tarnel::chatstore;
    // Opens the chat store of the primary host for an extension, adds a contact "3003", a
    // conversation with it and one message, and saves.
    const auto addMessage = [](const QString &extension) {
        QVChatDatabaseManager store(kPrimary, extension);
        Context *context = store.persistenceController()->mainContext();
        auto peer = QVContact::contactWithUserId(QStringLiteral("3003"), QString(), context, true);
        auto conversation = QVConversation::conversationWith(store.localContact().get(), peer.get(), context, true);
        QVMessage::newMessageWithUid(QString(), QStringLiteral("hello"), nullptr, peer.get(), true,
                                     QDateTime::currentDateTimeUtc(), false, 1, QString(), conversation.get(), context,
                                     false);
        ASSERT_TRUE(context->save());
    };
    // Counts the conversations in that extension's store, for checks before and after the wipe.
    const auto conversationCount = [](const QString &extension) {
        QVChatDatabaseManager store(kPrimary, extension);
        return int(store.allConversations().size());
    };
    // Creates the folder and a one-byte file, and reports success only when exactly one byte was
    // written.
    const auto putFile = [](const QString &folder, const QString &name) {
        QDir().mkpath(folder);
        QFile f(folder + QLatin1Char('/') + name);
        return f.open(QIODevice::WriteOnly) && f.write("x") == 1;
    };
    addMessage(kExtension);
    addMessage(kOtherExtension);
    for (const QString &ext : {kExtension, kOtherExtension}) {
        // A voicemail file under subfolder "7" and a greeting, for both extensions, so the wipe
        // can be checked for scope.
        ASSERT_TRUE(putFile(QVVoicemailRecord::mailboxFolder(kPrimary, ext) + "/7", "voicemail.mp3"));
        ASSERT_TRUE(putFile(MailGreetingFiles::folder(kPrimary, ext), "busy.mp3"));
    }
    // The login form files a profile under the server text as typed: the wiped account may be saved under
    // either of its hosts, with or without a port, and as typed at sign-in.
    QVProfileManager profiles;
    // Five entries file kExtension under forms of this site's server text: both hosts, with ports,
    // and a differently cased name. Two entries belong to the other extension, and one to another
    // site.
    const struct {
        QString server;
        QString user;
    } saved[] = {
        {kPrimary, kExtension},
        {QStringLiteral("127.0.0.1:8443"), kExtension},
        {kBackup, kExtension},
        {QStringLiteral("127.0.0.2:5001"), kExtension},
        {QStringLiteral("LocalHost:8443"), kExtension},
        {kPrimary, kOtherExtension},
        {QStringLiteral("127.0.0.1:8443"), kOtherExtension},
        {QStringLiteral("pbx.elsewhere.test"), kExtension},
    };
    for (const auto &s : saved)
        profiles.saveProfile(s.server, s.user, QStringLiteral("pw"), false);
    // The first last-signed-in key holds the extension; the wipe is expected to remove it.
    SecureSuite().setString(QVKRootManager::lastSignedInKeys().first(), kExtension);
    {
        // A 4x4 red PNG is stored in the avatar cache under one URL, to check that the cache is
        // emptied.
        QImage picture(4, 4, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QByteArray png;
        QBuffer buffer(&png);
        picture.save(&buffer, "PNG");
        ASSERT_TRUE(AvatarCache(AvatarCache::defaultFolder()).store(QStringLiteral("https://x/avatar"), png));
    }
    // The other extension's phonebook and favourites.
    auto otherAccount = std::make_shared<QVXUserProfile>(account());
    otherAccount->setExtension(kOtherExtension);
    QString otherPhonebook;
    QString otherFavourites;
    {
        QVXPhonebookManager other(otherAccount);
        other.addRecord(std::make_shared<QVXPhonebookRecord>(), true);
        other.addContactIdToLocalFav(QStringLiteral("9"));
        otherPhonebook = other.path();
        otherFavourites = other.favoriteContactsKey();
    }
    // The device identifier is taken before the wipe to show it survives.
    const QString uuid = QVXUUID::UUID();

    QVKRootManager &root = signIn();
    waitUntilConnected(root);
    // As the login form notes what was typed.
    root.userProfile()->setLoginServerText(QStringLiteral("LocalHost:8443"));
    // Waits for the three fetched records, so the phonebook file and the favourite exist before
    // the wipe.
    ASSERT_EVENTUALLY(root.phonebookManager()->recordCount(), 3);
    root.phonebookManager()->addContactIdToLocalFav(QStringLiteral("1"));
    const QString phonebook = root.phonebookManager()->path();
    const QString groups = root.phonebookManager()->groupsPath();
    const QString favourites = root.phonebookManager()->favoriteContactsKey();
    const auto core = root.callManager()->core();
    // Ended calls in the SIP core's history: three of this extension, one of another.
    const auto endedCall = [&](const QString &owner) {
        auto call = core->invite(QStringLiteral("sip:9999@%1:%2").arg(kPrimary).arg(registrar->port()).toStdString());
        ASSERT_TRUE(call);
        call->getCallLog()->setRefKey(owner.toStdString());
        ASSERT_EVENTUALLY(core->getCallsNb(), 0);
    };
    // Four calls: three of this extension, one of the other.
    for (const QString &owner : {kExtension, kOtherExtension, kExtension, kExtension})
        endedCall(owner);
    // Only the three with this extension's ref key are listed.
    ASSERT_EQ(root.callManager()->callLogs().size(), 3u);
    // The user deleted one from the history and called again: three of theirs are stored.
    {
        CallLogModel history(root.callManager());
        // Removes the first entry of the history model.
        ASSERT_TRUE(history.removeLog(0));
    }
    endedCall(kExtension);
    // After one removal and a new call, three are stored again.
    EXPECT_EQ(root.callManager()->callLogs().size(), 3u);
    // (Asking for these folders makes them, so their names are taken before.)
    const QString mailbox = QVVoicemailRecord::mailboxFolder(kPrimary, kExtension);
    const QString greetings = MailGreetingFiles::folder(kPrimary, kExtension);

    // The wipe command from the panel.
    ASSERT_TRUE(panel.sendReload(QStringLiteral("AppLogoutWipe"), QJsonValue()));
    ASSERT_EVENTUALLY(delegate.signOuts, 1);
    EXPECT_EQ(delegate.alertsShown, QStringList{QVKRootManager::kRemoteWipeAlert});

    // Signed out: nothing runs, nothing stored would sign the device in again.
    EXPECT_FALSE(root.isBuilt());
    EXPECT_EQ(core->getGlobalState(), linphone::GlobalState::Off);
    EXPECT_FALSE(chat::QVChatManager::sharedManager().isRunning());
    EXPECT_FALSE(storedAccountIsValid());
    // The reloaded record carries no SIP password.
    QVXUserProfile reloaded = QVXUserProfile::loadUserProfile();
    reloaded.loadPasswords();
    EXPECT_TRUE(reloaded.sipPassword().isEmpty());
    // The last-signed-in key is removed.
    EXPECT_FALSE(SecureSuite().has(QVKRootManager::lastSignedInKeys().first()));
    // That extension's data is gone.
    EXPECT_FALSE(QFile::exists(phonebook));
    EXPECT_FALSE(QFile::exists(groups));
    EXPECT_FALSE(StandardDefaults().has(favourites));
    EXPECT_EQ(conversationCount(kExtension), 0);
    EXPECT_FALSE(QDir(mailbox).exists());
    EXPECT_FALSE(QDir(greetings).exists());
    EXPECT_FALSE(AvatarCache(AvatarCache::defaultFolder()).entry(QStringLiteral("https://x/avatar")).has_value());
    // Every saved profile of the account, whatever server text it was filed under, with its flag; another
    // extension's, and the same extension's on another site, stay.
    EXPECT_EQ(profiles.allAccountTitles(),
              (QStringList{QStringLiteral("1002@127.0.0.1"), QStringLiteral("1002@127.0.0.1:8443"),
                           QStringLiteral("1001@pbx.elsewhere.test")}));
    // The hashed password key is gone for every server text this extension was saved under.
    for (const QString &server :
         {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.1:8443"), QStringLiteral("127.0.0.2"),
          QStringLiteral("127.0.0.2:5001"), QStringLiteral("LocalHost:8443")})
        EXPECT_FALSE(SecureSuite().has(profiles.hashedPasswordKey(server, kExtension))) << server.toStdString();
    // The other extension's password on this site is kept.
    EXPECT_TRUE(SecureSuite().has(profiles.hashedPasswordKey(QStringLiteral("127.0.0.1:8443"), kOtherExtension)));
    // The rest stays: the other extension's data, the device identifier, the site's SIP port.
    EXPECT_EQ(conversationCount(kOtherExtension), 1);
    EXPECT_TRUE(QFile::exists(otherPhonebook));
    EXPECT_TRUE(StandardDefaults().has(otherFavourites));
    // The other extension's voicemail and greeting files are untouched.
    EXPECT_TRUE(QFile::exists(QVVoicemailRecord::mailboxFolder(kPrimary, kOtherExtension) + "/7/voicemail.mp3"));
    EXPECT_TRUE(QFile::exists(MailGreetingFiles::folder(kPrimary, kOtherExtension) + "/busy.mp3"));
    EXPECT_EQ(QVXUUID::UUID(), uuid);
    // The site's SIP port setting survives.
    EXPECT_TRUE(SecureSuite().has(SipAccount::kServerPortKey));

    // A fresh start finds no account to restore, and signing in again finds no call of that extension.
    QVKRootManager::resetSharedForTesting();
    EXPECT_FALSE(QVKRootManager::shared().userProfile()->isSignedIn());
    QVKRootManager &again = signIn();
    waitUntilConnected(again);
    // The new session lists no calls of the wiped extension.
    EXPECT_TRUE(again.callManager()->callLogs().empty());
    int others = 0;
    // Counts the remaining call logs tagged with the other extension; exactly the one placed above
    // should remain.
    for (const auto &log : again.callManager()->core()->getCallLogs())
        others += log->getRefKey() == kOtherExtension.toStdString();
    EXPECT_EQ(others, 1);
}

// ---- fail-over

TEST_F(RootManagerTest, FailOverMovesRestSipWebsocketAndChatTogetherAndBack)
{
    QVKRootManager &root = signIn();
    waitUntilConnected(root);
    auto stream = root.chatManager()->streamManager();
    // The avatar base is kept to check that moving back restores it unchanged.
    const QUrl avatarBase = root.avatarManager()->baseURL();

    // Moves every service to the backup host at once.
    root.serviceMonitorManager()->notifyChangeAllService(kBackup);
    EXPECT_EQ(QVXNetworkAgent::sharedInstance()->currentConfig().baseURL().host(), kBackup);
    EXPECT_EQ(root.avatarManager()->baseURL().host(), kBackup);
    EXPECT_EQ(root.webSocketManager()->currentWebSocketURL().host(), kBackup);
    // The websocket URL keeps the panel's port while its host changes.
    EXPECT_EQ(root.webSocketManager()->currentWebSocketURL().port(), panel.port());
    EXPECT_EQ(stream->xmppHost(), kBackup);
    EXPECT_EVENTUALLY(registrations.okAt(kBackup), true);
    // The chat stream reconnects to the backup host; the wait is up to 30000 ms.
    EXPECT_EVENTUALLY(stream->state(), 4, 30000);

    // Reports and panel authentications are reset or counted, so that only the move back is
    // checked.
    registrations.seen.clear();
    const int authentications = panel.authentications().size();
    root.serviceMonitorManager()->notifyChangeAllService(kPrimary);
    EXPECT_EQ(QVXNetworkAgent::sharedInstance()->currentConfig().baseURL().host(), kPrimary);
    EXPECT_EQ(root.avatarManager()->baseURL(), avatarBase);
    EXPECT_EQ(root.webSocketManager()->currentWebSocketURL().host(), kPrimary);
    EXPECT_EQ(stream->xmppHost(), kPrimary);
    EXPECT_EVENTUALLY(registrations.okAt(kPrimary), true);
    // The panel must see one more authentication after the move back.
    EXPECT_TRUE(panel.waitForAuthentications(authentications + 1));
    EXPECT_EVENTUALLY(stream->state(), 4, 30000);
    // REST requests reach the primary site again.
    const int fetches = countRequests(platform, "v2/get/app/phonebook/");
    // A phonebook command shows that REST requests reach the platform again.
    root.handleCommand(QVariantMap{{QStringLiteral("Phonebook"), QStringLiteral("1")}});
    EXPECT_EVENTUALLY(countRequests(platform, "v2/get/app/phonebook/"), fetches + 1);
}

TEST_F(RootManagerTest, SwitchesToTheHostInUseChangeNothing)
{
    QVKRootManager &root = signIn(false);
    waitUntilConnected(root, false);
    // Capture starts after the connection, so only the lines of the switches are checked.
    LogCapture log;
    registrations.seen.clear();
    // Switching HTTP and calls to the host in use, or to an empty host, must not re-register.
    root.switchHttpService(kPrimary);
    root.switchCallService(kPrimary);
    root.switchCallService(QString());
    // These calls ask for a move to the backup host for PTT, which is expected to be refused with
    // a log line, and for chat, which is off here.
    root.serviceMonitorManager(root.serviceMonitorManager(), MonitoringServiceType::pushToTalk, kBackup);
    root.serviceMonitorManager(root.serviceMonitorManager(), MonitoringServiceType::im, kBackup); // chat is off
    // Over 300 ms: no registration report, both log lines present, and the REST base URL
    // unchanged.
    tarnel::test::nothingHappensFor(300, "Nothing registers again for the same host, nor for PTT or chat", [&] {
        return registrations.seen.isEmpty() && log.contains(QStringLiteral("Switching to same host. Do nothing."))
            && log.contains(QStringLiteral("Tarnel doesn't support PTT yet."))
            && QVXNetworkAgent::sharedInstance()->currentConfig().baseURL() == platform.restBaseUrl();
    });
    EXPECT_TRUE(registrations.seen.isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("Switching to same host. Do nothing.")));
    EXPECT_TRUE(log.contains(QStringLiteral("Tarnel doesn't support PTT yet.")));
    EXPECT_EQ(QVXNetworkAgent::sharedInstance()->currentConfig().baseURL(), platform.restBaseUrl());
}

// ---- problems the user must be told of

TEST_F(RootManagerTest, ProblemsOfTheCallingEngineReachTheScreensAsOneStateWithItsReason)
{
    // Each case names the problem it expects and the arrangement that causes it.
    struct Case {
        const char *name;
        SessionProblem::Kind kind;
        std::function<void(QVKRootManagerOptions &, QTemporaryDir &)> arrange;
    };
    const Case cases[] = {
        {"no configuration files: no core", SessionProblem::Kind::SipEngineNotStarted,
         [](QVKRootManagerOptions &o, QTemporaryDir &empty) {
             // An empty temporary folder is used as the call manager's resource directory.
             const QString dir = empty.path();
             o.prepareCallManager = [dir](CallManager &m) { m.setResourceDirectory(dir); };
         }},
        {"the site allows only a codec this machine lacks", SessionProblem::Kind::NoAudioCodec,
         [](QVKRootManagerOptions &, QTemporaryDir &) { CodecManager::sharedManager().updateCodecWith("ilbc"); }},
    };
    // Each case makes a full sign-in and sign-out and then resets the hub and codecs, so cases do
    // not share state.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        delegate.problems.clear();
        // The temporary folder lives for one iteration, as long as the core might look in it.
        QTemporaryDir empty;
        const QVXUserProfile stored = account(false);
        stored.saveUserProfile();
        stored.savePasswords();
        QVKRootManager &root = QVKRootManager::shared();
        QVKRootManagerOptions o = options();
        c.arrange(o, empty);
        root.setOptions(o);
        root.setDelegate(&delegate);
        // The profile the hub restored from the record just saved.
        root.initializeAllInstance(root.userProfile());

        // Exactly one problem change, carrying the expected kind and a reason.
        ASSERT_EQ(delegate.problems.size(), 1);
        EXPECT_EQ(delegate.problems.first().kind, c.kind);
        EXPECT_FALSE(delegate.problems.first().reason.isEmpty());
        // The hub's own state equals what the delegate was told.
        EXPECT_EQ(root.sessionProblem(), delegate.problems.first());
        // The rest of the session is there, and signing out still works.
        EXPECT_TRUE(root.isBuilt());
        EXPECT_EVENTUALLY(root.webSocketManager()->isAuthenticated(), true);
        root.logout();
        ASSERT_EVENTUALLY(delegate.signOuts, 1);
        // The counter, hub and codec list are reset for the next case.
        delegate.signOuts = 0;
        QVKRootManager::resetSharedForTesting();
        CodecManager::sharedManager().updateCodecWith(QString());
    }
}

// ---- headsets

TEST_F(RootManagerTest, HeadsetMuteButtonMutesTheMicrophoneOnTheMainThread)
{
    // Client and driver are reset so that no headset from another test is attached.
    SpokesClient::resetForTesting();
    spokes::SpokesDriver::reset();
    // headsets must be set before signIn, because options() reads it.
    headsets = true;
    QVKRootManager &root = signIn(false);
    waitUntilConnected(root, false);
    const auto core = root.callManager()->core();
    ASSERT_TRUE(core->micEnabled());
    // The driver attaches a headset, and the client is expected to take it up.
    spokes::SpokesDriver::attachHeadset();
    // The client takes the headset on the main thread.
    ASSERT_EVENTUALLY(SpokesClient::hasAttachedHeadset(), true);
    spokes::SpokesDriver::pressMuteButtonOnHeadset();
    // The microphone state follows the headset's mute state.
    EXPECT_EVENTUALLY(core->micEnabled(), !spokes::SpokesDriver::headsetMuted());
    EXPECT_TRUE(spokes::SpokesDriver::headsetMuted());
    // A second press unmutes the headset, and the microphone comes back on.
    spokes::SpokesDriver::pressMuteButtonOnHeadset();
    EXPECT_EVENTUALLY(core->micEnabled(), true);
    // The hub, client and driver are reset here, so the headset state does not reach TearDown or
    // other tests.
    QVKRootManager::resetSharedForTesting();
    SpokesClient::resetForTesting();
    spokes::SpokesDriver::reset();
}
