#pragma once

#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "ui/chat/list/ChatSearchResultModel.h"
#include "ui/chat/list/ConversationListModel.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

namespace tarnel {

namespace chatstore {
class MessageSearcher;
class QVChatDatabaseManager;
}

// The chat tab's conversation list: the list over the store, the search into conversation names and message
// texts, opening what the user clicks, and keeping the open conversation selected across reloads.
//
// A reload reads every row again, selects the conversation open in the chat room when it is still listed
// and emits ScreenEvents' chatDataDidUpdate (the side menu recounts its chat badge). The events that ask for
// one (a parsed batch of messages, read states, a group's new picture, a draft) come in hundreds during a catch-up:
// they are answered together, one reload after a short pause, so the list reloads a few times a second at
// most. Main thread only.
class ChatList : public QObject
{
    Q_OBJECT
public:
    struct Sources {
        std::shared_ptr<chatstore::QVChatDatabaseManager> databaseManager;
        // The phonebook's name of a chat user id; may be empty.
        std::function<QString(const QString &userId)> phonebookName;
        // Message search off the main thread; none: the store's search on a background context.
        std::shared_ptr<chatstore::MessageSearcher> messageSearcher;
        // A conversation's picture; none: the conversation's own (avatar cache, then a download).
        ConversationListModel::AvatarLookup avatar;
    };

    // The pause that gathers reload requests.
    static constexpr int kReloadPauseMs = 250;

    explicit ChatList(QObject *parent = nullptr);
    ~ChatList() override;

    void setSources(Sources sources);

    ConversationListModel *conversations() const { return m_conversations.get(); }
    ChatSearchResultModel *searchResults() const { return m_searchResults; }

    // Refetch, read every row again, reselect, announce.
    void reloadConversations();
    // A reload after the pause, however many ask in the meantime.
    void scheduleReload();
    int reloadCount() const { return m_reloadCount; }

    // Search text: one character or more searches (blanks too); empty ends the search.
    void search(const QString &text);
    bool isSearching() const { return m_searching; }
    QString searchText() const { return m_searchText; }
    // The messages' answer is still out.
    bool isSearchingMessages() const { return m_messagesPending; }

    // The conversation the chat room shows (set by whoever opens one), kept selected across reloads.
    void setOpenConversation(const chatstore::QVConversationPtr &conversation);
    chatstore::ObjectId openConversation() const { return m_open; }
    // The list's row of the open conversation; -1 when it is not listed (or not loaded).
    int openConversationRow() const;

    // Clicks: a conversation row opens it; a search result opens its conversation, a message at that message;
    // a section row does nothing.
    void activateConversationRow(int row);
    void activateSearchRow(int row);

signals:
    void conversationActivated(const chatstore::QVConversationPtr &conversation,
                               const chatstore::QVMessagePtr &targetMessage);
    // After each reload: the row to select (-1: none).
    void reloaded(int selectRow);
    void searchingChanged(bool searching);

private:
    void observe();

    Sources m_sources;
    std::weak_ptr<chatstore::QVChatDatabaseManager> m_database;
    std::unique_ptr<ConversationListModel> m_conversations;
    ChatSearchResultModel *m_searchResults;
    QTimer m_reloadTimer;
    int m_reloadCount = 0;
    bool m_searching = false;
    bool m_messagesPending = false;
    QString m_searchText;
    quint64 m_searchGeneration = 0;
    chatstore::ObjectId m_open;
};

} // namespace tarnel
