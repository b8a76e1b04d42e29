// What a conversation keeps outside the store (drafts, the notification switch) and its picture.
#include "chatstore/QVConversation.h"

#include "account/QVUtilities.h"
#include "account/QVXUserProfile.h"
#include "chatstore/EntityEnvironment.h"
#include "chatstore/LPContactManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "directory/AvatarImageSource.h"
#include "directory/QVXPhonebookManager.h"
#include "directory/SmsFeature.h"
#include "foundation/QVSettingsKey.h"
#include "foundation/UserDefaults.h"
#include "foundation/XmppDomainLookup.h"

namespace tarnel::chatstore {

namespace {

// Each stored key is one of these prefixes followed by conversationKey(), so the draft text and
// the reply-to uid of one conversation sit under separate entries and can be set or removed
// independently.
const QString kDraftTextKeyPrefix = QStringLiteral("com.corvanta.conversion.message.draft.text.");
const QString kDraftReplyToKeyPrefix = QStringLiteral("com.corvanta.conversion.message.draft.replyTo.");

// Casts only when entity() reports GroupConversation; null for every other kind, which callers
// then treat as one-to-one.
const QVGroupConversation *asGroup(const QVConversation &c)
{
    return c.entity() == Entity::GroupConversation ? static_cast<const QVGroupConversation *>(&c) : nullptr;
}

// Drafts belong to the conversations people type in: one-to-one and group, not the older kinds.
bool hasDraftText(const QVConversation &c)
{
    return c.entity() == Entity::Conversation || c.entity() == Entity::GroupConversation;
}

// Lets a key still form when the server name is null: the part after the '@' is simply empty.
QString emptyWhenNull(const QString &s) { return s.isNull() ? QStringLiteral("") : s; }

QString bareJid(const QString &user, const QString &domain) { return user + QLatin1Char('@') + domain; }

} // namespace

// Worked example: local "1001" with remote "2001" on server "s1" gives
// "1001.Optional(\"2001\")@s1"; a group "g7" on "s1" gives "1001.g7@s1". A group whose groupId is
// null falls through to the remote-contact form below.
QString QVConversation::conversationKey() const
{
    const QVContactPtr local = localContact();
    if (!local || local->userId().isNull())
        return QString();
    const QString prefix = local->userId() + QLatin1Char('.');
    if (const QVGroupConversation *group = asGroup(*this); group && !group->groupId().isNull())
        return prefix + group->groupId() + QLatin1Char('@') + emptyWhenNull(group->inServerName());
    // Earlier versions wrote the remote user id in its printed optional form, Optional("2001"), or nil
    // without a remote contact; their drafts are found only under that form.
    const QVContactPtr remote = remoteContact();
    // Without a remote contact the key is "1001.nil@", with no server part.
    if (!remote)
        return prefix + QStringLiteral("nil@");
    if (remote->userId().isNull())
        return QString();
    return prefix + QStringLiteral("Optional(\"") + remote->userId() + QStringLiteral("\")@")
        + emptyWhenNull(remote->inServerName());
}

QString QVConversation::draftText() const
{
    const QString key = conversationKey();
    // A null key or an entity other than Conversation or GroupConversation yields null on reading
    // and drops the write in the setter below.
    if (key.isNull() || !hasDraftText(*this))
        return QString();
    return UserDefaults::standard().string(kDraftTextKeyPrefix + key);
}

void QVConversation::setDraftText(const QString &text)
{
    const QString key = conversationKey();
    if (key.isNull() || !hasDraftText(*this))
        return;
    UserDefaults::standard().setString(kDraftTextKeyPrefix + key, text);
}

QString QVConversation::draftReplyToMessageUid() const
{
    const QString key = conversationKey();
    // Unlike the draft text, the reply-to uid has no entity check, so any kind of conversation
    // with a key can keep one.
    return key.isNull() ? QString() : UserDefaults::standard().string(kDraftReplyToKeyPrefix + key);
}

void QVConversation::setDraftReplyToMessageUid(const QString &uid)
{
    const QString key = conversationKey();
    if (!key.isNull())
        UserDefaults::standard().setString(kDraftReplyToKeyPrefix + key, uid);
}

QString QVConversation::notificationOffKey() const
{
    // No signed-in profile means no key; the key mixes the account's username, server, extension
    // and login server, so each account has its own switch per conversation.
    const std::shared_ptr<const QVXUserProfile> profile = EntityEnvironment::current()->userProfile();
    if (!profile)
        return QString();
    const QVSettingsKeyProfile keyProfile{profile->xmppUsername(), profile->server(), profile->extension(),
                                          profile->loginServerText()};
    const XmppDomainLookup &domains = XmppDomainLookup::current();
    if (const QVGroupConversation *group = asGroup(*this)) {
        // The room's bare JID is groupId@conference.<XMPP domain of the group's server>; an empty
        // groupId, not just a null one, gives no key here.
        if (group->groupId().isEmpty())
            return QString();
        const QString room = bareJid(
            group->groupId(), QStringLiteral("conference.") + domains.xmppDomainOfServerName(group->inServerName()));
        return QVSettingsKey::groupChatNotificationOffKeyForGroupBareJid(room, keyProfile);
    }
    const QVContactPtr remote = remoteContact();
    if (!remote)
        return QString();
    // The one-to-one key uses the address messages go to, so with SMS on a non-empty send target
    // replaces the plain userId.
    const QString user = remote->userIdToSendMessages();
    if (user.isEmpty())
        return QString();
    return QVSettingsKey::singleChatNotificationOffKeyForRemoteUserBareJid(
        bareJid(user, domains.xmppDomainOfServerName(remote->inServerName())), keyProfile);
}

bool QVConversation::isNotificationOff() const
{
    const QString key = notificationOffKey();
    return !key.isNull() && UserDefaults::secureSuite().boolValue(key);
}

void QVConversation::setNotificationOff(bool off)
{
    const QString key = notificationOffKey();
    if (key.isNull())
        return;
    // Switching off stores true; switching back on removes the entry rather than storing false, so
    // isNotificationOff then finds no key.
    if (off)
        UserDefaults::secureSuite().setBool(key, true);
    else
        UserDefaults::secureSuite().remove(key);
}

QImage QVConversation::defaultAvatarImage(bool group)
{
    return QImage(group ? QStringLiteral(":/images/message_default_group_avatar.png")
                        : QStringLiteral(":/images/Default No Avatar Profile Pic.png"));
}

QImage QVConversation::avatarImage(std::function<void(const QImage &)> completion) const
{
    // The subject is the group id for a group, otherwise the remote contact's userId; a
    // conversation that is neither group nor has a remote contact ends with an empty subject.
    const QVGroupConversation *group = asGroup(*this);
    QString subject;
    if (group) {
        subject = group->groupId();
    } else if (const QVContactPtr remote = remoteContact()) {
        subject = remote->userId();
    }
    const bool isGroup = group != nullptr;
    AvatarImageSource *avatars = EntityEnvironment::current()->avatarManager();
    // With no avatar manager or an empty subject the default picture returns at once, no download
    // starts, and the completion is never called.
    if (!avatars || subject.isEmpty())
        return defaultAvatarImage(isGroup);
    // The cache is looked up by the fully encoded URL string; an invalid or empty URL skips the
    // cache and goes straight to the download.
    const QUrl url = avatars->avatarURL(subject, isGroup, false);
    if (url.isValid() && !url.isEmpty()) {
        const QImage cached = avatars->cachedAvatarImage(url.toString(QUrl::FullyEncoded));
        if (!cached.isNull())
            return cached;
    }
    // The completion moves into the download request; the caller gets the default picture now and
    // the real one later through the completion.
    avatars->downloadAvatar(subject, isGroup, false, std::move(completion));
    return defaultAvatarImage(isGroup);
}

bool QVConversation::isSMSChatSelected() const
{
    // SMS when the remote contact's send address carries the SMS prefix, or when the conversation
    // is a group with an external user.
    if (const QVContactPtr remote = remoteContact();
        remote && remote->userIdToSendMessages().startsWith(QLatin1String(kSmsUserIdPrefix)))
        return true;
    const QVGroupConversation *group = asGroup(*this);
    return group && group->hasExternalUser();
}

bool QVConversation::hasSupportMultiTypeChat() const
{
    if (!SmsFeature::isOn())
        return false;
    const QVContactPtr remote = remoteContact();
    if (!remote)
        return false;
    const auto environment = EntityEnvironment::current();
    const QString identifier = remote->externalIdentifier();
    // The prefix of the external identifier picks the source, as updateExternalIdentifier sets it:
    // the true prefix links a phonebook record, the false prefix an address-book entry; the chat
    // supports both types when that source has more than one number, and any other identifier
    // gives false.
    if (identifier.startsWith(QVUtilities::phonebookIdentifierPrefix(true))) {
        QVXPhonebookManager *book = environment->phonebookManager();
        const QVXPhonebookRecordPtr record = book ? book->recordForContact(*remote) : nullptr;
        return record && record->hasMultipleNumbers(false);
    }
    if (identifier.startsWith(QVUtilities::phonebookIdentifierPrefix(false))) {
        const std::optional<LocalContact> contact = environment->contactManager()->nativeContactFor(*remote);
        return contact && contact->phoneNumbers.size() > 1;
    }
    return false;
}

bool QVConversation::isLastMessageSMSType() const
{
    // The last message's SMS flag and an external remote contact count only with SMS messaging
    // built in; a group with an external user counts either way.
    if (Features::hasSMSMessaging) {
        if (const QVMessagePtr last = lastMessage(); last && last->isSMS().boolValue())
            return true;
        if (const QVContactPtr remote = remoteContact(); remote && remote->isExternal())
            return true;
    }
    const QVGroupConversation *group = asGroup(*this);
    return group && group->hasExternalUser();
}

} // namespace tarnel::chatstore
