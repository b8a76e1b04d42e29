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
    // The same for a merge of a group's member list, which finds each member's contact or makes it: such merges
    // run one after another, each on a fresh context once the last one's save is in the file. Two at once (two
    // groups of the same people refreshed together, a refresh beside sign-in's merge) would each find a
    // member missing and each make one, and one person would be two contacts.
    void performMemberMerge(std::function<void(Context &)> task);

private:
    PersistentContainer(QString name, std::shared_ptr<SqliteStore> store);
    struct MemberMerges;

    const QString m_name;
    std::shared_ptr<SqliteStore> m_store;
    std::shared_ptr<Context> m_viewContext;
    std::shared_ptr<MemberMerges> m_memberMerges;
};

} // namespace tarnel::chatstore
