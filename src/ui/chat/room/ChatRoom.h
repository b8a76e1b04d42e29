#pragma once

#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "ui/chat/room/MessageWindowModel.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <memory>

namespace tarnel {

namespace chat {
class QVChatManager;
class QVKChatRoomManager;
class QVXMessageNetworkFetcher;
} // namespace chat
namespace chatstore {
class QVChatDatabaseManager;
}

// The chat room's logic: one conversation at a time, its message window, the read marks and the read
// sync, the draft, the reply target and sending. The widgets only show its state and forward what the user
// does.
class ChatRoom : public QObject
{
    Q_OBJECT
public:
    struct Sources {
        std::shared_ptr<chatstore::QVChatDatabaseManager> databaseManager;
        // The running chat engine: the stream the read sync goes over, the sender of new messages.
        QPointer<chat::QVChatManager> chatManager;
        // The phonebook's name of a chat user id; may be empty.
        std::function<QString(const QString &userId)> phonebookName;
        // Whether the room is on screen now: only then does a message that arrives count as read.
        std::function<bool()> isShown;
    };

    // At most this many files go with one message.
    static constexpr int kMaxAttachments = 10;

    explicit ChatRoom(QObject *parent = nullptr);
    ~ChatRoom() override;

    void setSources(Sources sources);

    // Shows a conversation (none: the room empties). The conversation is marked read, its newest messages
    // listed, its draft and stored reply target restored, and the read position synced.
    void loadConversation(const chatstore::QVConversationPtr &conversation,
                          const chatstore::QVMessagePtr &targetMessage = nullptr);
    chatstore::QVConversationPtr conversation() const { return m_conversation; }
    MessageWindowModel *window() const { return m_window.get(); }
    MessageListModel *messages() const { return m_list.get(); }
    QString title() const { return m_title; }
    // The user may not write here (a group the user is not a member of).
    bool noMessageInput() const { return m_noMessageInput; }

    // Composer.
    QString text() const { return m_text; }
    // The text the user typed; stored as the conversation's draft (removed when empty).
    void setText(const QString &text);
    QList<QUrl> attachmentURLs() const { return m_attachmentURLs; }
    // Adds picked or dropped files: files already waiting are skipped, and no more than kMaxAttachments wait;
    // false (with the "Each time you can only send 10 files" notice) when some had to be left out.
    bool addAttachments(const QList<QUrl> &urls);
    void removeAttachment(int index);
    chatstore::QVMessagePtr replyMessage() const { return m_replyMessage; }
    void setReplyMessage(const chatstore::QVMessagePtr &message);
    // Sends the composer's text (and waiting files) as the reply to the reply target, then empties the
    // composer, the draft and the reply target. False when there was nothing to send.
    bool send();

    // Older messages: the next page from the store while it has older ones, else from the server.
    bool isLoadingMessage() const { return m_loadingOlder; }
    // Widens the window by a page of stored messages; the message to keep in place (none: nothing came).
    chatstore::QVMessagePtr loadOlderStoredMessages();
    // The list was scrolled (nearTop: within the top zone). Near the top, stored older messages join the
    // window at once (the message to keep in place is returned); when the store has none left, one server
    // page is asked for and `olderPageArrived` follows; its messages join the list as they are stored.
    chatstore::QVMessagePtr loadOlderMessagesIfNeeded(bool nearTop);
    // The server may hold older messages than the store (it said so, or it was not asked yet).
    bool hasMoreMessagesOnServer() const;
    // The loading row above the oldest message: only while the store has nothing older and the server has.
    bool showsLoadingRow() const;

    // Marks every unread message of the shown conversation read; true when some were.
    bool markShownMessagesRead();
    // Sends the read position (the newest listed message) to the user's other devices and the peer.
    // False when there was nothing to sync.
    bool syncReadStatus();

signals:
    void conversationChanged();
    void titleChanged(const QString &title);
    void textChanged(const QString &text);
    void attachmentsChanged();
    void replyMessageChanged();
    // A notice for the user (already translated).
    void notice(const QString &text);
    // A server page ended (stored, or failed): the loading state is over either way.
    void olderPageArrived(bool failed);
    void loadingChanged();

private:
    void contextDidSave(const QVariantMap &userInfo);
    QString titleOf(const chatstore::QVConversation &conversation) const;
    chatstore::Context *mainContext() const;
    std::shared_ptr<chatstore::Context> sharedMainContext() const;

    Sources m_sources;
    std::weak_ptr<chatstore::QVChatDatabaseManager> m_database;
    chatstore::QVConversationPtr m_conversation;
    std::unique_ptr<MessageWindowModel> m_window;
    std::unique_ptr<MessageListModel> m_list;
    std::unique_ptr<chat::QVKChatRoomManager> m_sender;
    std::unique_ptr<chat::QVXMessageNetworkFetcher> m_fetcher;
    chatstore::QVMessagePtr m_replyMessage;
    QList<QUrl> m_attachmentURLs;
    QString m_text;
    QString m_title;
    bool m_noMessageInput = false;
    bool m_loadingOlder = false;
    bool m_readPending = false;
};

} // namespace tarnel
