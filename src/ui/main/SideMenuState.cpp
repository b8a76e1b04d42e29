/*
 * Keeps the side menu's model: the rows the signed-in profile allows, the chat, history and
 * voicemail badge counts, the registration line and the forwarding number, each change announced
 * by a signal. The counts come from the callbacks in m_sources: unread chats are asked
 * asynchronously, while missed calls, reachability and the forwarding number are read on the spot.
 * The voicemail count is also stored per server and extension in SecureSuite, so a later report
 * can tell whether it grew. publishDock sends the sum to the dockBadgeChanged signal and to the
 * launcher badge whenever one of the terms changes.
 */
#include "ui/main/SideMenuState.h"

#include "ui/common/DateTimeText.h"

#include <QRegularExpression>

#include "account/QVXUserProfile.h"
#include "calling/CallingEvents.h"
#include "chat/ChatEvents.h"
#include "chatstore/StoreEvents.h"
#include "foundation/HandOver.h"
#include "ui/main/MainScreenText.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"
#include "pbx/PbxEvents.h"
#include "pbx/QVNumberingPlanDataManager.h"
#include "ui/common/ScreenEvents.h"
#include "ui/desktop/DesktopNotifications.h"
#include "ui/desktop/LauncherBadge.h"

#include <QRegularExpression>
#include <QUuid>

namespace tarnel {
namespace {

const Logger kSideMenuStateLog("SideMenu");

} // namespace

// Accepts only 0 through 5, the same range rowsFor walks; -1 or 6 gives nullopt.
std::optional<SideMenuState::MenuItem> SideMenuState::menuItem(int rawValue)
{
    if (rawValue < 0 || rawValue > 5)
        return std::nullopt;
    return MenuItem(rawValue);
}

// The trailing return is reached only for a value outside the listed enumerators.
QString SideMenuState::cellIdentifier(MenuItem item)
{
    switch (item) {
    case MenuItem::call: return QStringLiteral("QVMenuCallTableCellViewId");
    case MenuItem::conference: return QStringLiteral("QVMenuConferenceTableCellViewId");
    case MenuItem::chat: return QStringLiteral("QVMenuChatTableCellViewId");
    case MenuItem::phonebook: return QStringLiteral("QVMenuPhonebookTableCellViewId");
    case MenuItem::history: return QStringLiteral("QVMenuHistoryTableCellViewId");
    case MenuItem::voicemail: return QStringLiteral("QVMenuVoicemailTableCellViewId");
    }
    return QString();
}

// Starts from all six raw values in order and removes chat and conference unless the profile
// allows each. With a null profile only the other four rows remain.
QList<SideMenuState::MenuItem> SideMenuState::rowsFor(const QVXUserProfile *profile)
{
    QList<MenuItem> rows;
    for (int raw = 0; raw <= 5; ++raw)
        rows.append(MenuItem(raw));
    // Without an account nothing is allowed beyond what every account has.
    if (!profile || !profile->allowChat())
        rows.removeAll(MenuItem::chat);
    if (!profile || !profile->allowConference())
        rows.removeAll(MenuItem::conference);
    return rows;
}

QString SideMenuState::mediumDateFormat(const QLocale &locale) { return tarnel::mediumDateFormat(locale); }

QString SideMenuState::shortTimeFormat(const QLocale &locale) { return tarnel::shortTimeFormat(locale); }

std::optional<qint64> SideMenuState::parseMessageSummary(const QString &body)
{
    return RegistrationModel::parseMessageSummary(body);
}

// One key per account, e.g. server "pbx" and extension "201" give the base key followed by
// ".pbx.201", so two accounts never share a stored count.
QString SideMenuState::voicemailCountKey(const QString &server, const QString &extension)
{
    return kVoicemailCountKey + QLatin1Char('.') + server + QLatin1Char('.') + extension;
}

QString SideMenuState::RegistrationStatus::text() const
{
    QString line = mainScreenText(textKey);
    if (backup)
        line += QStringLiteral(" (backup)");
    return line;
}

// The checks run in order: no state reads as failed, then no configured host reads as no account
// or no network depending on reachability, then the state decides. The backup flag is set only for
// Ok, and only when a non-empty backup server equals the configured host, so an empty backup never
// matches.
SideMenuState::RegistrationStatus SideMenuState::registrationStatus(std::optional<RegistrationModel::State> state,
                                                                    std::optional<QString> configHost,
                                                                    bool networkReachable, const QString &backupServer)
{
    using State = RegistrationModel::State;
    const QString error = QStringLiteral("status_error");
    if (!state)
        return {error, QStringLiteral("com.corvanta.registration.state.failed")};
    if (!configHost) {
        return {error,
                networkReachable ? QStringLiteral("com.corvanta.registration.state.no-account")
                                 : QStringLiteral("com.corvanta.registration.state.no-network")};
    }
    switch (*state) {
    case State::Progress:
        return {QStringLiteral("status_connecting"), QStringLiteral("com.corvanta.registration.state.connecting")};
    case State::Ok:
        return {QStringLiteral("status_connected"), QStringLiteral("com.corvanta.registration.state.connected"),
                !backupServer.isEmpty() && backupServer == *configHost};
    case State::Failed: return {error, QStringLiteral("com.corvanta.registration.state.failed")};
    case State::None:
    case State::Cleared: return {error, QStringLiteral("com.corvanta.registration.state.cleared")};
    }
    return {error, QStringLiteral("com.corvanta.registration.state.cleared")};
}

SideMenuState::SideMenuState(QObject *parent) : QObject(parent) {}

// Pending unread-chat callbacks hold only a weak_ptr to m_alive and return early once it has
// expired, so an answer arriving after destruction touches nothing.
SideMenuState::~SideMenuState() { *m_alive = false; }

void SideMenuState::setNotifications(DesktopNotifications *notifications) { m_notifications = notifications; }

void SideMenuState::setLauncherBadge(LauncherBadge *badge)
{
    m_launcherBadge = badge;
    // Published at once so a new launcher badge shows the current total rather than waiting for
    // the next change.
    publishDock();
}

// Rows and the stored voicemail count are reloaded for the new account. The chat and history
// counts keep their values until the next refresh.
void SideMenuState::setUserProfile(std::shared_ptr<QVXUserProfile> profile)
{
    m_profile = std::move(profile);
    m_rows = rowsFor(m_profile.get());
    m_voicemail = storedVoicemailCount();
    emit rowsChanged();
    emit badgeChanged(MenuItem::voicemail, m_voicemail);
}

qint64 SideMenuState::storedVoicemailCount() const
{
    if (!m_profile)
        return 0;
    return SecureSuite().integer(voicemailCountKey(m_profile->server(), m_profile->extension()));
}

qint64 SideMenuState::badge(MenuItem item) const
{
    switch (item) {
    case MenuItem::chat: return m_unreadChats;
    case MenuItem::history: return m_missedCalls;
    case MenuItem::voicemail: return m_voicemail;
    default: return 0;
    }
}

// Any item other than chat and history writes the voicemail slot. Negative counts clamp to 0 (-3
// shows 0), and the signal carries the clamped value.
void SideMenuState::setBadge(MenuItem item, qint64 count)
{
    qint64 *slot = item == MenuItem::chat ? &m_unreadChats : item == MenuItem::history ? &m_missedCalls : &m_voicemail;
    *slot = std::max<qint64>(0, count);
    emit badgeChanged(item, *slot);
}

// With a chat row and a source, the unread count is asked asynchronously and the answer also
// rereads the missed calls before publishing. Otherwise refreshDockBadge runs, which zeroes the
// unread term.
void SideMenuState::refreshChatBadge()
{
    if (m_rows.contains(MenuItem::chat) && m_sources.unreadChats) {
        std::weak_ptr<bool> alive = m_alive;
        m_sources.unreadChats([this, alive](qint64 count) {
            if (alive.expired())
                return;
            setBadge(MenuItem::chat, count);
            // Assigned directly rather than through setBadge, so only the dock total changes here
            // and no history badgeChanged is emitted.
            m_missedCalls = m_sources.missedCalls ? m_sources.missedCalls() : 0;
            publishDock();
        });
        return;
    }
    refreshDockBadge();
}

void SideMenuState::updateHistoryBadge(qint64 count)
{
    setBadge(MenuItem::history, count);
    publishDock();
}

void SideMenuState::updateVoicemailBadge(qint64 count)
{
    setBadge(MenuItem::voicemail, count);
    publishDock();
}

void SideMenuState::refreshDockBadge()
{
    m_missedCalls = m_sources.missedCalls ? m_sources.missedCalls() : 0;
    // Without chat the unread term is 0, not the count of a previous session.
    if (!m_rows.contains(MenuItem::chat) || !m_sources.unreadChats) {
        m_unreadChats = 0;
        publishDock();
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    m_sources.unreadChats([this, alive](qint64 count) {
        if (alive.expired())
            return;
        m_unreadChats = std::max<qint64>(0, count);
        publishDock();
    });
}

// The total is taken after every member update, so the signal and the launcher badge always show
// the same number.
void SideMenuState::publishDock()
{
    emit dockBadgeChanged(dockTotal());
    if (m_launcherBadge)
        m_launcherBadge->setCount(dockTotal());
}

void SideMenuState::callLogDidUpdate() { updateHistoryBadge(m_sources.missedCalls ? m_sources.missedCalls() : 0); }

void SideMenuState::historyWasOpened()
{
    // The engine's count is reset before the badge, so a later callLogDidUpdate rereading
    // missedCalls does not bring the old count back.
    if (m_sources.resetMissedCalls)
        m_sources.resetMissedCalls();
    updateHistoryBadge(0);
}

void SideMenuState::messageSummaryReceived(const QString &body)
{
    if (const std::optional<qint64> count = parseMessageSummary(body))
        voicemailCountReported(*count);
}

// Reports without a profile are dropped. A notification is sent only when the count exceeds the
// stored one: stored 2, reported 3 notifies, while reported 1 does not. Either way the stored
// value and the badge take the report.
void SideMenuState::voicemailCountReported(qint64 count)
{
    if (!m_profile)
        return;
    if (storedVoicemailCount() < count && m_notifications) {
        DesktopNotification note;
        note.identifier = QUuid::createUuid().toString(QUuid::WithoutBraces);
        note.title = kNewVoicemailTitle;
        note.subtitle = QStringLiteral("Currently you have %1 voicemail(s)").arg(count);
        m_notifications->add(note, [](bool ok) {
            if (!ok)
                kSideMenuStateLog.info("Fail to deliver user notification for receiving voicemail");
        });
    }
    SecureSuite().setInteger(voicemailCountKey(m_profile->server(), m_profile->extension()), count);
    updateVoicemailBadge(count);
}

// Changes for another account, or negative counts, are ignored. Only decreases are stored: stored
// 4 and a local 2 store 2, so a later server report of 3 notifies again. The badge is updated only
// when the count differs.
void SideMenuState::voicemailCountChangedLocally(const QString &server, const QString &extension, qint64 count)
{
    if (!m_profile || server != m_profile->server() || extension != m_profile->extension() || count < 0)
        return;
    if (count < storedVoicemailCount())
        SecureSuite().setInteger(voicemailCountKey(server, extension), count);
    if (count != m_voicemail)
        updateVoicemailBadge(count);
}

// Setting the same model again does nothing. The old model's connections to this object are all
// cut before the new one is connected, so signals are not doubled.
void SideMenuState::setRegistrationModel(RegistrationModel *model)
{
    if (m_registrationModel == model)
        return;
    if (m_registrationModel)
        m_registrationModel->disconnect(this);
    m_registrationModel = model;
    if (!model)
        return;
    connect(model, &RegistrationModel::registrationChanged, this, &SideMenuState::registrationDidChange);
    connect(model, &RegistrationModel::voicemailCountChanged, this, &SideMenuState::voicemailCountReported);
}

void SideMenuState::registrationDidChange()
{
    if (!m_registrationModel)
        return;
    // Without a reachability source the network counts as reachable, so a missing host reads as no
    // account rather than no network.
    const bool reachable = m_sources.networkReachable ? m_sources.networkReachable() : true;
    setRegistrationStatus(registrationStatus(m_registrationModel->state(), m_registrationModel->serverHost(), reachable,
                                             m_profile ? m_profile->backupServer() : QString()));
}

void SideMenuState::setRegistrationStatus(const RegistrationStatus &status)
{
    m_registration = status;
    emit registrationChanged();
}

void SideMenuState::numberingDataDidUpdate()
{
    // Without a source the number becomes empty.
    m_forwardToNumber = m_sources.forwardToNumber ? m_sources.forwardToNumber() : QString();
    emit forwardingChanged();
}

// Each call creates new event objects parented to this state and connects them again, so it is
// meant to run once.
void SideMenuState::observeAnnouncements()
{
    connect(new CallingEvents(this), &CallingEvents::callLogDidUpdate, this, &SideMenuState::callLogDidUpdate);
    ScreenEvents &screens = ScreenEvents::shared();
    connect(&screens, &ScreenEvents::voicemailUnreadCountDidChange, this, &SideMenuState::voicemailCountChangedLocally);
    auto *chatEvents = new chat::ChatEvents(this);
    connect(chatEvents, &chat::ChatEvents::messageDidReceive, this, &SideMenuState::refreshChatBadge);
    connect(&screens, &ScreenEvents::chatDataDidUpdate, this, &SideMenuState::refreshChatBadge);
    // History stored by the synchronisation after sign-in, and read statuses from other devices, change the
    // unread count without a live message; the count follows them whichever screens are open. A catch-up
    // stores hundreds of batches: they are counted together, a few times a second at most, each count a
    // query over the whole store. The read-status change may be announced from a store thread: the count is
    // asked from the main thread.
    m_recount.setSingleShot(true);
    m_recount.setInterval(kStoredChangeRecountMs);
    connect(&m_recount, &QTimer::timeout, this, &SideMenuState::refreshChatBadge);
    // The timer is started only while it is idle. The first batch starts it, and later batches
    // within kStoredChangeRecountMs share that single recount instead of each querying the store.
    const auto recountLater = [this] {
        runInThreadOf(this, [this] {
            if (!m_recount.isActive())
                m_recount.start();
        });
    };
    connect(chatEvents, &chat::ChatEvents::messageBatchParsed, this, recountLater);
    connect(new chatstore::StoreEvents(this), &chatstore::StoreEvents::readStatusDidUpdate, this, recountLater);
    connect(new PbxEvents(this), &PbxEvents::todaysScheduleDidUpdate, this, &SideMenuState::numberingDataDidUpdate);
}

} // namespace tarnel
