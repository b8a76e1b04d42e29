/*
 * Keeps the table of meet-me rooms fed from two sources: the room list that a REST request
 * fetches, and the panel websocket's live state and events. A websocket authentication or a
 * "reload" message sends a getMeetme command tagged with a fresh UUID. The reply bearing that UUID
 * replaces every room's callers, while later Meetme events update one known room. Fetched lists
 * carry a ticket from m_roomLists, and locks the panel reported are preferred over a list's own.
 * Rooms the PBX stops listing but that still hold callers wait in m_unlistedRooms until they
 * empty.
 */
#include "pbx/MMConferenceManager.h"

#include "account/QVXNetworkTokenRequest.h"
#include "account/QVXWebSocketManager.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "pbx/NumberingPlanJson.h"
#include "pbx/QVXGetConferenceRoomRequest.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSet>
#include <QTimeZone>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace tarnel {

namespace {

const Logger kMMConferenceManagerLog("MMConferenceManager");

QString meetMeText(const QJsonObject &object, const char *key)
{
    return pbx::jsonText(object.value(QLatin1String(key)));
}

// True only for a JSON string exactly equal to text; a number, a boolean, a missing member or
// different letter case all answer false.
bool isText(const QJsonObject &object, const char *key, const char *text)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() && value.toString() == QLatin1String(text);
}

// Gives the join time in UTC from seconds since 1970, kept to the millisecond: 1700000000.25 gives
// 1700000000250 ms. A value pbx::jsonSeconds cannot read, or one that is not finite, leaves the
// time invalid.
QDateTime joinTimeFrom(const QJsonValue &value)
{
    const std::optional<double> seconds = pbx::jsonSeconds(value);
    if (!seconds || !std::isfinite(*seconds))
        return {};
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(*seconds * 1000.0)), QTimeZone::utc());
}

// Listen and talk give 0, listen only 1, talk only 2; neither leaves the default.
void setJoinOption(MMParticipant &participant, bool listen, bool talk)
{
    // With neither flag set, the participant keeps its default option of 0, which is also
    // listen-and-talk.
    if (listen && talk)
        participant.setJoinOption(MMParticipant::JoinOptionListenAndTalk);
    else if (listen)
        participant.setJoinOption(MMParticipant::JoinOptionListenOnly);
    else if (talk)
        participant.setJoinOption(MMParticipant::JoinOptionTalkOnly);
}

// A participant of a full reply (lower-case members).
std::shared_ptr<MMParticipant> participantFromReply(const QJsonObject &entry)
{
    auto participant = std::make_shared<MMParticipant>();
    participant->setIdentifier(meetMeText(entry, "usernum"));
    participant->setCallerIdName(meetMeText(entry, "calleridname"));
    participant->setCallerIdNumber(meetMeText(entry, "calleridnum"));
    participant->setJoinTime(joinTimeFrom(entry.value(QLatin1String("jointime"))));
    // Muted unless the reply says exactly "No", so a missing or malformed muted member counts as
    // muted.
    participant->setMuted(!isText(entry, "muted", "No"));
    setJoinOption(*participant, isText(entry, "listen", "Yes"), isText(entry, "talk", "Yes"));
    // Administrator only on an exact "Yes"; anything else is a plain user.
    participant->setJoinRole(isText(entry, "isadmin", "Yes") ? MMParticipant::JoinRoleAdministrator
                                                             : MMParticipant::JoinRoleUser);
    return participant;
}

// A room whose participants are absent counts as empty, just like one with an empty list.
bool hasCallers(const MMConference &room) { return room.participants() && !room.participants()->isEmpty(); }

} // namespace

const QString MMConferenceListDidUpdateNotification =
    QStringLiteral("com.corvanta.notification.conference.list.did.update");
const QString MMConferenceDidUpdateNotification = QStringLiteral("com.corvanta.notification.conference.did.update");

MMConferenceManager::MMConferenceManager(QVXWebSocketManager *webSocketManager, QVXPhonebookManager *phonebookManager,
                                         std::shared_ptr<const QVXUserProfile> currentUserProfile, QObject *parent)
    : QObject(parent), m_webSocketManager(webSocketManager), m_phonebookManager(phonebookManager),
      m_profile(std::move(currentUserProfile))
{
    NotificationCenter &center = NotificationCenter::defaultCenter();
    // Only messages carried as text are handled; any other payload is ignored.
    center.addObserver(QVXWebSocketDidReceiveMessageNotification, this, [this](const Notification &n) {
        if (n.object.canConvert<QString>())
            webSocketDidReceiveMessage(n.object.toString());
    });
    // Each authentication of the websocket asks the panel for its whole live state again.
    center.addObserver(QVXWebSocketDidAuthenticateNotification, this,
                       [this](const Notification &) { updateJoinedConferenceList(); });
}

// Removes this manager's observers so that neither lambda, both of which capture this, runs after
// destruction.
MMConferenceManager::~MMConferenceManager() { NotificationCenter::defaultCenter().removeObserver(this); }

QVXWebSocketManager *MMConferenceManager::webSocketManager() const { return m_webSocketManager; }

void MMConferenceManager::fetchConferenceList()
{
    // Without a profile the request gets an empty token; when create answers null, nothing is sent
    // and no ticket is taken.
    auto request =
        QVXNetworkTokenRequest::create<QVXGetConferenceRoomRequest>(m_profile ? m_profile->networkToken() : QString());
    if (!request)
        return;
    // A failed list is not retried; qvxRequestDidFail only forgets its ticket.
    request->setNumberOfAttemptsLeft(1);
    // Stores the ticket that ask() hands out under this request, so the reply is judged by when it
    // was asked, not when it lands.
    m_listsOnTheirWay.insert(request.get(), m_roomLists.ask());
    request->setDelegate(this);
    request->start();
}

void MMConferenceManager::lockReported(const MMConference &room)
{
    // Records the lock under the room's number, so that mergeRoomList prefers it over the lock a
    // fetched list carries.
    m_roomLists.changedHere(room.number()).locked = room.locked();
}

void MMConferenceManager::updateJoinedConferenceList()
{
    // The UUID is renewed even when no websocket manager was given and nothing is sent.
    const QString message = getMeetMeJSON();
    if (m_webSocketManager)
        m_webSocketManager->send(message);
}

QString MMConferenceManager::getMeetMeJSON()
{
    // A fresh upper-case UUID for each request; a reply to an earlier request no longer matches
    // and is not taken as the full state.
    m_getMeetMeUUID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QJsonObject request{{QStringLiteral("cmd"), QStringLiteral("getMeetme")},
                              {QStringLiteral("uuid"), m_getMeetMeUUID}};
    return QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
}

void MMConferenceManager::webSocketDidReceiveMessage(const QString &text)
{
    // Empty text, unparsable JSON and non-object documents are dropped without a log.
    if (text.isEmpty())
        return;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        return;
    const QJsonObject message = document.object();
    // A reload notice carries no state itself; it triggers a fresh full request.
    if (isText(message, "reload", "Meetme")) {
        updateJoinedConferenceList();
        return;
    }
    const QJsonValue uuid = message.value(QLatin1String("uuid"));
    // The full reply is recognised by its UUID alone, ahead of the event test. Before the first
    // request the stored UUID is empty and nothing matches.
    if (!m_getMeetMeUUID.isEmpty() && uuid.isString() && uuid.toString() == m_getMeetMeUUID) {
        qvx_updateConferenceListWithResponse(message);
        return;
    }
    // Events for a room not yet in the table are dropped; rooms only enter it from a full reply or
    // a fetched list.
    if (isText(message, "e", "Meetme")) {
        const auto room = m_internalConferences.constFind(meetMeText(message, "Meetme"));
        if (room != m_internalConferences.constEnd())
            qvx_updateConference(*room, message);
    }
}

void MMConferenceManager::qvx_updateConferenceListWithResponse(const QJsonObject &response)
{
    // The state lies under data.m, with one member per room number. A missing data or m reads as
    // undefined and is refused below.
    const QJsonValue rooms = response.value(QLatin1String("data")).toObject().value(QLatin1String("m"));
    if (!rooms.isObject()) {
        kMMConferenceManagerLog.info("{}: received invalid data type. Stop processing.",
                                     "-[MMConferenceManager qvx_updateConferenceListWithResponse:]");
        return;
    }
    const QJsonObject roomObjects = rooms.toObject();
    QSet<QString> seen;
    for (auto it = roomObjects.begin(); it != roomObjects.end(); ++it) {
        // A conforming server sends every room as an object; anything else is not a room state.
        if (!it.value().isObject())
            continue;
        // operator[] inserts a null pointer for a new number, which is filled at once, so a room
        // first seen here enters the table.
        std::shared_ptr<MMConference> &room = m_internalConferences[it.key()];
        if (!room) {
            room = std::make_shared<MMConference>();
            room->setNumber(it.key());
        }
        seen.insert(it.key());
        QList<std::shared_ptr<MMParticipant>> participants;
        const QJsonObject roomObject = it.value().toObject();
        for (auto entry = roomObject.begin(); entry != roomObject.end(); ++entry) {
            // The member "_" holds the room's own flags rather than a caller; only its lock is
            // read, and "on" means locked.
            if (entry.key() == QLatin1String("_")) {
                room->setLocked(isText(entry.value().toObject(), "lock", "on"));
                lockReported(*room);
                continue;
            }
            // Every other object member is one caller; members that are not objects are skipped.
            if (entry.value().isObject())
                participants.append(participantFromReply(entry.value().toObject()));
        }
        // A stable sort by identifier text keeps the callers in the same order across replies, and
        // entries with equal or null identifiers keep their reply order. Being a text comparison,
        // it puts "10" before "9".
        std::stable_sort(participants.begin(), participants.end(),
                         [](const auto &a, const auto &b) { return a->identifier() < b->identifier(); });
        room->setParticipants(std::move(participants));
    }
    // Every known room missing from this reply gets an empty list rather than an absent one, and
    // so counts as having no callers.
    for (auto it = m_internalConferences.begin(); it != m_internalConferences.end(); ++it) {
        if (!seen.contains(it.key()))
            it.value()->setParticipants(QList<std::shared_ptr<MMParticipant>>());
    }
    // Unlisted rooms that are now empty leave the table before the list notification goes out.
    dropUnlistedRoomsWithoutCallers();
    NotificationCenter::defaultCenter().post(MMConferenceListDidUpdateNotification);
}

void MMConferenceManager::qvx_updateConference(const std::shared_ptr<MMConference> &conference,
                                               const QJsonObject &response)
{
    // Event members are mixed case (Event, Usernum, CallerIDname), unlike the lower-case members
    // of the full reply.
    const QString event = meetMeText(response, "Event");
    // The event names the room and its kind only: callers' names and numbers stay out of the log.
    kMMConferenceManagerLog.info("Meet-me event {} in room {}", event.toStdString(),
                                 conference->number().toStdString());

    // A participant is built for every event, but only a join adds it; leave and mute use nothing
    // of it but its identifier.
    auto participant = std::make_shared<MMParticipant>();
    participant->setCallerIdName(meetMeText(response, "CallerIDname"));
    participant->setCallerIdNumber(meetMeText(response, "CallerIDnum"));
    participant->setIdentifier(meetMeText(response, "Usernum"));
    participant->setJoinTime(joinTimeFrom(response.value(QLatin1String("JoinTime"))));

    // Works on a copy of the list. An absent list starts empty, so after any event the room's
    // participants are present.
    QList<std::shared_ptr<MMParticipant>> participants =
        conference->participants().value_or(QList<std::shared_ptr<MMParticipant>>());
    if (event == QLatin1String("MeetmeJoin")) {
        setJoinOption(*participant, isText(response, "Listen", "Yes"), isText(response, "Talk", "Yes"));
        participant->setJoinRole(isText(response, "Admin", "Yes") ? MMParticipant::JoinRoleAdministrator
                                                                  : MMParticipant::JoinRoleUser);
        participant->setMuted(!isText(response, "Mute", "No"));
        // A join appends without looking for an existing entry, so a repeated join lists the
        // caller twice, and a leave with that identifier then removes both.
        participants.append(participant);
    } else if (event == QLatin1String("MeetmeLeave")) {
        // As with a mute: a leave that names nobody takes nobody away, however many callers lack a number.
        if (!participant->identifier().isEmpty())
            participants.removeIf([&](const auto &listed) { return listed->isEqualToParticipant(*participant); });
    } else if (event == QLatin1String("MeetmeMute")) {
        // Status "on" mutes; any other value, a missing one included, unmutes.
        const bool muted = isText(response, "Status", "on");
        // An event that names nobody mutes nobody: callers the bridge gave no number must not all follow it.
        for (const auto &listed : std::as_const(participants)) {
            // The change lands on the shared participant objects themselves, so every holder of
            // them sees it.
            if (!participant->identifier().isEmpty() && listed->identifier() == participant->identifier())
                listed->setMuted(muted);
        }
    } else if (event == QLatin1String("MeetmeLock")) {
        conference->setLocked(isText(response, "Status", "on"));
        lockReported(*conference);
    } else if (event == QLatin1String("MeetmeEnd")) {
        // An end unlocks the room and records that lock as well; the caller list is left as it is.
        conference->setLocked(false);
        lockReported(*conference);
    }
    conference->setParticipants(std::move(participants));
    // Posted for every event, even one of an unknown kind that changed nothing.
    NotificationCenter::defaultCenter().post(MMConferenceDidUpdateNotification, QVariant::fromValue(conference));
    // Applies only to a room waiting as unlisted that is still the table's instance for its
    // number. The list notification goes out only when some unlisted room was actually dropped.
    if (m_unlistedRooms.contains(conference->number())
        && m_internalConferences.value(conference->number()) == conference && dropUnlistedRoomsWithoutCallers())
        NotificationCenter::defaultCenter().post(MMConferenceListDidUpdateNotification);
}

void MMConferenceManager::qvxRequestDidSuccess(QVXNetworkRequest *request)
{
    // Only room-list requests are handled; any other request reaching this delegate is ignored.
    auto *rooms = dynamic_cast<QVXGetConferenceRoomRequest *>(request);
    if (!rooms)
        return;
    // A list handed in that was not asked here (a replayed reply) counts as asked now.
    const auto sent = m_listsOnTheirWay.constFind(request);
    const quint64 asked = sent != m_listsOnTheirWay.cend() ? *sent : m_roomLists.ask();
    m_listsOnTheirWay.remove(request);
    mergeRoomList(rooms->fetchedConferences(), asked);
}

// A failed fetch only forgets its ticket; nothing is merged.
void MMConferenceManager::qvxRequestDidFail(QVXNetworkRequest *request) { m_listsOnTheirWay.remove(request); }

void MMConferenceManager::mergeRoomList(const QMap<QString, std::shared_ptr<MMConference>> &fetched, quint64 asked)
{
    // A ticket that take refuses means this list is not merged at all.
    if (!m_roomLists.take(asked))
        return; // a list asked after this one has been merged
    // A room the PBX no longer lists is gone, but callers still in it are real until the panel lets them go:
    // such a room waits in m_unlistedRooms and leaves once the panel reports it without callers.
    bool changed = false;
    // Known rooms that are listed stay and lose any unlisted mark; unlisted rooms with callers
    // stay and are marked; unlisted empty rooms are erased. For example, with known rooms 100 (two
    // callers) and 200 (none) and only 300 fetched, 100 stays as unlisted, 200 goes and 300 is
    // added below.
    for (auto it = m_internalConferences.begin(); it != m_internalConferences.end();) {
        if (fetched.contains(it.key())) {
            m_unlistedRooms.remove(it.key());
            ++it;
        } else if (hasCallers(*it.value())) {
            m_unlistedRooms.insert(it.key());
            ++it;
        } else {
            m_unlistedRooms.remove(it.key());
            // erase answers the next iterator, which keeps the walk valid while removing.
            it = m_internalConferences.erase(it);
            changed = true;
        }
    }
    for (auto it = fetched.begin(); it != fetched.end(); ++it) {
        // A new number takes the fetched instance itself, along with its participant limit; a lock
        // the panel reported replaces the list's own.
        std::shared_ptr<MMConference> &room = m_internalConferences[it.key()];
        if (!room) {
            room = it.value();
            if (const LockChange *reported = m_roomLists.change(it.key()))
                room->setLocked(reported->locked);
            changed = true;
            continue;
        }
        // A lock the panel reported since the list was asked is newer than the list's.
        const LockChange *reported = m_roomLists.change(it.key());
        const bool locked = reported ? reported->locked : it.value()->locked();
        // For a known room only the lock and the participant limit come from the list, and its
        // participants stay as the panel reported them. A difference in either counts as a change.
        changed = changed || room->locked() != locked || room->participantLimit() != it.value()->participantLimit();
        room->setLocked(locked);
        room->setParticipantLimit(it.value()->participantLimit());
    }
    // The screens redraw their room list only on this notification. The list often lands after the live state
    // (whose reply is announced), so rooms it adds, drops or relocks must be told here, or a tab opened right
    // after sign-in stays empty until the next panel event.
    if (changed)
        NotificationCenter::defaultCenter().post(MMConferenceListDidUpdateNotification);
}

bool MMConferenceManager::dropUnlistedRoomsWithoutCallers()
{
    bool dropped = false;
    // Drops each unlisted number whose room has no callers or is gone from the table, and answers
    // whether any was dropped.
    for (auto it = m_unlistedRooms.begin(); it != m_unlistedRooms.end();) {
        const std::shared_ptr<MMConference> room = m_internalConferences.value(*it);
        if (room && hasCallers(*room)) {
            ++it;
            continue;
        }
        m_internalConferences.remove(*it);
        it = m_unlistedRooms.erase(it);
        dropped = true;
    }
    return dropped;
}

} // namespace tarnel
