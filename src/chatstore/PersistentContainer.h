#pragma once

#include "chatstore/Context.h"
#include "chatstore/SqliteStore.h"

#include <functional>
#include <memory>

namespace tarnel::chatstore {

// A store file together with the main context the whole interface works in. Background contexts for short
// work off the main thread come from here as well.
class PersistentContainer
{
public:
    // On the main thread. Null when the file cannot be opened as our store (see SqliteStore::open).
    static std::shared_ptr<PersistentContainer> open(const QString &name, const QString &path, QString *error,
                                                     SqliteStore::OpenFailure *failure = nullptr);
    ~PersistentContainer();
    PersistentContainer(const PersistentContainer &) = delete;
    PersistentContainer &operator=(const PersistentContainer &) = delete;

    QString name() const { return m_name; }
    const std::shared_ptr<SqliteStore> &store() const { return m_store; }
    Context *viewContext() const { return m_viewContext.get(); }
    const std::shared_ptr<Context> &sharedViewContext() const { return m_viewContext; }
    // A context with a queue of its own whose saves go straight to the file.
    std::shared_ptr<Context> newBackgroundContext();
    // Runs task on a fresh background context on that context's queue; the context goes away afterwards.
    void performBackgroundTask(std::function<void(Context &)> task);

private:
    PersistentContainer(QString name, std::shared_ptr<SqliteStore> store);

    const QString m_name;
    std::shared_ptr<SqliteStore> m_store;
    std::shared_ptr<Context> m_viewContext;
};

} // namespace tarnel::chatstore
