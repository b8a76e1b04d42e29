#pragma once

#include "foundation/Error.h"
#include "foundation/net/QVXMultipartFormData.h"
#include "foundation/net/QVXNetworkError.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>

namespace tarnel {

class QVXNetworkAgent;
class QVXNetworkRequest;

enum QVXRequestType { QVXRequestTypeGET = 0, QVXRequestTypePOST = 1 };
enum QVXResponseType { QVXResponseTypeJSON = 0, QVXResponseTypeFile = 1 };

// What a request tells whoever started it. Both outcomes arrive on the main thread, and exactly one of them
// once per start. A delegate that is destroyed before then is simply not called (the request notices).
class QVXNetworkRequestDelegate
{
public:
    QVXNetworkRequestDelegate();
    QVXNetworkRequestDelegate(const QVXNetworkRequestDelegate &);
    QVXNetworkRequestDelegate &operator=(const QVXNetworkRequestDelegate &) { return *this; }
    virtual ~QVXNetworkRequestDelegate();

    virtual void qvxRequestDidSuccess(QVXNetworkRequest *request) = 0;
    virtual void qvxRequestDidFail(QVXNetworkRequest *request) = 0;
    // Asked before every further attempt of a failed request; false ends it with the failure.
    virtual bool qvxRequestShouldContinueToRetry(QVXNetworkRequest *) { return true; }
    // qvxRequest:didSendBytes:totalBytesSent:totalBytesExpectedToSend: (uploads)
    virtual void qvxRequestDidSendBytes(QVXNetworkRequest *, qint64 /*bytesSent*/, qint64 /*totalBytesSent*/,
                                        qint64 /*totalBytesExpectedToSend*/)
    {}
    // qvxRequest:didWriteBytes:totalBytesWritten:totalBytesExpectedToWrite: (downloads to a file; the
    // expected total is -1 when the server did not say)
    virtual void qvxRequestDidWriteBytes(QVXNetworkRequest *, qint64 /*bytesWritten*/, qint64 /*totalBytesWritten*/,
                                         qint64 /*totalBytesExpectedToWrite*/)
    {}

private:
    friend class QVXNetworkRequest;
    std::shared_ptr<char> m_alive;
};

// The base of every REST request. A subclass states the call through the virtual members below; the caller
// sets attempts and delegate and calls start(). Requests are always owned by a std::shared_ptr (make them
// with std::make_shared or QVXNetworkRequest::make): a started request keeps itself alive until its delegate
// has been told, so callers may drop their reference right after start().
//
// Everything here is main-thread work: start() from another thread hops to the main thread first.
// Secrets never reach the log: the framework logs method and path, never parameters, headers or queries.
class QVXNetworkRequest : public std::enable_shared_from_this<QVXNetworkRequest>
{
public:
    using Ptr = std::shared_ptr<QVXNetworkRequest>;

    template<typename T, typename... Args> static std::shared_ptr<T> make(Args &&...args)
    {
        return std::make_shared<T>(std::forward<Args>(args)...);
    }

    QVXNetworkRequest();
    QVXNetworkRequest(const QVXNetworkRequest &) = delete;
    QVXNetworkRequest &operator=(const QVXNetworkRequest &) = delete;
    virtual ~QVXNetworkRequest();

    // ---- What a subclass states.

    // The path relative to the agent's base URL ("get/im/user/ab%20c/messages", possibly with a query), or
    // an absolute "https://…" URL. Put outside values in through tarnel::net::formatPath.
    virtual QString requestURL() const = 0;
    // 0 GET, 1 POST. By default the verb that opens the path decides: "get" (after an optional "v1/"-style
    // version segment) is GET, every other verb ("post", "put", "delete") and every absolute URL is POST.
    virtual int requestType() const;
    // 0: the body is JSON, parsed into responseJSON()/responseObject(). 1: the body is written to the file
    // downloadToURL() names, or kept as bytes in responseObject() when that is empty.
    virtual int responseType() const { return QVXResponseTypeJSON; }
    // GET: the query; POST: a form body (application/x-www-form-urlencoded), or plain parts of the
    // multipart body when constructFormDataBlock gives one.
    virtual QVariantMap requestParameters() const { return {}; }
    // Extra headers, computed each time the request goes out.
    virtual QMap<QString, QString> requestHeaderFields() const { return {}; }
    // When set, the POST body is multipart/form-data built by this block.
    virtual QVXConstructingBlock constructFormDataBlock() const { return {}; }
    // The local file a file response is written to. The file appears only once the whole body has arrived;
    // a failed download leaves whatever was there before.
    virtual QString downloadToURL() const { return {}; }
    // A reason not to send at all (a token request without its token); the request then fails with it
    // without touching the network.
    virtual tarnel::Error checkBeforeSending() const { return {}; }
    // Run before the delegate hears of a success / a failure. The failure filter may replace responseError.
    virtual void requestSuccessFilter() {}
    virtual void requestFailureFilter() {}
    // Whether a completed exchange counts as a success. The base checks what the framework knows (an HTTP
    // status of 200–299 and, for JSON, a body that parses); an override calls it first and may then refuse
    // the reply, which turns the success into a failure.
    virtual bool validateResponse();
    // Whether a status outside 200–299 is still an answer this request asks for (304 to a conditional
    // request): the reply then completes as an answer, not as a failure, and validateResponse() judges it.
    virtual bool expectsStatus(int status) const
    {
        (void)status;
        return false;
    }

    // ---- What the caller sets.

    void setDelegate(QVXNetworkRequestDelegate *delegate);
    QVXNetworkRequestDelegate *delegate() const;
    // How many times the request is sent at most (at least once per start). Failures that may pass by
    // themselves (no connection, a time-out, a cut-off reply, HTTP 5xx, 408, 429) are retried, each time after
    // asking the delegate; refusals (other 4xx, a reply validateResponse rejects) are final.
    void setNumberOfAttemptsLeft(int attempts) { m_attemptsLeft = attempts; }
    int numberOfAttemptsLeft() const { return m_attemptsLeft; }
    // Refuse to run while the same request (same class, method, URL and parameters) is running; the refused
    // one fails with QVXNetworkErrorDuplicateRequest.
    void setRejectMultipleInstance(bool reject) { m_rejectMultipleInstance = reject; }
    bool rejectMultipleInstance() const { return m_rejectMultipleInstance; }
    // For a file response written to disk: the most bytes the file may have (-1: no bound of its own). A
    // larger one, announced or as it arrives, is cut off and fails with QVXNetworkErrorDataLengthExceedsMaximum,
    // its text naming the bound; it leaves no file.
    void setLargestDownload(qint64 bytes) { m_largestDownload = bytes; }
    qint64 largestDownload() const { return m_largestDownload; }
    // For a reply held in memory: whether it lists the whole account (it may then be as large as
    // net::largestAccountReply()) rather than one list (net::largestRestReply()). A larger one fails with
    // QVXNetworkErrorCannotParseResponse, its text naming the bound, and is not retried.
    void setListsWholeAccount(bool whole) { m_listsWholeAccount = whole; }
    bool listsWholeAccount() const { return m_listsWholeAccount; }

    void start();
    void startWithAgent(QVXNetworkAgent *agent);
    // Ends the request without telling the delegate.
    void stop();
    bool isExecuting() const { return m_executing; }

    // ---- The outcome, valid once the delegate is told (and inside the filters).

    // The parsed JSON body (also for failures whose body was JSON); undefined when there is none.
    QJsonValue responseJSON() const { return m_json; }
    // The JSON body as Qt values (QVariantMap, QVariantList, ...), or the bytes of a file response kept in
    // memory, or the written file's path. Invalid when there is none.
    QVariant responseObject() const;
    // The raw body (for JSON and in-memory file responses, and for failed replies).
    QByteArray responseData() const { return m_data; }
    tarnel::Error responseError() const { return m_error; }
    void setResponseError(const tarnel::Error &error) { m_error = error; }
    // The HTTP status of the last reply (0 when none arrived); the `task.response.statusCode` of old.
    int responseStatusCode() const { return m_statusCode; }

    // Records a reply with this status and body the way the agent records one (a JSON body parsed when the
    // request expects JSON), without the network, and answers validateResponse(): what a request makes of a
    // reply can then be tested and fuzzed on its own. The filters and the delegate are not called.
    bool takeReplyForTesting(int status, const QByteArray &body);

    // The HTTP method the request goes out with, "GET" or "POST".
    QByteArray httpMethod() const { return requestType() == QVXRequestTypeGET ? "GET" : "POST"; }
    // The verb rule of requestType() on a path.
    static int requestTypeForPath(const QString &path);

private:
    friend class QVXNetworkAgent;

    void resetOutcome();
    bool delegateAlive() const;

    QVXNetworkRequestDelegate *m_delegate = nullptr;
    std::weak_ptr<char> m_delegateAlive;
    int m_attemptsLeft = 1;
    bool m_rejectMultipleInstance = false;
    qint64 m_largestDownload = -1;
    bool m_listsWholeAccount = false;

    // Set by the agent while the request runs.
    QPointer<QVXNetworkAgent> m_agent;
    bool m_executing = false;

    QJsonValue m_json;
    mutable QVariant m_object;
    mutable bool m_objectMade = false;
    QString m_writtenFile;
    QByteArray m_data;
    tarnel::Error m_error;
    int m_statusCode = 0;
    bool m_contentValid = false;
    QList<QPair<QByteArray, QByteArray>> m_headers;
};

} // namespace tarnel

Q_DECLARE_METATYPE(tarnel::QVXNetworkRequest *)
