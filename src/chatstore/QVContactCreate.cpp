// Finding and creating contacts, and the repair of contacts stored more than once.
#include "chatstore/QVContact.h"

#include "chatstore/Context.h"
#include "chatstore/ConversationMerge.h"
#include "chatstore/EntityHelpers.h"
#include "chatstore/EntityQueries.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVExternalNumber.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/StoreQueries.h"
#include "foundation/Log.h"

#include <QSet>

#include <algorithm>

namespace tarnel::chatstore {

namespace {

const Logger kQVContactCreateLog("QVContact");

// The prefix test is case-sensitive.
bool isSmsUserId(const QString &userId) { return userId.startsWith(QLatin1String(kSmsUserIdPrefix)); }

// Contacts on `server`, not deleted by the user, that own an external number named `userId`.
std::vector<QVContactPtr> contactsOwningNumber(Context &context, const QString &userId, const QString &server,
                                               bool *failed)
{
    QString error;
    // A failed fetch sets *failed, so the caller stops instead of falling back to the userId
    // lookup.
    const auto numbers = context.fetchAs<QVExternalNumber>(queries::externalNumbersMatchingUserId(userId), &error);
    if (!error.isEmpty()) {
        *failed = true;
        return {};
    }
    std::vector<QVContactPtr> out;
    QSet<ObjectId> seen;
    for (const auto &number : numbers) {
        QVContactPtr owner = number->user();
        // An owner of several matching numbers is counted once.
        if (!owner || seen.contains(owner->objectID()))
            continue;
        seen.insert(owner->objectID());
        if (entity::sameServer(owner->inServerName(), server) && !owner->deletedByUser().boolValue())
            out.push_back(std::move(owner));
    }
    // Sorting by object id gives a fixed order, so when several owners have the same number of
    // local conversations, the lowest id wins in repairDuplicates.
    std::sort(out.begin(), out.end(),
              [](const QVContactPtr &a, const QVContactPtr &b) { return a->objectID() < b->objectID(); });
    return out;
}

// --- repair of duplicates ----------------------------------------------------------------------------------

// What makes two conversations of one local contact the same conversation: the remote contact of a
// one-to-one conversation, the group id and server of a group. Older kinds are never merged.
bool sameConversation(const QVConversation &a, const QVConversation &b)
{
    // A conversation never matches itself or a conversation of another kind.
    if (a.entity() != b.entity() || a.objectID() == b.objectID())
        return false;
    // Conversations of different local contacts are never the same conversation.
    if (a.referenceId(ConversationCol::localContact) != b.referenceId(ConversationCol::localContact))
        return false;
    if (a.entity() == Entity::Conversation)
        return a.referenceId(ConversationCol::remoteContact) == b.referenceId(ConversationCol::remoteContact);
    if (a.entity() == Entity::GroupConversation) {
        const auto &ga = static_cast<const QVGroupConversation &>(a);
        const auto &gb = static_cast<const QVGroupConversation &>(b);
        return ga.groupId() == gb.groupId() && entity::sameServer(ga.inServerName(), gb.inServerName());
    }
    return false;
}

// After conversations changed hands, one conversation may exist twice for the same local contact, which the
// store does not keep. Each such pair becomes one here, before the save: the survivor is the one the user
// did not delete, else the older one.
void mergeCollisions(Context &context, const std::vector<QVConversationPtr> &moved)
{
    // A conversation that an earlier pass already merged away is deleted or gone, and is skipped.
    for (const auto &conversation : moved) {
        if (conversation->isDeleted() || conversation->isGone())
            continue;
        const QVContactPtr local = conversation->localContact();
        if (!local)
            continue;
        // The list includes the conversations just moved to this contact, which is how two moved
        // copies find each other.
        for (const auto &other : local->localConversations()) {
            if (other->isDeleted() || !sameConversation(*conversation, *other))
                continue;
            QVConversationPtr keep = conversation, drop = other;
            const bool keepDeleted = keep->deletedByUser().boolValue();
            const bool dropDeleted = drop->deletedByUser().boolValue();
            // When exactly one of the two was deleted by the user, the undeleted one survives.
            // When both or neither were, the lower object id survives. For example, ids 5 and 9,
            // both undeleted: 5 is kept whichever one the loop started from.
            if (keepDeleted != dropDeleted ? keepDeleted : drop->objectID() < keep->objectID())
                std::swap(keep, drop);
            conversations::merge(context, drop, keep);
            // Once the conversation this loop started from has been merged away, it has nothing
            // left to compare.
            if (drop == conversation)
                break;
        }
    }
}

// Moves everything that names `duplicate` over to `kept`.
void moveToKeptContact(Context &context, const QVContactPtr &duplicate, const QVContactPtr &kept,
                       std::vector<QVConversationPtr> *moved)
{
    // Each moved conversation is recorded so that mergeCollisions can check it for a twin under
    // the kept contact.
    for (const auto &conversation : duplicate->localConversations()) {
        conversation->setLocalContact(kept.get());
        moved->push_back(conversation);
    }
    for (const auto &conversation : duplicate->remoteConversations()) {
        conversation->setRemoteContact(kept.get());
        moved->push_back(conversation);
    }
    for (const auto &message : duplicate->messagesSent())
        message->setSenderContact(kept.get());
    // The kept contact joins each group and admin list the duplicate was in.
    for (const auto &group : duplicate->groups())
        group->addParticipant(kept.get());
    for (const auto &group : duplicate->adminGroups())
        group->addAdmin(kept.get());
    for (const auto &number : duplicate->externalNumbers())
        number->setUser(kept.get());
    Q_UNUSED(context)
}

QVContactPtr repairDuplicates(Context &context, std::vector<QVContactPtr> found, const QString &userId,
                              const QString &server)
{
    kQVContactCreateLog.error(
        "!!!!!ERROR!!!!! MORE THAN ONE MATCHES ON GETTING CONTACTS WITH userid: {}, inServerName: {}", userId,
        server.isNull() ? QStringLiteral("(null)") : server);
    // Counts are taken before anything moves, so the choice rests on each contact's own
    // conversations.
    std::vector<std::pair<size_t, QVContactPtr>> counted;
    counted.reserve(found.size());
    for (auto &c : found)
        counted.emplace_back(c->localConversations().size(), std::move(c));
    // Sorts in descending order of local conversations. Ties keep the order the matches came in.
    std::stable_sort(counted.begin(), counted.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    const QVContactPtr kept = counted.front().second;

    std::vector<QVConversationPtr> moved;
    // Starting at 1 skips the kept contact; every other match is emptied and deleted.
    for (size_t i = 1; i < counted.size(); ++i) {
        const QVContactPtr &duplicate = counted[i].second;
        moveToKeptContact(context, duplicate, kept, &moved);
        kQVContactCreateLog.info("Deleting contact: {}", duplicate->objectID().uriRepresentation());
        context.deleteObject(duplicate);
    }
    // Merging runs only after all duplicates have moved, so collisions between conversations from
    // two different duplicates are found as well.
    mergeCollisions(context, moved);

    QString error;
    // A failed save is only logged; the kept contact is still returned.
    if (!context.save(&error))
        kQVContactCreateLog.error("error saving context: {}", error);
    return kept;
}

} // namespace

QVContactPtr QVContact::contactWithUserId(const QString &userId, const QString &inServerName, Context *context,
                                          bool create)
{
    // An empty userId or a missing context gives nil without touching the store.
    if (userId.isEmpty() || !context)
        return nullptr;

    bool failed = false;
    std::vector<QVContactPtr> found;
    // An SMS user is first looked up through external numbers. Only when that finds nothing, and
    // did not fail, does the plain userId query run.
    if (isSmsUserId(userId))
        found = contactsOwningNumber(*context, userId, inServerName, &failed);
    if (found.empty() && !failed) {
        QString error;
        found = context->fetchAs<QVContact>(queries::contactsWithUserId(userId, inServerName), &error);
        failed = !error.isEmpty();
    }
    if (failed)
        return nullptr;

    // One match is the normal case and is returned unchanged.
    if (found.size() == 1)
        return found.front();
    if (found.empty()) {
        if (!create) {
            kQVContactCreateLog.debug("{}: no matches and create == NO", "contactWithUserId");
            return nullptr;
        }
        // The new contact is only inserted; the caller's save persists it. The send target starts
        // out as the userId itself.
        auto contact = context->insert<QVContact>();
        contact->setUserId(userId);
        contact->setTargetUserIdToSendMsg(userId);
        contact->setInServerName(inServerName);
        return contact;
    }
    // Only reached with two or more matches.
    return repairDuplicates(*context, std::move(found), userId, inServerName);
}

std::vector<QVContactPtr> QVContact::contactsWithUserIds(const QList<UserIdAtServer> &users, Context *context,
                                                         bool create)
{
    // Every slot starts null, so a skipped or failed entry stays null at its own index.
    std::vector<QVContactPtr> out(size_t(users.size()));
    if (!context)
        return out;
    // (userId, server) as one key; a null server (the local site) apart from every named one.
    const auto keyOf = [](const QString &userId, const QString &server) {
        // Two different separator characters keep a null server apart from an empty named one:
        // ("ann", null) and ("ann", "") give different keys.
        return server.isNull() ? userId + QChar(0x1F) : userId + QChar(0x1E) + server;
    };
    QStringList userIds;
    for (const UserIdAtServer &user : users)
        if (!user.userId.isEmpty() && !isSmsUserId(user.userId))
            userIds << user.userId;
    // SMS users and empty names are left out of the batched query; they are handled one by one
    // below.
    userIds.removeDuplicates();
    QHash<QString, std::vector<QVContactPtr>> stored;
    if (!userIds.isEmpty()) {
        QString error;
        const auto candidates = context->fetchAs<QVContact>(queries::contactsWithUserIds(userIds), &error);
        if (!error.isEmpty()) {
            kQVContactCreateLog.error("{}: contacts could not be read: {}", "contactsWithUserIds", error);
            // A failed batch read returns all nulls rather than a partial answer.
            return out;
        }
        // As contactWithUserId matches: the same server (or none for none), not deleted by the user.
        for (const QVContactPtr &contact : candidates)
            if (!contact->deletedByUser().boolValue())
                stored[keyOf(contact->userId(), contact->inServerName())].push_back(contact);
    }
    // Remembers each key already answered, so a name listed twice returns the same pointer and is
    // not inserted twice.
    QHash<QString, QVContactPtr> had;
    for (qsizetype i = 0; i < users.size(); ++i) {
        const UserIdAtServer &user = users.at(i);
        if (user.userId.isEmpty())
            continue;
        const QString key = keyOf(user.userId, user.inServerName);
        if (const auto found = had.constFind(key); found != had.cend()) {
            out[size_t(i)] = *found;
            continue;
        }
        QVContactPtr contact;
        const auto found = stored.constFind(key);
        const size_t count = found == stored.cend() ? 0 : found->size();
        // More than one stored match needs the repair in contactWithUserId, and an SMS user needs
        // the number lookup, so both take the one-by-one path.
        if (isSmsUserId(user.userId) || count > 1) {
            contact = contactWithUserId(user.userId, user.inServerName, context, create);
        } else if (count == 1) {
            contact = found->front();
        } else if (create) {
            contact = context->insert<QVContact>();
            contact->setUserId(user.userId);
            contact->setTargetUserIdToSendMsg(user.userId);
            contact->setInServerName(user.inServerName);
        }
        // A null answer is not remembered, so a later repeat of that name is looked up again.
        if (contact)
            had.insert(key, contact);
        out[size_t(i)] = std::move(contact);
    }
    return out;
}

QVContactPtr QVContact::contactWithUserIdAtServerNameIfNonNil(const QString &text, Context *context, bool create)
{
    // Only the first "@" splits: "a@b@c" gives user "a" and server "b@c".
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    if (at < 0)
        return contactWithUserId(text, QString(), context, create);
    // Everything after the first "@" is the server name, which may itself contain "@" (or be empty).
    QString server = text.mid(at + 1);
    // Makes sure the server is never null, so "ann@" looks for the empty named server and not the
    // local one.
    if (server.isNull())
        server = QStringLiteral("");
    return contactWithUserId(text.left(at), server, context, create);
}

QVContactPtr QVContact::systemContactInManagedObjectContext(Context *context)
{
    // A null server name, so it matches the local site's system contact. With create set, it is
    // inserted when missing.
    return contactWithUserId(QLatin1String(kSystemContactUserId), QString(), context, true);
}

} // namespace tarnel::chatstore
