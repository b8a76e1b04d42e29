/*
 * Builds the chat-side JSON replies of a fake platform and registers them as routes on a
 * FakePlatformServer. The free builder functions produce init replies, group objects, history
 * messages and contact entries, and installChatSite wires them to URL patterns. Each handler
 * captures its own copy of the FakeChatSite when it is installed, so later edits to the test's
 * object do not reach routes already installed. The groups made through the post/im/group/ route
 * are the one exception: they live in a FakeChatSiteGroups behind a shared pointer, so the create,
 * add, rename and remove routes see each other's changes under one mutex.
 */
#include "support/FakeChatSite.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QJsonDocument>

namespace tarnel::test {

namespace {

// toHtmlEscaped leaves the single quote alone, but the stanzas built below quote their attributes
// with single quotes, so it is replaced by its entity as well; without this an id or JID holding a
// quote would end the attribute early.
QString escaped(const QString &text)
{
    QString out = text.toHtmlEscaped();
    out.replace(QLatin1Char('\''), QStringLiteral("&apos;"));
    return out;
}

} // namespace

QJsonObject chatInitReply(const FakeChatSite &site, bool withContacts)
{
    QJsonObject settings{{QStringLiteral("domain"), site.xmppDomain}};
    // Only an undefined value drops the key; a JSON null still goes in as "max_upload_filesize":
    // null.
    if (!site.maxUploadFileSize.isUndefined())
        settings.insert(QStringLiteral("max_upload_filesize"), site.maxUploadFileSize);
    QJsonObject reply{
        {QStringLiteral("success"), true},
        {QStringLiteral("settings"), settings},
        {QStringLiteral("auth"),
         QJsonObject{{QStringLiteral("username"), site.xmppUsername}, {QStringLiteral("PIN"), site.xmppPin}}},
        {QStringLiteral("linkedservers"), site.linkedServers},
        {QStringLiteral("groupchat"), site.groups},
    };
    // The "contact" key is absent, not empty, when the request did not ask for contacts.
    if (withContacts)
        reply.insert(QStringLiteral("contact"), site.contacts);
    return reply;
}

QJsonObject groupJson(const QString &uniqueId, const QString &name, const QStringList &members, const QString &type)
{
    QJsonArray list;
    // The first member gets "OWNER" and every later one "MEMBER"; an empty list yields an empty
    // "member" array with no owner.
    for (qsizetype i = 0; i < members.size(); ++i)
        list.append(QJsonObject{{QStringLiteral("username"), members.at(i)},
                                {QStringLiteral("type"), i == 0 ? QStringLiteral("OWNER") : QStringLiteral("MEMBER")},
                                {QStringLiteral("full_name"), QStringLiteral("Member ") + members.at(i)}});
    return QJsonObject{{QStringLiteral("unique_id"), uniqueId},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("group_type"), type},
                       {QStringLiteral("member"), list}};
}

QJsonObject historyChatMessageJson(const QString &id, const QString &fromBareJid, const QString &toBareJid,
                                   const QString &body, double time)
{
    // All four inserted values pass through escaped(), so markup or quotes in a body or JID stay
    // literal text inside the stanza.
    const QString xml = QStringLiteral("<message xmlns='jabber:client' id='%1' type='chat' to='%2' from='%3'>"
                                       "<body>%4</body></message>")
                            .arg(escaped(id), escaped(toBareJid), escaped(fromBareJid), escaped(body));
    return QJsonObject{{QStringLiteral("xml"), xml},
                       {QStringLiteral("time"), QString::number(time, 'f', 3)},
                       {QStringLiteral("fromJid"), fromBareJid},
                       {QStringLiteral("toJid"), toBareJid},
                       {QStringLiteral("isRead"), false},
                       {QStringLiteral("foreignJid"), QString()},
                       {QStringLiteral("receivedAt"), QString()},
                       {QStringLiteral("readAt"), QString()}};
}

QJsonObject historyGroupMessageJson(const QString &id, const QString &roomBareJid, const QString &fromBareJid,
                                    const QString &body, double time)
{
    // Unlike the one-to-one form, the stanza carries no from attribute; the sender is given only
    // by the "fromJid" field next to it.
    const QString xml = QStringLiteral("<message xmlns='jabber:client' id='%1' type='groupchat' to='%2'>"
                                       "<body>%3</body></message>")
                            .arg(escaped(id), escaped(roomBareJid), escaped(body));
    return QJsonObject{{QStringLiteral("xml"), xml},
                       {QStringLiteral("time"), QString::number(time, 'f', 3)},
                       {QStringLiteral("fromJid"), fromBareJid}};
}

QJsonArray historyChatMessagesJson(int n, const QString &prefix, const QString &fromBareJid, const QString &toBareJid)
{
    QJsonArray messages;
    for (int i = 1; i <= n; ++i) {
        // Times start just past a fixed base and rise by one second per message, so the array is
        // in ascending time order.
        const double time = 1680000000.0 + i;
        // The id ends in the time in milliseconds, not in the counter: with prefix "p" and i = 1
        // the id is "p-abcdefgh-1680000001000".
        const QString id = QStringLiteral("%1-abcdefgh-%2").arg(prefix).arg(qint64(time * 1000));
        messages.append(historyChatMessageJson(id, fromBareJid, toBareJid, QStringLiteral("message %1").arg(i), time));
    }
    return messages;
}

QJsonObject brokenHistoryMessageJson(const QString &id)
{
    // The body element is never closed and the entry has no "time", so any XML parse of this entry
    // fails.
    return QJsonObject{{QStringLiteral("xml"), QStringLiteral("<message id='%1'><body>cut off").arg(escaped(id))},
                       {QStringLiteral("fromJid"), QStringLiteral("nobody@xmpp.local")}};
}

QJsonObject initContactJson(const QString &partner, const QJsonObject &lastMessage, int unread, bool group,
                            const QString &serverName)
{
    QJsonObject entry{{QStringLiteral("contact"), partner}, {QStringLiteral("unread"), unread}};
    // An empty object stands for "no last message" and leaves the key out.
    if (!lastMessage.isEmpty())
        entry.insert(QStringLiteral("message"), lastMessage);
    if (group)
        entry.insert(QStringLiteral("groupchat"), 1);
    if (!serverName.isEmpty())
        entry.insert(QStringLiteral("serverName"), serverName);
    return entry;
}

// The explicit length keeps exactly those eight leading bytes; the file id's UTF-8 follows, so
// each id gives distinct bytes.
QByteArray thumbnailBytes(const QString &fileId) { return QByteArray("\x89PNG\r\n\x1a\n", 8) + fileId.toUtf8(); }

// Both hashes are keyed by group id and are filled together when a group is created; lock must be
// held for every read or write of either.
struct FakeChatSiteGroups {
    QMutex lock;
    QHash<QString, QStringList> members;
    QHash<QString, QString> names;
};

std::shared_ptr<FakeChatSiteGroups> newFakeChatSiteGroups() { return std::make_shared<FakeChatSiteGroups>(); }

void installChatSite(FakePlatformServer &server, const FakeChatSite &site)
{
    // The contact flag counts only when the parameter is exactly "1"; any other value or none
    // sends the reply without contacts.
    server.rest("POST", "post/im/user/*/init", [site](const RecordedRequest &r) {
        return FakeResponse::json(chatInitReply(site, r.parameter(QStringLiteral("contact")) == QLatin1String("1")));
    });
    // One handler serves both API versions; "groupchat" = "1" switches the answered list from
    // one-to-one to group messages.
    const auto unread = [site](const RecordedRequest &r) {
        const bool group = r.parameter(QStringLiteral("groupchat")) == QLatin1String("1");
        return FakeResponse::json(
            QJsonObject{{QStringLiteral("success"), true},
                        {QStringLiteral("messages"), group ? site.unreadGroupMessages : site.unreadMessages},
                        {QStringLiteral("readstatus"), site.readStatus}});
    };
    server.rest("GET", "v1/get/im/user/*/unread", unread);
    server.rest("GET", "v2/get/im/user/*/unread", unread);
    // The message-state reply is fixed at install time from the copy of site.messageStates.
    server.rest("GET", "get/im/user/*/messages/state", FakeResponse::json(site.messageStates));
    // A group's older history: the platform answers every member's ask, here with nothing older.
    const FakeResponse noOlderHistory = FakeResponse::json(QJsonObject{
        {QStringLiteral("success"), true}, {QStringLiteral("fetchable"), 0}, {QStringLiteral("history"), QJsonArray{}}});
    server.rest("GET", "v1/get/im/group/*/history", noOlderHistory);
    server.rest("GET", "v2/get/im/group/*/history", noOlderHistory);
    // A group listed in site.groups is answered as given, the first with a matching "unique_id";
    // any other id gets a group made up from site.members.
    server.rest("GET", "get/im/group/*/", [site](const RecordedRequest &r) {
        const QString id = r.captures.value(0);
        for (const QJsonValue &g : site.groups)
            if (g.toObject().value(QStringLiteral("unique_id")).toString() == id)
                return FakeResponse::json(g);
        return FakeResponse::json(groupJson(id, QStringLiteral("Group ") + id, site.members));
    });
    const auto membership = [site](const RecordedRequest &r) {
        // Answers only yes or no by the refused list and changes no state; it serves the
        // member-update and avatar routes.
        return FakeResponse::json(successReply(!site.refusedGroups.contains(r.captures.value(0))));
    };
    // The chat groups made through this site keep their members, so adding and removing people add up.
    const std::shared_ptr<FakeChatSiteGroups> made = site.madeGroups ? site.madeGroups : newFakeChatSiteGroups();
    server.rest("POST", "post/im/group/*/member", [site, made](const RecordedRequest &r) {
        const QString id = r.captures.value(0);
        if (site.refusedGroups.contains(id))
            return FakeResponse::json(successReply(false));
        const QMutexLocker locked(&made->lock);
        // Only groups made through this site record the added username; for other ids the call
        // still succeeds but nothing is kept.
        if (made->members.contains(id))
            made->members[id] << r.parameter(QStringLiteral("username"));
        return FakeResponse::json(successReply(true));
    });
    server.rest("POST", "put/im/group/*/member/*", membership);
    // Group management: a new group is made from the request's own parameters (owner first, then the members).
    server.rest("POST", "post/im/group/", [made](const RecordedRequest &r) {
        QStringList members{r.parameter(QStringLiteral("owner"))};
        // The member list arrives as a JSON array in text form; text that is not an array parses
        // to an empty one, leaving the owner alone.
        const QJsonArray list = QJsonDocument::fromJson(r.parameter(QStringLiteral("member")).toUtf8()).array();
        for (const QJsonValue &m : list)
            if (!members.contains(m.toString()))
                members << m.toString();
        const QString id = r.parameter(QStringLiteral("unique_id"));
        {
            const QMutexLocker locked(&made->lock);
            made->members.insert(id, members);
            made->names.insert(id, r.parameter(QStringLiteral("name")));
        }
        QJsonObject reply = successReply(true);
        reply.insert(QStringLiteral("group"),
                     groupJson(id, r.parameter(QStringLiteral("name")), members, QStringLiteral("IM")));
        return FakeResponse::json(reply);
    });
    server.rest("POST", "put/im/group/*/", [site, made](const RecordedRequest &r) {
        const QString id = r.captures.value(0);
        if (site.refusedGroups.contains(id))
            return FakeResponse::json(successReply(false));
        const QMutexLocker locked(&made->lock);
        // A rename is kept only for groups made here; for any other id the reply is success with
        // nothing stored.
        if (made->names.contains(id))
            made->names.insert(id, r.parameter(QStringLiteral("name")));
        return FakeResponse::json(successReply(true));
    });
    server.rest("POST", "put/im/group/*/avatar", membership);
    server.rest("POST", "delete/im/group/*/member/*", [site, made](const RecordedRequest &r) {
        const QString id = r.captures.value(0);
        if (site.refusedGroups.contains(id))
            return FakeResponse::json(successReply(false));
        const QMutexLocker locked(&made->lock);
        const bool ours = made->members.contains(id);
        // For a group not made here the removal starts from site.members and the result is not
        // stored, so each removal there starts again from the full list.
        QStringList members = ours ? made->members.value(id) : site.members;
        members.removeAll(r.captures.value(1));
        members.removeAll(r.captures.value(1).section(QLatin1Char('@'), 0, 0));
        if (ours)
            made->members.insert(id, members);
        QJsonObject reply = successReply(true);
        reply.insert(QStringLiteral("group"),
                     groupJson(id, ours ? made->names.value(id) : QStringLiteral("Group ") + id, members,
                               ours ? QStringLiteral("IM") : QStringLiteral("PRIVATE")));
        return FakeResponse::json(reply);
    });
    server.rest("GET", "get/im/user/*/contact",
                FakeResponse::json(QJsonObject{{QStringLiteral("list"), site.userContacts}}));
    server.rest("GET", "get/im/attachment/*/thumbnail", [](const RecordedRequest &r) {
        // The first capture is the file id, so the route sends the same bytes thumbnailBytes gives
        // a test for that id.
        return FakeResponse::file(thumbnailBytes(r.captures.value(0)), "image/png");
    });
}

} // namespace tarnel::test
