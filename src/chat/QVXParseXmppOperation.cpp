#include "chat/QVXParseXmppOperation.h"

#include "account/QVXUUID.h"
#include "chat/ChatStanzas.h"
#include "chat/JidHelpers.h"
#include "chat/ParseXmppBatch.h"
#include "chat/QVXXmppDomainManager.h"
#include "chat/StanzaText.h"
#include "chatstore/Context.h"
#include "chatstore/EntityQueries.h"
#include "chatstore/FetchRequest.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVExternalNumber.h"
#include "chatstore/QVXDownloadAttachmentRequest.h"
#include "chatstore/QVXFetchThumbnailRequest.h"
#include "chatstore/QVXPersistenceController.h"
#include "chatstore/QueryValues.h"
#include "foundation/HandOver.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimeZone>
#include <QTimer>

#include <algorithm>

namespace tarnel::chat {

using namespace tarnel::chatstore;
using chatstore::queries::isTrue;
using chatstore::queries::isZero;
using chatstore::queries::refersTo;

namespace {

const Logger kQVXParseXmppOperationLog("QVXParseXmppOperation");

// Messages of a conversation up to a time that a marker may still change: not read yet (view marker) or not
// known to be read by the other side yet (read marker; a message without that value counts as unread).
FetchRequest markerCandidates(ObjectId conversation, const QDateTime &upTo, bool viewMarker)
{
    FetchRequest r(Entity::Message);
    const qint64 ms = upTo.toMSecsSinceEpoch();
    if (viewMarker) {
        // The literal 0 lets the partial index of unread messages serve.
        r.where(QStringLiteral("t.\"inConversation\" = ? AND t.\"time\" <= ? AND t.\"isRead\" = 0"),
                {conversation.row, ms}, [conversation, ms](const ManagedObject &o) {
                    const Value time = o.value(MessageCol::time);
                    return refersTo(o.value(MessageCol::inConversation), conversation)
                        && std::holds_alternative<qint64>(time) && std::get<qint64>(time) <= ms
                        && isZero(o.value(MessageCol::isRead));
                });
    } else {
        r.where(QStringLiteral("t.\"inConversation\" = ? AND t.\"time\" <= ? AND ifnull(t.\"isReadByRemote\", 0) = 0"),
                {conversation.row, ms}, [conversation, ms](const ManagedObject &o) {
                    const Value time = o.value(MessageCol::time);
                    return refersTo(o.value(MessageCol::inConversation), conversation)
                        && std::holds_alternative<qint64>(time) && std::get<qint64>(time) <= ms
                        && !isTrue(o.value(MessageCol::isReadByRemote));
                });
    }
    return r;
}

QDateTime fromSeconds(double seconds)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000.0), QTimeZone::utc());
}

QString nowText() { return receiptTimeText(nowSeconds()); }

QVariantMap withEntry(QVariantMap map, const QString &key, const QString &value)
{
    map.insert(key, value);
    return map;
}

} // namespace

// ---- shared state ------------------------------------------------------------------------------------------

void ParseXmppShared::tellDelegate(const std::vector<std::function<void(StanzaParserDelegate &)>> &calls)
{
    if (calls.empty())
        return;
    StanzaParserDelegate *d = nullptr;
    {
        std::lock_guard lock(mutex);
        d = delegate;
    }
    // The delegate is cleared on the main thread, so it cannot go away during the calls.
    if (d)
        for (const auto &fn : calls)
            fn(*d);
}

QString ParseXmppShared::thumbnailToken()
{
    // Held during the question: the parser's end (which clears the delegate) waits for the answer.
    std::lock_guard lock(mutex);
    return delegate ? delegate->networkTokenForFetchingThumbnail() : QString();
}

QString ParseXmppShared::downloadToken(int attachmentType)
{
    std::lock_guard lock(mutex);
    return delegate ? delegate->networkTokenForDownloadingAttachmentOfType(attachmentType) : QString();
}

std::shared_ptr<const QHash<QString, double>> ParseXmppShared::blockingSnapshot() const
{
    std::lock_guard lock(mutex);
    return blocking;
}

// ---- the operation -----------------------------------------------------------------------------------------

QVXParseXmppOperation::QVXParseXmppOperation(ObjectId localContact,
                                             std::shared_ptr<QVXPersistenceController> persistenceController)
    : m_shared(std::make_shared<ParseXmppShared>())
{
    m_shared->localContactId = localContact;
    m_shared->controller = std::move(persistenceController);
    m_shared->blocking = std::make_shared<const QHash<QString, double>>();
    Context *main = m_shared->controller ? m_shared->controller->mainContext() : nullptr;
    if (main && localContact) {
        main->performAndWait([&] {
            if (const QVContactPtr local = main->existing<QVContact>(localContact)) {
                m_shared->lcJid = jidWithContact(*local, QVXUUID::UUID());
                m_shared->ownBare = m_shared->lcJid.bare();
            }
        });
    }
    if (m_shared->ownBare.isEmpty())
        kQVXParseXmppOperationLog.error("no local contact: stanzas cannot be told apart by sender");
}

QVXParseXmppOperation::~QVXParseXmppOperation()
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->delegate = nullptr;
    m_shared->networkDelegate = nullptr;
}

std::unique_ptr<StanzaParser> QVXParseXmppOperation::make(ObjectId localContact,
                                                          const std::shared_ptr<QVXPersistenceController> &controller,
                                                          StanzaParserDelegate *delegate)
{
    auto parser = std::make_unique<QVXParseXmppOperation>(localContact, controller);
    parser->setDelegate(delegate);
    parser->setNetworkDelegate(dynamic_cast<QVXNetworkRequestDelegate *>(delegate));
    return parser;
}

void QVXParseXmppOperation::setDelegate(StanzaParserDelegate *delegate)
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->delegate = delegate;
}

StanzaParserDelegate *QVXParseXmppOperation::delegate() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->delegate;
}

void QVXParseXmppOperation::setNetworkDelegate(QVXNetworkRequestDelegate *delegate)
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->networkDelegate = delegate;
}

QVXNetworkRequestDelegate *QVXParseXmppOperation::networkDelegate() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->networkDelegate;
}

void QVXParseXmppOperation::setBlockingInfo(const QVariantMap &blockingInfo)
{
    auto blocking = std::make_shared<QHash<QString, double>>();
    for (auto it = blockingInfo.begin(); it != blockingInfo.end(); ++it) {
        const QVariant &v = it.value();
        if (v.typeId() == QMetaType::QDateTime)
            blocking->insert(it.key(), double(v.toDateTime().toMSecsSinceEpoch()) / 1000.0);
        else if (v.canConvert<double>())
            blocking->insert(it.key(), v.toDouble());
    }
    std::lock_guard lock(m_shared->mutex);
    m_shared->blocking = std::move(blocking);
}

QVariantMap QVXParseXmppOperation::blockingInfo() const
{
    QVariantMap out;
    const std::shared_ptr<const QHash<QString, double>> blocking = m_shared->blockingSnapshot();
    for (auto it = blocking->begin(); it != blocking->end(); ++it)
        out.insert(it.key(), fromSeconds(it.value()));
    return out;
}

ObjectId QVXParseXmppOperation::lcObjectID() const { return m_shared->localContactId; }

Jid QVXParseXmppOperation::lcXMPPJID() const { return m_shared->lcJid; }

void QVXParseXmppOperation::parseMessages(const QList<MessageStanza> &stanzas, int batchSize, Context *context,
                                          std::function<void()> completion)
{
    parse(stanzas, batchSize, context, std::nullopt, std::move(completion));
}

bool QVXParseXmppOperation::parseFilteredMessages(const QList<MessageStanza> &stanzas, int batchSize,
                                                  Context *context, const KnownIdFilter &filter,
                                                  std::function<void()> completion)
{
    parse(stanzas, batchSize, context, filter, std::move(completion));
    return true;
}

void QVXParseXmppOperation::parse(const QList<MessageStanza> &stanzas, int batchSize, Context *context,
                                  std::optional<KnownIdFilter> filter, std::function<void()> completion)
{
    kQVXParseXmppOperationLog.info("{} started", "parseMessage:inBatchSize:workingContext:completion:");
    kQVXParseXmppOperationLog.info("Parsing {} messages", stanzas.size());
    QElapsedTimer clock;
    clock.start();
    if (!context) {
        kQVXParseXmppOperationLog.error("no working context: {} messages not parsed", stanzas.size());
        if (completion)
            runOnMainThread(std::move(completion));
        return;
    }
    const int size = std::max(1, batchSize);
    bool groupStates = false;
    {
        std::lock_guard lock(m_shared->mutex);
        groupStates = m_shared->delegate && m_shared->delegate->hasGroupMessageStateChange();
    }
    auto job = std::make_shared<ParseXmppJob>();
    job->shared = m_shared;
    job->stanzas = stanzas;
    job->batchSize = size;
    job->context = context;
    job->groupStates = groupStates;
    job->sender = QVariant::fromValue(this);
    job->clock = clock;
    job->completion = std::move(completion);
    if (filter) {
        job->filter = std::make_unique<ParseXmppJob::Filter>();
        job->filter->known = std::move(*filter);
    }
    context->perform([job]() mutable { ParseXmppJob::run(std::move(job), 0); });
}

void ParseXmppJob::run(std::shared_ptr<ParseXmppJob> job, qsizetype first)
{
    if (!job->parseFrom(first))
        return; // the main thread's save holds the job and starts it again
    // Let go of on a pool thread: a catch-up's stanzas run to a hundred thousand, too many to free on the main
    // thread, and freeing them here held the completion back by tens of milliseconds.
    runOnThreadPool([stanzas = std::exchange(job->stanzas, {}), lookups = std::exchange(job->lookups, {}),
                     filter = std::shared_ptr<ParseXmppJob::Filter>(std::move(job->filter))] {});
    if (job->savedByMain()) {
        std::lock_guard lock(job->mainSaves->mutex);
        if (job->mainSavesPending()) {
            // Batches still to be saved and announced: the announcement that ends them runs the completion.
            job->mainSaves->finished = true;
            return;
        }
    }
    complete(std::move(job));
}

void ParseXmppJob::complete(std::shared_ptr<ParseXmppJob> job)
{
    runOnMainThread([job = std::move(job)]() mutable {
        if (job->completion) {
            job->completion();
            kQVXParseXmppOperationLog.info("completion finished in parseMessage:inBatchSize:completion:. Cost {}",
                                           job->clock.nsecsElapsed() / 1e9);
        }
        job.reset();
    });
}

bool ParseXmppJob::savedByMain() const
{
    Context *parent = context->parent();
    return parent && shared->controller && parent == shared->controller->mainContext();
}

bool ParseXmppJob::parseFrom(qsizetype first)
{
    // A context not held by a shared pointer cannot be started again later: it runs through, handing over
    // each batch as it comes.
    const bool canStop = savedByMain() && !context->weak_from_this().expired();
    if (filter && filter->dropped.empty() && !stanzas.isEmpty())
        prepareFilter();
    // Started again by the main thread, which waits for what the child holds: handed over before the next
    // batch is parsed.
    if (!ready.empty() && !offerReady(first, false))
        return false;
    while (first < stanzas.size()) {
        QElapsedTimer batchClock;
        batchClock.start();
        ParsedBatch batch;
        {
            ParseXmppBatch parser(*shared, lookups, context, context->existing<QVContact>(shared->localContactId),
                                  groupStates);
            if (!std::exchange(knownReadBack, true))
                parser.prefetchKnown();
            batch.stanzas = nextBatch(first, parser);
            for (const MessageStanza &stanza : batch.stanzas)
                parser.parse(stanza);
            parser.keepFoundObjects(foundObjects);
            batch.told = parser.takeTold();
            batch.live = parser.takeLive();
            if (batch.stanzas.isEmpty()) // the filter left out every stanza from here on
                break;
        }
        // A catch-up runs hundreds of batches: one line each at debug level, the whole call's cost at info.
        kQVXParseXmppOperationLog.debug(
            "{} ended. Cost {}", "parseOneBatch:localContactInContext:taskContext:", batchClock.nsecsElapsed() / 1e9);
        if (!canStop) {
            std::vector<ParsedBatch> one;
            one.push_back(std::move(batch));
            handOver(std::move(one));
            continue;
        }
        ready.push_back(std::move(batch));
        if (!offerReady(first, false))
            return false;
    }
    return ready.empty() || offerReady(first, true);
}

bool ParseXmppJob::offerReady(qsizetype first, bool atEnd)
{
    {
        std::lock_guard lock(mainSaves->mutex);
        const bool full = atEnd || ready.size() >= std::size_t(mainSaves->allowed);
        if (!mainSaves->pushWanted && !(mainSaves->fullWanted && full)) {
            if (!full)
                return true;
            mainSaves->resumeAt = first;
            return false;
        }
        mainSaves->pushWanted = false;
        mainSaves->fullWanted = false;
        // From here until the push is taken in, the batches written are not announced (announceInMain).
        mainSaves->pushing = true;
    }
    handOver(std::exchange(ready, {}));
    return true;
}

void ParseXmppJob::prepareFilter()
{
    filter->dropped.assign(std::size_t(stanzas.size()), false);
    filter->first.assign(std::size_t(stanzas.size()), false);
    filter->last.reserve(stanzas.size());
    for (qsizetype i = 0; i < stanzas.size(); ++i) {
        const QString id = stanzas.at(i).elementID();
        if (id.isEmpty())
            continue;
        const qsizetype before = filter->last.size();
        filter->last.emplace(id, i);
        filter->first[std::size_t(i)] = filter->last.size() != before;
    }
    for (auto it = filter->last.cbegin(); it != filter->last.cend(); ++it)
        if (filter->known.deletedIds.contains(it.key()))
            filter->dropped[std::size_t(it.value())] = true;
}

QList<MessageStanza> ParseXmppJob::nextBatch(qsizetype &first, ParseXmppBatch &parser)
{
    if (!filter) {
        const QList<MessageStanza> batch = stanzas.mid(first, batchSize);
        first += batchSize;
        parser.prefetchMessages(batch);
        return batch;
    }
    QList<MessageStanza> batch;
    batch.reserve(batchSize);
    while (batch.size() < batchSize && first < stanzas.size()) {
        // As many stanzas as the batch lacks, of those not left out so far; looking their ids up may leave
        // out some of them (or later ones), and then more are taken.
        std::vector<qsizetype> candidates;
        QList<MessageStanza> looked;
        for (; first < stanzas.size() && qsizetype(candidates.size()) < batchSize - batch.size(); ++first)
            if (!filter->dropped[std::size_t(first)]) {
                candidates.push_back(first);
                looked.append(stanzas.at(first));
            }
        const bool found = parser.prefetchMessages(looked);
        if (!found)
            // Nothing fetched may be lost on a failed look-up: these go to the parser, which finds known ids
            // itself.
            kQVXParseXmppOperationLog.error("{} fetch failed; parsing {} fetched messages unfiltered",
                                            "arrayByRemovingExistingElementFromArray:", looked.size());
        for (const qsizetype at : candidates) {
            // Decided at its first stanza, which is always a candidate before the others: only the last
            // stanza of an id is ever left out, so a first one left out is the only one.
            if (!filter->first[std::size_t(at)])
                continue;
            const QString id = stanzas.at(at).elementID();
            if (found && parser.foundStored(id)) {
                kQVXParseXmppOperationLog.debug("{} : {} exits", "arrayByRemovingExistingElementFromArray:", id);
                filter->dropped[std::size_t(filter->last.value(id))] = true;
            }
        }
        for (const qsizetype at : candidates)
            if (!filter->dropped[std::size_t(at)])
                batch.append(stanzas.at(at));
    }
    return batch;
}

void ParseXmppJob::handOver(std::vector<ParsedBatch> batches)
{
    const bool byMain = savedByMain();
    if (byMain) {
        std::lock_guard lock(mainSaves->mutex);
        mainSaves->pushing = true;
    }
    if (context->hasChanges()) {
        QString error;
        if (!context->save(&error)) {
            // Not stored, so not announced: the changes stay in the context, and the next save that succeeds
            // (the next batch's) stores them and announces these batches with its own.
            kQVXParseXmppOperationLog.error("context save error: {}; {} batches wait for the next save", error,
                                            batches.size());
            for (ParsedBatch &batch : batches)
                unannounced.push_back(std::move(batch));
            if (byMain)
                pushEnded();
            return;
        }
    }
    if (!unannounced.empty()) {
        batches.insert(batches.begin(), std::make_move_iterator(unannounced.begin()),
                       std::make_move_iterator(unannounced.end()));
        unannounced.clear();
    }
    foundObjects.clear();
    knownReadBack = false;
    if (context->parent())
        context->reset();
    if (byMain) {
        // What the child pushed reaches the file with the main context's next save, made on the main thread
        // while the next batches are parsed here.
        bool queue = false;
        {
            std::lock_guard lock(mainSaves->mutex);
            for (ParsedBatch &batch : batches)
                mainSaves->unsaved.emplace_back(++mainSaves->pushed, std::move(batch));
            mainSaves->pushing = false;
            queue = !std::exchange(mainSaves->saveQueued, true);
        }
        // The main thread takes the pushed rows in first (the push queued that), then saves them in a pass of
        // the event loop of its own: input and paints waiting meanwhile come between the two.
        if (queue)
            runOnMainThread([job = shared_from_this(), self = context->weak_from_this()] {
                runOnMainThread([job, self] { job->saveInMain(self); });
            });
        return;
    }
    runOnMainThread([shared = shared, sender = sender, batches = std::move(batches)] {
        for (const ParsedBatch &batch : batches) {
            shared->tellDelegate(batch.told);
            NotificationCenter::defaultCenter().post(
                QVXParseXmppOperation::kMessageBatchParsedNotification, sender,
                {{QVXParseXmppOperation::kParsedMessageBatchKey, QVariant::fromValue(batch.stanzas)},
                 {QVXParseXmppOperation::kParsedLiveMessagesKey, batch.live}});
        }
    });
}

bool ParseXmppJob::mainSavesPending() const
{
    return !mainSaves->unsaved.empty() || mainSaves->pushing || mainSaves->saveQueued || mainSaves->writing > 0
        || !mainSaves->announcing.empty();
}

void ParseXmppJob::pushEnded()
{
    bool flush = false;
    {
        std::lock_guard lock(mainSaves->mutex);
        mainSaves->pushing = false;
        flush = !mainSaves->saveQueued && !mainSaves->announcing.empty()
            && !std::exchange(mainSaves->announceQueued, true);
    }
    // Nothing was pushed after all: what was written meanwhile is announced now.
    if (flush)
        runOnMainThread([job = shared_from_this(), self = context->weak_from_this()] { job->announceInMain(self); });
}

void ParseXmppJob::saveInMain(const std::weak_ptr<Context> &self)
{
    // Every batch numbered by now is in the main context, and goes to the file with this save; what the child
    // pushes meanwhile goes with the next.
    quint64 upTo = 0;
    quint64 save = 0;
    {
        std::lock_guard lock(mainSaves->mutex);
        // Saved already by the save tried again after a failed write, which came first.
        if (!std::exchange(mainSaves->saveQueued, false))
            return;
        upTo = mainSaves->pushed;
        save = ++mainSaves->saves;
        ++mainSaves->writing;
    }
    Context *main = shared->controller->mainContext();
    if (!main) {
        savedInMain(self, upTo, save, 0);
        return;
    }
    QElapsedTimer clock;
    clock.start();
    // The rows are written on the store's writer thread: the main thread takes in what the child pushed and
    // copies it out, and the child parses on meanwhile. The batches are announced once the file has them.
    QString error;
    const Context::BehindSave handed = main->saveBehind(
        [job = shared_from_this(), self, upTo, save](bool written, double announceMs) {
            if (written) {
                job->savedInMain(self, upTo, save, announceMs);
                return;
            }
            job->writeFailed(self, upTo, save);
        },
        &error);
    if (handed == Context::BehindSave::Failed)
        kQVXParseXmppOperationLog.error("Error saving context: {}", error);
    bool flush = false;
    {
        std::lock_guard lock(mainSaves->mutex);
        mainSaves->handOverMs = double(clock.nsecsElapsed()) / 1e6;
        flush = !mainSaves->pushing && !mainSaves->announcing.empty()
            && !std::exchange(mainSaves->announceQueued, true);
    }
    // What was written while this push waited for its hand-over is announced in the next pass.
    if (flush)
        runOnMainThread([job = shared_from_this(), self] { job->announceInMain(self); });
    // The next batches are pushed and taken in while the writer writes these.
    askForMore(self);
}

void ParseXmppJob::writeFailed(const std::weak_ptr<Context> &self, quint64 upTo, quint64 save)
{
    // Nothing of these batches is announced, receipted or told to the delegate until the file has them: they
    // stay in the main context as unsaved changes, and the save is tried again, at longer intervals, while the
    // child waits with what it holds (it is not asked for more meanwhile). Any other save of the main context
    // writes them too; this one then finds nothing left and announces them. The saves handed to the writer
    // before this failure was heard of did not have the failed rows: what they wrote is announced by the save
    // after it.
    int delay = 0;
    {
        std::lock_guard lock(mainSaves->mutex);
        --mainSaves->writing;
        mainSaves->staleUpTo = mainSaves->saves;
        mainSaves->retrying = true;
        mainSaves->pushWanted = false;
        mainSaves->fullWanted = false;
        if (!std::exchange(mainSaves->retryQueued, true))
            delay = mainSaves->retryMs =
                mainSaves->retryMs == 0 ? kFirstRetryMs : std::min(2 * mainSaves->retryMs, kLastRetryMs);
    }
    if (delay == 0) {
        kQVXParseXmppOperationLog.error("the batches up to {} were not written (save {}); the save tried again "
                                        "already waits", upTo, save);
        return;
    }
    kQVXParseXmppOperationLog.error("the batches up to {} were not written; saving them again in {} ms", upTo, delay);
    QTimer::singleShot(delay, QCoreApplication::instance(), [job = shared_from_this(), self] {
        if (!self.lock())
            return;
        {
            std::lock_guard lock(job->mainSaves->mutex);
            job->mainSaves->retryQueued = false;
            if (!job->mainSaves->retrying)
                return; // a save since wrote them
            job->mainSaves->saveQueued = true;
        }
        job->saveInMain(self);
    });
}

void ParseXmppJob::savedInMain(const std::weak_ptr<Context> &self, quint64 upTo, quint64 save, double announceMs)
{
    std::vector<ParsedBatch> saved;
    bool queue = false;
    {
        std::lock_guard lock(mainSaves->mutex);
        if (save <= mainSaves->staleUpTo) {
            // Handed to the writer before an earlier write failed and was heard of: the batches up to here are
            // not all in the file. The save after the failure announces them.
            --mainSaves->writing;
            return;
        }
        mainSaves->retryMs = 0;
        mainSaves->retrying = false;
        auto &unsaved = mainSaves->unsaved;
        auto end = unsaved.begin();
        while (end != unsaved.end() && end->first <= upTo)
            saved.push_back(std::move((end++)->second));
        unsaved.erase(unsaved.begin(), end);
        // As many batches as the main thread's share of this save (taking the batches in and copying them out,
        // then taking the write back and announcing it) fits in the budget: a slower machine, or one under
        // load, hands over fewer at a time, and each of those passes stays short.
        const double mainMs = mainSaves->handOverMs + announceMs;
        if (!saved.empty())
            mainSaves->allowed =
                int(std::clamp(kSaveBudgetMs * double(saved.size()) / std::max(mainMs, 0.01), 1.0, double(kMaxReady)));
        // In order, behind whatever waits to be announced already.
        mainSaves->announcing.emplace_back(std::move(saved), 1);
        queue = !std::exchange(mainSaves->announceQueued, true);
    }
    // Announced in the next pass of the event loop: a listener may save the main context too (the chat manager
    // does), which is not to come on top of this pass.
    if (queue)
        runOnMainThread([job = shared_from_this(), self] { job->announceInMain(self); });
}

void ParseXmppJob::announceInMain(const std::weak_ptr<Context> &self)
{
    std::vector<ParsedBatch> batches;
    int writes = 0;
    {
        std::lock_guard lock(mainSaves->mutex);
        mainSaves->announceQueued = false;
        if (mainSaves->announcing.empty())
            return;
        if (mainSaves->pushing || mainSaves->saveQueued) {
            // Pushed and not handed to the writer yet: a listener's save (the chat manager saves on each
            // announcement) would write it here, on this thread. Announced once it is handed over.
            return;
        }
        // One save's batches per pass of the event loop.
        batches = std::move(mainSaves->announcing.front().first);
        writes = mainSaves->announcing.front().second;
        mainSaves->announcing.pop_front();
        // The child does not push while the listeners run (whatever it pushed would be theirs to save); it is
        // asked again after them.
        mainSaves->pushWanted = false;
        mainSaves->fullWanted = false;
    }
    // The listeners' time is the pass's: a burst's announcements (each message stored, receipted, notified and
    // listed) outlast the save itself. Once a pass has taken its budget, the batches left of this save go in a
    // pass of their own, after whatever waits meanwhile (input, paints, an accessibility client's questions),
    // which would otherwise wait for the whole save.
    QElapsedTimer clock;
    clock.start();
    std::size_t told = 0;
    while (told < batches.size()) {
        const ParsedBatch &batch = batches[told++];
        shared->tellDelegate(batch.told);
        NotificationCenter::defaultCenter().post(
            QVXParseXmppOperation::kMessageBatchParsedNotification, sender,
            {{QVXParseXmppOperation::kParsedMessageBatchKey, QVariant::fromValue(batch.stanzas)},
             {QVXParseXmppOperation::kParsedLiveMessagesKey, batch.live}});
        if (told < batches.size() && double(clock.nsecsElapsed()) / 1e6 >= kAnnounceBudgetMs)
            break;
    }
    if (told < batches.size()) {
        bool queue = false;
        {
            std::lock_guard lock(mainSaves->mutex);
            std::vector<ParsedBatch> rest(std::make_move_iterator(batches.begin() + qsizetype(told)),
                                          std::make_move_iterator(batches.end()));
            // First in line, with the saves they count for: the child is asked for more once they are told.
            mainSaves->announcing.emplace_front(std::move(rest), writes);
            queue = !std::exchange(mainSaves->announceQueued, true);
        }
        if (queue)
            runOnMainThread([job = shared_from_this(), self] { job->announceInMain(self); });
        return;
    }
    bool finished = false;
    bool more = false;
    {
        std::lock_guard lock(mainSaves->mutex);
        mainSaves->writing -= writes;
        finished = mainSaves->finished && !mainSavesPending();
        if (finished)
            mainSaves->finished = false;
        more = !mainSaves->announcing.empty() && !std::exchange(mainSaves->announceQueued, true);
    }
    if (finished) {
        complete(shared_from_this());
        return;
    }
    // The next save's batches in a pass of their own, after whatever these announcements queued.
    if (more)
        runOnMainThread([job = shared_from_this(), self] { job->announceInMain(self); });
    askForMore(self);
}

void ParseXmppJob::askForMore(const std::weak_ptr<Context> &self)
{
    qsizetype resumeAt = -1;
    {
        std::lock_guard lock(mainSaves->mutex);
        if (mainSaves->pushWanted || mainSaves->fullWanted || mainSaves->saveQueued || mainSaves->retrying
            || mainSaves->writing >= kWritesAhead)
            return;
        mainSaves->fullWanted = true;
        std::swap(resumeAt, mainSaves->resumeAt);
    }
    // A child stopped with its batches in hand goes on through its queue and hands them over first. A context
    // gone meanwhile (the account signed out) takes the rest of its work with it.
    if (resumeAt >= 0)
        if (const std::shared_ptr<Context> context = self.lock())
            context->perform([job = shared_from_this(), self, resumeAt]() mutable {
                if (self.lock())
                    ParseXmppJob::run(std::move(job), resumeAt);
            });
}

// ---- one batch ---------------------------------------------------------------------------------------------

ParseXmppBatch::ParseXmppBatch(ParseXmppShared &shared, ParseXmppLookups &lookups, Context *context,
                               QVContactPtr localContact, bool groupMessageStates)
    : m_shared(shared), m_lookups(lookups), m_context(context), m_local(std::move(localContact)),
      m_groupMessageStates(groupMessageStates)
{}

bool ParseXmppBatch::isOld(const MessageStanza &message) { return message.source() == MessageSourceType::Old; }

QString ParseXmppBatch::serverTime(const MessageStanza &message) { return message.receivedByServerTimeString(); }

std::optional<Jid> ParseXmppBatch::senderOf(const MessageStanza &message)
{
    if (message.isGroupChatMessage())
        return Jid::fromString(message.fromJid().resource);
    const Jid from = message.fromJid();
    if (!from.isValid())
        return std::nullopt;
    return from;
}

bool ParseXmppBatch::isFromThisDevice(const MessageStanza &message) const
{
    const std::optional<Jid> sender = senderOf(message);
    return sender && !m_shared.lcJid.domain.isEmpty() && *sender == m_shared.lcJid;
}

bool ParseXmppBatch::isFromOwnAccount(const MessageStanza &message) const
{
    const std::optional<Jid> sender = senderOf(message);
    return sender && !m_shared.ownBare.isEmpty() && sender->bare() == m_shared.ownBare;
}

bool ParseXmppBatch::isLocal(const QVContact *contact) const
{
    return contact && m_local && contact->objectID() == m_local->objectID();
}

QString ParseXmppBatch::serverOf(const QString &domain)
{
    if (domain.isNull()) // a key the same as "" to the cache, with an answer of its own
        return QVXXmppDomainManager::sharedInstance().serverNameOfXmppDomain(domain);
    auto it = m_serverNames.constFind(domain);
    if (it == m_serverNames.constEnd())
        it = m_serverNames.insert(domain, QVXXmppDomainManager::sharedInstance().serverNameOfXmppDomain(domain));
    return *it;
}

std::pair<QString, QString> ParseXmppBatch::splitAddress(const QString &text)
{
    const qsizetype at = text.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return {text, QStringLiteral("localhost")};
    return {text.left(at), text.mid(at + 1)};
}

QVContactPtr ParseXmppBatch::contact(const QString &userId, const QString &serverName, bool create)
{
    if (userId.isEmpty())
        return nullptr;
    const ContactKey key{userId, serverName, serverName.isNull()};
    if (QVContactPtr known = m_contacts.value(key))
        return known;
    QVContactPtr found;
    if (const ObjectId id = m_lookups.contacts.value(key)) {
        found = m_context->existing<QVContact>(id);
        if (found && found->deletedByUser().boolValue())
            found.reset();
    }
    if (!found)
        found = QVContact::contactWithUserId(userId, serverName, m_context, create);
    if (found) {
        m_contacts.insert(key, found);
        m_lookups.contacts.insert(key, found->objectID());
    }
    return found;
}

QVConversationPtr ParseXmppBatch::conversation(const QVContact *local, const QVContact *remote, bool includeDeleted)
{
    if (!local || !remote)
        return nullptr;
    const ConversationKey key{local->objectID().row, remote->objectID().row, includeDeleted};
    if (QVConversationPtr known = m_conversations.value(key))
        return known;
    QVConversationPtr found;
    if (const ObjectId id = m_lookups.conversations.value(key)) {
        found = m_context->existing<QVConversation>(id);
        if (found && !includeDeleted && found->deletedByUser().boolValue())
            found.reset();
    }
    if (!found)
        found = includeDeleted ? QVConversation::conversationWithLocalContact(local, remote, m_context)
                               : QVConversation::conversationWith(local, remote, m_context, true);
    if (found) {
        m_conversations.insert(key, found);
        m_lookups.conversations.insert(key, found->objectID());
    }
    return found;
}

QVGroupConversationPtr ParseXmppBatch::groupOfRoom(const QString &roomJid, bool create)
{
    if (roomJid.isEmpty() || !m_local)
        return nullptr;
    if (QVGroupConversationPtr known = m_groups.value(roomJid))
        return known;
    QVGroupConversationPtr found =
        QVGroupConversation::groupConversationWithRoomJIDString(roomJid, m_local.get(), m_context, create);
    if (found)
        m_groups.insert(roomJid, found);
    return found;
}

bool ParseXmppBatch::prefetchMessages(const QList<MessageStanza> &stanzas)
{
    if (!m_local)
        return true;
    QStringList ids;
    for (const MessageStanza &stanza : stanzas) {
        const QString id = stanza.elementID();
        if (!id.isEmpty() && !m_prefetched.contains(id)) {
            m_prefetched.insert(id);
            ids.append(id);
        }
    }
    if (ids.isEmpty())
        return true;
    FetchRequest request(Entity::Message);
    const QSet<QString> wanted = m_prefetched;
    request.where(QStringLiteral("t.\"uid\" IN (SELECT value FROM json_each(?))"),
                  {queries::jsonList(ids)}, [wanted](const ManagedObject &o) {
                      const auto *uid = std::get_if<QString>(&o.value(MessageCol::uid));
                      return uid && wanted.contains(*uid);
                  });
    request.rowTest = [wanted](qint64, const Row &values) {
        const auto *uid = std::get_if<QString>(&values[std::size_t(MessageCol::uid)]);
        return uid && wanted.contains(*uid);
    };
    // The main context holds a catch-up's batches unsaved until they are written, a thousand rows and more:
    // found by their uids, not judged one by one at every batch.
    request.keyColumn = int(MessageCol::uid);
    request.keyTexts = wanted;
    QString error;
    const auto found = m_context->fetchAs<QVMessage>(request, &error);
    if (!error.isEmpty()) {
        // Every look-up then asks the store on its own.
        kQVXParseXmppOperationLog.error("message look-up failed: {}", error);
        m_prefetched.clear();
        return false;
    }
    for (const QVMessagePtr &m : found)
        if (isOfLocalContact(*m))
            m_known.insert(m->uid(), m);
    return true;
}

// A reset child has forgotten every object of the call's earlier batches, and each batch of a catch-up names most
// of the same contacts and conversations again: read one by one, as the stanzas name them, they and the last
// messages the conversations compare new messages with cost a query each, per batch. Three queries read them
// all; held here, the look-ups of the batch find them in the context.
void ParseXmppBatch::prefetchKnown()
{
    auto readBack = [this](Entity entity, const QSet<qint64> &rows) {
        std::vector<std::shared_ptr<ManagedObject>> found;
        if (rows.isEmpty())
            return found;
        FetchRequest request(entity);
        request.where(QStringLiteral("t.\"id\" IN (SELECT value FROM json_each(?))"),
                      {queries::jsonList(QList<qint64>(rows.cbegin(), rows.cend()))},
                      [rows](const ManagedObject &o) { return rows.contains(o.objectID().row); });
        request.rowTest = [rows](qint64 row, const Row &) { return rows.contains(row); };
        QString error;
        found = m_context->fetch(request, &error);
        if (!error.isEmpty()) // each look-up then reads its row on its own
            kQVXParseXmppOperationLog.error("read-back of known objects failed: {}", error);
        m_heldKnown.insert(m_heldKnown.end(), found.begin(), found.end());
        return found;
    };
    QSet<qint64> contacts;
    for (const ObjectId id : std::as_const(m_lookups.contacts))
        contacts.insert(id.row);
    QSet<qint64> conversations;
    for (const ObjectId id : std::as_const(m_lookups.conversations))
        conversations.insert(id.row);
    readBack(Entity::Contact, contacts);
    QSet<qint64> lastMessages;
    for (const auto &conversation : readBack(Entity::Conversation, conversations))
        if (const ObjectId last = conversation->referenceId(ConversationCol::lastMessage))
            lastMessages.insert(last.row);
    readBack(Entity::Message, lastMessages);
}

void ParseXmppBatch::keepFoundObjects(std::vector<std::shared_ptr<ManagedObject>> &into)
{
    into.insert(into.end(), std::make_move_iterator(m_heldKnown.begin()), std::make_move_iterator(m_heldKnown.end()));
    m_heldKnown.clear();
    for (const QVContactPtr &contact : std::as_const(m_contacts))
        into.push_back(contact);
    for (const QVConversationPtr &conversation : std::as_const(m_conversations))
        into.push_back(conversation);
    for (const QVGroupConversationPtr &group : std::as_const(m_groups))
        into.push_back(group);
}

bool ParseXmppBatch::isOfLocalContact(const QVMessage &message) const
{
    const QVConversationPtr conversation = message.inConversation();
    const QVContactPtr owner = conversation ? conversation->localContact() : nullptr;
    return owner && m_local && owner->objectID() == m_local->objectID();
}

QVMessagePtr ParseXmppBatch::messageWithUid(const QString &uid)
{
    if (uid.isEmpty() || !m_local)
        return nullptr;
    if (QVMessagePtr known = m_known.value(uid))
        return known;
    // The batch's own ids were looked up together at its start; what the batch stored since is known.
    if (m_prefetched.contains(uid))
        return nullptr;
    // By the uid index alone, the local contact checked on the row or two it gives: the shape that also asks
    // for the local contact's conversations in SQL reads far more of a large store per look-up.
    QString error;
    const auto found = m_context->fetchAs<QVMessage>(queries::messagesWithUid(uid), &error);
    if (!error.isEmpty())
        kQVXParseXmppOperationLog.error("message look-up failed: {}", error);
    for (const QVMessagePtr &m : found)
        if (isOfLocalContact(*m))
            return m;
    return nullptr;
}

void ParseXmppBatch::remember(const QVMessagePtr &message)
{
    if (message)
        m_known.insert(message->uid(), message);
}

int ParseXmppBatch::participantCount(QVGroupConversation *group)
{
    auto it = m_participantCounts.constFind(group->objectID());
    if (it != m_participantCounts.constEnd())
        return it.value();
    // The member ids alone: a group of 40,000 is not read into 40,000 contacts for one number.
    const int count = int(m_context->linkedIds(Link::GroupParticipants, group->objectID()).size());
    m_participantCounts.insert(group->objectID(), count);
    return count;
}

void ParseXmppBatch::participantsChanged(const QVGroupConversation *group)
{
    m_participantCounts.remove(group->objectID());
}

bool ParseXmppBatch::hasParticipant(const QVGroupConversation *group, const QVContact *contact) const
{
    return group && contact && group->hasParticipant(contact);
}

QString ParseXmppBatch::partnerBareJid(const QVConversation &conversation)
{
    if (dynamic_cast<const QVGroupConversation *>(&conversation))
        return QString();
    const QVContactPtr remote = conversation.remoteContact();
    return remote ? jidWithContact(*remote).bare() : QString();
}

bool ParseXmppBatch::isBlocked(const MessageStanza &message) const
{
    const std::shared_ptr<const QHash<QString, double>> blocking = m_shared.blockingSnapshot();
    if (!blocking || blocking->isEmpty())
        return false;
    auto it = blocking->constFind(message.fromJid().bare());
    if (it == blocking->constEnd())
        return false;
    return it.value() < leadingDouble(serverTime(message));
}

void ParseXmppBatch::parse(MessageStanza message)
{
    const QString id = message.elementID();
    if (message.isErrorMessage()) {
        kQVXParseXmppOperationLog.error("Received error XMPP: {}", id);
        refusedByRoom(message);
        return;
    }
    if (!message.element().firstChild(u"delay", u"urn:xmpp:delay").isNull()) {
        kQVXParseXmppOperationLog.info("Ignore delayed message. Handled in other place. Return.");
        return;
    }
    if (isBlocked(message)) {
        kQVXParseXmppOperationLog.info("Received message from blocked user and block time is earlier than the "
                                       "message received by server time. Return.");
        return;
    }
    if (!m_local) {
        kQVXParseXmppOperationLog.error("no local contact in the working context: {} skipped", id);
        return;
    }
    if (message.isGroupChatMessage())
        parseGroupMessage(message);
    else
        parseOneToOneMessage(message);
}

// A room that refuses a message we sent into it (the user was removed, the room is gone) answers with an error
// of the message's id: the server took the message, the room did not, so it was not sent.
void ParseXmppBatch::refusedByRoom(const MessageStanza &error)
{
    const QVMessagePtr target = messageWithUid(error.elementID());
    if (!target || target->isIncoming().boolValue())
        return;
    const auto group = std::dynamic_pointer_cast<QVGroupConversation>(target->inConversation());
    if (!group || jidWithGroup(*group).bare() != error.fromJid().bare())
        return;
    kQVXParseXmppOperationLog.warn("message {} refused by its room: not sent", target->uid());
    target->markAsFailInManagedObjectContext(m_context);
}

void ParseXmppBatch::parseGroupMessage(MessageStanza &message)
{
    const QString id = message.elementID();
    if (messageWithUid(id)) {
        kQVXParseXmppOperationLog.info("Message already exists. Ignore");
        return;
    }
    // Receipted once handled: a text only when it is stored (see below), never one thrown away.
    const bool wantsReceipt = message.hasReceiptRequest() && m_groupMessageStates && !isOld(message);
    const bool isText = !message.isCommandMessage() && !message.isGroupChangeTitle()
        && !message.isGroupChangeAvatar() && !message.isGroupAction() && !message.isGroupKickMessage();
    if (wantsReceipt && !isText)
        handleReceiptRequest(message);
    if (message.hasReceiptResponse()) {
        handleReceiptResponse(message);
        return;
    }
    if (message.isReadConversationMessage() && m_groupMessageStates)
        handleMarker(message, false);

    if (message.isCommandMessage()) {
        handleCommand(message);
    } else if (message.isGroupChangeTitle()) {
        handleGroupChangeTitle(message);
    } else if (message.isGroupChangeAvatar()) {
        handleGroupChangeAvatar(message);
    } else if (message.isGroupAction()) {
        handleGroupAction(message);
    } else if (message.isGroupKickMessage()) {
        handleGroupKick(message);
    } else if (!message.body().isEmpty() && message.element().firstChildNamed(u"subject").isNull()) {
        const std::optional<Jid> sender = senderOf(message);
        if (!sender) {
            kQVXParseXmppOperationLog.error("group message {} without a member address: skipped", id);
            return;
        }
        if (isFromThisDevice(message) && serverTime(message).isEmpty()) {
            kQVXParseXmppOperationLog.info("Sent locally and is not delayed. Ignore");
            return;
        }
        const bool outgoing = isFromOwnAccount(message);
        const Jid room = message.fromJid();
        const QString server = serverOf(room.domain);
        kQVXParseXmppOperationLog.debug("serverName of the corresponding message.from.domain: {}", server);
        const QString key = room.user + QChar(0x1f) + (server.isNull() ? QStringLiteral("\x1e") : server);
        QVGroupConversationPtr group = m_groups.value(key);
        if (!group) {
            group =
                QVGroupConversation::groupConversationWithGroupId(room.user, server, m_local.get(), m_context, true);
            if (group)
                m_groups.insert(key, group);
        }
        if (!group) {
            kQVXParseXmppOperationLog.error("Cannot find or create group conversation");
            return;
        }
        if (group->deletedByUser().boolValue() || !group->deletedByUser().hasValue())
            group->setDeletedByUser(NumberValue(false));
        if (storeMessage(message, group.get(), outgoing) && wantsReceipt)
            handleReceiptRequest(message);
    }
}

void ParseXmppBatch::parseOneToOneMessage(MessageStanza &message)
{
    const QString id = message.elementID();
    const bool fromOwnAccount = isFromOwnAccount(message);
    bool outgoing = false;
    if (message.isOutgoingMessage()) {
        if (!fromOwnAccount) {
            // Only our own account writes copies of what we sent; anybody else's is their own message.
            kQVXParseXmppOperationLog.warn("outgoing copy {} not from the own account: taken as the sender's", id);
        } else if (isFromThisDevice(message) && serverTime(message).isEmpty()) {
            kQVXParseXmppOperationLog.info("Already has this outgoing message. Ignore. Return.");
            return;
        } else {
            outgoing = true;
        }
    }

    if (const QVMessagePtr stored = messageWithUid(id)) {
        kQVXParseXmppOperationLog.info("Message exists");
        if (outgoing || !fromOwnAccount) {
            if (message.type() != QLatin1String("chat"))
                return;
            // Our own copy, or the partner of that conversation, may say it arrived; nobody else.
            const QVConversationPtr conversation = stored->inConversation();
            if (!outgoing && (!conversation || partnerBareJid(*conversation) != message.fromJid().bare())) {
                kQVXParseXmppOperationLog.warn("message {} repeated by someone else than its partner: ignored", id);
                return;
            }
            kQVXParseXmppOperationLog.info("Message with the same id already received. Set message state");
            stored->setIsDelivered(NumberValue(true));
            return;
        }
        kQVXParseXmppOperationLog.info("Sent from myself AND not outgoing. Need prefix.");
        const QString prefixed = duplicateId(id);
        if (messageWithUid(prefixed)) {
            kQVXParseXmppOperationLog.info("Already has prefix. Ignore and return");
            return;
        }
        message.setElementID(prefixed);
        kQVXParseXmppOperationLog.info("Replace message id");
    }

    if (message.hasReceiptRequest() && !isOld(message))
        handleReceiptRequest(message);
    if (message.hasReceiptResponse()) {
        handleReceiptResponse(message);
        return;
    }

    const bool hasServerTime = !serverTime(message).isEmpty();
    if (message.isGroupChangeAvatar()) {
        handleGroupChangeAvatar(message);
    } else if (message.isGroupChangeTitle()) {
        handleGroupChangeTitle(message);
    } else if (message.isKickedMessage()) {
        handleKicked(message);
    } else if (message.isGroupKickMessage()) {
        handleGroupKick(message);
    } else if (message.isCommandMessage()) {
        handleCommand(message);
    } else if (message.isGroupAction()) {
        handleGroupAction(message);
    } else if (message.isViewConversationMessage() || message.isReadConversationMessage()) {
        handleMarker(message, message.isViewConversationMessage());
    } else if (message.isBlockAutoReply()) {
        handleAutoReply(message);
    } else if (message.isMUCMessage() && !hasServerTime) {
        handleMuc(message);
    } else if (message.isCallMessage() && !hasServerTime) {
        // Call notices are the calling engine's.
    } else if (message.isScreenSharingMessage() && !hasServerTime) {
        handleScreenSharing(message);
    } else if (message.type() == QLatin1String("chat") && !message.body().isEmpty()) {
        storeMessage(message, nullptr, outgoing);
    }
}

// ---- messages ------------------------------------------------------------------------------------------------

bool ParseXmppBatch::storeMessage(const MessageStanza &message, QVGroupConversation *group, bool isOutgoing)
{
    const QString id = message.elementID();
    const Jid to = message.toJid();
    QVContactPtr local;
    QVContactPtr other;
    QVConversationPtr oneToOne;
    if (group) {
        const std::optional<Jid> sender = senderOf(message);
        local = contact(to.user, serverOf(to.domain), true);
        if (sender)
            other = contact(sender->user, serverOf(sender->domain), true);
    } else if (!isOutgoing) {
        const Jid from = message.fromJid();
        local = contact(to.user, serverOf(to.domain), true);
        other = contact(from.user, serverOf(from.domain), true);
    } else {
        const Jid from = message.fromJid();
        local = contact(from.user, serverOf(from.domain), true);
        const QString target = message.outgoingMessageValue();
        const QStringList parts = target.split(QLatin1Char('@'));
        if (parts.size() < 2)
            other = contact(target, serverOf(to.domain), true);
        else
            other = contact(parts.mid(0, parts.size() - 1).join(QLatin1Char('@')), serverOf(parts.last()), true);
    }
    if (!local || !other) {
        kQVXParseXmppOperationLog.error("empty localContact or empty remoteContact when constructing QVMessage for {}",
                                        id);
        return false;
    }
    if (!group) {
        if (!m_lookups.numbersRegistered.contains(other->objectID())) {
            QVExternalNumber::newNumberWithUserId(other->userId(), other.get(), m_context);
            m_lookups.numbersRegistered.insert(other->objectID());
        }
        oneToOne = this->conversation(local.get(), other.get(), false);
    }
    const QVConversation *conversation = group ? group : oneToOne.get();
    if (!conversation) {
        kQVXParseXmppOperationLog.error("no conversation for message {}: skipped", id);
        return false;
    }

    QVAttachmentPtr attachment;
    const XmlElement attachmentElement = message.element().childByName(u"attachment");
    if (!attachmentElement.isNull())
        attachment = QVAttachment::attachmentWithXML(attachmentElement, m_context);

    const QString time = serverTime(message);
    const QDateTime when = time.isEmpty() ? QDateTime::currentDateTimeUtc() : fromSeconds(leadingDouble(time));
    const QVContact *sender = isOutgoing ? local.get() : other.get();
    // The chat init reply counts the unread messages before the last one it carries (messageInitCount), which
    // the store does not hold. An unread message older than the conversation's newest is one of them arriving:
    // from now on it is counted as the stored message it is, not twice.
    QVConversation *counted = group ? static_cast<QVConversation *>(group) : oneToOne.get();
    bool fillsInCounted = false;
    if (!isOutgoing && !message.isReadElsewhere() && counted->messageInitCount().integerValue() > 0) {
        const QVMessagePtr newest = counted->lastMessage();
        fillsInCounted = newest && when < newest->time();
    }
    const QVMessagePtr stored = QVMessage::newMessageWithUid(
        id, message.body(), attachment.get(), sender, !isOutgoing, when, message.isReadElsewhere() || isOutgoing,
        MessageState::New, message.replyToMessageId(), conversation, m_context, message.isForwarded());
    if (!stored) {
        kQVXParseXmppOperationLog.error("message {} could not be stored", id);
        return false;
    }
    remember(stored);
    if (message.source() == MessageSourceType::Socket) {
        // Only the conversation's last one is announced as a live message: a burst asks for one notification.
        const ObjectId in = conversation->objectID();
        std::erase_if(m_live, [&](const auto &entry) { return entry.first == in; });
        m_live.emplace_back(in, stored->objectID());
    }
    if (fillsInCounted)
        counted->setMessageInitCount(NumberValue(counted->messageInitCount().integerValue() - 1));
    if (message.hasLocation()) {
        // A place only with both coordinates on Earth: anything else would put NaN or a point off the map into
        // every map picture and preview made of it; the message then stays the text it carries.
        const auto latitude = message.latitude();
        const auto longitude = message.longitude();
        if (latitude && longitude && isPlaceOnEarth(*latitude, *longitude)) {
            stored->setLatitude(NumberValue(*latitude));
            stored->setLongitude(NumberValue(*longitude));
        } else {
            kQVXParseXmppOperationLog.info("message {}: location not on Earth, kept as text", id);
        }
    }
    if (isOutgoing) {
        stored->setIsRead(NumberValue(true));
        stored->setState(NumberValue(qint64(MessageState::Sent)));
    }
    const QLatin1String sms(kSmsUserIdPrefix);
    if (local->userId().startsWith(sms) || other->userId().startsWith(sms))
        stored->setIsSMS(NumberValue(true));

    if (m_groupMessageStates) {
        const int expected = group ? participantCount(group) : 1;
        if (const auto received = message.receivedByUserTimeDic(); received && received->size() == expected) {
            stored->setStoredReceivedTime(*received);
            stored->setIsDelivered(NumberValue(true));
        }
        if (const auto read = message.readByRemoteTimeDic(); read && !read->isEmpty()) {
            stored->setStoredReadTime(*read);
            stored->setIsReadByRemote(NumberValue(true));
        }
    } else if (!group) {
        if (!message.receivedByUserTimeString().isEmpty())
            stored->setIsDelivered(NumberValue(true));
        if (!message.readByRemoteTimeString().isEmpty())
            stored->setIsReadByRemote(NumberValue(true));
    }
    if (attachment)
        startDownloads(message, *stored, *attachment, isOutgoing ? local.get() : other.get());
    return true;
}

QVariantList ParseXmppBatch::takeLive()
{
    QVariantList out;
    for (const auto &[conversation, message] : std::exchange(m_live, {}))
        out.append(QVariant::fromValue(message));
    return out;
}

void ParseXmppBatch::startDownloads(const MessageStanza &message, const QVMessage &stored,
                                    const QVAttachment &attachment, const QVContact *sender)
{
    const QString server = sender ? sender->inServerName() : QString();
    const QString domain =
        server.isEmpty() ? QString() : QVXXmppDomainManager::sharedInstance().xmppDomainOfServerName(server);
    const QString uid = stored.uid();
    const QString fid = attachment.fid();
    if (attachment.hasThumbnail().boolValue()) {
        const QString token = m_shared.thumbnailToken();
        if (!token.isNull()) {
            if (token.isEmpty())
                return;
            const QString path = attachment.thumbnailFileURL();
            runOnMainThread([shared = m_shared.shared_from_this(), token, fid, domain, path, uid] {
                auto request = QVXNetworkTokenRequest::create<QVXFetchThumbnailRequest>(token, fid, domain, path, uid);
                if (!request)
                    return;
                QVXNetworkRequestDelegate *networkDelegate = nullptr;
                StanzaParserDelegate *delegate = nullptr;
                {
                    std::lock_guard lock(shared->mutex);
                    networkDelegate = shared->networkDelegate;
                    delegate = shared->delegate;
                }
                request->setDelegate(networkDelegate);
                request->start();
                if (delegate)
                    delegate->didStartFetchingThumbnail(fid);
            });
            return;
        }
    }
    const int type = int(attachment.attachmentType().integerValue());
    const QString token = m_shared.downloadToken(type);
    if (token.isEmpty())
        return;
    // Nothing comes down without the user asking but what a voice clip can be: a larger file marked as one
    // waits for the user like any other file, and one that says less than it is gets cut off at the bound.
    if (attachment.fileSize().integerValue() > kLargestVoiceClipBytes) {
        kQVXParseXmppOperationLog.info("message {}: its attachment is larger than a voice clip, not downloaded by itself",
                                       uid);
        return;
    }
    const QString name = attachment.fileName();
    const QString path = attachment.localFileURL();
    const bool old = isOld(message);
    runOnMainThread([shared = m_shared.shared_from_this(), token, fid, name, domain, path, uid, type, old] {
        auto request =
            QVXNetworkTokenRequest::create<QVXDownloadAttachmentRequest>(token, fid, name, domain, path, uid);
        if (!request)
            return;
        request->setAttachmentType(type);
        request->setLargestDownload(kLargestVoiceClipBytes);
        {
            std::lock_guard lock(shared->mutex);
            request->setDelegate(shared->networkDelegate);
        }
        request->setIsOldMessage(old);
        request->start();
    });
}

// ---- receipts ------------------------------------------------------------------------------------------------

void ParseXmppBatch::handleReceiptRequest(const MessageStanza &message)
{
    tell([message](StanzaParserDelegate &d) { d.sendReceivedResponseForMessage(message); });
}

void ParseXmppBatch::handleReceiptResponse(const MessageStanza &message)
{
    const QVMessagePtr target = messageWithUid(message.receiptResponseID());
    if (!target) {
        // The server acknowledges every stanza with an id, also the read markers sent after reading (to the own
        // account and to the partner), which are no stored messages: nothing is wrong then.
        if (message.fromJid().user.compare(kServerAckUser, Qt::CaseInsensitive) == 0)
            kQVXParseXmppOperationLog.debug("server ack {} names no stored message (a read marker)",
                                            message.receiptResponseID());
        else
            kQVXParseXmppOperationLog.info("Received server ack to a non-existing message");
        return;
    }
    if (target->isDelivered().boolValue()) {
        kQVXParseXmppOperationLog.info("Already delivered. Do nothing");
        return;
    }
    const Jid from = message.fromJid();
    const QVConversationPtr conversation = target->inConversation();
    auto *group = dynamic_cast<QVGroupConversation *>(conversation.get());
    // Receipts speak of what we sent; a message we received gets none.
    if (target->isIncoming().boolValue()) {
        kQVXParseXmppOperationLog.warn("receipt {} for message {} that was not sent by us: ignored",
                                       message.elementID(), target->uid());
        return;
    }

    if (from.user.compare(kServerAckUser, Qt::CaseInsensitive) == 0) {
        QStringList accepted;
        const QVContactPtr remote = conversation && !group ? conversation->remoteContact() : nullptr;
        auto &domains = QVXXmppDomainManager::sharedInstance();
        if (group) {
            const QString domain = domains.xmppDomainOfServerName(group->inServerName());
            accepted << domain << QStringLiteral("conference.") + domain;
        } else if (remote) {
            accepted << domains.xmppDomainOfServerName(remote->inServerName());
        } else {
            kQVXParseXmppOperationLog.error("Invalid serverAck received. {}", message.elementID());
            return;
        }
        if (accepted.contains(from.domain))
            target->markAsSentInManagedObjectContext(m_context);
        else
            kQVXParseXmppOperationLog.warn("Ignoring serverAck received but not from the target server. {}",
                                           message.elementID());
        return;
    }

    if (!conversation)
        return;
    const QString partner = partnerBareJid(*conversation);
    if (m_groupMessageStates && group) {
        // Only the room relays its members' receipts.
        if (from.bare() != jidWithGroup(*group).bare()) {
            kQVXParseXmppOperationLog.warn("group receipt {} not from the message's room: ignored",
                                           message.elementID());
            return;
        }
        const std::optional<Jid> receiver = Jid::fromString(from.resource);
        if (!receiver) {
            kQVXParseXmppOperationLog.warn("group receipt {} without a member address: ignored", message.elementID());
            return;
        }
        const QVContactPtr member = contact(receiver->user, serverOf(receiver->domain), false);
        const QString key = member && !member->userId().isEmpty() ? member->userId() : receiver->user;
        target->setStoredReceivedTime(withEntry(target->storedReceivedTime(), key, nowText()));
        if (participantCount(group) == target->storedReceivedTime().size() + 1)
            target->setIsDelivered(NumberValue(true));
        return;
    }
    if (group) {
        kQVXParseXmppOperationLog.info(
            "Received user ack for group chat message, but server doesn't support that. Ignore.");
        return;
    }
    if (from.bare() != partner) {
        kQVXParseXmppOperationLog.info("Received user ack from {} but conversation's remote contact is {}. Ignore",
                                       from.bare(), partner);
        return;
    }
    if (m_groupMessageStates)
        target->setStoredReceivedTime(
            withEntry(target->storedReceivedTime(), conversation->remoteContact()->userId(), nowText()));
    target->setIsDelivered(NumberValue(true));
}

// ---- view and read markers -----------------------------------------------------------------------------------

void ParseXmppBatch::handleMarker(const MessageStanza &message, bool isViewMarker)
{
    if (isOld(message))
        return;
    if (isFromThisDevice(message)) {
        kQVXParseXmppOperationLog.info("Received message sent from myself. Ignore");
        return;
    }
    // What this user has seen is told only by this user's own devices.
    if (isViewMarker && !isFromOwnAccount(message)) {
        kQVXParseXmppOperationLog.warn("view marker {} not from the own account: ignored", message.elementID());
        return;
    }
    const QString lastId =
        isViewMarker ? message.viewConversationLastMessageId() : message.readConversationLastMessageId();
    const QString target = isViewMarker ? message.viewConversationTarget() : message.fromJid().bare();
    const bool isGroup =
        isViewMarker ? message.viewConversationTargetIsGroup() : message.readConversationTargetIsGroup();
    if (lastId.isEmpty() || target.isEmpty()) {
        kQVXParseXmppOperationLog.info("lastMessageId or target is nil");
        return;
    }
    const QVMessagePtr last = messageWithUid(lastId);
    if (!last) {
        kQVXParseXmppOperationLog.info("{}: No message fetched based on lastMessageId: {}",
                                       "qv_updateMessageStateBasedOnXmppMessage", lastId);
        return;
    }
    QVConversationPtr conversation;
    QVGroupConversationPtr group;
    if (isGroup) {
        group = groupOfRoom(target, false);
        conversation = group;
    } else {
        const auto [user, domain] = splitAddress(target);
        const QVContactPtr partner = contact(user, serverOf(domain), false);
        if (partner)
            conversation = QVConversation::conversationWith(m_local.get(), partner.get(), m_context, false);
    }
    if (!conversation) {
        kQVXParseXmppOperationLog.info("no conversation found for the marker's target of {}", message.elementID());
        return;
    }
    QString error;
    const auto messages =
        m_context->fetchAs<QVMessage>(markerCandidates(conversation->objectID(), last->time(), isViewMarker), &error);
    if (!error.isEmpty()) {
        kQVXParseXmppOperationLog.error("marker fetch failed: {}", error);
        return;
    }
    if (!isViewMarker && group && !m_groupMessageStates) {
        kQVXParseXmppOperationLog.info("{}: Ignore updating read state for group conversation because server "
                                       "doesn't support",
                                       "qv_updateMessageStateBasedOnXmppMessage");
        return;
    }
    QString readerKey;
    if (!isViewMarker && group) {
        const std::optional<Jid> reader = Jid::fromString(message.fromJid().resource);
        if (!reader) {
            kQVXParseXmppOperationLog.warn("read marker {} without a member address: ignored", message.elementID());
            return;
        }
        const QVContactPtr member = contact(reader->user, serverOf(reader->domain), false);
        readerKey = member && !member->userId().isEmpty() ? member->userId() : reader->user;
    } else if (!isViewMarker) {
        readerKey = conversation->remoteContact() ? conversation->remoteContact()->userId() : QString();
    }
    for (const QVMessagePtr &m : messages) {
        // What our other device has shown is read, however it reached this one: a message received live has
        // no delivered flag at all.
        if (isViewMarker) {
            m->setIsRead(NumberValue(true));
            continue;
        }
        if (!m->isDelivered().hasValue())
            continue;
        // The other side's reading speaks of what we sent.
        if (m->isIncoming().boolValue())
            continue;
        if (m_groupMessageStates) {
            m->setStoredReadTime(withEntry(m->storedReadTime(), readerKey, nowText()));
            if (!group || m->storedReadTime().size() == participantCount(group.get()))
                m->setIsReadByRemote(NumberValue(true));
        } else {
            m->setIsReadByRemote(NumberValue(true));
        }
    }
}

} // namespace tarnel::chat
