#pragma once

#include "chat/ChatEngineSeams.h"
#include "chat/MessageStanza.h"
#include "chatstore/StoreTypes.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace tarnel {
class QVXNetworkRequestDelegate;
}
namespace tarnel::chatstore {
class Context;
class QVXPersistenceController;
} // namespace tarnel::chatstore

namespace tarnel::chat {

struct ParseXmppShared;

// Turns received message stanzas into changes of the chat store: contacts, conversations, groups, messages
// and system messages, receipts, server acknowledgements, view and read markers, group and control stanzas
// (invitations, leaves, removals, title and avatar changes, automatic replies, notes of the user's other
// devices, commands, screen sharing), and starts the attachment downloads of new messages.
//
// One instance per chat run. It is not a queue: the caller picks the context, and with it the thread — the
// chat manager hands live stanzas and history alike to the store's child context. Each batch is saved once; a
// child is then reset so parsed objects do not pile up, and its parent (the store's main context) saves what
// the child pushed, so a parsed batch is on disk without waiting for anyone else. A batch is announced, and
// what it has to tell the delegate (receipts, group follow-ups) told, only once it is stored.
//
// Stanzas that only our own account or the server may send are honoured only from those senders: "outgoing"
// copies, view markers and notes of the other devices from our own bare JID, "kicked" from the room's service
// or a stored admin or owner of the group, automatic replies from the partner of the flagged message, and
// receipts only for messages we sent to that sender. A stanza that cannot be used is logged by id and skipped;
// the rest of the batch is stored. Logs carry ids and kinds, never texts.
class QVXParseXmppOperation final : public StanzaParser
{
public:
    static inline const QString kMessageBatchParsedNotification =
        QStringLiteral("com.corvanta.notification.message.batch.parsed");
    // The batch's stanzas (QList<MessageStanza>) in the user info of kMessageBatchParsedNotification.
    static inline const QString kParsedMessageBatchKey =
        QStringLiteral("com.corvanta.notification.key.parsed.message.batch");
    // The new messages the batch stored from stanzas that came over the socket (QVariantList of
    // chatstore::ObjectId), the last of each conversation, in the order they came: the live messages to announce.
    static inline const QString kParsedLiveMessagesKey = QStringLiteral("tarnel.chat.parsed.live.messages");

    // initWithLocalContactObjectID:persistenceController:. The local contact is read from the main context
    // (main thread) to form lcXMPPJID.
    QVXParseXmppOperation(chatstore::ObjectId localContact,
                          std::shared_ptr<chatstore::QVXPersistenceController> persistenceController);
    ~QVXParseXmppOperation() override;

    // The chat manager's factory: the parser with the delegate, which is also the downloads' delegate when
    // it is a request delegate.
    static std::unique_ptr<StanzaParser> make(chatstore::ObjectId localContact,
                                              const std::shared_ptr<chatstore::QVXPersistenceController> &controller,
                                              StanzaParserDelegate *delegate);

    // Callbacks other than the token questions arrive on the main thread; set and clear on the main thread.
    void setDelegate(StanzaParserDelegate *delegate);
    StanzaParserDelegate *delegate() const;
    // Becomes the delegate of the thumbnail and download requests this object starts.
    void setNetworkDelegate(QVXNetworkRequestDelegate *delegate);
    QVXNetworkRequestDelegate *networkDelegate() const;

    // Blocked bare JID -> the date (QDateTime, or seconds since 1970) from which it is blocked.
    void setBlockingInfo(const QVariantMap &blockingInfo) override;
    QVariantMap blockingInfo() const;

    chatstore::ObjectId lcObjectID() const;
    // The local user's full JID on this device: the local contact's address with the device identifier.
    Jid lcXMPPJID() const;

    // parseMessage:inBatchSize:workingContext:completion:. Returns at once; the work runs on the context's
    // own queue, in consecutive batches of batchSize (at least 1), each followed by
    // kMessageBatchParsedNotification on the main thread. The completion, if any, runs on the main thread
    // after the last batch (also for no stanzas, which post no notification).
    void parseMessages(const QList<MessageStanza> &stanzas, int batchSize, chatstore::Context *context,
                       std::function<void()> completion) override;
    // The same with the duplicate filter applied batch by batch.
    bool parseFilteredMessages(const QList<MessageStanza> &stanzas, int batchSize, chatstore::Context *context,
                               const KnownIdFilter &filter, std::function<void()> completion) override;

private:
    void parse(const QList<MessageStanza> &stanzas, int batchSize, chatstore::Context *context,
               std::optional<KnownIdFilter> filter, std::function<void()> completion);

public:

private:
    std::shared_ptr<ParseXmppShared> m_shared;
};

} // namespace tarnel::chat

Q_DECLARE_METATYPE(tarnel::chat::MessageStanza)
Q_DECLARE_METATYPE(tarnel::chat::QVXParseXmppOperation *)
