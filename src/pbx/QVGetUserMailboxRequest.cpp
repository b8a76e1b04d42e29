/*
 * Builds the mailbox list request and accepts a reply only when its "success" is true or the
 * number 1. It turns the reply's "list" into voicemail records. The base class's check runs first.
 * The record conversion is static, so a stored reply can be parsed without a request.
 */
#include "pbx/QVGetUserMailboxRequest.h"

#include "foundation/net/UrlEncoding.h"
#include "pbx/NumberingPlanJson.h"

#include <QJsonArray>
#include <QJsonObject>

namespace tarnel {
namespace {

// Accepts only the boolean true or the number 1. The text "1", the number 2 or a missing value all
// count as false.
bool isExactlyTrue(const QJsonValue &v) { return v.isBool() ? v.toBool() : (v.isDouble() && v.toDouble() == 1.0); }

QString memberText(const QJsonObject &entry, const char *name)
{
    const QString text = pbx::jsonText(entry.value(QLatin1String(name)));
    // A null text from jsonText becomes an empty string, so no record text is ever null.
    return text.isNull() ? QStringLiteral("") : text;
}

} // namespace

QString QVGetUserMailboxRequest::requestURL() const
{
    return net::formatPath(QStringLiteral("get/user/mailbox/%@/message/view/list"), {m_username});
}

QVariantMap QVGetUserMailboxRequest::requestParameters() const
{
    return {{QStringLiteral("foreignMails"), QStringLiteral("1")},
            {QStringLiteral("mailbox"), m_username},
            {QStringLiteral("page"), 1},
            {QStringLiteral("start"), 0},
            {QStringLiteral("limit"), 100}};
}

bool QVGetUserMailboxRequest::validateResponse()
{
    // The base validation runs first; only a reply it accepts is looked at for "success".
    if (!QVXNetworkTokenRequest::validateResponse())
        return false;
    const QJsonValue reply = responseJSON();
    return reply.isObject() && isExactlyTrue(reply.toObject().value(QLatin1String("success")));
}

QList<QVVoicemailRecord> QVGetUserMailboxRequest::voicemailRecords(const QString &mailboxFolder) const
{
    return voicemailRecordsFromReply(responseJSON(), mailboxFolder);
}

QList<QVVoicemailRecord> QVGetUserMailboxRequest::voicemailRecordsFromReply(const QJsonValue &reply,
                                                                            const QString &mailboxFolder)
{
    const QJsonValue list = reply.toObject().value(QLatin1String("list"));
    if (!list.isArray())
        return {};
    const QJsonArray entries = list.toArray();
    // One entry that is not an object rejects the whole list rather than being skipped: [{…}, 3]
    // gives no records at all.
    if (!std::all_of(entries.begin(), entries.end(), [](const QJsonValue &e) { return e.isObject(); }))
        return {};
    QList<QVVoicemailRecord> records;
    records.reserve(entries.size());
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        const QJsonValue video = entry.value(QLatin1String("vm_isVideo"));
        // This is the same rule as isExactlyTrue: only true or the number 1 marks a video message.
        const bool isVideo = video.isBool() ? video.toBool() : (video.isDouble() && video.toDouble() == 1.0);
        const QJsonValue type = entry.value(QLatin1String("vm_type"));
        // The message counts as read only when vm_type matches its kind. A video message whose
        // type is "mail_read" stays unread.
        const bool isRead = type.isString()
            && type.toString() == (isVideo ? QLatin1String("videomail_read") : QLatin1String("mail_read"));
        records.append(QVVoicemailRecord(memberText(entry, "vm_calleridnum"), memberText(entry, "vm_calleridname"),
                                         memberText(entry, "vm_duration"), memberText(entry, "vm_id"),
                                         memberText(entry, "vm_time"), isRead, isVideo, mailboxFolder));
    }
    return records;
}

} // namespace tarnel
