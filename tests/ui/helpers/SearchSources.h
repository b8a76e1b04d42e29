#pragma once

#include "ui/search/MainSearch.h"

#include <memory>

namespace tarnel::test {

// The main search's sources over a test's phonebook, address book (read afresh at each search) and chat store:
// the store's conversations, and its messages through the store's searcher unless a test gives its own.
MainSearch::Sources storeSearchSources(QVXPhonebookManager *phonebook, const LocalContactList *addressBook,
                                       const std::shared_ptr<chatstore::QVChatDatabaseManager> &database,
                                       std::shared_ptr<chatstore::MessageSearcher> messages = nullptr);

} // namespace tarnel::test
