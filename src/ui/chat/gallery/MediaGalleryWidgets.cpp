/*
 * Builds the media gallery screen out of two parts: a delegate that paints each attachment tile
 * (picture or type icon, download mark, progress bar, tick box) and toggles its tick, and a widget
 * that lays out the title, download-all and close buttons, the icon grid and the file copy strip.
 * The widget owns a MediaGallery that is made anew whenever its store context changes. It wires
 * the gallery's Sources to desktop dialogs, the image preview and the preview panel, and routes
 * the gallery's signals to the title, the warnings and the download-all button. The conversation
 * is kept so that a rebuilt gallery shows it again, and the two screens are registered with the
 * ScreenRegistry.
 */
#include "ui/chat/bubbles/BubbleDelegate.h"
#include "ui/chat/gallery/MediaGalleryWidgets.h"

#include "chatstore/PersistentContainer.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVXPersistenceController.h"
#include "ui/chat/bubbles/BubbleMedia.h"
#include "ui/chat/common/ChatGlyphs.h"
#include "ui/chat/common/ChatText.h"
#include "ui/chat/gallery/FileCopyProgress.h"
#include "ui/chat/gallery/FileCopyStrip.h"
#include "ui/chat/gallery/FileDialogs.h"
#include "ui/common/DialogBesideCalls.h"
#include "ui/common/KeyboardRows.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/Theme.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QFileInfo>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnel {

using namespace chatstore;

// ---- Tiles

QVKMediaGalleryViewItem::QVKMediaGalleryViewItem(QAbstractItemView *view, bubbles::BubbleMedia *media)
    : QStyledItemDelegate(view), m_view(view), m_media(media)
{
    // Pictures arrive later than the paint that asked for them, so when any one is ready the whole
    // viewport repaints and each tile fetches its picture again.
    connect(media, &bubbles::BubbleMedia::ready, this, [this](const QString &) {
        if (m_view)
            m_view->viewport()->update();
    });
}

QSize QVKMediaGalleryViewItem::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const
{
    // The tile plus a 4-px margin on every side; paint and editorEvent shrink option.rect by the
    // same 4 px to get the tile back.
    return {kTile + 8, kTile + 8};
}

// A 20×20 box whose left edge is 26 px in from the tile's right edge and 6 px below its top: for a
// tile with right() = 100 it spans x 74..93.
QRect QVKMediaGalleryViewItem::tickRect(const QRect &tile) { return {tile.right() - 26, tile.top() + 6, 20, 20}; }

void QVKMediaGalleryViewItem::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    painter->save();
    // The same 4-px inset as sizeHint and editorEvent, so the drawn tick box and the clickable one
    // coincide.
    const QRect tile = option.rect.adjusted(4, 4, -4, -4);
    const QPalette &palette = option.palette;
    painter->fillRect(tile, palette.color(QPalette::AlternateBase));
    const QString uid = index.data(MediaGalleryModel::UidRole).toString();
    const QString kind = index.data(MediaGalleryModel::KindRole).toString();
    const bool downloaded = index.data(MediaGalleryModel::DownloadedRole).toBool();
    const QString thumb = index.data(MediaGalleryModel::ThumbnailPathRole).toString();
    // A downloaded picture shows its own file; other kinds, and pictures not yet on disk, use the
    // thumbnail path, which stays empty until the thumbnail is on disk.
    const QString picturePath =
        kind == QLatin1String("image") && downloaded ? index.data(MediaGalleryModel::FilePathRole).toString() : thumb;
    // The picture is asked for in device pixels so it stays sharp on high-DPI screens: a 120×120
    // tile at ratio 2 asks for 240×240.
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    QImage picture;
    if (!picturePath.isEmpty())
        picture = m_media->picture(uid, picturePath, tile.size() * ratio);
    // With no path, or no image yet, the tile falls back to the type icon and the name.
    if (!picture.isNull()) {
        painter->drawImage(tile, picture);
    } else {
        const QString name = index.data(Qt::DisplayRole).toString();
        // The file type's own picture, so a PDF, a sound and a video never look alike.
        bubbles::fileTypeIcon(index.data(MediaGalleryModel::TypeIconRole).toString())
            .paint(painter, QRect(tile.center().x() - 24, tile.top() + 16, 48, 48));
        painter->setPen(palette.color(QPalette::Text));
        // The name sits under the 48-px icon, which starts at top+16, and runs from top+70 to 4 px
        // above the bottom; the middle is elided so the extension stays visible.
        const QRect text(tile.left() + 4, tile.top() + 70, tile.width() - 8, tile.height() - 74);
        painter->drawText(text, Qt::AlignHCenter | Qt::AlignTop,
                          option.fontMetrics.elidedText(name, Qt::ElideMiddle, text.width()));
    }
    if (index.data(MediaGalleryModel::DownloadMarkRole).toBool()) {
        // The bubbles' own download mark: icon themes seldom have one, and a theme's dark glyph would be lost on
        // the highlight's disc.
        const QRect badge(tile.left() + 6, tile.bottom() - 26, 20, 20);
        paintRoundButton(painter, badge, palette.color(QPalette::Highlight), palette.color(QPalette::HighlightedText),
                         RoundMark::download);
    }
    const double progress = index.data(MediaGalleryModel::ProgressRole).toDouble();
    // ProgressRole is -1 when no download runs, so the bar appears only for 0…1; its filled width
    // is the fraction of the tile, e.g. 0.25 of 100 px gives 25 px.
    if (progress >= 0) {
        const QRect bar(tile.left(), tile.bottom() - 3, tile.width(), 4);
        painter->fillRect(bar, palette.color(QPalette::Mid));
        painter->fillRect(QRect(bar.left(), bar.top(), int(bar.width() * progress), bar.height()),
                          palette.color(QPalette::Highlight));
    }
    QStyleOptionButton box;
    box.rect = tickRect(tile);
    // The tick state comes from CheckStateRole and is drawn as the style's check box, the view's
    // style when there is a view.
    box.state = QStyle::State_Enabled
        | (index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On : QStyle::State_Off);
    QWidget *widget = m_view;
    (widget ? widget->style() : QApplication::style())
        ->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, widget);
    // Selection is a thick frame inside the tile, while focus below is a dashed line around the
    // whole cell, so both can show at once.
    if (option.state & QStyle::State_Selected) {
        painter->setPen(QPen(palette.color(QPalette::Highlight), 3));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(tile.adjusted(1, 1, -2, -2));
    }
    if (option.state & QStyle::State_HasFocus) {
        // An outline only: the download badge leaves its fill as the brush.
        painter->setPen(QPen(palette.color(QPalette::Highlight), 1, Qt::DashLine));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(option.rect.adjusted(1, 1, -2, -2));
    }
    // Undoes the pen and brush changes so the next tile does not inherit them.
    painter->restore();
}

// Ticking is handled here so it never becomes an activation: a left release on the tick box, or
// Space, flips the tick through the model and returns true to consume the event; everything else
// goes to the view as usual.
bool QVKMediaGalleryViewItem::editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                                       const QModelIndex &index)
{
    if (event->type() == QEvent::MouseButtonRelease) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton
            && tickRect(option.rect.adjusted(4, 4, -4, -4)).contains(mouse->position().toPoint())) {
            const bool on = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
            // Checked becomes unchecked; any other state becomes checked.
            model->setData(index, on ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
            return true;
        }
    }
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Space) {
        const bool on = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        model->setData(index, on ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
        return true;
    }
    return false;
}

// ---- Screen

QVKMediaGalleryViewController::QVKMediaGalleryViewController(QWidget *parent)
    : QWidget(parent), m_media(new bubbles::BubbleMedia(this))
{
    setObjectName(QStringLiteral("QVKMediaGalleryViewController"));
    setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.gallery.show")));
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    auto *bar = new QHBoxLayout;
    m_title = new QLabel(this);
    m_title->setTextFormat(Qt::PlainText);
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    bar->addWidget(m_title, 1);
    m_downloadAll = new QToolButton(this);
    m_downloadAll->setText(chatText(QStringLiteral("com.corvanta.chat.gallery.downloadAll")));
    m_downloadAll->setAccessibleName(m_downloadAll->text());
    m_downloadAll->setIcon(Theme::themed(QStringLiteral("folder-download")));
    m_downloadAll->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Off until something is ticked; the tickedChanged connection in makeGallery turns it on and
    // off.
    m_downloadAll->setEnabled(false);
    bar->addWidget(m_downloadAll);
    m_close = new QToolButton(this);
    m_close->setIcon(Theme::themed(QStringLiteral("window-close")));
    m_close->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.gallery.close")));
    m_close->setToolTip(m_close->accessibleName());
    bar->addWidget(m_close);
    layout->addLayout(bar);
    m_grid = new QListView(this);
    m_grid->setViewMode(QListView::IconMode);
    m_grid->setResizeMode(QListView::Adjust);
    m_grid->setMovement(QListView::Static);
    m_grid->setUniformItemSizes(true);
    m_grid->setSelectionMode(QAbstractItemView::SingleSelection);
    m_grid->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.gallery.list")));
    m_grid->setItemDelegate(new QVKMediaGalleryViewItem(m_grid, m_media));
    // The grid's QActions added below form its context menu and act on the current item.
    m_grid->setContextMenuPolicy(Qt::ActionsContextMenu);
    // The Menu key's actions act on the current item: when the keyboard comes back, one scrolled out of view is
    // no choice.
    startKeysWhereTheUserLooks(m_grid);
    layout->addWidget(m_grid, 1);
    m_copies = new FileCopyStrip(FileWorkProgress::shared(), this);
    layout->addWidget(m_copies);
    // Keyboard order: grid, download-all, close, then the copy strip's cancel button.
    setTabOrder(m_grid, m_downloadAll);
    setTabOrder(m_downloadAll, m_close);
    setTabOrder(m_close, m_copies->cancelButton());

    // Each action reads the current row when triggered and does nothing when there is no gallery
    // or no current item.
    auto addAction = [this](const QString &key, std::function<void(int)> run) {
        auto *action = new QAction(chatText(key), m_grid);
        connect(action, &QAction::triggered, this, [this, run] {
            if (m_gallery && currentRow() >= 0)
                run(currentRow());
        });
        m_grid->addAction(action);
    };
    addAction(QStringLiteral("com.corvanta.chat.gallery.download"), [this](int row) { m_gallery->download(row); });
    addAction(QStringLiteral("com.corvanta.chat.gallery.open"), [this](int row) { m_gallery->open(row); });
    addAction(QStringLiteral("com.corvanta.chat.gallery.export"), [this](int row) { m_gallery->exportFile(row); });
    connect(m_grid, &QListView::activated, this, [this](const QModelIndex &index) {
        if (m_gallery)
            m_gallery->activate(index.row());
    });
    connect(m_downloadAll, &QToolButton::clicked, this, [this] {
        if (m_gallery)
            m_gallery->downloadAll();
    });
    connect(m_close, &QToolButton::clicked, this, &QVKMediaGalleryViewController::closeRequested);
    // Shows a count of 0 until a gallery supplies its own title.
    m_title->setText(chatText(QStringLiteral("com.corvanta.chat.gallery.title")).arg(0));
}

QVKMediaGalleryViewController::~QVKMediaGalleryViewController()
{
    // The panel lies over the window, not in the sheet: it goes with the gallery whose items it pages.
    delete m_panel.data();
}

// The context is the persistent container's shared view context; a missing manager, controller or
// container gives null, which leaves the screen with no gallery.
void QVKMediaGalleryViewController::receiveServices(const SessionServices &services)
{
    const auto manager = services.databaseManager.lock();
    const auto container =
        manager && manager->persistenceController() ? manager->persistenceController()->persistentContainer() : nullptr;
    setContext(container ? container->sharedViewContext() : nullptr);
}

void QVKMediaGalleryViewController::setContext(std::shared_ptr<Context> context)
{
    // The same context keeps the existing gallery, with its ticks and downloads, instead of
    // rebuilding it.
    if (context == m_context)
        return;
    m_context = std::move(context);
    makeGallery();
}

void QVKMediaGalleryViewController::setConversation(const QVConversationPtr &conversation)
{
    // Kept even without a gallery so that makeGallery can apply it later.
    m_conversation = conversation;
    if (m_gallery)
        m_gallery->setConversation(conversation);
}

int QVKMediaGalleryViewController::currentRow() const
{
    const QModelIndex index = m_grid->currentIndex();
    return index.isValid() ? index.row() : -1;
}

void QVKMediaGalleryViewController::openPreview(int row)
{
    // No paging object means no gallery, so there is nothing to page through.
    if (!m_paging)
        return;
    if (m_panel && m_panel->isHidden())
        m_panel.clear(); // closed, and on its way out
    if (!m_panel) {
        // Parented to the window so it lies over the whole window; the destructor and makeGallery
        // delete it explicitly for that reason.
        m_panel = new QVKGalleryPreviewPanel(m_paging, window());
        connect(m_panel, &QVKGalleryPreviewPanel::openRequested, this, [this](int at) {
            if (m_gallery && at >= 0)
                m_gallery->open(at);
        });
    }
    // The panel is raised and focused so that keys go to it and not to the grid beneath.
    m_paging->open(row);
    m_panel->raise();
    m_panel->setFocus(Qt::OtherFocusReason);
}

void QVKMediaGalleryViewController::makeGallery()
{
    // The panel and the pager use the gallery's model, and the grid points at it too, so all three
    // let go before the gallery is destroyed.
    delete m_panel.data();
    delete m_paging;
    m_paging = nullptr;
    m_grid->setModel(nullptr);
    m_gallery.reset();
    // Without a context the screen stays empty until setContext supplies one.
    if (!m_context)
        return;
    m_gallery = std::make_unique<MediaGallery>(m_context);
    MediaGallery::Sources sources;
    // Every callback given to the gallery checks that this widget still exists before it uses its
    // window.
    QPointer<QVKMediaGalleryViewController> self(this);
    sources.askFolder = [self](const QString &name, std::function<void(const QString &)> chosen) {
        if (self)
            fileSaveDialog(self->window(), chatText(QStringLiteral("com.corvanta.chat.gallery.export")), name,
                           std::move(chosen));
    };
    // The per-file export asks for its path through the same save dialog as the folder.
    sources.actions.askSavePath = sources.askFolder;
    // Opening a URL still proceeds once the widget is gone, only without a parent window.
    sources.actions.openUrl = [self](const QUrl &url) { openWithDesktop(self ? self->window() : nullptr, url); };
    sources.actions.confirmOpen = [self](const QString &name, std::function<void(bool)> answer) {
        if (self)
            openRunnableQuestion(self->window(), name, std::move(answer));
    };
    sources.actions.showImage = [self](const QString &path, const QString &name) {
        if (!self)
            return;
        // Only one image preview at a time: any previous one is closed before the new one opens.
        if (self->m_preview)
            self->m_preview->close();
        self->m_preview = new QVKImagePreviewViewController(self->window());
        self->m_preview->setUrl(path);
        self->m_preview->setFileName(name);
        self->m_preview->present();
    };
    sources.preview = [self](int row) {
        if (self)
            self->openPreview(row);
    };
    m_gallery->setSources(sources);
    // The pager walks the gallery's model for the preview panel and is owned by this widget.
    m_paging = new GalleryPreview(&m_gallery->model(), this);
    // Closing the panel highlights the item it showed last and brings it to the top of the grid.
    connect(m_paging, &GalleryPreview::closed, this, [this](int row) {
        const QModelIndex index = m_grid->model() ? m_grid->model()->index(row, 0) : QModelIndex();
        if (!index.isValid())
            return;
        m_grid->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        m_grid->scrollTo(index, QAbstractItemView::PositionAtTop);
        m_grid->setFocus(Qt::OtherFocusReason);
    });
    connect(m_gallery.get(), &MediaGallery::titleChanged, m_title, &QLabel::setText);
    // A non-modal warning that deletes itself when closed; plain text keeps file names from being
    // read as markup.
    auto warn = [self](const QString &text) {
        if (!self)
            return;
        auto *box = new QMessageBox(QMessageBox::Warning, chatText(QStringLiteral("com.corvanta.chat.gallery.export")),
                                    text, QMessageBox::Ok, self->window());
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        openBesideCalls(box);
    };
    connect(m_gallery.get(), &MediaGallery::savedToFolder, this,
            [warn](const QString &, const QStringList &, const QStringList &failed) {
                // Only failures produce a warning; a save where every file was copied says
                // nothing.
                if (!failed.isEmpty())
                    warn(chatText(QStringLiteral("com.corvanta.chat.export.someFailed"))
                             .arg(failed.join(QStringLiteral(", "))));
            });
    connect(m_gallery.get(), &MediaGallery::folderKept, this,
            [warn](const QString &folder, const QStringList &failed) {
                // Lists the names that could not be copied and the kept folder's last path
                // component.
                warn(chatText(QStringLiteral("com.corvanta.chat.export.keptOld"))
                         .arg(failed.join(QStringLiteral(", ")), QFileInfo(folder).fileName()));
            });
    connect(&m_gallery->actions(), &MessageActions::exportFailed, this,
            [warn] { warn(chatText(QStringLiteral("com.corvanta.chat.export.failed"))); });
    connect(&m_gallery->actions(), &MessageActions::downloadRefused, this, [self](const QString &, const QString &reason) {
        if (self)
            tellDownloadRefused(self->window(), reason);
    });
    // Download-all is enabled only while at least one tile is ticked.
    connect(&m_gallery->model(), &MediaGalleryModel::tickedChanged, this,
            [this] { m_downloadAll->setEnabled(!m_gallery->model().ticked().isEmpty()); });
    m_grid->setModel(&m_gallery->model());
    // The grid gets the model first, so the rows of the conversation show up as soon as it is set.
    if (m_conversation)
        m_gallery->setConversation(m_conversation);
    // The title is read directly so the label matches the new gallery even when no titleChanged
    // arrives.
    m_title->setText(m_gallery->title());
}

void registerChatGalleryScreens(ScreenRegistry &registry)
{
    // Each factory makes a fresh widget under the given parent: the gallery under its own
    // storyboard, the image preview under the chat storyboard.
    registry.registerScene(QStringLiteral("QVKMediaGalleryStoryboard"), QStringLiteral("QVKMediaGalleryViewController"),
                           [](QWidget *parent) { return new QVKMediaGalleryViewController(parent); });
    registry.registerScene(QStringLiteral("QVKChatStoryboard"), QStringLiteral("QVKImagePreviewViewController"),
                           [](QWidget *parent) { return new QVKImagePreviewViewController(parent); });
}

} // namespace tarnel
