#pragma once

#include "chat/MessageStanza.h"
#include "foundation/Jid.h"
#include "foundation/Log.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnel {
class PooledSerialQueue;
class QVXNetworkRequest;
} // namespace tarnel

namespace tarnel::chat {

// Turns messages of the server's history (JSON objects holding the stanza as sent plus what the server
// knows about it) back into message stanzas shaped like the ones the stream delivers, so one parser
// handles live and fetched messages alike.
//
// One operation converts one object or one batch, once; it touches only its own fields and the shared
// domain mapping, so it can run on any worker thread. A message that cannot be converted is logged and
// yields no stanza; in a batch the others still convert.
class QVXJsonToXmppOperation
{
public:
    QVXJsonToXmppOperation(const QJsonObject &jsonDictionary, const tarnel::Jid &myJID, const QString &serverVersion);
    QVXJsonToXmppOperation(const QJsonArray &messageJSONArray, const tarnel::Jid &myJID, const QString &serverVersion);

    // Skip the linked-site domain rewrite of one-to-one messages.
    bool ignoreForeignJid() const { return m_ignoreForeignJid; }
    void setIgnoreForeignJid(bool ignore) { m_ignoreForeignJid = ignore; }
    // Only 2 ("old") has an effect: the results carry source="old".
    unsigned sourceType() const { return m_sourceType; }
    void setSourceType(unsigned type) { m_sourceType = type; }
    const tarnel::Jid &myJID() const { return m_myJID; }
    QString serverVersion() const { return m_serverVersion; }
    const QJsonObject &jsonDictionary() const { return m_jsonDictionary; }

    // Runs once after the conversion, on the thread that ran it.
    void setCompletionBlock(std::function<void()> completion) { m_completion = std::move(completion); }
    // Converts (the batch when there is one, else the single object), then runs the completion.
    void start();
    bool isFinished() const { return m_finished; }

    std::optional<tarnel::chat::MessageStanza> resultMessage() const { return m_resultMessage; }
    QList<tarnel::chat::MessageStanza> resultMessageArray() const { return m_resultArray; }

    // The conversion of one object; nullopt when it does not convert.
    std::optional<tarnel::chat::MessageStanza> processOneMessageJSON(const QJsonObject &json) const;

    // Converts a history array on the given serial queue and hands the stanzas, in history order, to
    // onMainThread on the main thread. An entry that does not convert is skipped.
    static void convertOnQueue(tarnel::PooledSerialQueue &queue, const QJsonArray &history, const tarnel::Jid &myJID,
                               const QString &serverVersion, bool ignoreForeignJid, unsigned sourceType,
                               std::function<void(QList<tarnel::chat::MessageStanza>)> onMainThread);

    // Converts the messages of several histories, one after the other, into one list in their order (as one
    // batch over the histories joined would). A large one is cut into parts converted side by side on Qt's
    // global thread pool, the calling thread converting its share and any part no worker has started yet, so
    // it never waits for a free worker. Call it from a worker, never the main thread.
    static QList<tarnel::chat::MessageStanza> convertInParts(const QList<QJsonArray> &histories,
                                                             const tarnel::Jid &myJID, const QString &serverVersion,
                                                             bool ignoreForeignJid);
    // A history is shared out in parts of at least this many messages, on at most kMaxParts threads.
    static constexpr qsizetype kMessagesPerPart = 1000;
    static constexpr qsizetype kMaxParts = 8;

    // Converts the batch's entries [first, last) only, appended to the results (no completion): one part of
    // a batch shared out between threads.
    void convertPart(qsizetype first, qsizetype last);
    // The results, moved out.
    QList<tarnel::chat::MessageStanza> takeResultMessageArray() { return std::exchange(m_resultArray, {}); }

private:
    // processOneMessageJSON in its steps: the stanza, its addresses, what the server recorded about it.
    struct Addresses {
        QString from;
        QString to;
    };
    static std::optional<tarnel::chat::MessageStanza> parseStanza(const QJsonObject &json);
    std::optional<Addresses> groupAddresses(const tarnel::chat::MessageStanza &message, const QJsonObject &json) const;
    std::optional<Addresses> oneToOneAddresses(tarnel::chat::MessageStanza &message, const QJsonObject &json,
                                               const QString &elementId) const;
    bool moveToForeignDomains(const QJsonObject &json, const QJsonValue &foreign, const QString &elementId,
                              QString *sender, QString *recipient) const;
    static void addServerRecords(tarnel::chat::MessageStanza &message, const QJsonObject &json);

    bool m_ignoreForeignJid = false;
    unsigned m_sourceType = 0;
    tarnel::Jid m_myJID;
    QString m_myFullJid; // the forms of m_myJID every message needs, made once
    QString m_myBareJid;
    std::optional<QString> m_localDomainForBatch; // read once per batch run
    QJsonObject m_jsonDictionary;
    QString m_serverVersion;
    QJsonArray m_jsonArray;
    bool m_isBatch = false;
    bool m_finished = false;
    std::function<void()> m_completion;
    std::optional<tarnel::chat::MessageStanza> m_resultMessage;
    QList<tarnel::chat::MessageStanza> m_resultArray;
};

// The stanzas the entries of a request's reply convert to, one task each (convertOnQueue), gathered until every
// entry has given its stanza or failed; the completion then runs once with all of them, in the order they came.
// Thread-safe: entries are accounted for on the conversion's worker, stanzas() may be read from anywhere.
class ConvertedStanzas
{
public:
    using Stanzas = QList<tarnel::chat::MessageStanza>;
    using Completion = std::function<void(std::optional<Stanzas>)>;

    // `log` names the request in the failure lines; `what` the entries ("message", "partner").
    ConvertedStanzas(const tarnel::Logger &log, const char *what) : m_log(log), m_what(what) {}

    // Starts over for `expected` entries. With none, the completion runs now, on this thread, with nothing.
    void start(int expected, Completion completion);
    // One entry's stanza, or none when it did not convert; the last one runs the completion.
    void account(std::optional<tarnel::chat::MessageStanza> stanza);
    // The stanzas so far.
    Stanzas stanzas() const;

private:
    const tarnel::Logger &m_log;
    const char *m_what;
    mutable std::mutex m_lock;
    Stanzas m_stanzas;
    int m_expected = 0;
    int m_failed = 0;
    Completion m_completion;
};

// Converts one message of a request's reply as a task of `queue` and hands the stanza (none when the message
// does not convert) to `deliver`, as long as the request still lives. The task's hold on the request is let go
// on the main thread: were it the last, the request's queue would be destroyed from inside its own task.
void convertOnQueue(tarnel::PooledSerialQueue &queue, const std::weak_ptr<QVXNetworkRequest> &request,
                    const QJsonObject &message, const tarnel::Jid &myJID, const QString &serverVersion,
                    bool ignoreForeignJid,
                    std::function<void(QVXNetworkRequest &, std::optional<tarnel::chat::MessageStanza>)> deliver);

} // namespace tarnel::chat
