// Message identifiers, the constructor and look-ups, states, and what the bubbles read of a message.
#include "chatstore/QVMessage.h"

#include "account/QVXUUID.h"
#include "chatstore/Context.h"
#include "chatstore/EntityHelpers.h"
#include "chatstore/EntityQueries.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "foundation/Console.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"

#include <QRandomGenerator>

#include <optional>

namespace tarnel::chatstore {

namespace {

const Logger kQVMessageHelperLog("QVMessage");

// The group delivery record lives under prefix + uid + suffix; the per-reader time key below uses
// a different prefix and no suffix.
const QString kDeliveredInfoKeyPrefix = QStringLiteral("com.corvanta.messageStatus.groupChat.messageId:");
const QString kDeliveredInfoKeySuffix = QStringLiteral(".deliveredInfo");
const QString kTimeDictKeyPrefix = QStringLiteral("com.corvanta.messageStatus.messageId:");

// A stored per-reader dictionary: every value text.
bool isTextDictionary(const QVariant &v)
{
    // Anything other than a map, including an invalid value, fails, so readers treat it as having
    // no times.
    if (v.typeId() != QMetaType::QVariantMap)
        return false;
    const QVariantMap map = v.toMap();
    // An empty map passes because all_of over nothing is true.
    return std::all_of(map.cbegin(), map.cend(), [](const QVariant &e) { return e.typeId() == QMetaType::QString; });
}

// One non-text value makes the whole stored map read as empty.
QVariantMap readTimes(const QVariant &stored) { return isTextDictionary(stored) ? stored.toMap() : QVariantMap(); }

QVariant mergedTimes(const QVariant &stored, const QVariantMap &given)
{
    // A stored value that is not a text dictionary is replaced by the given map, not merged with
    // it.
    if (!isTextDictionary(stored))
        return given;
    QVariantMap merged = stored.toMap();
    // A reader in both maps takes the given time; stored readers missing from the given map stay,
    // so writing never removes entries.
    for (auto it = given.cbegin(); it != given.cend(); ++it)
        merged.insert(it.key(), it.value());
    return merged;
}

} // namespace

namespace {

// A message's stored time in milliseconds when it is a plain one that time() reads as a valid time as it is.
// Comparing two of these answers what comparing the two times does, without making them: a catch-up compares
// every new message with its conversation's last.
std::optional<qint64> plainMilliseconds(const QVMessage &message)
{
    constexpr qint64 kPlainRange = qint64(1) << 50; // about 35,000 years either side of 1970
    // Only a time stored as a qint64 qualifies; any other stored form falls back to comparing
    // QDateTime values.
    const auto *ms = std::get_if<qint64>(&message.value(MessageCol::time));
    // Values at or beyond 2^50 in either direction also fall back to the QDateTime path.
    if (!ms || *ms <= -kPlainRange || *ms >= kPlainRange)
        return std::nullopt;
    return *ms;
}

} // namespace

// Makes the message the conversation's last unless the current last is strictly newer, using raw
// milliseconds when both times allow it and QDateTime otherwise.
void entity::adoptAsLastMessageIfNewer(QVConversation &conversation, QVMessage &message)
{
    // Times tie at the millisecond (a burst, a server's whole seconds): of two at the same time the one that came
    // later is the last, as the room lists it below the other.
    const QVMessagePtr last = conversation.lastMessage();
    // Already the last: nothing to change.
    if (last.get() == &message)
        return;
    if (last) {
        const std::optional<qint64> newTime = plainMilliseconds(message);
        const std::optional<qint64> lastTime = plainMilliseconds(*last);
        if (newTime && lastTime) {
            // The comparison uses >=, so a tie goes to the newcomer: with both at 1000 ms, the
            // message replaces the last.
            if (*newTime >= *lastTime)
                conversation.setLastMessage(&message);
            // Returns even when the message is older, so the slower comparison below runs only
            // when either time is not plain.
            return;
        }
    }
    // With a valid message time and an invalid last time, the message is adopted. With an invalid
    // message time, it is adopted only when there is no last message.
    if (!last || (message.time().isValid() && (!last->time().isValid() || message.time() >= last->time())))
        conversation.setLastMessage(&message);
}

QString QVMessage::udid() { return QVXUUID::UUID(); }

QString QVMessage::randomStringWithLength(int length)
{
    static const QLatin1String letters("abcdefghijklmnopqrstuvwxyz");
    QString out;
    // A negative length reserves nothing and skips the loop, giving an empty string.
    out.reserve(std::max(0, length));
    for (int i = 0; i < length; ++i)
        out += QChar(letters[qsizetype(QRandomGenerator::global()->generate() % quint32(letters.size()))]);
    return out;
}

QString QVMessage::newMessageUID()
{
    // The result takes the form "<device id>-<8 letters>-<ms since epoch>".
    return QStringLiteral("%1-%2-%3")
        .arg(udid(), randomStringWithLength(8), QString::number(QDateTime::currentMSecsSinceEpoch()));
}

QVMessagePtr QVMessage::newMessageWithUid(const QString &uid, const QString &text, const QVAttachment *attachment,
                                          const QVContact *senderContact, bool isIncoming, const QDateTime &time,
                                          bool isRead, int state, const QString &replyTo,
                                          const QVConversation *inConversation, Context *context, bool isForwarded)
{
    // Resolving the conversation first means a failed look-up returns before anything is inserted.
    const QVConversationPtr conversation = entity::inContext(inConversation, context);
    if (!conversation)
        return nullptr;
    auto message = context->insert<QVMessage>();
    // An empty uid is replaced as well as a null one.
    message->setUid(uid.isEmpty() ? newMessageUID() : uid);
    message->setIsBroadcastMessage(false);
    message->setText(text);
    // Attachment and sender are optional; any that does not resolve in this context stays unset.
    if (const QVAttachmentPtr a = entity::inContext(attachment, context))
        message->setAttachment(a.get());
    if (const QVContactPtr sender = entity::inContext(senderContact, context))
        message->setSenderContact(sender.get());
    message->setIsIncoming(isIncoming);
    message->setTime(time);
    message->setIsRead(isRead);
    message->setState(state);
    message->setReplyTo(replyTo);
    message->setIsForwarded(isForwarded);
    // The time is already set at this point, which the adoption below needs because it compares
    // that time with the conversation's last.
    message->setInConversation(conversation.get());
    entity::adoptAsLastMessageIfNewer(*conversation, *message);
    return message;
}

QVMessagePtr QVMessage::messageWithUid(const QString &uid, const QVContact *localContact, Context *context)
{
    const QVContactPtr local = entity::inContext(localContact, context);
    if (uid.isEmpty() || !local)
        return nullptr;
    // When several messages match, the first in fetch order is returned.
    const auto found = context->fetchAs<QVMessage>(queries::messagesWithUidOfLocalContact(uid, local->objectID()));
    return found.empty() ? nullptr : found.front();
}

QVMessagePtr QVMessage::messageWithStanzaId(const QString &stanzaId, const QString &body, Context *context)
{
    // Only a null body is rejected; an empty body is still searched.
    if (body.isNull() || stanzaId.isEmpty() || !context)
        return nullptr;
    QString error;
    const auto found = context->fetchAs<QVMessage>(queries::messagesWithUid(stanzaId), &error);
    // A uid stored more than once is logged and handled like a failed fetch.
    if (!error.isEmpty() || found.size() > 1) {
        kQVMessageHelperLog.error("Not handled error");
        return nullptr;
    }
    return found.empty() ? nullptr : found.front();
}

QString QVMessage::locationBodyText() { return QStringLiteral("[Location]"); }

QString QVMessage::locationImageCacheKeyWith(const QString &key)
{
    return QStringLiteral("com.corvanta.map.bubble.cell.") + key;
}

// The context argument is ignored; only the in-memory state changes.
void QVMessage::markAsSentInManagedObjectContext(Context *) { setState(MessageState::Sent); }
void QVMessage::markAsFailInManagedObjectContext(Context *) { setState(MessageState::Failed); }

void QVMessage::readInManagedObjectContext(Context *)
{
    // Writes only when the flag is not already true.
    if (!isRead().boolValue())
        setIsRead(true);
}

int QVMessage::dataType() const
{
    if (const QVAttachmentPtr a = attachment()) {
        const QString mime = a->mimeType();
        // Only an "image/..." type with a thumbnail counts as Image; an image without one falls
        // through and is shown as a File.
        if (mime.section(QLatin1Char('/'), 0, 0) == QLatin1String("image") && a->hasThumbnail().boolValue())
            return MessageDataType::Image;
        return a->attachmentType().integerValue() == AttachmentType::AudioClip ? MessageDataType::AudioClip
                                                                               : MessageDataType::File;
    }
    // An attachment takes precedence over coordinates; both latitude and longitude need values to
    // give Location.
    return latitude().hasValue() && longitude().hasValue() ? MessageDataType::Location : MessageDataType::Text;
}

int QVMessage::messageState() const
{
    // The delivered flag wins over state, even over Failed.
    if (isDelivered().boolValue())
        return DeliveryState::Delivered;
    switch (state().integerValue()) {
    case MessageState::Sent: return DeliveryState::Sent;
    case MessageState::Failed: return DeliveryState::Failed;
    // New, unset or unknown states all show as Sending.
    default: return DeliveryState::Sending;
    }
}

QString QVMessage::sender() const
{
    const QVContactPtr contact = senderContact();
    return contact ? contact->displayName() : QString();
}

// Built without creating the message's folders: a bubble asking where a file would be changes nothing.
QString QVMessage::localMediaURL() const
{
    const QVAttachmentPtr a = attachment();
    // The path comes from the message uid and the attachment's file name.
    return a ? QVAttachment::attachmentFilePath(uid(), a->fileName()) : QString();
}

QString QVMessage::thumbnailURL() const
{
    const QVAttachmentPtr a = attachment();
    return a && a->hasThumbnail().boolValue() ? QVAttachment::thumbnailFilePath(uid(), a->fileName()) : QString();
}

QString QVMessage::fileName() const
{
    const QVAttachmentPtr a = attachment();
    return a ? a->fileName() : QString();
}

qint64 QVMessage::fileSize() const
{
    const QVAttachmentPtr a = attachment();
    // With no attachment the size is 0.
    return a ? a->fileSize().integerValue() : 0;
}

QVariantMap QVMessage::storedReadTime() const { return readTimes(readTimeDict()); }
void QVMessage::setStoredReadTime(const QVariantMap &times) { setReadTimeDict(mergedTimes(readTimeDict(), times)); }
QVariantMap QVMessage::storedReceivedTime() const { return readTimes(receivedTimeDict()); }
void QVMessage::setStoredReceivedTime(const QVariantMap &times)
{
    setReceivedTimeDict(mergedTimes(receivedTimeDict(), times));
}

// One-to-one: only delivered messages qualify. The answer is yes when there are no received times
// yet, or when the remote read flag is 1 and there are no read times yet.
bool QVMessage::needSendNetworkRequestWith(int recipients) const
{
    if (recipients == 1) {
        if (messageState() != DeliveryState::Delivered)
            return false;
        if (storedReceivedTime().isEmpty())
            return true;
        if (!isReadByRemote().hasValue() || isReadByRemote().integerValue() != 1)
            return false;
        return storedReadTime().isEmpty();
    }
    // Groups: with 3 recipients, the answer is yes until there are 2 received times and 3 read
    // times. A recipient count of 0 or less always gives false.
    if (storedReceivedTime().size() < recipients - 1)
        return true;
    return storedReadTime().size() < recipients;
}

bool QVMessage::isTimeDictAvailable() const
{
    // Only checks that a dictionary is stored under this uid's key; its contents are not examined.
    return UserDefaults::standard().object(kTimeDictKeyPrefix + uid()).typeId() == QMetaType::QVariantMap;
}

void QVMessage::storeDeliveredInfoForGroupChatWith(const QString &member, const QDateTime &date)
{
    console::printLine(QStringLiteral("storedDeliveredInfoForGroupChat"));
    const QString key = kDeliveredInfoKeyPrefix + uid() + kDeliveredInfoKeySuffix;
    QVariantMap info = UserDefaults::standard().dictionary(key);
    // A second delivery from the same member overwrites the earlier date.
    info.insert(member, date);
    UserDefaults::standard().setDictionary(key, info);
}

std::optional<QVariantMap> QVMessage::getDeliveredInfoForGroupChat() const
{
    const QVariant stored = UserDefaults::standard().object(kDeliveredInfoKeyPrefix + uid() + kDeliveredInfoKeySuffix);
    // Returns nullopt when the key is missing or holds a non-dictionary, which keeps it apart from
    // a stored empty map.
    if (stored.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return stored.toMap();
}

} // namespace tarnel::chatstore
