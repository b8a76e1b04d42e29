#pragma once

#include "chat/MessageStanza.h"
#include "chatstore/StoreTypes.h"
#include "foundation/net/QVXNetworkRequest.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace tarnel::chatstore {
class Context;
class QVXPersistenceController;
} // namespace tarnel::chatstore

// The two parts of the chat engine that the chat manager drives but that live in classes of their own: the
// parser of received stanzas into the store, and the synchronisation of history after a connection. The
// chat manager works without either (stanzas are then not stored and nothing is fetched); whoever builds
// them installs them on the chat manager.
namespace tarnel::chat {

// What the stanza parser asks of the chat manager. Every call comes on the main thread, except the two
// token questions, which come on the thread that parses (any thread).
class StanzaParserDelegate
{
public:
    virtual ~StanzaParserDelegate() = default;
    // The network token for thumbnail fetches.
    virtual QString networkTokenForFetchingThumbnail() const = 0;
    // The network token for downloading an attachment of this type: only audio clips (type 1) are fetched
    // at once; empty for every other type.
    virtual QString networkTokenForDownloadingAttachmentOfType(int attachmentType) const = 0;
    // A thumbnail fetch the parser started, by file id.
    virtual void didStartFetchingThumbnail(const QString &fileId) = 0;
    // A received stanza that asks for a delivery receipt and is to get one.
    virtual void sendReceivedResponseForMessage(const MessageStanza &message) = 0;
    // Whether the signed-in account's server keeps per-member delivery and read states of group messages;
    // asked on the thread that hands stanzas to the parser, once per call.
    virtual bool hasGroupMessageStateChange() const { return false; }

    // What parsed stanzas ask of the rooms and the screens (room addresses as bare JID texts). Whoever acts
    // on them overrides these; by default nothing happens.
    // An updateGroup command from another device of the user, naming the room.
    virtual void didReceiveUpdateGroupCommand(const QString &roomJid) { Q_UNUSED(roomJid) }
    // The local user was removed from a stored group.
    virtual void didReceiveBeKickedFromGroup(const QString &roomJid) { Q_UNUSED(roomJid) }
    // A personal invitation from another user; the invitation's message id may be empty.
    virtual void didReceiveInviteToGroup(const QString &roomJid, const QString &groupActionMessageId)
    {
        Q_UNUSED(roomJid)
        Q_UNUSED(groupActionMessageId)
    }
    // A current participant left a group.
    virtual void didReceiveLeaveFromGroup(const QString &roomJid) { Q_UNUSED(roomJid) }
    // Another device of the user joined or left a room.
    virtual void didReceiveMucJoinFromGroup(const QString &roomJid, const QString &mucActionMessageId)
    {
        Q_UNUSED(roomJid)
        Q_UNUSED(mucActionMessageId)
    }
    virtual void didReceiveMucLeaveFromGroup(const QString &roomJid) { Q_UNUSED(roomJid) }
    // A live change of a stored group's picture.
    virtual void updateAvatarForGroup(chatstore::ObjectId group) { Q_UNUSED(group) }
};

// The parser of received stanzas into the store (one per chat run).
class StanzaParser
{
public:
    virtual ~StanzaParser() = default;
    // Parses the stanzas in consecutive batches of batchSize in the context's own queue, then calls the
    // completion (if any) on the main thread.
    virtual void parseMessages(const QList<MessageStanza> &stanzas, int batchSize, chatstore::Context *context,
                               std::function<void()> completion) = 0;
    // Blocked bare JID -> the date from which it is blocked; replaced whole whenever the block list changes.
    virtual void setBlockingInfo(const QVariantMap &blockingInfo) = 0;

    // The duplicate filter of fetched history (ChatSynchronization::arrayByRemovingExistingElementFromArray):
    // of the stanzas whose id the local contact has stored or that is among the deleted ids, the last with
    // each id is left out.
    struct KnownIdFilter {
        chatstore::ObjectId localContact;
        QSet<QString> deletedIds;
    };
    // As parseMessages, less the stanzas the filter leaves out, judged as if the whole list had been looked
    // up in the context when the call was made: each id is looked up before the first batch that holds it is
    // parsed, so the first batch does not wait for the look-up of every id. The batches are cut from what the
    // filter keeps. False, with nothing done, from a parser that does not filter: the caller filters first.
    virtual bool parseFilteredMessages(const QList<MessageStanza> &stanzas, int batchSize,
                                       chatstore::Context *context, const KnownIdFilter &filter,
                                       std::function<void()> completion)
    {
        Q_UNUSED(stanzas)
        Q_UNUSED(batchSize)
        Q_UNUSED(context)
        Q_UNUSED(filter)
        Q_UNUSED(completion)
        return false;
    }

    // Makes the parser for the local contact of the store stack, reporting to the delegate.
    using Factory = std::function<std::unique_ptr<StanzaParser>(
        chatstore::ObjectId localContact, const std::shared_ptr<chatstore::QVXPersistenceController> &controller,
        StanzaParserDelegate *delegate)>;
};

// The synchronisation of what was exchanged while the client was away, driven by the chat manager's events.
// All calls come on the main thread.
class ChatSynchronizer
{
public:
    virtual ~ChatSynchronizer() = default;
    // The server reflected our own available presence: fetch what was missed.
    virtual void onlinePresenceDidSend() {}
    // Every stored group's room is joined.
    virtual void didJoinAllExistingGroups() {}
    // Chat stops: end whatever fetch is under way.
    virtual void chatDidStop() {}
    // Fetched history stanzas (already converted, on the main thread), with the server's read statuses
    // when the reply had any: filter the known ones and parse the rest.
    virtual void processFetchedMessages(const QList<MessageStanza> &stanzas,
                                        const std::optional<QVariantList> &readStatus)
    {
        Q_UNUSED(stanzas)
        Q_UNUSED(readStatus)
    }
    // The user joined a group through a group action: fetch the group's history around that action's message.
    virtual void fetchGroupHistory(const QString &groupId, const QString &groupServerName, const QString &messageId)
    {
        Q_UNUSED(groupId)
        Q_UNUSED(groupServerName)
        Q_UNUSED(messageId)
    }
    // A request of the synchronisation's own classes succeeded (the chat manager is the delegate of every
    // chat request); true when it was one of them.
    virtual bool requestDidSucceed(QVXNetworkRequest *request)
    {
        Q_UNUSED(request)
        return false;
    }
    // Whether a failed request is started again after the next online presence (and counts as retrying
    // while the framework asks whether to try it once more).
    virtual bool retriesAtNextPresence(const QVXNetworkRequest *request) const
    {
        Q_UNUSED(request)
        return false;
    }
};

} // namespace tarnel::chat
