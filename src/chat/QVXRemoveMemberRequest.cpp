/*
 * Sends the removal as a token request and acts locally only after it succeeds. The path is built
 * from the group and member names. A reply counts only when it passes the base token check and its
 * JSON object has a true "success". After success, kickFollowUp runs only when setKicking(true)
 * was called. It holds the persistence controller for the whole step, finds the member and the
 * group in the main context, stores a notice, sends the two stanzas and saves. updatedGroup is a
 * separate call the owner makes after success to apply the reply's "group".
 */
#include "chat/QVXRemoveMemberRequest.h"

#include "chat/ChatRequestJson.h"
#include "chat/ChatStanzas.h"
#include "chat/GroupActionSender.h"
#include "chat/JidHelpers.h"
#include "chat/QVChatManager.h"
#include "chat/QVXXmppDomainManager.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVSystemMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/PeerText.h"
#include "foundation/net/UrlEncoding.h"

#include <QDateTime>
#include <QJsonObject>

namespace tarnel::chat {

using namespace tarnel::chatstore;

namespace {
const tarnel::Logger kQVXRemoveMemberRequestLog("QVXRemoveMemberRequest");

// The store names the local server by no name at all; an empty one would find nobody.
QString serverNameOrNull(const QString &name) { return name.isEmpty() ? QString() : name; }
} // namespace

QVXRemoveMemberRequest::QVXRemoveMemberRequest(const QString &token, const QString &groupID,
                                               const QString &groupServerName, const QString &removeUsername,
                                               const QString &removeUserServerName, ObjectId localContactObjectID,
                                               const std::shared_ptr<QVXPersistenceController> &persistenceController)
    : QVXNetworkTokenRequest(token), m_groupID(groupID), m_groupServerName(serverNameOrNull(groupServerName)),
      m_removeUsername(removeUsername), m_removeUserServerName(serverNameOrNull(removeUserServerName)),
      m_localContactObjectID(localContactObjectID), m_persistenceController(persistenceController)
{}

QVXRemoveMemberRequest::~QVXRemoveMemberRequest() = default;

QString QVXRemoveMemberRequest::requestURL() const
{
    // Without a server name the group stays the bare id. With one, it is qualified by the XMPP
    // domain that the domain manager maps that server name to. An unknown name maps to
    // kInvalidXmppDomain.
    QString group = m_groupID;
    if (!m_groupServerName.isEmpty())
        group = qv_stringByAppendingXmppGroupChatDomain(
            m_groupID, QVXXmppDomainManager::sharedInstance().xmppDomainOfServerName(m_groupServerName));
    // The member part takes the server name, not its domain: "alice" with server name "siteB"
    // becomes "alice@siteB", and "alice" alone stays "alice".
    QString member = m_removeUsername;
    if (!m_removeUserServerName.isEmpty())
        member += QLatin1Char('@') + m_removeUserServerName;
    return tarnel::net::formatPath(QStringLiteral("delete/im/group/%@/member/%@"), {group, member});
}

bool QVXRemoveMemberRequest::validateResponse()
{
    // The base token check runs first, and a reply that is not a JSON object fails, so "success"
    // is only ever read from a dictionary.
    if (!QVXNetworkTokenRequest::validateResponse() || !responseJSON().isObject())
        return false;
    return jsonTruth(responseJSON().toObject().value(QLatin1String("success")));
}

void QVXRemoveMemberRequest::requestSuccessFilter()
{
    // When the user is leaving, m_isKicking is false, so success changes nothing locally.
    if (m_isKicking)
        kickFollowUp();
}

void QVXRemoveMemberRequest::kickFollowUp()
{
    // The controller is held only weakly. Locking it here keeps it alive through the final save;
    // once it is destroyed the kick is only logged.
    const std::shared_ptr<QVXPersistenceController> controller = m_persistenceController.lock();
    if (!controller) {
        kQVXRemoveMemberRequestLog.error("the store is gone; kick from group {} not recorded", m_groupID);
        return;
    }
    Context *context = controller->mainContext();
    const QVContactPtr member = QVContact::contactWithUserId(m_removeUsername, m_removeUserServerName, context, false);
    if (!member) {
        kQVXRemoveMemberRequestLog.error("No QVContact found for {} in group {} when trying to remove the user",
                                         m_removeUsername, m_groupID);
        return;
    }
    // The group is looked up through the local contact, so a local contact missing from the main
    // context counts as a missing group.
    const QVContactPtr localContact = context->existing<QVContact>(m_localContactObjectID);
    const QVGroupConversationPtr group = localContact ? QVGroupConversation::groupConversationWithGroupId(
                                             m_groupID, m_groupServerName, localContact.get(), context, false)
                                                      : nullptr;
    if (!group) {
        kQVXRemoveMemberRequestLog.error("No QVGroupConversation found for {} when trying to remove a user", m_groupID);
        return;
    }
    // The sender is checked before the notice is created. With nobody to send the stanzas, nothing
    // is written to the store either.
    GroupActionSender *sender = GroupActionSender::installed();
    if (!sender) {
        kQVXRemoveMemberRequestLog.error("member removed from group {}, but nobody can tell the room", m_groupID);
        return;
    }

    // The localized template's %1 is filled with the member's display name, passed through
    // PeerText::isolated.
    const QString text =
        QVXLocalizationDefs::LocalizedStringInMessage(QStringLiteral("com.corvanta.message.group.member.remove"))
            .arg(PeerText::isolated(member->displayName()));
    // The notice gets a fresh uid, and that uid is reused as the id of the "kick" stanza below.
    const QVSystemMessagePtr notice = QVSystemMessage::newSystemMessageWithUid(
        QVMessage::newMessageUID(), text, QDateTime::currentDateTimeUtc(), false, group.get(), context);
    if (!notice) {
        kQVXRemoveMemberRequestLog.error("no notice made for the kick from group {}", m_groupID);
        return;
    }
    // The notification names this request as its object and carries the notice's object id under
    // kManagedObjectIdKey.
    NotificationCenter::defaultCenter().postNotificationNameOnMainThread(
        QVChatManager::kMessageDidReceiveNotification, QVariant::fromValue(static_cast<QVXNetworkRequest *>(this)),
        {{QLatin1String(kManagedObjectIdKey), QVariant::fromValue(notice->objectID())}});

    const QVXXmppDomainManager &domains = QVXXmppDomainManager::sharedInstance();
    // With no server name the member is on the local server, so the local domain is used;
    // otherwise the domain is the one mapped to that server name.
    const QString memberDomain = m_removeUserServerName.isEmpty()
        ? domains.localServerDomain()
        : domains.xmppDomainOfServerName(m_removeUserServerName);
    const QString room = jidWithGroup(*group).bare();
    // The room gets "kick" first, naming the member's domain-qualified id and server name. The
    // member then gets "kicked" at its full JID, with a new uid and the room.
    sender->sendStanza(kickMessage(room, notice->uid(), qv_stringByAppendingDomain(member->userId(), memberDomain),
                                   m_removeUserServerName));
    sender->sendStanza(kickedMessage(jidWithContact(*member).full(), QVMessage::newMessageUID(), room));
    controller->save();
}

QVGroupConversationPtr QVXRemoveMemberRequest::updatedGroup()
{
    const QJsonValue json = responseJSON().toObject().value(QLatin1String("group"));
    if (!json.isObject())
        return nullptr;
    const std::shared_ptr<QVXPersistenceController> controller = m_persistenceController.lock();
    if (!controller)
        return nullptr;
    Context *context = controller->mainContext();
    const QVContactPtr localContact = context->existing<QVContact>(m_localContactObjectID);
    if (!localContact)
        return nullptr;
    QVGroupConversationPtr group =
        QVGroupConversation::groupConversationFromJSON(json.toObject().toVariantMap(), localContact.get(), context);
    controller->save();
    return group;
}

} // namespace tarnel::chat
