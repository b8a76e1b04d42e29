#include "chatstore/PersistentContainer.h"

#include "chatstore/ConversationMerge.h"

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

PersistentContainer::PersistentContainer(QString name, std::shared_ptr<SqliteStore> store)
    : m_name(std::move(name)), m_store(std::move(store))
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

} // namespace tarnel::chatstore
