/*
 * Builds the main search's sources for tests. The address book is copied at each call,
 * conversations are read through a weak pointer, and messages use the given searcher or a database
 * searcher.
 */
#include "SearchSources.h"

#include "chatstore/QVChatDatabaseManager.h"

namespace tarnel::test {

MainSearch::Sources storeSearchSources(QVXPhonebookManager *phonebook, const LocalContactList *addressBook,
                                       const std::shared_ptr<chatstore::QVChatDatabaseManager> &database,
                                       std::shared_ptr<chatstore::MessageSearcher> messages)
{
    MainSearch::Sources s;
    s.phonebookManager = phonebook;
    // addressBook must be non-null and must outlive the sources.
    s.addressBookContacts = [addressBook] { return *addressBook; };
    const std::weak_ptr<chatstore::QVChatDatabaseManager> weak = database;
    s.conversations = [weak] {
        auto m = weak.lock();
        // Once the store is gone, the conversations come back empty.
        return m ? m->allConversations() : std::vector<chatstore::QVConversationPtr>{};
    };
    s.messages = messages ? std::move(messages) : std::make_shared<chatstore::DatabaseMessageSearcher>(database);
    return s;
}

} // namespace tarnel::test
