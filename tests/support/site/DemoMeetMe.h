#pragma once

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>

#include <memory>

namespace tarnel::test {

class FakePanelServer;
class FakePlatformServer;

// The demo site's meet-me rooms as the PBX keeps them: who is in each room, muted or not, and whether it is
// locked. The panel server answers "getMeetme" with it, and the room requests (mute, unmute, kick, lock,
// invite) change it and announce each change as the PBX does, with a panel event, so the program sees its
// own actions come back live.
class DemoMeetMe
{
public:
    DemoMeetMe(FakePanelServer &panel, const QString &answeringExtension, const QString &callingExtension);
    // The panel's "getMeetme" answer and the room routes of the platform server.
    void install(FakePlatformServer &server);

    // {"800": {"p1": {...}, ...}, "801": {...}} as "data.m" gives it.
    QJsonObject liveRooms() const;

private:
    struct Caller {
        QString usernum;
        QString name;
        QString number;
        bool admin = false;
        bool muted = false;
        bool listen = true;
        bool talk = true;
        qint64 joinTime = 0;
    };
    // Callers of the room the target names: "all", "users" (the non-admins) or one caller's number.
    QList<Caller *> targets(const QString &room, const QString &target);
    // Sends the event from the site's main thread (the routes run on the server's).
    void announce(const QString &room, const QString &event, const QJsonObject &fields);

    FakePanelServer &m_panel;
    mutable QMutex m_mutex;
    QMap<QString, QList<Caller>> m_rooms;
    int m_nextUsernum = 40;
    // Events still queued for the main thread are dropped once the rooms are gone.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace tarnel::test
