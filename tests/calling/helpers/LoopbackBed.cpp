/*
 * Builds and tears down the shared loopback bed: the program's CallManager as 1001, auto-answering
 * PeerCores, and optionally kamailio as registrar. The constructor goes step by step and stops at
 * the first failure, recording the reason through fail, so started stays false and failure names
 * the step. hangUpAll ends the calls on every core and waits until none has any left;
 * callConfirmed dials a peer and waits for both streaming and the peer's ACK. RegistrarBedTest
 * makes one bed per suite with peers 2002 and 2003 and checks it before each test.
 */
#include "LoopbackBed.h"

#include "foundation/UserDefaults.h"
#include "support/Kamailio.h"
#include "support/TestKit.h"

#include <gmock/gmock.h>

namespace tarnel::test {

namespace {
const QString kHost = QStringLiteral("127.0.0.1");
}

LoopbackBed::LoopbackBed(const QStringList &peerUsers, bool viaRegistrar)
{
    // The engine's home points at the bed's own directory before anything reads defaults, and the
    // reset drops defaults cached from an earlier home.
    qputenv("TARNEL_HOME", m_home.path().toUtf8());
    UserDefaults::resetSharedForTesting();
    if (viaRegistrar) {
        // A missing kamailio is flagged apart from other failures so SetUp can skip instead of
        // fail.
        if (!Kamailio::isAvailable()) {
            m_registrarMissing = true;
            fail(QStringLiteral("kamailio is not installed"));
            return;
        }
        m_registrar = std::make_unique<Kamailio>();
        if (!m_registrar->start()) {
            fail(QStringLiteral("kamailio did not start:\n") + m_registrar->log());
            return;
        }
    }
    disableSipLogging();
    m_client = std::make_unique<CallManager>(QStringLiteral("1001"));
    m_client->createAndStart(testCustomizer());
    if (!m_client->core()) {
        fail(QStringLiteral("the engine did not start"));
        return;
    }
    // Sound comes from files, as with the peers, so no sound card is needed.
    m_client->core()->setUseFiles(true);
    isolateMediaPorts(m_client->core());
    // Without a registrar the port stays empty and registerSip is never called.
    const QString port = m_registrar ? QString::number(m_registrar->port()) : QString();
    if (m_registrar && !m_client->registerSip(QStringLiteral("1001"), m_registrar->password(), kHost, port)) {
        fail(QStringLiteral("the engine refused the registration"));
        return;
    }
    for (const QString &user : peerUsers) {
        PeerCore::Options options;
        options.user = user;
        // Peers answer on their own, so callConfirmed's calls stream without the test answering.
        options.autoAccept = true;
        auto peer = std::make_unique<PeerCore>(options);
        // This only sends each peer's registration; the wait below checks that it succeeded.
        if (!peer->start() || (m_registrar && !peer->registerAt(kHost, m_registrar->port(), m_registrar->password()))) {
            fail(QStringLiteral("party %1 did not start").arg(user));
            return;
        }
        m_peers.emplace(user, std::move(peer));
    }
    if (m_registrar) {
        // Polls for up to 30 s until the client's default account and every peer are registered
        // Ok; any one still pending keeps the wait going.
        const bool registered = waitUntil(
            [&] {
                auto account = m_client->core()->getDefaultAccount();
                if (!account || account->getState() != linphone::RegistrationState::Ok)
                    return false;
                for (const auto &[user, peer] : m_peers)
                    if (peer->registrationState() != linphone::RegistrationState::Ok)
                        return false;
                return true;
            },
            30000);
        if (!registered) {
            fail(QStringLiteral("the registrations did not succeed:\n") + m_registrar->log());
            return;
        }
    }
    // Drops defaults cached during setup, so the next reader loads them afresh from the bed's
    // home.
    UserDefaults::resetSharedForTesting();
    m_started = true;
}

LoopbackBed::~LoopbackBed()
{
    hangUpAll();
    // Calls end first, then the peers and the client go, and the registrar the cores were
    // registered at goes last.
    m_peers.clear();
    m_client.reset();
    m_registrar.reset();
    UserDefaults::resetSharedForTesting();
}

bool LoopbackBed::fail(const QString &why)
{
    m_failure = why;
    return false;
}

QString LoopbackBed::address(const QString &peer, const QString &user) const
{
    if (m_registrar)
        return peer;
    const auto &p = *m_peers.at(peer);
    return QStringLiteral("sip:%1@%2:%3").arg(user.isEmpty() ? peer : user, kHost).arg(p.sipPort());
}

testing::AssertionResult LoopbackBed::hangUpAll(int timeoutMs)
{
    // Each core by its user ("client" for the program's), so a failure names the one whose calls stayed.
    auto allCores = [&] {
        std::vector<std::pair<QString, std::shared_ptr<linphone::Core>>> cores;
        if (m_client && m_client->core())
            cores.emplace_back(QStringLiteral("client"), m_client->core());
        for (const auto &[user, peer] : m_peers)
            if (peer->core())
                cores.emplace_back(user, peer->core());
        return cores;
    };
    // Every core is told to end its calls before the wait, so they hang up in parallel rather than
    // one after another.
    for (const auto &[user, core] : allCores())
        core->terminateAllCalls();
    testing::AssertionResult done = waitFor(
        "the cores that still have calls",
        [&] {
            QStringList busy;
            for (const auto &[user, core] : allCores())
                if (core->getCallsNb() != 0)
                    busy << QStringLiteral("%1 (%2)").arg(user).arg(core->getCallsNb());
            return busy;
        },
        testing::IsEmpty(), timeoutMs);
    // Observations are cleared even when the wait timed out, so the next test starts with empty
    // lists.
    for (const auto &[user, peer] : m_peers)
        peer->clearObserved();
    return done;
}

testing::AssertionResult waitForState(const std::shared_ptr<linphone::Call> &call, linphone::Call::State state,
                                      int timeoutMs)
{
    // A null call fails at once with the state it would have waited for, instead of being
    // dereferenced.
    if (!call)
        return testing::AssertionFailure() << "no call to wait for (null) to reach " << testing::PrintToString(state);
    return waitFor("the call's state", [&] { return call->getState(); }, state, timeoutMs);
}

std::shared_ptr<linphone::Call> LoopbackBed::callConfirmed(const QString &user, int timeoutMs)
{
    PeerCore &answering = peer(user);
    // The ACK count is taken before dialing, so only an ACK for this call counts; the two waits
    // each get timeoutMs, so this can take up to twice that.
    const int acksBefore = answering.acksReceived;
    const auto call = m_client->call(address(user));
    const bool confirmed = waitForState(call, linphone::Call::State::StreamsRunning, timeoutMs)
        && waitUntil([&] { return answering.acksReceived > acksBefore; }, timeoutMs);
    return confirmed ? call : nullptr;
}

LoopbackBed *RegistrarBedTest::bed = nullptr;

// Created once and kept in a static for all tests of the suite; the constructor does not throw,
// and SetUp reports its failure.
void RegistrarBedTest::SetUpTestSuite() { bed = new LoopbackBed({kB, kC}, /*viaRegistrar*/ true); }

void RegistrarBedTest::TearDownTestSuite()
{
    delete bed;
    bed = nullptr;
}

void RegistrarBedTest::SetUp()
{
    // Checked before started, since a missing kamailio also leaves the bed not started.
    TARNEL_REQUIRE_PEER(!bed->registrarMissing(), "kamailio");
    ASSERT_TRUE(bed->started()) << bed->failure();
}

// Calls left over fail the test that left them, and the bed is clean for the next test either way.
void RegistrarBedTest::TearDown() { EXPECT_TRUE(bed->hangUpAll()); }

} // namespace tarnel::test
