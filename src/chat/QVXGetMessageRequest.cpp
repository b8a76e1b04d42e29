/*
 * Builds the history fetch for a one-to-one chat or a group, then turns the reply's history into
 * message stanzas. The server version picks the v1 or v2 path, and the group flag picks the path
 * shape and its parameters. The optional setters decide which extra fields go out. After a valid
 * reply, convertResponseToXmlArray hands the history to a serial queue that the request creates
 * and owns, and the stanzas come back through the completion.
 */
#include "chat/QVXGetMessageRequest.h"

#include "chat/ChatRequestJson.h"
#include "chat/QVXJsonToXmppOperation.h"
#include "chat/QVXXmppDomainManager.h"
#include "foundation/Log.h"
#include "foundation/PooledSerialQueue.h"
#include "foundation/XmlElement.h"
#include "foundation/net/UrlEncoding.h"

#include <QJsonArray>
#include <QJsonObject>

namespace tarnel::chat {

namespace {

const tarnel::Logger kQVXGetMessageRequestLog("QVXGetMessageRequest");

} // namespace

QVXGetMessageRequest::QVXGetMessageRequest(const QString &token, const tarnel::Jid &myJID, bool isGroup,
                                           const QString &serverVersion)
    : QVXNetworkTokenRequest(token), m_myJID(myJID), m_myUsername(myJID.user), m_isGroup(isGroup),
      m_serverVersion(serverVersion)
{}

QVXGetMessageRequest::~QVXGetMessageRequest() = default;

QString QVXGetMessageRequest::requestURL() const
{
    // isServerVersionBelow compares the server version against "5.1" to choose between the v1 and
    // v2 paths.
    const bool v1 = isServerVersionBelow(m_serverVersion, QStringLiteral("5.1"));
    if (m_isGroup) {
        // Same naming as the group fetch: "g1" on a linked site becomes "g1@conference.<that
        // site's XMPP domain>".
        QString group = m_groupId;
        if (!m_groupServerName.isEmpty())
            group += QStringLiteral("@conference.")
                + QVXXmppDomainManager::sharedInstance().xmppDomainOfServerName(m_groupServerName);
        return tarnel::net::formatPath(
            v1 ? QStringLiteral("v1/get/im/group/%@/history") : QStringLiteral("v2/get/im/group/%@/history"), {group});
    }
    return tarnel::net::formatPath(
        v1 ? QStringLiteral("v1/get/im/user/%@/history") : QStringLiteral("v2/get/im/user/%@/history"), {m_myUsername});
}

QVariantMap QVXGetMessageRequest::requestParameters() const
{
    QVariantMap parameters;
    if (m_isGroup) {
        parameters.insert(QStringLiteral("unique_id"), m_groupId);
        parameters.insert(QStringLiteral("me"), m_myUsername);
    } else {
        parameters.insert(QStringLiteral("target"), m_targetUsername);
    }
    // The count is sent only after setFetchSize, and it is sent as text.
    if (m_fetchSize)
        parameters.insert(QStringLiteral("count"), QString::number(*m_fetchSize));
    if (m_displayable)
        parameters.insert(QStringLiteral("displayable"), QStringLiteral("1"));
    // This checks isNull rather than isEmpty. setMessageId turns a null id into an empty one, so
    // any id that was set is sent, even an empty one.
    if (!m_messageId.isNull())
        parameters.insert(QStringLiteral("msgId"), m_messageId);
    if (m_fetchOlderMessages)
        parameters.insert(QStringLiteral("direction"), QStringLiteral("old"));
    return parameters;
}

bool QVXGetMessageRequest::validateResponse()
{
    if (!QVXNetworkTokenRequest::validateResponse() || !responseJSON().isObject())
        return false;
    return jsonTruth(responseJSON().toObject().value(QLatin1String("success")));
}

void QVXGetMessageRequest::convertResponseToXmlArray(ConvertCompletion completion)
{
    const QJsonArray history = responseJSON().toObject().value(QLatin1String("history")).toArray();
    // An empty or missing "history" calls the completion with nullopt right away, before any queue
    // is made.
    if (history.isEmpty()) {
        if (completion)
            completion(std::nullopt);
        return;
    }
    kQVXGetMessageRequestLog.info("converting {} history messages", history.size());
    // The queue is kept as a member so it lives on after this call returns. Calling again assigns
    // a new queue and releases the previous one.
    m_convertOperationQueue = std::make_unique<tarnel::PooledSerialQueue>(QStringLiteral("QVXGetMessageRequest"));
    // The stanzas come back on the main thread, so whoever stores them never touches the store from the queue.
    QVXJsonToXmppOperation::convertOnQueue(
        *m_convertOperationQueue, history, m_myJID, m_serverVersion, m_ignoreForeignJid,
        unsigned(MessageSourceType::Old),
        [completion = std::move(completion), total = history.size()](QList<MessageStanza> stanzas) {
            // Fewer stanzas than entries means some entries failed to convert. The count of
            // failures is logged, e.g. 10 entries and 8 stanzas logs 2.
            if (stanzas.size() < total)
                kQVXGetMessageRequestLog.warn("failedConvertMessageCount++ to {} in {}", total - stanzas.size(),
                                              "convertResponseToXmlArray:");
            if (completion)
                completion(std::move(stanzas));
        });
}

} // namespace tarnel::chat
