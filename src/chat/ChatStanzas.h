#pragma once

#include "chat/MessageStanza.h"
#include "chat/StanzaText.h"

#include <QList>
#include <QString>

#include <optional>

// The one form of the chat engine's stanzas: every message, command, group action, marker and receipt the
// program sends is built here, so senders only decide what to send and to whom. Ids are the caller's (new
// message uids, or the ones the sender names); action times default to now, in milliseconds.
namespace tarnel::chat {

inline const QString kChat = QStringLiteral("chat");
inline const QString kGroupChat = QStringLiteral("groupchat");
inline const QString kNormal = QStringLiteral("normal");

// The content of a user message, in the order it is written: body, isForwarded, attachment, location,
// reply-to.
struct UserMessageContent {
    QString text;
    bool isForwarded = false;
    std::optional<AttachmentElement> attachment;
    std::optional<double> latitude;
    std::optional<double> longitude;
    QString replyTo;
};

// A user message ("chat" to a bare JID or "groupchat" to a room) with the message uid as id. The body is
// always there (empty without text); a location is written only when both coordinates are there, a
// reply-to only when the target is not empty.
MessageStanza userMessage(const QString &type, const QString &to, const QString &id, const UserMessageContent &content);
// The copy of a sent message for the user's other devices: same type and id, to the own bare JID, every
// child of the message, then "outgoing" with the recipient's bare JID. Never carries a receipt request.
MessageStanza ownAccountCopy(const MessageStanza &message, const QString &ownBareJid, const QString &recipientBareJid);
// A user message as it goes out, in sending order: for "chat" the own-account copy first, then the
// message with a receipt request; for "groupchat" only the message, with a receipt request when the
// server takes them in rooms.
QList<MessageStanza> userMessageStanzas(const QString &type, const QString &to, const QString &id,
                                        const UserMessageContent &content, const QString &ownBareJid,
                                        bool groupReceiptRequests);

// The from-server name senders add when the domain mapping has linked servers: the local server's name;
// null when there are none.
QString linkedFromServerName();
// The sender's server as readers take it: null when the stanza names none or names the local server.
QString senderServerName(const MessageStanza &message);

// Group membership. A member of an invitation: the bare JID, and its server name (null: the local one).
struct InvitedMember {
    QString bareJid;
    QString serverName;
};
// The invitation to the room: action "invite", one "jid" per member; with linked servers (fromServerName
// not null) each jid names the member's server (the local one when it has none) and the stanza carries
// fromServerName.
MessageStanza groupInvitation(const QString &roomJid, const QString &id, const QList<InvitedMember> &members,
                              const QString &fromServerName, qint64 timeMs = nowMilliseconds());
// The invitation to one member: "normal", the room JID and the id of the room invitation.
MessageStanza personalInvitation(const QString &memberJid, const QString &id, const QString &roomJid,
                                 const QString &invitationId, qint64 timeMs = nowMilliseconds());
// Another group action (such as "leave") to the room.
MessageStanza groupActionMessage(const QString &roomJid, const QString &id, const QString &action,
                                 const QString &fromServerName, qint64 timeMs = nowMilliseconds());
// Tells the user's other devices to join or leave a room; msgId only when not empty.
MessageStanza mucNote(const QString &ownBareJid, const QString &id, const QString &action, const QString &roomJid,
                      const QString &msgId);
// A new room title, and a new room avatar.
MessageStanza titleChange(const QString &roomJid, const QString &id, const QString &title,
                          const QString &fromServerName, qint64 timeMs = nowMilliseconds());
MessageStanza avatarChange(const QString &roomJid, const QString &id, const QString &fromServerName,
                           qint64 timeMs = nowMilliseconds());
// A member removed by an admin: "kick" to the room with the member's bare JID (and its server name when it
// has one), then "kicked" to the member, "normal", with the room's bare JID.
MessageStanza kickMessage(const QString &roomJid, const QString &id, const QString &memberBareJid,
                          const QString &memberServerName);
MessageStanza kickedMessage(const QString &memberJid, const QString &id, const QString &roomJid);

// A command: "groupchat" for updateGroup (to the room), "normal" otherwise; text only when not empty.
MessageStanza commandMessage(CommandType type, const QString &to, const QString &id, const QString &text = QString());

// Read markers: "view-conversation" to the own account (with the caller's id) and "read-conversation" to
// the conversation ("groupchat" for a room).
MessageStanza viewConversation(const QString &ownBareJid, const QString &id, const QString &targetBareJid,
                               const QString &lastMsgId, bool isGroup);
MessageStanza readConversation(const QString &targetBareJid, const QString &id, const QString &lastMsgId, bool isGroup);

// The call and screen-sharing elements.
XmlElement callElement(const QString &state, const QString &callType);
XmlElement screenSharingElement(const QString &state, const QString &screenSharingId);

// Duplicate ids: a copy of the own account's message whose id is already stored is kept under this prefix.
inline const QString kDuplicatePrefix = QStringLiteral("DUPLICATE-");
inline QString duplicateId(const QString &id) { return kDuplicatePrefix + id; }
QString withoutDuplicatePrefix(const QString &id);

// The answer to a receipt request: new id, to the sender's bare JID (no address when there is no sender),
// "groupchat" only for a group request, acknowledging the request's id without "DUPLICATE-".
MessageStanza receiptFor(const MessageStanza &request, const QString &id);

// The server's acknowledgement that it stored a message: a receipt from the user "serverAck" (any letter
// case) at the partner's site domain, or for a group also at "conference." + that domain.
inline const QString kServerAckUser = QStringLiteral("serverAck");
bool isServerAcknowledgement(const MessageStanza &receipt, const QString &siteDomain, bool isGroup);

} // namespace tarnel::chat
