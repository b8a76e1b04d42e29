/*
 * Keeps the meet-me rooms' caller lists behind a mutex and serves them to the fake panel and
 * platform servers. install registers the panel's getMeetme answer, built by liveRooms, and four
 * platform routes: mute, remove, lock and invite. The routes that change callers do so under the
 * lock, pick callers with targets, and call announce for each change. announce posts the panel
 * event to the application's main thread, where it is dropped if this object is already gone,
 * tracked through a weak copy of m_alive.
 */
#include "DemoMeetMe.h"

#include "support/FakePanelServer.h"
#include "support/FakePlatformServer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMutexLocker>

namespace tarnel::test {
namespace {

QString yesNo(bool v) { return v ? QStringLiteral("Yes") : QStringLiteral("No"); }

} // namespace

DemoMeetMe::DemoMeetMe(FakePanelServer &panel, const QString &answeringExtension, const QString &callingExtension)
    : m_panel(panel)
{
    // Join times count back from construction: the four callers joined 25, 20, 12 and 5 minutes
    // earlier. Nora is the admin, Front Desk starts muted, and Wallboard only listens.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    m_rooms.insert(QStringLiteral("800"),
                   {Caller{"31", "Nora Quill", answeringExtension, true, false, true, true, now - 25 * 60},
                    Caller{"32", "Milo Brandt", callingExtension, false, false, true, true, now - 20 * 60},
                    Caller{"33", "Front Desk", "2005", false, true, true, true, now - 12 * 60},
                    Caller{"34", "Wallboard", "2040", false, false, true, false, now - 5 * 60}});
    // Room 801 exists but starts empty, so invites to it succeed.
    m_rooms.insert(QStringLiteral("801"), {});
}

QJsonObject DemoMeetMe::liveRooms() const
{
    // Takes the mutex because the routes change the rooms on the server's thread.
    QMutexLocker lock(&m_mutex);
    QJsonObject rooms;
    for (auto it = m_rooms.begin(); it != m_rooms.end(); ++it) {
        QJsonObject room;
        for (const Caller &c : it.value())
            room.insert(QStringLiteral("p") + c.usernum,
                        QJsonObject{{"usernum", c.usernum},
                                    {"calleridname", c.name},
                                    {"calleridnum", c.number},
                                    {"jointime", c.joinTime},
                                    {"muted", yesNo(c.muted)},
                                    {"listen", yesNo(c.listen)},
                                    {"talk", yesNo(c.talk)},
                                    {"isadmin", yesNo(c.admin)}});
        // Each room maps "p" + usernum to its caller, for example "p31".
        rooms.insert(it.key(), room);
    }
    return rooms;
}

QList<DemoMeetMe::Caller *> DemoMeetMe::targets(const QString &room, const QString &target)
{
    QList<Caller *> found;
    // Returns pointers into the room's list, which stay valid only while m_mutex is held and the
    // list is unchanged. An unknown room gives an empty list.
    auto it = m_rooms.find(room);
    if (it == m_rooms.end())
        return found;
    for (Caller &c : *it)
        if (target == QLatin1String("all") || (target == QLatin1String("users") && !c.admin) || c.usernum == target)
            found << &c;
    return found;
}

void DemoMeetMe::announce(const QString &room, const QString &event, const QJsonObject &fields)
{
    FakePanelServer *panel = &m_panel;
    // Only a weak reference goes with the queued call; once m_alive is destroyed with this object,
    // lock() yields null and the event is dropped.
    std::weak_ptr<int> alive = m_alive;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [panel, alive, room, event, fields] {
            if (alive.lock())
                panel->sendMeetMeEvent(room, event, fields);
        },
        Qt::QueuedConnection);
}

void DemoMeetMe::install(FakePlatformServer &server)
{
    // The reply echoes the request's uuid with the current rooms under data.m.
    m_panel.respond("getMeetme", [this](const QJsonObject &request, int) {
        return QList<QJsonObject>{
            QJsonObject{{"uuid", request.value("uuid").toString()}, {"data", QJsonObject{{"m", liveRooms()}}}}};
    });
    const QJsonObject ok{{"success", true}};
    server.rest("POST", "put/conference/conference/room/*/participants/*", [this, ok](const RecordedRequest &r) {
        const QString room = r.captures.value(0);
        // "1" mutes and any other value unmutes; callers already in that state produce no event.
        const bool mute = r.parameter("mute") == QLatin1String("1");
        QMutexLocker lock(&m_mutex);
        for (Caller *c : targets(room, r.captures.value(1))) {
            // A caller who only listens has nothing to mute.
            if (!c->talk || c->muted == mute)
                continue;
            c->muted = mute;
            announce(room, "MeetmeMute", {{"Usernum", c->usernum}, {"Status", mute ? "on" : "off"}});
        }
        return FakeResponse::json(ok);
    });
    server.rest("POST", "delete/conference/conference/room/*/participants/*", [this, ok](const RecordedRequest &r) {
        const QString room = r.captures.value(0);
        QMutexLocker lock(&m_mutex);
        // Usernums are collected first, then removed in one pass, then announced one by one.
        QStringList gone;
        for (Caller *c : targets(room, r.captures.value(1)))
            gone << c->usernum;
        auto &callers = m_rooms[room];
        callers.removeIf([&gone](const Caller &c) { return gone.contains(c.usernum); });
        for (const QString &usernum : gone)
            announce(room, "MeetmeLeave", {{"Usernum", usernum}});
        return FakeResponse::json(ok);
    });
    server.rest("POST", "put/conference/conference/room/*", [this, ok](const RecordedRequest &r) {
        const QString room = r.captures.value(0);
        // The lock is only announced; m_rooms keeps no lock flag, so getMeetme does not show it.
        announce(room, "MeetmeLock", {{"Status", r.parameter("lock") == QLatin1String("1") ? "on" : "off"}});
        return FakeResponse::json(ok);
    });
    server.rest("POST", "post/conference/conference/room/*/participants", [this, ok](const RecordedRequest &r) {
        const QString room = r.captures.value(0);
        QStringList numbers;
        // inviteGroup invites two fixed extensions, otherwise one number is invited; with neither,
        // nobody joins but the route still reports success.
        if (r.hasParameter("inviteGroup"))
            numbers = {QStringLiteral("2005"), QStringLiteral("2006")};
        else if (!r.parameter("number").isEmpty())
            numbers = {r.parameter("number")};
        const QString option = r.parameter("joinOption");
        QMutexLocker lock(&m_mutex);
        // An unknown room fails before anything is added.
        if (!m_rooms.contains(room))
            return FakeResponse::json(QJsonObject{{"success", false}});
        for (const QString &number : numbers) {
            Caller c;
            // Usernums count up from 40, above the seeded 31 to 34.
            c.usernum = QString::number(m_nextUsernum++);
            c.name = QStringLiteral("Invited Caller");
            c.number = number;
            c.admin = r.parameter("joinAs") == QLatin1String("admin");
            c.muted = r.parameter("muted") == QLatin1String("1");
            // joinOption talkOnly clears listen and listenOnly clears talk; any other value keeps
            // both.
            c.listen = option != QLatin1String("talkOnly");
            c.talk = option != QLatin1String("listenOnly");
            c.joinTime = QDateTime::currentSecsSinceEpoch();
            m_rooms[room] << c;
            announce(room, "MeetmeJoin",
                     {{"Usernum", c.usernum},
                      {"CallerIDname", c.name},
                      {"CallerIDnum", c.number},
                      {"JoinTime", c.joinTime},
                      {"Listen", yesNo(c.listen)},
                      {"Talk", yesNo(c.talk)},
                      {"Admin", yesNo(c.admin)},
                      {"Mute", yesNo(c.muted)}});
        }
        return FakeResponse::json(ok);
    });
}

} // namespace tarnel::test
