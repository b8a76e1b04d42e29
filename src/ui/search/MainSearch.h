#pragma once

#include "chatstore/QVConversation.h"
#include "chatstore/MessageSearcher.h"
#include "chatstore/QVMessage.h"
#include "directory/QVKMainScreenSearchFilter.h"
#include "directory/QVXPhonebookManager.h"
#include "directory/QVXPhonebookRecord.h"
#include "foundation/LocalContact.h"
#include "ui/common/SearchText.h"
#include "ui/common/WeakDelegate.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tarnel {

namespace chatstore {
class QVChatDatabaseManager;
}
class QVCorvantaContacts;
class QVKAvatarManager;
class QVLocalContacts;

// Where a hit leads. The owner (the main content screen) opens its Phonebook or Chat pane on it.
class MainSearchNavigator : public DelegateTarget
{
public:
    virtual void showPhonebookRecord(const QVXPhonebookRecordPtr &record) = 0;
    virtual void showLocalContact(const LocalContact &contact) = 0;
    // `targetMessage`: the message to scroll to, or none.
    virtual void showConversation(const chatstore::QVConversationPtr &conversation,
                                  const chatstore::QVMessagePtr &targetMessage) = 0;
};

// The main window's search: the text and filter the user sets, the results in sections, and the way to a hit.
//
// An empty text shows the dial pad and searches nothing (the last results stay for the next showing); any
// other text shows the results and searches every source the filter reaches. The contact and conversation
// sections are filled at once; the message section follows when the store's answer arrives, and an answer to
// an older keystroke is dropped, so a slow search never overwrites a newer one. The phonebook and address-book
// sections follow their lists: a phonebook fetch or an address-book load re-runs the current search there.
//
// Main thread only.
class MainSearch : public QObject
{
    Q_OBJECT
public:
    // In section order; the raw value is the section's title.
    enum class Category { corvantaContacts, localContacts, coporateContacts, conversation, message };
    static QString title(Category category);

    struct Sources {
        QPointer<QVXPhonebookManager> phonebookManager;
        // Whether the account may view the phonebook (the signed-in profile's right); none: it may. Without
        // the right no phonebook entry is searched or listed.
        std::function<bool()> allowPhonebook;
        // The address book's contacts as last loaded (the session's ContactStoreProvider).
        std::function<LocalContactList()> addressBookContacts;
        // The conversations of the chat list, in its order, read from the chat store: the list and the names
        // are kept from one search to the next until the store reports a change (kObjectsDidChangeNotification,
        // kContextDidSaveNotification, kStoreDidExecuteBatchNotification).
        std::function<std::vector<chatstore::QVConversationPtr>()> conversations;
        std::shared_ptr<chatstore::MessageSearcher> messages;
        // The pictures of phonebook entries, read from its cache only; none: every entry shows the default.
        QPointer<QVKAvatarManager> avatarManager;
    };

    explicit MainSearch(Sources sources, QObject *parent = nullptr);
    ~MainSearch() override;
    // Replaces the sources; the next search reads them afresh.
    void setSources(Sources sources);

    // The phonebook's and the address book's lists and search texts, and the conversations' names, are prepared
    // kPrepareContactsDelayMs after the sources are set (the phonebook's in the background), so the first
    // keystroke finds them made; the conversations' again kPrepareConversationsDelayMs after the chat store
    // last changed. A
    // keystroke before that loads them at once; one while the phonebook's is under way is answered from the
    // list before and searched again when it lands.
    static constexpr int kPrepareContactsDelayMs = 200;
    static constexpr int kPrepareConversationsDelayMs = 1000;
    // Between two steps of a preparation: a timer, not a posted call, so that the event loop's other sources
    // (input, timers) get their turn between the steps.
    static constexpr int kStepDelayMs = 1;
    bool isPreparingContacts() const;
    // The phonebook the searches read: none while the account may not view it.
    QVXPhonebookManager *phonebookManager() const;

    // The user's text: the empty text brings the dial pad back, any other runs the search.
    void setText(const QString &text);
    QString text() const { return m_text; }
    // The pop-up's tag (0-4 in filter order): stored, then the current text is searched again. Another tag
    // changes nothing and returns false.
    bool setFilterTag(int tag);
    QVKMainScreenSearchFilter filter() const { return m_filter; }
    // Whether the pane shows the results (else the dial pad).
    bool showsResults() const { return m_showsResults; }

    // The keyword of the results on show.
    QString searchKeyword() const { return m_keyword; }
    const QList<Category> &searchCategories() const { return m_categories; }
    int rowCount(Category category) const;
    QList<QVXPhonebookRecordPtr> phonebookResults() const;
    LocalContactList localResults() const;
    const std::vector<chatstore::QVConversationPtr> &conversationResults() const { return m_conversationResults; }
    const std::vector<chatstore::QVMessagePtr> &messageResults() const { return m_messageResults; }
    // A conversation's name as the results show it; empty for one that is never a result.
    static QString conversationName(const chatstore::QVConversation &conversation);

    // The picture of a phonebook entry's chat user (as a person, thumbnail size) when the avatar cache already
    // holds it; null otherwise (no chat user, no address, nothing cached: the default picture shows). Never
    // starts a download: the search shows what is there.
    QImage cachedAvatar(const QVXPhonebookRecord &record) const;

    // Whether the message answer of the current search is still to come.
    bool isSearchingMessages() const { return m_pendingGeneration != 0; }
    // Counts the searches run; each message answer belongs to one.
    quint64 generation() const { return m_generation; }

    void setNavigator(MainSearchNavigator *navigator) { m_navigator = navigator; }
    // Opens a hit (a double-click or Enter on its row); a row outside the section does nothing.
    void activate(Category category, int row);

signals:
    void paneChanged(bool showsResults);
    // The sections or their rows changed.
    void resultsChanged();

private:
    void prepareContactsLater();
    // The next step of the preparation the sources' setting started, when the one before is done.
    void prepareNext();
    void loadSources();
    void reloadAddressBook();
    void search();
    void searchContacts();
    void updateSearchCategories();
    // The conversations with a name, in the source's order, as the store holds them now.
    const std::vector<std::pair<chatstore::QVConversationPtr, QString>> &namedConversations();
    void prepareConversations();
    void nameConversations(std::vector<chatstore::QVConversationPtr> conversations, quint64 changes);

    Sources m_sources;
    QVCorvantaContacts *m_corvantaContacts = nullptr;
    QVLocalContacts *m_localContacts = nullptr;
    bool m_phonebookLoaded = false; // its list is loaded or being loaded in the background
    bool m_addressBookLoaded = false; // likewise
    bool m_addressBookScheduled = false;
    quint64 m_preparation = 0;        // the preparation under way (0: none)
    WeakDelegate<MainSearchNavigator> m_navigator;

    QString m_text;
    QString m_keyword;
    QVKMainScreenSearchFilter m_filter = QVKMainScreenSearchFilter::all;
    bool m_showsResults = false;
    QList<Category> m_categories;
    std::vector<chatstore::QVConversationPtr> m_conversationResults;
    // The conversations read last and their names; made when m_storeChanges stood at m_namedAt. The counter
    // is bumped by the store's notifications, some of which are posted on its worker threads.
    std::vector<std::pair<chatstore::QVConversationPtr, QString>> m_named;
    bool m_namedMade = false;
    // Read by the preparation and named in its next step; m_fetchedAt: the counter when read.
    std::vector<chatstore::QVConversationPtr> m_fetched;
    std::optional<quint64> m_fetchedAt;
    quint64 m_namedAt = 0;
    std::shared_ptr<std::atomic<quint64>> m_storeChanges = std::make_shared<std::atomic<quint64>>(0);
    QTimer *m_prepareConversations = nullptr;
    std::vector<chatstore::QVMessagePtr> m_messageResults;
    quint64 m_generation = 0;
    quint64 m_pendingGeneration = 0;
};

} // namespace tarnel
