#include "CallingTestKit.h"

#include "calling/CallManager.h"
#include "calling/QVKLinphoneWrapper.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"
#include "support/TestKit.h"

#include <QMetaEnum>

#include <linphone/misc.h>

#include <unistd.h>

#include <ostream>

namespace linphone {

// The C library's names, which carry a prefix: "LinphoneCallStreamsRunning" reads as "StreamsRunning".
void PrintTo(Call::State state, std::ostream *os)
{
    const std::string name = linphone_call_state_to_string(static_cast<LinphoneCallState>(state));
    *os << (name.rfind("LinphoneCall", 0) == 0 ? name.substr(12) : name);
}

void PrintTo(RegistrationState state, std::ostream *os)
{
    const std::string name = linphone_registration_state_to_string(static_cast<LinphoneRegistrationState>(state));
    *os << (name.rfind("LinphoneRegistration", 0) == 0 ? name.substr(20) : name);
}

} // namespace linphone

namespace tarnel {

void PrintTo(CallModel::State state, std::ostream *os)
{
    const char *name = QMetaEnum::fromType<CallModel::State>().valueToKey(int(state));
    *os << (name ? name : "State(" + std::to_string(int(state)) + ")");
}

} // namespace tarnel

namespace tarnel::test {

class PeerCore::AckListener : public linphone::CallListener
{
public:
    explicit AckListener(PeerCore *peer) : m_peer(peer) {}
    void onAckProcessing(const std::shared_ptr<linphone::Call> &, const std::shared_ptr<linphone::Headers> &,
                         bool isReceived) override
    {
        m_peer->acksReceived += isReceived ? 1 : 0;
    }

private:
    PeerCore *m_peer;
};

class PeerCore::Listener : public linphone::CoreListener
{
public:
    explicit Listener(PeerCore *peer) : m_peer(peer) {}

    void onCallStateChanged(const std::shared_ptr<linphone::Core> &, const std::shared_ptr<linphone::Call> &call,
                            linphone::Call::State state, const std::string &) override
    {
        m_peer->callStates.push_back(state);
        // An older call's ending may be announced after the next call came in (its release waits for the other
        // side's answer to its BYE): it never takes the newer call's place.
        const bool olderCallEnds = m_peer->lastCall && call != m_peer->lastCall
            && (state == linphone::Call::State::End || state == linphone::Call::State::Released
                || state == linphone::Call::State::Error);
        if (!olderCallEnds)
            m_peer->lastCall = call;
        if (state == linphone::Call::State::IncomingReceived) {
            const auto to = call->getToAddress();
            m_peer->displayNames << QString::fromStdString(to ? to->getDisplayName() : std::string());
            m_peer->requestUris << QString::fromStdString(to ? to->asStringUriOnly() : std::string());
            call->addListener(m_peer->m_ackListener);
            if (m_peer->autoAccept)
                call->accept();
        }
    }
    void onDtmfReceived(const std::shared_ptr<linphone::Core> &, const std::shared_ptr<linphone::Call> &,
                        int dtmf) override
    {
        m_peer->dtmfs += QChar(dtmf);
    }

private:
    PeerCore *m_peer;
};

PeerCore::PeerCore(const Options &options) : autoAccept(options.autoAccept), m_options(options)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(20);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        if (m_core)
            m_core->iterate();
    });
}

PeerCore::~PeerCore() { stop(); }

void PeerCore::answerLate(int milliseconds)
{
    if (!m_core || !m_timer.isActive())
        return;
    m_timer.stop();
    QTimer::singleShot(milliseconds, &m_timer, [this] {
        if (m_core)
            m_timer.start();
    });
}

bool PeerCore::start()
{
    m_dir = std::make_unique<QTemporaryDir>();
    const std::string dir = m_dir->path().toStdString();
    const std::string bind = m_options.bindAddress.toStdString();
    const std::string text = "[storage]\nuri=" + dir
        + "/peer.db\n"
          "[sip]\nsip_port="
        + std::to_string(nextSipPort())
        + "\nsip_tcp_port=0\nsip_tls_port=0\nbind_address="
        + bind
        + "\n"
          // The library's own network monitor takes a machine with only loopback (a laptop offline) for one
          // without a network and drops the registration a few seconds in, although everything a peer talks to
          // is on loopback: off, as the program's core has it, and the network said to be there (start()).
          "store_auth_info=0\nuse_rfc2833=1\nuse_info=0\nipv6=0\nguess_hostname=0\nauto_net_state_mon=0\n"
          "[rtp]\nbind_address="
        + bind
        + "\n"
          // Video a test turns on goes to no window, as with the program's cores in tests (testCustomizer): the
          // library's own window opens X display ":0" when none is set, and another program's server ending there
          // ended the test process with it ("XIO: fatal IO error").
          "[video]\ncapture=0\ndisplay=0\ndisplaytype=MSExtDisplay\n"
          "[misc]\nmax_calls=10\n";
    // The library's messages go through the program's bridge (and its default printing stops).
    QVKLinphoneWrapper::installLogBridge();
    QVKLinphoneWrapper::useProgramMediaPlugins();
    auto factory = linphone::Factory::get();
    // The library puts files of its own (ZRTP secrets, call history) in the factory's folders: keep them in
    // ours. It appends its file names as they are, hence the separator.
    factory->setDataDir(dir + "/");
    factory->setConfigDir(dir + "/");
    auto config = factory->createConfigFromString(text);
    m_core = factory->createCoreWithConfig(config, nullptr);
    if (!m_core)
        return false;
    m_listener = std::make_shared<Listener>(this);
    m_ackListener = std::make_shared<AckListener>(this);
    m_core->addListener(m_listener);
    m_core->setUseFiles(true);
    m_core->setPrimaryContact("sip:" + m_options.user.toStdString() + "@" + m_options.domain.toStdString());
    if (m_options.srtp)
        m_core->setMediaEncryption(linphone::MediaEncryption::SRTP);
    m_core->setCallLogsDatabasePath(dir + "/calls.db");
    isolateMediaPorts(m_core);
    if (m_core->start() != 0)
        return false;
    m_core->setNetworkReachable(true);
    m_timer.start();
    return m_core->getGlobalState() == linphone::GlobalState::On;
}

void PeerCore::stop()
{
    m_timer.stop();
    if (m_core) {
        m_core->removeListener(m_listener);
        m_core->stop();
        m_core.reset();
    }
}

int PeerCore::sipPort() const { return m_core ? m_core->getTransportsUsed()->getUdpPort() : 0; }

QString PeerCore::address() const { return QStringLiteral("sip:%1@127.0.0.1:%2").arg(m_options.user).arg(sipPort()); }

bool PeerCore::registerAt(const QString &host, quint16 port, const QString &password)
{
    auto factory = linphone::Factory::get();
    auto params = m_core->createAccountParams();
    auto identity = factory->createAddress("sip:" + m_options.user.toStdString() + "@" + host.toStdString());
    auto server = factory->createAddress("sip:" + host.toStdString() + ":" + std::to_string(port));
    if (!identity || !server)
        return false;
    params->setIdentityAddress(identity);
    params->setServerAddress(server);
    params->setRoutesAddresses({server});
    params->enableRegister(true);
    m_core->addAuthInfo(
        factory->createAuthInfo(m_options.user.toStdString(), "", password.toStdString(), "", "", host.toStdString()));
    auto account = m_core->createAccount(params);
    if (m_core->addAccount(account) != 0)
        return false;
    m_core->setDefaultAccount(account);
    return true;
}

linphone::RegistrationState PeerCore::registrationState() const
{
    auto account = m_core ? m_core->getDefaultAccount() : nullptr;
    return account ? account->getState() : linphone::RegistrationState::None;
}

bool PeerCore::sawState(linphone::Call::State state) const
{
    return std::find(callStates.begin(), callStates.end(), state) != callStates.end();
}

void PeerCore::clearObserved()
{
    callStates.clear();
    lastCall.reset();
    dtmfs.clear();
    displayNames.clear();
    requestUris.clear();
}

DefaultCallManagerCustomizer testCustomizer(bool tls, bool srtp)
{
    DefaultCallManagerCustomizer c(QStringLiteral("CorvantaTarnel/Linux"), tls, srtp);
    loopbackSipEngine()(c);
    return c;
}

std::function<void(DefaultCallManagerCustomizer &)> loopbackSipEngine(int firstRtpPort)
{
    return [firstRtpPort](DefaultCallManagerCustomizer &c) {
        c.addConfigOverride(QStringLiteral("sip"), QStringLiteral("ipv6"), QStringLiteral("0"));
        // The core's UDP port (the one an account over UDP keeps) is one of the program's own.
        c.addConfigOverride(QStringLiteral("sip"), QStringLiteral("sip_port"), QString::number(nextSipPort()));
        c.addConfigOverride(QStringLiteral("rtp"), QStringLiteral("bind_address"), QStringLiteral("127.0.0.1"));
        if (firstRtpPort > 0) {
            c.addConfigOverride(QStringLiteral("rtp"), QStringLiteral("audio_rtp_port"),
                                QStringLiteral("%1-%2").arg(firstRtpPort).arg(firstRtpPort + 11));
            c.addConfigOverride(QStringLiteral("rtp"), QStringLiteral("video_rtp_port"),
                                QStringLiteral("%1-%2").arg(firstRtpPort + 12).arg(firstRtpPort + kMediaPortsPerCore - 1));
        }
        c.addConfigOverride(QStringLiteral("video"), QStringLiteral("display"), QStringLiteral("0"));
        c.addConfigOverride(QStringLiteral("video"), QStringLiteral("capture"), QStringLiteral("0"));
        // Video shown by a test (a call answered with video turns the display on) goes to no window. The
        // library's own window would open X display ":0" when none is set: another program's server there,
        // and its end took the test process with it.
        c.addConfigOverride(QStringLiteral("video"), QStringLiteral("displaytype"), QStringLiteral("MSExtDisplay"));
    };
}

int nextMediaPorts()
{
    // The program's block holds eight cores' media ports, 22 each (audio and video), then its SIP ports.
    static int next = 0;
    static_assert(8 * kMediaPortsPerCore == kSipPortOffset);
    return portBlock() + (next++ % 8) * kMediaPortsPerCore;
}

void isolateMediaPorts(const std::shared_ptr<linphone::Core> &core)
{
    const int base = nextMediaPorts();
    core->setAudioPortRange(base, base + 11);
    core->setVideoPortRange(base + 12, base + kMediaPortsPerCore - 1);
}

void disableSipLogging() { SecureSuite().setInteger(CallManager::kLoggingSettingsKey, 1); }

} // namespace tarnel::test
