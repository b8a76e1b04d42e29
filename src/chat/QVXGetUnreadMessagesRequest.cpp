#include "chat/QVXGetUnreadMessagesRequest.h"

#include "chat/ChatRequestJson.h"
#include "chat/QVXJsonToXmppOperation.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/PooledSerialQueue.h"
#include "foundation/TextNumbers.h"
#include "foundation/net/UrlEncoding.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <limits>

namespace tarnel::chat {

using namespace tarnel::chat;

namespace {

const tarnel::Logger kQVXGetUnreadMessagesRequestLog("QVXGetUnreadMessagesRequest");

} // namespace

QVXGetUnreadMessagesRequest::QVXGetUnreadMessagesRequest(const QString &token, const tarnel::Jid &myJID,
                                                         const QString &serverVersion)
    : QVXNetworkTokenRequest(token), m_myJID(myJID), m_serverVersion(serverVersion),
      m_converted(kQVXGetUnreadMessagesRequestLog, "message")
{
    setNumberOfAttemptsLeft(std::numeric_limits<int>::max());
}

QVXGetUnreadMessagesRequest::~QVXGetUnreadMessagesRequest() = default;

QString QVXGetUnreadMessagesRequest::requestURL() const
{
    const QString format = isServerVersionBelow(m_serverVersion, QStringLiteral("5.1"))
        ? QStringLiteral("v1/get/im/user/%@/unread")
        : QStringLiteral("v2/get/im/user/%@/unread");
    return tarnel::net::formatPath(format, {m_myJID.user});
}

QVariantMap QVXGetUnreadMessagesRequest::requestParameters() const
{
    QVariantMap parameters;
    if (m_serverMapping) {
        const QJsonDocument mapping(QJsonObject::fromVariantMap(*m_serverMapping));
        parameters.insert(QStringLiteral("serverMapping"), QString::fromUtf8(mapping.toJson(QJsonDocument::Compact)));
    }
    if (!m_messageId.isNull())
        parameters.insert(QStringLiteral("msgId"), m_messageId);
    if (!m_startTimeString.isNull())
        parameters.insert(QStringLiteral("starttime"), QString::number(tarnel::integerValueOfText(m_startTimeString)));
    if (m_groupChat)
        parameters.insert(QStringLiteral("groupchat"), QStringLiteral("1"));
    kQVXGetUnreadMessagesRequestLog.debug(
        "{}:\n{}", "requestParameters",
        QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(parameters)).toJson(QJsonDocument::Compact)));
    return parameters;
}

bool QVXGetUnreadMessagesRequest::validateResponse()
{
    const char *name = "QVXGetUnreadMessagesRequest";
    if (!QVXNetworkTokenRequest::validateResponse()) {
        kQVXGetUnreadMessagesRequestLog.info("{} validate response return {}", name, "failed");
        return false;
    }
    if (!responseJSON().isObject()) {
        kQVXGetUnreadMessagesRequestLog.info("{} validate response return failed", name);
        return false;
    }
    const QJsonObject reply = responseJSON().toObject();
    const bool success = jsonTruth(reply.value(QLatin1String("success")));
    kQVXGetUnreadMessagesRequestLog.info("{} validate response return {}, with {} messages", name,
                                         success ? "success" : "failed",
                                         reply.value(QLatin1String("messages")).toArray().size());
    return success;
}

QJsonValue QVXGetUnreadMessagesRequest::readStatuses() const
{
    return responseJSON().toObject().value(QLatin1String("readstatus"));
}

QVXGetUnreadMessagesRequest::Stanzas QVXGetUnreadMessagesRequest::resultXmlArray() const
{
    return m_converted.stanzas();
}

void QVXGetUnreadMessagesRequest::convertResponseToXmlArray(ConvertCompletion completion)
{
    kQVXGetUnreadMessagesRequestLog.info("convertResponseToXmlArray called for {}", requestURL());
    const QJsonArray messages = responseJSON().toObject().value(QLatin1String("messages")).toArray();
    m_convertOperationQueue =
        std::make_unique<tarnel::PooledSerialQueue>(QStringLiteral("QVXGetUnreadMessagesRequest.convert"));
    m_converted.start(int(messages.size()), std::move(completion));

    const std::weak_ptr<QVXNetworkRequest> weakSelf = weak_from_this();
    for (const QJsonValue &value : messages) {
        convertOnQueue(*m_convertOperationQueue, weakSelf, value.toObject(), m_myJID, m_serverVersion,
                       m_ignoreForeignJid, [](QVXNetworkRequest &self, std::optional<MessageStanza> stanza) {
                           static_cast<QVXGetUnreadMessagesRequest &>(self).m_converted.account(std::move(stanza));
                       });
    }
}

} // namespace tarnel::chat
