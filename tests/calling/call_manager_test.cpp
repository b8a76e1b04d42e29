// The calling engine on a real SIP core without a registrar: the core's configuration read back, the life
// cycle (no configuration, a second start, stop and a new sign-in), the address rules, the SIP library's log
// switch and redaction, and calls with a second core on loopback.
#include "calling/CallLogModel.h"
#include "calling/CallManager.h"
#include "calling/QVKCallCenter.h"
#include "calling/QVKLinphoneWrapper.h"
#include "foundation/Console.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "foundation/UserDefaults.h"
#include "helpers/CallingTestKit.h"
#include "foundation/net/TlsTrust.h"
#include "support/OffMainThread.h"
#include "support/TestCertificates.h"
#include "support/TestKit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <linphone/core.h>
#include <mediastreamer2/msfactory.h>

#include <thread>

using namespace tarnel;
using tarnel::test::waitUntil;

namespace {

// Records the engine's announcements.
class Recorder : public QObject
{
public:
    explicit Recorder(const QStringList &names)
    {
        for (const QString &name : names)
            NotificationCenter::defaultCenter().addObserver(name, this,
                                                            [this](const Notification &n) { got.append(n); });
    }
    int count(const QString &name) const
    {
        return int(std::count_if(got.cbegin(), got.cend(), [&](const Notification &n) { return n.name == name; }));
    }
    QList<linphone::Call::State> callStates() const
    {
        QList<linphone::Call::State> states;
        for (const Notification &n : got)
            if (n.name == AppCoreDelegate::kCallStatsUpdate)
                states << CallStatsUpdateInfo::fromUserInfo(n.userInfo).state.value_or(linphone::Call::State::Idle);
        return states;
    }
    QList<Notification> got;
};

const QStringList kAllNames = {AppCoreDelegate::kRegistrationStateChanged, AppCoreDelegate::kCallStatsUpdate,
                               AppCoreDelegate::kCallLogDidUpdate, AppCoreDelegate::kNotifyReceived,
                               CallManager::kUserDidMakeCall};

std::unique_ptr<CallManager> startedManager(const CallManagerCustomizer &customizer,
                                            const QString &user = QStringLiteral("1001"))
{
    test::disableSipLogging();
    auto manager = std::make_unique<CallManager>(user);
    manager->createAndStart(customizer);
    if (manager->core()) {
        manager->core()->setUseFiles(true);
        test::isolateMediaPorts(manager->core());
    }
    return manager;
}

} // namespace

TEST(CallManagerSetUp, ConfiguresTheCoreAsTheShellAsks)
{
    for (const bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "TLS and SRTP" : "TCP, no SRTP");
        test::disableSipLogging();
        auto manager = std::make_unique<CallManager>("1001");
        manager->createAndStart(test::testCustomizer(tls, tls));
        auto core = manager->core();
        ASSERT_TRUE(core);
        EXPECT_EQ(core->getGlobalState(), linphone::GlobalState::On);
        EXPECT_TRUE(manager->isIterating());

        // The stream transport listens nowhere ("don't bind"): it connects to the proxy.
        const auto transports = core->getTransports();
        EXPECT_EQ(transports->getTcpPort(), tls ? 0 : LC_SIP_TRANSPORT_DONTBIND);
        EXPECT_EQ(transports->getTlsPort(), tls ? LC_SIP_TRANSPORT_DONTBIND : 0);
        EXPECT_NE(core->getTransportsUsed()->getUdpPort(), 0); // UDP stays on, on a free port, until an account
        EXPECT_EQ(core->getMediaEncryption(), tls ? linphone::MediaEncryption::SRTP : linphone::MediaEncryption::None);

        EXPECT_TRUE(core->isVerifyServerCertificates());
        EXPECT_TRUE(core->isVerifyServerCn());
        EXPECT_EQ(core->getMaxCalls(), 10);
        EXPECT_EQ(core->getAudioPortsRange()->getMin(), 10000);
        EXPECT_EQ(core->getAudioPortsRange()->getMax(), 20000);
        EXPECT_EQ(core->getVideoPortsRange()->getMin(), 10000);
        EXPECT_EQ(core->getVideoPortsRange()->getMax(), 20000);
        EXPECT_EQ(core->getPreferredVideoDefinition()->getName(), "720p");
        EXPECT_EQ(core->getPreviewVideoDefinition()->getName(), "720p");
        EXPECT_FALSE(core->selfViewEnabled());
        EXPECT_TRUE(core->videoCaptureEnabled());
        EXPECT_TRUE(core->videoDisplayEnabled());
        EXPECT_TRUE(core->echoCancellationEnabled());
        EXPECT_TRUE(core->isNetworkReachable());
        EXPECT_TRUE(core->getVideoActivationPolicy()->getAutomaticallyAccept());
        EXPECT_TRUE(core->getVideoActivationPolicy()->getAutomaticallyInitiate());
        EXPECT_NE(core->getUserAgent().find("CorvantaTarnel/Linux"), std::string::npos) << core->getUserAgent();
        EXPECT_EQ(QString::fromStdString(core->getCallLogsDatabasePath()),
                  Paths::documentsDir() + QStringLiteral("/call_log.db"));
        MSFactory *ms = linphone_core_get_ms_factory(core->cPtr());
        EXPECT_TRUE(ms_factory_filter_from_name_enabled(ms, "MSOpenH264Enc"));
        EXPECT_TRUE(ms_factory_filter_from_name_enabled(ms, "MSOpenH264Dec"));
        manager->stop();
    }
}

// The tones the library plays during calls ship with the program and are where the library looks: the ringback a
// caller hears while the other side rings, and the music the other side hears while we hold the call. The
// library rings no incoming call itself: the program's own player does.
TEST(CallManagerSetUp, PointsTheEngineAtTheShippedRingbackAndHoldMusic)
{
    test::disableSipLogging();
    auto manager = std::make_unique<CallManager>("1001");
    manager->createAndStart(test::testCustomizer());
    const auto core = manager->core();
    ASSERT_TRUE(core);
    const struct {
        QString path;
        const char *name;
        int seconds;
    } tones[] = {{QString::fromStdString(core->getRingback()), "ringback.wav", 2},
                 {QString::fromStdString(core->getPlayFile()), "hold_music.wav", 16}};
    for (const auto &tone : tones) {
        SCOPED_TRACE(tone.name);
        EXPECT_EQ(tone.path, Paths::dataDir() + QStringLiteral("/sounds/") + QString::fromLatin1(tone.name));
        QFile file(tone.path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray wave = file.readAll();
        ASSERT_GE(wave.size(), 44);
        const auto u16 = [&](int at) { return int(uchar(wave[at])) | int(uchar(wave[at + 1])) << 8; };
        const auto u32 = [&](int at) { return qint64(u16(at)) | qint64(u16(at + 2)) << 16; };
        EXPECT_EQ(wave.left(4), "RIFF");
        EXPECT_EQ(wave.mid(8, 8), "WAVEfmt ");
        EXPECT_EQ(u16(20), 1);      // PCM
        EXPECT_EQ(u16(22), 1);      // mono
        EXPECT_EQ(u32(24), 16000);  // Hz
        EXPECT_EQ(u16(34), 16);     // bits
        EXPECT_EQ(wave.mid(36, 4), "data");
        EXPECT_EQ(u32(40), qint64(tone.seconds) * 16000 * 2);
        ASSERT_EQ(wave.size(), 44 + u32(40));
        // Audible: a peak well above the noise floor.
        int peak = 0;
        for (int at = 44; at + 1 < wave.size(); at += 2)
            peak = std::max(peak, std::abs(int(qint16(u16(at)))));
        EXPECT_GT(peak, 8000);
    }
    // Incoming calls ring through the program's own player only.
    EXPECT_EQ(core->getRing(), "");
}

TEST(CallManagerSetUp, WritesAUserConfigurationWithAWritableStoreAndNoStoredPasswords)
{
    auto manager = startedManager(test::testCustomizer());
    ASSERT_TRUE(manager->core());
    const QString path = Paths::configDir() + QStringLiteral("/linphonerc");
    QFile rc(path);
    ASSERT_TRUE(rc.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(rc.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("uri=") + Paths::dataDir() + QStringLiteral("/linphone.db"))) << text;
    EXPECT_TRUE(text.contains(QStringLiteral("store_auth_info=0")));
    EXPECT_FALSE(text.contains(QStringLiteral("@DATA_DIR@")));
    EXPECT_EQ(QFile::permissions(path) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    EXPECT_TRUE(QFile::exists(Paths::dataDir() + QStringLiteral("/linphone.db")));
}

TEST(CallManagerSetUp, TheLibrarysOwnFilesStayInsideTheDataFolder)
{
    const QStringList tempBefore = QDir::temp().entryList(QDir::Files);
    {
        auto manager = startedManager(test::testCustomizer());
        ASSERT_TRUE(manager->core());
        test::PeerCore peer;
        ASSERT_TRUE(peer.start());
        EXPECT_TRUE(QFile::exists(Paths::dataDir() + QStringLiteral("/zrtp-secrets.db")));
        EXPECT_TRUE(QFile::exists(Paths::dataDir() + QStringLiteral("/call-history.db")));
        // The home holds folders only: nothing was written beside them.
        EXPECT_EQ(QDir(test::home()).entryList(QDir::Files | QDir::Hidden), QStringList());
        manager->stop();
    }
    // Nor did the test peer write beside its own folder.
    QStringList added;
    for (const QString &name : QDir::temp().entryList(QDir::Files))
        if (!tempBefore.contains(name) && name.startsWith(QCoreApplication::applicationName()))
            added << name;
    EXPECT_EQ(added, QStringList());
}

TEST(CallManagerSetUp, TheLibrarysFilesAndTheirFoldersAreTheUsersAlone)
{
    const auto permissionsOf = [](const QString &path) {
        return QFileInfo(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    };
    constexpr QFile::Permissions kPrivateFile = QFile::ReadOwner | QFile::WriteOwner;
    constexpr QFile::Permissions kOpenFile = kPrivateFile | QFile::ReadGroup | QFile::ReadOther;
    // A user file an older version left readable by others.
    {
        auto first = startedManager(test::testCustomizer());
        ASSERT_TRUE(first->core());
        first->stop();
    }
    const QString userFile = Paths::configDir() + QStringLiteral("/linphonerc");
    ASSERT_TRUE(QFile::setPermissions(userFile, kOpenFile));
    ASSERT_TRUE(QFile::setPermissions(Paths::dataDir() + QStringLiteral("/linphone.db"), kOpenFile));

    auto manager = startedManager(test::testCustomizer());
    ASSERT_TRUE(manager->core());
    for (const QString &path : {userFile, Paths::configDir() + QStringLiteral("/linphonerc-factory"),
                                Paths::dataDir() + QStringLiteral("/linphone.db"),
                                Paths::documentsDir() + QLatin1Char('/') + CallManager::kCallLogDatabaseName}) {
        ASSERT_TRUE(QFile::exists(path)) << path.toStdString();
        EXPECT_EQ(permissionsOf(path), kPrivateFile) << path.toStdString();
    }
    for (const QString &folder : {Paths::configDir(), Paths::dataDir(), Paths::documentsDir()})
        EXPECT_EQ(permissionsOf(folder), kPrivateFile | QFile::ExeOwner) << folder.toStdString();
}

TEST(CallManagerSetUp, WithoutConfigurationThereIsNoCoreAndNothingHappens)
{
    QTemporaryDir empty;
    test::LogCapture log;
    QStringList printed;
    console::setOutputForTesting([&](const QString &line) { printed << line; });
    Recorder recorder(kAllNames);
    CallManager manager(QStringLiteral("1001"));
    manager.setResourceDirectory(empty.path());
    manager.createAndStart(test::testCustomizer());
    EXPECT_FALSE(manager.core());
    EXPECT_FALSE(manager.isIterating());
    EXPECT_EQ(printed, QStringList{"[CallManager] linphonerc or linphonerc-factory not found. Abort creating core."});
    console::setOutputForTesting({});

    EXPECT_FALSE(manager.registerSip("1001", "pw", "10.0.0.5", "5060"));
    EXPECT_TRUE(
        log.contains("[CallManager] Core is nil when calling function registerSip(with:password:server:port:)"));
    EXPECT_FALSE(manager.call("2001"));
    EXPECT_TRUE(
        log.contains("[CallManager] Core is nil when calling function call(to:displayName:transfer:withVideo:)"));
    EXPECT_TRUE(manager.callLogs().empty());
    EXPECT_FALSE(manager.unregister());
    EXPECT_FALSE(manager.reRegister("10.0.0.6"));
    manager.stop();
    EXPECT_TRUE(recorder.got.isEmpty());
}

TEST(CallManagerSetUp, ASecondStartChangesNothing)
{
    auto manager = startedManager(test::testCustomizer());
    const auto core = manager->core();
    ASSERT_TRUE(core);
    manager->createAndStart(test::testCustomizer(false, false));
    EXPECT_EQ(manager->core(), core);
    EXPECT_EQ(core->getMediaEncryption(), linphone::MediaEncryption::SRTP);
}

TEST(CallManagerSetUp, StopEndsTheCoreSoTheNextSignInRunsAlone)
{
    Recorder recorder(kAllNames);
    auto first = startedManager(test::testCustomizer());
    const auto oldCore = first->core();
    ASSERT_TRUE(oldCore);

    first->stop();
    EXPECT_FALSE(first->core());
    EXPECT_FALSE(first->isIterating());
    EXPECT_EQ(oldCore->getGlobalState(), linphone::GlobalState::Off);
    first->stop(); // twice is harmless

    auto second = startedManager(test::testCustomizer());
    ASSERT_TRUE(second->core());
    EXPECT_NE(second->core(), oldCore);
    // A call event of the new core is announced once: the old delegate is gone.
    test::PeerCore peer;
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(second->call(peer.address()));
    ASSERT_EVENTUALLY(recorder.count(AppCoreDelegate::kCallStatsUpdate), testing::Ge(2));
    const auto posted = recorder.got;
    for (const Notification &n : posted) {
        if (n.name == AppCoreDelegate::kCallStatsUpdate) {
            EXPECT_EQ(n.object.value<AppCoreDelegate *>(), second->coreDelegate());
        }
    }
    second->core()->terminateAllCalls();
    waitUntil([&] { return second->core()->getCallsNb() == 0; });
}

TEST(CallManagerSetUp, EachSettingIsAppliedOnItsOwn)
{
    QStringList ran;
    const auto failed = CallManager::applyEach({
        {"transports",
         [&] {
             ran << "transports";
             return false;
         }},
        {"policy",
         [&]() -> bool {
             ran << "policy";
             throw std::runtime_error("refused");
         }},
        {"media encryption",
         [&] {
             ran << "media encryption";
             return true;
         }},
        {"echo",
         [&] {
             ran << "echo";
             return true;
         }},
    });
    EXPECT_EQ(ran, (QStringList{"transports", "policy", "media encryption", "echo"}));
    EXPECT_EQ(failed, (QStringList{"transports", "policy"}));
}

TEST(CallManagerSetUp, TrustsTheSystemAuthoritiesTheShippedFileAndTheTrustedCaSetting)
{
    const QByteArray system = CallManager::trustedCertificates({});
    EXPECT_TRUE(system.contains("BEGIN CERTIFICATE"));

    QTemporaryDir dir;
    const QString shipped = dir.filePath("rootca.pem");
    QFile f(shipped);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("-----BEGIN CERTIFICATE-----\nMIIBshipped\n-----END CERTIFICATE-----\n");
    f.close();
    const QByteArray withShipped = CallManager::trustedCertificates(shipped);
    EXPECT_TRUE(withShipped.startsWith(system));
    EXPECT_TRUE(withShipped.contains("MIIBshipped"));

    // The program's "trusted CA file" setting (a private site's CA) counts for SIP over TLS too.
    const auto &ca = test::TestCertificateAuthority::shared();
    ca.trust();
    const QByteArray withSetting = CallManager::trustedCertificates({});
    EXPECT_TRUE(withSetting.startsWith(system));
    EXPECT_TRUE(withSetting.contains(ca.certificatePem().trimmed()));
    // A file that cannot be read adds nothing and breaks nothing.
    StandardDefaults().setString(net::kTrustedCAFileKey, dir.filePath("missing.pem"));
    EXPECT_EQ(CallManager::trustedCertificates({}), system);
}

TEST(SipAddressRules, BuildsTheIdentityAndRouteFieldByField)
{
    const struct {
        const char *user, *host, *port;
        SipConnectionMode mode;
        const char *identity, *server;
    } cases[] = {
        {"1001", "10.0.0.5", "5060", SipConnectionMode::Udp, "sip:1001@10.0.0.5:5060", "sip:10.0.0.5:5060"},
        {"1001", "10.0.0.5", "5061", SipConnectionMode::Tls, "sip:1001@10.0.0.5:5061",
         "sip:10.0.0.5:5061;transport=tls"},
        {"1001", "pbx.example.com", "5060", SipConnectionMode::Udp, "sip:1001@pbx.example.com:5060",
         "sip:pbx.example.com:5060"},
        {"1001", "::1", "5060", SipConnectionMode::Udp, "sip:1001@[::1]:5060", "sip:[::1]:5060"},
        {"1001", "[2001:db8::5]", "5060", SipConnectionMode::Udp, "sip:1001@[2001:db8::5]:5060",
         "sip:[2001:db8::5]:5060"},
        // A user name with URI syntax in it stays a user name.
        {"a@b;x?y", "10.0.0.5", "5060", SipConnectionMode::Udp, "sip:a%40b;x?y@10.0.0.5:5060", "sip:10.0.0.5:5060"},
    };
    for (const auto &c : cases) {
        const auto identity = SipAddresses::identity(c.user, c.host, c.port);
        const auto server = SipAddresses::server(c.host, c.port, c.mode);
        ASSERT_TRUE(identity && server) << c.host;
        EXPECT_EQ(identity->asStringUriOnly(), c.identity);
        EXPECT_EQ(identity->getDomain(), QString(c.host).remove('[').remove(']').toStdString());
        EXPECT_EQ(server->asStringUriOnly(), c.server);
        // Read back, the text gives the same fields.
        const auto reparsed = linphone::Factory::get()->createAddress(identity->asStringUriOnly());
        ASSERT_TRUE(reparsed);
        EXPECT_EQ(reparsed->getUsername(), c.user);
        EXPECT_EQ(reparsed->getDomain(), identity->getDomain());
        EXPECT_EQ(reparsed->getPort(), QString(c.port).toInt());
    }
}

// A blind transfer's target as the other phone dials it itself: over the account's transport (a TLS-only port
// reached over UDP never answers); an address typed in full keeps what it says.
TEST(SipAddressRules, ABlindTransferTargetTakesTheAccountsTransport)
{
    struct Case {
        const char *what;
        SipConnectionMode mode;
        const char *port;
        const char *to;
        const char *target;
    };
    const Case cases[] = {
        {"a number over TLS", SipConnectionMode::Tls, "5061", "1103", "sip:1103@127.0.0.1:5061;transport=tls"},
        {"a number over UDP", SipConnectionMode::Udp, "5060", "1103", "sip:1103@127.0.0.1:5060"},
        {"an address of another domain over TLS", SipConnectionMode::Tls, "5061", "sip:1103@example.org",
         "sip:1103@example.org"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto manager = startedManager(test::testCustomizer(c.mode == SipConnectionMode::Tls, false));
        ASSERT_TRUE(manager->core());
        ASSERT_TRUE(manager->registerSip(SipAccount{QStringLiteral("1001"), QStringLiteral("secret"),
                                                    QStringLiteral("127.0.0.1"), QString::fromLatin1(c.port), c.mode}));
        const auto target = QVKCallCenter::transferTarget(manager->core(), QString::fromLatin1(c.to));
        ASSERT_TRUE(target);
        EXPECT_EQ(target->asStringUriOnly(), c.target);
        manager->stop();
    }
}

TEST(SipAddressRules, RefusesUnusableHostsAndPorts)
{
    for (const char *host : {"", " ", "10.0.0.5;transport=tcp", "pbx.example.com>", "a@b", "10.0.0.5:5060",
                             "10.0.0.300", "-pbx.example.com", "pbx..example.com", "pbx example.com", "fe80::1%eth0",
                             "sip:10.0.0.5", "10.0.0.5?x=y", "[:: ]", " ::1", "[::1", "10.0.0.5 "}) {
        EXPECT_FALSE(SipAddresses::isValidHost(host)) << host;
        EXPECT_FALSE(SipAddresses::server(host, "5060", SipConnectionMode::Udp)) << host;
    }
    for (const char *port : {"", "0", "65536", "50 60", "5060;x", "abc", "+5060", "-1", "123456"}) {
        EXPECT_FALSE(SipAddresses::isValidPort(port)) << port;
        EXPECT_FALSE(SipAddresses::identity("1001", "10.0.0.5", port)) << port;
    }
    EXPECT_FALSE(SipAddresses::identity("", "10.0.0.5", "5060"));
    for (const char *host : {"localhost", "10.0.0.5", "pbx-1.example.com", "PBX.Example.COM", "::1", "[::1]",
                             "xn--bcher-kva.de", "b\u00fccher.de"})
        EXPECT_TRUE(SipAddresses::isValidHost(QString::fromUtf8(host))) << host;
    // A server that signs in under its Unicode name registers under its ASCII one.
    const auto idn = SipAddresses::server(QString::fromUtf8("B\u00fccher.de"), "5060", SipConnectionMode::Udp);
    ASSERT_TRUE(idn);
    EXPECT_EQ(idn->getDomain(), "xn--bcher-kva.de");
    for (const char *port : {"1", "5060", "65535"})
        EXPECT_TRUE(SipAddresses::isValidPort(port)) << port;
}

TEST(SipAddressRules, TheCoreRefusesARegistrationWithAnUnusableHostOrPort)
{
    auto manager = startedManager(test::testCustomizer());
    ASSERT_TRUE(manager->core());
    const struct {
        const char *user, *host, *port;
    } cases[] = {{"1001", "", "5060"},        {"1001", "10.0.0.5", ""},
                 {"1001", "10.0.0.5", "abc"}, {"1001", "evil.com>;x", "5060"},
                 {"", "10.0.0.5", "5060"},    {"1001", "10.0.0.5", "70000"}};
    for (const auto &c : cases)
        EXPECT_FALSE(manager->registerSip(c.user, "pw", c.host, c.port)) << c.host << ":" << c.port;
    EXPECT_TRUE(manager->core()->getAccountList().empty());
    EXPECT_TRUE(manager->core()->getAuthInfoList().empty());
}

TEST(SipAccountSettings, ReadsThePortAndModeTheSignInStored)
{
    EXPECT_EQ(SipAccount::storedPort(), "5060");
    EXPECT_EQ(SipAccount::storedConnectionMode(), SipConnectionMode::Udp);
    SecureSuite().setInteger(SipAccount::kServerPortKey, 5070); // not text: the default
    EXPECT_EQ(SipAccount::storedPort(), "5060");
    SecureSuite().setString(SipAccount::kServerPortKey, "5061");
    StandardDefaults().setInteger(SipAccount::kConnectionModeKey, 1);
    const SipAccount a = SipAccount::fromStoredSettings("1001", "pw", "pbx.example.com");
    EXPECT_EQ(a.port, "5061");
    EXPECT_EQ(a.mode, SipConnectionMode::Tls);
    EXPECT_EQ(a.server, "pbx.example.com");
}

// The top Via as the SIP stack leaves it on receipt: "received" is the packet's source whenever the host the
// sender wrote is not that address as text.
TEST(VoicemailNoticeSender, ComesFromTheRegistrarOnlyByTheAddressItCameFrom)
{
    const QList<QHostAddress> registrar{QHostAddress("10.0.0.5"), QHostAddress("2001:db8::5")};
    const struct {
        const char *via;
        bool fromRegistrar;
    } cases[] = {
        {"SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK1", true}, // sent from its own address
        {"SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK1", true},      // no port
        {"SIP/2.0/TCP 10.0.0.5:5060;received=10.0.0.5;rport=5060", true},
        {"SIP/2.0/UDP pbx.example.com:5060;received=10.0.0.5;branch=z9hG4bK1", true}, // a name: the stack's mark
        {"SIP/2.0/TLS [2001:db8::5]:5061;branch=z9hG4bK1", true},
        {"SIP/2.0/UDP [2001:db8::9]:5061;received=2001:db8::5", false},
        {"SIP/2.0/UDP 10.0.0.5:5060;received=10.0.0.66;branch=z9hG4bK1", false}, // claims the registrar
        {"SIP/2.0/UDP 10.0.0.66:5060;received=10.0.0.5;branch=z9hG4bK1", false}, // writes its own mark
        {"SIP/2.0/UDP 10.0.0.66:5060;branch=z9hG4bK1", false},
        {"SIP/2.0/UDP pbx.example.com:5060;branch=z9hG4bK1", false},                // source not known
        {"SIP/2.0/UDP pbx.example.com;received=10.0.0.5;Received=10.0.0.5", false}, // which one is the stack's?
        {"SIP/2.0/UDP 10.0.0.5:5060;received=", false},
        {"SIP/2.0/UDP", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.via);
        EXPECT_EQ(AppCoreDelegate::cameFrom(QString::fromLatin1(c.via), registrar), c.fromRegistrar);
        EXPECT_EQ(AppCoreDelegate::isNotifyAccepted("message-summary", QString::fromLatin1(c.via), registrar),
                  c.fromRegistrar);
        EXPECT_EQ(AppCoreDelegate::isNotifyAccepted("Message-Summary", QString::fromLatin1(c.via), registrar),
                  c.fromRegistrar);
        // Other events pass from anywhere.
        EXPECT_TRUE(AppCoreDelegate::isNotifyAccepted("dialog", QString::fromLatin1(c.via), registrar));
    }
    // Without the registrar's addresses (no account, or its name not looked up yet) nothing counts.
    EXPECT_FALSE(AppCoreDelegate::cameFrom("SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK1", {}));
}

TEST(CallLogRule, KeepsTheUsersLogsNewestFirstInAStableOrder)
{
    struct Log {
        QString key;
        int start;
        int id;
    };
    const std::vector<Log> logs = {{"1001", 10, 1}, {"", 50, 2},     {"1001", 30, 3}, {"2002", 40, 4},
                                   {"1001", 30, 5}, {"1001", 20, 6}, {"1001", 30, 7}};
    auto run = [&](const QString &user) {
        std::vector<int> ids;
        for (const Log &l : CallManager::selectUserCallLogs(
                 logs, user, [](const Log &l) { return l.key; }, [](const Log &l) { return l.start; }))
            ids.push_back(l.id);
        return ids;
    };
    EXPECT_EQ(run("1001"), (std::vector<int>{3, 5, 7, 6, 1}));
    EXPECT_EQ(run("2002"), (std::vector<int>{4}));
    EXPECT_TRUE(run("").empty()); // no user: nothing, unstamped logs included
    EXPECT_TRUE(run(QString()).empty());
}

TEST(SipLogRedaction, KeepsSecretsOutOfTheCollectedLog)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"REGISTER sip:x SIP/2.0\r\nAuthorization: Digest username=\"1001\", response=\"abc123\"\r\nCSeq: 2\r\n",
         "REGISTER sip:x SIP/2.0\r\nAuthorization: <redacted>\r\nCSeq: 2\r\n"},
        {"INVITE\nProxy-Authorization: Digest response=\"f00\"\nTo: <sip:a@b>",
         "INVITE\nProxy-Authorization: <redacted>\nTo: <sip:a@b>"},
        {"authorization:Digest x", "authorization: <redacted>"},
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:32\r\n",
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:<redacted>|2^20|1:32\r\n"},
        {"auth info passwd=hunter2 ha1=abcdef realm=x", "auth info passwd=<redacted> ha1=<redacted> realm=x"},
        {"password: \"two words\" next", "password: <redacted>"},
        {"password: \"two words\", realm=\"x\"", "password: <redacted>, realm=\"x\""},
        // The whole value to the end of its field, whatever characters it holds.
        {"ha1:[x]SECRETTAIL", "ha1:<redacted>"},
        {"password=pa55 wörd", "password=<redacted>"},
        {"ha1=abcd,ef", "ha1=<redacted>"},
        {"ha1=abcd,ef, realm=x; passwd='a;b' c;user=1001\r\nnext line",
         "ha1=<redacted>, realm=x; passwd=<redacted>;user=1001\r\nnext line"},
        {"PASSWORD = [unclosed bracket, still secret\nnext", "PASSWORD = <redacted>\nnext"},
        {"password=", "password=<redacted>"},
        {"WWW-Authenticate: Digest realm=\"x\", nonce=\"n\"", "WWW-Authenticate: Digest realm=\"x\", nonce=\"n\""},
        {"Call 0x1 state changed", "Call 0x1 state changed"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QVKLinphoneWrapper::redact(c.in), c.out) << c.in;
}

// The library writes from its own threads (SIP stack, media, name resolution), several at a time; every line
// reaches the collected log through the bridge and none of them takes the program down.
TEST(SipLogBridge, CarriesMessagesFromSeveralThreadsAtOnce)
{
    QVKLinphoneWrapper::removeLogger();
    QVKLinphoneWrapper::setUpLogger();
    // The lines are warnings, so they pass at any library level; the program's own log keeps quiet meanwhile.
    const auto previousLevel = logging::logger()->level();
    logging::setLevel(spdlog::level::err);
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 50000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLinesEach; ++i) {
                const std::string line = "bridge test " + std::to_string(t) + '.' + std::to_string(i);
                linphone_logging_service_warning(linphone_logging_service_get(), line.c_str());
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    logging::setLevel(previousLevel);
    QVKLinphoneWrapper::flushLogCollection();
    QFile collected(Paths::logsDir() + QStringLiteral("/tarnel_call.log"));
    ASSERT_TRUE(collected.open(QIODevice::ReadOnly));
    const QByteArray log = collected.readAll();
    EXPECT_EQ(log.count("bridge test "), kThreads * kLinesEach);
    EXPECT_TRUE(log.contains("bridge test 3.49999\n"));
    QVKLinphoneWrapper::removeLogger();
}

TEST(SipLogSwitch, FollowsTheLoggingSettingAndRemovesTheCollectedFiles)
{
    QVKLinphoneWrapper::removeLogger();
    const QString pattern = QVKLinphoneWrapper::kLogCollectionPrefix + QLatin1Char('*');
    const struct {
        std::optional<int> setting;
        bool collecting;
    } cases[] = {{std::nullopt, true}, {0, true}, {1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting ? c.setting.value() : -1);
        QVKLinphoneWrapper::removeLogger();
        if (c.setting)
            SecureSuite().setInteger(CallManager::kLoggingSettingsKey, *c.setting);
        else
            SecureSuite().remove(CallManager::kLoggingSettingsKey);
        CallManager manager("1001");
        manager.createAndStart(test::testCustomizer());
        ASSERT_TRUE(manager.core());
        EXPECT_EQ(QVKLinphoneWrapper::logCollectionEnabled(), c.collecting);
        manager.core()->iterate();
        QVKLinphoneWrapper::flushLogCollection();
        const QStringList files = QDir(Paths::logsDir()).entryList({pattern}, QDir::Files);
        if (c.collecting) {
            EXPECT_EQ(QVKLinphoneWrapper::logCollectionPath(), Paths::logsDir());
            ASSERT_EQ(files, QStringList{"tarnel_call.log"});
            EXPECT_GT(QFileInfo(Paths::logsDir() + "/tarnel_call.log").size(), 0);
        } else {
            EXPECT_TRUE(files.isEmpty());
        }
        manager.stop();
        QVKLinphoneWrapper::removeLogger();
        EXPECT_FALSE(QVKLinphoneWrapper::logCollectionEnabled());
        EXPECT_TRUE(QDir(Paths::logsDir()).entryList({pattern}, QDir::Files).isEmpty());
    }
}

// Calls between the engine's core and a second core on loopback, without a registrar.
class CallManagerCalls : public testing::Test
{
protected:
    void SetUp() override
    {
        manager = startedManager(test::testCustomizer());
        ASSERT_TRUE(manager->core());
        ASSERT_TRUE(peer.start());
    }
    void TearDown() override
    {
        if (manager && manager->core())
            manager->core()->terminateAllCalls();
        if (peer.core())
            peer.core()->terminateAllCalls();
        waitUntil(
            [&] { return (!manager->core() || manager->core()->getCallsNb() == 0) && peer.core()->getCallsNb() == 0; });
    }

    std::unique_ptr<CallManager> manager;
    test::PeerCore peer;
};

TEST_F(CallManagerCalls, APlacedCallReachesStreamsRunningCarriesDtmfAndEndsInTheLogs)
{
    Recorder recorder(kAllNames);
    peer.autoAccept = true;
    const auto call = manager->call(peer.address(), "Alice", false, false);
    ASSERT_TRUE(call);
    EXPECT_EQ(recorder.count(CallManager::kUserDidMakeCall), 1);
    ASSERT_EVENTUALLY(call->getState(), linphone::Call::State::StreamsRunning) << int(call->getState());
    ASSERT_EVENTUALLY(peer.lastCall && peer.lastCall->getState() == linphone::Call::State::StreamsRunning, true);
    // Without an account the text went to the core unchanged and the display name was not used.
    EXPECT_EQ(peer.displayNames, QStringList{""});
    EXPECT_EQ(call->getCurrentParams()->getMediaEncryption(), linphone::MediaEncryption::SRTP);

    ASSERT_EQ(call->sendDtmf('5'), 0);
    ASSERT_EVENTUALLY(peer.dtmfs, "5");

    // The shell stamps the log with the user's extension; only then does it show.
    EXPECT_TRUE(manager->callLogs().empty());
    call->getCallLog()->setRefKey("1001");
    manager->end(call);
    ASSERT_EVENTUALLY(call->getState(), linphone::Call::State::Released);
    ASSERT_EVENTUALLY(recorder.count(AppCoreDelegate::kCallLogDidUpdate), testing::Ge(1));

    // One announcement per state change, in the core's order, each carrying the call and the state.
    const auto states = recorder.callStates();
    using S = linphone::Call::State;
    EXPECT_EQ(states.first(), S::OutgoingInit);
    EXPECT_TRUE(states.contains(S::OutgoingProgress));
    EXPECT_TRUE(states.contains(S::Connected));
    EXPECT_TRUE(states.contains(S::StreamsRunning));
    EXPECT_EQ(states.mid(states.size() - 2), (QList<S>{S::End, S::Released}));
    for (const Notification &n : recorder.got) {
        if (n.name == AppCoreDelegate::kCallStatsUpdate) {
            const CallStatsUpdateInfo info = CallStatsUpdateInfo::fromUserInfo(n.userInfo);
            EXPECT_EQ(info.call, call);
            EXPECT_TRUE(info.state.has_value());
            EXPECT_TRUE(n.userInfo.contains("message"));
        }
    }
    const auto logs = manager->callLogs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs.front()->getCallId(), call->getCallLog()->getCallId());
    const Notification &logNote = *std::find_if(recorder.got.cbegin(), recorder.got.cend(), [](const Notification &n) {
        return n.name == AppCoreDelegate::kCallLogDidUpdate;
    });
    EXPECT_EQ(CallLogDidUpdateInfo::fromUserInfo(logNote.userInfo).callLog->getCallId(),
              call->getCallLog()->getCallId());

    // Another user of the same database does not see it.
    CallManager other("2002");
    EXPECT_TRUE(other.callLogs().empty());
}

// A restart of the program: the engine's logs are read back from the database by a new core, and still sorted
// by owner.
TEST_F(CallManagerCalls, TheUsersLogsOutliveARestartAndStayTheirs)
{
    std::vector<std::string> callIds;
    for (const char *owner : {"1001", "2002", "1001"}) {
        const auto call = manager->call(peer.address(), QString(), false, false);
        ASSERT_TRUE(call);
        call->getCallLog()->setRefKey(owner);
        manager->end(call);
        ASSERT_EVENTUALLY(call->getState(), linphone::Call::State::Released);
        callIds.push_back(call->getCallLog()->getCallId());
    }
    ASSERT_EQ(manager->callLogs().size(), 2u);

    const struct {
        const char *user;
        std::vector<std::string> callIds; // newest first
    } cases[] = {{"1001", {callIds[2], callIds[0]}}, {"2002", {callIds[1]}}, {"3003", {}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        manager->stop();
        manager = startedManager(test::testCustomizer(), QString::fromLatin1(c.user));
        ASSERT_TRUE(manager->core());
        std::vector<std::string> listed;
        for (const auto &log : manager->callLogs())
            listed.push_back(log->getCallId());
        EXPECT_EQ(listed, c.callIds);
    }
}

// A session that paints its screens before its engine starts: the log list made over the manager without a core
// is empty, and lists the user's stored logs once the core is there.
TEST_F(CallManagerCalls, AListMadeBeforeTheCoreStartsListsTheStoredLogsOnceItIsUp)
{
    std::vector<std::string> callIds;
    for (int i = 0; i < 2; ++i) {
        const auto call = manager->call(peer.address(), QString(), false, false);
        ASSERT_TRUE(call);
        call->getCallLog()->setRefKey("1001");
        manager->end(call);
        ASSERT_EVENTUALLY(call->getState(), linphone::Call::State::Released);
        callIds.push_back(call->getCallLog()->getCallId());
    }
    manager->stop();

    test::disableSipLogging();
    manager = std::make_unique<CallManager>(QStringLiteral("1001"));
    CallLogModel logs(manager.get());
    EXPECT_EQ(logs.rowCount(), 0);
    QSignalSpy started(manager.get(), &CallManager::coreStarted);
    QSignalSpy counted(&logs, &CallLogModel::countChanged);
    manager->createAndStart(test::testCustomizer());
    ASSERT_TRUE(manager->core());
    EXPECT_EQ(started.count(), 1);
    EXPECT_GE(counted.count(), 1);
    ASSERT_EQ(logs.rowCount(), 2);
    EXPECT_EQ(logs.entryAt(0).callId.toStdString(), callIds[1]);
    EXPECT_EQ(logs.entryAt(1).callId.toStdString(), callIds[0]);
}

namespace {

// Makes one finished call whose log belongs to the owner; answers its call id.
std::string loggedCall(CallManager &manager, test::PeerCore &peer, const char *owner)
{
    const auto call = manager.call(peer.address(), QString(), false, false);
    if (!call)
        return {};
    call->getCallLog()->setRefKey(owner);
    manager.end(call);
    waitUntil([&] { return call->getState() == linphone::Call::State::Released; });
    return call->getCallLog()->getCallId();
}

std::vector<std::string> callIdsOf(const std::vector<std::shared_ptr<linphone::CallLog>> &logs)
{
    std::vector<std::string> ids;
    for (const auto &log : logs)
        ids.push_back(log->getCallId());
    return ids;
}

} // namespace

// The library empties its list of logs when one is removed, and the next stored log would refill it alone: the
// history then showed only the newest call. What the engine lists is what its database holds.
TEST_F(CallManagerCalls, AfterADeleteAndAnotherCallEveryOtherLogIsStillListed)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i)
        ids.push_back(loggedCall(*manager, peer, "1001"));
    CallLogModel model(manager.get());
    ASSERT_EQ(model.rowCount(), 4);
    ASSERT_TRUE(model.removeLog(1)); // the third call
    ids.push_back(loggedCall(*manager, peer, "1001"));
    ASSERT_EVENTUALLY(model.rowCount(), 4);
    const std::vector<std::string> expected{ids[4], ids[3], ids[1], ids[0]};
    EXPECT_EQ(callIdsOf(manager->callLogs()), expected);
    model.reload();
    ASSERT_EQ(model.rowCount(), 4);
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(model.entryAt(row).callId.toStdString(), expected[size_t(row)]) << row;

    // And so after a restart: the database holds them.
    manager->stop();
    manager = startedManager(test::testCustomizer());
    EXPECT_EQ(callIdsOf(manager->callLogs()), expected);
}

// Clear All empties the user's history and only theirs, also when a delete has left the library's list short.
TEST_F(CallManagerCalls, ClearAllNeverTouchesAnotherUsersLogs)
{
    const std::string others = loggedCall(*manager, peer, "2002");
    loggedCall(*manager, peer, "1001");
    loggedCall(*manager, peer, "1001");
    CallLogModel model(manager.get());
    ASSERT_EQ(model.rowCount(), 2);
    ASSERT_TRUE(model.removeLog(0));
    loggedCall(*manager, peer, "1001");
    // The history page reads the list again when it shows.
    model.reload();
    EXPECT_EQ(model.rowCount(), 2);
    model.removeAllLogs();
    EXPECT_EQ(model.rowCount(), 0);
    ASSERT_EVENTUALLY(model.removingLogs(), false);
    EXPECT_TRUE(manager->callLogs().empty());

    manager->stop();
    for (const auto &[user, ids] : {std::pair{"1001", std::vector<std::string>{}},
                                    std::pair{"2002", std::vector<std::string>{others}}}) {
        SCOPED_TRACE(user);
        manager = startedManager(test::testCustomizer(), QString::fromLatin1(user));
        EXPECT_EQ(callIdsOf(manager->callLogs()), ids);
        manager->stop();
    }
    manager = startedManager(test::testCustomizer());
}

// The remote wipe's deletion: none of the user's logs stays in the database, another user's all do, also after a
// delete left the library's list short.
TEST_F(CallManagerCalls, RemovingTheUsersLogsLeavesNoneOfThemInTheDatabase)
{
    const std::string others = loggedCall(*manager, peer, "2002");
    for (int i = 0; i < 4; ++i)
        loggedCall(*manager, peer, "1001");
    {
        CallLogModel model(manager.get());
        ASSERT_TRUE(model.removeLog(0));
    }
    loggedCall(*manager, peer, "1001");
    EXPECT_EQ(manager->removeUserCallLogs(), 4);
    EXPECT_TRUE(manager->callLogs().empty());

    manager->stop();
    manager = startedManager(test::testCustomizer());
    EXPECT_TRUE(manager->callLogs().empty());
    manager->stop();
    manager = startedManager(test::testCustomizer(), QStringLiteral("2002"));
    EXPECT_EQ(callIdsOf(manager->callLogs()), std::vector<std::string>{others});
}

namespace {

// The engine's core listing at most three logs, as a long history meets the library's history size.
DefaultCallManagerCustomizer listingThreeLogs()
{
    DefaultCallManagerCustomizer customizer = test::testCustomizer();
    customizer.addConfigOverride(QStringLiteral("misc"), QStringLiteral("history_max_size"), QStringLiteral("3"));
    return customizer;
}

// The call ids of every log the engine lists, whoever's, newest first.
std::vector<std::string> everyListedCallId(linphone::Core &core)
{
    const auto all = core.getCallLogs();
    return callIdsOf({all.begin(), all.end()});
}

} // namespace

// Clear All over a history longer than the library lists: the database answers whose logs it holds. The user's
// alone go in one pass, the unlisted older ones too; with anyone else's log among them, the user's go in parts,
// the older ones as the library lists them, and the other stays.
TEST_F(CallManagerCalls, ClearAllOfALongHistoryAsksTheDatabaseWhoseLogsItHolds)
{
    const struct {
        const char *name;
        std::vector<const char *> owners; // oldest first
        bool onePass;
        std::vector<size_t> left; // the logs the database keeps (indexes into owners), newest first
    } cases[] = {
        {"the user's alone", {"1001", "1001", "1001", "1001"}, true, {}},
        {"another user's older log", {"2002", "1001", "1001", "1001"}, false, {0}},
        {"an unkeyed older log", {"", "1001", "1001", "1001"}, false, {0}},
        {"another user's log among the user's older ones",
         {"1001", "1001", "2002", "1001", "1001", "1001"},
         false,
         {2}},
    };
    manager->stop();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        manager = startedManager(listingThreeLogs());
        ASSERT_TRUE(manager->core());
        manager->core()->clearCallLogs();
        std::vector<std::string> ids;
        for (const char *owner : c.owners)
            ids.push_back(loggedCall(*manager, peer, owner));
        // The next start reads the newest three.
        manager->stop();
        manager = startedManager(listingThreeLogs());
        ASSERT_TRUE(manager->core());
        CallLogModel model(manager.get());
        ASSERT_EQ(model.rowCount(), 3);
        model.removeAllLogs();
        EXPECT_EQ(model.rowCount(), 0);
        EXPECT_EQ(model.removingLogs(), !c.onePass);
        ASSERT_EVENTUALLY(model.removingLogs(), false);
        EXPECT_TRUE(manager->callLogs().empty());

        std::vector<std::string> left;
        for (size_t i : c.left)
            left.push_back(ids[i]);
        manager->stop();
        manager = startedManager(listingThreeLogs());
        ASSERT_TRUE(manager->core());
        EXPECT_EQ(everyListedCallId(*manager->core()), left);
        manager->stop();
    }
    manager = startedManager(test::testCustomizer());
}

// Clear All beside another user's log goes a log or a few per turn of the event loop, and the engine's list is
// read back once, at the end: a log stored in between (into the list a removal emptied) and every other log are
// listed then, and a list read again meanwhile shows none of the logs being removed.
TEST_F(CallManagerCalls, ALogStoredWhileClearAllRunsLeavesEveryOtherLogListed)
{
    const std::string others = loggedCall(*manager, peer, "2002");
    for (int i = 0; i < 3; ++i)
        loggedCall(*manager, peer, "1001");
    CallLogModel model(manager.get());
    ASSERT_EQ(model.rowCount(), 3);
    model.setRemovalSliceMs(0); // one log per turn
    model.removeAllLogs();
    EXPECT_EQ(model.rowCount(), 0);
    ASSERT_TRUE(model.removingLogs());
    // One turn of the event loop for the model: one log goes, the others wait for the next turns.
    QCoreApplication::sendPostedEvents(&model, QEvent::MetaCall);
    EXPECT_TRUE(model.removingLogs());

    const auto core = manager->core();
    const time_t start = time(nullptr);
    const auto stored = core->createCallLog(core->createAddress("sip:1001@127.0.0.1"),
                                            core->createAddress("sip:3003@127.0.0.1"), linphone::Call::Dir::Outgoing,
                                            12, start, start, linphone::Call::Status::Success, false, 4.0f);
    ASSERT_TRUE(stored);
    model.reload();
    EXPECT_EQ(model.rowCount(), 0);
    ASSERT_EVENTUALLY(model.removingLogs(), false);
    EXPECT_EQ(model.rowCount(), 0);

    // The log stored meanwhile was made without a call (no call id) and without the user's key.
    const std::vector<std::string> expected{"", others};
    EXPECT_EQ(everyListedCallId(*core), expected);
    const auto listed = core->getCallLogs();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed.front()->getToAddress()->getUsername(), "3003");
    manager->stop();
    manager = startedManager(test::testCustomizer());
    EXPECT_EQ(everyListedCallId(*manager->core()), expected);
}

TEST_F(CallManagerCalls, AcceptAnswersOnlyARingingCallAndSetsTheCamera)
{
    Recorder recorder({CallManager::kUserDidMakeCall});
    std::shared_ptr<linphone::Call> incoming;
    NotificationCenter::defaultCenter().addObserver(
        AppCoreDelegate::kCallStatsUpdate, &recorder, [&](const Notification &n) {
            const CallStatsUpdateInfo info = CallStatsUpdateInfo::fromUserInfo(n.userInfo);
            if (info.state == linphone::Call::State::IncomingReceived)
                incoming = info.call;
        });
    const QString target =
        QStringLiteral("sip:1001@127.0.0.1:%1").arg(manager->core()->getTransportsUsed()->getUdpPort());
    ASSERT_TRUE(peer.core()->invite(target.toStdString()));
    ASSERT_EVENTUALLY(bool(incoming), true);

    manager->accept(incoming, false);
    EXPECT_EQ(recorder.count(CallManager::kUserDidMakeCall), 1);
    ASSERT_EVENTUALLY(incoming->getState(), linphone::Call::State::StreamsRunning);
    EXPECT_FALSE(incoming->cameraEnabled());

    // Accepting a call that already streams does nothing and announces nothing.
    manager->accept(incoming, true);
    EXPECT_EQ(recorder.count(CallManager::kUserDidMakeCall), 1);
    EXPECT_EQ(incoming->getState(), linphone::Call::State::StreamsRunning);
    manager->accept(nullptr, true);
}

TEST_F(CallManagerCalls, NoNetworkMeansNoCallAndNothingAnnounced)
{
    Recorder recorder(kAllNames);
    test::LogCapture log;
    manager->core()->setNetworkReachable(false);
    EXPECT_FALSE(manager->call(peer.address()));
    EXPECT_TRUE(log.contains("[CallManager] There is no network connection available"));
    tarnel::test::nothingHappensFor(100, "Nothing of the refused call reaches the recorder or the peer later",
                                    [&] { return recorder.got.isEmpty() && peer.callStates.empty(); });
    EXPECT_TRUE(recorder.got.isEmpty());
    EXPECT_TRUE(peer.callStates.empty());
    manager->core()->setNetworkReachable(true);
}

TEST_F(CallManagerCalls, ATargetTheCoreCannotCallAnnouncesNothing)
{
    Recorder recorder({CallManager::kUserDidMakeCall});
    EXPECT_FALSE(manager->call("sip:<>"));
    EXPECT_EQ(recorder.count(CallManager::kUserDidMakeCall), 0);
}

// The engine belongs to the main thread: a call from elsewhere is reported under its tag, as the chat store
// reports a context used off its own thread.
TEST(CallManagerThreads, ACallFromAnotherThreadIsReported)
{
    CallManager manager(QStringLiteral("1001")); // no core: the calls below change nothing
    const QString report = QStringLiteral("[CallManager] unregister called off the main thread");
    EXPECT_TRUE(test::linesLoggedOffMainThread([&] { EXPECT_FALSE(manager.unregister()); }).contains(report));
    EXPECT_FALSE(test::linesLoggedOnMainThread([&] { EXPECT_FALSE(manager.unregister()); }).contains(report));
    EXPECT_TRUE(test::linesLoggedOffMainThread([&] {
                    EXPECT_TRUE(manager.callLogs().empty());
                }).contains(QStringLiteral("[CallManager] callLogs called off the main thread")));
}

// The delegate's announcements carry their values under the keys observers have always read, with the
// library's enumerations readable as integers too; a reader takes only values of the right type.
TEST(CallingNotificationInfo, UserInfoRoundTripsAndReadersTolerateMissingOrOddValues)
{
    using S = linphone::Call::State;
    using RS = linphone::RegistrationState;
    const QVariantMap call = CallStatsUpdateInfo{S::StreamsRunning, "running", nullptr}.toUserInfo();
    EXPECT_EQ(call.keys(), (QStringList{"call", "message", "state"}));
    EXPECT_EQ(call.value("state").toInt(), int(S::StreamsRunning));
    const CallStatsUpdateInfo callBack = CallStatsUpdateInfo::fromUserInfo(call);
    EXPECT_EQ(callBack.state, S::StreamsRunning);
    EXPECT_EQ(callBack.message, "running");
    EXPECT_FALSE(callBack.call);

    const QVariantMap registration = RegistrationStateChangedInfo{RS::Ok, "fine", nullptr}.toUserInfo();
    EXPECT_EQ(registration.keys(), (QStringList{"cfg", "message", "rState"}));
    EXPECT_EQ(registration.value("rState").toInt(), 2);
    EXPECT_EQ(RegistrationStateChangedInfo::fromUserInfo(registration).state, RS::Ok);
    EXPECT_EQ(RegistrationStateChangedInfo::fromUserInfo(registration).message, "fine");

    const auto content = linphone::Factory::get()->createContent();
    const QVariantMap notify = NotifyReceivedInfo{nullptr, "message-summary", content}.toUserInfo();
    EXPECT_EQ(notify.keys(), (QStringList{"body", "event", "notified_event"}));
    EXPECT_EQ(NotifyReceivedInfo::fromUserInfo(notify).notifiedEvent, "message-summary");
    EXPECT_EQ(NotifyReceivedInfo::fromUserInfo(notify).body, content);
    EXPECT_EQ(CallLogDidUpdateInfo{}.toUserInfo().keys(), QStringList{"newcl"});

    // Nothing there, or values of other types: empty fields, never a state made from an integer.
    for (const QVariantMap &odd : {QVariantMap{}, QVariantMap{{"state", 8}, {"call", QString("x")}, {"message", 3}},
                                   QVariantMap{{"rState", 2}, {"cfg", QString("x")}}}) {
        const CallStatsUpdateInfo c = CallStatsUpdateInfo::fromUserInfo(odd);
        EXPECT_FALSE(c.state.has_value());
        EXPECT_FALSE(c.call);
        EXPECT_FALSE(RegistrationStateChangedInfo::fromUserInfo(odd).state.has_value());
        EXPECT_FALSE(RegistrationStateChangedInfo::fromUserInfo(odd).config);
        EXPECT_FALSE(CallLogDidUpdateInfo::fromUserInfo(odd).callLog);
        EXPECT_TRUE(NotifyReceivedInfo::fromUserInfo(odd).notifiedEvent.isEmpty());
    }
    EXPECT_FALSE(CallStatsUpdateInfo{}.toUserInfo().contains("state")) << "no state, no key";
}
