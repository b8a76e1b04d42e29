#include "foundation/net/QVXNetworkAgent.h"

#include "foundation/JsonInParts.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/PooledSerialQueue.h"
#include "foundation/net/SizeLimits.h"
#include "foundation/net/TlsTrust.h"
#include "foundation/net/UrlEncoding.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSslError>
#include <QThreadPool>

#include <functional>
#include <limits>
#include <mutex>
#include <vector>
#include <QTimer>

#include <cxxabi.h>
#include <typeinfo>

namespace tarnel {

namespace {

const tarnel::Logger kQVXNetworkAgentLog("QVXNetworkAgent");

// A reply body this large would hold the main thread for tens of milliseconds or more while it is parsed (a
// phonebook or a chat catch-up runs to megabytes): it is parsed on a worker instead.
constexpr qsizetype kAgentParseOffThreadBytes = 256 * 1024;

struct AgentParsedBody {
    QJsonValue json;
    bool valid = false;
    QByteArray data; // the body, when it was put together on the worker
};

// A large body held in memory is put together on a worker. Taking its bytes on the main thread as they came
// (a fresh copy of each piece, then the growing body's new pages touched there) held that thread for tens of
// milliseconds per piece during a catch-up's megabytes. The main thread only copies each piece into a buffer
// the worker has handed back, whose pages are already touched.
constexpr qsizetype kAgentPieceBytes = 256 * 1024;

// The most the main thread takes of one reply's buffered bytes in a turn. What arrived while that thread was
// busy comes in one readyRead (megabytes of a catch-up, then the rest at the finish); taking it all there, with
// the frees of the network thread's buffers that go with it (each free waits for that thread's heap lock),
// held the main thread for milliseconds at a time. The rest is taken in the turns after.
constexpr qint64 kAgentTurnBytes = 256 * 1024;

using TakenBytesObserver = std::function<void(const QVXNetworkRequest *, qint64)>;

TakenBytesObserver &takenBytesObserver()
{
    static TakenBytesObserver observer;
    return observer;
}

struct BodyAssembly {
    QByteArray data; // the worker's only
    std::mutex mutex;
    std::vector<QByteArray> spare; // pieces' buffers the worker is done with
};

// A body of megabytes (a catch-up's messages) is parsed in parts on several threads.
AgentParsedBody parseAgentBody(const QByteArray &data)
{
    std::optional<QJsonValue> json = json::parseInParts(data);
    if (!json)
        return {};
    return {std::move(*json), true, {}};
}

// Two at a time: a sign-in's phonebook and chat replies may arrive together.
QThreadPool &agentBodyParsers()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(2);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *pool;
}

bool debugLogging() { return tarnel::logging::sharedLogger().should_log(spdlog::level::debug); }

// The request's class for log lines, as written in the source.
QByteArray className(const QVXNetworkRequest &request)
{
    const char *mangled = typeid(request).name();
    int status = 0;
    char *plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    QByteArray out = status == 0 && plain ? QByteArray(plain) : QByteArray(mangled);
    std::free(plain);
    // Without the namespace, as the class is written in the source.
    const qsizetype scope = out.lastIndexOf("::");
    return scope < 0 ? out : out.mid(scope + 2);
}

bool isAbsolute(const QString &url)
{
    return url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)
        || url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive);
}

// A header that would split into two lines is never sent.
bool isSafeHeaderText(const QByteArray &text)
{
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

bool isCertificateProblem(const QList<QSslError> &errors)
{
    for (const QSslError &e : errors) {
        switch (e.error()) {
        case QSslError::UnableToGetIssuerCertificate:
        case QSslError::UnableToGetLocalIssuerCertificate:
        case QSslError::UnableToVerifyFirstCertificate:
        case QSslError::SelfSignedCertificate:
        case QSslError::SelfSignedCertificateInChain:
        case QSslError::CertificateUntrusted:
        case QSslError::CertificateRejected:
        case QSslError::HostNameMismatch:
        case QSslError::CertificateExpired:
        case QSslError::CertificateNotYetValid:
        case QSslError::CertificateRevoked:
        case QSslError::InvalidCaCertificate:
        case QSslError::CertificateSignatureFailed:
        case QSslError::NoPeerCertificate: return true;
        default: break;
        }
    }
    return false;
}

QString sslErrorText(const QList<QSslError> &errors)
{
    QStringList parts;
    for (const QSslError &e : errors)
        parts << e.errorString();
    return parts.join(QStringLiteral("; "));
}

// A 2xx answer, or none yet.
bool isSuccessStatus(const QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return !status.isValid() || (status.toInt() >= 200 && status.toInt() < 300);
}

// Up to budget bytes of what the reply has buffered (bytesAvailable() is not the body's bytes when Qt
// decompresses it: reads go by what they return): kept in memory by keep (small bodies, error pages), or for a
// large body handed to a worker piece by piece. Answers how many were taken. Job is the agent's.
template<typename Job, typename Keep>
qint64 takeReplyBytes(Job *job, QNetworkReply *reply, qint64 budget, Keep &&keep)
{
    const qint64 buffered = reply->bytesAvailable();
    if (buffered <= 0)
        return 0;
    qint64 taken = 0;
    auto tell = qScopeGuard([&] {
        if (const auto &observer = takenBytesObserver(); observer && taken > 0)
            observer(job->request.get(), taken);
    });
    if (!job->assembly) {
        // Small bodies and error pages stay here; a body known or found to be large goes to the worker.
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        const bool large = std::max(announced, job->data.size() + buffered) >= kAgentParseOffThreadBytes;
        const bool fits = job->largestReply < 0 || announced <= job->largestReply;
        if (!large || !fits || !isSuccessStatus(reply)) {
            const QByteArray chunk = buffered <= budget ? reply->readAll() : reply->read(budget);
            taken = chunk.size();
            keep(job, reply, chunk);
            return taken;
        }
        job->assembly = std::make_shared<BodyAssembly>();
        job->assembler = std::make_shared<PooledSerialQueue>(QStringLiteral("reply-body"));
        job->assembled = job->data.size();
        job->assembler->async([assembly = job->assembly, announced, first = std::exchange(job->data, {})] {
            assembly->data.reserve(std::max(announced, first.size()));
            assembly->data += first;
        });
    }
    for (qint64 left = budget; left > 0 && reply->bytesAvailable() > 0;) {
        QByteArray piece;
        {
            std::lock_guard lock(job->assembly->mutex);
            if (!job->assembly->spare.empty()) {
                piece = std::move(job->assembly->spare.back());
                job->assembly->spare.pop_back();
            }
        }
        piece.resize(std::min<qint64>(kAgentPieceBytes, left));
        const qint64 n = reply->read(piece.data(), piece.size());
        if (n <= 0)
            break;
        piece.resize(n);
        left -= n;
        taken += n;
        job->assembled += n;
        job->assembler->async([assembly = job->assembly, piece = std::move(piece)]() mutable {
            assembly->data += piece;
            std::lock_guard lock(assembly->mutex);
            assembly->spare.push_back(std::move(piece));
        });
    }
    return taken;
}

// Failures that may pass by themselves are worth another attempt.
bool isRetryableStatus(int status) { return status >= 500 || status == 408 || status == 429; }

// The agent's error for a reply that ended without a usable HTTP answer.
tarnel::Error transportError(QNetworkReply::NetworkError code, const QList<QSslError> &sslErrors, bool *retryable)
{
    using tarnel::net::makeNetworkError;
    *retryable = true;
    switch (code) {
    case QNetworkReply::ConnectionRefusedError: return makeNetworkError(QVXNetworkErrorCannotConnectToHost);
    case QNetworkReply::HostNotFoundError: return makeNetworkError(QVXNetworkErrorCannotFindHost);
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: // our own aborts are disconnected first: this is the time-out
        return makeNetworkError(QVXNetworkErrorTimedOut);
    case QNetworkReply::RemoteHostClosedError: return makeNetworkError(QVXNetworkErrorConnectionLost);
    case QNetworkReply::SslHandshakeFailedError:
        *retryable = false;
        if (isCertificateProblem(sslErrors))
            return makeNetworkError(QVXNetworkErrorServerCertificateUntrusted, 0, sslErrorText(sslErrors));
        return makeNetworkError(QVXNetworkErrorSecureConnectionFailed, 0, sslErrorText(sslErrors));
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError: *retryable = false; return makeNetworkError(QVXNetworkErrorBadURL);
    case QNetworkReply::ProtocolFailure: return makeNetworkError(QVXNetworkErrorBadServerResponse);
    default: return makeNetworkError(QVXNetworkErrorNetworkFailure);
    }
}

QPointer<QVXNetworkAgent> &sharedAgent()
{
    static QPointer<QVXNetworkAgent> agent;
    return agent;
}

} // namespace

// The state of one running request on this agent, attempt after attempt.
struct QVXNetworkAgent::Job {
    QVXNetworkRequest::Ptr request;
    quint64 serial = 0;
    QUrl url;
    QByteArray method;
    QByteArray formBody; // POST without a form block
    QString identity;    // what "the same request" means for rejectMultipleInstance
    int retries = 0;
    bool fileResponse = false;
    QString filePath;         // file responses written to disk
    qint64 largestReply = -1; // of a reply held in memory; -1 for one written to a file
    qint64 largestFile = -1;  // of one written to a file, as its request allows; -1: no bound

    // One attempt.
    QPointer<QNetworkReply> reply;
    QList<QSslError> sslErrors;
    std::unique_ptr<QSaveFile> file;
    bool writeFailed = false;
    qint64 sent = 0;
    qint64 written = 0;
    QByteArray data;
    // A large body put together on a worker instead of in data (its pieces in order on the queue).
    std::shared_ptr<BodyAssembly> assembly;
    std::shared_ptr<PooledSerialQueue> assembler; // also held by the parse, which may outlive the job
    qint64 assembled = 0;                         // bytes handed to the worker
    quint64 attempt = 0;
    bool restLater = false;    // the reply's buffered rest is taken in a later turn
    bool finishWaiting = false; // the reply has finished; its answer waits for the rest
    QTimer *retryTimer = nullptr;

    qint64 bodySize() const { return data.size() + assembled; }
};

QVXNetworkAgent::QVXNetworkAgent(QObject *parent) : QObject(parent), m_nam(new QNetworkAccessManager(this))
{
    // Redirects never go from https to http.
    m_nam->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

QVXNetworkAgent::~QVXNetworkAgent()
{
    const auto jobs = m_jobs.values();
    for (Job *j : jobs) {
        std::unique_ptr<Job> job = take(j);
        dropReply(job.get());
        job->request->m_executing = false;
        job->request->m_agent = nullptr;
        deliverLater(job->request, tarnel::net::makeNetworkError(QVXNetworkErrorCancelled));
    }
}

QVXNetworkAgent *QVXNetworkAgent::sharedInstance()
{
    QPointer<QVXNetworkAgent> &agent = sharedAgent();
    if (!agent) {
        // Owned by the application so it goes away before Qt's network stack does.
        agent = new QVXNetworkAgent(QCoreApplication::instance());
        // Gone before the application is: its HTTP thread closes TLS connections as it stops, which needs the
        // application still there (the application's children go only after it).
        static const bool released = [] {
            qAddPostRoutine(&QVXNetworkAgent::releaseShared);
            return true;
        }();
        Q_UNUSED(released);
        if (QCoreApplication::instance() && agent->thread() != QCoreApplication::instance()->thread())
            agent->moveToThread(QCoreApplication::instance()->thread());
    }
    return agent;
}

void QVXNetworkAgent::resetSharedForTesting()
{
    releaseShared();
}

void QVXNetworkAgent::releaseShared()
{
    delete sharedAgent().data();
    sharedAgent() = nullptr;
}

void QVXNetworkAgent::configure(const QVXNetworkConfig &config)
{
    m_config = config;
    m_baseText.clear();
    if (config.baseURL().isValid() && !config.baseURL().isEmpty()) {
        m_baseText = config.baseURL().toString(QUrl::FullyEncoded);
        if (!m_baseText.endsWith(QLatin1Char('/')))
            m_baseText += QLatin1Char('/');
    }
}

void QVXNetworkAgent::cancelAllRequests()
{
    const auto jobs = m_jobs.values();
    for (Job *j : jobs) {
        std::unique_ptr<Job> job = take(j);
        if (!job)
            continue;
        dropReply(job.get());
        job->request->m_executing = false;
        job->request->m_agent = nullptr;
        deliverLater(job->request, tarnel::net::makeNetworkError(QVXNetworkErrorCancelled));
    }
}

void QVXNetworkAgent::add(const QVXNetworkRequest::Ptr &request)
{
    Q_ASSERT(tarnel::isMainThread());
    if (request->m_executing) {
        kQVXNetworkAgentLog.warn("{} is already running; the second start is ignored", className(*request));
        return;
    }
    request->resetOutcome();
    if (request->m_attemptsLeft < 1)
        request->m_attemptsLeft = 1;

    if (tarnel::Error refusal = request->checkBeforeSending()) {
        kQVXNetworkAgentLog.error("{} is not sent: {}", className(*request), refusal.toString());
        deliverLater(request, refusal);
        return;
    }

    auto job = std::make_unique<Job>();
    static quint64 serials = 0;
    job->serial = ++serials;
    job->request = request;
    job->method = request->httpMethod();
    job->fileResponse = request->responseType() == QVXResponseTypeFile;
    if (job->fileResponse)
        job->filePath = request->downloadToURL();
    if (!job->fileResponse || job->filePath.isEmpty())
        job->largestReply = request->m_listsWholeAccount ? tarnel::net::largestAccountReply()
                                                         : tarnel::net::largestRestReply();
    else
        job->largestFile = request->largestDownload();

    // Resolve the URL: a relative path joins the base URL as text, so the base's own path stays in front.
    const QString path = request->requestURL();
    QString text;
    if (isAbsolute(path)) {
        text = path;
    } else if (!path.isEmpty() && !m_baseText.isEmpty()) {
        text = m_baseText;
        QStringView rel(path);
        while (rel.startsWith(QLatin1Char('/')))
            rel = rel.mid(1);
        text += rel;
    }
    const QVariantMap parameters = request->requestParameters();
    const QByteArray encoded = tarnel::net::encodeParameters(parameters);
    if (job->method == "GET" && !encoded.isEmpty())
        text += (text.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?')) + QString::fromLatin1(encoded);
    else if (job->method == "POST")
        job->formBody = encoded;
    job->url = QUrl(text, QUrl::TolerantMode);
    if (text.isEmpty() || !job->url.isValid() || job->url.host().isEmpty()) {
        kQVXNetworkAgentLog.error("{}: no usable URL for path {}", className(*request),
                                  path.section(QLatin1Char('?'), 0, 0));
        deliverLater(request, tarnel::net::makeNetworkError(QVXNetworkErrorBadURL));
        return;
    }
    // Requests carry the network token and the sign-in's fields: nothing leaves in the clear.
    if (job->url.scheme().toLower() != QLatin1String("https")) {
        kQVXNetworkAgentLog.error("{}: refused, {} is not https", className(*request), job->url.scheme());
        deliverLater(request, tarnel::net::makeNetworkError(QVXNetworkErrorBadURL));
        return;
    }

    if (request->m_rejectMultipleInstance) {
        for (Job *other : std::as_const(m_jobs)) {
            if (identity(other) == identity(job.get())) {
                kQVXNetworkAgentLog.info("{} {} is already running; this instance is not sent", job->method,
                                         job->url.path());
                deliverLater(request, tarnel::net::makeNetworkError(QVXNetworkErrorDuplicateRequest));
                return;
            }
        }
    }

    request->m_executing = true;
    request->m_agent = this;
    Job *j = job.release();
    m_jobs.insert(request.get(), j);
    // A request made while the trusted certificates are still read on their worker (the session's first, early
    // in the start) is sent once they are there, rather than holding the main thread on them.
    const bool waiting = tarnel::net::whenTrustedCertificatesPrepared(this, [this, request, serial = j->serial] {
        if (Job *live = m_jobs.value(request.get()); live && live->serial == serial && !live->reply)
            send(live);
    });
    if (!waiting)
        send(j);
}

const QString &QVXNetworkAgent::identity(Job *job)
{
    // Made only when a request asks not to run twice.
    if (job->identity.isEmpty()) {
        const auto &request = *job->request;
        job->identity = QString::fromLatin1(typeid(request).name()) + QLatin1Char(' ')
            + QString::fromLatin1(job->method) + QLatin1Char(' ') + job->url.toString(QUrl::FullyEncoded)
            + QLatin1Char(' ') + QString::fromLatin1(job->formBody);
    }
    return job->identity;
}

void QVXNetworkAgent::send(Job *job)
{
    QVXNetworkRequest *request = job->request.get();
    job->sslErrors.clear();
    job->file.reset();
    job->writeFailed = false;
    job->sent = 0;
    job->written = 0;
    job->data.clear();
    job->assembler.reset();
    job->assembly.reset();
    job->assembled = 0;
    ++job->attempt;
    job->restLater = false;
    job->finishWaiting = false;

    QNetworkRequest req(job->url);
    quint64 trustGeneration = 0;
    req.setSslConfiguration(tarnel::net::trustedSslConfiguration(&trustGeneration));
    if (trustGeneration != m_trustGeneration) {
        // Pooled connections keep the TLS configuration they were made with; a changed trust set needs new ones.
        if (m_trustGeneration != 0)
            m_nam->clearConnectionCache();
        m_trustGeneration = trustGeneration;
    }
    // HTTP/1.1 only. With HTTP/2 allowed, Qt holds the first requests to a site on one connection until the
    // TLS handshake tells which protocol the site speaks; a request stopped (aborted) in that moment took
    // the others waiting there with it, and they never ended (a chat stop cancelling every request at once
    // with a sign-in's burst in flight, say). Six HTTP/1.1 connections per site serve this traffic as well.
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (m_config.timeoutIntervalMs() > 0)
        req.setTransferTimeout(m_config.timeoutIntervalMs());
    const QMap<QString, QString> headers = request->requestHeaderFields();
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        const QByteArray name = it.key().toUtf8();
        const QByteArray value = it.value().toUtf8();
        if (name.isEmpty() || !isSafeHeaderText(name) || !isSafeHeaderText(value)) {
            kQVXNetworkAgentLog.warn("header {} holds a line break and is not sent",
                                     isSafeHeaderText(name) ? name : QByteArray("?"));
            continue;
        }
        req.setRawHeader(name, value);
    }

    --request->m_attemptsLeft;
    if (debugLogging())
        kQVXNetworkAgentLog.debug("{} {} (attempt {})", job->method, job->url.path(), job->retries + 1);

    QNetworkReply *reply = nullptr;
    if (job->method == "GET") {
        reply = m_nam->get(req);
    } else if (QVXConstructingBlock block = request->constructFormDataBlock()) {
        QVXMultipartFormData form;
        for (const auto &[name, value] : tarnel::net::flattenParameters(request->requestParameters()))
            form.appendPartWithFormData(value.toUtf8(), name);
        block(form);
        tarnel::Error error;
        QHttpMultiPart *multi = form.build(nullptr, &error);
        if (!multi) {
            kQVXNetworkAgentLog.error("{} {}: the multipart body cannot be built: {}", job->method, job->url.path(),
                                      error.toString());
            std::unique_ptr<Job> owned = take(job);
            request->m_executing = false;
            request->m_agent = nullptr;
            if (owned)
                deliverLater(owned->request, error);
            return;
        }
        reply = m_nam->post(req, multi);
        multi->setParent(reply);
    } else {
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        reply = m_nam->post(req, job->formBody);
    }
    job->reply = reply;

    connect(reply, &QNetworkReply::sslErrors, this, [job](const QList<QSslError> &errors) {
        job->sslErrors += errors; // recorded for the error text; never ignored
    });
    if (job->method != "GET") {
        connect(reply, &QNetworkReply::uploadProgress, this, [job](qint64 sent, qint64 total) {
            if (sent <= job->sent)
                return;
            const qint64 delta = sent - job->sent;
            job->sent = sent;
            if (QVXNetworkRequestDelegate *d = job->request->delegate())
                d->qvxRequestDidSendBytes(job->request.get(), delta, sent, total);
        });
    }
    if (job->fileResponse) {
        if (!job->filePath.isEmpty()) {
            // Written to its file as it comes: when the main thread falls behind, the network thread waits
            // instead of holding the rest of the body (a peer's file may be any size).
            reply->setReadBufferSize(tarnel::net::kDownloadBufferBytes);
            if (job->largestFile >= 0)
                connect(reply, &QNetworkReply::metaDataChanged, this, [this, job] { refuseOversizedFile(job); });
        }
        connect(reply, &QNetworkReply::readyRead, this, [this, job] { onReadyRead(job); });
    } else {
        // Read as it comes, so a reply beyond the limit is refused before it is all in memory.
        connect(reply, &QNetworkReply::readyRead, this, [this, job] {
            if (!job->restLater) // else the turn already due takes it
                takeSomeReplyBytes(job);
        });
    }
    if (job->largestReply >= 0)
        connect(reply, &QNetworkReply::metaDataChanged, this, [this, job] { refuseOversizedReply(job); });
    connect(reply, &QNetworkReply::finished, this, [this, job] { onFinished(job); });
}

bool QVXNetworkAgent::takeSomeReplyBytes(Job *job)
{
    QNetworkReply *reply = job->reply;
    if (!reply || !reply->isOpen())
        return true;
    if (refuseOversizedReply(job))
        return false;
    const qint64 taken = takeReplyBytes(
        job, reply, kAgentTurnBytes,
        [this](Job *j, const QNetworkReply *r, const QByteArray &chunk) { keepInMemory(j, r, chunk); });
    // A read that brought nothing leaves the rest to the next readyRead or the finish.
    if (taken > 0 && reply->bytesAvailable() > 0)
        takeRestLater(job);
    return true;
}

void QVXNetworkAgent::takeRestLater(Job *job)
{
    if (job->restLater)
        return;
    job->restLater = true;
    // Queued: whatever else waits for the main thread runs first.
    QMetaObject::invokeMethod(
        this,
        [this, job, request = job->request.get(), serial = job->serial, attempt = job->attempt] {
            if (m_jobs.value(request) != job || job->serial != serial || job->attempt != attempt)
                return; // stopped, cancelled or sent again meanwhile
            job->restLater = false;
            if (!takeSomeReplyBytes(job))
                return;
            if (!job->restLater && job->finishWaiting)
                onFinished(job);
        },
        Qt::QueuedConnection);
}

void QVXNetworkAgent::setTakenBytesObserverForTesting(std::function<void(const QVXNetworkRequest *, qint64)> observer)
{
    takenBytesObserver() = std::move(observer);
}

void QVXNetworkAgent::onReadyRead(Job *job)
{
    QNetworkReply *reply = job->reply;
    if (!reply)
        return;
    if (!reply->isOpen())
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray chunk = reply->readAll();
    if (chunk.isEmpty())
        return;
    if (status < 200 || status >= 300) {
        // An error page is kept for the failure handling, never written to the file.
        if (job->data.size() < (1 << 20))
            job->data += chunk;
        return;
    }
    if (job->filePath.isEmpty()) {
        if (job->data.size() + chunk.size() > job->largestReply) {
            refuseOversizedReply(job, chunk.size());
            return;
        }
        job->data += chunk;
    } else if (!job->writeFailed) {
        if (refuseOversizedFile(job, chunk.size()))
            return;
        if (!job->file) {
            QDir().mkpath(QFileInfo(job->filePath).absolutePath());
            job->file = std::make_unique<QSaveFile>(job->filePath);
            if (!job->file->open(QIODevice::WriteOnly)) {
                kQVXNetworkAgentLog.error("cannot write the download to {}: {}", job->filePath,
                                          job->file->errorString());
                job->writeFailed = true;
                return;
            }
        }
        if (job->file->write(chunk) != chunk.size()) {
            kQVXNetworkAgentLog.error("cannot write the download to {}: {}", job->filePath, job->file->errorString());
            job->writeFailed = true;
            return;
        }
    }
    job->written += chunk.size();
    const qint64 expected = reply->header(QNetworkRequest::ContentLengthHeader).isValid()
        ? reply->header(QNetworkRequest::ContentLengthHeader).toLongLong()
        : -1;
    if (QVXNetworkRequestDelegate *d = job->request->delegate())
        d->qvxRequestDidWriteBytes(job->request.get(), chunk.size(), job->written, expected);
}

void QVXNetworkAgent::onFinished(Job *job)
{
    // What is left of a body in memory is taken a share a turn, as while it arrived; the answer follows the
    // last of it.
    if (!job->fileResponse && job->reply && job->reply->isOpen()
        && (job->restLater || job->reply->bytesAvailable() > kAgentTurnBytes)) {
        job->finishWaiting = true;
        if (job->restLater)
            return; // the turn already due finishes it
        if (!takeSomeReplyBytes(job))
            return; // beyond the size limit: ended
        if (job->restLater)
            return;
        // Nothing more could be taken in later turns: the answer now, with whatever the finish still reads.
    }
    job->finishWaiting = false;
    QNetworkReply *reply = releaseFinishedReply(job);
    if (!reply)
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError code = reply->error();
    if (!takeReplyBody(job, reply, status))
        return;

    // Qt reports HTTP statuses as errors in the 200–499 range of its codes; anything else is the transport.
    const bool httpAnswer = status > 0 && (code == QNetworkReply::NoError || (code > 200 && code < 500));
    if (!httpAnswer) {
        bool retryable = true;
        tarnel::Error error = transportError(code, job->sslErrors, &retryable);
        error.httpStatus = status;
        conclude(job, error, retryable);
        return;
    }
    const AnswerShape shape{status, reply->header(QNetworkRequest::ContentLengthHeader),
                            !reply->rawHeader("Content-Encoding").isEmpty()};
    if (!job->fileResponse && (job->assembly || job->data.size() >= kAgentParseOffThreadBytes)) {
        readContentOffThread(job, shape);
        return;
    }
    readContent(job);
    completeAnswer(job, shape);
}

void QVXNetworkAgent::completeAnswer(Job *job, const AnswerShape &shape)
{
    if (concludeIncompleteAnswer(job, shape))
        return;
    finishAnswer(job, shape.status);
}

// The finished reply, let go by the job (deleted later); none when the job has no reply or a progress callback
// stopped or cancelled it while the last bytes were read.
QNetworkReply *QVXNetworkAgent::releaseFinishedReply(Job *job)
{
    QNetworkReply *reply = job->reply;
    if (!reply)
        return nullptr;
    QVXNetworkRequest *request = job->request.get();
    if (job->fileResponse)
        onReadyRead(job);
    if (m_jobs.value(request) != job) // a progress callback stopped or cancelled it
        return nullptr;
    disconnect(reply, nullptr, this, nullptr);
    job->reply = nullptr;
    reply->deleteLater();
    return reply;
}

// Hands the status, headers and body to the request; false when the body was too large (the request is
// ended then).
bool QVXNetworkAgent::takeReplyBody(Job *job, QNetworkReply *reply, int status)
{
    QVXNetworkRequest *request = job->request.get();
    request->m_statusCode = status;
    request->m_headers = reply->rawHeaderPairs();
    if (!job->fileResponse && reply->isOpen())
        takeReplyBytes(job, reply, std::numeric_limits<qint64>::max(),
                       [this](Job *j, const QNetworkReply *r, const QByteArray &chunk) { keepInMemory(j, r, chunk); });
    if (job->largestReply >= 0 && job->bodySize() > job->largestReply) {
        concludeOversized(job);
        return false;
    }
    request->m_data = job->data;
    return true;
}

// A body in memory is read as JSON; a downloaded file is valid when every byte reached it.
void QVXNetworkAgent::readContent(Job *job)
{
    QVXNetworkRequest *request = job->request.get();
    if (!job->fileResponse && !job->data.isEmpty()) {
        const AgentParsedBody parsed = parseAgentBody(job->data);
        request->m_json = parsed.json;
        request->m_contentValid = parsed.valid;
    } else {
        request->m_contentValid = job->fileResponse && !job->writeFailed;
    }
}

void QVXNetworkAgent::readContentOffThread(Job *job, const AnswerShape &shape)
{
    auto promise = std::make_shared<QPromise<AgentParsedBody>>();
    auto *watcher = new QFutureWatcher<AgentParsedBody>(this);
    QVXNetworkRequest *request = job->request.get();
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, job, request, serial = job->serial, shape] {
        watcher->deleteLater();
        // Stopped or cancelled while the body was parsed: the job is gone, and so is its answer.
        if (m_jobs.value(request) != job || job->serial != serial)
            return;
        const AgentParsedBody parsed = watcher->future().result();
        if (job->assembly)
            job->request->m_data = parsed.data;
        job->request->m_json = parsed.json;
        job->request->m_contentValid = parsed.valid;
        completeAnswer(job, shape);
    });
    watcher->setFuture(promise->future());
    promise->start();
    if (job->assembly) {
        // After the last piece, on the queue that put them together.
        // The parse holds its queue: a job ended meanwhile does not wait here for it.
        job->assembler->async([promise, assembly = job->assembly, queue = job->assembler] {
            AgentParsedBody parsed = parseAgentBody(assembly->data);
            parsed.data = std::exchange(assembly->data, {});
            promise->addResult(std::move(parsed));
            promise->finish();
        });
        return;
    }
    agentBodyParsers().start([promise, data = job->data] {
        promise->addResult(parseAgentBody(data));
        promise->finish();
    });
}

// Ends (or retries) the request when the server answered with an error status or the body came cut off;
// answers whether it did.
bool QVXNetworkAgent::concludeIncompleteAnswer(Job *job, const AnswerShape &shape)
{
    const int status = shape.status;
    if ((status < 200 || status >= 300) && !job->request->expectsStatus(status)) {
        conclude(job, tarnel::net::makeNetworkError(QVXNetworkErrorBadServerResponse, status),
                 isRetryableStatus(status));
        return true;
    }
    // A body shorter than announced is a reply cut off (Qt usually reports that itself).
    const qint64 received = job->fileResponse ? job->written : job->bodySize();
    if (shape.contentLength.isValid() && !shape.encoded && received < shape.contentLength.toLongLong()) {
        conclude(job, tarnel::net::makeNetworkError(QVXNetworkErrorConnectionLost, status), true);
        return true;
    }
    return false;
}

// A complete answer: from here on the outcome is final, success or a refusal, neither of which is retried.
// The request judges the content; a download is stored at its place.
void QVXNetworkAgent::finishAnswer(Job *job, int status)
{
    QVXNetworkRequest *request = job->request.get();
    std::unique_ptr<Job> owned = take(job);
    request->m_executing = false;
    request->m_agent = nullptr;
    tarnel::Error error;
    if (!request->validateResponse()) {
        if (!request->m_contentValid)
            error = tarnel::net::makeNetworkError(
                job->fileResponse ? QVXNetworkErrorCannotWriteToFile : QVXNetworkErrorCannotParseResponse, status);
        else
            error = tarnel::net::makeNetworkError(QVXNetworkErrorResponseRejected, status);
    } else if (owned->fileResponse && !owned->filePath.isEmpty()) {
        if (!owned->file) { // an empty body still makes the file
            QDir().mkpath(QFileInfo(owned->filePath).absolutePath());
            owned->file = std::make_unique<QSaveFile>(owned->filePath);
            owned->file->open(QIODevice::WriteOnly);
        }
        if (owned->file->commit()) {
            request->m_writtenFile = owned->filePath;
        } else {
            kQVXNetworkAgentLog.error("cannot store the download at {}: {}", owned->filePath,
                                      owned->file->errorString());
            error = tarnel::net::makeNetworkError(QVXNetworkErrorCannotWriteToFile, status);
        }
        owned->file.reset();
    }
    if (error)
        kQVXNetworkAgentLog.warn("{} {} failed: {}", owned->method, owned->url.path(), error.toString());
    dropReply(owned.get());
    deliver(owned->request, error);
}

void QVXNetworkAgent::conclude(Job *job, const tarnel::Error &error, bool retryable)
{
    QVXNetworkRequest::Ptr request = job->request;
    if (job->file) {
        job->file->cancelWriting();
        job->file.reset();
    }
    if (retryable && request->m_attemptsLeft > 0) {
        QVXNetworkRequestDelegate *d = request->delegate();
        const bool go = !d || d->qvxRequestShouldContinueToRetry(request.get());
        if (m_jobs.value(request.get()) != job) // the delegate stopped or cancelled it meanwhile
            return;
        if (go) {
            kQVXNetworkAgentLog.info("{} {} failed ({}); trying again, {} attempt(s) left", job->method,
                                     job->url.path(), error.toString(), request->m_attemptsLeft);
            qint64 delay = m_config.retryIntervalMs();
            for (int i = 0; i < job->retries && delay < m_config.maxRetryIntervalMs(); ++i)
                delay *= 2;
            delay = qMin<qint64>(delay, m_config.maxRetryIntervalMs());
            ++job->retries;
            if (!job->retryTimer) {
                job->retryTimer = new QTimer(this);
                job->retryTimer->setSingleShot(true);
                const quint64 serial = job->serial;
                connect(job->retryTimer, &QTimer::timeout, this, [this, job, serial] {
                    if (m_jobs.value(job->request.get()) == job && job->serial == serial)
                        send(job);
                });
            }
            job->retryTimer->start(int(qMax<qint64>(0, delay)));
            return;
        }
    }
    std::unique_ptr<Job> owned = take(job);
    if (!owned)
        return;
    request->m_executing = false;
    request->m_agent = nullptr;
    kQVXNetworkAgentLog.warn("{} {} failed: {}", owned->method, owned->url.path(), error.toString());
    dropReply(owned.get());
    deliver(request, error);
}

bool QVXNetworkAgent::refuseOversizedReply(Job *job, qint64 arriving)
{
    QNetworkReply *reply = job->reply;
    if (!reply || job->largestReply < 0 || !isSuccessStatus(reply))
        return false;
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    const qint64 size = qMax(job->bodySize() + (arriving >= 0 ? arriving : reply->bytesAvailable()),
                             announced.isValid() ? announced.toLongLong() : 0);
    if (size <= job->largestReply)
        return false;
    disconnect(reply, nullptr, this, nullptr);
    job->reply = nullptr;
    reply->abort();
    reply->deleteLater();
    concludeOversized(job);
    return true;
}

// A download beyond what its request allows, by its announced length or by what has arrived: cut off, and
// failed with the bound in its text (not retried: the same request brings the same file). What was written of
// it goes with the unfinished file.
bool QVXNetworkAgent::refuseOversizedFile(Job *job, qint64 arriving)
{
    QNetworkReply *reply = job->reply;
    if (!reply || job->largestFile < 0 || !isSuccessStatus(reply))
        return false;
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    const qint64 size = qMax(job->written + arriving, announced.isValid() ? announced.toLongLong() : 0);
    if (size <= job->largestFile)
        return false;
    disconnect(reply, nullptr, this, nullptr);
    job->reply = nullptr;
    reply->abort();
    reply->deleteLater();
    kQVXNetworkAgentLog.error("{} {}: the file is larger than the {} bytes allowed and is not downloaded",
                              job->method, job->url.path(), job->largestFile);
    const QString megabytes = QString::number(double(job->largestFile) / (1024.0 * 1024.0), 'g', 4);
    conclude(job, tarnel::net::makeNetworkError(QVXNetworkErrorDataLengthExceedsMaximum, 0, megabytes), false);
    return true;
}

void QVXNetworkAgent::keepInMemory(Job *job, const QNetworkReply *reply, const QByteArray &chunk)
{
    // An error page fails the request anyway, and Qt has already made its status the reply's error (cutting
    // the reply now would report a second one): what lies beyond the limit is dropped instead.
    const qint64 room = job->largestReply - job->bodySize();
    if (job->largestReply >= 0 && chunk.size() > room && !isSuccessStatus(reply)) {
        job->data += chunk.first(qMax<qint64>(0, room));
        return;
    }
    if (job->data.isEmpty()) {
        // The first piece: taken as it is (no copy), with room for the announced rest so the body is not
        // copied again each time it outgrows its buffer (megabytes of it, on the main thread).
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        const bool fits = job->largestReply < 0 || announced <= job->largestReply;
        if (announced > chunk.size() && fits) {
            job->data.reserve(announced);
            job->data += chunk;
        } else {
            job->data = chunk;
        }
        return;
    }
    job->data += chunk;
}

void QVXNetworkAgent::concludeOversized(Job *job)
{
    kQVXNetworkAgentLog.error("{} {}: the reply is larger than {} bytes and is not read", job->method, job->url.path(),
                              job->largestReply);
    job->data.clear();
    // Not retried: the same request brings the same reply.
    conclude(job,
             tarnel::net::makeNetworkError(QVXNetworkErrorCannotParseResponse, 0,
                                           QStringLiteral("the reply is larger than %1 bytes").arg(job->largestReply)),
             false);
}

std::unique_ptr<QVXNetworkAgent::Job> QVXNetworkAgent::take(Job *job)
{
    auto it = m_jobs.find(job->request.get());
    if (it == m_jobs.end() || it.value() != job)
        return nullptr;
    m_jobs.erase(it);
    return std::unique_ptr<Job>(job);
}

void QVXNetworkAgent::dropReply(Job *job)
{
    if (job->retryTimer) {
        job->retryTimer->stop();
        job->retryTimer->deleteLater();
        job->retryTimer = nullptr;
    }
    if (QNetworkReply *reply = job->reply) {
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
    job->reply = nullptr;
    if (job->file) {
        job->file->cancelWriting();
        job->file.reset();
    }
}

void QVXNetworkAgent::remove(QVXNetworkRequest *request)
{
    Job *j = m_jobs.value(request);
    if (!j)
        return;
    std::unique_ptr<Job> job = take(j);
    dropReply(job.get());
    request->m_executing = false;
    request->m_agent = nullptr;
}

void QVXNetworkAgent::deliverLater(const QVXNetworkRequest::Ptr &request, const tarnel::Error &error)
{
    tarnel::runOnMainThread([request, error] { deliver(request, error); });
}

void QVXNetworkAgent::deliver(const QVXNetworkRequest::Ptr &request, const tarnel::Error &error)
{
    // `request` keeps the request alive through the filters and the delegate, even when nobody else holds it.
    request->m_error = error;
    if (error) {
        request->requestFailureFilter();
        if (QVXNetworkRequestDelegate *d = request->delegate())
            d->qvxRequestDidFail(request.get());
    } else {
        request->requestSuccessFilter();
        if (QVXNetworkRequestDelegate *d = request->delegate())
            d->qvxRequestDidSuccess(request.get());
    }
}

} // namespace tarnel
