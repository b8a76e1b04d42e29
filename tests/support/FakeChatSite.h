#pragma once

#include "support/FakePlatformServer.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace tarnel::test {

// The chat side of a fake platform site: what the init, unread, message-state, group, group management,
// membership and thumbnail routes answer. Everything is plain JSON in the platform's own shapes.

// The groups made through a site (their names and members), shared by every installation of one site object
// and its copies.
struct FakeChatSiteGroups;
std::shared_ptr<FakeChatSiteGroups> newFakeChatSiteGroups();

struct FakeChatSite {
    QString xmppDomain = QStringLiteral("xmpp.local");
    QString xmppUsername = QStringLiteral("1001");
    QString xmppPin = QStringLiteral("pin-1001");
    QJsonValue maxUploadFileSize = 20; // "settings.max_upload_filesize"; undefined leaves it out
    QJsonArray linkedServers;          // {"name", "xmpp_domain"} objects
    QJsonArray groups;                 // the init reply's "groupchat" (group objects)
    QJsonArray contacts;               // the init reply's "contact", sent only when asked for ("contact" = 1)
    QJsonArray unreadMessages;         // one-to-one unread history messages
    QJsonArray unreadGroupMessages;    // group unread history messages ("groupchat" = 1)
    QJsonArray readStatus;             // the unread replies' "readstatus"
    QJsonObject messageStates;         // the message-state reply
    QStringList refusedGroups;         // group ids whose membership changes the server refuses
    QStringList members;               // members of a group the group route makes up (user ids; first = owner)
    QJsonArray userContacts;           // the user look-up's "list" ({"firstname", "lastname", "name", "username"})
    // Kept when the same site is installed again (a test that changes refusedGroups): a group it made stays
    // known, so a later removal's reply still describes that group, not a made-up one.
    std::shared_ptr<FakeChatSiteGroups> madeGroups = newFakeChatSiteGroups();
};

// Installs on the server (added to its routes; a test can override any afterwards):
//  - POST post/im/user/*/init → chatInitReply(site, contact parameter is "1")
//  - GET v1/get/im/user/*/unread and v2/…/unread → {"success": true, "messages": the one-to-one or, with
//    "groupchat" = "1", the group messages, "readstatus": …}
//  - GET get/im/user/*/messages/state → site.messageStates
//  - GET v1/get/im/group/*/history and v2/… → {"success": true, "fetchable": 0, "history": []} (nothing older)
//  - GET get/im/group/*/ → the group of site.groups whose "unique_id" is the one asked for, or else one made
//    up for it (groupJson with the name "Group <id>" and site.members)
//  - POST post/im/group/*/member and put/im/group/*/member/* → {"success": true}, or {"success": false}
//    for a refused group
//  - POST post/im/group/ → {"success": true, "group": groupJson(the "unique_id", the "name", the "owner" then
//    the "member" list, type "IM")}; the site keeps such a group's name and members: a rename, an added
//    member and a removal change them, and the removal's reply describes it
//  - POST put/im/group/*/ (rename) and put/im/group/*/avatar → {"success": true}, or false for a refused group
//  - POST delete/im/group/*/member/* → {"success": true, "group": the made-up group without that member}, or
//    {"success": false} for a refused group
//  - GET get/im/user/*/contact → {"list": site.userContacts}
//  - GET get/im/attachment/*/thumbnail → thumbnailBytes(fid) as image/png
void installChatSite(FakePlatformServer &server, const FakeChatSite &site);

// The init reply: success, settings (domain, upload limit), auth (username, PIN), linked servers, groups,
// and the partners when asked for.
QJsonObject chatInitReply(const FakeChatSite &site, bool withContacts);

// A server group object. Members are user ids (optionally "id@server"); the first is the owner. The type is
// the server's "group_type" text ("PRIVATE", "PUBLIC", or "IM" for a chat group made by a user).
QJsonObject groupJson(const QString &uniqueId, const QString &name, const QStringList &members,
                      const QString &type = QStringLiteral("PRIVATE"));

// Messages of the server's history form, as the unread and init replies carry them. Times are seconds since
// 1970; the message id ends in the time in milliseconds, like the client's own ids.
QJsonObject historyChatMessageJson(const QString &id, const QString &fromBareJid, const QString &toBareJid,
                                   const QString &body, double time);
QJsonObject historyGroupMessageJson(const QString &id, const QString &roomBareJid, const QString &fromBareJid,
                                    const QString &body, double time);
// n one-to-one messages from peer to me, ids "<prefix>-abcdefgh-<n>", bodies "message <n>".
QJsonArray historyChatMessagesJson(int n, const QString &prefix, const QString &fromBareJid, const QString &toBareJid);
// A history entry that does not convert: its "xml" is no stanza.
QJsonObject brokenHistoryMessageJson(const QString &id);
// An init "contact" entry: the partner (user id or group id), its last message (none: left out), the unread
// count and, for a group, the "groupchat" marker; a server name when not empty.
QJsonObject initContactJson(const QString &partner, const QJsonObject &lastMessage, int unread, bool group = false,
                            const QString &serverName = QString());

// The bytes the thumbnail route sends for a file id (a PNG signature followed by the id).
QByteArray thumbnailBytes(const QString &fileId);

} // namespace tarnel::test
