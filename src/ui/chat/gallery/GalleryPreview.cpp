/*
 * Pages through a gallery model's items one at a time and draws the current one over a widget.
 * GalleryPreview keeps a persistent index to the shown row and an open flag. open, next, previous
 * and close change them and emit currentChanged or closed, and the model's growth is passed on as
 * countChanged. QVKGalleryPreviewPanel listens to those signals: each currentChanged rereads the
 * item, refreshes labels and buttons and, for a picture, starts a thread-pool decode that is used
 * only if no later page turn happened. The panel's buttons and keys call back into GalleryPreview,
 * and its closed signal closes the panel.
 */
#include "ui/chat/gallery/GalleryPreview.h"

#include "foundation/HandOver.h"
#include "foundation/NotificationCenter.h"
#include "ui/chat/bubbles/BubbleDelegate.h"
#include "ui/chat/common/ChatText.h"
#include "ui/chat/gallery/MediaGallery.h"
#include "ui/common/Theme.h"

#include <QAbstractItemModel>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnel {

// ---- paging

GalleryPreview::GalleryPreview(QAbstractItemModel *model, QObject *parent) : QObject(parent), m_model(model)
{
    // MediaGalleryModel already re-emits totalChanged for inserted, removed and reset rows and
    // when its store count arrives, so only that one signal is followed. Any other model is
    // followed through its row insertions and removals.
    if (auto *gallery = qobject_cast<MediaGalleryModel *>(model))
        connect(gallery, &MediaGalleryModel::totalChanged, this, &GalleryPreview::countChanged);
    else if (model)
        for (auto rows : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
            connect(model, rows, this, &GalleryPreview::countChanged);
}

int GalleryPreview::count() const
{
    // m_model is a QPointer, so a deleted model counts as empty. Over the gallery, 200 loaded rows
    // and a store total of 850 give 850. A total that lags behind the loaded rows, say 200 against
    // 210 rows, gives 210.
    if (!m_model)
        return 0;
    // The gallery's rows are its first pages; its total counts every attachment of the conversation.
    if (auto *gallery = qobject_cast<const MediaGalleryModel *>(m_model.data()))
        return int(std::max<qint64>(gallery->rowCount(), gallery->total()));
    return m_model->rowCount();
}

GalleryPreviewItem GalleryPreview::itemAt(const QModelIndex &index)
{
    GalleryPreviewItem item;
    // An invalid index, for example one whose row was removed, gives the default item: empty
    // strings and both flags false.
    if (!index.isValid())
        return item;
    item.name = index.data(Qt::DisplayRole).toString();
    item.path = index.data(MediaGalleryModel::PreviewPathRole).toString();
    item.iconName = index.data(MediaGalleryModel::TypeIconRole).toString();
    item.onDisk = index.data(MediaGalleryModel::DownloadedRole).toBool();
    const QString thumbnail = index.data(MediaGalleryModel::ThumbnailPathRole).toString();
    // A picture is either an image by its file extension or an item whose preview path is its
    // existing thumbnail. A video with a thumbnail on disk is therefore shown as that picture.
    item.picture = index.data(MediaGalleryModel::KindRole).toString() == QLatin1String("image")
        || (!thumbnail.isEmpty() && item.path == thumbnail);
    return item;
}

// m_current is persistent, so it follows rows moving under it and turns invalid when its row goes.
GalleryPreviewItem GalleryPreview::item() const { return itemAt(m_current); }

void GalleryPreview::open(int row)
{
    // An open preview is not rejected, and the current row is not compared. Calling it again for
    // the same row re-emits currentChanged.
    if (!m_model || row < 0 || row >= count())
        return;
    m_open = true;
    m_current = m_model->index(row, 0);
    emit currentChanged(row);
}

bool GalleryPreview::moveTo(int row)
{
    // false means nothing moved: the preview is closed, the row is out of range, or the row is
    // already shown.
    if (!m_open || !m_model || row < 0 || row >= count() || row == current())
        return false;
    // Past the rows loaded so far: the pages up to it load, as when the grid is scrolled there.
    while (row >= m_model->rowCount() && m_model->canFetchMore(QModelIndex())) {
        const int loaded = m_model->rowCount();
        m_model->fetchMore(QModelIndex());
        if (m_model->rowCount() == loaded)
            break;
    }
    // The store's count promised more rows than the pages could load: the shown item stays.
    if (row >= m_model->rowCount())
        return false;
    m_current = m_model->index(row, 0);
    emit currentChanged(row);
    return true;
}

// At the last row, moveTo rejects current() + 1 because it equals count().
bool GalleryPreview::next() { return moveTo(current() + 1); }

// At the first row, or with no current row, nothing moves.
bool GalleryPreview::previous() { return current() > 0 && moveTo(current() - 1); }

void GalleryPreview::close()
{
    // A second close emits nothing. closed carries the row shown last, or -1 if that row was
    // removed.
    if (!m_open)
        return;
    m_open = false;
    emit closed(current());
}

// ---- panel

namespace {

// Tab-only focus keeps a click on a button from taking focus off the panel, which handles the
// arrow keys.
QToolButton *galleryPanelButton(QWidget *parent, const QString &icon, const QString &key)
{
    auto *b = new QToolButton(parent);
    b->setIcon(Theme::themed(icon));
    b->setAutoRaise(true);
    b->setAccessibleName(chatText(key));
    b->setToolTip(b->accessibleName());
    b->setFocusPolicy(Qt::TabFocus);
    // Light on the dark backdrop in either palette.
    QPalette p = b->palette();
    p.setColor(QPalette::ButtonText, Qt::white);
    p.setColor(QPalette::WindowText, Qt::white);
    b->setPalette(p);
    return b;
}

QLabel *galleryPanelLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    // File names are shown literally, never as rich text.
    label->setTextFormat(Qt::PlainText);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(p);
    return label;
}

} // namespace

QVKGalleryPreviewPanel::QVKGalleryPreviewPanel(GalleryPreview *preview, QWidget *over)
    : QWidget(over), m_preview(preview), m_over(over)
{
    setObjectName(QStringLiteral("QVKGalleryPreviewPanel"));
    setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.gallery.preview")));
    setFocusPolicy(Qt::StrongFocus);
    // The panel deletes itself when it closes. GalleryPreview is not owned by the panel and
    // outlives it.
    setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(this);
    auto *bar = new QHBoxLayout;
    m_close = galleryPanelButton(this, QStringLiteral("window-close"), QStringLiteral("com.corvanta.chat.gallery.preview.close"));
    m_name = galleryPanelLabel(this);
    QFont bold = m_name->font();
    bold.setBold(true);
    m_name->setFont(bold);
    m_position = galleryPanelLabel(this);
    m_previous =
        galleryPanelButton(this, QStringLiteral("go-previous"), QStringLiteral("com.corvanta.chat.gallery.preview.previous"));
    m_next = galleryPanelButton(this, QStringLiteral("go-next"), QStringLiteral("com.corvanta.chat.gallery.preview.next"));
    m_openFile =
        galleryPanelButton(this, QStringLiteral("document-open"), QStringLiteral("com.corvanta.chat.gallery.preview.open"));
    bar->addWidget(m_close);
    bar->addWidget(m_name, 1);
    bar->addWidget(m_position);
    bar->addWidget(m_previous);
    bar->addWidget(m_next);
    bar->addWidget(m_openFile);
    layout->addLayout(bar);
    // The stretch keeps the bar at the top. The area below it is painted by paintEvent.
    layout->addStretch(1);

    connect(m_close, &QToolButton::clicked, m_preview, &GalleryPreview::close);
    connect(m_previous, &QToolButton::clicked, m_preview, &GalleryPreview::previous);
    connect(m_next, &QToolButton::clicked, m_preview, &GalleryPreview::next);
    connect(m_openFile, &QToolButton::clicked, this, [this] { emit openRequested(m_preview->current()); });
    connect(m_preview, &GalleryPreview::currentChanged, this, &QVKGalleryPreviewPanel::showCurrent);
    connect(m_preview, &GalleryPreview::countChanged, this, &QVKGalleryPreviewPanel::showPosition);
    // With WA_DeleteOnClose this close deletes the panel, so closing the preview also destroys its
    // panel.
    connect(m_preview, &GalleryPreview::closed, this, &QWidget::close);
    if (over) {
        // The filter keeps the panel covering `over` as that widget resizes.
        over->installEventFilter(this);
        setGeometry(over->rect());
    }
    show();
    raise();
    // Focus is taken at once so the arrow keys reach keyPressEvent without a click.
    setFocus(Qt::OtherFocusReason);
    // The first item shown is whatever row the preview already holds, typically set by open before
    // this panel was built.
    showCurrent();
}

QImage decodeGalleryPicture(const QString &path, const QSize &fit)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    // reader.size() comes from the file header without decoding. It is invalid when unknown, and
    // then the whole image is read. Only larger pictures are scaled: 4000x3000 into 1200x800 reads
    // as 1066x800.
    if (full.isValid() && (full.width() > fit.width() || full.height() > fit.height()))
        reader.setScaledSize(full.scaled(fit, Qt::KeepAspectRatio));
    return reader.read();
}

void QVKGalleryPreviewPanel::showCurrent()
{
    m_item = m_preview->item();
    // The previous item's picture is dropped at once so it is never painted under the new name.
    m_picture = QImage();
    const int row = m_preview->current();
    m_name->setText(m_item.name);
    m_openFile->setEnabled(m_item.onDisk);
    showPosition();
    update();
    // Each call bumps the counter. A decode reply carrying an older value belongs to a page
    // already turned and is discarded.
    const quint64 reading = ++m_reading;
    // Non-pictures and items without a path are painted by their type icon, with no read.
    if (!m_item.picture || m_item.path.isEmpty())
        return;
    // Read at the size it is shown at, off the main thread; a page turned meanwhile drops the answer.
    const QSize fit = (size() - QSize(40, 100)).expandedTo(QSize(64, 64)) * devicePixelRatioF();
    const QString path = m_item.path;
    // A panel deleted during the decode turns the pointer null, and the reply is dropped.
    QPointer<QVKGalleryPreviewPanel> self(this);
    runOnThreadPool([self, path, fit, reading, row] {
        const QImage image = decodeGalleryPicture(path, fit);
        runOnMainThread([self, image, reading, row] {
            if (!self || self->m_reading != reading)
                return;
            if (image.isNull()) {
                // Not a picture after all: shown by its type.
                self->m_item.picture = false;
                self->update();
                return;
            }
            self->m_picture = image;
            self->update();
            emit self->pictureShown(row);
        });
    });
}

void QVKGalleryPreviewPanel::showPosition()
{
    const int row = m_preview->current();
    const int count = m_preview->count();
    // Row 0 of 5 fills the text's placeholders with 1 and 5. A removed current row (-1) shows 0.
    m_position->setText(
        chatText(QStringLiteral("com.corvanta.chat.gallery.preview.position")).arg(row + 1).arg(count));
    // Previous is off at the first row and next at the last, matching where moveTo refuses.
    m_previous->setEnabled(row > 0);
    m_next->setEnabled(row + 1 < count);
    // This reads m_item, so showCurrent must set m_item before calling here.
    setAccessibleDescription(m_item.name + QStringLiteral(", ") + m_position->text());
}

bool QVKGalleryPreviewPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_over && event->type() == QEvent::Resize)
        setGeometry(m_over->rect());
    return QWidget::eventFilter(watched, event);
}

void QVKGalleryPreviewPanel::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up: m_preview->previous(); return;
    case Qt::Key_Right:
    case Qt::Key_Down: m_preview->next(); return;
    case Qt::Key_Escape:
    case Qt::Key_Space: m_preview->close(); return;
    // Other keys go to QWidget, so Tab still moves between the buttons.
    default: QWidget::keyPressEvent(event);
    }
}

void QVKGalleryPreviewPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 210));
    // Drawing starts 12 pixels below the bar.
    const int top = m_close->geometry().bottom() + 12;
    const QRect area = rect().adjusted(20, top, -20, -20);
    if (!m_picture.isNull()) {
        // The image was decoded in device pixels, so dividing by the ratio gives its logical size.
        // boundedTo keeps it from being enlarged: 1920x1200 at ratio 2 is 960x600, and in a
        // 960x580 area it draws at 928x580, centred.
        const QSizeF shown = QSizeF(m_picture.size()) / devicePixelRatioF();
        const QSize fitted = shown.scaled(QSizeF(area.size()).boundedTo(shown), Qt::KeepAspectRatio).toSize();
        const QRect target(area.center().x() - fitted.width() / 2, area.center().y() - fitted.height() / 2,
                           fitted.width(), fitted.height());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, m_picture);
        return;
    }
    // A picture whose file is on disk is still being decoded, so the backdrop stays blank rather
    // than flashing the icon.
    if (m_item.picture && m_item.onDisk)
        return; // still being read
    // A file shown by its type: its picture, its name, and whether it is on this computer yet.
    const int side = std::min(128, std::min(area.width(), area.height()) / 2);
    const QRect icon(area.center().x() - side / 2, area.center().y() - side / 2 - 20, side, side);
    bubbles::fileTypeIcon(m_item.iconName).paint(&painter, icon);
    painter.setPen(Qt::white);
    // Two text lines tall: the name and, when not downloaded, the notice below it.
    const QRect text(area.left(), icon.bottom() + 12, area.width(), fontMetrics().height() * 2 + 4);
    // Eliding in the middle keeps the file's extension visible.
    QString line = fontMetrics().elidedText(m_item.name, Qt::ElideMiddle, text.width());
    if (!m_item.onDisk)
        line += QLatin1Char('\n') + chatText(QStringLiteral("com.corvanta.chat.gallery.preview.notDownloaded"));
    painter.drawText(text, Qt::AlignHCenter | Qt::AlignTop, line);
}

} // namespace tarnel
