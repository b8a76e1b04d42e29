/*
 * Answers the chat room's bubble actions and keeps the windows they open over the room. `of` makes
 * one instance per room as the room's direct child, so it lives as long as the room screen does.
 * The constructor fills MessageActions' sources with dialogs, the picture preview and a map
 * window, and connects voice clip playback to the bubble delegate. `handle` finds a message among
 * the window model's loaded rows and sends the action on. The gallery sheet and the map each
 * remember the conversation they were opened for, so `conversationChanged` and `closeOverRoom` can
 * close them.
 */
#include "ui/chat/room/RoomBubbleActions.h"

#include "chatstore/Context.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/Log.h"
#include "ui/chat/common/ChatSheets.h"
#include "ui/chat/common/ChatText.h"
#include "ui/chat/gallery/FileDialogs.h"
#include "ui/chat/gallery/ImagePreview.h"
#include "ui/chat/room/ChatRoomWidgets.h"
#include "ui/common/DialogBesideCalls.h"
#include "ui/maps/MapServices.h"
#include "ui/maps/MapWidgets.h"

#include <QAction>
#include <QDesktopServices>
#include <QFileDialog>
#include <QListView>
#include <QMessageBox>

namespace tarnel {

using namespace chatstore;

namespace {
const Logger kRoomActionsLog("Chat");
}

RoomBubbleActions &RoomBubbleActions::of(QVKChatRoomViewController &room)
{
    // Only direct children are searched, so a RoomBubbleActions under some nested widget is never
    // taken for this room's; a second call returns the one made by the first.
    if (auto *existing = room.findChild<RoomBubbleActions *>(QString(), Qt::FindDirectChildrenOnly))
        return *existing;
    return *new RoomBubbleActions(room);
}

RoomBubbleActions::RoomBubbleActions(QVKChatRoomViewController &room) : QObject(&room), m_room(room)
{
    MessageActions::Sources sources;
    // The callbacks stored in m_actions may run after a dialog answers, so each one checks this
    // guarded pointer and does nothing once the room screen is gone.
    QPointer<QVKChatRoomViewController> screen(&room);
    sources.askSavePath = [screen](const QString &name, std::function<void(const QString &)> chosen) {
        // Non-modal: the room stays usable.
        if (screen)
            fileSaveDialog(screen->window(), chatText(QStringLiteral("com.corvanta.chat.preview.export")), name,
                           std::move(chosen));
    };
    sources.confirmOpen = [screen](const QString &name, std::function<void(bool)> answer) {
        if (screen)
            openRunnableQuestion(screen->window(), name, std::move(answer));
    };
    // Unlike the other sources, a URL still opens when the screen is gone, just without a parent
    // window.
    sources.openUrl = [screen](const QUrl &url) { openWithDesktop(screen ? screen->window() : nullptr, url); };
    sources.showImage = [this](const QString &path, const QString &name) {
        // Only one picture preview at a time: a new request closes the one before, and the
        // QPointer turns null once that preview is deleted.
        if (m_preview)
            m_preview->close();
        QWidget *over = m_room.window();
        m_preview = new QVKImagePreviewViewController(over);
        m_preview->setUrl(path);
        m_preview->setFileName(name);
        m_preview->present();
    };
    sources.showMap = [this](double latitude, double longitude) {
        if (m_map)
            m_map->close();
        auto *map = new maps::QVKMapPreviewViewController(m_room.mapServices(), m_room.window());
        // A separate top-level window even though its parent is the room's window;
        // WA_DeleteOnClose then clears m_map when the user closes it.
        map->setWindowFlag(Qt::Window);
        map->setAttribute(Qt::WA_DeleteOnClose);
        map->setPinnedLocation(maps::GeoCoordinate{latitude, longitude});
        map->resize(640, 480);
        m_map = map;
        const QVConversationPtr shown = m_room.room().conversation();
        // Remembered so that `conversationChanged` closes the map once the room shows another
        // conversation; a room with no conversation records an empty ObjectId.
        m_mapConversation = shown ? shown->objectID() : ObjectId();
        map->show();
    };
    m_actions.setSources(std::move(sources));
    // The warning is plain text, deletes itself when closed, and opens without modality so the
    // room stays usable.
    connect(&m_actions, &MessageActions::exportFailed, this, [screen] {
        if (!screen)
            return;
        auto *box = new QMessageBox(QMessageBox::Warning, chatText(QStringLiteral("com.corvanta.chat.preview.export")),
                                    chatText(QStringLiteral("com.corvanta.chat.export.failed")), QMessageBox::Ok,
                                    screen->window());
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        openBesideCalls(box);
    });
    connect(&m_actions, &MessageActions::downloadRefused, this, [screen](const QString &, const QString &reason) {
        if (screen)
            tellDownloadRefused(screen->window(), reason);
    });
    auto *gallery = new QAction(chatText(QStringLiteral("com.corvanta.chat.gallery.show")), room.messageOutlineView());
    gallery->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_M));
    // The shortcut fires only while the focus is in the message list or one of its children.
    gallery->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(gallery, &QAction::triggered, this, &RoomBubbleActions::presentGallery);
    room.messageOutlineView()->addAction(gallery);
    connect(&m_playback, &VoiceClipPlayback::loadedChanged, this, [this] {
        if (bubbles::QVKMessageBubbleView *delegate = m_room.bubbleParts().delegate) {
            // The playing uid is set only while a clip is actually playing, so a paused clip's
            // bubble stops showing playback but keeps its position text.
            delegate->setPlayingUid(m_playback.isPlaying() ? m_playback.loadedUid() : QString());
            delegate->setClipPosition(m_playback.loadedUid(), m_playback.positionText());
        }
    });
    // The playing clip's bubble counts its position.
    connect(&m_playback, &VoiceClipPlayback::positionChanged, this, [this](const QString &uid, const QString &text) {
        if (bubbles::QVKMessageBubbleView *delegate = m_room.bubbleParts().delegate)
            delegate->setClipPosition(uid, text);
    });
}

bool RoomBubbleActions::handle(bubbles::BubbleAction action, const QString &uid)
{
    using bubbles::BubbleAction;
    MessageWindowModel *window = m_room.room().window();
    // messageWith looks only at the window's loaded messages, so an action on a message that is
    // not loaded, or with no window at all, returns false.
    const QVMessagePtr message = window ? window->messageWith(uid) : nullptr;
    if (!message)
        return false;
    switch (action) {
    case BubbleAction::replyPanel: jumpToReply(message); return true;
    case BubbleAction::resend: m_actions.resend(message); return true;
    case BubbleAction::download: m_actions.download(message); return true;
    case BubbleAction::openFile: m_actions.openFile(message); return true;
    case BubbleAction::exportFile: m_actions.exportAttachment(message); return true;
    case BubbleAction::image: m_actions.showImage(message); return true;
    case BubbleAction::showMap: m_actions.showMap(message); return true;
    case BubbleAction::play: {
        const QVAttachmentPtr attachment = message->attachment();
        // A message without an attachment starts nothing, yet the delegate is still told the
        // current playing state.
        if (attachment)
            m_playback.play(uid, attachment->localFileURL());
        if (m_room.bubbleParts().delegate)
            m_room.bubbleParts().delegate->setPlayingUid(m_playback.isPlaying() ? m_playback.loadedUid() : QString());
        return true;
    }
    case BubbleAction::pause:
        m_playback.pause(uid);
        if (m_room.bubbleParts().delegate)
            m_room.bubbleParts().delegate->setPlayingUid(m_playback.isPlaying() ? m_playback.loadedUid() : QString());
        return true;
    default: return false;
    }
}

bool RoomBubbleActions::jumpToReply(const QVMessagePtr &message)
{
    const QString target = message ? message->replyTo() : QString();
    const QVConversationPtr conversation = m_room.room().conversation();
    // A message that answers nothing, or a room with no conversation, has no reply to jump to.
    if (target.isEmpty() || !conversation)
        return false;
    MessageRowsModel *rows = m_room.room().rows();
    const int row = rows ? rows->rowOfUid(target) : -1;
    // The replied message is already listed: it becomes the current row and is centred in the
    // view.
    if (row >= 0) {
        const QModelIndex index = rows->index(row, 0);
        m_room.messageOutlineView()->setCurrentIndex(index);
        m_room.messageOutlineView()->scrollTo(index, QAbstractItemView::PositionAtCenter);
        return true;
    }
    Context *context = message->managedObjectContext();
    const QVContactPtr local = conversation->localContact();
    // Not listed, so the store is searched by uid for the conversation's local contact; the result
    // must also belong to this conversation, otherwise the jump is refused.
    const QVMessagePtr replied = context && local ? QVMessage::messageWithUid(target, local.get(), context) : nullptr;
    if (!replied || replied->inConversationId() != conversation->objectID()) {
        kRoomActionsLog.info("Cannot find reply message");
        return false;
    }
    // Older than the listed window: the room pages stored messages in until it holds it, then shows it.
    m_room.loadConversation(conversation, replied);
    return true;
}

void RoomBubbleActions::presentGallery()
{
    const QVConversationPtr conversation = m_room.room().conversation();
    Context *context = conversation ? conversation->managedObjectContext() : nullptr;
    // While a gallery sheet is still presenting, a second request (for example the shortcut
    // pressed again) opens nothing new.
    if (!context || (m_gallerySheet && m_gallerySheet->isPresenting()))
        return;
    auto *sheet = new QVKMediaGalleryViewController;
    sheet->setContext(context->shared_from_this());
    sheet->setConversation(conversation);
    // The animator is a child of this object and deletes itself after its dismissal; the sheet's
    // close request goes through the animator's dismiss.
    auto *animator = new QVKChatRoomPresentAnimator(this);
    animator->fixedWidth = 400;
    animator->widthShare = 0.45;
    animator->topOffSet = 60;
    connect(sheet, &QVKMediaGalleryViewController::closeRequested, animator, &QVKChatRoomPresentAnimator::dismiss);
    connect(animator, &QVKChatRoomPresentAnimator::dismissed, animator, &QObject::deleteLater);
    animator->present(sheet, &m_room);
    m_gallerySheet = animator;
    m_gallery = sheet;
    // Recorded so `conversationChanged` can dismiss the gallery when the room moves to another
    // conversation.
    m_galleryConversation = conversation->objectID();
    sheet->collectionView()->setFocus();
}

QVKMediaGalleryViewController *RoomBubbleActions::gallery() const { return m_gallery; }

void RoomBubbleActions::conversationChanged()
{
    const QVConversationPtr shown = m_room.room().conversation();
    // The gallery is dismissed when the room shows no conversation or a different one; staying on
    // the same conversation keeps it open.
    if (m_gallerySheet && (!shown || shown->objectID() != m_galleryConversation))
        m_gallerySheet->dismiss();
    // Nor does a message's map stay over another conversation (a notification's click, the message deleted).
    if (m_map && (!shown || shown->objectID() != m_mapConversation))
        m_map->close();
}

void RoomBubbleActions::closeOverRoom()
{
    // Both are closed whatever conversation they were opened for.
    if (m_gallerySheet)
        m_gallerySheet->dismiss();
    if (m_map)
        m_map->close();
}

} // namespace tarnel
