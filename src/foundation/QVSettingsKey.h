#pragma once

#include <QString>

namespace tarnel {

// The parts of the signed-in account that the notification-switch keys are made of.
struct QVSettingsKeyProfile {
    QString xmppUsername;
    QString server;
    QString extension;
    QString loginServerText;
};

// Builds the keys under which the per-conversation and server-controlled "notifications off" switches are
// stored. A null field is written as "(null)" and an unknown domain leaves an empty field: both forms are
// part of the stored key format and must not change.
class QVSettingsKey
{
public:
    static QString singleChatNotificationOffKeyForRemoteUserBareJid(const QString &bareJid,
                                                                    const QVSettingsKeyProfile &profile);
    static QString groupChatNotificationOffKeyForGroupBareJid(const QString &bareJid,
                                                              const QVSettingsKeyProfile &profile);
    static QString serverControlledNotificationOffKeyForUserProfile(const QVSettingsKeyProfile &profile);
};

// Switches fixed when the program is built.
struct Features {
    static constexpr bool hasQuickReplyInChat = false;
    static constexpr bool hasPredefinedServer = false;
    static constexpr bool hasCorporatePhonebook = true;
    static constexpr bool hasSMSMessaging = true;
};

// Names of the server's optional modules.
struct ServerModuleConstant {
    static QString healthCare() { return QStringLiteral("HealthCare"); }
    static QString im() { return QStringLiteral("IM"); }
    static QString pushToTalk() { return QStringLiteral("PushToTalk"); }
};

// "%@" of a nil object prints "(null)"; stored keys depend on that.
QString objcDescription(const QString &value);

} // namespace tarnel
