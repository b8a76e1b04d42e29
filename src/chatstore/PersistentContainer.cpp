#include "chatstore/PersistentContainer.h"

#include "chatstore/ConversationMerge.h"

#include <deque>
#include <mutex>

namespace tarnel::chatstore {

std::shared_ptr<PersistentContainer> PersistentContainer::open(const QString &name, const QString &path, QString *error,
                                                               SqliteStore::OpenFailure *failure)
{
    auto store = SqliteStore::open(path, error, failure);
    if (!store)
        return nullptr;
    // The chat model keeps one conversation per identity; the store and its contexts only run the rule.
    store->setMergePolicy(conversations::mergePolicy());
    return std::shared_ptr<PersistentContainer>(new PersistentContainer(name, std::move(store)));
}

// The member merges waiting, and whether one runs. Shared with the running one, which may outlive the container.
struct PersistentContainer::MemberMerges {
    std::mutex mutex;
    std::deque<std::function<void(Context &)>> waiting;
    bool running = false;
};

PersistentContainer::PersistentContainer(QString name, std::shared_ptr<SqliteStore> store)
    : m_name(std::move(name)), m_store(std::move(store)), m_memberMerges(std::make_shared<MemberMerges>())
{
    m_viewContext = Context::createMain(m_store, m_name + QStringLiteral(".main"));
}

PersistentContainer::~PersistentContainer() = default;

std::shared_ptr<Context> PersistentContainer::newBackgroundContext()
{
    return Context::createBackground(m_store, m_name + QStringLiteral(".background"));
}

void PersistentContainer::performBackgroundTask(std::function<void(Context &)> task)
{
    auto context = newBackgroundContext();
    Context *raw = context.get();
    // The block keeps the context alive until it has run; the context then ends on its own queue.
    raw->perform([context = std::move(context), task = std::move(task)]() mutable {
        task(*context);
        context->processPendingChanges();
    });
}

void PersistentContainer::performMemberMerge(std::function<void(Context &)> task)
{
    {
        std::lock_guard lock(m_memberMerges->mutex);
        m_memberMerges->waiting.push_back(std::move(task));
        if (m_memberMerges->running)
            return;
        m_memberMerges->running = true;
    }
    // Each merge, once done (its save in the file), starts the next one waiting on a fresh context.
    struct Runner {
        std::shared_ptr<SqliteStore> store;
        QString name;
        std::shared_ptr<MemberMerges> merges;
        void next() const
        {
            std::function<void(Context &)> task;
            {
                std::lock_guard lock(merges->mutex);
                if (merges->waiting.empty()) {
                    merges->running = false;
                    return;
                }
                task = std::move(merges->waiting.front());
                merges->waiting.pop_front();
            }
            auto context = Context::createBackground(store, name + QStringLiteral(".members"));
            Context *raw = context.get();
            raw->perform([context = std::move(context), task = std::move(task), runner = *this]() mutable {
                task(*context);
                context->processPendingChanges();
                runner.next();
            });
        }
    };
    Runner{m_store, m_name, m_memberMerges}.next();
}

} // namespace tarnel::chatstore
