// Every stanza the chat manager writes itself: chat messages built from stored messages, commands, group
// actions, invitations, notes to the user's other devices, subjects and delivery receipts; and what the
// results of attachment uploads make it send.
#include "chat/ChatStanzas.h"
#include "chat/JidHelpers.h"
#include "chat/QVChatManager.h"
#include "chat/QVXXmppDomainManager.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVConversation.h"
#include "foundation/Log.h"
#include "foundation/QVXMessageSettings.h"

namespace tarnel::chat {

using namespace tarnel::chatstore;

namespace {

const Logger kQVChatManagerSendingLog("QVChatManager");

// How each kind of message goes out.
struct KindRule {
    // The type is the stanza type; content picks the child element; copy says which recipients
    // also get a copy sent to the user's own account; body picks any added body text.
    QString type = QString();
    enum Content { Standard, None, Call, ScreenSharing } content = Standard;
    QString state = QString(); // of the call or screen-sharing element
    // FirstRecipient copies once per send, for the first recipient in the list; group-chat stanzas
    // are never copied, whatever this says.
    enum Copy { NoCopy, EveryRecipient, FirstRecipient } copy = EveryRecipient;
    enum Body { NoBody, ConferenceInitiated, TextWhenAny } body = NoBody;
};

// Fields left out take their defaults, so kind 0 is a chat with standard content, a copy for every
// recipient and no added body. Kind 2 sends a bare chat stanza, copied only for the first
// recipient. Kinds 6, 7 and any unknown kind fall to a normal stanza with standard content, copied
// for every recipient.
KindRule ruleOfKind(int kind)
{
    switch (kind) {
    case 0: return {kChat};
    case 1: return {kGroupChat, KindRule::Standard, {}, KindRule::NoCopy};
    case 2: return {kChat, KindRule::None, {}, KindRule::FirstRecipient};
    case 3: return {kChat, KindRule::None};
    case 4: return {kNormal, KindRule::Call, QStringLiteral("dialing"), KindRule::NoCopy};
    case 5: return {kNormal, KindRule::Call, QStringLiteral("canceled"), KindRule::NoCopy};
    case 8:
        return {kGroupChat, KindRule::Call, QStringLiteral("initiating"), KindRule::NoCopy,
                KindRule::ConferenceInitiated};
    case 9:
        return {kGroupChat, KindRule::Call, QStringLiteral("conferencing"), KindRule::NoCopy, KindRule::TextWhenAny};
    case 10: return {kGroupChat, KindRule::Call, QStringLiteral("leaving"), KindRule::NoCopy, KindRule::TextWhenAny};
    case 11: return {kNormal, KindRule::ScreenSharing, QStringLiteral("accepted")};
    case 12: return {kNormal, KindRule::ScreenSharing, QStringLiteral("rejected")};
    default: return {kNormal}; // 6, 7 and every other kind
    }
}

// Text and the forwarded flag are always set. An attachment element is added only when the message
// has an attachment. Each coordinate is set only when it has a value, so a message with only a
// latitude carries only that.
UserMessageContent standardContent(const QVMessage &message)
{
    UserMessageContent c;
    c.text = message.text();
    c.isForwarded = message.isForwarded().boolValue();
    if (const QVAttachmentPtr a = message.attachment()) {
        AttachmentElement e;
        e.fid = a->fid();
        e.fileName = a->sharedFileName();
        e.fileType = a->mimeType();
        e.fileSize = a->fileSize().integerValue();
        e.hasThumbnail = a->hasThumbnail().boolValue();
        e.attachmentType = a->attachmentType().intValue();
        c.attachment = e;
    }
    if (message.latitude().hasValue())
        c.latitude = message.latitude().doubleValue();
    if (message.longitude().hasValue())
        c.longitude = message.longitude().doubleValue();
    c.replyTo = message.replyTo();
    return c;
}

} // namespace

// Empty when there is no stream, and the own-account copy and MUC notes are built with that empty
// address.
QString QVChatManager::ownBareJid() const
{
    const xmpp::XmppStream *stream = xmppStream();
    return stream ? stream->myJID().bare() : QString();
}

// Without a stream the stanza is dropped with only a warning; nothing is queued for later.
void QVChatManager::sendStanza(const MessageStanza &stanza)
{
    if (xmpp::XmppStream *stream = xmppStream())
        stream->sendMessage(stanza);
    else
        kQVChatManagerSendingLog.warn("no stream: stanza {} not sent", stanza.elementID());
}

// Sends one stanza per recipient, each using the message's uid as its element id. For example,
// kind 2 sent to two contacts gives two bare chat stanzas, and only the first is copied to the own
// account. Kind 1 with a profile at version 5.2 or later gives group-chat stanzas that ask for
// receipts and have no copy.
void QVChatManager::sendMessageWithQVMessage(const QVMessage *message, const QStringList &to, int kind)
{
    if (!message)
        return;
    const KindRule rule = ruleOfKind(kind);
    const QString id = message->uid();
    const QString own = ownBareJid();
    // Tracks whether a FirstRecipient copy has already gone out, so later recipients are skipped.
    bool copied = false;
    for (const QString &recipient : to) {
        MessageStanza stanza;
        switch (rule.content) {
        case KindRule::Standard: stanza = userMessage(rule.type, recipient, id, standardContent(*message)); break;
        case KindRule::None: stanza = MessageStanza::create(rule.type, recipient, id); break;
        case KindRule::Call:
            stanza = MessageStanza::create(rule.type, recipient, id);
            // The call type is read from the message settings, not from the message itself.
            stanza.addChild(callElement(rule.state, QVXMessageSettings::stringForKey(kCallTypeKey)));
            break;
        case KindRule::ScreenSharing: {
            stanza = MessageStanza::create(rule.type, recipient, id);
            const auto conversation = message->inConversation();
            stanza.addChild(
                screenSharingElement(rule.state, conversation ? conversation->screenSharingId() : QString()));
            break;
        }
        }
        if (rule.body == KindRule::ConferenceInitiated) {
            const QVContactPtr local = localContact();
            // Uses the local contact's display name, or an empty name when there is no local
            // contact.
            stanza.addBody(
                QStringLiteral("%1 initiated a conference call").arg(local ? local->displayName() : QString()));
        } else if (rule.body == KindRule::TextWhenAny && !message->text().isEmpty()) {
            stanza.addBody(message->text());
        }

        const bool copy = rule.copy == KindRule::EveryRecipient || (rule.copy == KindRule::FirstRecipient && !copied);
        if (copy && rule.type != kGroupChat) {
            // The copy is addressed with the recipient's bare JID and is made before the receipt
            // request is added below.
            sendStanza(ownAccountCopy(stanza, own, Jid::parse(recipient).bare()));
            copied = true;
        }
        // Without a profile this is false, so group messages ask for receipts only on profile
        // version 5.2 or later; chats of kind 0 always ask.
        const bool groupReceipts = m_profile && m_profile->isCurrentVersionGreaterThanOrEqualTo(QStringLiteral("5.2"));
        if (kind == 0 || (kind == 1 && groupReceipts))
            stanza.addReceiptRequest();
        kQVChatManagerSendingLog.debug("sending message {} of kind {}", id, kind);
        sendStanza(stanza);
    }
}

// Converts the raw int to a CommandType and asks the chat-layer function for its name; a null
// result means the type has no name.
QString QVChatManager::qv_stringFromCommandType(int type) { return chat::qv_stringFromCommandType(CommandType(type)); }

void QVChatManager::sendCommandWithType(int type, const QString &to, const QString &stringValue)
{
    if (qv_stringFromCommandType(type).isNull()) {
        // Nothing of ours sends one; a command without a name would mean nothing to its receiver.
        kQVChatManagerSendingLog.warn("command type {} has no name; not sent", type);
        return;
    }
    // The recipient keeps its full JID, resource included, and each command gets a fresh uid.
    sendStanza(commandMessage(CommandType(type), Jid::parse(to).full(), QVMessage::newMessageUID(), stringValue));
}

void QVChatManager::sendGroupActionMessageWithElementId(const QString &elementId, const QString &action,
                                                        const QVGroupConversation *group)
{
    if (!group)
        return;
    // Addressed to the group's bare JID; nothing is sent for a null group.
    sendStanza(groupActionMessage(jidWithGroup(*group).bare(), elementId, action, linkedFromServerName()));
}

// One group invitation lists every non-null contact. Each of those contacts then gets a personal
// invitation that points back at it through the shared invitationId. Null contacts are skipped in
// both passes. With sendMucJoin, a join note carrying the same id follows.
void QVChatManager::xmppInviteContacts(const std::vector<QVContactPtr> &contacts, const QString &roomJid,
                                       bool sendMucJoin)
{
    const QString fromServerName = linkedFromServerName();
    QList<InvitedMember> members;
    for (const QVContactPtr &contact : contacts)
        if (contact)
            members.append({jidWithContact(*contact).bare(), contact->inServerName()});
    const QString invitationId = QVMessage::newMessageUID();
    sendStanza(groupInvitation(roomJid, invitationId, members, fromServerName));
    for (const QVContactPtr &contact : contacts)
        if (contact)
            sendStanza(
                personalInvitation(jidWithContact(*contact).bare(), QVMessage::newMessageUID(), roomJid, invitationId));
    if (sendMucJoin)
        qv_sendMucMessageWithAction(QStringLiteral("join"), roomJid, invitationId);
}

void QVChatManager::qv_sendMucMessageWithAction(const QString &action, const QString &roomJid, const QString &messageId)
{
    // The note goes to the user's own bare JID with a fresh uid, and messageId links it to the
    // message it concerns.
    sendStanza(mucNote(ownBareJid(), QVMessage::newMessageUID(), action, roomJid, messageId));
}

void QVChatManager::changeRoomSubject(const QString &subject, const QVGroupConversation *group)
{
    if (!group)
        return;
    sendStanza(titleChange(jidWithGroup(*group).bare(), QVMessage::newMessageUID(), subject, linkedFromServerName()));
}

void QVChatManager::qv_sendReceivedResponseForMessage(const MessageStanza &message)
{
    kQVChatManagerSendingLog.trace("{} has receipt request", message.elementID());
    // The receipt gets a fresh uid of its own.
    sendStanza(receiptFor(message, QVMessage::newMessageUID()));
}

bool QVChatManager::isLocalContactAdminOfGroupConversation(const QVGroupConversation *group) const
{
    const QVContactPtr local = localContact();
    // False for a null group or when there is no local contact.
    return group && local && group->hasAdmin(local.get());
}

bool QVChatManager::isRoomExists(const QString &roomJid) const
{
    const QVContactPtr local = localContact();
    QVXPersistenceController *controller = persistenceController();
    // Without a local contact or a store, every room reads as not existing.
    if (!local || !controller)
        return false;
    return QVGroupConversation::groupConversationWithRoomJIDString(roomJid, local.get(), controller->mainContext(),
                                                                   false)
        != nullptr;
}

// ---- upload results ----------------------------------------------------------------------------------------

void QVChatManager::imageUploadSuccess(const QVariant &object)
{
    // Only an attachment that is linked to a message is handled; otherwise the upload progress
    // entry is left untouched.
    const QVAttachmentPtr attachment = object.value<QVAttachmentPtr>();
    const QVMessagePtr message = attachment ? attachment->inMessage() : nullptr;
    if (!message)
        return;
    const xmpp::XmppStream *stream = xmppStream();
    kQVChatManagerSendingLog.debug(">>> QVChatManager get uploading success notification for message: {}",
                                   message->uid());
    kQVChatManagerSendingLog.debug(">>> Is xmppStream connected: {}", stream && stream->isConnected() ? "YES" : "NO");
    const auto conversation = message->inConversation();
    // The group cast is tried first, so group conversations go out as kind 1 to the room's bare
    // JID. Other conversations go out as kind 0 to their remote contact, and nothing is sent when
    // there is no remote contact. Progress is removed either way.
    if (auto group = std::dynamic_pointer_cast<QVGroupConversation>(conversation)) {
        sendMessageWithQVMessage(message.get(), {jidWithGroup(*group).bare()}, 1);
    } else if (conversation) {
        if (const QVContactPtr remote = conversation->remoteContact())
            sendMessageWithQVMessage(message.get(), {jidWithContact(*remote).bare()}, 0);
    }
    removeImageUploadProgressForMessageUID(message->uid());
}

void QVChatManager::imageUploadFailed(const QVariant &object)
{
    const QVAttachmentPtr attachment = object.value<QVAttachmentPtr>();
    const QVMessagePtr message = attachment ? attachment->inMessage() : nullptr;
    if (!message)
        return;
    // The message is marked as failed and is not resent here.
    message->markAsFailInManagedObjectContext();
    // Saved, so the failure shows in every context and survives a crash.
    if (QVXPersistenceController *controller = persistenceController())
        controller->save();
    removeImageUploadProgressForMessageUID(message->uid());
}

void QVChatManager::thumbnailDownloaded(const QVariant &object, const QVariantMap &userInfo)
{
    QVAttachmentPtr attachment = object.value<QVAttachmentPtr>();
    // When the variant holds no attachment, the managed object id in userInfo is looked up in the
    // main context. A null id or a missing store ends the handling with nothing removed.
    if (!attachment && persistenceController()) {
        const ObjectId id = userInfo.value(QLatin1String(kManagedObjectIdKey)).value<ObjectId>();
        if (id)
            attachment = persistenceController()->mainContext()->existing<QVAttachment>(id);
    }
    if (!attachment)
        return;
    if (const QVMessagePtr message = attachment->inMessage())
        removeImageUploadProgressForMessageUID(message->uid());
}

} // namespace tarnel::chat
