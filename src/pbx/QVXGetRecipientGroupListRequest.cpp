/*
 * Request that lists recipient groups in one page and parses each valid entry into an
 * MMRecipientGroup. Validation requires a boolean true "success" and an array "list", and the
 * static parser keeps only entries with all-text fields.
 */
#include "pbx/QVXGetRecipientGroupListRequest.h"

#include <QJsonArray>
#include <QJsonObject>

#include <limits>

namespace tarnel {

QString QVXGetRecipientGroupListRequest::requestURL() const
{
    return QStringLiteral("get/ziduzazadarodizi/recipientgroup/view/list?page=1&start=0&limit=")
        + QString::number(std::numeric_limits<qint64>::max());
}

bool QVXGetRecipientGroupListRequest::validateResponse()
{
    if (!QVXNetworkTokenRequest::validateResponse() || !responseJSON().isObject())
        return false;
    const QJsonObject reply = responseJSON().toObject();
    const QJsonValue success = reply.value(QLatin1String("success"));
    // Both checks are needed: a true flag without an array "list" is rejected.
    return success.isBool() && success.toBool() && reply.value(QLatin1String("list")).isArray();
}

QList<MMRecipientGroup> QVXGetRecipientGroupListRequest::fetchedRecipientGroups() const
{
    return recipientGroupsFromReply(responseJSON());
}

QList<MMRecipientGroup> QVXGetRecipientGroupListRequest::recipientGroupsFromReply(const QJsonValue &reply)
{
    QList<MMRecipientGroup> groups;
    for (const QJsonValue &value : reply.toObject().value(QLatin1String("list")).toArray()) {
        // A non-object element becomes an empty object, so its fields are missing and it is
        // skipped below.
        const QJsonObject entry = value.toObject();
        const QJsonValue id = entry.value(QLatin1String("id"));
        const QJsonValue name = entry.value(QLatin1String("name"));
        const QJsonValue recipient = entry.value(QLatin1String("recipient"));
        if (!id.isString() || !name.isString() || !recipient.isString())
            continue;
        // Split keeps empty pieces: "201,,202" gives ["201", "", "202"], and an empty recipient
        // gives one empty string.
        groups.append(MMRecipientGroup(id.toString(), name.toString(), recipient.toString().split(QLatin1Char(','))));
    }
    return groups;
}

} // namespace tarnel
