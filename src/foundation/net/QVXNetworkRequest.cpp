/*
 * Implements the request's own side of the framework: the delegate's liveness token, the verb rule
 * that picks GET or POST, and start and stop, which move to the main thread and hand the request
 * to its agent's add or remove. It also rebuilds what a reply left (parsed JSON, bytes, written
 * file) into a cached response object. resetOutcome clears that state before a reply is recorded
 * again.
 */
#include "foundation/net/QVXNetworkRequest.h"

#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/net/QVXNetworkAgent.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tarnel {

namespace {
const tarnel::Logger kQVXNetworkRequestLog("QVXNetworkRequest");
}

// Each delegate owns its own token, and requests keep only a weak_ptr to it, so destroying the
// delegate expires the token and the request stops calling it.
QVXNetworkRequestDelegate::QVXNetworkRequestDelegate() : m_alive(std::make_shared<char>(0)) {}

// A copy gets a fresh token, so its lifetime is tracked apart from the original's.
QVXNetworkRequestDelegate::QVXNetworkRequestDelegate(const QVXNetworkRequestDelegate &)
    : m_alive(std::make_shared<char>(0))
{}

QVXNetworkRequestDelegate::~QVXNetworkRequestDelegate() = default;

QVXNetworkRequest::QVXNetworkRequest() = default;

QVXNetworkRequest::~QVXNetworkRequest() = default;

// Example: "/v2/GET/items" loses its leading slash, then its all-digit "v2/" segment, leaving the
// verb "GET", which gives GET. "vx/get/a" keeps "vx" as its verb because 'x' is no digit, so it is
// POST.
int QVXNetworkRequest::requestTypeForPath(const QString &path)
{
    if (path.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
        || path.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        return QVXRequestTypePOST;
    QStringView p(path);
    while (p.startsWith(QLatin1Char('/')))
        p = p.mid(1);
    // An optional version segment ("v1/", "v2/") may stand before the verb.
    if (p.size() > 1 && p.at(0) == QLatin1Char('v') && p.at(1).isDigit()) {
        const qsizetype slash = p.indexOf(QLatin1Char('/'));
        if (slash > 0) {
            bool digits = true;
            // Checks the characters between the 'v' and the first slash; "v12a/" fails here and
            // stays the verb.
            for (QChar c : p.mid(1, slash - 1))
                digits = digits && c.isDigit();
            if (digits)
                p = p.mid(slash + 1);
        }
    }
    const qsizetype end = p.indexOf(QLatin1Char('/'));
    const QStringView verb = end < 0 ? p : p.left(end);
    return verb.compare(QLatin1String("get"), Qt::CaseInsensitive) == 0 ? QVXRequestTypeGET : QVXRequestTypePOST;
}

int QVXNetworkRequest::requestType() const { return requestTypeForPath(requestURL()); }

bool QVXNetworkRequest::validateResponse() { return m_statusCode >= 200 && m_statusCode < 300 && m_contentValid; }

bool QVXNetworkRequest::takeReplyForTesting(int status, const QByteArray &body)
{
    resetOutcome();
    m_statusCode = status;
    m_data = body;
    // A file response counts as valid whatever its body is. A JSON response with an empty body
    // stays invalid, so validateResponse answers false.
    if (responseType() == QVXResponseTypeFile) {
        m_contentValid = true;
    } else if (!body.isEmpty()) {
        QJsonParseError parseError{};
        const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
        if (parseError.error == QJsonParseError::NoError)
            m_json = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
        m_contentValid = parseError.error == QJsonParseError::NoError;
    }
    return validateResponse();
}

void QVXNetworkRequest::setDelegate(QVXNetworkRequestDelegate *delegate)
{
    m_delegate = delegate;
    m_delegateAlive = delegate ? std::weak_ptr<char>(delegate->m_alive) : std::weak_ptr<char>();
}

QVXNetworkRequestDelegate *QVXNetworkRequest::delegate() const { return delegateAlive() ? m_delegate : nullptr; }

bool QVXNetworkRequest::delegateAlive() const { return m_delegate && !m_delegateAlive.expired(); }

void QVXNetworkRequest::start() { startWithAgent(nullptr); }

void QVXNetworkRequest::startWithAgent(QVXNetworkAgent *agent)
{
    // This lock is empty when the request is not owned by a shared_ptr. Holding the result in the
    // lambda keeps the request alive until the agent takes it.
    Ptr self = weak_from_this().lock();
    if (!self) {
        kQVXNetworkRequestLog.error("a request must be owned by a std::shared_ptr to be started; nothing was sent");
        Q_ASSERT_X(false, "QVXNetworkRequest::start", "request not owned by a std::shared_ptr");
        return;
    }
    // The QPointer turns a private agent destroyed before the main-thread hop into null, so the
    // request fails as cancelled instead of using a dead agent. The shared agent is looked up only
    // on the main thread.
    QPointer<QVXNetworkAgent> target = agent;
    const bool shared = agent == nullptr;
    auto go = [self, target, shared] {
        QVXNetworkAgent *a = shared ? QVXNetworkAgent::sharedInstance() : target.data();
        if (!a) {
            kQVXNetworkRequestLog.error("the agent of a request went away before it started");
            QVXNetworkAgent::deliverLater(self, tarnel::net::makeNetworkError(QVXNetworkErrorCancelled));
            return;
        }
        a->add(self);
    };
    if (tarnel::isMainThread())
        go();
    else
        tarnel::runOnMainThread(go);
}

void QVXNetworkRequest::stop()
{
    Ptr self = weak_from_this().lock();
    if (!self)
        return;
    auto go = [self] {
        // m_agent is null when the request is not running or its agent is gone; stop then does
        // nothing.
        if (self->m_agent)
            self->m_agent->remove(self.get());
    };
    if (tarnel::isMainThread())
        go();
    else
        tarnel::runOnMainThread(go);
}

QVariant QVXNetworkRequest::responseObject() const
{
    // Built once and cached until resetOutcome. A written file's path wins over in-memory file
    // bytes, which are given only when the content is valid; after those comes the parsed JSON.
    if (!m_objectMade) {
        m_objectMade = true;
        if (!m_writtenFile.isEmpty())
            m_object = m_writtenFile;
        else if (responseType() == QVXResponseTypeFile)
            m_object = m_contentValid ? QVariant(m_data) : QVariant();
        else if (!m_json.isUndefined())
            m_object = m_json.toVariant();
    }
    return m_object;
}

// Clears only the outcome; the delegate, attempts and the limits set by the caller stay as they
// are.
void QVXNetworkRequest::resetOutcome()
{
    m_json = QJsonValue(QJsonValue::Undefined);
    m_object = QVariant();
    m_objectMade = false;
    m_writtenFile.clear();
    m_data.clear();
    m_error = tarnel::Error();
    m_statusCode = 0;
    m_contentValid = false;
    m_headers.clear();
}

} // namespace tarnel
