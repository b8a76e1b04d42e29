// Creation, start-up migrations and the read operations of the chat database manager.
#include "chatstore/QVChatDatabaseManager.h"

#include "chatstore/DatabaseManagerQueries.h"
#include "chatstore/EntityHelpers.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/StoreQueries.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"

#include <QElapsedTimer>
#include <QFileInfo>

namespace tarnel::chatstore {

namespace {

const Logger kQVChatDatabaseManagerLog("QVChatDatabaseManager");

const QString kLocalhostSuffix = QStringLiteral("@localhost");
const QString kConferenceLocalhostSuffix = QStringLiteral("@conference.localhost");

} // namespace

// ---- creation ----------------------------------------------------------------------------------------------

QVChatDatabaseManager::QVChatDatabaseManager(const QString &databaseIdentifier, const QString &localContactUserId,
                                             QObject *parent)
    : QVChatDatabaseManager(std::make_shared<QVXPersistenceController>(databaseIdentifier), localContactUserId, parent)
{}

QVChatDatabaseManager::QVChatDatabaseManager(std::shared_ptr<QVXPersistenceController> persistenceController,
                                             const QString &localContactUserId, QObject *parent)
    : QObject(parent), m_persistenceController(std::move(persistenceController))
{
    if (!m_persistenceController) {
        kQVChatDatabaseManagerLog.error("a chat database manager needs a persistence controller");
        return;
    }
    // The controller is made with the server's name, which names the deleted-messages key as well.
    m_databaseIdentifier = m_persistenceController->identifier();
    if (!mainContext()) {
        // No store could be opened and the program is stopping; every operation finds nothing meanwhile.
        kQVChatDatabaseManagerLog.error("the chat store of {} is not available", m_databaseIdentifier);
        return;
    }
    qvx_handleContactMigration();
    qvx_handleGroupMigration();
    m_localContact = QVContact::contactWithUserId(localContactUserId, QString(), mainContext(), true);
    qvx_handleLastMessageMigration();
}

QVChatDatabaseManager::~QVChatDatabaseManager()
{
    kQVChatDatabaseManagerLog.debug("{}", __func__);
    NotificationCenter::defaultCenter().removeObserver(this);
}

Context *QVChatDatabaseManager::mainContext() const
{
    return m_persistenceController ? m_persistenceController->mainContext() : nullptr;
}

void QVChatDatabaseManager::post(const char *name, const QVariantMap &userInfo)
{
    NotificationCenter::defaultCenter().post(QLatin1String(name), QVariant::fromValue(this), userInfo);
}

// ---- start-up migrations -----------------------------------------------------------------------------------

bool QVChatDatabaseManager::contactMigrated() const
{
    return m_persistenceController
        && StandardDefaults().boolValue(QLatin1String(kDatabaseMigratedKeyPrefix)
                                        + m_persistenceController->identifier());
}

void QVChatDatabaseManager::setContactMigrated(bool migrated)
{
    Q_UNUSED(migrated) // the flag is only ever raised
    if (m_persistenceController)
        StandardDefaults().setBool(QLatin1String(kDatabaseMigratedKeyPrefix) + m_persistenceController->identifier(),
                                   true);
}

// Older servers stored chat users as "<extension>@localhost"; once per store the suffix goes.
void QVChatDatabaseManager::qvx_handleContactMigration()
{
    if (contactMigrated())
        return;
    QString error;
    const auto contacts =
        mainContext()->fetchAs<QVContact>(queries::contactsWithUserIdSuffix(kLocalhostSuffix), &error);
    if (!error.isEmpty())
        kQVChatDatabaseManagerLog.error("Error while migrating contacts");
    for (const auto &contact : contacts)
        contact->setUserId(QString(contact->userId()).remove(kLocalhostSuffix));
    m_persistenceController->save();
    setContactMigrated(true);
}

// Groups of older servers carry "@conference.localhost" in their id. Cheap when there are none, so it runs
// at every start.
void QVChatDatabaseManager::qvx_handleGroupMigration()
{
    QString error;
    const auto groups = mainContext()->fetchAs<QVGroupConversation>(
        queries::groupConversationsWithGroupIdSuffix(kConferenceLocalhostSuffix), &error);
    if (!error.isEmpty())
        kQVChatDatabaseManagerLog.error("Error while migrating contacts");
    for (const auto &group : groups)
        group->setGroupId(QString(group->groupId()).remove(kConferenceLocalhostSuffix));
    m_persistenceController->save();
}

// Conversations written before the last message was kept get their newest message as last message.
void QVChatDatabaseManager::qvx_handleLastMessageMigration()
{
    kQVChatDatabaseManagerLog.info("qvx_handleConversationInfoMigration start");
    if (m_localContact) {
        Context *main = mainContext();
        const auto conversations = main->fetchAs<QVConversation>(
            queries::conversationsOfLocalContactWithoutLastMessage(m_localContact->objectID()));
        for (const auto &conversation : conversations)
            if (const QVMessagePtr newest = firstMessageInConversation(conversation.get(), false, main))
                conversation->setLastMessage(newest.get());
    }
    m_persistenceController->save();
    kQVChatDatabaseManagerLog.info("qvx_handleConversationInfoMigration done");
}

// ---- the conversation list and counts ----------------------------------------------------------------------

std::vector<QVConversationPtr> QVChatDatabaseManager::allConversations()
{
    if (!m_localContact || !mainContext())
        return {};
    return mainContext()->fetchAs<QVConversation>(
        queries::listedConversationsOfLocalContact(m_localContact->objectID()));
}

std::vector<QVConversationPtr> QVChatDatabaseManager::allConversationsWithoutLeftGroup()
{
    std::vector<QVConversationPtr> conversations = allConversations();
    if (conversations.empty())
        return conversations;
    QSet<ObjectId> memberOf;
    for (const auto &group : m_localContact->groups())
        memberOf.insert(group->objectID());
    std::erase_if(conversations, [&](const QVConversationPtr &c) {
        return schema::isKindOf(c->entity(), Entity::GroupConversation) && !memberOf.contains(c->objectID());
    });
    return conversations;
}

void QVChatDatabaseManager::getUnreadMessagesCountWithCompletion(std::function<void(qint64)> completion)
{
    // What the server's chat init reply counted stays in messageInitCount until the conversation is read.
    qint64 initCounts = 0;
    for (const auto &conversation : allConversations())
        initCounts += qint32(conversation->messageInitCount().integerValue());
    const ObjectId localContact = m_localContact ? m_localContact->objectID() : ObjectId();
    auto container = m_persistenceController ? m_persistenceController->persistentContainer() : nullptr;
    if (!container || localContact.isNull()) {
        runOnMainThread([completion = std::move(completion), initCounts] {
            if (completion)
                completion(initCounts);
        });
        return;
    }
    container->performBackgroundTask([localContact, initCounts, completion = std::move(completion)](Context &context) {
        // A failed count (logged by the store) adds nothing rather than a negative number.
        const qint64 unread = std::max<qint64>(0, context.count(queries::unreadMessagesOfLocalContact(localContact)));
        runOnMainThread([completion, total = unread + initCounts] {
            if (completion)
                completion(total);
        });
    });
}

quint64 QVChatDatabaseManager::unreadMessageCountInConversation(const QVConversation *conversation)
{
    if (!conversation || !mainContext())
        return 0;
    return quint64(
        std::max<qint64>(0, mainContext()->count(queries::unreadMessagesInConversation(conversation->objectID()))));
}

bool QVChatDatabaseManager::hasAnyMessage()
{
    if (!m_localContact || !mainContext())
        return false;
    FetchRequest request = queries::messagesOfLocalContact(m_localContact->objectID());
    request.fetchLimit = 1;
    return mainContext()->count(request) > 0;
}

// ---- search ------------------------------------------------------------------------------------------------

std::vector<QVMessagePtr> QVChatDatabaseManager::messagesContaining(const QString &text)
{
    if (!m_localContact || text.isEmpty() || !mainContext())
        return {};
    QString error;
    auto messages =
        mainContext()->fetchAs<QVMessage>(queries::messagesContainingText(m_localContact->objectID(), text), &error);
    if (!error.isEmpty()) {
        kQVChatDatabaseManagerLog.error("Error fetching QVMessage objects: {}", error);
        return {};
    }
    return messages;
}

// ---- synchronisation points --------------------------------------------------------------------------------

QString QVChatDatabaseManager::deletedMessagesKey() const
{
    return QStringLiteral("%1/%2/%3")
        .arg(m_databaseIdentifier, m_localContact ? m_localContact->userId() : QString(),
             QLatin1String(kDeletedMessagesKeySuffix));
}

QSet<QString> QVChatDatabaseManager::deletedMessageIds() const
{
    const QStringList ids = StandardDefaults().stringArray(deletedMessagesKey());
    return QSet<QString>(ids.cbegin(), ids.cend());
}

QVMessagePtr QVChatDatabaseManager::lastMessageOnServer(const QString &serverName, bool isGroup, Context *context)
{
    if (!context || !m_localContact)
        return nullptr;
    QElapsedTimer timer;
    timer.start();
    const ObjectId localContact = m_localContact->objectID();
    QString error;
    std::vector<ObjectId> candidates =
        context->fetchObjectIds(isGroup ? queries::groupConversationsOnServer(localContact, serverName)
                                        : queries::oneToOneConversationsOnServer(localContact, serverName),
                                &error);
    if (!error.isEmpty())
        candidates.clear();
    const qint64 candidatesMs = timer.elapsed();
    // One short index walk per conversation (newest first, stopping at the first message that counts)
    // instead of sorting every message of every candidate.
    QVMessagePtr newest;
    for (const ObjectId &conversation : candidates) {
        const auto found = context->fetchAs<QVMessage>(queries::newestSynchronisedMessageInConversation(conversation));
        if (found.empty())
            continue;
        const QVMessagePtr &m = found.front();
        if (!newest)
            newest = m;
        else if (const int c = compareValues(m->value(MessageCol::time), newest->value(MessageCol::time));
                 c > 0 || (c == 0 && m->objectID().row > newest->objectID().row))
            newest = m;
    }
    kQVChatDatabaseManagerLog.debug(
        "lastMessageOnServer {} (group: {}): {} conversations in {} ms, newest message in {} ms total",
        serverName.isNull() ? QStringLiteral("(own server)") : serverName, isGroup, candidates.size(), candidatesMs,
        timer.elapsed());
    return newest;
}

// ---- messages and attachments ------------------------------------------------------------------------------

QVMessagePtr QVChatDatabaseManager::firstMessageInConversation(const QVConversation *conversation,
                                                               bool sortByTimeAscending, Context *context)
{
    if (!conversation || !context)
        return nullptr;
    const auto found = context->fetchAs<QVMessage>(
        queries::messagesInConversationByTime(conversation->objectID(), sortByTimeAscending, 1));
    return found.empty() ? nullptr : found.front();
}

QVMessagePtr QVChatDatabaseManager::newestMessageInConversation(const QVConversation *conversation, Context *context)
{
    return firstMessageInConversation(conversation, false, context);
}

QVMessagePtr QVChatDatabaseManager::oldestMessageInConversation(const QVConversation *conversation, Context *context)
{
    return firstMessageInConversation(conversation, true, context);
}

std::vector<QVAttachmentPtr> QVChatDatabaseManager::attachmentsInConversation(const QVConversation *conversation)
{
    if (!conversation)
        return {};
    QElapsedTimer timer;
    timer.start();
    const auto in = entity::inContext(conversation, mainContext());
    auto attachments = in ? in->fetchAllAttachments() : std::vector<QVAttachmentPtr>();
    kQVChatDatabaseManagerLog.debug("attachmentsInConversation cost {}", double(timer.nsecsElapsed()) / 1e9);
    return attachments;
}

QVMessagePtr QVChatDatabaseManager::qvx_messageWithId(const QString &uid, const std::vector<QVMessagePtr> &messages)
{
    if (uid.isEmpty())
        return nullptr;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (*it && (*it)->uid() == uid)
            return *it;
    return nullptr;
}

std::vector<QVMessagePtr> QVChatDatabaseManager::qvx_fetchedMessagesWithIds(const QStringList &uids)
{
    if (!m_localContact || uids.isEmpty() || !mainContext())
        return {};
    QString error;
    auto messages = mainContext()->fetchAs<QVMessage>(
        queries::messagesWithUidsOfLocalContact(uids, m_localContact->objectID()), &error);
    if (!error.isEmpty())
        kQVChatDatabaseManagerLog.error("error when fetching messages: {}", error);
    return messages;
}

qint64 QVChatDatabaseManager::fileSizeForAllAttachmentsOf(const QVContact *contact, Context *context)
{
    if (!contact || !context)
        return -1;
    QString error;
    const auto messages =
        context->fetchAs<QVMessage>(queries::messagesWithAttachmentOfLocalContact(contact->objectID()), &error);
    if (!error.isEmpty())
        return -1;
    qint64 bytes = 0;
    for (const auto &message : messages) {
        const QVAttachmentPtr attachment = message->attachment();
        if (!attachment)
            continue;
        for (const QString &path : {QVAttachment::attachmentFilePath(message->uid(), attachment->fileName()),
                                    QVAttachment::thumbnailFilePath(message->uid(), attachment->fileName())}) {
            const QFileInfo info(path);
            if (info.isFile())
                bytes += info.size();
        }
    }
    return bytes;
}

} // namespace tarnel::chatstore
