#pragma once

#include "chat/MessageStanza.h"
#include "chatstore/QVContact.h"

#include <QString>

#include <vector>

namespace tarnel::chat {

// The part of the chat manager's sending that the group membership requests finish their work with, once
// the server accepted a change: the invitation of an added member, the "updateGroup" command after a
// member became an admin, the announcement of a new group picture and the kick notes. The chat manager installs itself
// while chat runs; without one installed the follow-ups are logged and skipped. Main thread only.
class GroupActionSender
{
public:
    virtual ~GroupActionSender() = default;

    // xmppInviteContacts:toRoom:sendMucJoin: — invites the contacts to the room (bare room JID); with
    // sendMucJoin the user's own devices also get the room-membership note.
    virtual void xmppInviteContacts(const std::vector<tarnel::chatstore::QVContactPtr> &contacts,
                                    const QString &roomJid, bool sendMucJoin) = 0;
    // sendCommandWithType:to:stringValue: — command type 1 to 10 to a JID text, with an optional text.
    virtual void sendCommandWithType(int type, const QString &to, const QString &stringValue) = 0;
    // A ready stanza, sent as it is on the chat stream.
    virtual void sendStanza(const MessageStanza &stanza) = 0;

    static void install(GroupActionSender *sender);
    static GroupActionSender *installed();
};

// Command 1, "updateGroup": members should fetch the group again.
inline constexpr int kUpdateGroupCommandType = 1;

} // namespace tarnel::chat
