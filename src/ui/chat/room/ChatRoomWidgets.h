#pragma once

#include "ui/chat/room/ChatRoom.h"
#include "ui/common/ScreenServices.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QListView;
class QPlainTextEdit;
class QToolButton;

namespace tarnel {

class QVKChatRoomPresentAnimator;
class ScreenRegistry;

// The chat room pane: the title bar, the message list (oldest at the top, the newest at the bottom; older
// pages come as the user nears the top) and the composer (Return sends, Shift+Return breaks the line).
class QVKChatRoomViewController : public QWidget
{
    Q_OBJECT
public:
    explicit QVKChatRoomViewController(QWidget *parent = nullptr);

    static ChatRoom::Sources sourcesOf(const SessionServices &services);
    void receiveServices(const SessionServices &services);
    void setSources(ChatRoom::Sources sources);

    void loadConversation(const chatstore::QVConversationPtr &conversation,
                          const chatstore::QVMessagePtr &targetMessage = nullptr);

    ChatRoom &room() { return *m_room; }
    QListView *messageOutlineView() const { return m_list; }
    QPlainTextEdit *messageTextView() const { return m_text; }
    QLabel *conversationDisplayNameLabel() const { return m_title; }
    QToolButton *sendButton() const { return m_send; }
    QLabel *loadingRow() const { return m_loadingRow; }
    QToolButton *detailsButton() const { return m_detailsButton; }

    // The conversation's details sheet, and the forward target picker for a message, over the room.
    void presentDetails();
    void presentForward(const chatstore::QVMessagePtr &message);
    QWidget *presentedSheet() const;

    // The top zone: older messages are asked for while the list is this close to its top.
    static constexpr int kTopZone = 64;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void modelChanged();
    void scrolled(int value);
    void loadOlder();
    bool isNearTop() const;
    void loadOlderWhileShort();
    void refreshLoadingRow();
    void refreshComposer();
    void fitTextHeight();
    void chooseFiles();

    ChatRoom *m_room;
    SessionServices m_services;
    QPointer<QVKChatRoomPresentAnimator> m_sheet;
    QLabel *m_title = nullptr;
    QToolButton *m_detailsButton = nullptr;
    QLabel *m_lastSeen = nullptr;
    QListView *m_list = nullptr;
    QLabel *m_loadingRow = nullptr;
    QWidget *m_replyPanel = nullptr;
    QLabel *m_replyText = nullptr;
    QLabel *m_attachments = nullptr;
    QPlainTextEdit *m_text = nullptr;
    QToolButton *m_attach = nullptr;
    QToolButton *m_send = nullptr;
    QWidget *m_composer = nullptr;
    bool m_atBottom = true;
    int m_keepFromBottom = -1;
    bool m_updatingText = false;
};

void registerChatRoomScreens(ScreenRegistry &registry);

} // namespace tarnel
