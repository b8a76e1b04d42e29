#pragma once

#include "ui/chat/bubbles/BubbleDelegate.h"
#include "ui/chat/gallery/MediaGalleryWidgets.h"
#include "ui/chat/gallery/MessageActions.h"

#include <QObject>
#include <QPointer>

#include "ui/chat/gallery/ImagePreview.h"

namespace tarnel {

class QVKChatRoomViewController;
class QVKChatRoomPresentAnimator;

// The chat room screen's answers to the bubbles' actions beyond reply and forward: the jump to a replied
// message, resend, download, open, export, the picture preview, the map and voice clips. One per room
// screen, made on the first action (`of`).
class RoomBubbleActions : public QObject
{
    Q_OBJECT
public:
    static RoomBubbleActions &of(QVKChatRoomViewController &room);

    // Answers one action on the message with `uid` (false when it is not one of these, or no such message
    // is listed).
    bool handle(bubbles::BubbleAction action, const QString &uid);

    MessageActions &actions() { return m_actions; }
    VoiceClipPlayback &playback() { return m_playback; }
    QVKImagePreviewViewController *preview() const { return m_preview; }

    // Scrolls to the message that `message` answers when it is listed, paging stored messages in when it is
    // not; false when it is not stored in the conversation.
    bool jumpToReply(const chatstore::QVMessagePtr &message);

    // The conversation's media gallery as a sheet over the room (the list's context menu, Ctrl+Shift+M).
    void presentGallery();
    QVKMediaGalleryViewController *gallery() const;
    // The room shows another conversation (or none): the gallery and the map of the one before close.
    void conversationChanged();
    // A place the user asked to see (a search hit) opened: the gallery and the map close, whatever they show.
    void closeOverRoom();

private:
    explicit RoomBubbleActions(QVKChatRoomViewController &room);

    QVKChatRoomViewController &m_room;
    MessageActions m_actions;
    VoiceClipPlayback m_playback;
    QPointer<QVKImagePreviewViewController> m_preview;
    QPointer<QWidget> m_map;
    chatstore::ObjectId m_mapConversation; // the conversation whose message the map shows
    QPointer<QVKChatRoomPresentAnimator> m_gallerySheet;
    QPointer<QVKMediaGalleryViewController> m_gallery;
    chatstore::ObjectId m_galleryConversation; // the conversation the gallery shows
};

} // namespace tarnel
