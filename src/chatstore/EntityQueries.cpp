/*
 * Builds the fetch requests behind the entity classes' look-ups. Each request is written twice: a
 * SQL predicate over the fetched table (alias t) with every value bound as an argument, and a C++
 * test that judges the same rows among objects held with unsaved changes. The two halves must
 * agree, so each SQL choice (IS for a null server name, IS NOT 1 for a flag never set, a json_each
 * list for a set of texts) has an in-memory twin.
 */
#include "chatstore/EntityQueries.h"

#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVExternalNumber.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QueryValues.h"

#include <QSet>

namespace tarnel::chatstore::queries {

namespace {

// Only A to Z are folded, by adding 32 to the code ('Q' 81 becomes 'q' 113). Every other
// character, accented letters included, is compared as it is, as NOCASE does.
QChar foldAscii(QChar c) { return (c >= u'A' && c <= u'Z') ? QChar(c.unicode() + 32) : c; }

} // namespace

bool equalIgnoringAsciiCase(const QString &a, const QString &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (foldAscii(a[i]) != foldAscii(b[i]))
            return false;
    return true;
}

FetchRequest externalNumbersWithUserId(const QString &externalUserId)
{
    FetchRequest r(Entity::ExternalNumber);
    r.where(QStringLiteral("t.\"externalUserId\" = ?"), {externalUserId}, [externalUserId](const ManagedObject &o) {
        return textIs(o.value(ExternalNumberCol::externalUserId), externalUserId);
    });
    return r;
}

// Every spelling of the text that differs only in ASCII letter case, or nothing when there are too many.
QStringList asciiCaseVariants(const QString &text)
{
    // Six letters give at most 2^6 = 64 spellings, which keeps the IN list short; longer texts get
    // an empty list, and the caller falls back to NOCASE.
    constexpr int kMaxLetters = 6;
    QList<qsizetype> letters;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))
            letters << i;
    }
    if (letters.size() > kMaxLetters)
        return {};
    QStringList out;
    // Bit k of the mask picks the case of the k-th letter. For "sms_1" the letters are at 0, 1 and
    // 2; mask 5 (binary 101) gives "SmS_1", and masks 0 to 7 give the eight spellings.
    for (quint32 mask = 0; mask < (1u << letters.size()); ++mask) {
        QString v = text;
        for (qsizetype k = 0; k < letters.size(); ++k) {
            const QChar c = v[letters[k]];
            v[letters[k]] = (mask >> k) & 1 ? c.toUpper() : c.toLower();
        }
        out << v;
    }
    out.removeDuplicates();
    return out;
}

FetchRequest externalNumbersMatchingUserId(const QString &externalUserId)
{
    FetchRequest r(Entity::ExternalNumber);
    auto test = [externalUserId](const ManagedObject &o) {
        // Only a text value can match; a NULL or non-text value fails here as it fails the SQL
        // comparison.
        const auto *t = std::get_if<QString>(&o.value(ExternalNumberCol::externalUserId));
        return t && equalIgnoringAsciiCase(*t, externalUserId);
    };
    // SMS user names have three letters ("sms_"): their few spellings go through the index of the column;
    // NOCASE would read every number.
    const QStringList variants = asciiCaseVariants(externalUserId);
    // Empty only when there are more than six letters; an empty text still yields one spelling,
    // itself.
    if (variants.isEmpty()) {
        r.where(QStringLiteral("t.\"externalUserId\" = ? COLLATE NOCASE"), {externalUserId}, std::move(test));
    } else {
        // The spellings go as one bound JSON list, so the statement keeps the same shape however
        // many there are.
        r.where(QStringLiteral("t.\"externalUserId\" IN (SELECT value FROM json_each(?))"), {jsonList(variants)},
                std::move(test));
    }
    r.prefetchReferences = {ExternalNumberCol::user};
    return r;
}

FetchRequest contactsWithUserIds(const QStringList &userIds)
{
    FetchRequest r(Entity::Contact);
    const QString list = jsonList(userIds);
    // The in-memory test checks the same set as the SQL list, so an empty list matches no row
    // either way.
    QSet<QString> wanted(userIds.cbegin(), userIds.cend());
    r.where(QStringLiteral("t.\"userId\" IN (SELECT value FROM json_each(?))"), {list},
            [wanted = std::move(wanted)](const ManagedObject &o) {
                const auto *t = std::get_if<QString>(&o.value(ContactCol::userId));
                return t && wanted.contains(*t);
            });
    return r;
}

FetchRequest conversationsBetween(ObjectId localContact, ObjectId remoteContact, bool includeDeletedByUser)
{
    FetchRequest r(Entity::Conversation);
    QString sql = QStringLiteral("t.\"localContact\" = ? AND t.\"remoteContact\" = ?");
    // IS NOT 1 keeps rows whose flag is 0 and rows where it was never set (NULL), matching the
    // negated test in memory.
    if (!includeDeletedByUser)
        sql += QStringLiteral(" AND t.\"deletedByUser\" IS NOT 1");
    r.where(sql, {localContact.row, remoteContact.row},
            [localContact, remoteContact, includeDeletedByUser](const ManagedObject &o) {
                return refersTo(o.value(ConversationCol::localContact), localContact)
                    && refersTo(o.value(ConversationCol::remoteContact), remoteContact)
                    && (includeDeletedByUser || !isTrue(o.value(ConversationCol::deletedByUser)));
            });
    return r;
}

FetchRequest groupsWithGroupId(ObjectId localContact, const QString &groupId, const QString &serverName)
{
    FetchRequest r(Entity::GroupConversation);
    // IS rather than =, so a null server name, bound as NULL, matches rows that have no server
    // name.
    r.where(QStringLiteral("t.\"localContact\" = ? AND t.\"groupId\" = ? AND t.\"inServerName\" IS ?"),
            {localContact.row, groupId, textArgument(serverName)},
            [localContact, groupId, serverName](const ManagedObject &o) {
                return refersTo(o.value(ConversationCol::localContact), localContact)
                    && textIs(o.value(ConversationCol::groupId), groupId)
                    && textIs(o.value(ConversationCol::inServerName), serverName);
            });
    return r;
}

FetchRequest groupsWithGroupIdAndType(ObjectId localContact, const QString &groupId, const QString &serverName,
                                      int groupType)
{
    FetchRequest r = groupsWithGroupId(localContact, groupId, serverName);
    // The added ? comes last in the SQL, so its argument is appended last, keeping arguments in
    // step with the placeholders.
    r.predicateSql += QStringLiteral(" AND t.\"groupType\" = ?");
    r.arguments.emplace_back(qint64(groupType));
    // The base test is copied into the lambda before the field is replaced. A group type stored as
    // anything but an integer fails.
    r.predicate = [inner = r.predicate, groupType](const ManagedObject &o) {
        const Value &v = o.value(ConversationCol::groupType);
        return inner(o) && std::holds_alternative<qint64>(v) && std::get<qint64>(v) == groupType;
    };
    return r;
}

FetchRequest messagesWithUidOfLocalContact(const QString &uid, ObjectId localContact)
{
    FetchRequest r(Entity::Message);
    // The conversation's local contact is read through a subquery in SQL and by following
    // inConversation in memory; a message without a conversation fails.
    r.where(QStringLiteral("t.\"uid\" = ? AND t.\"inConversation\" IN "
                           "(SELECT c.\"id\" FROM \"QVConversation\" c WHERE c.\"localContact\" = ?)"),
            {uid, localContact.row}, [uid, localContact](const ManagedObject &o) {
                if (!textIs(o.value(MessageCol::uid), uid))
                    return false;
                auto conversation = o.referenced(MessageCol::inConversation);
                return conversation && refersTo(conversation->value(ConversationCol::localContact), localContact);
            });
    // At most one message is returned, even when several conversations of the contact hold the
    // uid.
    r.fetchLimit = 1;
    return r;
}

FetchRequest messagesWithUid(const QString &uid)
{
    FetchRequest r(Entity::Message);
    r.where(QStringLiteral("t.\"uid\" = ?"), {uid},
            [uid](const ManagedObject &o) { return textIs(o.value(MessageCol::uid), uid); });
    return r;
}

FetchRequest messagesWithAttachmentInConversation(ObjectId conversation)
{
    FetchRequest r(Entity::Message);
    r.where(QStringLiteral("t.\"inConversation\" = ? AND t.\"attachment\" IS NOT NULL"), {conversation.row},
            [conversation](const ManagedObject &o) {
                return refersTo(o.value(MessageCol::inConversation), conversation)
                    && !isNull(o.value(MessageCol::attachment));
            });
    // Oldest first by time; the fetch breaks ties by object id.
    r.sortedBy(SortKey::column(Table::Message, MessageCol::time, true));
    r.prefetchReferences = {MessageCol::attachment};
    return r;
}

} // namespace tarnel::chatstore::queries
