#pragma once

#include "calling/CallManager.h"
#include "CallingTestKit.h"
#include "support/TestKit.h"

#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace tarnel::test {

class Kamailio;

// The program's calling engine (extension 1001) and a few answering parties on loopback, started once for a
// whole test program (from SetUpTestSuite) so that its tests share the cores: starting a SIP core costs more
// than a call. The engine's files live in a home of the bed's own, which outlives the per-test homes.
//
// Without a registrar the engine calls the parties straight at their ports. With one (kamailio, started by the
// bed) every core registers there, as a phone on the platform does, and parties are called by their numbers:
// the addresses the SIP library puts in transfer requests carry no port and only reach the other party
// through the registrar.
class LoopbackBed
{
public:
    LoopbackBed(const QStringList &peerUsers, bool viaRegistrar);
    ~LoopbackBed();

    bool started() const { return m_started; }
    // Why it did not start (empty when it did); a missing kamailio is a reason to skip.
    QString failure() const { return m_failure; }
    bool registrarMissing() const { return m_registrarMissing; }

    CallManager &client() { return *m_client; }
    // The registrar every core registers at; null without one.
    Kamailio *registrar() const { return m_registrar.get(); }
    std::shared_ptr<linphone::Core> clientCore() const { return m_client->core(); }
    PeerCore &peer(const QString &user) { return *m_peers.at(user); }
    // What the engine dials to reach the peer: its number with a registrar, else sip:<user>@127.0.0.1:<port>
    // (the peer answers for any user name).
    QString address(const QString &peer, const QString &user = QString()) const;

    // Calls the peer from the engine and waits until the call streams and the peer has the ACK (an answering
    // peer). What the engine sends next in the call (a REFER, a re-INVITE) then finds a confirmed dialog: the
    // proxy may forward a request sent right after the ACK first, and the peer refuses it with 491. Null when
    // the call does not get that far.
    std::shared_ptr<linphone::Call> callConfirmed(const QString &peer, int timeoutMs = kStateWaitMs);

    // Ends every call on every core and waits until none is left; the peers forget what they saw.
    testing::AssertionResult hangUpAll(int timeoutMs = kStateWaitMs);

private:
    bool fail(const QString &why);

    QTemporaryDir m_home;
    std::unique_ptr<Kamailio> m_registrar;
    std::unique_ptr<CallManager> m_client;
    std::map<QString, std::unique_ptr<PeerCore>> m_peers;
    bool m_started = false;
    bool m_registrarMissing = false;
    QString m_failure;
};

// A suite on one bed with a registrar: the engine and the parties B (2002) and C (2003), registered at
// kamailio, started once for the suite and shared by its tests. Each test starts on a started bed (skipped
// without kamailio) and ends with every call hung up; a suite that tears more down does so around
// RegistrarBedTest::TearDown().
class RegistrarBedTest : public testing::Test
{
public:
    static inline const QString kB = QStringLiteral("2002");
    static inline const QString kC = QStringLiteral("2003");

protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    static LoopbackBed *bed;
};

// Waits (generously) until the call is in the state; a failure names the state awaited and the call's last.
testing::AssertionResult waitForState(const std::shared_ptr<linphone::Call> &call, linphone::Call::State state, int timeoutMs = kStateWaitMs);

} // namespace tarnel::test
