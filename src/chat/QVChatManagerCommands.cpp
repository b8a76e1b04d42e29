// The chat manager's handlers of the server's older command replies (block list, broadcast list, extra
// settings and permissions), their look-ups, and the upkeep of the joined groups' rooms. The incoming
// commands no longer carry these replies, so only callers of the older interface reach them.
#include "chat/ChatStanzas.h"
#include "chat/JidHelpers.h"
#include "chat/QVChatManager.h"
#include "chat/QVXXmppDomainManager.h"
#include "chatstore/QVBlockAllItem.h"
#include "chatstore/QVSpecialConversation.h"
#include "chatstore/QVXPersistenceController.h"
#include "chatstore/QueryValues.h"
#include "foundation/Log.h"
#include "foundation/QVXMessageSettings.h"

namespace tarnel::chat {

using namespace tarnel::chatstore;

namespace {

const Logger kCommandsLog("QVChatManager");

// Block types: what an item stops.
enum : int { kBlocksBoth = 0, kBlocksChat = 1, kBlocksCalls = 2 };

int blockTypeOf(const QVariant &value)
{
    const QString text = value.typeId() == QMetaType::QString ? value.toString() : QString();
    if (text == QLatin1String("IM"))
        return kBlocksChat;
    if (text == QLatin1String("VOICE-VIDEO"))
        return kBlocksCalls;
    return kBlocksBoth;
}

QString commandReplyText(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QString:
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Double: return value.toString();
    default: return QString();
    }
}

// The message table's rows of a local contact's conversations of one entity (group or plain one-to-one).
FetchRequest newestMessageOfConversationKind(ObjectId localContact, Entity conversationKind, bool incomingOnly)
{
    using namespace tarnel::chatstore::queries;
    FetchRequest r(Entity::Message);
    QString sql = QStringLiteral("t.\"inConversation\" IN (SELECT c.\"id\" FROM \"QVConversation\" c WHERE "
                                 "c.\"localContact\" = ? AND c.\"entity\" = ?) AND ");
    sql += incomingOnly ? QStringLiteral("t.\"isIncoming\" = 1")
                        : QStringLiteral("t.\"state\" IS NOT NULL AND t.\"state\" NOT IN (0, 3)");
    r.where(sql, {localContact.row, qint64(conversationKind)},
            [localContact, conversationKind, incomingOnly](const ManagedObject &o) {
                const auto conversation = o.referenced(MessageCol::inConversation);
                if (!conversation || conversation->entity() != conversationKind
                    || !refersTo(conversation->value(ConversationCol::localContact), localContact))
                    return false;
                if (incomingOnly)
                    return isTrue(o.value(MessageCol::isIncoming));
                const auto *state = std::get_if<qint64>(&o.value(MessageCol::state));
                return state && *state != 0 && *state != 3;
            });
    r.sortedBy(SortKey::column(Table::Message, MessageCol::time, false));
    r.fetchLimit = 1;
    return r;
}

} // namespace

// ---- block list ----------------------------------------------------------------------------------------------

void QVChatManager::qv_initBlocklist(const QVariantList &entries)
{
    QVXPersistenceController *controller = persistenceController();
    const QVContactPtr local = localContact();
    if (!controller || !local)
        return;
    Context *context = controller->mainContext();
    // The list replaces the one before: items of the earlier list would otherwise stay as rows of nobody.
    for (const QVBlockItemPtr &item : local->blocklist())
        context->deleteObject(item);
    for (const QVBlockAllItemPtr &item : local->blockAllList())
        context->deleteObject(item);

    for (const QVariant &value : entries) {
        if (value.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap entry = value.toMap();
        const QString from = commandReplyText(entry.value(QStringLiteral("from_ssoid")));
        const QString to = commandReplyText(entry.value(QStringLiteral("to_ssoid")));
        QVBlockItemPtr item;
        if (from == QLatin1String("*") && to == local->userId()) {
            auto all = context->insert<QVBlockAllItem>();
            all->setOfContact(local.get());
            item = all;
        } else {
            item = context->insert<QVBlockItem>();
            item->setAffectContact(local.get());
        }
        item->setFromValue(from);
        item->setToValue(to);
        item->setBlockType(NumberValue(qint64(blockTypeOf(entry.value(QStringLiteral("block_type"))))));
        const QVariant reply = entry.value(QStringLiteral("auto_reply_im"));
        item->setAutoReplyMessage(reply.typeId() == QMetaType::QString && !reply.toString().isEmpty()
                                      ? reply.toString()
                                      : m_defaultAutoReplyMessage);
        const QVariant remarks = entry.value(QStringLiteral("remarks"));
        if (remarks.typeId() == QMetaType::QString)
            item->setRemarks(remarks.toString());
    }
    controller->save();
}

bool QVChatManager::qv_checkAndHandleBlocklist(const MessageStanza &stanza)
{
    const QVContactPtr local = localContact();
    if (!local)
        return false;
    const bool isCall = stanza.isCallMessageWithStateDialing();
    const bool isChat = stanza.type() == QLatin1String("chat") && !stanza.body().isEmpty();
    if (!isCall && !isChat)
        return false;
    const QString sender = stanza.fromJid().bare();
    // Our own account (the copies our other devices send) is never blocked, whatever a block-all says.
    if (sender.isEmpty() || sender == ownBareJid())
        return false;

    std::vector<QVBlockItemPtr> items = local->blocklist();
    for (const QVBlockAllItemPtr &item : local->blockAllList())
        items.push_back(item);
    const auto blocks = [&](const QVBlockItemPtr &item) {
        if (item->fromValue() != QLatin1String("*") && item->fromValue() != sender)
            return false;
        const int type = int(item->blockType().integerValue());
        return type == kBlocksBoth || (isCall ? type == kBlocksCalls : type == kBlocksChat);
    };
    const auto found = std::find_if(items.begin(), items.end(), blocks);
    if (found == items.end())
        return false;

    kCommandsLog.info("blocked {} {} from a blocked sender", isCall ? "call" : "message", stanza.elementID());
    if (isCall && !stanza.isGroupChatMessage()) {
        MessageStanza rejected = MessageStanza::create(QStringLiteral("normal"), sender, QVMessage::newMessageUID());
        rejected.addChild(callElement(QStringLiteral("rejected"), QVXMessageSettings::stringForKey(kCallTypeKey)));
        sendStanza(rejected);
    }
    qv_constructAndSendBlockMessage(stanza.elementID(), (*found)->autoReplyMessage(), sender);
    return true;
}

void QVChatManager::qv_constructAndSendBlockMessage(const QString &, const QString &, const QString &) {}

std::vector<QVBlockItemPtr> QVChatManager::allBlockItems() const
{
    QVXPersistenceController *controller = persistenceController();
    if (!controller)
        return {};
    FetchRequest request = QVBlockItem::fetchRequest();
    request.sortedBy(SortKey::column(Table::BlockItem, BlockItemCol::fromValue, true));
    QString error;
    auto items = controller->mainContext()->fetchAs<QVBlockItem>(request, &error);
    if (!error.isEmpty()) {
        kCommandsLog.error("{} error", "allBlockItems");
        return {};
    }
    return items;
}

// ---- broadcast list, extra settings, permissions, older conversation list -------------------------------------

void QVChatManager::qv_initBroadcastList(const QVariantList &groups)
{
    QVXPersistenceController *controller = persistenceController();
    const QVContactPtr local = localContact();
    if (!controller || !local)
        return;
    Context *context = controller->mainContext();
    std::vector<QVGroupConversationPtr> listed;
    for (const QVariant &value : groups) {
        if (value.typeId() != QMetaType::QVariantMap)
            continue;
        if (auto group = QVGroupConversation::groupConversationFromJSON(value.toMap(), local.get(), context))
            listed.push_back(group);
    }
    for (const QVGroupConversationPtr &group : local->broadcastList()) {
        const bool stays = std::any_of(listed.begin(), listed.end(), [&](const QVGroupConversationPtr &g) {
            return g->objectID() == group->objectID();
        });
        if (!stays)
            group->setInBroadcastList(nullptr);
    }
    for (const QVGroupConversationPtr &group : listed)
        group->setInBroadcastList(local.get());
    controller->save();
}

void QVChatManager::qv_initExtra(const QVariant &extra)
{
    if (!extra.isValid() || extra.isNull()) {
        kCommandsLog.info("nil");
        return;
    }
    const bool disabled = extra.typeId() == QMetaType::QVariantMap
        && commandReplyText(extra.toMap().value(QStringLiteral("disableSimRing"))) == QLatin1String("1");
    QVXMessageSettings::setBOOL(!disabled, kSimRingKey);
}

void QVChatManager::qv_initPermission(const QVariant &) { kCommandsLog.info("{}", "qv_initPermission:"); }

void QVChatManager::qv_init()
{
    QVXPersistenceController *controller = persistenceController();
    if (!controller)
        return;
    Context *context = controller->mainContext();
    for (const QVSpecialConversationPtr &row :
         context->fetchAs<QVSpecialConversation>(QVSpecialConversation::fetchRequest()))
        context->deleteObject(row);
    controller->save();
}

QStringList QVChatManager::agentListForHotline(const QString &hotlineId) const
{
    const QString domain = m_streamManager ? m_streamManager->xmppDomain() : QString();
    QStringList agents;
    for (const QVariant &value : m_hotlineList) {
        const QVariantMap hotline = value.toMap();
        if (commandReplyText(hotline.value(QStringLiteral("hotline_id"))) != hotlineId)
            continue;
        for (const QVariant &agent : hotline.value(QStringLiteral("agent")).toList())
            if (const QString user = commandReplyText(agent); !user.isEmpty())
                agents << qv_stringByAppendingDomain(user, domain);
        break;
    }
    return agents;
}

QVMessagePtr QVChatManager::lastMessage(bool isGroup, bool isIncoming, Context *context) const
{
    const QVContactPtr local = localContact();
    if (!context || !local)
        return nullptr;
    QString error;
    const auto found = context->fetchAs<QVMessage>(
        newestMessageOfConversationKind(local->objectID(), isGroup ? Entity::GroupConversation : Entity::Conversation,
                                        isIncoming),
        &error);
    if (!error.isEmpty()) {
        kCommandsLog.info("Can't find message");
        return nullptr;
    }
    return found.empty() ? nullptr : found.front();
}

QStringList QVChatManager::qv_arrayWithDomainRemovedJIDsFromArray(const QStringList &jids)
{
    QStringList users;
    users.reserve(jids.size());
    for (const QString &jid : jids)
        users << qv_stringByRemovingDomain(jid);
    return users;
}

// ---- rooms of the joined groups ----------------------------------------------------------------------------

void QVChatManager::rejoinGroupChatOnServer(const QString &serverName)
{
    if (!m_roomManager)
        return;
    // A group of the local server keeps no server name.
    const QString local = QVXXmppDomainManager::sharedInstance().localServerName();
    const auto onServer = [&](const QString &name) { return name.isEmpty() ? local : name; };
    QStringList rooms;
    for (const QVGroupConversationPtr &group : m_joinedGroup)
        if (group && onServer(group->inServerName()) == onServer(serverName))
            rooms << jidWithGroup(*group).bare();
    m_roomManager->rejoinGroupChat(rooms);
}

void QVChatManager::verifyAllJoinedGroup()
{
    // A room can only be joined once the stream has signed in; before that the join would be refused.
    xmpp::XmppStream *stream = xmppStream();
    if (!stream || !stream->isAuthenticated() || !m_roomManager) {
        kCommandsLog.info("xmppStream is not connected. do not continue verifying group");
        return;
    }
    const auto rooms = m_roomManager->roomJIDDic();
    for (const QVGroupConversationPtr &group : m_joinedGroup) {
        if (!group)
            continue;
        const QString jid = jidWithGroup(*group).bare();
        const xmpp::XmppRoom *room = rooms.value(jid);
        if (room && room->isJoined())
            continue;
        kCommandsLog.info("Room {} not joined. Rejoin", jid);
        m_roomManager->createOrJoinXmppRoomWithJID(jid);
    }
}

} // namespace tarnel::chat
