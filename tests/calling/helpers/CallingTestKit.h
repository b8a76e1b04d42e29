#pragma once

#include "calling/CallManagerCustomizer.h"
#include "calling/CallModel.h"
#include "calling/LinphoneTypes.h"
#include "support/LogCapture.h"

#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <spdlog/spdlog.h>

#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <vector>

// The SIP library's states in failure messages by name ("StreamsRunning"), not as raw bytes. Every calling
// test that waits for a state includes this header.
namespace linphone {
void PrintTo(Call::State state, std::ostream *os);
void PrintTo(RegistrationState state, std::ostream *os);
} // namespace linphone

namespace tarnel {
// The screens' mirror of those states, by its own name.
void PrintTo(CallModel::State state, std::ostream *os);
} // namespace tarnel

namespace tarnel::test {

// A plain SIP core in the test process playing the other party: its own folder, UDP on a free loopback port,
// sound from files (no sound card), driven every 20 ms by the event loop like the program's own core.
class PeerCore
{
public:
    struct Options {
        QString user = QStringLiteral("bob");
        bool srtp = true;
        bool autoAccept = false;
        QString domain = QStringLiteral("127.0.0.1");      // of the identity it sends from when not registered
        QString bindAddress = QStringLiteral("127.0.0.1"); // where its SIP and media sockets listen
    };

    explicit PeerCore(const Options &options);
    PeerCore() : PeerCore(Options()) {}
    ~PeerCore();

    bool start();
    void stop();
    std::shared_ptr<linphone::Core> core() const { return m_core; }
    int sipPort() const;
    // sip:<user>@127.0.0.1:<port>
    QString address() const;
    // Registers at the proxy (UDP) as <user>@host with the password.
    bool registerAt(const QString &host, quint16 port, const QString &password);
    linphone::RegistrationState registrationState() const;

    // What the peer saw, in order.
    std::vector<linphone::Call::State> callStates;
    std::shared_ptr<linphone::Call> lastCall;
    QString dtmfs;
    QStringList displayNames; // the callers' names for this party (To header) of incoming calls
    QStringList requestUris;  // the To addresses of incoming calls
    // ACKs that reached it for its incoming calls' INVITEs. A call streams at the caller as it sends the ACK;
    // the proxy may forward a request sent right after it (a REFER, a re-INVITE) first, which the peer then
    // refuses with 491 while it still waits for the ACK.
    int acksReceived = 0;
    bool autoAccept = false;

    bool sawState(linphone::Call::State state) const;
    void clearObserved();
    // The peer hears nothing and answers nothing for the next milliseconds (its core is not driven), then
    // catches up: an answer that comes late, as from a slow phone or PBX. Keep it below the SIP library's first
    // retransmission (500 ms) unless a retransmission is what the test wants.
    void answerLate(int milliseconds);
    // Until the late answers went out.
    bool answersLate() const { return m_core != nullptr && !m_timer.isActive(); }

private:
    class Listener;
    class AckListener;
    Options m_options;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<linphone::Core> m_core;
    std::shared_ptr<Listener> m_listener;
    std::shared_ptr<AckListener> m_ackListener;
    QTimer m_timer;
};

// The customizer the tests use: the shell's choices (TLS and SRTP on) with the core bound to loopback.
DefaultCallManagerCustomizer testCustomizer(bool tls = true, bool srtp = true);

// What a test makes of the SIP engine the shell builds: IPv4 on loopback, no video display or capture, a UDP
// port of the program's own (nextSipPort: each call of the function takes one more); from a first RTP port on,
// audio and video take kMediaPortsPerCore ports of their own (see isolateMediaPorts).
std::function<void(DefaultCallManagerCustomizer &)> loopbackSipEngine(int firstRtpPort = 0);

// Gives the core media ports of its own. The media library opens its RTP sockets with address and port reuse,
// so two cores of parallel test programs that pick the same port (their random choices follow the same
// sequence) would share it and take each other's packets.
void isolateMediaPorts(const std::shared_ptr<linphone::Core> &core);
// The first of kMediaPortsPerCore media ports (12 audio, then 10 video) for one more core of this test
// program: the next eighth of the media part of the program's own block of ports (portBlock()), after eight
// cores the first again.
inline constexpr int kMediaPortsPerCore = 22;
int nextMediaPorts();

// Turns the SIP library's logging off for the running test (the switch is "on" when missing), so tests that
// do not look at the library's log do not pay for it.
void disableSipLogging();

} // namespace tarnel::test
