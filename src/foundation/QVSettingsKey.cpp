/*
 * Builds the notification-switch keys by filling fixed templates with parts of a JID and the
 * profile. Each null part becomes "(null)" through objcDescription.
 */
#include "foundation/QVSettingsKey.h"

#include "foundation/Jid.h"
#include "foundation/XmppDomainLookup.h"

namespace tarnel {

QString objcDescription(const QString &value) { return value.isNull() ? QStringLiteral("(null)") : value; }

namespace {

QString chatKey(const char *format, const QString &bareJid, const QVSettingsKeyProfile &profile)
{
    // %1 is the JID's user part, %2 the server name looked up for its domain, and %3 and %4 the
    // profile's XMPP user name and server.
    const tarnel::Jid jid = tarnel::Jid::parse(bareJid);
    const QString serverName = tarnel::XmppDomainLookup::current().serverNameOfXmppDomain(jid.domain);
    // The multi-argument arg fills every placeholder in one pass, so a "%1" inside a value is not
    // substituted again.
    return QString::fromLatin1(format).arg(objcDescription(jid.user), objcDescription(serverName),
                                           objcDescription(profile.xmppUsername), objcDescription(profile.server));
}

} // namespace

QString QVSettingsKey::singleChatNotificationOffKeyForRemoteUserBareJid(const QString &bareJid,
                                                                        const QVSettingsKeyProfile &profile)
{
    return chatKey("SINGLE.CHAT.NOTIF.%1.%2.%3.%4", bareJid, profile);
}

QString QVSettingsKey::groupChatNotificationOffKeyForGroupBareJid(const QString &bareJid,
                                                                  const QVSettingsKeyProfile &profile)
{
    return chatKey("GROUP.CHAT.NOTIF.%1.%2.%3.%4", bareJid, profile);
}

QString QVSettingsKey::serverControlledNotificationOffKeyForUserProfile(const QVSettingsKeyProfile &profile)
{
    // Same rule with two fields: the extension, then the login server text.
    return QStringLiteral("com.corvanta.key.server.controlled.notification.off.%1.%2")
        .arg(objcDescription(profile.extension), objcDescription(profile.loginServerText));
}

} // namespace tarnel
