/*
 * Runs the chat init POST and reads from its reply the account's XMPP settings, its linked sites
 * and, when asked, each partner's last message. The constructor marks the request as refusing a
 * second running instance and as listing the whole account. requestParameters adds "contact" and
 * "format" only for a server of at least 5.1 with m_alsoInitMessages set. After success,
 * requestSuccessFilter stores the upload limit and the accessors read fields from the reply.
 * convertResponseToXmlArrayWithPersistenceController updates each partner's conversation, then
 * queues its last message for conversion, while m_converted gathers the stanzas and fires the
 * completion once.
 */
#include "chat/QVXInitRequest.h"

#include "chat/ChatRequestJson.h"
#include "chat/QVXJsonToXmppOperation.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/QVXMessageSettings.h"
#include "foundation/PooledSerialQueue.h"
#include "foundation/net/UrlEncoding.h"

#include <QJsonArray>
#include <QJsonObject>

namespace tarnel::chat {

using namespace tarnel::chat;
using namespace tarnel::chatstore;

namespace {

const tarnel::Logger kQVXInitRequestLog("QVXInitRequest");

QJsonObject member(const QJsonValue &response, const char *key)
{
    // Gives an empty object when the reply or the member is not an object, so callers' value()
    // lookups yield undefined instead of failing.
    return response.toObject().value(QLatin1String(key)).toObject();
}

} // namespace

QVXInitRequest::QVXInitRequest(const QString &token, const QString &username, const QString &serverVersion)
    : QVXNetworkTokenRequest(token), m_username(username), m_serverVersion(serverVersion),
      m_converted(kQVXInitRequestLog, "partner's last message")
{
    setRejectMultipleInstance(true);
    // The reply lists every group of the account with its members.
    setListsWholeAccount(true);
}

QVXInitRequest::~QVXInitRequest() = default;

QString QVXInitRequest::requestURL() const
{
    return tarnel::net::formatPath(QStringLiteral("post/im/user/%@/init"), {m_username});
}

QVariantMap QVXInitRequest::requestParameters() const
{
    QVariantMap parameters{{QStringLiteral("linkedservers"), 1}, {QStringLiteral("remotegroups"), 1}};
    // A server below 5.1 gets only the two base flags, even with alsoInitMessages set.
    if (!isServerVersionBelow(m_serverVersion, QStringLiteral("5.1")) && m_alsoInitMessages) {
        parameters.insert(QStringLiteral("contact"), 1);
        parameters.insert(QStringLiteral("format"), QStringLiteral("app"));
    }
    return parameters;
}

bool QVXInitRequest::validateResponse()
{
    if (!QVXNetworkTokenRequest::validateResponse() || !responseJSON().isObject())
        return false;
    return jsonTruth(responseJSON().toObject().value(QLatin1String("success")));
}

void QVXInitRequest::requestSuccessFilter()
{
    // The attachment checks read the limit as text; a reply without one leaves the last known limit.
    const QString limit = jsonText(member(responseJSON(), "settings").value(QLatin1String("max_upload_filesize")));
    if (!limit.isNull())
        QVXMessageSettings::setString(limit, kMaxUploadFileSizeKey);
}

QString QVXInitRequest::domain() const
{
    return jsonText(member(responseJSON(), "settings").value(QLatin1String("domain")));
}

QString QVXInitRequest::xmppUsername() const
{
    return jsonText(member(responseJSON(), "auth").value(QLatin1String("username")));
}

QString QVXInitRequest::xmppPassword() const
{
    return jsonText(member(responseJSON(), "auth").value(QLatin1String("PIN")));
}

QVariantMap QVXInitRequest::linkedServers() const
{
    QVariantMap servers;
    // Each entry needs a non-empty name. A later entry with the same name overwrites the earlier
    // one's domain, and the domain is stored as is, even when empty.
    for (const QJsonValue &entry : responseJSON().toObject().value(QLatin1String("linkedservers")).toArray()) {
        const QJsonObject site = entry.toObject();
        const QString name = jsonText(site.value(QLatin1String("name")));
        if (!name.isEmpty())
            servers.insert(name, jsonText(site.value(QLatin1String("xmpp_domain"))));
    }
    return servers;
}

QVXInitRequest::Stanzas QVXInitRequest::contactXmlArray() const
{
    return m_converted.stanzas();
}

void QVXInitRequest::convertResponseToXmlArrayWithPersistenceController(QVXPersistenceController *controller,
                                                                        ConvertCompletion completion)
{
    const QJsonArray contacts = responseJSON().toObject().value(QLatin1String("contact")).toArray();
    m_convertChatMessagesOperationQueue =
        std::make_unique<tarnel::PooledSerialQueue>(QStringLiteral("QVXInitRequest.convert"));
    // start runs before the empty check, so an empty "contact" still reaches the completion with
    // nullopt and clears stanzas left from an earlier run.
    m_converted.start(int(contacts.size()), std::move(completion));
    if (contacts.isEmpty())
        return;

    // Without a controller the store step is skipped, but messages are still converted.
    Context *context = controller ? controller->mainContext() : nullptr;
    // The queued work holds only a weak reference, so if the request is released first, its
    // remaining conversions deliver nothing.
    const std::weak_ptr<QVXNetworkRequest> weakSelf = weak_from_this();
    for (const QJsonValue &value : contacts) {
        const QJsonObject entry = value.toObject();
        const QJsonObject message = entry.value(QLatin1String("message")).toObject();
        if (message.isEmpty()) {
            // A partner without a message is accounted for with no stanza, so the expected total
            // can still be reached.
            m_converted.account(std::nullopt);
            continue;
        }
        const bool isGroup = entry.contains(QLatin1String("groupchat"));
        QString serverName = jsonText(entry.value(QLatin1String("serverName")));
        // An empty name becomes a null QString, so empty and missing read the same in the store
        // look-ups.
        if (serverName.isEmpty())
            serverName = QString();
        const qint64 unread = jsonInteger(entry.value(QLatin1String("unread")));
        const QString partner = jsonText(entry.value(QLatin1String("contact")));

        // The store update needs both a context and the local contact the owner set.
        if (context && m_localContact) {
            std::shared_ptr<QVConversation> conversation;
            if (isGroup) {
                conversation = QVGroupConversation::groupConversationWithGroupId(partner, serverName,
                                                                                 m_localContact.get(), context, true);
            } else if (QVContactPtr contact = QVContact::contactWithUserId(partner, serverName, context, true)) {
                conversation = QVConversation::conversationWith(m_localContact.get(), contact.get(), context, true);
            }
            if (conversation) {
                // The server may not have heard yet that this device read the conversation: when its newest
                // stored message is the entry's last one (or newer) and read here, everything before it was
                // read with it, and the room stays read across sign-ins.
                const QVMessagePtr newest = conversation->lastMessage();
                const double lastOnServer = message.value(QLatin1String("time")).toVariant().toDouble();
                // For example, a server time of 12.5 seconds becomes 12500 ms, and a read newest
                // message at 12499 ms or later passes; the 1 ms slack absorbs rounding of the
                // seconds value.
                const bool readHere = newest && newest->isRead().boolValue() && lastOnServer > 0
                    && newest->time().toMSecsSinceEpoch() >= qint64(lastOnServer * 1000.0) - 1;
                // A conversation read here starts with 0 unread instead of the server's count.
                conversation->setMessageInitCount(NumberValue(readHere ? 0 : unread));
                // Saved once for each partner whose conversation was found or made; controller is
                // non-null here because context came from it.
                controller->save();
            }
        }

        // Messages convert one at a time on the request's queue. The stateless lambda reaches
        // m_converted through the locked request, with a cast because the helper works on the base
        // type.
        convertOnQueue(*m_convertChatMessagesOperationQueue, weakSelf, message, m_myJID, m_serverVersion,
                       m_ignoreForeignJid, [](QVXNetworkRequest &self, std::optional<MessageStanza> stanza) {
                           static_cast<QVXInitRequest &>(self).m_converted.account(std::move(stanza));
                       });
    }
}

} // namespace tarnel::chat
