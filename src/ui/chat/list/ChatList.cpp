/*
 * Backs the chat list screen with a conversation list model and a search result model. Screen,
 * store and chat events only schedule a reload through a single-shot timer, and each reload
 * refreshes the list, recounts the search's unread counts and reports the open conversation's row.
 * setSources rebuilds the list model from the database manager, which it holds only weakly
 * afterwards, and resets any search. A search shows matching conversation names at once and the
 * message matches when the searcher answers; a generation counter drops answers to an older
 * search.
 */
#include "ui/chat/list/ChatList.h"

#include "chat/ChatEvents.h"
#include "chatstore/MessageSearcher.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/PersistentContainer.h"
#include "chatstore/QVXPersistenceController.h"
#include "chatstore/StoreEvents.h"
#include "chatstore/StoreQueries.h"
#include "ui/chat/common/ConversationRowText.h"
#include "ui/common/ScreenEvents.h"

namespace tarnel {

using namespace chatstore;

ChatList::ChatList(QObject *parent) : QObject(parent), m_searchResults(new ChatSearchResultModel(this))
{
    // Single-shot with scheduleReload not restarting it: events within the pause share one reload,
    // e.g. three events 10 ms apart give one reload kReloadPauseMs after the first.
    m_reloadTimer.setSingleShot(true);
    m_reloadTimer.setInterval(kReloadPauseMs);
    connect(&m_reloadTimer, &QTimer::timeout, this, &ChatList::reloadConversations);
    observe();
}

ChatList::~ChatList() = default;

void ChatList::observe()
{
    connect(&ScreenEvents::shared(), &ScreenEvents::groupPictureDidChange, this, &ChatList::scheduleReload);
    connect(&ScreenEvents::shared(), &ScreenEvents::conversationDraftDidChange, this, &ChatList::scheduleReload);
    // The event objects are parented to this list, so their connections end with it.
    connect(new StoreEvents(this), &StoreEvents::readStatusDidUpdate, this, &ChatList::scheduleReload);
    connect(new chat::ChatEvents(this), &chat::ChatEvents::messageBatchParsed, this, &ChatList::scheduleReload);
}

void ChatList::setSources(Sources sources)
{
    m_sources = std::move(sources);
    // The default searcher must be made here, before the manager is moved out of the sources
    // below.
    if (!m_sources.messageSearcher && m_sources.databaseManager)
        m_sources.messageSearcher = std::make_shared<chatstore::DatabaseMessageSearcher>(m_sources.databaseManager);
    m_searchResults->setRowSources(m_sources.phonebookName, m_sources.avatar);
    m_searchResults->setResults({}, {}, {});
    m_searching = false;
    m_searchText.clear();
    // Bumping the generation drops any message answer still due from a search started before.
    ++m_searchGeneration;
    m_messagesPending = false;

    // Held weakly from here on, as the session hands it out: sign-out frees the manager before the screens go.
    const std::shared_ptr<QVChatDatabaseManager> manager = std::move(m_sources.databaseManager);
    m_database = manager;
    const auto container =
        manager && manager->persistenceController() ? manager->persistenceController()->persistentContainer() : nullptr;
    std::shared_ptr<Context> main = container ? container->sharedViewContext() : nullptr;
    const QVContactPtr local = manager ? manager->localContact() : nullptr;
    // Without a main context and local contact there is no list model; openConversationRow() then
    // gives -1 and row activation does nothing.
    if (main && local) {
        m_conversations =
            std::make_unique<ConversationListModel>(main, local->objectID(), m_sources.phonebookName, m_sources.avatar);
        m_conversations->setKeptObject(m_open);
    } else {
        m_conversations.reset();
    }
}

void ChatList::scheduleReload()
{
    if (!m_reloadTimer.isActive())
        m_reloadTimer.start();
}

void ChatList::reloadConversations()
{
    // Stopping covers a direct call while a reload is pending, which would otherwise run a second
    // reload.
    m_reloadTimer.stop();
    ++m_reloadCount;
    if (m_conversations)
        m_conversations->reload();
    // The search shows the same conversations' counts: they follow each reload too.
    m_searchResults->recountUnread();
    emit reloaded(openConversationRow());
    emit ScreenEvents::shared().chatDataDidUpdate();
}

void ChatList::search(const QString &text)
{
    // Each call, clearing included, takes a new generation, so only the latest text's answer is
    // shown.
    const quint64 generation = ++m_searchGeneration;
    const bool wasSearching = m_searching;
    m_searchText = text;
    m_searching = !text.isEmpty();
    if (!m_searching) {
        m_messagesPending = false;
        m_searchResults->setResults({}, {}, {});
        // searchingChanged is emitted only when searching actually starts or stops, not for each
        // new text.
        if (wasSearching)
            emit searchingChanged(false);
        return;
    }
    std::vector<QVConversationPtr> named;
    const auto manager = m_database.lock();
    if (manager && manager->persistenceController() && manager->localContact()) {
        Context &main = *manager->persistenceController()->mainContext();
        // Names match as case-insensitive substrings of each conversation's search name.
        for (const auto &object : main.fetch(queries::conversationList(manager->localContact()->objectID(), 0))) {
            auto conversation = std::dynamic_pointer_cast<QVConversation>(object);
            if (conversation && chatlist::searchName(*conversation).contains(text, Qt::CaseInsensitive))
                named.push_back(std::move(conversation));
        }
    }
    // Names show at once; the messages follow with the store's answer, unless another text came meanwhile.
    m_searchResults->setResults(text, named, {});
    if (!wasSearching)
        emit searchingChanged(true);
    // Without a searcher a search shows names only and never marks messages pending.
    if (!m_sources.messageSearcher)
        return;
    m_messagesPending = true;
    QPointer<ChatList> self(this);
    // The names are captured, so the final results keep the same conversation rows shown at once.
    m_sources.messageSearcher->search(text, [self, generation, text, named](std::vector<QVMessagePtr> messages) {
        if (!self || self->m_searchGeneration != generation)
            return;
        self->m_messagesPending = false;
        self->m_searchResults->setResults(text, named, std::move(messages));
    });
}

void ChatList::setOpenConversation(const QVConversationPtr &conversation)
{
    // A null conversation clears the open one, and the model stops keeping a row for it.
    m_open = conversation ? conversation->objectID() : ObjectId();
    // Its row stays loaded, so a reload can select it, while newer conversations push it down.
    if (m_conversations)
        m_conversations->setKeptObject(m_open);
}

int ChatList::openConversationRow() const { return m_open && m_conversations ? m_conversations->rowOf(m_open) : -1; }

void ChatList::activateConversationRow(int row)
{
    if (!m_conversations)
        return;
    if (auto conversation = m_conversations->conversationAt(row))
        emit conversationActivated(conversation, nullptr);
}

void ChatList::activateSearchRow(int row)
{
    // Section rows do nothing; a message row opens its conversation at that message.
    switch (m_searchResults->kindAt(row)) {
    case ChatSearchResultModel::RowKind::section: return;
    case ChatSearchResultModel::RowKind::conversation:
        if (auto conversation = m_searchResults->conversationAt(row))
            emit conversationActivated(conversation, nullptr);
        return;
    case ChatSearchResultModel::RowKind::message:
        if (auto conversation = m_searchResults->conversationAt(row))
            emit conversationActivated(conversation, m_searchResults->messageAt(row));
        return;
    }
}

} // namespace tarnel
