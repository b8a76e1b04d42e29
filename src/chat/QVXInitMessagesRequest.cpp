/*
 * Fetches the first history of every conversation and turns the reply's one-to-one and group
 * arrays into message stanzas. The path and the count parameter come from the request's fields.
 * validateResponse accepts only a dictionary with a true "success". convertResponseToXmlArray
 * starts one serial queue per kind and converts both kinds through
 * QVXJsonToXmppOperation::convertOnQueue. A shared Meeting joins the two results and calls the
 * completion once both halves have arrived.
 */
#include "chat/QVXInitMessagesRequest.h"

#include "chat/ChatRequestJson.h"
#include "chat/QVXJsonToXmppOperation.h"
#include "foundation/Log.h"
#include "foundation/PooledSerialQueue.h"
#include "foundation/net/UrlEncoding.h"

#include <QJsonArray>
#include <QJsonObject>

namespace tarnel::chat {

namespace {

const tarnel::Logger kQVXInitMessagesRequestLog("QVXInitMessagesRequest");

} // namespace

QVXInitMessagesRequest::QVXInitMessagesRequest(const QString &token, const tarnel::Jid &myJID, quint64 count,
                                               const QString &serverVersion)
    : QVXNetworkTokenRequest(token), m_myJID(myJID), m_count(count), m_serverVersion(serverVersion)
{}

QVXInitMessagesRequest::~QVXInitMessagesRequest() = default;

QString QVXInitMessagesRequest::requestURL() const
{
    return tarnel::net::formatPath(QStringLiteral("get/im/user/%@/messages"), {m_myJID.user});
}

QVariantMap QVXInitMessagesRequest::requestParameters() const
{
    // The count is sent as decimal text; for example, 50 becomes "50".
    return {{QStringLiteral("count"), QString::number(m_count)}};
}

bool QVXInitMessagesRequest::validateResponse()
{
    if (!QVXNetworkTokenRequest::validateResponse() || !responseJSON().isObject())
        return false;
    return jsonTruth(responseJSON().toObject().value(QLatin1String("success")));
}

void QVXInitMessagesRequest::convertResponseToXmlArray(ConvertCompletion completion)
{
    const QJsonObject reply = responseJSON().toObject();
    const QJsonArray chat = reply.value(QLatin1String("chat")).toArray();
    const QJsonArray group = reply.value(QLatin1String("groupchat")).toArray();
    // With nothing to convert, the completion gets nullopt at once on the calling thread, and no
    // queue is made.
    if (chat.isEmpty() && group.isEmpty()) {
        if (completion)
            completion(std::nullopt);
        return;
    }
    // The queues are kept on the request, and each one runs its kind's messages in order.
    m_convertChatMessagesOperationQueue =
        std::make_unique<tarnel::PooledSerialQueue>(QStringLiteral("QVXInitMessagesRequest.chat"));
    m_convertGroupMessagesOperationQueue =
        std::make_unique<tarnel::PooledSerialQueue>(QStringLiteral("QVXInitMessagesRequest.group"));

    // The two kinds convert side by side; both halves meet on the main thread, which is also where the
    // completion runs.
    struct Meeting {
        // The number of halves still due; the half that brings it to zero finishes the conversion.
        int waiting = 2;
        int total = 0;
        QList<MessageStanza> stanzas;
        ConvertCompletion completion;
    };
    auto meeting = std::make_shared<Meeting>();
    // The messages in both arrays, used only to log how many failed to convert.
    meeting->total = int(chat.size() + group.size());
    meeting->completion = std::move(completion);
    // convertOnQueue posts this callback to the main thread, so both halves touch the Meeting from
    // one thread and need no lock.
    auto arrive = [meeting](QList<MessageStanza> stanzas) {
        meeting->stanzas += std::move(stanzas);
        if (--meeting->waiting > 0)
            return;
        // For example, 10 messages in and 8 stanzas out logs a shortfall of 2, and the completion
        // still gets the 8.
        if (meeting->stanzas.size() < meeting->total)
            kQVXInitMessagesRequestLog.warn("failedConvertMessageCount++ to {} in {}",
                                            meeting->total - meeting->stanzas.size(), "convertResponseToXmlArray:");
        // exchange empties the stored completion, so it can run at most once.
        if (auto run = std::exchange(meeting->completion, nullptr))
            run(std::move(meeting->stanzas));
    };
    // Both calls share the same Meeting through their copies of arrive. Whether chat or group
    // stanzas come first in the result depends on which queue finishes first.
    QVXJsonToXmppOperation::convertOnQueue(*m_convertChatMessagesOperationQueue, chat, m_myJID, m_serverVersion,
                                           m_ignoreForeignJid, 0, arrive);
    QVXJsonToXmppOperation::convertOnQueue(*m_convertGroupMessagesOperationQueue, group, m_myJID, m_serverVersion,
                                           m_ignoreForeignJid, 0, arrive);
}

} // namespace tarnel::chat
