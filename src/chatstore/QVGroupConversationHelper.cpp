// What the conversation list and the chat screens show of a group.
#include "chatstore/QVGroupConversation.h"

#include "chatstore/Context.h"
#include "chatstore/EntityEnvironment.h"
#include "chatstore/FetchRequest.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVMessage.h"
#include "directory/ContactStoreLookup.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/Localization.h"
#include "foundation/NotificationCenter.h"
#include "foundation/PeerText.h"

#include <QHash>
#include <QSet>
#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <memory>

namespace tarnel::chatstore {

namespace {

// Up to this many members a nameless group's title names each of them; a bigger group's names the first few
// by user id and counts the rest, so that what it costs is bounded whatever the size of the group.
constexpr qsizetype kWholeTitleMembers = 10;
constexpr int kTitleNamesShown = 3;

// The title of a nameless group made from its members' names, sorted by user id: every member's name, or for a
// group of more than kWholeTitleMembers members the first kTitleNamesShown and how many others there are.
// `members` holds the first members (or all of them), `count` how many the group has.
QString titleOfMembers(const std::vector<QVContactPtr> &members, qsizetype count, QSet<qint64> *rows)
{
    // Sorted by user ids read once each, not once per comparison.
    std::vector<std::pair<QString, const QVContact *>> byUserId;
    byUserId.reserve(members.size());
    for (const auto &m : members)
        byUserId.emplace_back(m->userId(), m.get());
    std::stable_sort(byUserId.begin(), byUserId.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    const bool whole = count <= kWholeTitleMembers;
    if (!whole && byUserId.size() > size_t(kTitleNamesShown))
        byUserId.resize(kTitleNamesShown);
    QStringList names;
    names.reserve(qsizetype(byUserId.size()));
    // Each name isolated: a right-to-left name, or a U+202E in one, would otherwise reorder the names after it.
    for (const auto &[userId, m] : byUserId) {
        names << PeerText::isolated(m->displayName());
        if (rows)
            rows->insert(m->objectID().row);
    }
    const QString named = names.join(QStringLiteral(", "));
    if (whole)
        return named;
    return QVXLocalizationDefs::LocalizedStringInMessage(QStringLiteral("com.corvanta.message.group.title.others"))
        .arg(named, localizedNumber(count - qsizetype(byUserId.size())));
}

// The first kTitleNamesShown members of a group by user id, read with one bounded query (the file's rows, as a
// group without unsaved changes holds them), not every member loaded to sort them.
std::vector<QVContactPtr> firstMembers(Context *context, const QVGroupConversation &group)
{
    FetchRequest request(Entity::Contact);
    request.where(QStringLiteral("t.\"id\" IN (SELECT p.\"contactId\" FROM \"QVGroupParticipant\" p "
                                 "WHERE p.\"groupId\" = ?)"),
                  {group.objectID().row},
                  [&group](const ManagedObject &o) {
                      const auto *contact = dynamic_cast<const QVContact *>(&o);
                      return contact && group.hasParticipant(contact);
                  });
    request.sortedBy(SortKey::column(Table::Contact, ContactCol::userId));
    request.limit(kTitleNamesShown);
    return context->fetchAs<QVContact>(request);
}

// The first kTitleNamesShown of the given members by user id, in any context and whatever its unsaved changes:
// the member ids as the context sees them (its own and its parent's changes over the file) are bound as one
// list, and the store sorts and cuts; only those few contacts are made, never the whole group.
std::vector<QVContactPtr> firstOfMembers(Context *context, const std::vector<ObjectId> &ids)
{
    QByteArray list;
    list.reserve(qsizetype(ids.size()) * 8 + 2);
    list += '[';
    QSet<qint64> rows;
    rows.reserve(qsizetype(ids.size()));
    for (const ObjectId &id : ids) {
        if (list.size() > 1)
            list += ',';
        list += QByteArray::number(id.row);
        rows.insert(id.row);
    }
    list += ']';
    FetchRequest request(Entity::Contact);
    request.where(QStringLiteral("t.\"id\" IN (SELECT value FROM json_each(?))"), {QString::fromLatin1(list)},
                  [rows = std::move(rows)](const ManagedObject &o) { return rows.contains(o.objectID().row); });
    request.sortedBy(SortKey::column(Table::Contact, ContactCol::userId));
    request.limit(kTitleNamesShown);
    return context->fetchAs<QVContact>(request);
}

// The shown titles of the main context's nameless groups, kept from one reader to the next (a notification
// per arrival, a picker's search per keystroke) and dropped when what they are made of changes: the group (its
// name, its members: the context announces the group as changed), one of its members, or the names the
// phonebook and the address book give. Main thread only; other threads build the title each time.
class KeptTitles
{
public:
    static KeptTitles &shared()
    {
        static KeptTitles kept;
        return kept;
    }
    const QString *find(Context *context, qint64 group)
    {
        follow(context);
        const auto it = m_titles.find(group);
        if (it == m_titles.end())
            return nullptr;
        if (it->verify) {
            // The group changed since: most often its last message or unread count, which the title is not
            // made of. Its member ids alone tell whether the members did.
            const std::vector<ObjectId> ids = context->linkedIds(Link::GroupParticipants, ObjectId(Table::Conversation, group));
            bool same = qsizetype(ids.size()) == it->members.size();
            for (size_t i = 0; same && i < ids.size(); ++i)
                same = it->members.contains(ids[i].row);
            if (!same) {
                forget(group);
                return nullptr;
            }
            it->verify = false;
        }
        return &it->title;
    }
    // `members`: every member's row (compared when the group changes); `shown`: the members whose names the
    // title holds (a change to one of them drops it).
    void keep(qint64 group, QString title, QSet<qint64> members, QSet<qint64> shown)
    {
        for (const qint64 row : std::as_const(shown))
            m_groupsOfMember[row].insert(group);
        m_titles.insert(group, {std::move(title), std::move(members), std::move(shown), false});
    }

private:
    struct Title {
        QString title;
        QSet<qint64> members;
        QSet<qint64> shown;
        bool verify = false; // the group changed: its members are compared before the title is used
    };
    void follow(Context *context)
    {
        if (m_context.lock().get() == context && m_observer)
            return;
        drop();
        NotificationCenter &center = NotificationCenter::defaultCenter();
        if (m_observer) {
            center.removeObserver(m_observer.get());
            m_observer.reset();
        }
        m_context = context->weak_from_this();
        m_observer = std::make_unique<QObject>();
        center.addObserver(
            QLatin1String(kObjectsDidChangeNotification), m_observer.get(),
            [this](const Notification &n) { changed(ContextChangesInfo::fromUserInfo(n.userInfo)); },
            context->notificationObject());
        for (const QString &names : {QVXPhonebookRecordsFetchedNotification, LocalContactDidFetchNotification})
            center.addObserver(names, m_observer.get(), [this](const Notification &) { drop(); });
    }
    void changed(const ContextChangesInfo &changes)
    {
        if (m_titles.isEmpty())
            return;
        for (const auto *ids : {&changes.inserted, &changes.updated, &changes.deleted})
            for (const ObjectId &id : *ids) {
                if (id.table == Table::Conversation) {
                    if (ids == &changes.deleted)
                        forget(id.row);
                    else if (const auto it = m_titles.find(id.row); it != m_titles.end())
                        it->verify = true;
                } else if (id.table == Table::Contact) {
                    const auto groups = m_groupsOfMember.constFind(id.row);
                    if (groups != m_groupsOfMember.cend())
                        for (const qint64 group : QSet<qint64>(*groups))
                            forget(group);
                }
            }
    }
    void forget(qint64 group)
    {
        const auto it = m_titles.find(group);
        if (it == m_titles.end())
            return;
        for (const qint64 row : std::as_const(it->shown)) {
            auto groups = m_groupsOfMember.find(row);
            if (groups != m_groupsOfMember.end() && (groups->remove(group), groups->isEmpty()))
                m_groupsOfMember.erase(groups);
        }
        m_titles.erase(it);
    }
    void drop()
    {
        m_titles.clear();
        m_groupsOfMember.clear();
    }

    std::weak_ptr<Context> m_context;
    std::unique_ptr<QObject> m_observer;
    QHash<qint64, Title> m_titles;
    QHash<qint64, QSet<qint64>> m_groupsOfMember;
};

} // namespace

QString QVGroupConversation::displayGroupName() const
{
    const QString name = roomName();
    if (!name.isEmpty())
        return name;
    Context *context = managedObjectContext();
    // A group changed here and not yet announced (its name, its members) is read as it is now.
    const bool kept = context && context->kind() == Context::Kind::Main && !isGone() && !hasChanges()
        && context->isOnContextThread() && QThread::currentThread() == qApp->thread();
    if (!kept) {
        // Off the main context (a notice parsed on the engine's context), or with changes not yet announced: the
        // member ids tell the size, and a big group's first names are read a few, not every member made.
        if (!context || isGone()) {
            const auto members = participants();
            return titleOfMembers(members, qsizetype(members.size()), nullptr);
        }
        const std::vector<ObjectId> ids = context->linkedIds(Link::GroupParticipants, objectID());
        const qsizetype count = qsizetype(ids.size());
        return titleOfMembers(count <= kWholeTitleMembers ? participants() : firstOfMembers(context, ids), count,
                              nullptr);
    }
    KeptTitles &titles = KeptTitles::shared();
    if (const QString *title = titles.find(context, objectID().row))
        return *title;
    // The member ids alone tell the size; a big group's names are read a few at a time.
    const std::vector<ObjectId> ids = context->linkedIds(Link::GroupParticipants, objectID());
    const qsizetype count = qsizetype(ids.size());
    QSet<qint64> shown;
    const QString title = titleOfMembers(count <= kWholeTitleMembers ? participants() : firstMembers(context, *this),
                                         count, &shown);
    QSet<qint64> members;
    members.reserve(count);
    for (const ObjectId &id : ids)
        members.insert(id.row);
    titles.keep(objectID().row, title, std::move(members), std::move(shown));
    return title;
}

QString QVGroupConversation::mainText() const { return displayGroupName(); }

QString QVGroupConversation::detailText() const
{
    const QVMessagePtr last = lastMessage();
    if (!last)
        return QString();
    const QVContactPtr sender = last->senderContact();
    if (sender && sender->isSystemContact())
        return last->text();
    const QString body = previewText(*last);
    // Always "name: body"; a message without a sender has no name to show.
    QString name;
    if (sender) {
        const bool fromLocalUser = sender->objectID() == EntityEnvironment::current()->localContactId();
        name = fromLocalUser ? QVXLocalizationDefs::LocalizedStringInMessage(QStringLiteral("You"))
                             : PeerText::isolated(sender->displayName());
    }
    return name + QStringLiteral(": ") + body;
}

QString QVGroupConversation::serverInfoText() const { return inServerName(); }

bool QVGroupConversation::hasExternalUser() const
{
    const auto members = participants();
    return std::any_of(members.begin(), members.end(), [](const QVContactPtr &c) {
        return c->isExternal() || c->userIdToSendMessages().startsWith(QLatin1String(kSmsUserIdPrefix));
    });
}

} // namespace tarnel::chatstore
