// The operations of the chat database manager that change the store or the user defaults beside it: read
// marking, read statuses from the server, deleting conversations and messages, failure marking and the wipe
// of a local contact's chat content.
#include "chatstore/QVChatDatabaseManager.h"

#include "chatstore/DatabaseManagerQueries.h"
#include "chatstore/EntityHelpers.h"
#include "chatstore/QVExternalNumber.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/SqliteStore.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>

namespace tarnel::chatstore {

namespace {

const Logger kQVChatDatabaseManagerUpdatesLog("QVChatDatabaseManager");

// Runs body with the main context's own copy of the object, inside a synchronous perform on the main context
// (so from any thread); nothing when the main context does not see the object.
template<class T, class Body> void performWithObject(Context *main, const T &object, Body body)
{
    if (!main)
        return;
    const ObjectId id = object.objectID();
    main->performAndWait([&] {
        if (const std::shared_ptr<T> in = main->existing<T>(id))
            body(in);
    });
}

} // namespace

// ---- read marking ------------------------------------------------------------------------------------------

void QVChatDatabaseManager::readAllMessagesInConversation(const QVConversation *conversation)
{
    if (!conversation)
        return;
    const ObjectId id = conversation->objectID();
    Context *main = mainContext();
    if (!main)
        return;
    main->performAndWait([&] {
        // One statement in the store: a conversation with thousands of unread messages loads none of them.
        BatchUpdateRequest request(Entity::Message);
        request.predicateSql = QStringLiteral("t.\"inConversation\" = ? AND t.\"isRead\" = 0");
        request.arguments = {id.row};
        request.propertiesToUpdate = {{MessageCol::isRead, qint64(1)}};
        const BatchResult result = main->execute(request);
        kQVChatDatabaseManagerUpdatesLog.debug("{} result: {} ({} messages)", __func__, result.ok ? "ok" : result.error,
                                               result.objectIds.size());
        m_persistenceController->save();
    });
    post(kConversationDidUpdateNotification, ConversationNotificationInfo{id}.toUserInfo());
}

void QVChatDatabaseManager::qvx_markMessagesAsReadBeforeMessage(const QVMessage *message,
                                                                const QVConversation *conversation)
{
    if (!message || !conversation || !mainContext())
        return;
    BatchUpdateRequest request(Entity::Message);
    // A message without a time compares with nothing, so it marks nothing (as "time <= nil" would).
    request.predicateSql = QStringLiteral("t.\"time\" <= ? AND t.\"inConversation\" = ? AND t.\"isRead\" = 0");
    request.arguments = {message->value(MessageCol::time), conversation->objectID().row};
    request.propertiesToUpdate = {{MessageCol::isRead, qint64(1)}};
    const BatchResult result = mainContext()->execute(request);
    kQVChatDatabaseManagerUpdatesLog.debug("{}: {} ({} messages)", __func__, result.ok ? "ok" : result.error,
                                           result.objectIds.size());
}

void QVChatDatabaseManager::updateReadStatus(const QVariantList &statuses)
{
    kQVChatDatabaseManagerUpdatesLog.debug("{} started", __func__);
    QElapsedTimer timer;
    timer.start();
    Context *main = mainContext();
    if (!main)
        return;
    main->performAndWait([&] {
        QStringList uids;
        for (const QVariant &entry : statuses) {
            const QVariantMap status = entry.toMap();
            const QVariant uid = status.value(QStringLiteral("msgId"));
            const QVariant to = status.value(QStringLiteral("toJid"));
            if (uid.isNull() || !uid.isValid() || to.isNull() || !to.isValid() || uid.toString().isEmpty())
                continue;
            uids << uid.toString();
        }
        if (uids.isEmpty() || !m_localContact)
            return;
        QString error;
        const auto messages =
            main->fetchAs<QVMessage>(queries::messagesWithUidsOfLocalContact(uids, m_localContact->objectID()), &error);
        if (!error.isEmpty()) {
            kQVChatDatabaseManagerUpdatesLog.error("error: {}", error);
            return;
        }
        // Marking up to the newest reported message of a conversation marks every earlier one as well, so one
        // batch update per conversation does what one per message would.
        QHash<ObjectId, std::pair<QVConversationPtr, QVMessagePtr>> newestPerConversation;
        for (const auto &message : messages) {
            const QVConversationPtr conversation = message->inConversation();
            if (!conversation)
                continue;
            if (conversation->messageInitCount().integerValue() > 0)
                conversation->setMessageInitCount(0);
            auto &slot = newestPerConversation[conversation->objectID()];
            if (!slot.second
                || compareValues(message->value(MessageCol::time), slot.second->value(MessageCol::time)) > 0)
                slot = {conversation, message};
        }
        for (const auto &[conversation, message] : std::as_const(newestPerConversation))
            qvx_markMessagesAsReadBeforeMessage(message.get(), conversation.get());
        m_persistenceController->save();
    });
    post(kReadStatusDidUpdateNotification);
    kQVChatDatabaseManagerUpdatesLog.debug("{} end. Cost {}", __func__, double(timer.nsecsElapsed()) / 1e9);
}

// ---- deleting conversations --------------------------------------------------------------------------------

QString QVChatDatabaseManager::lastDeletedMessageKey(const QVConversation &conversation)
{
    if (!schema::isKindOf(conversation.entity(), Entity::GroupConversation))
        return QLatin1String(kLastMessageOfDeletedConversationKey);
    const QString server = static_cast<const QVGroupConversation &>(conversation).inServerName();
    if (server.isEmpty())
        return QLatin1String(kLastMessageOfDeletedGroupConversationKey);
    return QStringLiteral("%1.%2").arg(QLatin1String(kLastMessageOfDeletedGroupConversationKey), server);
}

void QVChatDatabaseManager::saveLastDeletedMessageOfConversation(const QVConversation *conversation)
{
    if (!conversation)
        return;
    const QVMessagePtr last = conversation->lastMessage();
    if (!last)
        return;
    const QString key = lastDeletedMessageKey(*conversation);
    const QDateTime time = last->time();
    const QVariant stored = StandardDefaults().dictionary(key).value(QStringLiteral("time"));
    if (time.isValid() && stored.typeId() == QMetaType::QDateTime && time < stored.toDateTime()) {
        kQVChatDatabaseManagerUpdatesLog.info(
            "Last message is earlier than the deleted message, should not replace it");
        return;
    }
    QVariantMap record{{QStringLiteral("uid"), last->uid()}};
    if (time.isValid())
        record.insert(QStringLiteral("time"), time);
    StandardDefaults().setDictionary(key, record);
}

void QVChatDatabaseManager::deleteConversation(const QVConversation *conversation)
{
    if (!conversation)
        return;
    Context *main = mainContext();
    performWithObject(main, *conversation, [&](const QVConversationPtr &in) {
        saveLastDeletedMessageOfConversation(in.get());
        QString error;
        const auto messages = main->fetch(queries::messagesInConversationByTime(in->objectID(), true), &error);
        if (!error.isEmpty())
            kQVChatDatabaseManagerUpdatesLog.error("error fetching messages in conversation");
        else
            for (const auto &message : messages)
                main->deleteObject(message);
        // The row stays, so the conversation comes back as the same one when a new message arrives.
        in->setDeletedByUser(true);
        m_persistenceController->save();
    });
    post(kConversationDidRemoveNotification);
}

void QVChatDatabaseManager::deleteConversationFromDatabase(const QVConversation *conversation)
{
    if (!conversation)
        return;
    Context *main = mainContext();
    performWithObject(main, *conversation, [&](const QVConversationPtr &in) {
        saveLastDeletedMessageOfConversation(in.get());
        main->deleteObject(in);
        m_persistenceController->save();
    });
}

void QVChatDatabaseManager::clearMessagesInConversation(const QVConversation *conversation)
{
    if (!conversation)
        return;
    const ObjectId id = conversation->objectID();
    Context *main = mainContext();
    if (!main)
        return;
    QString error;
    const auto messages = main->fetch(queries::messagesInConversationByTime(id, true), &error);
    if (!error.isEmpty())
        kQVChatDatabaseManagerUpdatesLog.error("error fetching messages in conversation");
    for (const auto &message : messages)
        main->deleteObject(message);
    m_persistenceController->save();
    post(kConversationDidClearAllMessagesNotification, ConversationNotificationInfo{id}.toUserInfo());
}

void QVChatDatabaseManager::updateLastMessageForConversation(const QVConversation *conversation)
{
    if (!conversation)
        return;
    Context *main = mainContext();
    performWithObject(main, *conversation, [&](const QVConversationPtr &in) {
        QString error;
        const auto newest =
            main->fetchAs<QVMessage>(queries::messagesInConversationByTime(in->objectID(), false, 1), &error);
        if (!error.isEmpty()) {
            kQVChatDatabaseManagerUpdatesLog.error("fetch error: {}", error);
            return;
        }
        in->setLastMessage(newest.empty() ? nullptr : newest.front().get());
        if (main->hasChanges() && !main->save(&error))
            kQVChatDatabaseManagerUpdatesLog.error("fetch error: {}", error);
    });
}

// ---- deleting messages and contacts ------------------------------------------------------------------------

void QVChatDatabaseManager::removeFile(const QString &path, const char *failureText)
{
    // The message's folder, not the file: a file name is the user's content.
    if (QFileInfo::exists(path) && !QFile::remove(path))
        kQVChatDatabaseManagerUpdatesLog.warn("{}{}", failureText, QFileInfo(path).path());
}

void QVChatDatabaseManager::deleteMessage(const QVMessage *message)
{
    if (!message)
        return;
    Context *main = mainContext();
    const auto in = entity::inContext(message, main);
    if (!in)
        return;
    const QString uid = in->uid();
    if (const QVAttachmentPtr attachment = in->attachment())
        attachment->deleteAllAssociatedFiles();
    main->deleteObject(in);
    m_persistenceController->save();
    if (uid.isEmpty())
        return;
    const QString key = deletedMessagesKey();
    QStringList deleted = StandardDefaults().stringArray(key);
    if (!deleted.contains(uid)) {
        deleted << uid;
        StandardDefaults().setArray(key, QVariant(deleted).toList());
    }
}

void QVChatDatabaseManager::deleteContactFromDatabase(const QVContact *contact)
{
    if (!contact)
        return;
    Context *main = mainContext();
    performWithObject(main, *contact, [&](const QVContactPtr &in) {
        main->deleteObject(in);
        m_persistenceController->save();
    });
}

void QVChatDatabaseManager::deleteExternalNumbersOfContact(const QVContact *contact)
{
    if (!contact)
        return;
    const ObjectId id = contact->objectID();
    Context *main = mainContext();
    if (!main)
        return;
    main->performAndWait([&] {
        QString error;
        const auto numbers = main->fetch(queries::externalNumbersOfContact(id), &error);
        if (!error.isEmpty())
            kQVChatDatabaseManagerUpdatesLog.error("error fetching messages in conversation");
        for (const auto &number : numbers)
            main->deleteObject(number);
        m_persistenceController->save();
    });
}

// ---- failure marking ---------------------------------------------------------------------------------------

void QVChatDatabaseManager::markMessagesAsFailed(const QStringList &uids)
{
    kQVChatDatabaseManagerUpdatesLog.info("{}: {}", __func__, uids.join(QStringLiteral(", ")));
    if (uids.isEmpty() || !m_localContact)
        return;
    for (const auto &message : qvx_fetchedMessagesWithIds(uids))
        message->setState(int(MessageState::Failed));
    m_persistenceController->save();
}

// Only what this user sent and the server never acknowledged: incoming messages are stored in state 0 too,
// and another local contact's messages in the same file are that user's business.
void QVChatDatabaseManager::markAllSendingStateMessageAsFail()
{
    if (!m_localContact || !mainContext())
        return;
    QString error;
    const auto messages = mainContext()->fetchAs<QVMessage>(
        queries::unsentOutgoingMessagesOfLocalContact(m_localContact->objectID()), &error);
    if (!error.isEmpty())
        kQVChatDatabaseManagerUpdatesLog.error("{}: {}", __func__, error);
    for (const auto &message : messages)
        message->setState(int(MessageState::Failed));
    m_persistenceController->save();
}

// ---- the wipe ----------------------------------------------------------------------------------------------

namespace {

// The attachment and thumbnail files of the given messages that messages of other local contacts use too: a
// group message reaches every local contact of the room with the same uid, so two local contacts of one
// store can share a file. Nothing (and a log line) when the store cannot tell.
std::optional<QSet<QString>> filesSharedWithOthers(Context *context, const std::vector<QVMessagePtr> &messages,
                                                   ObjectId localContact)
{
    QStringList uids;
    for (const auto &message : messages)
        uids << message->uid();
    QSet<QString> sharedPaths;
    if (uids.isEmpty())
        return sharedPaths;
    QString error;
    const auto others = context->fetchAs<QVMessage>(
        queries::messagesWithAttachmentAndUidsOutsideLocalContact(uids, localContact), &error);
    if (!error.isEmpty()) {
        kQVChatDatabaseManagerUpdatesLog.error("{}: cannot tell which files other users share: {}",
                                               "deleteAllContentOf", error);
        return std::nullopt;
    }
    for (const auto &other : others)
        if (const QVAttachmentPtr attachment = other->attachment()) {
            sharedPaths.insert(QVAttachment::attachmentFilePath(other->uid(), attachment->fileName()));
            sharedPaths.insert(QVAttachment::thumbnailFilePath(other->uid(), attachment->fileName()));
        }
    return sharedPaths;
}

// The rows a wipe took: the deleted ones, and the contacts whose group memberships went.
struct WipedRows {
    std::vector<ObjectId> deleted;
    QSet<ObjectId> membersChanged;
};

// One write transaction, each kind deleted by its own statement (the delete rules would take messages,
// attachments and memberships along, but the wipe does not depend on them). secure_delete makes SQLite
// overwrite what the statements free, so the deleted texts do not stay readable in the file's free pages.
bool wipeRows(SqliteStore &store, ObjectId localContact, WipedRows *wiped, StoreChanges *logged, QString *error)
{
    return store.write(
        [&](SqliteConnection &c, QString *e) {
            const qint64 previous = c.queryInt(QStringLiteral("PRAGMA secure_delete"), 0);
            c.exec(QStringLiteral("PRAGMA secure_delete=1"));
            bool good = true;
            for (const auto &statement : queries::wipeLocalContactStatements()) {
                Statement st(c, statement.sql);
                st.bind(1, localContact.row);
                while (st.next()) {
                    const ObjectId id(statement.table, st.intAt(0));
                    if (statement.table == Table::Contact)
                        wiped->membersChanged.insert(id);
                    else
                        wiped->deleted.push_back(id);
                }
                if (st.failed() || !st.isValid()) {
                    *e = st.error();
                    good = false;
                    break;
                }
            }
            c.exec(QStringLiteral("PRAGMA secure_delete=%1").arg(previous));
            return good;
        },
        logged, error);
}

// What the other contexts learn of a wipe: every row gone (by the statements or the delete rules), and every
// row changed that did not go, each list sorted.
StoreChanges wipeChanges(const WipedRows &wiped, const StoreChanges &logged)
{
    StoreChanges changes;
    QSet<ObjectId> gone(wiped.deleted.cbegin(), wiped.deleted.cend());
    gone.unite(QSet<ObjectId>(logged.deleted.cbegin(), logged.deleted.cend()));
    changes.deleted = std::vector<ObjectId>(gone.cbegin(), gone.cend());
    QSet<ObjectId> updated(logged.updated.cbegin(), logged.updated.cend());
    updated.unite(wiped.membersChanged);
    for (const ObjectId &id : std::as_const(updated))
        if (!gone.contains(id))
            changes.updated.push_back(id);
    std::sort(changes.deleted.begin(), changes.deleted.end());
    std::sort(changes.updated.begin(), changes.updated.end());
    return changes;
}

} // namespace

void QVChatDatabaseManager::deleteAllContentOf(const QVContact *contact, Context *context)
{
    if (!contact || !context)
        return;
    const ObjectId localContact = contact->objectID();
    QString error;
    const auto messages =
        context->fetchAs<QVMessage>(queries::messagesWithAttachmentOfLocalContact(localContact), &error);
    if (!error.isEmpty()) {
        kQVChatDatabaseManagerUpdatesLog.error("{}: cannot fetch the attachments: {}", __func__, error);
        return;
    }
    const std::optional<QSet<QString>> sharedPaths = filesSharedWithOthers(context, messages, localContact);
    if (!sharedPaths)
        return;
    removeAttachmentFiles(messages, *sharedPaths);

    const std::shared_ptr<SqliteStore> &store = context->store();
    WipedRows wiped;
    StoreChanges logged;
    if (!wipeRows(*store, localContact, &wiped, &logged, &error)) {
        kQVChatDatabaseManagerUpdatesLog.error("Cannot do batch delete: {}", error);
        return;
    }
    const StoreChanges changes = wipeChanges(wiped, logged);
    kQVChatDatabaseManagerUpdatesLog.info("{}: {} rows deleted, files of {} attachments visited", __func__,
                                          changes.deleted.size(), messages.size());
    context->mergeChanges(changes);
    store->broadcast(changes, context);
}

// The attachment files of the messages, then their thumbnails, except those in sharedPaths; then the emptied
// per-message folders (named after message uids; rmdir keeps a folder that still holds anything).
void QVChatDatabaseManager::removeAttachmentFiles(const std::vector<QVMessagePtr> &messages,
                                                  const QSet<QString> &sharedPaths)
{
    QSet<QString> folders;
    for (const auto &message : messages) {
        const QVAttachmentPtr attachment = message->attachment();
        if (!attachment)
            continue;
        const QString file = QVAttachment::attachmentFilePath(message->uid(), attachment->fileName());
        if (!sharedPaths.contains(file))
            removeFile(file, "Cannot remove file item at url: ");
        folders.insert(QFileInfo(file).path());
    }
    for (const auto &message : messages) {
        const QVAttachmentPtr attachment = message->attachment();
        if (!attachment)
            continue;
        const QString file = QVAttachment::thumbnailFilePath(message->uid(), attachment->fileName());
        if (!sharedPaths.contains(file))
            removeFile(file, "Cannot remove thumbnail item at url: ");
        folders.insert(QFileInfo(file).path());
    }
    for (const QString &folder : std::as_const(folders))
        QDir().rmdir(folder);
}

} // namespace tarnel::chatstore
