// Finding group conversations, and building them from the server's group objects.
#include "chatstore/QVGroupConversation.h"

#include "chatstore/Context.h"
#include "chatstore/ConversationMerge.h"
#include "chatstore/EntityHelpers.h"
#include "chatstore/EntityQueries.h"
#include "chatstore/QVContact.h"
#include "foundation/Console.h"
#include "foundation/Log.h"
#include "foundation/XmppDomainLookup.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>

namespace tarnel::chatstore {

namespace {

const Logger kQVGroupConversationCreateLog("QVGroupConversation");

// The service part of a room address: "conference." and the site's XMPP domain.
constexpr qsizetype kConferencePrefixLength = 11;

// Only a QString variant counts as text, so a number or null in the JSON reads as absent.
bool isText(const QVariant &v) { return v.typeId() == QMetaType::QString; }
// Yields a null QString for a missing or non-text key; the setters that use it then store null
// rather than a converted value.
QString textOrNull(const QVariantMap &map, const char *key)
{
    const QVariant v = map.value(QLatin1String(key));
    return isText(v) ? v.toString() : QString();
}

// Renders a variant as compact JSON for log lines. QJsonDocument::fromVariant gives a null
// document for anything but a map or list, so those values fall back to toString().
QString describe(const QVariant &v)
{
    const QJsonDocument doc = QJsonDocument::fromVariant(v);
    return doc.isNull() ? v.toString() : QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
}

// The profile fields a member object carries; a missing field clears the contact's.
void updateProfile(QVContact &contact, const QVariantMap &member)
{
    contact.setNickname(textOrNull(member, "full_name"));
    contact.setEmployeeType(textOrNull(member, "employee_type"));
    contact.setEmployeeNo(textOrNull(member, "employee_no"));
    contact.setStudyProgram(textOrNull(member, "sty_pgm"));
    contact.setStudyYear(textOrNull(member, "sty_year"));
    contact.setDepartment(textOrNull(member, "dept_unit_code"));
}

// The user id part of a member username ("user" or "user@server").
QString userIdOfUsername(const QString &username)
{
    // Cuts at the first "@": "ann@s2@x" gives "ann".
    const qsizetype at = username.indexOf(QLatin1Char('@'));
    return at < 0 ? username : username.left(at);
}

} // namespace

// Queries by the local contact's object id, the group id and the server name. No match either
// gives null or inserts a group marked as overview with the local contact, id and server set.
// Several matches are narrowed with conversations::isPreferred rather than treated as an error.
QVGroupConversationPtr QVGroupConversation::groupConversationWithGroupId(const QString &groupId,
                                                                         const QString &inServerName,
                                                                         const QVContact *localContact,
                                                                         Context *context, bool create)
{
    // Checked before any context work, so a null local contact or empty id never reaches the
    // query.
    if (!localContact || groupId.isEmpty()) {
        kQVGroupConversationCreateLog.error("localContact is nil or groupId is empty. {}",
                                            "groupConversationWithGroupId");
        return nullptr;
    }
    // The query needs the local contact's object id as this context knows it.
    const QVContactPtr local = entity::inContext(localContact, context);
    if (!local)
        return nullptr;
    QString error;
    auto found = context->fetchAs<QVGroupConversation>(
        queries::groupsWithGroupId(local->objectID(), groupId, inServerName), &error);
    if (!error.isEmpty()) {
        kQVGroupConversationCreateLog.error("{} query got nil", "groupConversationWithGroupId");
        return nullptr;
    }
    if (found.empty()) {
        // Without create, no match is logged at debug level and gives null.
        if (!create) {
            kQVGroupConversationCreateLog.debug("{}: no match and create == NO", "groupConversationWithGroupId");
            return nullptr;
        }
        // The new group is inserted but not saved; the caller's save makes it persistent.
        auto group = context->insert<QVGroupConversation>();
        group->setOverview(true);
        group->setLocalContact(local.get());
        group->setGroupId(groupId);
        group->setInServerName(inServerName);
        return group;
    }
    // The store keeps one group per local contact, group id and server; two copies are seen only until two
    // contexts' changes meet and become one, and meanwhile the one that will stay answers. Nothing is
    // deleted: each copy may hold messages.
    std::shared_ptr<QVGroupConversation> best = found.front();
    // Starts from the first match and moves to any later copy that isPreferred ranks above the
    // current best. With one match the loop leaves it unchanged.
    for (const auto &group : found)
        if (conversations::isPreferred(*group, *best))
            best = group;
    return best;
}

QVGroupConversationPtr QVGroupConversation::groupConversationWithRoomJIDString(const QString &roomJid,
                                                                               const QVContact *localContact,
                                                                               Context *context, bool create)
{
    const qsizetype at = roomJid.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return nullptr;
    const QString groupId = roomJid.left(at);
    const QString serviceDomain = roomJid.mid(at + 1);
    // Only the length is checked. A domain of 11 characters or fewer is rejected; otherwise the
    // first 11 are dropped, so "conference.x" gives the XMPP domain "x".
    if (serviceDomain.size() <= kConferencePrefixLength) {
        kQVGroupConversationCreateLog.warn("not a room address: {}", roomJid);
        return nullptr;
    }
    const QString serverName =
        XmppDomainLookup::current().serverNameOfXmppDomain(serviceDomain.mid(kConferencePrefixLength));
    // The lookup has three outcomes. Null is kept and means the user's own server. Empty means an
    // unknown domain and is rejected. Anything else is the server name.
    if (!serverName.isNull() && serverName.isEmpty()) {
        kQVGroupConversationCreateLog.warn("room of an unknown site: {}", roomJid);
        return nullptr;
    }
    return groupConversationWithGroupId(groupId, serverName, localContact, context, create);
}

QVGroupConversationPtr QVGroupConversation::groupConversationFromJSON(const QVariantMap &json,
                                                                      const QVContact *localContact, Context *context)
{
    const QVariant uniqueId = json.value(QStringLiteral("unique_id"));
    // A non-text unique_id returns null without logging anything.
    if (!isText(uniqueId))
        return nullptr;
    const QString text = uniqueId.toString();
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    const QString groupId = at < 0 ? text : text.left(at);
    // A group of a linked site names that site's XMPP domain after the "@"; it is filed under the site's
    // server name, never over the user's own group of the same id.
    QString serverName;
    // Without "@", known stays true and serverName stays null, so the group is the user's own.
    // With "@", an empty, non-null lookup result marks an unknown domain, and no group is made.
    bool known = true;
    if (at >= 0) {
        serverName = XmppDomainLookup::current().serverNameOfXmppDomain(text.mid(at + 1));
        known = serverName.isNull() || !serverName.isEmpty();
    }
    QVGroupConversationPtr group =
        known ? groupConversationWithGroupId(groupId, serverName, localContact, context, true) : nullptr;
    if (!group) {
        console::printLine(QStringLiteral("Cannot create group from JSON!!!"));
        return nullptr;
    }
    updateGroupConversation(group.get(), json);
    return group;
}

void QVGroupConversation::updateGroupConversation(QVGroupConversation *group, const QVariantMap &json)
{
    if (!group)
        return;
    // The name is always written. A missing or non-text name stores null, so displayGroupName
    // falls back to the members' names.
    group->setRoomName(textOrNull(json, "name"));
    group->setOverview(true);
    const QVariant type = json.value(QStringLiteral("group_type"));
    // Any other text maps to IM. A missing or non-text group_type leaves the stored type as it is.
    if (isText(type)) {
        const QString t = type.toString();
        group->setGroupType(t == QLatin1String("PUBLIC")        ? GroupType::Public
                                : t == QLatin1String("PRIVATE") ? GroupType::Private
                                                                : GroupType::IM);
    }
    const QVariant members = json.value(QStringLiteral("member"));
    // Members are replaced only when "member" is a list; otherwise participants and admins keep
    // their values.
    if (members.typeId() == QMetaType::QVariantList)
        setupOccupants(members.toList(), group);
}

// Maps usernames to member objects, fetches every candidate contact with one query and picks one
// contact per username. It then creates the rest in one batch, refreshes each profile and replaces
// both link sets. Usernames are handled in sorted order, so participants and the creation batch
// come in a stable order.
void QVGroupConversation::setupOccupants(const QVariantList &members, QVGroupConversation *group)
{
    console::printLine(QStringLiteral("setupOccupants(with:for:) start"));
    QElapsedTimer timer;
    timer.start();
    if (!group)
        return;
    Context *context = group->managedObjectContext();
    // A group without a context, or already gone, is left untouched.
    if (!context || group->isGone()) {
        console::printLine(QStringLiteral("No context for groupConversation"));
        return;
    }

    QHash<QString, QVariantMap> memberOf;
    QSet<QString> owners;
    for (const QVariant &m : members) {
        const QVariantMap member = m.toMap();
        const QVariant username = member.value(QStringLiteral("username"));
        // Entries that are not maps or lack a text username are logged and skipped. A repeated
        // username overwrites the earlier member object, but stays in owners once any of its
        // entries is of type OWNER.
        if (m.typeId() != QMetaType::QVariantMap || !isText(username)) {
            console::printLine(QStringLiteral("missing username key for occupant dic ") + describe(m));
            continue;
        }
        memberOf.insert(username.toString(), member);
        if (member.value(QStringLiteral("type")) == QStringLiteral("OWNER"))
            owners.insert(username.toString());
    }
    // QHash keys come in no fixed order; sorting fixes the order of participants and of the
    // creation batch.
    QStringList usernames = memberOf.keys();
    std::sort(usernames.begin(), usernames.end());

    // One query for every contact any member could be, by the user-id part of the usernames; the key
    // (userId, or userId "@" server) then picks. Where a key is stored twice the contact the user did not
    // delete, else the older one, stands for the member.
    QStringList userIds;
    userIds.reserve(usernames.size());
    for (const QString &u : std::as_const(usernames))
        userIds << userIdOfUsername(u);
    // "ann" and "ann@s2" both query "ann", once.
    userIds.removeDuplicates();
    QString error;
    const auto candidates = context->fetchAs<QVContact>(queries::contactsWithUserIds(userIds), &error);
    if (!error.isEmpty()) {
        console::printLine(QStringLiteral("cannot fetch all contacts while setting up occupants"));
        return;
    }
    QHash<QString, QVContactPtr> byKey;
    for (const auto &contact : candidates) {
        // Each candidate is keyed by its full user id at server name. Candidates whose key is no
        // member's username, such as an "ann" on another server, are dropped.
        const QString key = contact->userIdAtServerNameIfNonNil();
        if (!memberOf.contains(key))
            continue;
        auto it = byKey.find(key);
        if (it == byKey.end()) {
            byKey.insert(key, contact);
            continue;
        }
        // For a key stored twice, a contact not deleted by the user beats a deleted one; between
        // two of the same state, the smaller object id wins. Example: the held contact is deleted
        // and this one is not, so heldDeleted is true and this one replaces it.
        const bool heldDeleted = (*it)->deletedByUser().boolValue();
        const bool thisDeleted = contact->deletedByUser().boolValue();
        if (heldDeleted != thisDeleted ? heldDeleted : contact->objectID() < (*it)->objectID())
            *it = contact;
    }

    // The members the store does not know yet are made in one pass: one at a time, each look-up would read
    // every contact made before it in this context, and a big group new to the store would cost its square.
    QList<QVContact::UserIdAtServer> missing;
    QStringList missingNames;
    for (const QString &username : std::as_const(usernames)) {
        if (byKey.contains(username))
            continue;
        // As contactWithUserIdAtServerNameIfNonNil reads it: everything after the first "@" is the server.
        const qsizetype at = username.indexOf(QLatin1Char('@'));
        QString server;
        // Without "@" the server stays a null string. With "@" it is the text after the first "@",
        // forced non-null, so "ann@" carries an empty server rather than none.
        if (at >= 0) {
            server = username.mid(at + 1);
            if (server.isNull())
                server = QStringLiteral("");
        }
        // For example, "ann@s2" becomes ("ann", "s2") and "bob" becomes ("bob", null).
        missing.append({at < 0 ? username : username.left(at), server});
        missingNames << username;
    }
    // The answer is read index for index against missingNames. A null entry, such as for "@s2"
    // with no user id, leaves that username without a contact.
    const std::vector<QVContactPtr> made = QVContact::contactsWithUserIds(missing, context, true);
    for (qsizetype i = 0; i < missingNames.size(); ++i)
        if (made[size_t(i)])
            byKey.insert(missingNames.at(i), made[size_t(i)]);

    std::vector<QVContactPtr> participants;
    std::vector<QVContactPtr> admins;
    participants.reserve(size_t(usernames.size()));
    // Every member that has a contact gets its profile overwritten from its member object, and
    // owners are also added as admins.
    for (const QString &username : std::as_const(usernames)) {
        const QVContactPtr contact = byKey.value(username);
        // A username that names no user (nothing before the "@") cannot be a member.
        if (!contact)
            continue;
        updateProfile(*contact, memberOf.value(username));
        participants.push_back(contact);
        if (owners.contains(username))
            admins.push_back(contact);
    }
    // Both lists replace what the group held, so contacts not in `members` are no longer linked.
    group->setParticipants(participants);
    group->setAdmins(admins);
    // Elapsed milliseconds divided by 1000.0 print as seconds.
    console::printLine(QStringLiteral("setupOccupants(with:for:) end. Time spent: %1").arg(timer.elapsed() / 1000.0));
}

// Takes the whole unique_id as the group id on the user's own server (null server name) and does
// not read xmppDomain. Unlike groupConversationFromJSON, it neither sets the group type nor
// updates profiles.
QVGroupConversationPtr QVGroupConversation::groupConversationWithJSONObject(const QVariantMap &json,
                                                                            const QVContact *localContact,
                                                                            const QString &xmppDomain, Context *context)
{
    Q_UNUSED(xmppDomain)
    const QVariant uniqueId = json.value(QStringLiteral("unique_id"));
    if (!isText(uniqueId))
        return nullptr;
    QVGroupConversationPtr group =
        groupConversationWithGroupId(uniqueId.toString(), QString(), localContact, context, true);
    if (!group)
        return nullptr;
    const QString name = textOrNull(json, "name");
    // isEmpty covers both a missing and an empty name, and both are stored as null.
    group->setRoomName(name.isEmpty() ? QString() : name);
    const QVariant members = json.value(QStringLiteral("member"));
    if (members.typeId() == QMetaType::QVariantList) {
        // Looked up and made in one pass, as setupOccupants does.
        QList<QVContact::UserIdAtServer> users;
        QList<bool> owner;
        // users and owner stay parallel: each kept member appends to both, so index i of the
        // answer matches owner.at(i). Usernames go in whole with a null server, even ones that
        // contain "@".
        for (const QVariant &m : members.toList()) {
            const QVariantMap member = m.toMap();
            const QVariant username = member.value(QStringLiteral("username"));
            if (!isText(username))
                continue;
            users.append({username.toString(), QString()});
            owner.append(member.value(QStringLiteral("type")) == QStringLiteral("OWNER"));
        }
        const std::vector<QVContactPtr> contacts = QVContact::contactsWithUserIds(users, context, true);
        std::vector<QVContactPtr> participants;
        std::vector<QVContactPtr> admins;
        // A member for whom no contact comes back is left out of both lists.
        for (qsizetype i = 0; i < users.size(); ++i) {
            const QVContactPtr &contact = contacts[size_t(i)];
            if (!contact)
                continue;
            participants.push_back(contact);
            if (owner.at(i))
                admins.push_back(contact);
        }
        group->setParticipants(participants);
        group->setAdmins(admins);
    }
    return group;
}

// Counts rather than loads: true when this local contact has at least one group with this id and
// server whose type is Public. An unresolved local contact or an empty id gives false.
bool QVGroupConversation::isGroupPublic(const QString &groupId, const QString &inServerName,
                                        const QVContact *localContact, Context *context)
{
    const QVContactPtr local = entity::inContext(localContact, context);
    if (!local || groupId.isEmpty())
        return false;
    return context->count(
               queries::groupsWithGroupIdAndType(local->objectID(), groupId, inServerName, GroupType::Public))
        > 0;
}

} // namespace tarnel::chatstore
