#pragma once

#include "account/QVXUserProfile.h"
#include "foundation/net/ListReplies.h"
#include "foundation/net/QVXNetworkRequest.h"
#include "pbx/MMConference.h"

#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>

namespace tarnel {

class QVXPhonebookManager;
class QVXWebSocketManager;

// Posted synchronously on the main thread by the conference manager:
extern const QString MMConferenceListDidUpdateNotification; // after a full "getMeetme" reply or a REST list
                                                            // that changed the table; no object
extern const QString MMConferenceDidUpdateNotification;     // after an event; object: the room (shared_ptr)

// The signed-in user's meet-me rooms and who is in each right now. The REST room list gives the rooms with
// their lock state and limit; the panel websocket gives the live state ("getMeetme", asked again after every
// authentication of the connection and on the server's {"reload": "Meetme"}) and one event per join, leave,
// mute, lock and end. The screens hold room objects from the table and redraw on the two notifications.
//
// A REST list merges into the table by room number: a room already known keeps its object and its live
// participants and only takes the list's lock state and limit; new rooms are added. A room the list no longer
// names leaves the table, unless the panel still reports callers in it: then it stays until the panel reports
// it without callers (a full reply that omits or empties it, or the last caller leaving), so a refresh never
// loses what the websocket told. REST lists are numbered as sent: one that a later list overtook changes
// nothing, and a room's lock that the panel reported (a lock or unlock made here or elsewhere, a conference's
// end, a full reply) after a list was asked stands over that list's, until a list asked after it arrives. A list that changed the table (a room added or gone, a lock or limit changed)
// is announced with the list notification, whichever of list and live state came first. Only the reply to the latest
// "getMeetme" is applied; events for rooms not in the table are dropped. A mute event without a participant
// number mutes nobody. Participants' names and numbers never reach the log.
//
// Main thread only. The websocket manager and the phonebook manager belong to the signed-in hub.
class MMConferenceManager : public QObject, public QVXNetworkRequestDelegate
{
    Q_OBJECT
public:
    MMConferenceManager(QVXWebSocketManager *webSocketManager, QVXPhonebookManager *phonebookManager,
                        std::shared_ptr<const QVXUserProfile> currentUserProfile, QObject *parent = nullptr);
    ~MMConferenceManager() override;

    QVXWebSocketManager *webSocketManager() const;
    // Stored for the screens; the manager takes names only from the server's caller-ID fields.
    QVXPhonebookManager *phonebookManager() const { return m_phonebookManager; }
    const std::shared_ptr<const QVXUserProfile> &currentUserProfile() const { return m_profile; }

    // Asks the PBX for the room list (nothing without a network token). Returns at once.
    void fetchConferenceList();
    // Sends a new "getMeetme" with a fresh uuid (dropped by the websocket manager while not authenticated).
    void updateJoinedConferenceList();
    // {"cmd":"getMeetme","uuid":<fresh upper-case uuid>}, compact; the uuid becomes getMeetMeUUID().
    QString getMeetMeJSON();
    const QString &getMeetMeUUID() const { return m_getMeetMeUUID; }

    // One text frame of the panel server.
    void webSocketDidReceiveMessage(const QString &text);

    // A snapshot of the table (room number -> room); the rooms are the shared objects.
    QMap<QString, std::shared_ptr<MMConference>> conferences() const { return m_internalConferences; }

    void qvxRequestDidSuccess(QVXNetworkRequest *request) override;
    void qvxRequestDidFail(QVXNetworkRequest *request) override;

    // A full "getMeetme" reply / one event for one room of the table.
    void qvx_updateConferenceListWithResponse(const QJsonObject &response);
    void qvx_updateConference(const std::shared_ptr<MMConference> &conference, const QJsonObject &response);

private:
    void mergeRoomList(const QMap<QString, std::shared_ptr<MMConference>> &fetched, quint64 asked);
    // The panel reported the room's lock: newer than every REST list asked until now.
    void lockReported(const MMConference &room);
    // Removes the rooms of m_unlistedRooms that have no callers left; true when one went.
    bool dropUnlistedRoomsWithoutCallers();

    QPointer<QVXWebSocketManager> m_webSocketManager;
    QVXPhonebookManager *m_phonebookManager = nullptr;
    std::shared_ptr<const QVXUserProfile> m_profile;
    QMap<QString, std::shared_ptr<MMConference>> m_internalConferences;
    QString m_getMeetMeUUID;
    // Rooms the latest REST list no longer names, kept only while the panel reports callers in them.
    QSet<QString> m_unlistedRooms;
    // The REST lists against the locks the panel reported since each was asked (by room number).
    struct LockChange {
        bool locked = false;
    };
    ListReplies<QString, LockChange> m_roomLists;
    QHash<const QVXNetworkRequest *, quint64> m_listsOnTheirWay; // by the number they were sent as
};

} // namespace tarnel

Q_DECLARE_METATYPE(std::shared_ptr<tarnel::MMConference>)
