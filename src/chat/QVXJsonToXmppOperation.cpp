/*
 * Turns server message JSON, either one object or a whole array, into XMPP message stanzas.
 * processOneMessageJSON parses the "xml" text and picks group or one-to-one addresses, moving a
 * foreign side to a linked site's domain. It then adds the server's time, receipt and read
 * records. convertInParts splits histories into ConversionPart runnables on the global pool and
 * joins them with a latch. convertOnQueue runs a batch on a serial queue and hands the result to
 * the main thread. The free convertOnQueue converts one object for a request that may be gone.
 * ConvertedStanzas counts results under a lock.
 */
#include "chat/QVXJsonToXmppOperation.h"

#include "chat/QVXXmppDomainManager.h"
#include "chat/StanzaText.h"
#include "foundation/HandOver.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/PooledSerialQueue.h"
#include "foundation/net/QVXNetworkRequest.h"

#include <QJsonDocument>
#include <QRunnable>
#include <QThreadPool>

#include <algorithm>
#include <latch>
#include <vector>

namespace tarnel::chat {

using tarnel::Jid;
using tarnel::chat::MessageStanza;

namespace {

const tarnel::Logger kQVXJsonToXmppOperationLog("QVXJsonToXmppOperation");

QString compactJsonText(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// For log lines: an absent value prints "(null)", and scalars go through scalarText.
QString compactJsonText(const QJsonValue &v)
{
    if (v.isObject())
        return compactJsonText(v.toObject());
    if (v.isArray())
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    if (v.isUndefined())
        return QStringLiteral("(null)");
    return tarnel::chat::scalarText(v.toVariant());
}

// What kind of JSON value something is, for a log line: the value itself may hold a message's text.
const char *kindOf(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Null: return "null";
    case QJsonValue::Bool: return "a Boolean";
    case QJsonValue::Double: return "a number";
    case QJsonValue::String: return "a string";
    case QJsonValue::Array: return "an array";
    case QJsonValue::Object: return "an object";
    default: return "nothing";
    }
}

// A JSON value the server meant as text: strings as they are, numbers in decimal.
QString textOf(const QJsonValue &v)
{
    // Any other value (bool, null, absent, object or array) gives a null QString.
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return tarnel::chat::decimalText(v.toDouble());
    return QString();
}

// The sending device of a message id "device-xxxxxxxx-millis": everything before the last two parts.
QString resourceOfElementId(const QString &id)
{
    // For example, "pad-ab12-99" gives "pad". An id with fewer than two dashes, or whose last dash
    // is at index 0, comes back whole.
    const qsizetype last = id.lastIndexOf(QLatin1Char('-'));
    const qsizetype second = last > 0 ? id.lastIndexOf(QLatin1Char('-'), last - 1) : -1;
    return second < 0 ? id : id.left(second);
}

// user@domain/resource put back together with another domain.
QString withDomain(QStringView jid, const QString &domain)
{
    const Jid parts = Jid::parse(jid.toString());
    // Keeps the user and resource and replaces only the domain.
    return Jid::make(parts.user, domain, parts.resource).full();
}

// The user and domain parts of a JID text, without copying.
struct JidView {
    QStringView user, domain;
    explicit JidView(QStringView jid)
    {
        // For example, "ann@site/pc" gives user "ann" and domain "site", while "site/pc" gives no
        // user and domain "site". The views point into the caller's string, which must outlive
        // this object.
        const qsizetype slash = jid.indexOf(QLatin1Char('/'));
        const QStringView bare = slash < 0 ? jid : jid.left(slash);
        const qsizetype at = bare.indexOf(QLatin1Char('@'));
        user = at < 0 ? QStringView() : bare.left(at);
        domain = at < 0 ? bare : bare.mid(at + 1);
    }
    QString bare() const
    {
        // Without a user, the bare form is just the domain, with no "@".
        if (user.isEmpty())
            return domain.toString();
        QString s;
        s.reserve(user.size() + 1 + domain.size());
        s.append(user).append(QLatin1Char('@')).append(domain);
        return s;
    }
};

bool readFlag(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Undefined:
    case QJsonValue::Null: return true; // the server leaves the flag out for messages already read
    case QJsonValue::Bool: return v.toBool();
    // Any non-zero number is true; an array or object counts as false.
    case QJsonValue::Double: return v.toDouble() != 0.0;
    case QJsonValue::String: return tarnel::chat::textTruth(v.toString());
    default: return false;
    }
}

QList<std::pair<QString, QString>> timePairs(const QJsonObject &o)
{
    QList<std::pair<QString, QString>> pairs;
    pairs.reserve(o.size());
    // Each key of a receivedAt or readAt object is paired with its value as text, in QJsonObject's
    // sorted key order.
    for (auto it = o.begin(); it != o.end(); ++it)
        pairs.append({it.key(), textOf(it.value())});
    return pairs;
}

// A catch-up converts up to a hundred thousand messages: a line for each is a debugging aid, not the normal log
// (the helper writes one line with the count); at info level each line cost the pool threads a turn at the
// logger's lock.
bool debugEnabled() { return tarnel::logging::sharedLogger().should_log(spdlog::level::debug); }

} // namespace

// The single-object form; the full and bare JIDs are worked out once, here, for every message.
QVXJsonToXmppOperation::QVXJsonToXmppOperation(const QJsonObject &jsonDictionary, const Jid &myJID,
                                               const QString &serverVersion)
    : m_myJID(myJID), m_myFullJid(myJID.full()), m_myBareJid(myJID.bare()), m_jsonDictionary(jsonDictionary),
      m_serverVersion(serverVersion)
{}

// The batch form: start() converts the whole array through convertPart.
QVXJsonToXmppOperation::QVXJsonToXmppOperation(const QJsonArray &messageJSONArray, const Jid &myJID,
                                               const QString &serverVersion)
    : m_myJID(myJID), m_myFullJid(myJID.full()), m_myBareJid(myJID.bare()), m_serverVersion(serverVersion),
      m_jsonArray(messageJSONArray), m_isBatch(true)
{}

void QVXJsonToXmppOperation::start()
{
    // A finished operation ignores a second start, and its completion does not run again.
    if (m_finished)
        return;
    if (m_isBatch) {
        convertPart(0, m_jsonArray.size());
    } else if (!m_jsonDictionary.isEmpty()) {
        m_resultMessage = processOneMessageJSON(m_jsonDictionary);
    }
    // Marked finished before the completion runs, so a completion that calls start again does
    // nothing.
    m_finished = true;
    if (m_completion)
        m_completion();
}

void QVXJsonToXmppOperation::convertPart(qsizetype first, qsizetype last)
{
    // The local domain is cached for the part, so moveToForeignDomains asks the domain manager
    // once instead of once per message. The reset after the loop makes a later single conversion
    // ask again.
    m_localDomainForBatch = QVXXmppDomainManager::sharedInstance().localServerDomain();
    m_resultArray.reserve(m_resultArray.size() + (last - first));
    for (qsizetype i = first; i < last; ++i) {
        const QJsonValue v = m_jsonArray.at(i);
        // Non-objects are logged by kind only and skipped, as are messages that fail to convert,
        // so the result can be shorter than the range.
        if (!v.isObject()) {
            kQVXJsonToXmppOperationLog.error("{}: Invalid message JSON: {} instead of an object",
                                             "processOneMessageJSON", kindOf(v));
            continue;
        }
        if (std::optional<MessageStanza> m = processOneMessageJSON(v.toObject()))
            m_resultArray.append(std::move(*m));
    }
    m_localDomainForBatch.reset();
}

namespace {

// One part of a history for convertInParts: its own operation over the shared (read-only) array.
class ConversionPart final : public QRunnable
{
public:
    // The operation is built over the whole history, and convertPart then limits it to the range
    // [first, last).
    ConversionPart(const QJsonArray &history, qsizetype first, qsizetype last, const Jid &myJID,
                   const QString &serverVersion, bool ignoreForeignJid, std::latch &done)
        : m_operation(history, myJID, serverVersion), m_first(first), m_last(last), m_done(done)
    {
        // convertInParts owns the parts through unique_ptrs, so the pool must not delete them
        // after run().
        setAutoDelete(false);
        m_operation.setIgnoreForeignJid(ignoreForeignJid);
    }
    void run() override
    {
        handover::acquire(this); // made on the thread that started it (Qt's queue orders it out of sight)
        m_operation.convertPart(m_first, m_last);
        // Counted down only after the part's stanzas are stored, so the waiter sees them once
        // wait() returns.
        m_done.count_down();
    }
    // The part's stanzas; only once it has run.
    QList<MessageStanza> takeResult() { return m_operation.takeResultMessageArray(); }

private:
    QVXJsonToXmppOperation m_operation;
    qsizetype m_first;
    qsizetype m_last;
    // A reference to the latch on convertInParts' stack, which outlives every part because that
    // function waits on it.
    std::latch &m_done;
};

} // namespace

QList<MessageStanza> QVXJsonToXmppOperation::convertInParts(const QList<QJsonArray> &histories, const Jid &myJID,
                                                            const QString &serverVersion, bool ignoreForeignJid)
{
    qsizetype total = 0;
    for (const QJsonArray &history : histories)
        total += history.size();
    QThreadPool *pool = QThreadPool::globalInstance();
    const qsizetype wanted = std::min<qsizetype>(std::max(1, pool->maxThreadCount()), kMaxParts);
    // If total / kMessagesPerPart is 3 and the pool allows 8 parts, 3 parts are made. A total
    // below kMessagesPerPart still makes one part.
    const qsizetype parts = std::clamp<qsizetype>(total / kMessagesPerPart, 1, wanted);
    // The ceiling of total / parts, and at least 1, so the loops below always advance even when
    // total is 0.
    const qsizetype perPart = std::max<qsizetype>(1, (total + parts - 1) / parts);

    std::vector<std::unique_ptr<ConversionPart>> pieces;
    qsizetype count = 0;
    for (const QJsonArray &history : histories)
        count += (history.size() + perPart - 1) / perPart;
    std::latch done(count);
    for (const QJsonArray &history : histories)
        for (qsizetype first = 0; first < history.size(); first += perPart)
            pieces.push_back(std::make_unique<ConversionPart>(history, first, std::min(history.size(), first + perPart),
                                                              myJID, serverVersion, ignoreForeignJid, done));
    // Every part but the first goes to the pool; this thread converts the first, then any part still waiting.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        // Pairs with the handover::acquire that run() makes first on the worker.
        handover::release(pieces[i].get());
        pool->start(pieces[i].get());
    }
    // With no messages there are no parts, the latch starts at 0, and wait() returns at once.
    if (!pieces.empty())
        pieces.front()->run();
    // tryTake takes back a part the pool has not started, and this thread runs it itself instead
    // of waiting idle. A part a worker already holds is left to that worker.
    for (std::size_t i = 1; i < pieces.size(); ++i)
        if (pool->tryTake(pieces[i].get()))
            pieces[i]->run();
    done.wait();

    QList<MessageStanza> stanzas;
    stanzas.reserve(total);
    // Joined in part order, so histories keep their given order and each history its message
    // order, whatever order the parts finished in.
    for (const auto &piece : pieces)
        stanzas.append(piece->takeResult());
    return stanzas;
}

std::optional<MessageStanza> QVXJsonToXmppOperation::processOneMessageJSON(const QJsonObject &json) const
{
    std::optional<MessageStanza> message = parseStanza(json);
    // A stanza that fails to parse was already logged by parseStanza and is dropped.
    if (!message)
        return std::nullopt;
    const QString elementId = message->elementID();
    // Only the type "groupchat" takes the group path; any other value is handled as one-to-one.
    const bool isGroup = message->type() == QLatin1String("groupchat");
    const std::optional<Addresses> addresses =
        isGroup ? groupAddresses(*message, json) : oneToOneAddresses(*message, json, elementId);
    if (!addresses)
        return std::nullopt;
    message->setTo(addresses->to);
    message->setFrom(addresses->from);
    addServerRecords(*message, json);
    if (debugEnabled()) {
        if (isGroup)
            kQVXJsonToXmppOperationLog.debug("Got unread group chat message: {}", elementId);
        else
            kQVXJsonToXmppOperationLog.debug("Got unread one to one chat message: {}", elementId);
    }
    // Only a conversion set to the Old source type tags the stanza with it.
    if (m_sourceType == unsigned(tarnel::chat::MessageSourceType::Old))
        message->addSourceWithType(tarnel::chat::MessageSourceType::Old);
    return message;
}

std::optional<MessageStanza> QVXJsonToXmppOperation::parseStanza(const QJsonObject &json)
{
    // textOf also accepts a number here, turning it into decimal text.
    const QString xml = textOf(json.value(QLatin1String("xml")));
    QString parseError;
    std::optional<MessageStanza> parsed = MessageStanza::parse(xml, &parseError);
    if (!parsed) {
        // The stanza carries the user's text: only its size goes to the log.
        kQVXJsonToXmppOperationLog.error("failed to initWithXMLString : {} characters with error: {}", xml.size(),
                                         parseError);
        return std::nullopt;
    }
    parsed->element().reserveChildren(5); // the server time, receipt data, read flag and maybe "outgoing"
    return parsed;
}

// A group message comes from the room with the sender's nickname (or, without a sender, the sender's JID and
// the element id's resource) and goes to this user.
std::optional<QVXJsonToXmppOperation::Addresses> QVXJsonToXmppOperation::groupAddresses(const MessageStanza &message,
                                                                                        const QJsonObject &json) const
{
    const QString resource = resourceOfElementId(message.elementID());
    const QString fromJid = textOf(json.value(QLatin1String("fromJid")));
    const QString room = message.to();
    const QString sender = message.from();
    Addresses a;
    a.from = sender.isEmpty() ? room + QLatin1Char('/') + fromJid + QLatin1Char('/') + resource
                              : room + QLatin1Char('/') + sender;
    a.to = m_myFullJid;
    // Rejects any from that lacks "@conference.", as happens when the stanza's to is not a room
    // JID.
    if (!a.from.contains(QLatin1String("@conference."))) {
        kQVXJsonToXmppOperationLog.error("ERROR in QVXJsonToXmppOperation: invalid from: {}", a.from);
        return std::nullopt;
    }
    return a;
}

// A one-to-one message keeps its two JIDs, moved to the linked site's domain on the foreign side; one this
// user sent is marked "outgoing" (with the partner) and addressed to this user.
std::optional<QVXJsonToXmppOperation::Addresses>
QVXJsonToXmppOperation::oneToOneAddresses(MessageStanza &message, const QJsonObject &json,
                                          const QString &elementId) const
{
    const QString resource = resourceOfElementId(elementId);
    const QString fromJid = textOf(json.value(QLatin1String("fromJid")));
    // For example, fromJid "ann@site" with element id "pad-ab12-99" gives "ann@site/pad".
    QString sender = resource.isEmpty() ? fromJid : fromJid + QLatin1Char('/') + resource;
    QString recipient = textOf(json.value(QLatin1String("toJid")));
    const QJsonValue foreign = json.value(QLatin1String("foreignJid"));
    // When ignoreForeignJid is set, or foreignJid is absent or null, both JIDs stay as sent.
    if (!m_ignoreForeignJid && !foreign.isUndefined() && !foreign.isNull()
        && !moveToForeignDomains(json, foreign, elementId, &sender, &recipient))
        return std::nullopt;
    const JidView senderParts(sender);
    // Compares only user and domain, so a message from any device of this account counts as one
    // this user sent.
    if (senderParts.user == m_myJID.user && senderParts.domain == m_myJID.domain) {
        tarnel::XmlElement outgoing(QStringLiteral("outgoing"), tarnel::imNamespace());
        // The partner's bare JID goes into "outgoing" before the recipient is overwritten with
        // this user's bare JID.
        outgoing.setText(JidView(recipient).bare());
        message.addChild(outgoing);
        recipient = m_myBareJid;
    }
    return Addresses{std::move(sender), std::move(recipient)};
}

// "foreignJid" names the side ("from" or "to") that lives on a linked site; that side's JID takes the site's
// XMPP domain, the other side the local one. False (logged) when the site cannot be named.
bool QVXJsonToXmppOperation::moveToForeignDomains(const QJsonObject &json, const QJsonValue &foreign,
                                                  const QString &elementId, QString *sender, QString *recipient) const
{
    static const char *const fn = "processOneMessageJSON";
    QVXXmppDomainManager &domains = QVXXmppDomainManager::sharedInstance();
    // Inside a batch part, the domain cached by convertPart is used.
    const QString local = m_localDomainForBatch ? *m_localDomainForBatch : domains.localServerDomain();
    QString fromDomain = local;
    QString toDomain = local;
    // A non-string foreignJid becomes an empty side and is rejected below.
    const QString side = foreign.isString() ? foreign.toString() : QString();
    // Needs a non-empty server name that maps to a domain other than kInvalidXmppDomain, and logs
    // and fails otherwise.
    auto siteDomain = [&](const char *key, const char *which, QString *domain) {
        const QJsonValue name = json.value(QLatin1String(key));
        if (!name.isString() || name.toString().isEmpty()) {
            kQVXJsonToXmppOperationLog.error("{}: Invalid message JSON: no {} for message {}", fn, key, elementId);
            return false;
        }
        *domain = domains.xmppDomainOfServerName(name.toString());
        if (*domain == QVXXmppDomainManager::kInvalidXmppDomain) {
            kQVXJsonToXmppOperationLog.error("{}: Invalid {} server name {} in message JSON of message {}", fn, which,
                                             name.toString(), elementId);
            return false;
        }
        return true;
    };
    if (side == QLatin1String("from")) {
        if (!siteDomain("fromServerName", "from", &fromDomain))
            return false;
    } else if (side == QLatin1String("to")) {
        if (!siteDomain("toServerName", "to", &toDomain))
            return false;
    } else if (!foreign.isString() || !side.isEmpty()) {
        kQVXJsonToXmppOperationLog.error("{}: Invalid foreignJid {} in message JSON of message {}", fn,
                                         compactJsonText(foreign), elementId);
        return false;
    }
    // Only a JID whose domain differs is rebuilt. For example, with side "to" and a toServerName
    // mapping to "other", "bob@site/x" becomes "bob@other/x".
    if (JidView(*sender).domain != fromDomain)
        *sender = withDomain(*sender, fromDomain);
    if (JidView(*recipient).domain != toDomain)
        *recipient = withDomain(*recipient, toDomain);
    return true;
}

// What the server knows about the message: when it got it, when the partners received and read it, and
// whether it was read on another device.
void QVXJsonToXmppOperation::addServerRecords(MessageStanza &message, const QJsonObject &json)
{
    // A missing time passes null text, since textOf gives null for it.
    message.addReceivedByServerTime(textOf(json.value(QLatin1String("time"))));

    const QJsonValue receivedAt = json.value(QLatin1String("receivedAt"));
    const QJsonValue readAt = json.value(QLatin1String("readAt"));
    // Both values must be objects or both strings. Mixed or missing types are logged and add no
    // receipt records, but the message is still kept, and empty objects add nothing.
    if (receivedAt.isObject() && readAt.isObject()) {
        const QJsonObject received = receivedAt.toObject();
        const QJsonObject read = readAt.toObject();
        if (!received.isEmpty())
            message.addReceivedByUserTimeList(timePairs(received));
        if (!read.isEmpty())
            message.addReadByRemoteTimeList(timePairs(read));
    } else if (receivedAt.isString() && readAt.isString()) {
        message.addReceivedByUserTimeString(receivedAt.toString());
        message.addReadByRemoteTimeString(readAt.toString());
    } else {
        kQVXJsonToXmppOperationLog.error(
            "[ERROR] | [QVXJsonToXmppOperation]: Unknown class for readAt ({}) and/or receivedAt ({}).",
            compactJsonText(readAt), compactJsonText(receivedAt));
    }

    // A missing isRead counts as read elsewhere (see readFlag).
    message.addIsReadElsewhere(readFlag(json.value(QLatin1String("isRead"))));
}

void QVXJsonToXmppOperation::convertOnQueue(tarnel::PooledSerialQueue &queue, const QJsonArray &history,
                                            const Jid &myJID, const QString &serverVersion, bool ignoreForeignJid,
                                            unsigned sourceType, std::function<void(QList<MessageStanza>)> onMainThread)
{
    // Shared so the main-thread callback can read the results after the queue task ends.
    auto op = std::make_shared<QVXJsonToXmppOperation>(history, myJID, serverVersion);
    op->setIgnoreForeignJid(ignoreForeignJid);
    op->setSourceType(sourceType);
    queue.async([op, onMainThread = std::move(onMainThread)]() mutable {
        op->start();
        // The result array is read on the main thread, with op kept alive by the capture.
        tarnel::runOnMainThread([op, onMainThread = std::move(onMainThread)] {
            if (onMainThread)
                onMainThread(op->resultMessageArray());
        });
    });
}

void convertOnQueue(tarnel::PooledSerialQueue &queue, const std::weak_ptr<QVXNetworkRequest> &request,
                    const QJsonObject &message, const tarnel::Jid &myJID, const QString &serverVersion,
                    bool ignoreForeignJid,
                    std::function<void(QVXNetworkRequest &, std::optional<tarnel::chat::MessageStanza>)> deliver)
{
    queue.async([request, message, myJID, serverVersion, ignoreForeignJid, deliver = std::move(deliver)] {
        // Checked before converting, so a released request costs no work, and checked again after,
        // since it may be released meanwhile.
        if (request.expired())
            return;
        QVXJsonToXmppOperation operation(message, myJID, serverVersion);
        operation.setIgnoreForeignJid(ignoreForeignJid);
        operation.start();
        std::shared_ptr<QVXNetworkRequest> self = request.lock();
        if (!self)
            return;
        // deliver runs on the queue's worker thread, not on the main thread.
        deliver(*self, operation.resultMessage());
        // The strong reference moves to the main thread, so if it is the last one, the request is
        // destroyed there and not on the worker.
        tarnel::runOnMainThread([self = std::move(self)] {});
    });
}

void ConvertedStanzas::start(int expected, Completion completion)
{
    {
        std::lock_guard lock(m_lock);
        m_stanzas.clear();
        m_failed = 0;
        m_expected = expected;
        // With nothing expected, the completion is not stored.
        m_completion = expected > 0 ? std::move(completion) : nullptr;
    }
    // The completion was moved only when expected > 0, so here it is still intact and is called
    // outside the lock.
    if (expected <= 0 && completion)
        completion(std::nullopt);
}

void ConvertedStanzas::account(std::optional<MessageStanza> stanza)
{
    Completion run;
    Stanzas result;
    {
        std::lock_guard lock(m_lock);
        if (stanza) {
            m_stanzas.append(std::move(*stanza));
        } else {
            ++m_failed;
            m_log.info("a {} did not convert ({} so far)", m_what, m_failed);
        }
        // Fires when delivered plus failed reaches expected, for example 3 expected with 2 stanzas
        // and 1 failure. Clearing m_completion keeps an extra account() from firing it twice.
        if (m_stanzas.size() + m_failed == m_expected && m_completion) {
            run = std::exchange(m_completion, nullptr);
            // A copy taken under the lock, so stanzas() still returns the full list afterwards.
            result = m_stanzas;
        }
    }
    // Called outside the lock, so the completion may call stanzas() or start() without
    // deadlocking.
    if (run)
        run(std::move(result));
}

ConvertedStanzas::Stanzas ConvertedStanzas::stanzas() const
{
    std::lock_guard lock(m_lock);
    return m_stanzas;
}

} // namespace tarnel::chat
