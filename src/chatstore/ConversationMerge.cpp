/*
 * Keeps one conversation per identity: a plain conversation per local and remote contact, a group
 * conversation per local contact, group id and server name. mergeDuplicates fetches, for each
 * candidate, the conversations sharing its identity, ranks them with isPreferred, and folds every
 * other one into the kept one with merge, which moves its messages and values over, deletes it and
 * records the merge in the store. forwardChange passes a column change on to a kept conversation,
 * and ConversationMergePolicy offers these steps, plus a rule for competing last messages, to the
 * context as its MergePolicy.
 */
#include "chatstore/ConversationMerge.h"

#include "chatstore/ConversationRows.h"
#include "chatstore/Context.h"
#include "chatstore/EntityQueries.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/SqliteStore.h"
#include "foundation/Log.h"

#include <algorithm>

namespace tarnel::chatstore::conversations {

namespace {

const Logger kConversationMergeLog("ChatStore");

constexpr quint64 columnBit(int column) { return quint64(1) << column; }
// Only changes to these columns can make a conversation the duplicate of another, so only they
// call for a new search for duplicates.
constexpr quint64 kIdentityColumns = columnBit(ConversationCol::localContact) | columnBit(ConversationCol::remoteContact)
    | columnBit(ConversationCol::groupId) | columnBit(ConversationCol::inServerName);

// A missing `b` counts as earlier, so any message is later than none; equal times are not later.
bool isLaterThan(const QVMessage &a, const std::shared_ptr<QVMessage> &b) { return !b || a.time() > b->time(); }

} // namespace

// Only a conversation with a local contact and, for a plain conversation, a non-null remote
// contact or, for a group, a string group id has an identity to compare; every other entity
// returns false.
bool hasUniquenessRule(const ManagedObject &conversation)
{
    if (conversation.table() != Table::Conversation)
        return false;
    if (isNull(conversation.value(ConversationCol::localContact)))
        return false;
    if (conversation.entity() == Entity::Conversation)
        return !isNull(conversation.value(ConversationCol::remoteContact));
    if (conversation.entity() == Entity::GroupConversation)
        return std::holds_alternative<QString>(conversation.value(ConversationCol::groupId));
    return false;
}

bool changesIdentity(quint64 columns) { return columns & kIdentityColumns; }

std::optional<FetchRequest> sameConversationRequest(const ManagedObject &conversation)
{
    if (!hasUniquenessRule(conversation))
        return std::nullopt;
    const ObjectId local = conversation.referenceId(ConversationCol::localContact);
    if (conversation.entity() == Entity::Conversation) {
        // Subentities are left out so that this fetch, for plain conversations, does not also
        // return group conversations.
        FetchRequest r =
            queries::conversationsBetween(local, conversation.referenceId(ConversationCol::remoteContact), true);
        r.includesSubentities = false;
        return r;
    }
    const auto &group = static_cast<const QVGroupConversation &>(conversation);
    return queries::groupsWithGroupId(local, group.groupId(), group.inServerName());
}

// The tuples compare left to right, and the smaller one wins. A conversation that is not a
// newcomer beats one that is, a stored one beats an inserted one, one not deleted by the user
// beats a deleted one, and a lower row breaks ties. For example, two stored, undeleted
// conversations in rows 5 and 9: row 5 is kept.
bool isPreferred(const ManagedObject &a, const ManagedObject &b, const QSet<ObjectId> &newcomers)
{
    auto rank = [&](const ManagedObject &o) {
        const Value &deleted = o.value(ConversationCol::deletedByUser);
        const bool deletedByUser = std::holds_alternative<qint64>(deleted) && std::get<qint64>(deleted) != 0;
        return std::make_tuple(newcomers.contains(o.objectID()), o.isInserted(), deletedByUser, o.objectID().row);
    };
    return rank(a) < rank(b);
}

std::shared_ptr<QVConversation> preferred(const std::vector<std::shared_ptr<QVConversation>> &found)
{
    // An empty list, or one holding only nulls, gives a null result.
    std::shared_ptr<QVConversation> best;
    for (const auto &c : found)
        if (c && (!best || isPreferred(*c, *best)))
            best = c;
    return best;
}

// The kept conversation takes the later last message, the sum of both init counts, and
// more-on-remote if either has it. It stays deleted by the user only if both were. It takes
// `from`'s value for each filled column it lacks, and a group also takes the other's participants
// and admins.
void merge(Context &context, const std::shared_ptr<QVConversation> &from, const std::shared_ptr<QVConversation> &into)
{
    if (!from || !into || from == into)
        return;
    for (const auto &message : from->messages())
        message->setInConversation(into.get());
    const QVMessagePtr theirs = from->lastMessage();
    if (theirs && isLaterThan(*theirs, into->lastMessage()))
        into->setLastMessage(theirs.get());
    into->setMessageInitCount(into->messageInitCount().integerValue() + from->messageInitCount().integerValue());
    if (from->hasMoreMessagesOnRemote().boolValue())
        into->setHasMoreMessagesOnRemote(true);
    if (!from->deletedByUser().boolValue())
        into->setDeletedByUser(false);
    for (int column : kFilledColumns)
        if (isNull(into->value(column)) && !isNull(from->value(column)))
            context.writeValue(into.get(), column, from->value(column));
    if (auto fromGroup = std::dynamic_pointer_cast<QVGroupConversation>(from)) {
        if (auto intoGroup = std::dynamic_pointer_cast<QVGroupConversation>(into)) {
            for (const auto &c : fromGroup->participants())
                intoGroup->addParticipant(c.get());
            for (const auto &c : fromGroup->admins())
                intoGroup->addAdmin(c.get());
        }
    }
    kConversationMergeLog.info("Merged conversation {} into {}", from->objectID().uriRepresentation(),
                               into->objectID().uriRepresentation());
    // The id is read before the deletion so the store can map the merged-away id to the kept one.
    const ObjectId gone = from->objectID();
    context.deleteObject(from);
    context.store()->recordMerge(gone, into->objectID());
}

void mergeDuplicates(Context &context, const std::vector<ObjectId> &candidates, const QSet<ObjectId> &newcomers)
{
    for (const ObjectId &id : candidates) {
        const auto conversation = context.existing<QVConversation>(id);
        if (!conversation)
            continue;
        const std::optional<FetchRequest> request = sameConversationRequest(*conversation);
        if (!request)
            continue;
        QString error;
        std::vector<std::shared_ptr<QVConversation>> found = context.fetchAs<QVConversation>(*request, &error);
        // Only the same entity counts as a duplicate, since a group fetch can match conversations
        // of another kind.
        std::erase_if(found, [&](const auto &c) { return c->entity() != conversation->entity(); });
        if (found.size() < 2)
            continue;
        // The first one found is only the starting point; the loop below keeps whichever ranks
        // best, and each of the others is merged into it.
        std::shared_ptr<QVConversation> keep = found.front();
        for (const auto &c : found)
            if (isPreferred(*c, *keep, newcomers))
                keep = c;
        for (const auto &c : found)
            if (c != keep)
                merge(context, c, keep);
    }
}

void forwardChange(Context &context, ManagedObject &kept, int column, const Value &value)
{
    // Identity columns are never forwarded, so the kept conversation never takes another's
    // identity.
    if (kept.table() != Table::Conversation || changesIdentity(columnBit(column)))
        return;
    // A last message is forwarded only if the referenced message is loaded in this context and is
    // later than the kept conversation's own.
    if (column == ConversationCol::lastMessage) {
        const auto message = std::holds_alternative<qint64>(value)
            ? context.existing<QVMessage>(ObjectId(Table::Message, std::get<qint64>(value)))
            : nullptr;
        auto &conversation = static_cast<QVConversation &>(kept);
        if (message && isLaterThan(*message, conversation.lastMessage()))
            conversation.setLastMessage(message.get());
        return;
    }
    context.writeValue(&kept, column, value);
}

namespace {

class ConversationMergePolicy final : public MergePolicy
{
public:
    Table table() const override { return Table::Conversation; }
    bool changesIdentity(quint64 columns) const override { return conversations::changesIdentity(columns); }
    void mergeDuplicates(Context &context, const std::vector<ObjectId> &candidates,
                         const QSet<ObjectId> &newcomers) const override
    {
        conversations::mergeDuplicates(context, candidates, newcomers);
    }
    void forwardChange(Context &context, ManagedObject &kept, int column, const Value &value) const override
    {
        conversations::forwardChange(context, kept, column, value);
    }
    // A conversation's last message only moves on to a later one: a batch that compared its message with the
    // last message it had read never replaces one the main context made last meanwhile.
    bool keepsOwnValue(int column, const Value &own, const Value &pushed, const ValueOf &valueOf) const override
    {
        // Returning false takes the pushed value: for other columns, for a value that is not a
        // message reference, or when both sides name the same message.
        if (column != ConversationCol::lastMessage || !std::holds_alternative<qint64>(own)
            || !std::holds_alternative<qint64>(pushed) || std::get<qint64>(own) == std::get<qint64>(pushed))
            return false;
        const std::optional<Value> ownTime = valueOf(Table::Message, std::get<qint64>(own), MessageCol::time);
        const std::optional<Value> pushedTime = valueOf(Table::Message, std::get<qint64>(pushed), MessageCol::time);
        // When either message's time is unknown or is not an integer, the pushed value wins.
        if (!ownTime || !pushedTime || !std::holds_alternative<qint64>(*ownTime)
            || !std::holds_alternative<qint64>(*pushedTime))
            return false;
        // A strictly later own message is kept, so equal times take the pushed one.
        return std::get<qint64>(*ownTime) > std::get<qint64>(*pushedTime);
    }
};

} // namespace

std::shared_ptr<const MergePolicy> mergePolicy()
{
    // The policy holds no state, so one instance, built on the first call, is shared by every
    // caller.
    static const auto policy = std::make_shared<const ConversationMergePolicy>();
    return policy;
}

} // namespace tarnel::chatstore::conversations
