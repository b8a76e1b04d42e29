#pragma once

#include "foundation/Jid.h"

#include <QString>

// Addresses of chat contacts and group rooms, and the domain helpers on texts. Parts are used exactly as
// they are stored (no case folding or other preparation).
namespace tarnel::chat {

// A contact's address: its user id for sending, at the XMPP domain of its server (the local domain when it
// has none, "__INVALID_XMPP_DOMAIN__" for a server the mapping does not know).
Jid jidWithContact(const QString &userIdToSendMessages, const QString &inServerName,
                   const QString &resource = QString());
// A group's room: group id at "conference." + the XMPP domain of the group's server.
Jid jidWithGroup(const QString &groupId, const QString &inServerName);

// The same for the chat store's objects, whatever holds them (a reference or a pointer): anything with
// userIdToSendMessages() / groupId() and inServerName().
template<typename Contact>
auto jidWithContact(const Contact &contact, const QString &resource = QString())
    -> decltype(contact.userIdToSendMessages(), contact.inServerName(), Jid())
{
    return jidWithContact(contact.userIdToSendMessages(), contact.inServerName(), resource);
}
template<typename Group> auto jidWithGroup(const Group &group) -> decltype(group.groupId(), group.inServerName(), Jid())
{
    return jidWithGroup(group.groupId(), group.inServerName());
}

// "a@b@c" -> "a@b"; a text without "@" is returned as it is.
QString qv_stringByRemovingDomain(const QString &text);
QString qv_stringByAppendingDomain(const QString &text, const QString &domain);
QString qv_stringByAppendingXmppGroupChatDomain(const QString &text, const QString &domain);

} // namespace tarnel::chat
