#pragma once

#include "ui/chat/gallery/GalleryPreview.h"
#include "ui/chat/gallery/ImagePreview.h"
#include "ui/chat/gallery/MediaGallery.h"
#include "ui/common/ScreenServices.h"

#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

class QLabel;
class QListView;
class QToolButton;

namespace tarnel {

namespace bubbles {
class BubbleMedia;
}
class FileCopyStrip;
class ScreenRegistry;

// One tile of the gallery grid: the picture (decoded off the main thread at tile size) or the file type's
// icon with the name, a tick box in the corner, a download badge for a file not on disk, and the progress
// of a download under way.
class QVKMediaGalleryViewItem : public QStyledItemDelegate
{
    Q_OBJECT
public:
    static constexpr int kTile = 120;
    QVKMediaGalleryViewItem(QAbstractItemView *view, bubbles::BubbleMedia *media);
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;
    static QRect tickRect(const QRect &tile);

private:
    QPointer<QAbstractItemView> m_view;
    bubbles::BubbleMedia *m_media;
};

// The media gallery sheet of a conversation ("QVKMediaGalleryStoryboard" / "QVKMediaGalleryViewController"):
// the title, the grid (double click or Enter: the preview panel for a file on disk, else its download; Space
// ticks; the context menu: download, open, export), "Download all" for the ticked files, and close. The
// preview panel pages through every item; when it closes, the grid highlights the item it showed last and
// scrolls it to the top.
class QVKMediaGalleryViewController : public QWidget
{
    Q_OBJECT
public:
    explicit QVKMediaGalleryViewController(QWidget *parent = nullptr);
    ~QVKMediaGalleryViewController() override;

    void receiveServices(const SessionServices &services);
    // The chat store's main context (without one the grid stays empty).
    void setContext(std::shared_ptr<chatstore::Context> context);
    void setConversation(const chatstore::QVConversationPtr &conversation);

    MediaGallery *gallery() const { return m_gallery.get(); }
    QListView *collectionView() const { return m_grid; }
    QLabel *titleLabel() const { return m_title; }
    QToolButton *downloadAllButton() const { return m_downloadAll; }
    // The copies under way (Download all, exports, "Save a copy"), with Cancel; hidden while there are none.
    FileCopyStrip *copyStrip() const { return m_copies; }
    QVKImagePreviewViewController *preview() const { return m_preview; }
    // The preview panel while it shows (a closed one is on its way out).
    QVKGalleryPreviewPanel *previewPanel() const { return m_panel && !m_panel->isHidden() ? m_panel.data() : nullptr; }
    // Opens the preview panel at a row (what a double click on a file on disk does).
    void openPreview(int row);

signals:
    void closeRequested();

private:
    void makeGallery();
    int currentRow() const;

    std::shared_ptr<chatstore::Context> m_context;
    chatstore::QVConversationPtr m_conversation;
    std::unique_ptr<MediaGallery> m_gallery;
    bubbles::BubbleMedia *m_media;
    QLabel *m_title;
    QListView *m_grid;
    QToolButton *m_downloadAll;
    QToolButton *m_close;
    FileCopyStrip *m_copies;
    QPointer<QVKImagePreviewViewController> m_preview;
    GalleryPreview *m_paging = nullptr;
    QPointer<QVKGalleryPreviewPanel> m_panel;
};

void registerChatGalleryScreens(ScreenRegistry &registry);

} // namespace tarnel
