// Finding one-to-one conversations, and what the conversation list shows of a conversation.
#include "chatstore/QVConversation.h"

#include "chatstore/Context.h"
#include "chatstore/ConversationMerge.h"
#include "chatstore/EntityHelpers.h"
#include "chatstore/EntityQueries.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVMessage.h"
#include "chatstore/StoreQueries.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/PeerText.h"

namespace tarnel::chatstore {

namespace {

const Logger kQVConversationHelperLog("QVConversation");

QString localized(const char *key) { return QVXLocalizationDefs::LocalizedStringInMessage(QLatin1String(key)); }

} // namespace

QVConversationPtr QVConversation::conversationWith(const QVContact *localContact, const QVContact *remoteContact,
                                                   Context *context, bool create)
{
    const QVContactPtr local = entity::inContext(localContact, context);
    const QVContactPtr remote = entity::inContext(remoteContact, context);
    if (!local || !remote)
        return nullptr;
    QString error;
    auto found = context->fetchAs<QVConversation>(
        queries::conversationsBetween(local->objectID(), remote->objectID(), true), &error);
    if (!error.isEmpty()) {
        kQVConversationHelperLog.error("{}: {}", "conversationWith", error);
        return nullptr;
    }
    std::vector<QVConversationPtr> kept;
    for (const auto &c : found)
        if (!c->deletedByUser().boolValue())
            kept.push_back(c);
    // Two copies are seen only for the moment until two contexts' changes meet and become one; the one that
    // will stay answers meanwhile.
    if (!kept.empty())
        return conversations::preferred(kept);
    if (!create)
        return nullptr;
    // The store keeps one conversation per pair: one the user deleted comes back (its messages went with
    // the deletion).
    if (QVConversationPtr deleted = conversations::preferred(found)) {
        deleted->setDeletedByUser(false);
        return deleted;
    }
    auto conversation = context->insert<QVConversation>();
    conversation->setLocalContact(local.get());
    conversation->setRemoteContact(remote.get());
    return conversation;
}

QVConversationPtr QVConversation::conversationWithLocalContact(const QVContact *localContact,
                                                               const QVContact *remoteContact, Context *context)
{
    const QVContactPtr local = entity::inContext(localContact, context);
    const QVContactPtr remote = entity::inContext(remoteContact, context);
    if (!local || !remote) {
        kQVConversationHelperLog.info("Empty local contact or remote contact");
        return nullptr;
    }
    QString error;
    auto found = context->fetchAs<QVConversation>(
        queries::conversationsBetween(local->objectID(), remote->objectID(), true), &error);
    if (!error.isEmpty())
        return nullptr;
    if (!found.empty())
        return conversations::preferred(found);
    auto conversation = context->insert<QVConversation>();
    conversation->setLocalContact(local.get());
    conversation->setRemoteContact(remote.get());
    return conversation;
}

QString QVConversation::mainText() const
{
    const QVContactPtr remote = remoteContact();
    return remote ? remote->displayName() : QString();
}

QString QVConversation::previewText(const QVMessage &message)
{
    return previewText(message, message.text());
}

QString QVConversation::previewText(const QVMessage &message, const QString &text)
{
    if (const QVAttachmentPtr attachment = message.attachment()) {
        const qint64 type = attachment->attachmentType().integerValue();
        // A file's name as the bubble shows it: without the characters that reorder it ("report\u202Efdp.sh"
        // is a ".sh", not "reporths.pdf").
        if (type == AttachmentType::File)
            return text.isEmpty() ? localized("com.corvanta.message-attachment")
                                  : QStringLiteral("📎") + PeerText::isolated(PeerText::withoutHiddenControls(text));
        if (type == AttachmentType::AudioClip)
            return localized("com.corvanta.message-audio-clip");
    }
    // The sender's text reads as a whole of its own, as in its bubble: isolated from the mark before it and
    // from whatever a list or a notification puts after it.
    if (message.latitude().hasValue() && message.longitude().hasValue()) {
        if (text.isEmpty() || text == QVMessage::locationBodyText())
            return QStringLiteral("📍") + localized("com.corvanta.zelvo.chat-room.attachment.location");
        return QStringLiteral("📍") + PeerText::isolated(text);
    }
    return PeerText::isolated(text);
}

QString QVConversation::detailText() const
{
    const QVMessagePtr last = lastMessage();
    return last ? previewText(*last) : QString();
}

qint64 QVConversation::unreadMessageCount() const
{
    qint64 unread = 0;
    if (Context *context = managedObjectContext(); context && !isGone())
        unread = std::max<qint64>(0, context->count(queries::unreadMessagesInConversation(objectID())));
    return unread + messageInitCount().integerValue();
}

QString QVConversation::serverInfoText() const
{
    const QVContactPtr remote = remoteContact();
    return remote ? remote->inServerName() : QString();
}

QDateTime QVConversation::lastMessageTime() const
{
    const QVMessagePtr last = lastMessage();
    return last ? last->time() : QDateTime();
}

std::vector<QVAttachmentPtr> QVConversation::fetchAllAttachments() const
{
    std::vector<QVAttachmentPtr> out;
    Context *context = managedObjectContext();
    if (!context || isGone())
        return out;
    for (const auto &message : context->fetchAs<QVMessage>(queries::messagesWithAttachmentInConversation(objectID())))
        if (QVAttachmentPtr attachment = message->attachment())
            out.push_back(std::move(attachment));
    return out;
}

} // namespace tarnel::chatstore
