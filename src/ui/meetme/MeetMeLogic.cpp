/*
 * Builds the meet-me tab's texts and the control logic for one conference room. The free functions
 * in meetme turn rooms, participants and times into display strings, and RoomPermissions gates
 * every action on the account's conference permission. ConferenceControl looks the room up in the
 * conference manager on every call. On each PBX update it diffs the participant list against the
 * rows it last reported and announces the difference through paired about-to and done signals. It
 * sends each action as a single-attempt network request through its request runner, while
 * RoomPinCheck validates the PIN form and InviteForm holds the invite form's state until it yields
 * an Invitation.
 */
#include "ui/meetme/MeetMeLogic.h"

#include "account/QVXNetworkTokenRequest.h"
#include "account/QVXUserProfile.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/net/QVXNetworkError.h"
#include "pbx/MMConferenceManager.h"
#include "pbx/PbxEvents.h"
#include "pbx/QVXConferencePasswordChangeRequest.h"
#include "pbx/QVXGetRecipientGroupListRequest.h"
#include "pbx/QVXInviteParticipantRequest.h"
#include "pbx/QVXKickParticipantRequest.h"
#include "pbx/QVXLockUnlockRoomRequest.h"
#include "pbx/QVXMuteUnmuteRequest.h"
#include "ui/common/DateTimeText.h"
#include "ui/common/PbxText.h"

#include <QTimeZone>
#include <QLocale>

#include <algorithm>

namespace tarnel {
namespace {

const Logger kMeetMeLogicLog("MeetMe");

} // namespace

namespace meetme {

QStringList sortedRoomNumbers(const QList<QString> &numbers)
{
    QStringList sorted(numbers.begin(), numbers.end());
    // QString::compare orders by character codes and is case-sensitive, so "1000" sorts before
    // "200".
    std::sort(sorted.begin(), sorted.end(), [](const QString &a, const QString &b) { return a.compare(b) < 0; });
    return sorted;
}

QString roomTitle(const MMConference &room)
{
    QString title = room.number() + QLatin1Char(' ');
    if (room.locked())
        title += QString::fromUtf8("\xF0\x9F\x94\x92"); // U+1F512 lock
    return title;
}

QString participantInfo(const MMConference &room)
{
    // A room with no participant list counts as zero participants.
    const qsizetype count = room.participants() ? room.participants()->size() : 0;
    QString text = pbxText(QStringLiteral("com.corvanta.meetme.numberOfParticipants")) + QStringLiteral(": ")
        + localizedNumber(count) + QStringLiteral(" \u2022 ");
    // A limit of 0 selects the unlimited text; any other value fills the maximum text's
    // placeholder.
    if (room.participantLimit() != 0)
        text += pbxText(QStringLiteral("com.corvanta.meetme.maximum.participants"))
                    .arg(localizedNumber(room.participantLimit()));
    else
        text += pbxText(QStringLiteral("com.corvanta.meetme.unlimited"));
    return text;
}

QString placeholderText(int roomCount)
{
    // Any count of zero or below gives the no-room text.
    return roomCount > 0 ? pbxText(QStringLiteral("com.corvanta.tarnel.meetme.placeholder.select"))
                         : pbxText(QStringLiteral("com.corvanta.tarnel.meetme.placeholder.noRoom"));
}

QString participantLine(const MMParticipant &participant)
{
    QString line =
        participant.callerIdName() + QStringLiteral(" <") + participant.callerIdNumber() + QStringLiteral("> ");
    // Only the administrator join role adds the suffix.
    if (participant.joinRole() == MMParticipant::JoinRoleAdministrator)
        line += QLatin1Char('(') + pbxText(QStringLiteral("com.corvanta.meetme.participant.admin")) + QLatin1Char(')');
    return line;
}

QString joinTimeText(const QDateTime &joinTime, const QDateTime &now)
{
    // An invalid join time gives a null string, so the row shows no time.
    if (!joinTime.isValid())
        return QString();
    // Converting into now's zone first makes the day comparisons below use now's calendar: a join
    // at 23:30 UTC, seen from a UTC+2 zone on the next day, is local 01:30 and reads as today.
    const QDateTime local = joinTime.toTimeZone(now.timeZone());
    const QDate day = local.date();
    const QLocale locale;
    // The same clock pattern is reused in the dated form, so every branch shows the same clock.
    const QString clock = fixedPatternTimeFormat(locale);
    const QString time = locale.toString(local.time(), clock);
    if (day == now.date())
        return pbxText(QStringLiteral("com.corvanta.tarnel.date.today")) + QLatin1Char(' ') + time;
    if (day == now.date().addDays(-1))
        return pbxText(QStringLiteral("com.corvanta.tarnel.date.yesterday")) + QLatin1Char(' ') + time;
    // Anything before yesterday, and any day after today, gets the full date.
    return locale.toString(local, QStringLiteral("dd-MMM-yyyy ") + clock);
}

} // namespace meetme

RoomPermissions RoomPermissions::of(const QVXUserProfile *profile, const MMConference *)
{
    RoomPermissions p;
    // A null profile, or one without the conference permission, leaves all three flags false;
    // otherwise all three are true.
    if (!profile || !profile->allowConference())
        return p;
    p.join = true;
    p.invite = true;
    p.moderate = true;
    return p;
}

ConferenceControl::ConferenceControl(MMConferenceManager *manager, const QString &roomNumber, QObject *parent)
    : QObject(parent), m_manager(manager), m_roomNumber(roomNumber)
{
    // Seeding the rows from the current list lets the first refresh diff against what a view built
    // now would show.
    m_shown = participants();
    // The events object is a child of this control, so its connections end with it; a list update
    // and any single-room update, for whichever room, both trigger refresh.
    auto *events = new PbxEvents(this);
    connect(events, &PbxEvents::conferenceListDidUpdate, this, &ConferenceControl::refresh);
    connect(events, &PbxEvents::conferenceDidUpdate, this, &ConferenceControl::refresh);
}

ConferenceControl::~ConferenceControl() = default;

std::shared_ptr<MMConference> ConferenceControl::room() const
{
    // The room is looked up by number on every call, so a room that left the manager's table, or a
    // manager that is gone (the QPointer turns null), yields null.
    return m_manager ? m_manager->conferences().value(m_roomNumber) : nullptr;
}

QList<std::shared_ptr<MMParticipant>> ConferenceControl::participants() const
{
    const auto shown = room();
    // Returns a copy of the room's list; no room or no list gives an empty one.
    return shown && shown->participants() ? *shown->participants() : QList<std::shared_ptr<MMParticipant>>();
}

RoomPermissions ConferenceControl::permissions() const
{
    const auto shown = room();
    // Without a manager the permissions come from a null profile, which grants nothing.
    return RoomPermissions::of(m_manager ? m_manager->currentUserProfile().get() : nullptr, shown.get());
}

QString ConferenceControl::title() const
{
    return pbxText(QStringLiteral("com.corvanta.tarnel.conference.participants.title")) + QStringLiteral(" - ")
        + m_roomNumber;
}

void ConferenceControl::refresh()
{
    // The manager changes its participant lists in place: a join appends, a leave removes, a mute changes
    // a row. The rows follow with exactly those signals; anything else (a full reply re-sorts) resets.
    const QList<std::shared_ptr<MMParticipant>> now = participants();
    QList<std::shared_ptr<MMParticipant>> kept = m_shown;
    // Rows are removed back to front so each announced index still matches m_shown; m_shown is
    // updated before participantsRemoved so a model counting rows then sees the shorter list.
    for (int i = int(kept.size()) - 1; i >= 0; --i) {
        if (now.contains(kept[i]))
            continue;
        emit participantsAboutToBeRemoved(i, i);
        kept.removeAt(i);
        m_shown = kept;
        emit participantsRemoved();
    }
    // After the removals the kept rows must be the start of the new list. For example, with shown
    // [A, B, C] and now [A, C, D], B goes as row 1 and kept [A, C] is a prefix, so row 2 (D) is
    // inserted; now [C, A] would reset instead.
    const bool prefix = now.size() >= kept.size() && std::equal(kept.begin(), kept.end(), now.begin());
    if (!prefix) {
        emit participantsAboutToReset();
        m_shown = now;
        emit participantsReset();
    } else if (now.size() > kept.size()) {
        // Only the tail past the kept rows is announced as new.
        emit participantsAboutToBeInserted(int(kept.size()), int(now.size()) - 1);
        m_shown = now;
        emit participantsInserted();
    }
    // Every remaining row is reported changed, because a mute or other field change is not tracked
    // per row.
    if (!m_shown.isEmpty())
        emit participantsChanged(0, int(m_shown.size()) - 1);
    emit roomChanged();
}

std::shared_ptr<MMParticipant> ConferenceControl::participantAt(int row) const
{
    // Out-of-range rows give null, which makes the row actions below refuse a stale or bad row.
    return row >= 0 && row < m_shown.size() ? m_shown.at(row) : nullptr;
}

QString ConferenceControl::token() const
{
    const auto profile = m_manager ? m_manager->currentUserProfile() : nullptr;
    // A null string when there is no manager or no signed-in profile.
    return profile ? profile->networkToken() : QString();
}

template<typename R>
bool ConferenceControl::send(const std::shared_ptr<R> &request, QVXRequestRunner::Completion<R> succeeded,
                             bool quietFailure)
{
    // A request that could not be built counts as not sent.
    if (!request)
        return false;
    // One attempt only: a failed action is reported, not repeated.
    request->setNumberOfAttemptsLeft(1);
    // Returns whether the runner started the request; on success the caller's completion, if any,
    // runs before the log line.
    return m_requests.start(
        request,
        [succeeded = std::move(succeeded)](R &answered) {
            if (succeeded)
                succeeded(answered);
            kMeetMeLogicLog.info("Request Success");
        },
        [this, quietFailure](R &) {
            kMeetMeLogicLog.info("Request Fail");
            if (!quietFailure)
                emit alert(pbxText(QStringLiteral("com.corvanta.error.server.1004")));
        });
}

bool ConferenceControl::actionMenuItem(const QString &identifier)
{
    if (!permissions().moderate)
        return false;
    const QString t = token();
    // The four mute items share one request: the mute flag comes from Mute versus Unmute, and the
    // role value is 1 for the All items and 0 for the NonAdmin items.
    if (identifier == kMuteAll || identifier == kMuteNonAdmin || identifier == kUnmuteAll
        || identifier == kUnmuteNonAdmin) {
        const bool mute = identifier == kMuteAll || identifier == kMuteNonAdmin;
        const qint64 role = identifier == kMuteAll || identifier == kUnmuteAll ? 1 : 0;
        return send(QVXNetworkTokenRequest::create<QVXMuteUnmuteRequest>(t, m_roomNumber, role, mute, QString()));
    }
    // The kick items use the same 1 and 0 role split.
    if (identifier == kKickAll || identifier == kKickNonAdmin)
        return send(QVXNetworkTokenRequest::create<QVXKickParticipantRequest>(
            t, m_roomNumber, qint64(identifier == kKickAll ? 1 : 0), QString()));
    // Any other identifier sends nothing.
    return false;
}

bool ConferenceControl::toggleMute(int row)
{
    const auto participant = participantAt(row);
    // Listen-only participants are never toggled; the request asks for the opposite of the row's
    // current muted state, with role 0 and the participant's identifier.
    if (!participant || !permissions().moderate || participant->joinOption() == MMParticipant::JoinOptionListenOnly)
        return false;
    return send(QVXNetworkTokenRequest::create<QVXMuteUnmuteRequest>(token(), m_roomNumber, qint64(0),
                                                                     !participant->muted(), participant->identifier()));
}

bool ConferenceControl::kick(int row)
{
    const auto participant = participantAt(row);
    if (!participant || !permissions().moderate)
        return false;
    // Kicks the one participant by identifier, with role 0.
    return send(QVXNetworkTokenRequest::create<QVXKickParticipantRequest>(token(), m_roomNumber, qint64(0),
                                                                          participant->identifier()));
}

bool ConferenceControl::setLocked(bool locked)
{
    if (!permissions().moderate)
        return false;
    return send(QVXNetworkTokenRequest::create<QVXLockUnlockRoomRequest>(token(), m_roomNumber, locked));
}

bool ConferenceControl::invite(const QString &number, const QString &recipientGroupId, bool joinAsAdmin,
                               bool muteOnJoin, int joinOption)
{
    if (!permissions().invite)
        return false;
    return send(QVXNetworkTokenRequest::create<QVXInviteParticipantRequest>(
        token(), recipientGroupId, number, m_roomNumber, muteOnJoin, qint64(joinAsAdmin ? 1 : 0), qint64(joinOption)));
}

bool ConferenceControl::changePin(const QString &adminPin, const QString &adminPinVerify, const QString &pin,
                                  const QString &pinVerify)
{
    // A second press while the first waits for its answer would send the PINs again.
    if (!permissions().moderate || m_changingPin)
        return false;
    // Built before the flag is set, so a request that cannot be built leaves the form idle.
    auto request = QVXNetworkTokenRequest::create<QVXConferencePasswordChangeRequest>(token(), m_roomNumber, pin,
                                                                                       pinVerify, adminPin,
                                                                                       adminPinVerify);
    if (!request)
        return false;
    request->setNumberOfAttemptsLeft(1);
    // The flag goes up before start so a second press during the request is refused; if starting
    // fails it drops again at once.
    setChangingPin(true);
    const bool started = m_requests.start(
        request,
        [this](QVXConferencePasswordChangeRequest &) {
            kMeetMeLogicLog.info("Request Success");
            // Both handlers clear the flag before alerting, so the form is usable again by the
            // time the message shows.
            setChangingPin(false);
            emit alert(pbxText(QStringLiteral("com.corvanta.tarnel.meetme.pin.changed")));
        },
        [this](QVXConferencePasswordChangeRequest &failed) {
            kMeetMeLogicLog.info("Request Fail");
            setChangingPin(false);
            // No answer is not a refusal: the server may have taken the PINs.
            const bool timedOut = failed.responseError().is(QVXNetworkRequestErrorDomain, QVXNetworkErrorTimedOut);
            // A time-out gets its own text; every other failure shows the generic server error.
            emit alert(pbxText(timedOut ? QStringLiteral("com.corvanta.tarnel.meetme.pin.timedOut")
                                        : QStringLiteral("com.corvanta.error.server.1004")));
        });
    if (!started)
        setChangingPin(false);
    return started;
}

void ConferenceControl::setChangingPin(bool changing)
{
    // Emits only on an actual change, so listeners see each start and each end once.
    if (m_changingPin == changing)
        return;
    m_changingPin = changing;
    emit changingPinChanged(changing);
}

void ConferenceControl::fetchRecipientGroups()
{
    // The recipient groups are fetched unasked: their failure only leaves the invite form without groups.
    send(
        QVXNetworkTokenRequest::create<QVXGetRecipientGroupListRequest>(token()),
        [this](QVXGetRecipientGroupListRequest &groups) {
            // Each answer replaces the whole list.
            m_groups = groups.fetchedRecipientGroups();
            emit recipientGroupsChanged();
        },
        true);
}

void ConferenceControl::join()
{
    // Joining only emits the room number; dialling is left to whoever listens.
    if (!permissions().join)
        return;
    emit joinRequested(m_roomNumber);
}

RoomPinCheck RoomPinCheck::of(const QString &adminPin, const QString &adminPinVerify, const QString &pin,
                              const QString &pinVerify)
{
    RoomPinCheck check;
    bool valid = true;
    // The checks fill their warnings independently, so every bad field shows at once; an empty
    // field gets the empty-field text rather than the digits text.
    auto checkPin = [&valid](const QString &value, QString *warning) {
        if (value.isEmpty()) {
            *warning = pbxText(QStringLiteral("com.corvanta.meetme.error.field.isEmpty"));
            valid = false;
        } else if (!isPin(value)) {
            *warning = pbxText(QStringLiteral("com.corvanta.meetme.error.digits.only"));
            valid = false;
        }
    };
    // Confirm fields are compared as text only, so a confirm that matches a bad PIN adds no
    // warning of its own.
    auto checkConfirm = [&valid](const QString &value, const QString &confirm, QString *warning) {
        if (value != confirm) {
            *warning = pbxText(QStringLiteral("com.corvanta.meetme.error.password.notMatch"));
            valid = false;
        }
    };
    checkPin(adminPin, &check.adminPinWarning);
    checkConfirm(adminPin, adminPinVerify, &check.adminConfirmWarning);
    checkPin(pin, &check.userPinWarning);
    checkConfirm(pin, pinVerify, &check.userConfirmWarning);
    if (adminPin == pinVerify) {
        check.formWarning = pbxText(QStringLiteral("com.corvanta.meetme.error.user.and.admin.must.be.different"));
        valid = false;
    }
    // True only when no check above cleared valid. For example, admin "12a4" with a matching
    // confirm and user "5678" with a matching confirm yields just the digits-only warning, and
    // submit is false.
    check.submit = valid;
    return check;
}

bool RoomPinCheck::isPin(const QString &text)
{
    // Comparing each QChar with '0' to '9' accepts ASCII digits only, so digits of other scripts
    // and any sign are refused.
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
        return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
}

void InviteForm::setMode(Mode mode)
{
    // Any mode change, even to the same mode, drops both the chosen group and the number.
    m_mode = mode;
    m_group.reset();
    m_number.clear();
}

void InviteForm::pickNumber(const QString &number)
{
    // The picker is offered in number mode only; one still open when the mode changed must not put a number
    // behind a group. Address-book numbers may carry the spaces they were typed with around them.
    const QString picked = number.trimmed();
    if (m_mode == NumberMode && !picked.isEmpty())
        m_number = picked;
}

std::optional<InviteForm::Invitation> InviteForm::invitation() const
{
    // Each mode invites only what it shows: a group mode without a group has nothing to send, and a field of
    // spaces is no number.
    const QString number = m_number.trimmed();
    if (m_mode == GroupMode ? !m_group : number.isEmpty())
        return std::nullopt;
    Invitation invitation;
    // For example, number mode with " 555 " gives number "555" and a null groupId; group mode
    // gives the group's id and a null number.
    invitation.number = m_mode == NumberMode ? number : QString();
    invitation.groupId = m_mode == GroupMode ? m_group->groupId() : QString();
    // The three options are copied in either mode.
    invitation.joinAsAdmin = joinAsAdmin;
    invitation.muteOnJoin = muteOnJoin;
    invitation.joinOption = joinOption;
    return invitation;
}

} // namespace tarnel
