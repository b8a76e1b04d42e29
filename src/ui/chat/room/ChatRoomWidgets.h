#pragma once

#include "ui/chat/bubbles/BubbleDelegate.h"
#include "ui/chat/common/ChatSheets.h"
#include "ui/chat/room/ChatRoom.h"
#include "ui/common/ScreenServices.h"

#include <QPointer>
#include <QWidget>

class QAction;
class QLabel;
class QListView;
class QPlainTextEdit;
class QToolButton;

namespace tarnel {

class FloatingDayHeader;
class QVKCircularImageView;
class PastedPictures;
class PendingAttachmentStrip;
class QVKDropView;
class QVKMessageInputTextView;
class VoiceClipSession;

class ScreenRegistry;

// The chat room pane: the title bar, the message list (oldest at the top, the newest at the bottom; older
// pages come as the user nears the top) and the composer (Return sends, Shift+Return breaks the line).
class QVKChatRoomViewController : public QWidget, public MessageListHolder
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
    // The sheets over the room cover its list; once the last goes, focus is back in the composer.
    QWidget *messageListView() const override;
    QWidget *restingFocus() const override;
    void uncovered() override;
    QPlainTextEdit *messageTextView() const { return m_text; }
    QLabel *conversationDisplayNameLabel() const { return m_title; }
    // The picture of whom the conversation is with, before the name.
    QVKCircularImageView *chatRoomAvatrView() const { return m_avatar; }
    static constexpr int kTitlePictureSide = 24;
    QToolButton *sendButton() const { return m_send; }
    // The loading row is a row of the list (the first), shown while older messages may come from the server.
    bool loadingRowShown() const;
    QLabel *lastSeenLabel() const { return m_lastSeen; }
    QToolButton *audioCallButton() const { return m_audioCall; }
    QToolButton *videoCallButton() const { return m_videoCall; }
    // The paper clip: Qt's or the desktop's file dialog; the chosen files join the pending ones.
    QToolButton *attachmentButton() const { return m_attach; }
    // The picture chooser: the same dialog, offering only the picture types.
    QToolButton *pictureAttachmentButton() const { return m_attachPicture; }
    static QStringList pictureFileTypes();
    // The composer's reply panel: the answered message's picture, author and line.
    QWidget *replyPanelView() const { return m_replyPanel; }
    QLabel *replyUsernameLabel() const { return m_replyName; }
    QLabel *replyMessageLabel() const { return m_replyText; }
    QLabel *replyMessageImageView() const { return m_replyPicture; }
    static constexpr int kReplyPictureSide = 48;
    // Opens the location picker over the room; its choice is sent as a location message.
    void presentLocationPicker();
    // The map services the session handed over (receiveServices); none before, or from a session without maps.
    maps::MapServices mapServices() const;
    QVKMessageInputTextView *messageInputView() const { return m_input; }
    PendingAttachmentStrip *attachmentCollectionView() const { return m_attachments; }
    const bubbles::BubbleViewParts &bubbleParts() const { return m_bubbles; }
    // The day floating over the list's top while the user scrolls it.
    FloatingDayHeader *floatingDayHeader() const { return m_dayHeader; }

    // The conversation's details sheet, and the forward target picker for a message, over the room.
    void presentDetails();
    void presentForward(const chatstore::QVMessagePtr &message);
    QWidget *presentedSheet() const;

    // Copy (Ctrl+C) on the list: the current message's text to the clipboard, whole; of a row that holds only
    // the start of a very long text, once the whole is read off the main thread.
    void copyCurrentMessage();

    // The top zone: older messages are asked for while the list is this close to its top.
    static constexpr int kTopZone = 64;
    // A screen made ahead of use draws a sample bubble once the event loop is idle (once per process), so the
    // first room opened does not pay the first use of the list's fonts and formats; true once that has run.
    static constexpr int kFirstPaintDelayMs = 200;
    static bool firstPaintPrepared();

signals:
    // The room is to show another conversation (a forward's target): the chat screens open it, selecting
    // its row; a room on its own opens it itself.
    void conversationRequested(const chatstore::QVConversationPtr &conversation);
    // The shown conversation was deleted and the room emptied; `why` says so (already translated).
    void conversationClosed(const QString &why);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void modelChanged();
    // Whether the room shows that conversation (the same stored one).
    bool showsConversation(const chatstore::QVConversationPtr &conversation) const;
    void scrolled(int value);
    void userScrolling();
    QString topDayText() const;
    void loadOlder();
    bool isNearTop() const;
    void loadOlderWhileShort();
    // While the list's first layout of a room just opened waits for its turn, a step that needs the rows laid
    // out is queued again behind it (true); false when the step can run now.
    bool waitsForFirstLayout(void (QVKChatRoomViewController::*step)());
    void showTarget();
    void refreshComposer();
    // The send button: records a voice clip while there is nothing to send.
    void refreshSendButton();
    void fitTextHeight();
    void chooseFiles(bool picturesOnly);
    void refreshReplyPanel();
    void showReplyPicture();
    void refreshTitleBar();
    void refreshTitlePicture();
    void setUpComposer(QWidget *composer);
    void sendOrRecord();
    void bubbleAction(bubbles::BubbleAction action, const QString &uid);

    ChatRoom *m_room;
    SessionServices m_services;
    QPointer<QVKChatRoomPresentAnimator> m_sheet;
    chatstore::QVConversationPtr m_sheetConversation; // the one m_sheet was opened for
    chatstore::ObjectId m_listedConversation;         // the one the list shows (none: null)
    ElidingLabel *m_title = nullptr;
    QVKCircularImageView *m_avatar = nullptr;
    QToolButton *m_detailsButton = nullptr;
    QLabel *m_lastSeen = nullptr;
    QListView *m_list = nullptr;
    QAction *m_replyAction = nullptr;
    bubbles::BubbleViewParts m_bubbles;
    FloatingDayHeader *m_dayHeader = nullptr;
    QWidget *m_replyPanel = nullptr;
    QLabel *m_replyText = nullptr;
    QLabel *m_replyName = nullptr;
    QLabel *m_replyPicture = nullptr;
    QString m_replyPictureUid;
    QString m_replyPicturePath;
    PendingAttachmentStrip *m_attachments = nullptr;
    QVKMessageInputTextView *m_input = nullptr;
    QPlainTextEdit *m_text = nullptr;
    QVKDropView *m_dropView = nullptr;
    VoiceClipSession *m_voice = nullptr;
    PastedPictures *m_pasted = nullptr;
    QWidget *m_inputRow = nullptr;
    QWidget *m_recordingView = nullptr;
    QLabel *m_recordingDuration = nullptr;
    QToolButton *m_attach = nullptr;
    QToolButton *m_attachPicture = nullptr;
    QToolButton *m_send = nullptr;
    QToolButton *m_audioCall = nullptr;
    QToolButton *m_videoCall = nullptr;
    QToolButton *m_location = nullptr;
    QVKChatRoomPresentAnimator *m_locationSheet = nullptr;
    QWidget *m_composer = nullptr;
    bool m_atBottom = true;
    bool m_placingTarget = false; // the list is being scrolled to the target: no older page joins meanwhile
    int m_keepFromBottom = -1;
    bool m_updatingText = false;
    bool m_typing = false; // the room hears the composer's own text: nothing to put back
    // A conversation was opened while the composer could not take focus (the room hidden, or a sheet over it):
    // it takes focus once it can.
    bool m_composerFocusDue = false;
    // The list was to see whether it is too short to scroll (a room opened, a page arrived) while the room was out
    // of view, where it has no height to tell: it looks once the room shows.
    bool m_shortCheckDue = false;
    quint64 m_copies = 0; // copies asked for: a whole text read late copies only when still the latest
};

void registerChatRoomScreens(ScreenRegistry &registry);

} // namespace tarnel
