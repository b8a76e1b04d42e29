// The calling engine against a real registrar: kamailio on free loopback ports (two addresses, and a TLS
// listener with a certificate made for the test), with a second SIP core as the other party.
#include "calling/CallManager.h"
#include "calling/QVKLinphoneWrapper.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "foundation/Reachability.h"
#include "foundation/UserDefaults.h"
#include "helpers/CallingTestKit.h"
#include "foundation/net/TlsTrust.h"
#include "support/Kamailio.h"
#include "support/Sipp.h"
#include "support/TestCertificates.h"
#include "support/TestKit.h"

#include <QFile>
#include <QHash>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>
#include <QHostAddress>
#include <QRegularExpression>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

using namespace tarnel;
using tarnel::test::waitUntil;
using tarnel::test::kStateWaitMs;
using RS = linphone::RegistrationState;

namespace {

const QString kHost = QStringLiteral("127.0.0.1");

// The lines of a configuration file in the library's format that hold credentials: "[section] key" for each
// auth_info section and each passwd, password or ha1 key in any section.
QStringList credentialKeys(const QByteArray &config)
{
    static const QRegularExpression key(QStringLiteral("^\\s*(passwd|password|ha1)\\s*="),
                                        QRegularExpression::CaseInsensitiveOption);
    QStringList found;
    QString section;
    for (const QByteArray &raw : config.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            section = line;
            if (section.startsWith(QLatin1String("[auth_info")))
                found << section;
        } else if (const auto m = key.match(line); m.hasMatch()) {
            found << section + QLatin1Char(' ') + m.captured(1);
        }
    }
    return found;
}
const QString kOtherHost = QStringLiteral("127.0.0.2");

// Every registration announcement, in order.
class RegistrationRecorder : public QObject
{
public:
    RegistrationRecorder()
    {
        NotificationCenter::defaultCenter().addObserver(AppCoreDelegate::kRegistrationStateChanged, this,
                                                        [this](const Notification &n) { got.append(n); });
    }
    QList<RS> states() const
    {
        QList<RS> out;
        for (const Notification &n : got)
            out << RegistrationStateChangedInfo::fromUserInfo(n.userInfo).state.value_or(RS::None);
        return out;
    }
    // The server address of the announcement's proxy configuration.
    static QString server(const Notification &n)
    {
        const auto cfg = RegistrationStateChangedInfo::fromUserInfo(n.userInfo).config;
        return cfg && cfg->getServerAddr().size() ? QString::fromStdString(cfg->getServerAddr()) : QString();
    }
    // A failure names the state and server awaited and every announcement seen, with its server.
    testing::AssertionResult waitFor(RS state, const QString &serverContains = QString(), int ms = kStateWaitMs) const
    {
        const bool seen = waitUntil(
            [&] {
                for (const Notification &n : got)
                    if (RegistrationStateChangedInfo::fromUserInfo(n.userInfo).state == state
                        && server(n).contains(serverContains))
                        return true;
                return false;
            },
            ms);
        if (seen)
            return testing::AssertionSuccess();
        testing::AssertionResult failure = testing::AssertionFailure();
        failure << "waited " << ms << " ms for the registration state " << testing::PrintToString(state)
                << " from a server containing \"" << serverContains.toStdString() << "\"; announced:";
        for (const Notification &n : got)
            failure << ' '
                    << testing::PrintToString(RegistrationStateChangedInfo::fromUserInfo(n.userInfo).state.value_or(RS::None))
                    << " (" << server(n).toStdString() << ");";
        if (got.isEmpty())
            failure << " nothing";
        return failure;
    }
    QList<Notification> got;
};

} // namespace

class Registration : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!test::Kamailio::isAvailable())
            return;
        proxy = new test::Kamailio;
        test::Kamailio::Options options;
        options.hosts = {kHost, kOtherHost};
        if (!proxy->start(options)) {
            ADD_FAILURE() << "kamailio did not start:\n" << proxy->log().toStdString();
            delete proxy;
            proxy = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete proxy;
        proxy = nullptr;
    }

    void SetUp() override
    {
        TARNEL_REQUIRE_PEER(test::Kamailio::isAvailable(), "kamailio");
        ASSERT_NE(proxy, nullptr) << "kamailio did not start";
    }
    void TearDown() override
    {
        if (manager && manager->core())
            manager->core()->terminateAllCalls();
        manager.reset();
    }

    // A started engine for the extension, its sound from files.
    CallManager &start(const QString &extension = QStringLiteral("1001"), bool logging = false)
    {
        if (!logging)
            test::disableSipLogging();
        manager = std::make_unique<CallManager>(extension);
        manager->createAndStart(test::testCustomizer());
        EXPECT_TRUE(manager->core());
        if (manager->core()) {
            manager->core()->setUseFiles(true);
            test::isolateMediaPorts(manager->core());
        }
        return *manager;
    }
    QString port() const { return QString::number(proxy->port()); }

    static test::Kamailio *proxy;
    std::unique_ptr<CallManager> manager;
};

test::Kamailio *Registration::proxy = nullptr;

TEST_F(Registration, RegistersUnregistersAndKeepsThePasswordOutOfFilesAndLogs)
{
    RegistrationRecorder recorder;
    CallManager &m = start("1001", /*logging*/ true);
    // The screens' view of the same announcements.
    const RegistrationModel *model = m.registrationModel();
    QList<RegistrationModel::State> modelStates;
    QStringList modelHosts;
    QObject::connect(model, &RegistrationModel::registrationChanged, model, [&] {
        modelStates << model->stateOrNone();
        modelHosts << model->serverHostOrEmpty();
    });
    ASSERT_TRUE(m.registerSip("1001", proxy->password(), kHost, port()));
    ASSERT_TRUE(recorder.waitFor(RS::Ok)) << proxy->log().toStdString();
    EXPECT_EQ(recorder.states().first(), RS::Progress);
    ASSERT_EQ(modelStates.size(), recorder.got.size());
    EXPECT_EQ(modelStates.first(), RegistrationModel::State::Progress);
    EXPECT_EQ(modelStates.last(), RegistrationModel::State::Ok);
    EXPECT_TRUE(model->stateKnown());
    EXPECT_EQ(model->serverHost(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(modelHosts.last(), QStringLiteral("127.0.0.1"));
    const Notification &ok = recorder.got.last();
    EXPECT_EQ(ok.object.value<AppCoreDelegate *>(), m.coreDelegate());
    EXPECT_EQ(RegistrationRecorder::server(ok), QStringLiteral("sip:127.0.0.1:%1").arg(port()));
    EXPECT_EQ(RegistrationStateChangedInfo::fromUserInfo(ok.userInfo).state, RS::Ok);
    EXPECT_EQ(ok.userInfo.value("rState").toInt(), 2);
    EXPECT_TRUE(ok.userInfo.contains("message"));
    const auto params = m.core()->getDefaultAccount()->getParams();
    EXPECT_EQ(params->getIdentityAddress()->asStringUriOnly(),
              QStringLiteral("sip:1001@127.0.0.1:%1").arg(port()).toStdString());
    ASSERT_EQ(params->getRoutesAddresses().size(), 1u);
    EXPECT_EQ(params->getRoutesAddresses().front()->asStringUriOnly(), params->getServerAddress()->asStringUriOnly());
    EXPECT_TRUE(params->qualityReportingEnabled());
    EXPECT_EQ(params->getQualityReportingInterval(), 10);

    const int before = int(recorder.got.size());
    ASSERT_TRUE(m.unregister());
    ASSERT_TRUE(recorder.waitFor(RS::Cleared));
    // One announcement per change.
    EXPECT_EQ(recorder.states().mid(before), QList<RS>{RS::Cleared});
    EXPECT_EQ(modelStates.mid(before), QList<RegistrationModel::State>{RegistrationModel::State::Cleared});

    m.stop();
    QFile rc(Paths::configDir() + QStringLiteral("/linphonerc"));
    ASSERT_TRUE(rc.open(QIODevice::ReadOnly));
    const QByteArray config = rc.readAll();
    EXPECT_FALSE(config.contains(proxy->password().toUtf8())) << config.toStdString();
    // The library writes credentials as an auth_info section with passwd or ha1 keys (the digest's HA1 lets
    // whoever reads the file register as the user). The keys are looked for, not the letters: the file holds
    // random tokens of the library's (nat_policy_ref, idkey) in which any three letters may turn up.
    EXPECT_THAT(credentialKeys(config), testing::IsEmpty()) << config.toStdString();

    // The library's own log went to the collected file, whole SIP messages included, digests left out.
    QVKLinphoneWrapper::flushLogCollection();
    QFile collected(Paths::logsDir() + QStringLiteral("/tarnel_call.log"));
    ASSERT_TRUE(collected.open(QIODevice::ReadOnly));
    const QByteArray log = collected.readAll();
    EXPECT_TRUE(log.contains("REGISTER sip:"));
    EXPECT_TRUE(log.contains("Authorization: <redacted>"));
    EXPECT_FALSE(log.contains("response=\""));
    EXPECT_FALSE(log.contains(proxy->password().toUtf8()));
    QVKLinphoneWrapper::removeLogger();
}

// The SIP library writes every account it is given into its configuration file. Each start on the same
// folder begins without one, so a sign-in registers its own account only; the next user's core carries
// nothing of the previous user's (the program may have quit while signed in, without a sign-out).
TEST_F(Registration, EachSignInRegistersOnlyItsOwnAccountAcrossRestarts)
{
    const QString configFile = Paths::configDir() + QStringLiteral("/linphonerc");
    for (const QString user : {"1001", "1001", "1002"}) {
        SCOPED_TRACE(user.toStdString());
        RegistrationRecorder recorder;
        CallManager &m = start(user);
        ASSERT_TRUE(m.core());
        EXPECT_TRUE(m.core()->getAccountList().empty());
        EXPECT_TRUE(m.core()->getAuthInfoList().empty());
        ASSERT_TRUE(m.registerSip(user, proxy->password(), kHost, port()));
        ASSERT_TRUE(recorder.waitFor(RS::Ok)) << proxy->log().toStdString();
        tarnel::test::nothingHappensFor(300, "No second account or credential joins later", [&] {
            return m.core()->getAccountList().size() == 1u && m.core()->getAuthInfoList().size() == 1u;
        });
        ASSERT_EQ(m.core()->getAccountList().size(), 1u);
        EXPECT_EQ(m.core()->getAuthInfoList().size(), 1u);
        for (const Notification &n : recorder.got) {
            const auto cfg = RegistrationStateChangedInfo::fromUserInfo(n.userInfo).config;
            ASSERT_TRUE(cfg);
            EXPECT_EQ(QString::fromStdString(cfg->getIdentityAddress()->getUsername()), user);
        }
        EXPECT_FALSE(recorder.states().contains(RS::Failed));
        // Quit while signed in: no sign-out.
        manager.reset();
    }
    QFile rc(configFile);
    ASSERT_TRUE(rc.open(QIODevice::ReadOnly));
    EXPECT_FALSE(rc.readAll().contains("sip:1001@"));

    // A sign-in on a core that already has an account replaces it.
    RegistrationRecorder recorder;
    CallManager &m = start("1002");
    ASSERT_TRUE(m.registerSip("1002", proxy->password(), kHost, port()));
    ASSERT_TRUE(m.registerSip("1003", proxy->password(), kHost, port()));
    ASSERT_TRUE(recorder.waitFor(RS::Ok));
    tarnel::test::nothingHappensFor(
        300, "The earlier registrations leave nothing behind later: one account, one credential", [&] {
            return m.core()->getAccountList().size() == 1u
                && m.core()->getDefaultAccount()->getParams()->getIdentityAddress()->getUsername() == "1003"
                && m.core()->getAuthInfoList().size() == 1u
                && m.core()->getAuthInfoList().front()->getUsername() == "1003";
        });
    ASSERT_EQ(m.core()->getAccountList().size(), 1u);
    EXPECT_EQ(m.core()->getDefaultAccount()->getParams()->getIdentityAddress()->getUsername(), "1003");
    ASSERT_EQ(m.core()->getAuthInfoList().size(), 1u);
    EXPECT_EQ(m.core()->getAuthInfoList().front()->getUsername(), "1003");
}

// The program's reachability of the server's host decides whether the core sees a network: gone, the
// registration goes with it; back, it registers again; another network (Wi-Fi to mobile) registers anew. What
// another host's reachability does changes nothing.
TEST_F(Registration, TheProgramsReachabilityDecidesTheNetworkAndAChangeRegistersAgain)
{
    ManualReachabilitySource network(ReachabilityStatus::ReachableViaWiFi);
    ScopedReachabilityOverride use(&network);
    RegistrationRecorder recorder;
    CallManager &engine = start();
    ASSERT_TRUE(engine.registerSip(SipAccount{"1001", proxy->password(), kHost, port(), SipConnectionMode::Udp}));
    ASSERT_TRUE(recorder.waitFor(RS::Ok)) << proxy->log().toStdString();

    network.setStatus(ReachabilityStatus::NotReachable);
    ASSERT_EVENTUALLY(engine.isNetworkReachable(), false);
    ASSERT_EVENTUALLY(engine.core()->getDefaultAccount()->getState() != RS::Ok, true);

    recorder.got.clear();
    network.setStatus(ReachabilityStatus::ReachableViaWiFi);
    ASSERT_EVENTUALLY(engine.isNetworkReachable(), true);
    ASSERT_TRUE(recorder.waitFor(RS::Ok)) << proxy->log().toStdString();

    recorder.got.clear();
    network.setStatus(ReachabilityStatus::ReachableViaWWAN);
    ASSERT_TRUE(recorder.waitFor(RS::Ok)) << proxy->log().toStdString();
    EXPECT_TRUE(recorder.states().contains(RS::Progress));
    EXPECT_TRUE(engine.isNetworkReachable());

    recorder.got.clear();
    network.setStatus(QStringLiteral("192.0.2.1"), ReachabilityStatus::NotReachable);
    tarnel::test::nothingHappensFor(500, "Nothing changes for an address the engine does not use", [&] {
        return recorder.got.isEmpty() && engine.isNetworkReachable()
            && engine.core()->getDefaultAccount()->getState() == RS::Ok;
    });
    EXPECT_TRUE(recorder.got.isEmpty());
    EXPECT_TRUE(engine.isNetworkReachable());
    EXPECT_EQ(engine.core()->getDefaultAccount()->getState(), RS::Ok);
}

TEST_F(Registration, AWrongPasswordIsRefused)
{
    RegistrationRecorder recorder;
    CallManager &m = start();
    ASSERT_TRUE(m.registerSip("1001", "not-the-password", kHost, port()));
    ASSERT_TRUE(recorder.waitFor(RS::Failed));
    EXPECT_FALSE(recorder.states().contains(RS::Ok));
    EXPECT_EQ(m.core()->getDefaultAccount()->getState(), RS::Failed);
}

TEST_F(Registration, MovesToAnotherHostAndBackOnlyWhenTheHostChanges)
{
    RegistrationRecorder recorder;
    CallManager &m = start();
    ASSERT_TRUE(m.registerSip(SipAccount{"1001", proxy->password(), kHost, port(), SipConnectionMode::Udp}));
    ASSERT_TRUE(recorder.waitFor(RS::Ok, kHost));

    ASSERT_TRUE(m.reRegister(kOtherHost));
    ASSERT_TRUE(recorder.waitFor(RS::Ok, kOtherHost)) << proxy->log().toStdString();
    EXPECT_TRUE(recorder.waitFor(RS::Cleared, kHost));
    ASSERT_EQ(m.core()->getAccountList().size(), 1u);
    EXPECT_EQ(m.core()->getDefaultAccount()->getParams()->getServerAddress()->getDomain(), kOtherHost.toStdString());
    EXPECT_EQ(m.registeredAccount()->server, kOtherHost);
    EXPECT_EQ(m.registeredAccount()->password, proxy->password());

    // The host in use: nothing happens.
    const int before = int(recorder.got.size());
    EXPECT_TRUE(m.reRegister(kOtherHost));
    tarnel::test::nothingHappensFor(200, "Nothing happens for the host in use",
                                    [&] { return recorder.got.size() == before; });
    EXPECT_EQ(recorder.got.size(), before);
    EXPECT_FALSE(m.reRegister("bad host"));
    EXPECT_EQ(m.core()->getDefaultAccount()->getState(), RS::Ok);
}

// A host of the site that answers late: each datagram to it reaches the registrar `delayMs` later (it listens
// on its own address at the registrar's port, and forwards); the registrar's answers come back from it at once.
// With `copyAfterMs`, a copy of each request follows it that much later (one copy of each, whatever the stack
// sends again itself): a resend of the SIP stack's that went out before the answer came, as a busy machine's
// stack sends more of (its timers come due before the late answer is read).
class LateHost : public QObject
{
public:
    LateHost(const QString &address, quint16 registrarPort, int delayMs, int copyAfterMs = -1)
        : m_registrarPort(registrarPort), m_delayMs(delayMs)
    {
        m_front.bind(QHostAddress(address), registrarPort);
        m_back.bind(QHostAddress(address), 0);
        connect(&m_front, &QUdpSocket::readyRead, this, [this, copyAfterMs] {
            while (m_front.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = m_front.receiveDatagram();
                m_client = datagram.senderAddress();
                m_clientPort = quint16(datagram.senderPort());
                const QByteArray data = datagram.data();
                const bool copied = copyAfterMs >= 0 && !std::exchange(m_seen[data], true);
                for (const int after : {m_delayMs, copied ? m_delayMs + copyAfterMs : -1}) {
                    if (after < 0)
                        continue;
                    ++m_inFlight;
                    QTimer::singleShot(after, this, [this, data] {
                        m_back.writeDatagram(data, QHostAddress::LocalHost, m_registrarPort);
                        --m_inFlight;
                    });
                }
            }
        });
        connect(&m_back, &QUdpSocket::readyRead, this, [this] {
            while (m_back.hasPendingDatagrams())
                m_front.writeDatagram(m_back.receiveDatagram().data(), m_client, m_clientPort);
        });
    }
    bool listens() const { return m_front.state() == QAbstractSocket::BoundState; }
    // How many datagrams (and copies) are still to be forwarded.
    int inFlight() const { return m_inFlight; }

private:
    QUdpSocket m_front;
    QUdpSocket m_back;
    quint16 m_registrarPort;
    int m_delayMs;
    QHostAddress m_client;
    quint16 m_clientPort = 0;
    int m_inFlight = 0;
    QHash<QByteArray, bool> m_seen; // the requests copied once already
};

// Two hosts over one registrar, the one left answering late (its un-REGISTER reaches the registrar 1.5 s after
// it went out, and a copy of it 0.3 s later): the REGISTER at the new host goes out only once the un-REGISTER
// was answered and its copies have landed, so the registrar keeps the new binding and a colleague's call rings.
// (Sent at once, the REGISTER came first and the late un-REGISTER removed its binding: the call got 404 while the
// engine showed itself registered. Sent at the answer, a copy of the un-REGISTER the stack had sent again removed
// it, as on a machine at load 70.)
TEST_F(Registration, MovingBackNeverLeavesTheNewBindingRemovedByTheOldUnregister)
{
    const QString lateHost = QStringLiteral("127.0.0.3");
    LateHost late(lateHost, proxy->port(), 1500, 300);
    ASSERT_TRUE(late.listens());
    RegistrationRecorder recorder;
    CallManager &m = start();
    ASSERT_TRUE(m.registerSip(SipAccount{"1001", proxy->password(), lateHost, port(), SipConnectionMode::Udp}));
    ASSERT_TRUE(recorder.waitFor(RS::Ok, lateHost)) << proxy->log().toStdString();

    recorder.got.clear();
    ASSERT_TRUE(m.reRegister(kOtherHost));
    ASSERT_TRUE(recorder.waitFor(RS::Cleared, lateHost)) << proxy->log().toStdString();
    ASSERT_TRUE(recorder.waitFor(RS::Ok, kOtherHost)) << proxy->log().toStdString();
    // The host left answered before the new host was asked.
    qsizetype cleared = -1;
    qsizetype ok = -1;
    for (qsizetype i = 0; i < recorder.got.size(); ++i) {
        const auto state = RegistrationStateChangedInfo::fromUserInfo(recorder.got[i].userInfo).state;
        const QString server = RegistrationRecorder::server(recorder.got[i]);
        if (state == RS::Cleared && server.contains(lateHost) && cleared < 0)
            cleared = i;
        if (state == RS::Progress && server.contains(kOtherHost) && ok < 0)
            ok = i;
    }
    EXPECT_LT(cleared, ok);
    // Whatever the host left was still to forward has reached the registrar.
    ASSERT_EVENTUALLY(late.inFlight(), 0);

    test::PeerCore colleague(test::PeerCore::Options{"2001", true, true});
    ASSERT_TRUE(colleague.start());
    ASSERT_TRUE(colleague.registerAt(kHost, proxy->port(), proxy->password()));
    ASSERT_EVENTUALLY(colleague.registrationState(), RS::Ok);
    QList<linphone::Call::State> states;
    NotificationCenter::defaultCenter().addObserver(AppCoreDelegate::kCallStatsUpdate, &recorder, [&](const Notification &n) {
        if (const auto state = CallStatsUpdateInfo::fromUserInfo(n.userInfo).state)
            states << *state;
    });
    ASSERT_TRUE(colleague.core()->invite("sip:1001@" + kHost.toStdString()));
    EXPECT_EVENTUALLY(states.contains(linphone::Call::State::IncomingReceived), true) << proxy->log().toStdString();
    NotificationCenter::defaultCenter().removeObserver(&recorder);
    m.core()->terminateAllCalls();
    EXPECT_EVENTUALLY(colleague.core()->getCallsNb(), 0);
    colleague.stop();
}

// Moved while the host left does not answer at all: the account registers at the new host after the wait.
TEST_F(Registration, AHostLeftThatNeverAnswersHoldsTheMoveBackOnlyForAWhile)
{
    const QString silentHost = QStringLiteral("127.0.0.4");
    RegistrationRecorder recorder;
    CallManager &m = start();
    ASSERT_TRUE(m.registerSip(SipAccount{"1001", proxy->password(), kHost, port(), SipConnectionMode::Udp}));
    ASSERT_TRUE(recorder.waitFor(RS::Ok, kHost)) << proxy->log().toStdString();
    // The registrar still answers at kHost; it is the move from there that is held.
    {
        LateHost silent(silentHost, proxy->port(), 60000);
        ASSERT_TRUE(silent.listens());
        ASSERT_TRUE(m.reRegister(silentHost));
        ASSERT_TRUE(recorder.waitFor(RS::Progress, silentHost));
        recorder.got.clear();
        ASSERT_TRUE(m.reRegister(kOtherHost));
        ASSERT_TRUE(recorder.waitFor(RS::Ok, kOtherHost, CallManager::kUnregisterWaitMs + 15000))
            << proxy->log().toStdString();
    }
}

TEST_F(Registration, ANumberIsCalledInTheAccountsDomainWithTheDisplayName)
{
    RegistrationRecorder recorder;
    CallManager &m = start();
    test::PeerCore callee(test::PeerCore::Options{"2001", true, true});
    ASSERT_TRUE(callee.start());
    ASSERT_TRUE(callee.registerAt(kHost, proxy->port(), proxy->password()));
    ASSERT_TRUE(m.registerSip("1001", proxy->password(), kHost, port()));
    ASSERT_TRUE(recorder.waitFor(RS::Ok));
    ASSERT_EVENTUALLY(callee.registrationState(), RS::Ok);

    const auto call = m.call("2001", "Front Desk");
    ASSERT_TRUE(call);
    ASSERT_EVENTUALLY(call->getState(), linphone::Call::State::StreamsRunning) << proxy->log().toStdString();
    EXPECT_EQ(call->getRemoteAddress()->getUsername(), "2001");
    EXPECT_EQ(call->getRemoteAddress()->getDomain(), kHost.toStdString());
    ASSERT_EVENTUALLY(callee.sawState(linphone::Call::State::IncomingReceived), true);
    EXPECT_EQ(callee.displayNames, QStringList{"Front Desk"});
    EXPECT_EQ(callee.requestUris, QStringList{"sip:2001@127.0.0.1"});
    ASSERT_EVENTUALLY(callee.sawState(linphone::Call::State::StreamsRunning), true);

    m.end(call);
    ASSERT_EVENTUALLY(callee.sawState(linphone::Call::State::Released), true);
    EXPECT_EVENTUALLY(call->getState(), linphone::Call::State::Released);
}

// A voicemail summary changes the user's badge: it counts only when the registrar delivers it, whatever its
// headers claim; other events pass from anywhere. The forger sends from another address than the registrar's
// straight to the engine's SIP port; the genuine notice goes through kamailio, as a PBX's does. The site is
// reached by name and by address.
TEST_F(Registration, AVoicemailNoticeCountsOnlyWhenTheRegistrarDeliversIt)
{
    TARNEL_REQUIRE_PEER(test::Sipp::isAvailable(), "sipp (sip-tester)");
    const struct {
        QString server;      // what the account is given
        QString registrarIp; // where kamailio answers it
        QString elsewhere;   // the forger's address
        QString user;
    } sites[] = {
        {QStringLiteral("localhost"), kHost, kOtherHost, QStringLiteral("1011")},
        {kOtherHost, kOtherHost, kHost, QStringLiteral("1012")},
    };
    // A second engine's model, not started: it must count nothing of the one under test.
    CallManager bystander(QStringLiteral("1099"));
    for (const auto &site : sites) {
        SCOPED_TRACE(site.server.toStdString());
        RegistrationRecorder recorder;
        CallManager &m = start(site.user);
        ASSERT_TRUE(m.registerSip(site.user, proxy->password(), site.server, port()));
        ASSERT_TRUE(recorder.waitFor(RS::Ok)) << proxy->log().toStdString();
        ASSERT_EVENTUALLY(m.coreDelegate()->registrarAddresses.contains(QHostAddress(site.registrarIp)), true);
        QList<Notification> notices;
        NotificationCenter::defaultCenter().addObserver(AppCoreDelegate::kNotifyReceived, &recorder,
                                                        [&](const Notification &n) { notices << n; });
        const QString engine = QStringLiteral("127.0.0.1:%1").arg(m.core()->getTransportsUsed()->getUdpPort());
        const QString registrar = site.registrarIp + QLatin1Char(':') + port();

        auto notify = [&](const QString &via, const QString &from, const QString &event, const QString &body) {
            return QStringLiteral("NOTIFY sip:%1@%2 SIP/2.0\n"
                                  "Via: SIP/2.0/UDP %3;branch=[branch]\n"
                                  "From: <sip:%4>;tag=[pid]-[call_number]\n"
                                  "To: <sip:%1@%2>\n"
                                  "Call-ID: [call_id]\n"
                                  "CSeq: 1 NOTIFY\n"
                                  "Contact: <sip:voicemail@[local_ip]:[local_port]>\n"
                                  "Max-Forwards: 70\n"
                                  "Event: %5\n"
                                  "Subscription-State: terminated\n"
                                  "Content-Type: application/%6\n"
                                  "Content-Length: [len]\n"
                                  "\n"
                                  "%7\n")
                .arg(site.user, site.server, via, from, event,
                     event == QLatin1String("message-summary") ? QStringLiteral("simple-message-summary")
                                                               : QStringLiteral("dialog-info+xml"),
                     body);
        };
        const QString forgedBody = QStringLiteral("Messages-Waiting: yes\nVoice-Message: 9/0");
        // Forgeries straight to the engine: the Via claims the registrar, names the sender with the
        // registrar's address as "received", or names a host.
        for (const QString &via :
             {registrar, QStringLiteral("[local_ip]:[local_port];received=%1;rport=%2").arg(site.registrarIp, port()),
              QStringLiteral("pbx.invalid:%1;received=%2").arg(port(), site.registrarIp)}) {
            SCOPED_TRACE(via.toStdString());
            QString out;
            ASSERT_TRUE(test::Sipp::send(
                {notify(via, "voicemail@" + site.server, "message-summary", forgedBody), engine, site.elsewhere}, &out))
                << out.toStdString();
        }
        // Another event passes whoever sent it through the registrar.
        ASSERT_TRUE(
            test::Sipp::send({notify("[local_ip]:[local_port]", "mallory@example.org", "dialog", "<dialog-info/>"),
                              registrar, site.elsewhere}));
        ASSERT_EVENTUALLY(notices.size(), 1);
        // The forgeries left the screens' voicemail count alone too.
        EXPECT_EQ(m.registrationModel()->voicemailCount(), -1);
        // The PBX's notice through the registrar counts, whatever its From says.
        ASSERT_TRUE(test::Sipp::send({notify("[local_ip]:[local_port]", "asterisk@pbx.invalid", "message-summary",
                                             "Messages-Waiting: yes\nVoice-Message: 2/0"),
                                      registrar, site.elsewhere}));
        ASSERT_EVENTUALLY(notices.size(), 2) << proxy->log().toStdString();
        tarnel::test::nothingHappensFor(200, "No third notice follows", [&] {
            return notices.size() == 2
                && NotifyReceivedInfo::fromUserInfo(notices[0].userInfo).notifiedEvent == "dialog"
                && NotifyReceivedInfo::fromUserInfo(notices[1].userInfo).notifiedEvent == ("message-summary");
        });
        ASSERT_EQ(notices.size(), 2);
        EXPECT_EQ(NotifyReceivedInfo::fromUserInfo(notices[0].userInfo).notifiedEvent, "dialog");
        EXPECT_EQ(NotifyReceivedInfo::fromUserInfo(notices[1].userInfo).notifiedEvent, "message-summary");
        const auto body = NotifyReceivedInfo::fromUserInfo(notices[1].userInfo).body;
        ASSERT_TRUE(body);
        EXPECT_NE(body->getUtf8Text().find("Voice-Message: 2/0"), std::string::npos);
        EXPECT_EQ(m.registrationModel()->voicemailCount(), 2);
        EXPECT_EQ(bystander.registrationModel()->voicemailCount(), -1);
        NotificationCenter::defaultCenter().removeObserver(&recorder);
        manager.reset();
    }
}

// A kamailio that takes SIP over TLS.
class RegistrationTls : public testing::Test
{
protected:
    void SetUp() override
    {
        TARNEL_REQUIRE_PEER(test::Kamailio::isAvailable(true), "kamailio's TLS module (kamailio-tls-modules)");
        test::Kamailio::Options options;
        options.tls = true;
        ASSERT_TRUE(proxy.start(options)) << proxy.log().toStdString();
        test::disableSipLogging();
    }

    test::Kamailio proxy;
};

// The SIP server's certificate is checked: with its CA in the program's "trusted CA file" setting the engine
// registers over TLS, with only the system's authorities the same server is refused.
TEST_F(RegistrationTls, RegistersOnlyWithAServerCertificateItTrusts)
{
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "untrusted");
        RegistrationRecorder recorder;
        if (trusted)
            test::TestCertificateAuthority::shared().trust();
        else
            StandardDefaults().remove(net::kTrustedCAFileKey);
        CallManager manager("1001");
        manager.createAndStart(test::testCustomizer());
        ASSERT_TRUE(manager.core());
        ASSERT_TRUE(manager.registerSip(SipAccount{"1001", proxy.password(), "localhost",
                                                   QString::number(proxy.tlsPort()), SipConnectionMode::Tls}));
        EXPECT_EQ(manager.core()->getDefaultAccount()->getParams()->getServerAddress()->getTransport(),
                  linphone::TransportType::Tls);
        if (trusted) {
            EXPECT_TRUE(recorder.waitFor(RS::Ok)) << proxy.log().toStdString();
        } else {
            EXPECT_TRUE(recorder.waitFor(RS::Failed));
            EXPECT_FALSE(recorder.states().contains(RS::Ok));
        }
        manager.stop();
    }
}

// Registered over TLS, the engine at rest takes what the server sends on that connection at once: a call from
// another user rings with the engine's next idle turn ten minutes away.
TEST_F(RegistrationTls, ACallThroughTheServerRingsAtOnceWhileTheEngineRests)
{
    test::TestCertificateAuthority::shared().trust();

    RegistrationRecorder recorder;
    CallManager manager("1001");
    manager.createAndStart(test::testCustomizer());
    ASSERT_TRUE(manager.core());
    manager.core()->setUseFiles(true);
    test::isolateMediaPorts(manager.core());
    ASSERT_TRUE(manager.registerSip(
        SipAccount{"1001", proxy.password(), "localhost", QString::number(proxy.tlsPort()), SipConnectionMode::Tls}));
    ASSERT_TRUE(recorder.waitFor(RS::Ok)) << proxy.log().toStdString();
    constexpr int kTenMinutes = 600000;
    // No timer of the library's is due within the ten minutes: its keep-alives are off, and the registration's
    // refresh is most of an hour away.
    manager.core()->enableKeepAlive(false);
    manager.setIdleIterateInterval(kTenMinutes, 0);
    ASSERT_EVENTUALLY(manager.iterateInterval(), kTenMinutes);

    test::PeerCore peer(test::PeerCore::Options{QStringLiteral("2002"), false, false});
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(peer.registerAt(kHost, proxy.port(), proxy.password()));
    ASSERT_EVENTUALLY(peer.registrationState(), RS::Ok) << proxy.log().toStdString();
    const quint64 wakes = manager.socketWakeCount();
    ASSERT_TRUE(peer.core()->invite("sip:1001@" + kHost.toStdString()));
    ASSERT_EVENTUALLY(manager.core()->getCallsNb(), 1) << proxy.log().toStdString();
    EXPECT_EQ(manager.core()->getCalls().front()->getState(), linphone::Call::State::IncomingReceived);
    EXPECT_GT(manager.socketWakeCount(), wakes);
    manager.core()->terminateAllCalls();
    ASSERT_EVENTUALLY(peer.core()->getCallsNb(), 0);
    peer.stop();
    manager.stop();
}
