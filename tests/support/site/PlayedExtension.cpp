#include "support/site/PlayedExtension.h"

#include "helpers/CallingTestKit.h"

#include <linphone++/linphone.hh>

#include <cstdio>
#include <map>

#include <QStringList>

namespace tarnel::test {

namespace {

// How often the calling extension tries the demo user until the call rings, and how long it waits before
// calling back whoever called it.
constexpr int kDemoCallRetryMs = 4000;
constexpr int kCallBackDelayMs = 4000;
// The calling-back-only extension waits longer: the user calls it, then 1102, and both call-backs ring together.
// Its call-back must not ring before the second call is made, as the SIP engine refuses a call while another rings.
constexpr int kReturnCallDelayMs = 10000;
constexpr int kAnswerDelayMs = 1000;

} // namespace

class PlayedExtension::Listener : public linphone::CoreListener
{
public:
    explicit Listener(PlayedExtension *owner) : m_owner(owner) {}

    void onCallStateChanged(const std::shared_ptr<linphone::Core> &, const std::shared_ptr<linphone::Call> &call,
                            linphone::Call::State state, const std::string &) override
    {
        using State = linphone::Call::State;
        PlayedExtension *owner = m_owner;
        if (state == State::IncomingReceived) {
            if (owner->m_role == Role::Answer) {
                // Answered from the event loop a moment later, as a person would; a caller who gave up by
                // then leaves nothing to accept.
                QTimer::singleShot(kAnswerDelayMs, owner, [call] {
                    if (call->getState() == linphone::Call::State::IncomingReceived)
                        call->accept();
                });
            } else {
                const auto from = call->getRemoteAddress();
                const QString caller = from ? QString::fromStdString(from->getUsername()) : QString();
                call->decline(linphone::Reason::Busy);
                const int delay = owner->m_role == Role::ReturnCalls ? kReturnCallDelayMs : kCallBackDelayMs;
                if (!caller.isEmpty())
                    QTimer::singleShot(delay, owner, [owner, caller] { owner->call(caller); });
            }
            return;
        }
        if (call->getDir() != linphone::Call::Dir::Outgoing)
            return;
        const auto to = call->getRemoteAddress();
        const bool toDemoUser = to && QString::fromStdString(to->getUsername()) == owner->m_demoUser;
        // A decline reached the user too: its ringing may never have come back (under load the user's program
        // answers the INVITE with its refusal before its 180 arrives), and calling again would ring them later.
        const bool refused = (state == State::End || state == State::Error)
            && (call->getReason() == linphone::Reason::Declined || call->getReason() == linphone::Reason::Busy);
        if (toDemoUser && !owner->m_reachedDemoUser
            && (state == State::OutgoingRinging || state == State::Connected || refused)) {
            owner->m_reachedDemoUser = true;
            owner->m_demoCallTimer.stop();
            // Not from inside the SIP core's own callback.
            QTimer::singleShot(0, owner, [owner] { owner->sendMessageSummary(); });
        }
    }

    // Keys the caller sends (a PIN typed on the keypad) go to the site's log, one line per key, so a demo shows
    // what reached the other side.
    void onDtmfReceived(const std::shared_ptr<linphone::Core> &, const std::shared_ptr<linphone::Call> &,
                        int dtmf) override
    {
        std::fprintf(stderr, "%s received key %c\n", qPrintable(m_owner->m_extension), char(dtmf));
        std::fflush(stderr);
    }

private:
    PlayedExtension *m_owner;
};

PlayedExtension::PlayedExtension(const QString &extension, Role role) : m_extension(extension), m_role(role)
{
    m_demoCallTimer.setInterval(kDemoCallRetryMs);
    QObject::connect(&m_demoCallTimer, &QTimer::timeout, this, [this] { tryCallingDemoUser(); });
}

PlayedExtension::~PlayedExtension() { stop(); }

bool PlayedExtension::start(const QString &registrar, quint16 port, const QString &password, const QString &demoUser)
{
    m_registrar = registrar;
    m_port = port;
    m_demoUser = demoUser;
    PeerCore::Options options;
    options.user = m_extension;
    options.srtp = true;
    m_peer = std::make_unique<PeerCore>(options);
    if (!m_peer->start())
        return false;
    // The cores play files and have no sound card: the SIP library's complaints about that are only noise.
    linphone::LoggingService::get()->setLogLevel(linphone::LogLevel::Fatal);
    m_listener = std::make_shared<Listener>(this);
    m_peer->core()->addListener(m_listener);
    if (!m_peer->registerAt(registrar, port, password))
        return false;
    if (m_role == Role::CallBack)
        m_demoCallTimer.start();
    return true;
}

void PlayedExtension::stop()
{
    m_demoCallTimer.stop();
    if (!m_peer)
        return;
    if (auto core = m_peer->core()) {
        core->terminateAllCalls();
        core->removeListener(m_listener);
    }
    m_peer->stop();
    m_peer.reset();
}

std::shared_ptr<linphone::Core> PlayedExtension::core() const { return m_peer ? m_peer->core() : nullptr; }

bool PlayedExtension::isRegistered() const
{
    return m_peer && m_peer->registrationState() == linphone::RegistrationState::Ok;
}

void PlayedExtension::call(const QString &number)
{
    if (!m_peer || !isRegistered())
        return;
    auto core = m_peer->core();
    auto address = linphone::Factory::get()->createAddress(
        QStringLiteral("sip:%1@%2:%3").arg(number, m_registrar).arg(m_port).toStdString());
    if (!address)
        return;
    auto params = core->createCallParams(nullptr);
    params->setMediaEncryption(linphone::MediaEncryption::SRTP);
    params->enableVideo(false);
    core->inviteAddressWithParams(address, params);
}

void PlayedExtension::callDemoUser() { call(m_demoUser); }

void PlayedExtension::hangUp()
{
    if (auto core = this->core())
        core->terminateAllCalls();
}

QString PlayedExtension::callStates() const
{
    using State = linphone::Call::State;
    static const std::map<State, const char *> names = {{State::IncomingReceived, "IncomingReceived"},
                                                        {State::OutgoingInit, "OutgoingInit"},
                                                        {State::OutgoingProgress, "OutgoingProgress"},
                                                        {State::OutgoingRinging, "OutgoingRinging"},
                                                        {State::OutgoingEarlyMedia, "OutgoingEarlyMedia"},
                                                        {State::Connected, "Connected"},
                                                        {State::StreamsRunning, "StreamsRunning"},
                                                        {State::Pausing, "Pausing"},
                                                        {State::Paused, "Paused"},
                                                        {State::Resuming, "Resuming"},
                                                        {State::PausedByRemote, "PausedByRemote"},
                                                        {State::UpdatedByRemote, "UpdatedByRemote"},
                                                        {State::Updating, "Updating"},
                                                        {State::End, "End"},
                                                        {State::Error, "Error"},
                                                        {State::Released, "Released"}};
    QStringList states;
    if (auto core = this->core())
        for (const auto &call : core->getCalls()) {
            const auto name = names.find(call->getState());
            states << QString::fromLatin1(name == names.end() ? "Other" : name->second);
        }
    return states.isEmpty() ? QStringLiteral("none") : states.join(QLatin1Char(' '));
}

void PlayedExtension::tryCallingDemoUser()
{
    // Until the demo user's phone rings once; a try while that user is not registered ends at the registrar.
    if (m_reachedDemoUser || !isRegistered() || (m_peer && m_peer->core()->getCallsNb() > 0))
        return;
    call(m_demoUser);
}

void PlayedExtension::sendMessageSummary()
{
    if (!m_peer || m_messageSummary.isEmpty())
        return;
    auto core = m_peer->core();
    auto to = linphone::Factory::get()->createAddress(
        QStringLiteral("sip:%1@%2:%3").arg(m_demoUser, m_registrar).arg(m_port).toStdString());
    if (!core || !to)
        return;
    auto event = core->createNotify(to, "message-summary");
    auto content = linphone::Factory::get()->createContent();
    content->setType("application");
    content->setSubtype("simple-message-summary");
    content->setUtf8Text(m_messageSummary.toStdString());
    if (event)
        event->notify(content);
}

} // namespace tarnel::test
