#pragma once

#include "chatstore/StoreTypes.h"

#include <QStringList>

#include <optional>

namespace tarnel::chatstore {

// Column positions inside a Row, per table. The order is the order of the columns in the file; new columns
// are only ever appended (additive migration).
namespace ContactCol {
enum : int {
    userId,
    inServerName,
    targetUserIdToSendMsg,
    nickname,
    department,
    employeeNo,
    employeeType,
    studyProgram,
    studyYear,
    externalIdentifier,
    avatar,
    deletedByUser,
    Count
};
}
namespace ExternalNumberCol {
enum : int { externalUserId, user, Count };
}
namespace ConversationCol {
enum : int {
    overview,
    deletedByUser,
    messageInitCount,
    hasMoreMessagesOnRemote,
    screenSharingId,
    callState,
    localContact,
    remoteContact,
    lastMessage,
    // group conversations
    groupId,
    inServerName,
    groupType,
    roomName,
    isVisible,
    groupAvatar,
    inBroadcastList,
    // older kinds that stay readable
    conversationType,
    hasRead,
    name,
    lastPreviewMessage,
    createdAt,
    agent,
    student,
    Count
};
}
namespace MessageCol {
enum : int {
    uid,
    text,
    time,
    isIncoming,
    isRead,
    isDelivered,
    isReadByRemote,
    state,
    isForwarded,
    isSMS,
    isBroadcastMessage,
    hasReceivedBlockMessage,
    replyTo,
    latitude,
    longitude,
    readTimeDict,
    receivedTimeDict,
    displayHeight,
    inConversation,
    senderContact,
    attachment,
    Count
};
}
namespace AttachmentCol {
enum : int { fid, fileName, mimeType, fileSize, hasThumbnail, attachmentType, serverFileName, duration, Count };
}
namespace BlockItemCol {
enum : int { fromValue, toValue, autoReplyMessage, remarks, blockType, affectContact, ofContact, Count };
}

enum class ColumnType : quint8 {
    Bool,    // INTEGER 0/1 or NULL
    Integer, // INTEGER or NULL
    Real,    // REAL or NULL
    Text,    // TEXT or NULL
    Blob,    // BLOB or NULL
    Date,    // INTEGER milliseconds since 1970 (UTC) or NULL
    Json,    // TEXT holding a JSON document (dictionaries) or NULL
    Ref,     // INTEGER row number of an object of the target table, or NULL
};

// What happens to a row whose reference points at a row being deleted.
enum class DeleteRule : quint8 { Nullify, Cascade };

struct ColumnDef {
    const char *name;
    ColumnType type;
    EntityMask entities;              // the entities that have this attribute
    std::optional<qint64> defaultInt; // model default (numbers only)
    Table target = Table::Count;      // Ref: the table pointed at
    DeleteRule onTargetDelete = DeleteRule::Nullify;
    bool deletesTarget = false; // Ref: deleting this row deletes the target (an owned object)
    bool oneToOne = false;      // Ref: the inverse is to-one; at most one row points at a target
};

struct TableDef {
    Table table;
    const char *name; // the root entity's name
    std::vector<ColumnDef> columns;
    EntityMask entities; // every entity stored in this table
};

struct EntityDef {
    Entity entity;
    const char *name;
    Table table;
    Entity parent; // Entity::None for a root entity
};

// Many-to-many relationships live in link tables of (group, contact) pairs.
enum class Link : quint8 { GroupParticipants, GroupAdmins, Count };
constexpr int kLinkCount = int(Link::Count);
struct LinkDef {
    Link link;
    const char *name; // table name
};

namespace schema {

// Our own version of the file layout, kept in PRAGMA user_version; application_id marks the file as ours.
// 2: index of the conversations' preview message.
// 3: one conversation per pair of contacts and one group per local contact, group id and server (unique
//    indexes; an older file's duplicates are merged when it is opened).
// 4: the file name the chat server gave an uploaded attachment, kept apart from the local one.
// 5: the length of a voice clip, read from its file once it is on disk.
// 6: index of the user's messages not sent yet.
// 7: one contact per user: an older file's contacts stored twice are merged when it is opened.
constexpr int kVersion = 7;
constexpr qint32 kApplicationId = 0x544E4C43; // "TNLC"

const TableDef &table(Table t);
const EntityDef &entity(Entity e);
const LinkDef &link(Link l);
QString entityName(Entity e);
Entity rootEntity(Table t);
// The entity a stored code stands for in table t; the table's root entity for a code it does not know.
Entity entityForCode(Table t, qint64 code);
EntityMask withSubentities(Entity e); // e and every entity derived from it
bool isKindOf(Entity e, Entity ancestor);
int columnIndex(Table t, const QString &name); // -1 when unknown
int columnCount(Table t);
const ColumnDef &column(Table t, int index);
Row defaultRow(Table t); // a new object's values: model defaults, NULL elsewhere

// DDL of the file (tables and indexes, idempotent), also used by the benchmarks' bare loops.
QStringList createStatements();
// Whether one of those statements makes an index (made after the columns an older file lacks).
bool isIndexStatement(const QString &sql);
// Statements each writing connection runs once: a temporary change log and the delete rules as temporary
// triggers that also record every row they delete or update into that log.
QStringList writerConnectionStatements();
constexpr const char *kChangeLogTable = "temp.chatstore_changes";
enum ChangeKind : int { LoggedUpdate = 1, LoggedDelete = 2 };

// The SQL condition limiting rows of e's table to e (and its sub-entities); empty when that is every row.
QString entityFilter(Entity e, bool includesSubentities, const char *alias = "t");
// " WHERE filter AND (predicate)", leaving out what is empty; empty when both are.
QString whereClause(const QString &entityFilter, const QString &predicate);
// "t"."id", "t"."entity", "t"."col0", ... in row order.
QString selectList(Table t, const char *alias = "t");
QString quoted(const char *identifier);

} // namespace schema
} // namespace tarnel::chatstore
