#include "ui/search/MainSearch.h"

#include "chatstore/Context.h"
#include "chatstore/DatabaseManagerQueries.h"
#include "chatstore/PersistentContainer.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVXPersistenceController.h"
#include "chatstore/TextSearch.h"
#include "directory/ContactStoreLookup.h"
#include "directory/DirectoryEvents.h"
#include "foundation/NotificationCenter.h"
#include "directory/QVCorvantaContacts.h"
#include "directory/QVKAvatarManager.h"
#include "directory/QVLocalContacts.h"
#include "directory/TurnBudget.h"
#include "directory/QVXPhonebookManager.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QThread>
#include <QTimer>
#include <utility>

namespace tarnel {

// ---- the search ---------------------------------------------------------------------------------------------

QString MainSearch::title(Category category)
{
    switch (category) {
    case Category::corvantaContacts: return QStringLiteral("Corvanta Contact");
    case Category::localContacts: return QStringLiteral("Local Contact");
    case Category::coporateContacts: return QStringLiteral("Coporate Contact");
    case Category::conversation: return QStringLiteral("Conversation");
    case Category::message: return QStringLiteral("Message");
    }
    return {};
}

MainSearch::MainSearch(Sources sources, QObject *parent)
    : QObject(parent), m_sources(std::move(sources)), m_corvantaContacts(new QVCorvantaContacts(this)),
      m_localContacts(new QVLocalContacts(this))
{
    // The lists change under the search: a phonebook fetch (or a record added) and an address-book load.
    auto *events = new DirectoryEvents(this);
    // A large phonebook is reloaded in the background (20,000 records at once held the main thread for tens of
    // milliseconds after every fetch): meanwhile the search answers from the list before, and its own search is
    // made again over the new list when it lands.
    connect(events, &DirectoryEvents::phonebookRecordsFetched, this, [this] {
        if (!m_phonebookLoaded)
            return;
        m_corvantaContacts->reloadPhonebookRecordsInBackground();
        searchContacts();
    });
    connect(m_corvantaContacts, &QVCorvantaContacts::reloaded, this, [this] {
        QTimer::singleShot(kStepDelayMs, this, [this] { prepareNext(); });
        if (m_keyword.isEmpty() || m_text.isEmpty())
            return;
        updateSearchCategories();
        emit resultsChanged();
    });
    connect(events, &DirectoryEvents::localContactsFetched, this, [this] {
        if (!m_addressBookLoaded)
            return;
        reloadAddressBook();
        searchContacts();
        // A load in slices it outdated no longer steps the preparation on.
        QTimer::singleShot(kStepDelayMs, this, [this] { prepareNext(); });
    });
    connect(m_localContacts, &QVLocalContacts::reloaded, this, [this] { prepareNext(); });
    // Reading the conversations and their names from the store took over half of a keystroke's time (1,000
    // conversations: 5-10 ms): they are kept until the store changes, and read again once it has been quiet
    // for a while (a burst of messages costs one read, not one per message).
    m_prepareConversations = new QTimer(this);
    m_prepareConversations->setSingleShot(true);
    m_prepareConversations->setInterval(kPrepareConversationsDelayMs);
    connect(m_prepareConversations, &QTimer::timeout, this, [this] {
        if (!m_preparation)
            prepareConversations();
    });
    // A store's worker thread posts some of them: there only the counter is touched (this object may be
    // going away on the main thread meanwhile; on the main thread it outlives its observers).
    const auto changes = m_storeChanges;
    QThread *const mainThread = thread();
    for (const char *name : {chatstore::kObjectsDidChangeNotification, chatstore::kContextDidSaveNotification,
                             chatstore::kStoreDidExecuteBatchNotification}) {
        NotificationCenter::defaultCenter().addObserver(QLatin1String(name), this,
                                                        [this, changes, mainThread](const Notification &) {
                                                            ++*changes;
                                                            if (QThread::currentThread() == mainThread)
                                                                m_prepareConversations->start();
                                                        });
    }
    prepareContactsLater();
}

MainSearch::~MainSearch() = default;

void MainSearch::setSources(Sources sources)
{
    m_sources = std::move(sources);
    m_named.clear();
    m_namedMade = false;
    m_fetched.clear();
    m_fetchedAt.reset();
    m_phonebookLoaded = false;
    m_addressBookLoaded = false;
    m_addressBookScheduled = false;
    prepareContactsLater();
}

void MainSearch::prepareContactsLater()
{
    // The contact lists and their search texts are made before the first keystroke: the phonebook's in the
    // background (a slice of records per turn, the texts on a worker), then the address book's a slice per
    // turn, then the conversations' names in a turn of their own. Made by the first keystroke, 20,000 records
    // and 5,000 cards held it for over 100 ms. One after the other, since two of them in the same turns made
    // passes as long as their sum; and later, so the turns that make the session's screens stay short.
    const quint64 preparation = ++m_preparation;
    QTimer::singleShot(kPrepareContactsDelayMs, this, [this, preparation] {
        if (preparation == m_preparation)
            prepareNext();
    });
}

void MainSearch::prepareNext()
{
    if (!m_preparation)
        return;
    if (!m_phonebookLoaded && phonebookManager()) {
        m_phonebookLoaded = true;
        m_corvantaContacts->setPhonebookManager(phonebookManager());
        m_corvantaContacts->reloadPhonebookRecordsInBackground();
    }
    // Its landing (`reloaded`) steps on.
    if (m_corvantaContacts->isReloading())
        return;
    if (!m_addressBookLoaded) {
        // In a turn after the phonebook's last.
        if (!std::exchange(m_addressBookScheduled, true)) {
            QTimer::singleShot(kStepDelayMs, this, [this] {
                if (std::exchange(m_addressBookLoaded, true)) {
                    prepareNext(); // a keystroke loaded it meanwhile
                    return;
                }
                m_localContacts->reloadLocalContactsInSlices(
                    m_sources.addressBookContacts ? m_sources.addressBookContacts() : LocalContactList());
            });
        }
        return;
    }
    if (m_localContacts->isReloading())
        return;
    m_preparation = 0;
    if (!m_namedMade)
        prepareConversations();
}

void MainSearch::prepareConversations()
{
    // The list read in one turn, the names in the next: each about half of the work.
    QTimer::singleShot(kStepDelayMs, this, [this] {
        const quint64 changes = m_storeChanges->load();
        if ((m_namedMade && m_namedAt == changes) || (m_fetchedAt && *m_fetchedAt == changes))
            return;
        m_fetched = m_sources.conversations ? m_sources.conversations() : std::vector<chatstore::QVConversationPtr>();
        m_fetchedAt = changes;
        QTimer::singleShot(kStepDelayMs, this, [this] {
            // A keystroke named them meanwhile, or the store changed since (its quiet timer reads them again).
            if (m_fetchedAt && *m_fetchedAt == m_storeChanges->load())
                nameConversations(std::exchange(m_fetched, {}), *m_fetchedAt);
            m_fetched.clear();
            m_fetchedAt.reset();
        });
    });
}

void MainSearch::nameConversations(std::vector<chatstore::QVConversationPtr> conversations, quint64 changes)
{
    m_named.clear();
    m_namedMade = true;
    m_namedAt = changes;
    for (auto &conversation : conversations) {
        QString name = conversation ? conversationName(*conversation) : QString();
        if (!name.isEmpty())
            m_named.emplace_back(std::move(conversation), std::move(name));
    }
}

const std::vector<std::pair<chatstore::QVConversationPtr, QString>> &MainSearch::namedConversations()
{
    const quint64 changes = m_storeChanges->load();
    if (m_namedMade && m_namedAt == changes)
        return m_named;
    if (m_fetchedAt && *m_fetchedAt == changes) {
        // Read by the preparation, still to be named.
        m_fetchedAt.reset();
        nameConversations(std::exchange(m_fetched, {}), changes);
    } else {
        nameConversations(m_sources.conversations ? m_sources.conversations()
                                                  : std::vector<chatstore::QVConversationPtr>(),
                          changes);
    }
    return m_named;
}

QVXPhonebookManager *MainSearch::phonebookManager() const
{
    if (m_sources.allowPhonebook && !m_sources.allowPhonebook())
        return nullptr;
    return m_sources.phonebookManager;
}

bool MainSearch::isPreparingContacts() const
{
    return !m_addressBookLoaded || m_localContacts->isReloading() || (m_sources.conversations && !m_namedMade)
        || (phonebookManager() && (!m_phonebookLoaded || m_corvantaContacts->isPreparingSearch()));
}

void MainSearch::loadSources()
{
    // Typed before the lists were prepared: they are loaded now, at once.
    if (!m_phonebookLoaded) {
        m_phonebookLoaded = true;
        m_corvantaContacts->setPhonebookManager(phonebookManager());
        m_corvantaContacts->reloadPhonebookRecords();
    }
    if (!std::exchange(m_addressBookLoaded, true))
        reloadAddressBook();
    else if (m_localContacts->isReloading())
        m_localContacts->finishReload();
}

void MainSearch::reloadAddressBook()
{
    m_localContacts->reloadLocalContacts(m_sources.addressBookContacts ? m_sources.addressBookContacts()
                                                                       : LocalContactList());
}

void MainSearch::setText(const QString &text)
{
    m_text = text;
    const bool results = !text.isEmpty();
    if (results != m_showsResults) {
        m_showsResults = results;
        emit paneChanged(results);
    }
    if (results)
        search();
}

bool MainSearch::setFilterTag(int tag)
{
    if (tag < 0 || tag > int(QVKMainScreenSearchFilter::chat))
        return false;
    m_filter = static_cast<QVKMainScreenSearchFilter>(tag);
    if (!m_text.isEmpty())
        search();
    return true;
}

void MainSearch::searchContacts()
{
    if (m_keyword.isEmpty())
        return;
    m_corvantaContacts->searchPhonebookRecords(m_keyword, m_filter);
    m_localContacts->searchLocalContacts(m_keyword, m_filter);
    updateSearchCategories();
    emit resultsChanged();
}

QString MainSearch::conversationName(const chatstore::QVConversation &conversation)
{
    if (const auto *group = dynamic_cast<const chatstore::QVGroupConversation *>(&conversation))
        return group->roomName();
    const auto remote = conversation.remoteContact();
    return remote ? remote->displayName() : QString();
}

void MainSearch::search()
{
    loadSources();
    m_keyword = m_text;
    const quint64 generation = ++m_generation;
    m_corvantaContacts->searchPhonebookRecords(m_keyword, m_filter);
    m_localContacts->searchLocalContacts(m_keyword, m_filter);
    m_conversationResults.clear();
    // The messages of an earlier keyword never show beside this one's other hits.
    m_messageResults.clear();
    m_pendingGeneration = 0;
    const bool chat = m_filter == QVKMainScreenSearchFilter::all || m_filter == QVKMainScreenSearchFilter::chat;
    if (chat) {
        for (const auto &[conversation, name] : namedConversations())
            if (chatstore::containsIgnoringCase(name, m_keyword))
                m_conversationResults.push_back(conversation);
        if (m_sources.messages) {
            m_pendingGeneration = generation;
            QPointer<MainSearch> self(this);
            m_sources.messages->search(m_keyword, [self, generation](std::vector<chatstore::QVMessagePtr> messages) {
                if (!self || self->m_pendingGeneration != generation)
                    return; // a newer search (or none) owns the section now
                self->m_pendingGeneration = 0;
                self->m_messageResults = std::move(messages);
                self->updateSearchCategories();
                emit self->resultsChanged();
            });
        }
    }
    updateSearchCategories();
    emit resultsChanged();
}

void MainSearch::updateSearchCategories()
{
    m_categories.clear();
    if (!m_corvantaContacts->searchResults().isEmpty())
        m_categories.append(Category::corvantaContacts);
    if (!m_localContacts->searchResults().isEmpty())
        m_categories.append(Category::localContacts);
    if (!m_conversationResults.empty())
        m_categories.append(Category::conversation);
    if (!m_messageResults.empty())
        m_categories.append(Category::message);
}

QList<QVXPhonebookRecordPtr> MainSearch::phonebookResults() const { return m_corvantaContacts->searchResults(); }
LocalContactList MainSearch::localResults() const { return m_localContacts->searchResults(); }

QImage MainSearch::cachedAvatar(const QVXPhonebookRecord &record) const
{
    if (!m_sources.avatarManager || record.imUser().isEmpty())
        return {};
    return m_sources.avatarManager->cachedAvatar(record.imUser(), false, false);
}

int MainSearch::rowCount(Category category) const
{
    switch (category) {
    case Category::corvantaContacts: return int(m_corvantaContacts->searchResults().size());
    case Category::localContacts: return int(m_localContacts->searchResults().size());
    case Category::coporateContacts: return 0;
    case Category::conversation: return int(m_conversationResults.size());
    case Category::message: return int(m_messageResults.size());
    }
    return 0;
}

void MainSearch::activate(Category category, int row)
{
    MainSearchNavigator *navigator = m_navigator.get();
    if (!navigator || row < 0 || row >= rowCount(category))
        return;
    switch (category) {
    case Category::corvantaContacts: navigator->showPhonebookRecord(m_corvantaContacts->searchResults().at(row)); break;
    case Category::localContacts: navigator->showLocalContact(m_localContacts->searchResults().at(row)); break;
    case Category::coporateContacts: break;
    case Category::conversation: navigator->showConversation(m_conversationResults.at(row), nullptr); break;
    case Category::message: {
        const auto &message = m_messageResults.at(row);
        if (auto conversation = message->inConversation())
            navigator->showConversation(conversation, message);
        break;
    }
    }
}

} // namespace tarnel
