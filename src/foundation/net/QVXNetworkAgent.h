#pragma once

#include "foundation/net/QVXNetworkConfig.h"
#include "foundation/net/QVXNetworkRequest.h"

#include <QHash>
#include <QObject>
#include <QVariant>

#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace tarnel {

// Sends requests and reports their outcome. The shared agent carries the program's REST traffic against the
// configured base URL; a private agent (made with the constructor and configured with the shared one's
// currentConfig) carries a request that must outlive cancelAllRequests of the shared agent.
// An agent and everything it does live on the main thread.
class QVXNetworkAgent : public QObject
{
    Q_OBJECT

public:
    explicit QVXNetworkAgent(QObject *parent = nullptr);
    ~QVXNetworkAgent() override;

    static QVXNetworkAgent *sharedInstance();
    // Drops the shared agent (its running requests fail as cancelled); the next sharedInstance() makes a
    // fresh, unconfigured one. Tests only.
    static void resetSharedForTesting();
    // Drops the shared agent; run by the application as it ends (Qt's network stack needs the application
    // while it closes the agent's connections: without it, closing a TLS connection warns).
    static void releaseShared();

    void configure(const QVXNetworkConfig &config);
    QVXNetworkConfig currentConfig() const { return m_config; }

    // Ends every running or waiting request of this agent; each delegate is told of the failure
    // (QVXNetworkErrorCancelled) once, later on the main thread.
    void cancelAllRequests();
    int runningRequestCount() const { return int(m_jobs.size()); }

    // Told of each share of a reply's body the main thread takes (its request, the bytes), as it is taken; the
    // observer must not end the request from there. Tests only.
    static void setTakenBytesObserverForTesting(std::function<void(const QVXNetworkRequest *, qint64)> observer);


private:
    friend class QVXNetworkRequest;
    struct Job;

    void add(const QVXNetworkRequest::Ptr &request);
    void remove(QVXNetworkRequest *request); // stop(): no delegate call
    void send(Job *job);
    static const QString &identity(Job *job);
    void onReadyRead(Job *job);
    // Takes a share of what the reply (held in memory) has buffered; the rest in a later turn. False when the
    // reply was beyond the size limit (the request is ended then).
    bool takeSomeReplyBytes(Job *job);
    void takeRestLater(Job *job);
    void onFinished(Job *job);
    // onFinished in its steps.
    QNetworkReply *releaseFinishedReply(Job *job);
    bool takeReplyBody(Job *job, QNetworkReply *reply, int status);
    // What onFinished needs of a reply once it is let go.
    struct AnswerShape {
        int status = 0;
        QVariant contentLength;
        bool encoded = false; // a Content-Encoding: the body's size is not the announced length
    };
    static void readContent(Job *job);
    // Large bodies are parsed on a worker thread; the answer continues on this thread afterwards.
    void readContentOffThread(Job *job, const AnswerShape &shape);
    void completeAnswer(Job *job, const AnswerShape &shape);
    bool concludeIncompleteAnswer(Job *job, const AnswerShape &shape);
    void finishAnswer(Job *job, int status);
    // Ends the request when its reply (held in memory) would grow beyond the limit; arriving: the bytes about to
    // be added (-1: what the reply has buffered).
    bool refuseOversizedReply(Job *job, qint64 arriving = -1);
    bool refuseOversizedFile(Job *job, qint64 arriving = 0);
    void keepInMemory(Job *job, const QNetworkReply *reply, const QByteArray &chunk);
    void concludeOversized(Job *job);
    void conclude(Job *job, const tarnel::Error &error, bool retryable);
    void finish(std::unique_ptr<Job> job, const tarnel::Error &error);
    std::unique_ptr<Job> take(Job *job);
    void dropReply(Job *job);
    static void deliverLater(const QVXNetworkRequest::Ptr &request, const tarnel::Error &error);
    static void deliver(const QVXNetworkRequest::Ptr &request, const tarnel::Error &error);

    QNetworkAccessManager *m_nam;
    QVXNetworkConfig m_config;
    QString m_baseText; // the base URL as text, ending in "/"
    QHash<QVXNetworkRequest *, Job *> m_jobs;
    quint64 m_trustGeneration = 0;
};

} // namespace tarnel
