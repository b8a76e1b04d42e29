/*
 * Builds a directory look-up for one user and keeps a process-wide set of marker keys, so that
 * only one look-up per keyword and domain is in flight. start() checks the set and inserts the
 * marker before handing off to the base request. The success filter, the failure filter and the
 * destructor each call endLookUp, which clears the marker only if this instance set it. The result
 * methods read the validated reply's "list" array and turn its entries into phonebook records
 * through recordOfEntry. Each record is stamped with the server name the domain manager gives for
 * the request's domain.
 */
#include "chat/QVXGetUserContactRequest.h"

#include "chat/ChatRequestJson.h"
#include "chat/QVXXmppDomainManager.h"
#include "foundation/Log.h"
#include "foundation/net/UrlEncoding.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <limits>

namespace tarnel::chat {

namespace {
const tarnel::Logger kQVXGetUserContactRequestLog("QVXGetUserContactRequest");

// The look-ups in flight, by marker key (main thread only).
QSet<QString> &runningLookUps()
{
    // A function-local static, built on first use; it has no lock of its own.
    static QSet<QString> keys;
    return keys;
}
} // namespace

QVXGetUserContactRequest::QVXGetUserContactRequest(const QString &token, const QString &username, const QString &domain,
                                                   const QString &keyword)
    : QVXNetworkTokenRequest(token), m_username(username), m_domain(domain), m_keyword(keyword)
{}

// A look-up stopped before its reply never reaches its filters; it ends when it is let go.
QVXGetUserContactRequest::~QVXGetUserContactRequest() { endLookUp(); }

QString QVXGetUserContactRequest::markerKey(const QString &keyword, const QString &domain)
{
    // Keyword and domain are joined with a plain dot, so keyword "a.b" with domain "c" and keyword
    // "a" with domain "b.c" give the same key and share one marker.
    return QStringLiteral("com.corvanta.get.user.contact.") + QStringLiteral("%1.%2").arg(keyword, domain);
}

bool QVXGetUserContactRequest::isLookUpRunning(const QString &keyword, const QString &domain)
{
    // Reads the same set that start() fills, so callers can check before making a request.
    return runningLookUps().contains(markerKey(keyword, domain));
}

QString QVXGetUserContactRequest::requestURL() const
{
    // The own username fills the %@ slot of the path through formatPath.
    return tarnel::net::formatPath(QStringLiteral("get/im/user/%@/contact"), {m_username});
}

QVariantMap QVXGetUserContactRequest::requestParameters() const
{
    // The limit is the largest qint32, starting at offset 0, so every match comes back in one
    // page.
    QVariantMap parameters{{QStringLiteral("limit"), std::numeric_limits<qint32>::max()}, {QStringLiteral("start"), 0}};
    // An empty keyword or domain leaves its parameter out instead of sending an empty value.
    if (!m_keyword.isEmpty())
        parameters.insert(QStringLiteral("query"), m_keyword);
    if (!m_domain.isEmpty())
        parameters.insert(QStringLiteral("domain"), m_domain);
    return parameters;
}

void QVXGetUserContactRequest::start()
{
    const QString key = markerKey(m_keyword, m_domain);
    // A duplicate returns before the base start, so no call is made. m_holdsMarker stays false, so
    // neither this request's filters nor its destructor can clear the other look-up's marker.
    if (runningLookUps().contains(key)) {
        kQVXGetUserContactRequestLog.info("Skip request becauase of ongoing get user contact request with key: {}",
                                          key);
        return;
    }
    runningLookUps().insert(key);
    // Set before the base start, so whichever filter the base later runs finds it.
    m_holdsMarker = true;
    QVXNetworkTokenRequest::start();
}

void QVXGetUserContactRequest::endLookUp()
{
    // Only the look-up that set the marker may clear it.
    if (m_holdsMarker)
        runningLookUps().remove(markerKey(m_keyword, m_domain));
    // Reset so that a second call, such as a filter followed by the destructor, does nothing even
    // if another request has since taken the same key.
    m_holdsMarker = false;
}

bool QVXGetUserContactRequest::validateResponse()
{
    // The result methods read "list" without checking it again, because this check has already
    // passed.
    return QVXNetworkTokenRequest::validateResponse() && responseJSON().isObject()
        && responseJSON().toObject().value(QLatin1String("list")).isArray();
}

void QVXGetUserContactRequest::requestSuccessFilter() { endLookUp(); }

void QVXGetUserContactRequest::requestFailureFilter()
{
    // Logs the failure and frees the marker without calling the base failure filter.
    kQVXGetUserContactRequestLog.warn("user look-up failed: {}", responseError().localizedDescription);
    endLookUp();
}

namespace {

QVXPhonebookRecordPtr recordOfEntry(const QJsonObject &entry, const QString &serverName)
{
    QVXPhonebookRecordPtr record = QVXPhonebookRecord::createBlank();
    QString firstName = jsonText(entry.value(QLatin1String("firstname")));
    const QString lastName = jsonText(entry.value(QLatin1String("lastname")));
    // Both names being null, not merely empty, is what selects "name". For example,
    // {"name":"Ana","username":"ana"} gives first name Ana and a null last name.
    if (firstName.isNull() && lastName.isNull())
        firstName = jsonText(entry.value(QLatin1String("name")));
    record->setFirstName(firstName);
    record->setLastName(lastName);
    record->setImUser(jsonText(entry.value(QLatin1String("username"))));
    record->setInServerName(serverName);
    return record;
}

} // namespace

std::vector<QVXPhonebookRecordPtr> QVXGetUserContactRequest::resultContacts() const
{
    std::vector<QVXPhonebookRecordPtr> records;
    // Looked up once per call and shared by every record built in it.
    const QString serverName = QVXXmppDomainManager::sharedInstance().serverNameOfXmppDomain(m_domain);
    const QJsonArray list = responseJSON().toObject().value(QLatin1String("list")).toArray();
    for (const QJsonValue &value : list)
        records.push_back(recordOfEntry(value.toObject(), serverName));
    return records;
}

QVXPhonebookRecordPtr QVXGetUserContactRequest::resultContactOfKeyword() const
{
    if (m_keyword.isEmpty())
        return nullptr;
    // The search matches parts of names too and may answer the whole directory: only the entry of the user
    // asked for becomes a record.
    const QJsonArray list = responseJSON().toObject().value(QLatin1String("list")).toArray();
    // Walks from the end, so when several entries carry the keyword as their username, the last
    // one wins.
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
        const QJsonObject entry = list.at(i).toObject();
        // A plain QString comparison, so it is exact and case-sensitive.
        if (jsonText(entry.value(QLatin1String("username"))) == m_keyword)
            return recordOfEntry(entry, QVXXmppDomainManager::sharedInstance().serverNameOfXmppDomain(m_domain));
    }
    return nullptr;
}

} // namespace tarnel::chat
