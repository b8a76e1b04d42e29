#pragma once

#include "chatstore/QVMessage.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace tarnel::chatstore {

class QVChatDatabaseManager;

// Finds the messages whose text holds a keyword, away from the main thread.
class MessageSearcher
{
public:
    using Completion = std::function<void(std::vector<QVMessagePtr>)>;
    virtual ~MessageSearcher() = default;
    // `done` runs later on the main thread with the hits as main-context objects, in the store's order.
    virtual void search(const QString &keyword, Completion done) = 0;
};

// The chat store's message search run on a background context of the store; the hits are handed to the main
// context by object identifier and read there over as many turns of the event loop as they take (TurnBudget).
// Without a store or a local contact it answers an empty list (still later). A search outdates the one before:
// an answer still being handed over when the next search is asked is never given.
class DatabaseMessageSearcher : public MessageSearcher
{
public:
    explicit DatabaseMessageSearcher(std::shared_ptr<QVChatDatabaseManager> databaseManager);
    void search(const QString &keyword, Completion done) override;

private:
    std::weak_ptr<QVChatDatabaseManager> m_databaseManager;
    // The last search asked; shared with the answers on their way (they may outlive the searcher).
    std::shared_ptr<std::atomic<quint64>> m_latest = std::make_shared<std::atomic<quint64>>(0);
};

} // namespace tarnel::chatstore
