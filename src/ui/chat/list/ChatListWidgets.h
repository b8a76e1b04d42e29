#pragma once

#include "ui/chat/common/ChatSheets.h"
#include "ui/chat/list/ChatList.h"
#include "ui/chat/list/ChatRootState.h"
#include "ui/chat/list/GroupCreationFlow.h"
#include "ui/chat/room/ChatRoomWidgets.h"
#include "ui/common/ScreenServices.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QListView;
class QSplitter;
class QStackedWidget;
class QToolButton;

namespace tarnel {

class ScreenRegistry;

// The conversation list pane: the search field, the list (or, while searching, the "CHATS" and "MESSAGES"
// results) painted by one cell delegate, and the new-conversation button. A click, Enter or Return on a row
// opens it; the row of the conversation open in the chat room stays selected across reloads, and a reload
// changes rows in place, so the scroll position stays too.
class QVKChatListViewController : public QWidget
{
    Q_OBJECT
public:
    explicit QVKChatListViewController(QWidget *parent = nullptr);

    ChatList &chatList() { return *m_list; }
    QLineEdit *searchField() const { return m_searchField; }
    QListView *outlineView() const { return m_listView; }
    QListView *searchView() const { return m_searchView; }
    // Rebinds the views after the list's sources changed.
    void modelsChanged();

signals:
    void singleChatRequested();
    void groupChatRequested();

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void selectRow(int row);
    // The first result the user can open (section titles are not), from `from` on; invalid when there is none.
    QModelIndex firstResult(int from = 0) const;

    ChatList *m_list;
    QLineEdit *m_searchField = nullptr;
    QToolButton *m_newButton = nullptr;
    QStackedWidget *m_views = nullptr;
    QListView *m_listView = nullptr;
    QListView *m_searchView = nullptr;
    // The open conversation whose row the last reload selected.
    chatstore::ObjectId m_selectedOpen;
};

// The right pane before a conversation is opened (the chat room comes later).
class QVKEmptyChatRoomViewController : public QWidget
{
    Q_OBJECT
public:
    explicit QVKEmptyChatRoomViewController(QWidget *parent = nullptr);
    // Why the pane is empty again (the open conversation was deleted); "" hides it.
    void setNotice(const QString &text);
    QString notice() const;

private:
    QLabel *m_notice = nullptr;
};

// The two panes of the chat tab: the list (300 to 400 wide) beside the room pane.
class QVKChatSplitViewController : public QWidget
{
    Q_OBJECT
public:
    explicit QVKChatSplitViewController(QWidget *parent = nullptr);

    QVKChatListViewController *chatListVC() const { return m_listVC; }
    QWidget *roomPane() const;
    QVKChatRoomViewController *chatRoomVC() const { return m_roomVC; }
    QVKEmptyChatRoomViewController *emptyRoomVC() const { return m_emptyRoom; }
    // The room pane shows the conversation (the empty room for none).
    void loadConversation(const chatstore::QVConversationPtr &conversation,
                          const chatstore::QVMessagePtr &targetMessage);
    QSplitter *splitter() const { return m_splitter; }

signals:
    // Another pane took the room pane's place (the room for the empty room, or back).
    void roomPaneChanged();

private:
    QSplitter *m_splitter = nullptr;
    QVKChatListViewController *m_listVC = nullptr;
    QStackedWidget *m_room = nullptr;
    QVKEmptyChatRoomViewController *m_emptyRoom = nullptr;
    QVKChatRoomViewController *m_roomVC = nullptr;
};

// The chat tab: the connection line, the new-conversation button, the split view, and the "no conversations"
// layer while the user has none. It opens a conversation for the main search and chat notifications.
class QVKChatRootViewController : public QWidget, public MainContentScreen, public ConversationPresenting
{
    Q_OBJECT
public:
    explicit QVKChatRootViewController(QWidget *parent = nullptr);
    ~QVKChatRootViewController() override;

    // The session's chat store, phonebook names, pictures and chat engine.
    static ChatList::Sources listSourcesOf(const SessionServices &services);
    static ChatRootState::Sources rootSourcesOf(const SessionServices &services);
    void receiveServices(const SessionServices &services) override;
    // Tests: sources of their own.
    void setSources(ChatList::Sources list, ChatRootState::Sources root, GroupCreationFlow::Sources group = {});

    // A new group (the group sheet's outcome): made on the server, its room made and its members invited,
    // then shown here.
    GroupCreationFlow &groupCreation() { return *m_groupFlow; }

    // The new-conversation sheets, over the room pane: the contact picker for a single chat, or the group
    // creation sheet. Closing either shows the "no conversations" layer again when there still is none. A sheet
    // goes when another pane takes the place of the one it covers (a conversation opened over the empty room,
    // the room closed, the "no conversations" layer); one going away gives way to a new one at once.
    enum class NewChatKind { single, group };
    void presentNewChatSheet(NewChatKind kind);
    // The sheet on show (a QVKIMContactSelectionViewController or QVKGroupCreationViewController), or none.
    QWidget *presentedSheet() const;
    // The single chat with a picked person (made when there is none yet), shown.
    void openSingleChat(const QVXPhonebookRecordPtr &record);

    chatstore::QVConversationPtr shownConversation() const override { return m_shown; }
    void showConversation(const chatstore::QVConversationPtr &conversation) override;
    void showConversation(const chatstore::QVConversationPtr &conversation,
                          const chatstore::QVMessagePtr &targetMessage) override;
    chatstore::QVMessagePtr targetMessage() const { return m_target; }

    QVKChatSplitViewController *chatSplitVC() const { return m_split; }
    QWidget *noChatLayer() const { return m_noChatLayer; }
    // The tab's title and, beside it, the state of the chat connection.
    QLabel *titleLabel() const { return m_titleLabel; }
    QLabel *statusLabel() const { return m_statusLabel; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void observe();
    void refreshAfterSheetDismissal();
    // Dismisses the sheet when the pane it covers is no longer the one shown.
    void followPaneChange();

    ChatRootState *m_state;
    GroupCreationFlow *m_groupFlow;
    GroupCreationFlow::Sources m_session;
    SessionServices m_services;
    std::weak_ptr<chatstore::QVChatDatabaseManager> m_database;
    QPointer<QVKChatRoomPresentAnimator> m_sheetAnimator;
    QPointer<QWidget> m_sheetPane; // the pane the sheet covers
    QLabel *m_titleLabel = nullptr;
    QLabel *m_statusLabel = nullptr;
    QToolButton *m_newButton = nullptr;
    QStackedWidget *m_body = nullptr;
    QVKChatSplitViewController *m_split = nullptr;
    QWidget *m_noChatLayer = nullptr;
    chatstore::QVConversationPtr m_shown;
    chatstore::QVMessagePtr m_target;
};

// Registers "QVKChatStoryboard": "QVKChatRootViewController", "QVKChatSplitViewController",
// "QVKChatListViewController", "QVKEmptyChatRoomViewController".
void registerChatScreens(ScreenRegistry &registry);

} // namespace tarnel
