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
#include <QElapsedTimer>
#include <QList>
#include <QVariant>
#include <QHash>
#include <QSet>
#include <QString>

#include <deque>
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

    // Runs them with the delegate now (on the main thread); nothing when there is no delegate.
    void tellDelegate(const std::vector<std::function<void(StanzaParserDelegate &)>> &calls);
    // The two token questions, asked on the working thread: null when there is no delegate.
    QString thumbnailToken();
    QString downloadToken(int attachmentType);
    std::shared_ptr<const QHash<QString, double>> blockingSnapshot() const;
};

// The keys of the parse's look-ups, made without building texts: every message looks up two contacts and a
// conversation.
struct ContactKey {
    QString userId;
    QString serverName;
    bool nullServer = false; // a null server name is not the empty one
    friend bool operator==(const ContactKey &a, const ContactKey &b)
    {
        return a.nullServer == b.nullServer && a.userId == b.userId && a.serverName == b.serverName;
    }
    friend size_t qHash(const ContactKey &k, size_t seed = 0)
    {
        return qHashMulti(seed, k.userId, k.serverName, k.nullServer);
    }
};
struct ConversationKey {
    qint64 local = 0;
    qint64 remote = 0;
    bool includeDeleted = false;
    friend bool operator==(const ConversationKey &a, const ConversationKey &b)
    {
        return a.local == b.local && a.remote == b.remote && a.includeDeleted == b.includeDeleted;
    }
    friend size_t qHash(const ConversationKey &k, size_t seed = 0)
    {
        return qHashMulti(seed, k.local, k.remote, k.includeDeleted);
    }
};

// What one call of parseMessages has found, by object id, for its later batches: a reset context forgets its
// objects, but ids stay valid, and taking a row by id is cheaper than asking a query again.
struct ParseXmppLookups {
    QHash<ContactKey, chatstore::ObjectId> contacts;           // user id and server
    QHash<ConversationKey, chatstore::ObjectId> conversations; // pair of contacts
    QSet<chatstore::ObjectId> numbersRegistered;               // contacts whose user id is registered as their number
};

// A parsed batch: its stanzas, and what parsing them has to tell the parser's delegate (receipts to send, group
// changes to follow up), told on the main thread once the batch is stored, just before it is announced.
struct ParsedBatch {
    QList<MessageStanza> stanzas;
    std::vector<std::function<void(StanzaParserDelegate &)>> told;
    // The new messages of stanzas that came over the socket, the last of each conversation (ObjectId).
    QVariantList live;
};

// One call of parseMessages: its batches in turn on the working context's queue.
struct ParseXmppJob : std::enable_shared_from_this<ParseXmppJob> {
    std::shared_ptr<ParseXmppShared> shared;
    QList<MessageStanza> stanzas;
    qsizetype batchSize = 1;
    chatstore::Context *context = nullptr;
    bool groupStates = false;
    QVariant sender; // the notifications' object
    QElapsedTimer clock;
    std::function<void()> completion;
    ParseXmppLookups lookups;
    // The duplicate filter, when the call has one: what it leaves out is found batch by batch.
    struct Filter {
        StanzaParser::KnownIdFilter known;
        QHash<QString, qsizetype> last; // id -> the position of the last stanza with it
        std::vector<bool> first;        // by position: the first stanza with its id, where the id is looked up
        std::vector<bool> dropped;      // by position
    };
    std::unique_ptr<Filter> filter;
    // The main context's saves of the batches handed over. The child hands its parsed batches to the main
    // context when the main thread asks for them: at the start, and each time the main thread has handed what
    // it took in before to the store's writer thread (Context::saveBehind), so the child pushes and the main
    // thread takes in the next batches while the writer writes the last ones. The writer has at most
    // kWritesAhead saves in hand: with that many, the child is asked again once the first of them is written
    // and announced. The writer writes while the child goes on parsing into its own context: one write of the
    // rows every batch touches alike (the conversations and their indexes) for all the batches parsed meanwhile
    // instead of one per batch, and the chat manager's save on each announcement finds nothing new (the child
    // does not push while the batches are announced). The announcements come in a pass of the event loop of
    // their own, in order, each once the file has its batch, so the main thread takes input and paints
    // between. The child stops with as many batches parsed and not handed over as the main thread may take in
    // and announce in kSaveBudgetMs at the pace of its last save, at least one and at most kMaxReady; the main
    // thread's next request starts it again. The child never waits for the main thread (which may be waiting
    // for this context).
    static constexpr int kMaxReady = 6;
    static constexpr double kSaveBudgetMs = 10;
    // An announcement pass tells the listeners of one batch after another until it has taken this long; the
    // save's other batches then go in a pass of their own, so what waits on the main thread comes between.
    static constexpr double kAnnounceBudgetMs = 10;
    static constexpr int kWritesAhead = 2;
    struct MainSaves {
        std::mutex mutex;
        quint64 pushed = 0; // batches pushed so far, numbering them
        // Pushed, not yet written or announced, in order, with their numbers.
        std::vector<std::pair<quint64, ParsedBatch>> unsaved;
        bool pushing = false;     // the child pushes into the main context
        bool saveQueued = false;  // pushed, and a save on the main thread to hand them to the writer is queued
        // Written, to be announced once no push waits for its hand-over: per save that wrote them, in order, the
        // batches and the saves they count for.
        std::deque<std::pair<std::vector<ParsedBatch>, int>> announcing;
        bool announceQueued = false; // an announcement is queued on the main thread (at most one is)
        int writing = 0;          // saves handed to the writer, not yet announced nor failed
        quint64 saves = 0;        // saves handed to the writer so far, numbering them
        // Saves up to this number were handed before a write failed and was heard of: they may lack the failed
        // rows, so a save after it announces what they wrote (see writeFailed).
        quint64 staleUpTo = 0;
        bool retrying = false;    // a write failed and no save after it has succeeded yet
        bool retryQueued = false; // the timer of the save tried again runs
        bool pushWanted = true;   // the main thread waits for the child's first batch
        bool fullWanted = false;  // the main thread takes the child's batches once it holds as many as allowed
        qsizetype resumeAt = -1;  // where the stopped child goes on; -1 while it runs
        bool finished = false;    // the child parsed the last batch; the last announcement runs the completion
        int allowed = kMaxReady;  // batches the child may hold while the main thread saves
        double handOverMs = 0;    // the main thread's time to take in and copy out the last save's batches
        int retryMs = 0;          // the wait before the save is tried again after a failed write; 0 after a good one
    };
    // A failed write of the batches is tried again after kFirstRetryMs, then at twice the wait, up to kLastRetryMs.
    static constexpr int kFirstRetryMs = 250;
    static constexpr int kLastRetryMs = 4000;
    std::shared_ptr<MainSaves> mainSaves = std::make_shared<MainSaves>();
    // Parsed into the child's context and not handed over yet (the child's queue only).
    std::vector<ParsedBatch> ready;
    // Saved by the working context itself (not through the main context) when that save failed: announced
    // after the next save that succeeds (the working context's queue only).
    std::vector<ParsedBatch> unannounced;
    // What the batches since the child's last reset read and found, held so that the next batch finds it in
    // the context; the read-back of the known objects is made once after each reset.
    std::vector<std::shared_ptr<chatstore::ManagedObject>> foundObjects;
    bool knownReadBack = false;

    // Parses the batches from this index on (on the context's queue), then queues the completion. The caller
    // hands over its reference, and it goes to the main thread with the completion: once that is queued, the
    // context's queue holds nothing of the job. The job may be the last owner of the store stack (its owner let
    // go while the work was queued, or in the completion), and the stack ends on the main thread, never on the
    // queue of a context it owns.
    static void run(std::shared_ptr<ParseXmppJob> job, qsizetype first);
    // Queues the completion on the main thread, with the last reference to the job.
    static void complete(std::shared_ptr<ParseXmppJob> job);
    // The batches from this index on; false when it stopped for the main thread's save (it starts it again).
    bool parseFrom(qsizetype first);
    // The next batch from this index on, which moves past it: the next batchSize stanzas, or with a filter
    // the next batchSize it keeps, their ids looked up by the batch's parser.
    QList<MessageStanza> nextBatch(qsizetype &first, class ParseXmppBatch &parser);
    // Where each id's last stanza is, and the deleted ids' last stanzas left out.
    void prepareFilter();
    // Hands over what is ready when the main thread wants it; false when the child is to stop instead (it
    // holds as many batches as it may, or the last ones, and the main thread starts it again from this index).
    bool offerReady(qsizetype first, bool atEnd);
    // Saves the parsed batches (a child: into the main context, whose save on the main thread is queued) and
    // announces them.
    void handOver(std::vector<ParsedBatch> batches);
    // On the main thread: the main context's save of what the child pushed, handed to the store's writer, then
    // the child asked for more (and started again when it stopped).
    void saveInMain(const std::weak_ptr<chatstore::Context> &self);
    // On the main thread, when the save with this number, of the batches up to that one, failed: the save tried
    // again later.
    void writeFailed(const std::weak_ptr<chatstore::Context> &self, quint64 upTo, quint64 save);
    // On the main thread, once the file has what the save with this number wrote, the batches up to that one:
    // their announcements queued.
    void savedInMain(const std::weak_ptr<chatstore::Context> &self, quint64 upTo, quint64 save, double announceMs);
    // In a pass of the event loop of its own: the announcement of each batch of the first save written (those of
    // the next in a pass after it), then the child asked for more, or the completion run. Nothing is announced
    // while a push waits for its hand-over to the writer.
    void announceInMain(const std::weak_ptr<chatstore::Context> &self);
    // On the child's queue, when its push failed: the announcements held back for it go out.
    void pushEnded();
    // Asks the child for its next batches unless it is asked already, a save of its batches is queued, the
    // writer has kWritesAhead saves in hand or a failed write waits to be tried again; a stopped child is
    // started again.
    void askForMore(const std::weak_ptr<chatstore::Context> &self);
    // Whether pushed batches still wait for their save or announcement (under the mutex).
    bool mainSavesPending() const;
    // Whether the working context's batches are saved by the main context on the main thread.
    bool savedByMain() const;
};

// One batch in one context: stanzas in order, each on its own (a stanza that cannot be used is logged by id
// and skipped). Look-ups of contacts, conversations and groups are remembered for the batch only: the
// context forgets its objects when a child is reset after the batch.
class ParseXmppBatch
{
public:
    ParseXmppBatch(ParseXmppShared &shared, ParseXmppLookups &lookups, chatstore::Context *context,
                   chatstore::QVContactPtr localContact, bool groupMessageStates);
    // Looks the batch's message ids up in the store at once, before its first stanza (called again with more
    // stanzas, only the new ids); false when the look-up failed.
    bool prefetchMessages(const QList<MessageStanza> &stanzas);
    // Whether the look-ups so far found a message of the local contact with this uid.
    bool foundStored(const QString &uid) const { return m_known.contains(uid); }
    // Reads back at once, and holds for the batch, the contacts and conversations the call's earlier batches
    // found, with the conversations' last messages.
    void prefetchKnown();
    void parse(MessageStanza message);
    void refusedByRoom(const MessageStanza &error);
    // Hands what the batch read and found (the read-back, its contacts, conversations and groups) to the
    // caller, which holds them for the batches after it until the context is reset: the context itself holds
    // unchanged objects only while someone else does.
    void keepFoundObjects(std::vector<std::shared_ptr<chatstore::ManagedObject>> &into);
    // What the batch has to tell the delegate, for once it is stored (see ParsedBatch).
    std::vector<std::function<void(StanzaParserDelegate &)>> takeTold() { return std::exchange(m_told, {}); }
    // The new live messages the batch stored, the last of each conversation, in the order they came.
    QVariantList takeLive();

private:
    // Classification.
    void parseGroupMessage(MessageStanza &message);
    void parseOneToOneMessage(MessageStanza &message);
    bool isBlocked(const MessageStanza &message) const;

    // Messages, receipts, markers, downloads.
    // False when nothing was stored.
    bool storeMessage(const MessageStanza &message, chatstore::QVGroupConversation *group, bool isOutgoing);
    void startDownloads(const MessageStanza &message, const chatstore::QVMessage &stored,
                        const chatstore::QVAttachment &attachment, const chatstore::QVContact *sender);
    void handleReceiptRequest(const MessageStanza &message);
    void handleReceiptResponse(const MessageStanza &message);
    void handleMarker(const MessageStanza &message, bool isViewMarker);

    // Group and control stanzas (ParseXmppGroupStanzas.cpp).
    void handleGroupAction(const MessageStanza &message);
    void handleGroupKick(const MessageStanza &message);
    void handleKicked(const MessageStanza &message);
    // Whether the sender is a stored admin or owner of the group.
    bool isGroupAdmin(const chatstore::QVGroupConversation *group, const Jid &sender);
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
    // The server name of an XMPP domain (null: the local site), asked of the domain manager once per batch.
    QString serverOf(const QString &domain);
    // "user@domain" split at its last "@"; without one the domain is "localhost".
    static std::pair<QString, QString> splitAddress(const QString &text);

    // Look-ups remembered for the batch.
    chatstore::QVContactPtr contact(const QString &userId, const QString &serverName, bool create);
    chatstore::QVConversationPtr conversation(const chatstore::QVContact *local, const chatstore::QVContact *remote,
                                              bool includeDeleted);
    chatstore::QVGroupConversationPtr groupOfRoom(const QString &roomJid, bool create);
    // The local contact's message with this uid, as the context sees it (the batch's own ids answered from
    // the look-up made at its start and what the batch stored since).
    chatstore::QVMessagePtr messageWithUid(const QString &uid);
    void remember(const chatstore::QVMessagePtr &message);
    bool isOfLocalContact(const chatstore::QVMessage &message) const;
    int participantCount(chatstore::QVGroupConversation *group);
    void participantsChanged(const chatstore::QVGroupConversation *group);
    bool hasParticipant(const chatstore::QVGroupConversation *group, const chatstore::QVContact *contact) const;
    // The partner's bare address of a one-to-one conversation; null for a group or without a partner.
    static QString partnerBareJid(const chatstore::QVConversation &conversation);

    ParseXmppShared &m_shared;
    ParseXmppLookups &m_lookups;
    chatstore::Context *m_context;
    chatstore::QVContactPtr m_local;
    const bool m_groupMessageStates;
    QHash<ContactKey, chatstore::QVContactPtr> m_contacts;
    QHash<ConversationKey, chatstore::QVConversationPtr> m_conversations;
    QHash<QString, chatstore::QVGroupConversationPtr> m_groups;
    QHash<chatstore::ObjectId, int> m_participantCounts;
    QHash<QString, QString> m_serverNames;
    QSet<QString> m_prefetched;
    QHash<QString, chatstore::QVMessagePtr> m_known;
    std::vector<std::shared_ptr<chatstore::ManagedObject>> m_heldKnown; // what prefetchKnown read
    std::vector<std::function<void(StanzaParserDelegate &)>> m_told;
    std::vector<std::pair<chatstore::ObjectId, chatstore::ObjectId>> m_live; // (conversation, message)
    // Kept for the delegate until the batch is stored: a receipt or a follow-up never comes before the message.
    void tell(std::function<void(StanzaParserDelegate &)> fn) { m_told.push_back(std::move(fn)); }
};

} // namespace tarnel::chat
