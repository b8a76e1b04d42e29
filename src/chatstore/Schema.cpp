/*
 * Describes the chat store's SQLite layout as fixed tables and generates its SQL from them. Each
 * table lists its columns, the entity kinds that use each column, and its references with delete
 * rules; the entity list adds a parent chain within each table, and two link tables hold group
 * memberships. createStatements builds the tables and indexes. writerConnectionStatements adds
 * per-connection temporary triggers that carry out the delete rules and record every deleted or
 * touched row in a change log. The rest gives the fetch code its entity filters, WHERE clauses and
 * select lists, compares stored values in SQLite's order of storage classes, and turns object ids
 * into URIs and back.
 */
#include "chatstore/Schema.h"

#include "foundation/TextNumbers.h"

#include <array>
#include <cstring>

namespace tarnel::chatstore {

namespace {

constexpr EntityMask bit(Entity e) { return entityBit(e); }

// Every entity stored in QVConversation. It is the mask of the columns all of them share and also
// the table's own entity set, which entityFilter compares against.
constexpr EntityMask kConversations = bit(Entity::Conversation) | bit(Entity::GroupConversation)
    | bit(Entity::SpecialConversation) | bit(Entity::HotlineAgentConversation)
    | bit(Entity::HotlineStudentConversation);
constexpr EntityMask kMessages = bit(Entity::Message) | bit(Entity::SystemMessage);
constexpr EntityMask kBlockItems = bit(Entity::BlockItem) | bit(Entity::BlockAllItem);

// A plain column. A default becomes the column's SQL DEFAULT in createStatements and the starting
// value in defaultRow.
ColumnDef col(const char *name, ColumnType type, EntityMask entities, std::optional<qint64> def = std::nullopt)
{
    return ColumnDef{name, type, entities, def};
}

// A reference column, stored as INTEGER holding the target's "id". onTargetDelete decides what the
// delete trigger of the target table does to rows holding this reference: Cascade deletes them,
// any other rule logs them as updated and sets the column to NULL. deletesTarget makes deleting
// this row delete the row it points at. oneToOne is only recorded on the column.
ColumnDef ref(const char *name, Table target, EntityMask entities, DeleteRule onTargetDelete = DeleteRule::Nullify,
              bool deletesTarget = false, bool oneToOne = false)
{
    ColumnDef c{name, ColumnType::Ref, entities, std::nullopt};
    c.target = target;
    c.onTargetDelete = onTargetDelete;
    c.deletesTarget = deletesTarget;
    c.oneToOne = oneToOne;
    return c;
}

// Each slot is filled at the index of its Table value, so table(t) is a plain array look-up. Every
// entity of a table shares one row layout; a column whose mask leaves out an entity stays NULL in
// that entity's rows, such as "groupId" in a plain conversation.
std::array<TableDef, kTableCount> makeTables()
{
    using T = ColumnType;
    const EntityMask contact = bit(Entity::Contact);
    const EntityMask group = bit(Entity::GroupConversation);
    const EntityMask special = bit(Entity::SpecialConversation);
    const EntityMask agent = bit(Entity::HotlineAgentConversation);
    const EntityMask student = bit(Entity::HotlineStudentConversation);
    const EntityMask attachment = bit(Entity::Attachment);

    std::array<TableDef, kTableCount> t;
    t[int(Table::Contact)] = TableDef{Table::Contact,
                                      "QVContact",
                                      {
                                          col("userId", T::Text, contact),
                                          col("inServerName", T::Text, contact),
                                          col("targetUserIdToSendMsg", T::Text, contact),
                                          col("nickname", T::Text, contact),
                                          col("department", T::Text, contact),
                                          col("employeeNo", T::Text, contact),
                                          col("employeeType", T::Text, contact),
                                          col("studyProgram", T::Text, contact),
                                          col("studyYear", T::Text, contact),
                                          col("externalIdentifier", T::Text, contact),
                                          col("avatar", T::Blob, contact),
                                          col("deletedByUser", T::Bool, contact, 0),
                                      },
                                      contact};
    t[int(Table::ExternalNumber)] = TableDef{Table::ExternalNumber,
                                             "QVExternalNumber",
                                             {
                                                 col("externalUserId", T::Text, bit(Entity::ExternalNumber)),
                                                 ref("user", Table::Contact, bit(Entity::ExternalNumber)),
                                             },
                                             bit(Entity::ExternalNumber)};
    t[int(Table::Conversation)] =
        TableDef{Table::Conversation,
                 "QVConversation",
                 {
                     col("overview", T::Bool, kConversations, 1),
                     col("deletedByUser", T::Bool, kConversations, 0),
                     col("messageInitCount", T::Integer, kConversations, 0),
                     col("hasMoreMessagesOnRemote", T::Bool, kConversations),
                     col("screenSharingId", T::Text, kConversations),
                     col("callState", T::Integer, kConversations),
                     ref("localContact", Table::Contact, kConversations),
                     ref("remoteContact", Table::Contact, kConversations),
                     ref("lastMessage", Table::Message, kConversations, DeleteRule::Nullify, false, true),
                     col("groupId", T::Text, group),
                     col("inServerName", T::Text, group),
                     col("groupType", T::Integer, group),
                     col("roomName", T::Text, group),
                     col("isVisible", T::Bool, group),
                     col("groupAvatar", T::Blob, group),
                     ref("inBroadcastList", Table::Contact, group),
                     col("conversationType", T::Integer, special),
                     col("hasRead", T::Integer, special),
                     col("name", T::Text, special),
                     ref("lastPreviewMessage", Table::Message, special, DeleteRule::Nullify, false, true),
                     col("createdAt", T::Date, agent),
                     ref("agent", Table::Contact, agent),
                     ref("student", Table::Contact, student, DeleteRule::Nullify, false, true),
                 },
                 kConversations};
    // Deleting a conversation deletes its messages through the Cascade rule on "inConversation".
    // Deleting a message deletes its attachment, because "attachment" has deletesTarget set.
    t[int(Table::Message)] =
        TableDef{Table::Message,
                 "QVMessage",
                 {
                     col("uid", T::Text, kMessages),
                     col("text", T::Text, kMessages),
                     col("time", T::Date, kMessages),
                     col("isIncoming", T::Bool, kMessages),
                     col("isRead", T::Bool, kMessages),
                     col("isDelivered", T::Bool, kMessages),
                     col("isReadByRemote", T::Bool, kMessages),
                     col("state", T::Integer, kMessages),
                     col("isForwarded", T::Bool, kMessages),
                     col("isSMS", T::Bool, kMessages),
                     col("isBroadcastMessage", T::Bool, kMessages),
                     col("hasReceivedBlockMessage", T::Bool, kMessages),
                     col("replyTo", T::Text, kMessages),
                     col("latitude", T::Real, kMessages),
                     col("longitude", T::Real, kMessages),
                     col("readTimeDict", T::Json, kMessages),
                     col("receivedTimeDict", T::Json, kMessages),
                     col("displayHeight", T::Real, kMessages),
                     ref("inConversation", Table::Conversation, kMessages, DeleteRule::Cascade),
                     ref("senderContact", Table::Contact, kMessages),
                     ref("attachment", Table::Attachment, kMessages, DeleteRule::Nullify, true, true),
                 },
                 kMessages};
    t[int(Table::Attachment)] = TableDef{Table::Attachment,
                                         "QVAttachment",
                                         {
                                             col("fid", T::Text, attachment),
                                             col("fileName", T::Text, attachment),
                                             col("mimeType", T::Text, attachment),
                                             col("fileSize", T::Integer, attachment),
                                             col("hasThumbnail", T::Bool, attachment),
                                             col("attachmentType", T::Integer, attachment),
                                             col("serverFileName", T::Text, attachment),
                                             col("duration", T::Integer, attachment),
                                         },
                                         attachment};
    // "ofContact" is used only by BlockAllItem rows; BlockItem rows share every other column.
    t[int(Table::BlockItem)] = TableDef{Table::BlockItem,
                                        "QVBlockItem",
                                        {
                                            col("fromValue", T::Text, kBlockItems),
                                            col("toValue", T::Text, kBlockItems),
                                            col("autoReplyMessage", T::Text, kBlockItems),
                                            col("remarks", T::Text, kBlockItems),
                                            col("blockType", T::Integer, kBlockItems),
                                            ref("affectContact", Table::Contact, kBlockItems),
                                            ref("ofContact", Table::Contact, bit(Entity::BlockAllItem)),
                                        },
                                        kBlockItems};
    return t;
}

// Built once, on first use. Every look-up returns references into this one array.
const std::array<TableDef, kTableCount> &tables()
{
    static const std::array<TableDef, kTableCount> t = makeTables();
    return t;
}

// Indexed by the Entity value: entity(e) reads kEntities[e], and entityForCode reads
// kEntities[code]. The order must therefore follow the enum, and each position is the code stored
// in the "entity" column. By this order, the codes 3 and 4 in the unique indexes' WHERE clauses
// are Conversation and GroupConversation. The parent field forms the kind-of chain, and the None
// entry at position 0 belongs to no table.
const std::array<EntityDef, 13> kEntities = {{
    {Entity::None, "", Table::Count, Entity::None},
    {Entity::Contact, "QVContact", Table::Contact, Entity::None},
    {Entity::ExternalNumber, "QVExternalNumber", Table::ExternalNumber, Entity::None},
    {Entity::Conversation, "QVConversation", Table::Conversation, Entity::None},
    {Entity::GroupConversation, "QVGroupConversation", Table::Conversation, Entity::Conversation},
    {Entity::SpecialConversation, "QVSpecialConversation", Table::Conversation, Entity::Conversation},
    {Entity::HotlineAgentConversation, "QVHotlineAgentConversation", Table::Conversation, Entity::Conversation},
    {Entity::HotlineStudentConversation, "QVHotlineStudentConversation", Table::Conversation, Entity::Conversation},
    {Entity::Message, "QVMessage", Table::Message, Entity::None},
    {Entity::SystemMessage, "QVSystemMessage", Table::Message, Entity::Message},
    {Entity::Attachment, "QVAttachment", Table::Attachment, Entity::None},
    {Entity::BlockItem, "QVBlockItem", Table::BlockItem, Entity::None},
    {Entity::BlockAllItem, "QVBlockAllItem", Table::BlockItem, Entity::BlockItem},
}};

// Indexed by the Link value, like kEntities.
const std::array<LinkDef, kLinkCount> kLinks = {{
    {Link::GroupParticipants, "QVGroupParticipant"},
    {Link::GroupAdmins, "QVGroupAdmin"},
}};

// One index of createStatements: the index name, everything after ON (partial indexes carry their
// WHERE here), and whether it is UNIQUE.
struct IndexDef {
    const char *name;
    const char *sql; // everything after ON
    bool unique = false;
};

// Each index serves query shapes of the chat code: look-ups by identifier, the message pages of a
// conversation, unread counting (a partial index holds only the unread rows, so counts and "mark read"
// visit nothing else), and the inverse side of the to-one references that deletion has to follow.
const IndexDef kIndexes[] = {
    {"QVContact_userId", "\"QVContact\" (\"userId\", \"inServerName\")"},
    {"QVExternalNumber_externalUserId", "\"QVExternalNumber\" (\"externalUserId\")"},
    {"QVExternalNumber_user", "\"QVExternalNumber\" (\"user\")"},
    {"QVConversation_localRemote", "\"QVConversation\" (\"localContact\", \"remoteContact\")"},
    {"QVConversation_localGroup", "\"QVConversation\" (\"localContact\", \"groupId\")"},
    {"QVConversation_remote", "\"QVConversation\" (\"remoteContact\")"},
    {"QVConversation_lastMessage", "\"QVConversation\" (\"lastMessage\")"},
    // The delete rule of messages clears this reference; without an index every deleted message would read
    // every conversation.
    {"QVConversation_lastPreviewMessage",
     "\"QVConversation\" (\"lastPreviewMessage\") WHERE \"lastPreviewMessage\" IS NOT NULL"},
    {"QVMessage_conversationTime", "\"QVMessage\" (\"inConversation\", \"time\")"},
    {"QVMessage_uid", "\"QVMessage\" (\"uid\")"},
    {"QVMessage_unread", "\"QVMessage\" (\"inConversation\") WHERE \"isRead\" = 0"},
    {"QVMessage_attachment", "\"QVMessage\" (\"attachment\") WHERE \"attachment\" IS NOT NULL"},
    // The user's messages still being sent: each start marks those a quit left behind as failed, which
    // otherwise reads every message of every conversation.
    {"QVMessage_unsent", "\"QVMessage\" (\"inConversation\") WHERE \"state\" = 0 AND \"isIncoming\" = 0"},
    {"QVGroupParticipant_contact", "\"QVGroupParticipant\" (\"contactId\", \"groupId\")"},
    {"QVGroupAdmin_contact", "\"QVGroupAdmin\" (\"contactId\", \"groupId\")"},
    // One conversation per pair of contacts and one group per local contact, group id and server, whichever
    // context made them. The server name's absence is a value of its own (the user's own server), so it is
    // keyed apart from the text; rows without a local contact are not conversations of anyone.
    {"QVConversation_onePerPair", "\"QVConversation\" (\"localContact\", \"remoteContact\") WHERE \"entity\" = 3",
     true},
    {"QVConversation_onePerGroup",
     "\"QVConversation\" (\"localContact\", \"groupId\", \"inServerName\" IS NULL, ifnull(\"inServerName\", '')) "
     "WHERE \"entity\" = 4",
     true},
};

// Column affinity. Every other type, including Bool, Integer, Date and Ref, is stored as INTEGER,
// and Json is stored as text.
const char *sqlType(ColumnType t)
{
    switch (t) {
    case ColumnType::Real: return "REAL";
    case ColumnType::Text:
    case ColumnType::Json: return "TEXT";
    case ColumnType::Blob: return "BLOB";
    default: return "INTEGER";
    }
}

} // namespace

namespace schema {

// Adds no escaping for quotes inside the name, so it fits only identifiers of the schema's own
// fixed names.
QString quoted(const char *identifier) { return QLatin1Char('"') + QLatin1String(identifier) + QLatin1Char('"'); }

// t must be a real table; Table::Count lies past the end of the array.
const TableDef &table(Table t) { return tables()[int(t)]; }
const EntityDef &entity(Entity e) { return kEntities[size_t(e)]; }
const LinkDef &link(Link l) { return kLinks[size_t(l)]; }
QString entityName(Entity e) { return QLatin1String(entity(e).name); }

// The first entity of the table that has no parent, such as Conversation for Table::Conversation.
// Table::Count gives None, because the None entry is skipped.
Entity rootEntity(Table t)
{
    for (const EntityDef &e : kEntities)
        if (e.entity != Entity::None && e.table == t && e.parent == Entity::None)
            return e.entity;
    return Entity::None;
}

// Reads the stored "entity" code of a row. A code that is 0, negative, past the last entity or
// owned by another table falls back to the table's root. For example, code 4 in Conversation gives
// GroupConversation, while code 8 (Message) in Conversation gives Conversation.
Entity entityForCode(Table t, qint64 code)
{
    if (code <= 0 || code > qint64(Entity::BlockAllItem) || kEntities[size_t(code)].table != t)
        return rootEntity(t);
    return Entity(code);
}

// Walks the parent chain starting at e itself, so every entity is a kind of itself. None is a kind
// of nothing, because the loop never runs.
bool isKindOf(Entity e, Entity ancestor)
{
    for (Entity cur = e; cur != Entity::None; cur = entity(cur).parent)
        if (cur == ancestor)
            return true;
    return false;
}

// Collects the bit of each entity whose chain reaches e. Conversation gives its own bit plus its
// four subentities, equal to kConversations; Message gives Message and SystemMessage.
EntityMask withSubentities(Entity e)
{
    EntityMask mask = 0;
    for (const EntityDef &d : kEntities)
        if (d.entity != Entity::None && isKindOf(d.entity, e))
            mask |= entityBit(d.entity);
    return mask;
}

// Linear search by name, giving the column's position in Row and column(), or -1 for an unknown
// name. The position does not count "id" or "entity".
int columnIndex(Table t, const QString &name)
{
    const auto &cols = table(t).columns;
    for (size_t i = 0; i < cols.size(); ++i)
        if (name == QLatin1String(cols[i].name))
            return int(i);
    return -1;
}

int columnCount(Table t) { return int(table(t).columns.size()); }
const ColumnDef &column(Table t, int index) { return table(t).columns[size_t(index)]; }

// One slot per column in definition order, with no slots for "id" or "entity". Only columns with a
// default get a value (for example overview 1 and messageInitCount 0 for conversations); the rest
// stay an empty Value.
Row defaultRow(Table t)
{
    const auto &cols = table(t).columns;
    Row row(cols.size());
    for (size_t i = 0; i < cols.size(); ++i)
        if (cols[i].defaultInt)
            row[i] = *cols[i].defaultInt;
    return row;
}

// Tables come first, then link tables, then indexes, because an index needs its table to exist.
// Each table gets "id" as INTEGER PRIMARY KEY (the rowid) and a NOT NULL "entity" code. IF NOT
// EXISTS makes a rerun harmless on an existing file, but an existing table keeps its old columns.
QStringList createStatements()
{
    QStringList out;
    for (const TableDef &t : tables()) {
        QString sql = QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (\"id\" INTEGER PRIMARY KEY, "
                                     "\"entity\" INTEGER NOT NULL")
                          .arg(quoted(t.name));
        for (const ColumnDef &c : t.columns) {
            sql += QStringLiteral(", %1 %2").arg(quoted(c.name), QLatin1String(sqlType(c.type)));
            if (c.defaultInt)
                sql += QStringLiteral(" DEFAULT %1").arg(*c.defaultInt);
        }
        sql += QLatin1Char(')');
        out << sql;
    }
    // The composite primary key rejects a second copy of the same membership and serves look-ups
    // by group. The contact-first indexes serve the other direction.
    for (const LinkDef &l : kLinks)
        out << QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (\"groupId\" INTEGER NOT NULL, \"contactId\" INTEGER "
                              "NOT NULL, PRIMARY KEY (\"groupId\", \"contactId\")) WITHOUT ROWID")
                   .arg(quoted(l.name));
    for (const IndexDef &i : kIndexes)
        out << QStringLiteral("CREATE %1INDEX IF NOT EXISTS %2 ON %3")
                   .arg(QLatin1String(i.unique ? "UNIQUE " : ""), quoted(i.name), QLatin1String(i.sql));
    return out;
}

// Matches both forms createStatements emits, so a caller can handle the index statements apart
// from the table statements.
bool isIndexStatement(const QString &sql)
{
    return sql.startsWith(QLatin1String("CREATE INDEX")) || sql.startsWith(QLatin1String("CREATE UNIQUE INDEX"));
}

// TEMP tables and triggers exist only in the connection that creates them, so every writer
// connection must run these statements after opening. Each row of chatstore_changes is a kind
// (LoggedDelete or LoggedUpdate), a table code and a row id.
QStringList writerConnectionStatements()
{
    QStringList out;
    out << QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS chatstore_changes "
                          "(kind INTEGER NOT NULL, tbl INTEGER NOT NULL, id INTEGER NOT NULL)");
    // Statements inside triggers may not name a schema; the log resolves to the temporary table.
    const QString log = QStringLiteral("chatstore_changes");
    // For example, deleting QVMessage row 7 logs (delete, Message, 7). It then logs and clears
    // every conversation whose "lastMessage" or "lastPreviewMessage" is 7, and deletes the
    // QVAttachment row named by the deleted row's "attachment".
    for (const TableDef &t : tables()) {
        QString body = QStringLiteral("INSERT INTO %1 VALUES (%2, %3, old.\"id\");")
                           .arg(log)
                           .arg(int(LoggedDelete))
                           .arg(int(t.table));
        // Rows elsewhere that point at the deleted row.
        for (const TableDef &other : tables()) {
            for (const ColumnDef &c : other.columns) {
                if (c.type != ColumnType::Ref || c.target != t.table)
                    continue;
                const QString o = quoted(other.name);
                const QString cn = quoted(c.name);
                // The cascaded DELETE fires the target table's own delete trigger, which logs
                // those rows and applies their rules.
                if (c.onTargetDelete == DeleteRule::Cascade) {
                    body += QStringLiteral(" DELETE FROM %1 WHERE %2 = old.\"id\";").arg(o, cn);
                } else {
                    // The logging INSERT must run before the UPDATE; once the column is set to
                    // NULL, the WHERE would find no rows to log.
                    body += QStringLiteral(" INSERT INTO %1 SELECT %2, %3, \"id\" FROM %4 WHERE %5 = old.\"id\";")
                                .arg(log)
                                .arg(int(LoggedUpdate))
                                .arg(int(other.table))
                                .arg(o, cn);
                    body += QStringLiteral(" UPDATE %1 SET %2 = NULL WHERE %2 = old.\"id\";").arg(o, cn);
                }
            }
        }
        // Objects this row owns.
        for (const ColumnDef &c : t.columns)
            if (c.type == ColumnType::Ref && c.deletesTarget)
                body += QStringLiteral(" DELETE FROM %1 WHERE \"id\" = old.%2;")
                            .arg(quoted(table(c.target).name), quoted(c.name));
        // Memberships: the object on the other side counts as changed.
        if (t.table == Table::Conversation || t.table == Table::Contact) {
            // A deleted conversation marks each member contact as updated, and a deleted contact
            // marks each group it belongs to; then the link rows go. This runs for both link
            // tables.
            const bool group = t.table == Table::Conversation;
            const char *self = group ? "groupId" : "contactId";
            const char *other = group ? "contactId" : "groupId";
            const int otherTable = int(group ? Table::Contact : Table::Conversation);
            for (const LinkDef &l : kLinks) {
                const QString lt = quoted(l.name);
                body += QStringLiteral(" INSERT INTO %1 SELECT %2, %3, %4 FROM %5 WHERE %6 = old.\"id\";")
                            .arg(log)
                            .arg(int(LoggedUpdate))
                            .arg(otherTable)
                            .arg(quoted(other), lt, quoted(self));
                body += QStringLiteral(" DELETE FROM %1 WHERE %2 = old.\"id\";").arg(lt, quoted(self));
            }
        }
        // The trigger lives in the temp schema but watches the main table; it is named after the
        // table, so IF NOT EXISTS keeps a second run from adding another.
        out << QStringLiteral("CREATE TEMP TRIGGER IF NOT EXISTS \"chatstore_delete_%1\" AFTER DELETE ON main.%2 "
                              "BEGIN %3 END")
                   .arg(QLatin1String(t.name), quoted(t.name), body);
    }
    return out;
}

// An empty result means no condition is needed, because the mask covers every entity of the table
// (Conversation with subentities). Otherwise bit n stands for code n. For example,
// GroupConversation alone with alias t gives t."entity" IN (4), and Message without subentities
// gives IN (8).
QString entityFilter(Entity e, bool includesSubentities, const char *alias)
{
    const EntityMask mask = includesSubentities ? withSubentities(e) : entityBit(e);
    if (mask == table(entity(e).table).entities)
        return {};
    QStringList codes;
    for (int code = 1; code < 32; ++code)
        if (mask & (EntityMask(1) << code))
            codes << QString::number(code);
    return QStringLiteral("%1.\"entity\" IN (%2)").arg(QLatin1String(alias), codes.join(QLatin1Char(',')));
}

// The predicate is wrapped in parentheses so an OR inside it cannot bind across the AND. With both
// parts empty the result is empty; otherwise it starts with a space.
QString whereClause(const QString &entityFilter, const QString &predicate)
{
    QStringList parts;
    if (!entityFilter.isEmpty())
        parts << entityFilter;
    if (!predicate.isEmpty())
        parts << QLatin1Char('(') + predicate + QLatin1Char(')');
    return parts.isEmpty() ? QString() : QStringLiteral(" WHERE ") + parts.join(QStringLiteral(" AND "));
}

// Columns come in definition order after "id" and "entity", matching Row positions and
// columnIndex. The common alias "t" is built once per table and reused; any other alias is built
// on each call.
QString selectList(Table t, const char *alias)
{
    if (qstrcmp(alias, "t") == 0) {
        static const std::array<QString, kTableCount> cached = [] {
            std::array<QString, kTableCount> a;
            for (int i = 0; i < kTableCount; ++i) {
                QString s = QStringLiteral("t.\"id\", t.\"entity\"");
                for (const ColumnDef &c : table(Table(i)).columns)
                    s += QStringLiteral(", t.") + quoted(c.name);
                a[size_t(i)] = s;
            }
            return a;
        }();
        return cached[size_t(t)];
    }
    const QString a = QLatin1String(alias) + QLatin1Char('.');
    QString s = a + QStringLiteral("\"id\", ") + a + QStringLiteral("\"entity\"");
    for (const ColumnDef &c : table(t).columns)
        s += QStringLiteral(", ") + a + quoted(c.name);
    return s;
}

} // namespace schema

// ---- values -----------------------------------------------------------------------------------------------

namespace {
// The Value alternatives are null, qint64, double, QString and QByteArray. Integers and doubles
// share a rank, so the order is null < number < text < blob, SQLite's order of storage classes.
int rank(const Value &v)
{
    switch (v.index()) {
    case 0: return 0;
    case 1:
    case 2: return 1;
    case 3: return 2;
    default: return 3;
    }
}
} // namespace

// Returns -1, 0 or 1. Two integers compare exactly; a mixed pair compares as doubles, so integers
// beyond 2^53 can lose their difference. Text compares by UTF-8 bytes, as SQLite's BINARY
// collation does, so a null and an empty string compare equal here.
int compareValues(const Value &a, const Value &b)
{
    const int ra = rank(a), rb = rank(b);
    if (ra != rb)
        return ra < rb ? -1 : 1;
    switch (ra) {
    case 0: return 0;
    case 1: {
        if (a.index() == 1 && b.index() == 1) {
            const qint64 x = std::get<qint64>(a), y = std::get<qint64>(b);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        const double x = a.index() == 1 ? double(std::get<qint64>(a)) : std::get<double>(a);
        const double y = b.index() == 1 ? double(std::get<qint64>(b)) : std::get<double>(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    case 2: {
        const QByteArray x = std::get<QString>(a).toUtf8(), y = std::get<QString>(b).toUtf8();
        const int c = x.compare(y);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    default: {
        const int c = std::get<QByteArray>(a).compare(std::get<QByteArray>(b));
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    }
}

// Stricter than compareValues for text and blobs, because null and empty differ. Looser across
// number types: 3 and 3.0 are equal through compareValues.
bool valuesEqual(const Value &a, const Value &b)
{
    if (a.index() != b.index())
        return rank(a) == 1 && rank(b) == 1 && compareValues(a, b) == 0;
    switch (a.index()) {
    case 0: return true;
    case 1: return std::get<qint64>(a) == std::get<qint64>(b);
    case 2: return std::get<double>(a) == std::get<double>(b);
    case 3: {
        // A null string and an empty one are different stored values (NULL and '').
        const QString &x = std::get<QString>(a), &y = std::get<QString>(b);
        return x.isNull() == y.isNull() && x == y;
    }
    default: {
        const QByteArray &x = std::get<QByteArray>(a), &y = std::get<QByteArray>(b);
        return x.isNull() == y.isNull() && x == y;
    }
    }
}

// Anything that is not a number, null included, gives an empty NumberValue.
NumberValue NumberValue::fromValue(const Value &v)
{
    if (const auto *i = std::get_if<qint64>(&v))
        return NumberValue(*i);
    if (const auto *d = std::get_if<double>(&v))
        return NumberValue(*d);
    return {};
}

// An empty NumberValue gives a null Value, so fromValue and toValue round-trip.
Value NumberValue::toValue() const
{
    if (const auto *i = std::get_if<qint64>(&m_v))
        return *i;
    if (const auto *d = std::get_if<double>(&m_v))
        return *d;
    return {};
}

// An empty number is false; any non-zero integer or double is true.
bool NumberValue::boolValue() const
{
    if (const auto *i = std::get_if<qint64>(&m_v))
        return *i != 0;
    if (const auto *d = std::get_if<double>(&m_v))
        return *d != 0.0;
    return false;
}

// An empty number gives 0; a double goes through integerValueOfDouble.
qint64 NumberValue::integerValue() const
{
    if (const auto *i = std::get_if<qint64>(&m_v))
        return *i;
    if (const auto *d = std::get_if<double>(&m_v))
        return integerValueOfDouble(*d);
    return 0;
}

double NumberValue::doubleValue() const
{
    if (const auto *i = std::get_if<qint64>(&m_v))
        return double(*i);
    if (const auto *d = std::get_if<double>(&m_v))
        return *d;
    return 0.0;
}

// Compares as stored values, so 2 equals 2.0 and two empty numbers are equal.
bool operator==(const NumberValue &a, const NumberValue &b) { return valuesEqual(a.toValue(), b.toValue()); }

QString ObjectId::uriRepresentation() const
{
    if (table == Table::Count)
        return QStringLiteral("x-tarnel-chatstore://null/0");
    return QStringLiteral("x-tarnel-chatstore://%1/%2").arg(QLatin1String(schema::table(table).name)).arg(row);
}

// Gives a default ObjectId for a wrong prefix, an empty or unknown table name, a row that is not a
// whole number (trailing text included) or a row of 0 or below. The name must match a table name
// exactly.
ObjectId ObjectId::fromUriRepresentation(const QString &uri)
{
    static const QLatin1String prefix("x-tarnel-chatstore://");
    if (!uri.startsWith(prefix))
        return {};
    const QStringView rest = QStringView(uri).mid(prefix.size());
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    if (slash <= 0)
        return {};
    const QStringView name = rest.left(slash);
    Table t = Table::Count;
    for (int i = 0; i < kTableCount; ++i)
        if (name == QLatin1String(schema::table(Table(i)).name))
            t = Table(i);
    bool ok = false;
    const qint64 row = rest.mid(slash + 1).toLongLong(&ok);
    if (t == Table::Count || !ok || row <= 0)
        return {};
    return ObjectId(t, row);
}

} // namespace tarnel::chatstore
