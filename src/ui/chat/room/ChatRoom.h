#pragma once

#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "ui/chat/room/LastSeen.h"
#include "ui/chat/room/MessageWindowModel.h"

#include <QObject>
#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

namespace tarnel {

namespace chat {
class QVChatManager;
class QVKChatRoomManager;
class QVXMessageNetworkFetcher;
} // namespace chat
namespace chatstore {
class ContextEvents;
struct ContextChangesInfo;
class QVChatDatabaseManager;
class StoreEvents;
} // namespace chatstore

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
        // Places a call through the calling layer (true when the engine made one).
        std::function<bool(const QString &to, const QString &displayName, bool video)> placeCall;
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
    // The message the last load was asked to show (a search hit, a notification): the window was paged until
    // it holds it. Empty without one, when it is not a message of the conversation, or once it was shown: a
    // place the room scrolled to for the user is visited once, not on every return.
    QString targetMessageUid() const { return m_targetUid; }
    // The screen put the target in view.
    void targetShown() { m_targetUid.clear(); }
    // The room came into view (a tab, a pane, a notification): what arrived while it was hidden is read now,
    // the badges hear of it, and the read position is synced.
    void shown();
    MessageWindowModel *window() const { return m_window.get(); }
    MessageListModel *messages() const { return m_list.get(); }
    // What the list view shows: the loading row (while it is due) above the messages.
    MessageRowsModel *rows() const { return m_rows.get(); }
    QString title() const { return m_title; }
    // The user may not write here (a group the user is not a member of).
    bool noMessageInput() const { return m_noMessageInput; }

    // Composer.
    QString text() const { return m_text; }
    // The text the user typed; stored as the conversation's draft (removed when empty) once typing pauses
    // for kDraftQuietTime (at least every kDraftLongestWait while it goes on), and at once when the room
    // shows another conversation, gets other sources, goes or the program quits.
    void setText(const QString &text);
    static constexpr int kDraftQuietTime = 400;   // ms
    static constexpr int kDraftLongestWait = 3000; // ms
    QList<QUrl> attachmentURLs() const { return m_attachmentURLs; }
    // Adds picked or dropped files: files already waiting are skipped, and no more than kMaxAttachments wait;
    // false (with the "Each time you can only send 10 files" notice) when some had to be left out.
    bool addAttachments(const QList<QUrl> &urls);
    void removeAttachment(int index);
    chatstore::QVMessagePtr replyMessage() const { return m_replyMessage; }
    void setReplyMessage(const chatstore::QVMessagePtr &message);
    // What the composer's reply panel shows of the reply target: the author ("You" for the user's own) with
    // ":" and the line by the message's kind, or both empty when either is missing (a system line, a sender
    // that is not known); a picture (thumbnail or file-type picture) for pictures and files.
    struct ReplyPanel {
        QString uid;
        QString name;
        QString text;
        QString picturePath;
        QString typeImageName;
    };
    ReplyPanel replyPanel() const;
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
    // The loading row above the oldest message: only while the store has nothing older and the server has, and
    // not after a failed page until an older page is asked for again.
    bool showsLoadingRow() const;

    // The line under a one-to-one conversation's title (empty for groups).
    LastSeenTracker &lastSeen() { return m_lastSeen; }

    // The title bar's call buttons. A person: both, unless the contact is on a linked server. A group: audio
    // only, on a server that has group calls, not for a group of a linked server.
    bool audioCallAvailable() const;
    bool videoCallAvailable() const;
    // The number a call button dials ("" when there is nothing safe to dial): the person's user id, or the
    // group's conference number, each only as a plain number or user part on our own domain.
    QString callTarget() const;
    // Calls the one-to-one peer (video when asked) or the group's conference (audio only).
    bool call(bool video);
    static inline const QString kGroupCallPrefix = QStringLiteral("IMConference-");

    // Sends a location chosen in the picker as a location message (a reply to the reply target, which stays),
    // then syncs the read position. Servers before 5.2 also get the "[Location]" text.
    void sendLocation(double latitude, double longitude);

    // Sends the read position (the newest listed message) to the user's other devices and the peer, once for
    // each position in a session: opening a room and its coming into view name the same one. False when there
    // was nothing to sync. `newestUid` names a message just stored that the window may not
    // list yet (a location just sent).
    bool syncReadStatus(const QString &newestUid = QString());

signals:
    void conversationChanged();
    void titleChanged(const QString &title);
    void textChanged(const QString &text);
    void attachmentsChanged();
    void replyMessageChanged();
    // A notice for the user (already translated).
    void notice(const QString &text);
    // The shown conversation went from the store (deleted here, on another device or by a wipe): the room
    // emptied itself; `why` is the text to show in its place (already translated).
    void conversationClosed(const QString &why);
    // A server page ended (stored, or failed): the loading state is over either way.
    void olderPageArrived(bool failed);
    void loadingChanged();
    // The user sent a message from the room (text, files, a reply, a location): the list shows its end, where
    // the message joins, however far up the user had scrolled.
    void ownMessageSent();

private:
    // Unread messages of the shown conversation the main context just took in (stored here, or pushed by a
    // child context's save) are due to be marked read, when the room is shown.
    void noteArrivedMessages(const chatstore::ContextChangesInfo &changes);
    // True when marks were made (the read sync then followed them).
    bool markDueMessagesRead();
    // The newest message marked (none: none was unread).
    static chatstore::QVMessagePtr markReadIn(chatstore::Context &main, chatstore::ObjectId conversation);
    // The newest message the window lists (a burst's last stored among those of its millisecond); the read
    // position told when nothing newer was marked.
    chatstore::QVMessagePtr newestListed() const;
    void objectsDidChange(const chatstore::ContextChangesInfo &changes);
    QString titleOf(const chatstore::QVConversation &conversation) const;
    chatstore::Context *mainContext() const;
    void followLastSeen();
    void refreshLoadingRow();
    // Asks the server for the page of messages older than the window's oldest (one at a time).
    void fetchOlderFromServer();
    void pageToTarget(chatstore::ObjectId target);
    // A transfer of the file of a message went on or ended (the upload and download alike).
    void transferProgress(const QString &messageUid, double progress);
    void transferEnded(const QString &messageUid);
    std::shared_ptr<chatstore::Context> sharedMainContext() const;
    // Stores the typed text as the shown conversation's draft if it has not been yet.
    void storeDraft();

    Sources m_sources;
    std::weak_ptr<chatstore::QVChatDatabaseManager> m_database;
    chatstore::QVConversationPtr m_conversation;
    std::unique_ptr<MessageWindowModel> m_window;
    std::unique_ptr<MessageListModel> m_list;
    std::unique_ptr<MessageRowsModel> m_rows;
    std::unique_ptr<chat::QVKChatRoomManager> m_sender;
    std::unique_ptr<chat::QVXMessageNetworkFetcher> m_fetcher;
    chatstore::QVMessagePtr m_replyMessage;
    QList<QUrl> m_attachmentURLs;
    QString m_text;
    // Typed text waits here before it is stored: a long draft is not handed to the settings on each keystroke.
    QTimer m_draftTimer;
    QElapsedTimer m_draftWaitingSince;
    bool m_draftPending = false;
    QString m_title;
    QString m_targetUid;
    bool m_noMessageInput = false;
    bool m_loadingOlder = false;
    // The last server page failed: nothing is on its way, so no loading row claims there is (a list too short
    // to scroll would show it for good); the next ask for an older page clears it.
    bool m_olderPageFailed = false;
    // Conversations whose arrived unread messages are to be marked read in the next pass.
    std::vector<chatstore::QVConversationPtr> m_readDue;
    // The read position last told of each conversation in this session (the stream's resends carry a lost one).
    QHash<chatstore::ObjectId, QString> m_told;
    LastSeenTracker m_lastSeen;
    // Last, so they go first: the main context's changes and saves, and the attachments' transfers.
    std::unique_ptr<chatstore::ContextEvents> m_contextEvents;
    std::unique_ptr<chatstore::StoreEvents> m_storeEvents;
};

} // namespace tarnel
