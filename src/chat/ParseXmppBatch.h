#pragma once

// The inside of QVXParseXmppOperation: the state its queued work shares with it, and the parse of one batch
// (QVXParseXmppOperation.cpp: classification, messages, receipts, markers, downloads;
// ParseXmppGroupStanzas.cpp: the group and control stanzas).
#include "chat/ChatEngineSeams.h"
#include "chat/MessageStanza.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "foundation/Jid.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

namespace tarnel {
class QVXNetworkRequestDelegate;
}
namespace tarnel::chatstore {
class Context;
class QVXPersistenceController;
class QVAttachment;
} // namespace tarnel::chatstore

namespace tarnel::chat {

// What the parser and its queued work share. The work may outlive the parser (a chat stop while a history
// batch is queued): it then still stores, but tells nobody.
struct ParseXmppShared : std::enable_shared_from_this<ParseXmppShared> {
    chatstore::ObjectId localContactId;
    std::shared_ptr<chatstore::QVXPersistenceController> controller;
    Jid lcJid;       // this device
    QString ownBare; // the own account

    mutable std::mutex mutex; // everything below
    StanzaParserDelegate *delegate = nullptr;
    QVXNetworkRequestDelegate *networkDelegate = nullptr;
    // Bare JID -> seconds since 1970 from which it is blocked; replaced whole, never changed.
    std::shared_ptr<const QHash<QString, double>> blocking;

    // Runs fn with the delegate on the main thread, later; nothing when the delegate is gone by then.
    void toDelegate(std::function<void(StanzaParserDelegate &)> fn);
    // The two token questions, asked on the working thread: null when there is no delegate.
    QString thumbnailToken();
    QString downloadToken(int attachmentType);
    std::shared_ptr<const QHash<QString, double>> blockingSnapshot() const;
};

// One batch in one context: stanzas in order, each on its own (a stanza that cannot be used is logged by id
// and skipped). Look-ups of contacts, conversations and groups are remembered for the batch only: the
// context forgets its objects when a child is reset after the batch.
class ParseXmppBatch
{
public:
    ParseXmppBatch(ParseXmppShared &shared, chatstore::Context *context, chatstore::QVContactPtr localContact,
                   bool groupMessageStates);
    void parse(MessageStanza message);

private:
    // Classification.
    void parseGroupMessage(MessageStanza &message);
    void parseOneToOneMessage(MessageStanza &message);
    bool isBlocked(const MessageStanza &message) const;

    // Messages, receipts, markers, downloads.
    void storeMessage(const MessageStanza &message, chatstore::QVGroupConversation *group, bool isOutgoing);
    void startDownloads(const MessageStanza &message, const chatstore::QVMessage &stored,
                        const chatstore::QVAttachment &attachment, const chatstore::QVContact *sender);
    void handleReceiptRequest(const MessageStanza &message);
    void handleReceiptResponse(const MessageStanza &message);
    void handleMarker(const MessageStanza &message, bool isViewMarker);

    // Group and control stanzas (ParseXmppGroupStanzas.cpp).
    void handleGroupAction(const MessageStanza &message);
    void handleGroupKick(const MessageStanza &message);
    void handleKicked(const MessageStanza &message);
    void handleGroupChangeTitle(const MessageStanza &message);
    void handleGroupChangeAvatar(const MessageStanza &message);
    void handleAutoReply(const MessageStanza &message);
    void handleMuc(const MessageStanza &message);
    void handleCommand(const MessageStanza &message);
    void handleScreenSharing(const MessageStanza &message);
    void storeSystemMessage(const MessageStanza &message, const QString &text, const QDateTime &time,
                            const chatstore::QVConversation *conversation);
    // "You" for the local contact, else the contact's display name.
    QString actorName(const chatstore::QVContact *contact) const;

    // Terms.
    static bool isOld(const MessageStanza &message);
    static QString serverTime(const MessageStanza &message);
    // The sender: for a group stanza the occupant's resource read as a JID (the nickname is the member's full
    // JID), otherwise the stanza's "from".
    static std::optional<Jid> senderOf(const MessageStanza &message);
    bool isFromThisDevice(const MessageStanza &message) const;
    bool isFromOwnAccount(const MessageStanza &message) const;
    bool isLocal(const chatstore::QVContact *contact) const;
    // The server name of an XMPP domain (null: the local site).
    static QString serverOf(const QString &domain);
    // "user@domain" split at its last "@"; without one the domain is "localhost".
    static std::pair<QString, QString> splitAddress(const QString &text);

    // Look-ups remembered for the batch.
    chatstore::QVContactPtr contact(const QString &userId, const QString &serverName, bool create);
    chatstore::QVConversationPtr conversation(const chatstore::QVContact *local, const chatstore::QVContact *remote,
                                              bool includeDeleted);
    chatstore::QVGroupConversationPtr groupOfRoom(const QString &roomJid, bool create);
    chatstore::QVMessagePtr messageWithUid(const QString &uid);
    int participantCount(chatstore::QVGroupConversation *group);
    void participantsChanged(const chatstore::QVGroupConversation *group);
    bool hasParticipant(const chatstore::QVGroupConversation *group, const chatstore::QVContact *contact) const;
    // The partner's bare address of a one-to-one conversation; null for a group or without a partner.
    static QString partnerBareJid(const chatstore::QVConversation &conversation);

    ParseXmppShared &m_shared;
    chatstore::Context *m_context;
    chatstore::QVContactPtr m_local;
    const bool m_groupMessageStates;
    QHash<QString, chatstore::QVContactPtr> m_contacts;
    QHash<QString, chatstore::QVConversationPtr> m_conversations;
    QHash<QString, chatstore::QVGroupConversationPtr> m_groups;
    QHash<chatstore::ObjectId, int> m_participantCounts;
    QSet<chatstore::ObjectId> m_numbersRegistered;
};

} // namespace tarnel::chat
