/*
 * Builds contact and room addresses from ids and server names through the shared domain mapping,
 * and cuts or joins the "@domain" part of plain texts.
 */
#include "chat/JidHelpers.h"

#include "chat/QVXXmppDomainManager.h"

namespace tarnel::chat {

Jid jidWithContact(const QString &userIdToSendMessages, const QString &inServerName, const QString &resource)
{
    return Jid::make(userIdToSendMessages, QVXXmppDomainManager::sharedInstance().xmppDomainOfServerName(inServerName),
                     resource);
}

Jid jidWithGroup(const QString &groupId, const QString &inServerName)
{
    // For group "g" whose server maps to domain "d", the user part is "g" and the domain
    // "conference.d".
    return Jid::make(groupId,
                     QLatin1String("conference.")
                         + QVXXmppDomainManager::sharedInstance().xmppDomainOfServerName(inServerName));
}

QString qv_stringByRemovingDomain(const QString &text)
{
    // Only the last "@" is cut, so earlier ones stay in the result.
    const qsizetype at = text.lastIndexOf(QLatin1Char('@'));
    return at < 0 ? text : text.left(at);
}

QString qv_stringByAppendingDomain(const QString &text, const QString &domain)
{
    // No check is made for a domain already present: "a@b" with "c" gives "a@b@c".
    return text + QLatin1Char('@') + domain;
}

QString qv_stringByAppendingXmppGroupChatDomain(const QString &text, const QString &domain)
{
    return text + QLatin1String("@conference.") + domain;
}

} // namespace tarnel::chat
