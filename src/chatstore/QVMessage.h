#pragma once

#include "chatstore/FetchRequest.h"
#include "chatstore/JSMessageData.h"
#include "chatstore/ManagedObject.h"

#include <QVariantMap>

#include <optional>

namespace tarnel::chatstore {

class QVConversation;
class QVContact;
class QVAttachment;
class QVSpecialConversation;

// Values of QVMessage.state.
namespace MessageState {
enum : int { New = 0, Sent = 1, Failed = 2 };
}
// Delivery state of a message as the bubbles show it (computed).
namespace DeliveryState {
enum : int { Sending = 0, Sent = 1, Delivered = 2, Failed = 3 };
}
// Data type of a message as the bubbles show it (computed); 2 is never produced.
namespace MessageDataType {
enum : int { Text = 0, Image = 1, AudioClip = 3, Location = 4, File = 5 };
}

// One chat message. Booleans and numbers keep "no value" apart from NO/0 (see NumberValue).
class QVMessage : public ManagedObject, public JSMessageData
{
public:
    static constexpr Entity kEntity = Entity::Message;
    static QString entityName() { return schema::entityName(kEntity); }
    static FetchRequest fetchRequest() { return FetchRequest(kEntity); }
    explicit QVMessage(ObjectInit &&init) : ManagedObject(std::move(init)) {}

    QString uid() const { return textValue(MessageCol::uid); }
    void setUid(const QString &v) { setTextValue(MessageCol::uid, v); }
    QString text() const override { return textValue(MessageCol::text); }
    void setText(const QString &v) { setTextValue(MessageCol::text, v); }
    // The text as fetched, without reading the store: the whole, or the start of a long one fetched by a list
    // (*isWhole false; text() reads the rest).
    QString loadedText(bool *isWhole = nullptr) const { return loadedTextValue(MessageCol::text, isWhole); }
    QDateTime time() const { return dateValue(MessageCol::time); }
    void setTime(const QDateTime &v) { setDateValue(MessageCol::time, v); }
    // The local calendar day of time as year*10000 + month*100 + day, in decimal; kept until time changes.
    QString sectionIdentifier() const;
    NumberValue isIncoming() const { return numberValue(MessageCol::isIncoming); }
    void setIsIncoming(const NumberValue &v) { setNumberValue(MessageCol::isIncoming, v); }
    NumberValue isRead() const { return numberValue(MessageCol::isRead); }
    void setIsRead(const NumberValue &v) { setNumberValue(MessageCol::isRead, v); }
    NumberValue isDelivered() const { return numberValue(MessageCol::isDelivered); }
    void setIsDelivered(const NumberValue &v) { setNumberValue(MessageCol::isDelivered, v); }
    NumberValue isReadByRemote() const { return numberValue(MessageCol::isReadByRemote); }
    void setIsReadByRemote(const NumberValue &v) { setNumberValue(MessageCol::isReadByRemote, v); }
    NumberValue state() const { return numberValue(MessageCol::state); }
    void setState(const NumberValue &v) { setNumberValue(MessageCol::state, v); }
    NumberValue isForwarded() const { return numberValue(MessageCol::isForwarded); }
    void setIsForwarded(const NumberValue &v) { setNumberValue(MessageCol::isForwarded, v); }
    NumberValue isSMS() const { return numberValue(MessageCol::isSMS); }
    void setIsSMS(const NumberValue &v) { setNumberValue(MessageCol::isSMS, v); }
    NumberValue isBroadcastMessage() const { return numberValue(MessageCol::isBroadcastMessage); }
    void setIsBroadcastMessage(const NumberValue &v) { setNumberValue(MessageCol::isBroadcastMessage, v); }
    NumberValue hasReceivedBlockMessage() const { return numberValue(MessageCol::hasReceivedBlockMessage); }
    void setHasReceivedBlockMessage(const NumberValue &v) { setNumberValue(MessageCol::hasReceivedBlockMessage, v); }
    QString replyTo() const { return textValue(MessageCol::replyTo); }
    void setReplyTo(const QString &v) { setTextValue(MessageCol::replyTo, v); }
    NumberValue latitude() const { return numberValue(MessageCol::latitude); }
    void setLatitude(const NumberValue &v) { setNumberValue(MessageCol::latitude, v); }
    NumberValue longitude() const { return numberValue(MessageCol::longitude); }
    void setLongitude(const NumberValue &v) { setNumberValue(MessageCol::longitude, v); }
    // Per-reader times (reader → time text); stored as given, invalid when never set.
    QVariant readTimeDict() const { return jsonValue(MessageCol::readTimeDict); }
    void setReadTimeDict(const QVariant &v) { setJsonValue(MessageCol::readTimeDict, v); }
    QVariant receivedTimeDict() const { return jsonValue(MessageCol::receivedTimeDict); }
    void setReceivedTimeDict(const QVariant &v) { setJsonValue(MessageCol::receivedTimeDict, v); }
    NumberValue displayHeight() const { return numberValue(MessageCol::displayHeight); }
    void setDisplayHeight(const NumberValue &v) { setNumberValue(MessageCol::displayHeight, v); }

    std::shared_ptr<QVConversation> inConversation() const;
    void setInConversation(const QVConversation *conversation);
    ObjectId inConversationId() const { return referenceId(MessageCol::inConversation); }
    std::shared_ptr<QVContact> senderContact() const;
    void setSenderContact(const QVContact *contact);
    // A message has at most one attachment and an attachment belongs to one message.
    std::shared_ptr<QVAttachment> attachment() const;
    void setAttachment(const QVAttachment *attachment);
    std::shared_ptr<QVConversation> asLastMessageInConversation() const;
    std::shared_ptr<QVSpecialConversation> asPreview() const;

    // ---- identifiers, constructors and look-ups (QVMessageHelper.cpp)
    //
    // A new message uid: the device identifier, eight random lowercase letters and the time in milliseconds
    // since 1970, joined with "-".
    static QString newMessageUID();
    static QString udid();
    static QString randomStringWithLength(int length);
    // Inserts a message (not saved) with the given values (a null uid gets a new one) into `inConversation`,
    // where it becomes the last message unless the last one is as new or newer. Nil without a context or a
    // conversation.
    static std::shared_ptr<QVMessage> newMessageWithUid(const QString &uid, const QString &text,
                                                        const QVAttachment *attachment, const QVContact *senderContact,
                                                        bool isIncoming, const QDateTime &time, bool isRead, int state,
                                                        const QString &replyTo, const QVConversation *inConversation,
                                                        Context *context, bool isForwarded);
    // The message with this uid in a conversation of the local contact; nil when none.
    static std::shared_ptr<QVMessage> messageWithUid(const QString &uid, const QVContact *localContact,
                                                     Context *context);
    // The stored message of a message stanza (anything with elementID() and body(), such as the chat
    // engine's stanza type), by its id; nil for a stanza without body, no match, or a uid stored more
    // than once.
    template<typename Stanza>
    static std::shared_ptr<QVMessage> messageWithXMPPMessage(const Stanza &message, Context *context)
    {
        return messageWithStanzaId(message.elementID(), message.body(), context);
    }
    static std::shared_ptr<QVMessage> messageWithStanzaId(const QString &stanzaId, const QString &body,
                                                          Context *context);
    // "[Location]": the body of a location message without caption.
    static QString locationBodyText();
    // The cache key of the rendered map of a location bubble.
    static QString locationImageCacheKeyWith(const QString &key);

    // ---- state (the context argument is not needed: the message changes itself; nothing is saved)
    void markAsSentInManagedObjectContext(Context *context = nullptr);
    void markAsFailInManagedObjectContext(Context *context = nullptr);
    void readInManagedObjectContext(Context *context = nullptr);

    // ---- what the bubbles read
    int dataType() const override;
    int messageState() const override;
    QString sender() const override;
    QDateTime date() const override { return time(); }
    QString localMediaURL() const override;
    QString thumbnailURL() const override;
    QString fileName() const override;
    qint64 fileSize() const override;

    // ---- per-reader times (reader → time text); writing adds to what is stored, never removes
    QVariantMap storedReadTime() const;
    void setStoredReadTime(const QVariantMap &times);
    QVariantMap storedReceivedTime() const;
    void setStoredReceivedTime(const QVariantMap &times);
    // Whether receipts of this message are still to be asked for, with this many recipients (1: one-to-one).
    bool needSendNetworkRequestWith(int recipients) const;

    // ---- the group delivery record in the standard user defaults
    bool isTimeDictAvailable() const;
    void storeDeliveredInfoForGroupChatWith(const QString &member, const QDateTime &date);
    std::optional<QVariantMap> getDeliveredInfoForGroupChat() const;

protected:
    void columnsDidChange(quint64 columns) override;

private:
    mutable std::optional<QString> m_sectionIdentifier;
};

using QVMessagePtr = std::shared_ptr<QVMessage>;

} // namespace tarnel::chatstore

// Announcements name a stored message by this (the chat manager's "message parsed" one).
Q_DECLARE_METATYPE(tarnel::chatstore::QVMessagePtr)
