/*
 * Builds the favourites upload. favoriteData() writes the records as a JSON array member by
 * member, with appendJsonText() escaping each text value, and requestParameters() pairs that text
 * with an empty groupData array. Success needs the base check and a strictly succeeding reply.
 */
#include "directory/QVXUpdateFavContactRequest.h"

#include "account/ReplySuccess.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace tarnel {

namespace {

// A text as a JSON value, null when absent. The members are written by hand so they keep the order the
// server has always been sent (QJsonObject would sort them).
void appendJsonText(QByteArray &out, const QString &text)
{
    // A null text becomes JSON null, while an empty but non-null one becomes "".
    if (text.isNull()) {
        out += "null";
        return;
    }
    // Wrapping the text in a one-element array lets QJsonDocument do the escaping: for ann the
    // compact form is ["ann"], 7 bytes, and sliced(1, 5) keeps "ann" with its quotes.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    out += QByteArrayView(array).sliced(1, array.size() - 2); // without the brackets
}

} // namespace

QVXUpdateFavContactRequest::QVXUpdateFavContactRequest(const QString &token, QList<QVXPhonebookRecordPtr> favContacts)
    : QVXNetworkTokenRequest(token), m_favContacts(std::move(favContacts))
{}

QString QVXUpdateFavContactRequest::requestURL() const
{
    return QStringLiteral("put/ziduzazadarodizi/ziduzazadarodizi/favoritebuddies");
}

QString QVXUpdateFavContactRequest::favoriteData(const QList<QVXPhonebookRecordPtr> &records)
{
    QByteArray out = "[";
    bool first = true;
    for (const QVXPhonebookRecordPtr &record : records) {
        // Null records are skipped before the comma logic, so they leave no empty slot or doubled
        // comma.
        if (!record)
            continue;
        if (!first)
            out += ',';
        first = false;
        out += "{\"bookid\":";
        appendJsonText(out, record->recordId());
        out += ",\"type\":\"local\",\"group\":\"\",\"displayData\":{\"firstname\":";
        appendJsonText(out, record->firstName());
        out += ",\"lastname\":";
        appendJsonText(out, record->lastName());
        out += "}}";
    }
    out += ']';
    return QString::fromUtf8(out);
}

QVariantMap QVXUpdateFavContactRequest::requestParameters() const
{
    return {{QStringLiteral("favoriteData"), favoriteData(m_favContacts)},
            {QStringLiteral("groupData"), QStringLiteral("[]")}};
}

bool QVXUpdateFavContactRequest::validateResponse()
{
    return QVXNetworkTokenRequest::validateResponse() && replySucceededStrictly(responseJSON());
}

} // namespace tarnel
