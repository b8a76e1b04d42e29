#include "chatstore/MessageSearcher.h"

#include "chatstore/Context.h"
#include "chatstore/DatabaseManagerQueries.h"
#include "chatstore/PersistentContainer.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVXPersistenceController.h"
#include "directory/TurnBudget.h"
#include "foundation/NotificationCenter.h"

#include <QCoreApplication>
#include <QTimer>

namespace tarnel::chatstore {

namespace {

// The pause between two turns of a hand-over: a timer, so input and the timers already due go first.
constexpr int kStepDelayMs = 1;

// The hits of one search on their way to the main context: read there a turn's worth at a time (a one-letter
// keyword finds thousands of messages, and reading each row held the keystroke's turn for tens of milliseconds).
struct HitHandOver : std::enable_shared_from_this<HitHandOver> {
    std::vector<ObjectId> ids;
    size_t next = 0;
    std::vector<QVMessagePtr> messages;
    std::weak_ptr<PersistentContainer> container;
    MessageSearcher::Completion done;
    std::shared_ptr<std::atomic<quint64>> latest;
    quint64 serial = 0;

    void step()
    {
        // A newer search owns the answer now: its asker drops this one anyway.
        if (latest->load() != serial)
            return;
        const auto store = container.lock();
        if (!store) {
            done({});
            return;
        }
        const TurnBudget budget;
        for (qsizetype read = 0; next < ids.size() && !budget.spent(read); ++read)
            if (auto message = store->viewContext()->existing<QVMessage>(ids[next++]))
                messages.push_back(std::move(message));
        if (next < ids.size()) {
            // A timer, not a posted call: input and the timers already due go first.
            QTimer::singleShot(kStepDelayMs, qApp, [self = shared_from_this()] { self->step(); });
            return;
        }
        done(std::move(messages));
    }
};

} // namespace

DatabaseMessageSearcher::DatabaseMessageSearcher(std::shared_ptr<QVChatDatabaseManager> databaseManager)
    : m_databaseManager(databaseManager)
{}

void DatabaseMessageSearcher::search(const QString &keyword, Completion done)
{
    const quint64 serial = ++*m_latest;
    const auto manager = m_databaseManager.lock();
    const auto container =
        manager && manager->persistenceController() ? manager->persistenceController()->persistentContainer() : nullptr;
    const auto localContact = manager ? manager->localContact() : nullptr;
    if (!container || !localContact || keyword.isEmpty()) {
        QMetaObject::invokeMethod(
            qApp, [done = std::move(done)] { done({}); }, Qt::QueuedConnection);
        return;
    }
    const ObjectId contactId = localContact->objectID();
    auto handOver = std::make_shared<HitHandOver>();
    handOver->container = container;
    handOver->done = std::move(done);
    handOver->latest = m_latest;
    handOver->serial = serial;
    container->performBackgroundTask([keyword, contactId, handOver](Context &context) {
        QString error;
        for (const auto &object : context.fetch(queries::messagesContainingText(contactId, keyword), &error))
            handOver->ids.push_back(object->objectID());
        // The hits cross to the main thread by identifier; the main context reads them as they are there.
        handOver->messages.reserve(handOver->ids.size());
        runOnMainThread([handOver] { handOver->step(); });
    });
}

} // namespace tarnel::chatstore
