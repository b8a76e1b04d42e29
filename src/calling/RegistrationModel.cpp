/*
 * Mirrors the SIP account for the screens. The constructor follows two engine notifications and
 * keeps only those whose AppCoreDelegate belongs to this model's CallManager. It turns them into
 * the model's own types and hands them to registrationDidChange() or messageSummaryReceived(),
 * which store the value and emit. The free functions convert registration states in both
 * directions, and parseMessageSummary() reads the new-voicemail count.
 */
#include "calling/RegistrationModel.h"

#include "calling/AppCoreDelegate.h"
#include "calling/CallManager.h"
#include "calling/RegistrationStateConversions.h"
#include "foundation/NotificationCenter.h"

#include <algorithm>

namespace tarnel {

namespace {

// The host of the account's server address ("sip:pbx.example:5060;transport=udp" gives "pbx.example"); the
// text as it is when the library cannot read it.
QString serverHostOf(const linphone::ProxyConfig &config)
{
    const std::string server = config.getServerAddr();
    const auto address = linphone::Factory::get()->createAddress(server);
    return address ? QString::fromStdString(address->getDomain()) : QString::fromStdString(server);
}

} // namespace

// Written out case by case, so a state the library adds or renumbers is a compiler warning here rather than
// a silently wrong registration line.
RegistrationModel::State toRegistrationModelState(linphone::RegistrationState state)
{
    using S = RegistrationModel::State;
    switch (state) {
    case linphone::RegistrationState::None: return S::None;
    case linphone::RegistrationState::Progress: return S::Progress;
    case linphone::RegistrationState::Ok: return S::Ok;
    case linphone::RegistrationState::Cleared: return S::Cleared;
    case linphone::RegistrationState::Failed: return S::Failed;
    }
    // A value outside the listed enumerators, for example a cast integer, ends up as None.
    return S::None;
}

linphone::RegistrationState toSipRegistrationState(RegistrationModel::State state)
{
    using S = RegistrationModel::State;
    switch (state) {
    case S::None: return linphone::RegistrationState::None;
    case S::Progress: return linphone::RegistrationState::Progress;
    case S::Ok: return linphone::RegistrationState::Ok;
    case S::Cleared: return linphone::RegistrationState::Cleared;
    case S::Failed: return linphone::RegistrationState::Failed;
    }
    return linphone::RegistrationState::None;
}

RegistrationModel::RegistrationModel(CallManager *manager, QObject *parent) : QObject(parent), m_manager(manager)
{
    // With no manager no observer is added, so only direct calls change the model.
    if (!manager)
        return;
    // Only this engine's announcements: another manager's account is not the one this model shows.
    const auto fromOwnEngine = [this](const Notification &n) {
        const AppCoreDelegate *delegate = n.object.value<AppCoreDelegate *>();
        // Once the QPointer manager is destroyed, every announcement is dropped.
        return m_manager && delegate && delegate->callManager == m_manager;
    };
    NotificationCenter &center = NotificationCenter::defaultCenter();
    center.addObserver(AppCoreDelegate::kRegistrationStateChanged, this, [this, fromOwnEngine](const Notification &n) {
        if (!fromOwnEngine(n))
            return;
        const auto info = RegistrationStateChangedInfo::fromUserInfo(n.userInfo);
        // A missing state or account stays nullopt rather than None or an empty host, so
        // stateKnown and hasAccount read false.
        std::optional<State> state;
        if (info.state)
            state = toRegistrationModelState(*info.state);
        std::optional<QString> host;
        if (info.config)
            host = serverHostOf(*info.config);
        registrationDidChange(state, host);
    });
    center.addObserver(AppCoreDelegate::kNotifyReceived, this, [this, fromOwnEngine](const Notification &n) {
        if (!fromOwnEngine(n))
            return;
        const auto info = NotifyReceivedInfo::fromUserInfo(n.userInfo);
        // Other events, and a voicemail NOTIFY without a body, leave the count as it is.
        if (info.notifiedEvent != AppCoreDelegate::kVoicemailEvent || !info.body)
            return;
        messageSummaryReceived(QString::fromStdString(info.body->getUtf8Text()));
    });
}

RegistrationModel::~RegistrationModel() { NotificationCenter::defaultCenter().removeObserver(this); }

void RegistrationModel::registrationDidChange(std::optional<State> state, std::optional<QString> serverHost)
{
    m_state = state;
    m_serverHost = std::move(serverHost);
    emit registrationChanged();
}

void RegistrationModel::messageSummaryReceived(const QString &body)
{
    const std::optional<qint64> count = parseMessageSummary(body);
    // An unreadable summary keeps the previous count and emits nothing.
    if (!count)
        return;
    m_voicemailCount = *count;
    emit voicemailCountChanged(*count);
}

std::optional<qint64> RegistrationModel::parseMessageSummary(const QString &body)
{
    // Exactly one "Voice-Message: " must occur. For "Messages-Waiting: yes\r\nVoice-Message: 2/5
    // (0/0)" the second part is "2/5 (0/0)", and its text before the first '/' is "2".
    const QStringList parts = body.split(QStringLiteral("Voice-Message: "));
    if (parts.size() != 2 || parts.at(1).isEmpty())
        return std::nullopt;
    const QString first = parts.at(1).split(QLatin1Char('/')).first();
    bool ok = false;
    const qint64 count = first.toLongLong(&ok, 10);
    // Only plain digits: "+3" or " 3" are not what a server writes, and a sign would let a negative through.
    if (!ok || first.isEmpty() || !std::all_of(first.begin(), first.end(), [](QChar c) { return c.isDigit(); }))
        return std::nullopt;
    return count;
}

} // namespace tarnel
